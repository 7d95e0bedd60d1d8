// Start-up, the main menu, the farewell, the terminal's state on every way
// out, line input, and the settings file, as a user sees them.
#include <gtest/gtest.h>
#include <cctype>
#include <clocale>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "qxm_screen.h"

using namespace qxm_test;

namespace {

const std::string menu_title = "----------------QXM学生选课系统----------------";
const std::string wrong_key_hint = "（抱歉，您的输入有误，请输入1-5之间的数字）";

void to_menu(Qxm &q) {
    ASSERT_TRUE(q.wait_text(25, 21, "（系统制作人："));
    q.send(keys::Enter);
    ASSERT_TRUE(q.wait_text(15, 4, menu_title));
}

std::string shell(const std::string &cmd) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int status = pclose(f);
    return out + "\n[status " + std::to_string(WEXITSTATUS(status)) + "]";
}

// The command run by sh in a fresh folder under TMPDIR, removed afterwards.
std::string in_fresh_folder(const std::string &cmd) {
    return shell("d=$(mktemp -d) && trap 'rm -rf \"$d\"' EXIT && cd \"$d\" && " + cmd);
}

std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The system call a process (its /proc folder) is blocked in; -1 while it runs.
long blocked_in(const std::string &proc) {
    std::string s = read_text(proc + "/syscall");
    return s.empty() || !std::isdigit((unsigned char)s[0]) ? -1 : std::stol(s);
}

bool waits_for_key(const std::string &proc) {
    long call = blocked_in(proc);
#ifdef SYS_poll
    if (call == SYS_poll) return true;
#endif
    return call == SYS_read || call == SYS_ppoll;
}

// The screen that main menu item 5 leaves, row by row (the default credits).
std::vector<std::string> farewell_rows() {
    Qxm q;
    to_menu(q);
    q.send("5");
    EXPECT_EQ(q.wait_exit(), 0);
    std::vector<std::string> rows;
    for (int y = 0; y < 25; ++y) rows.push_back(q.row(y));
    return rows;
}

// Whether the process blocks the signal now, as it does inside its handler.
bool signal_blocked(const std::string &proc, int sig) {
    std::string s = read_text(proc + "/status");
    std::size_t at = s.find("SigBlk:");
    return at != std::string::npos && (std::stoull(s.substr(at + 7), nullptr, 16) >> (sig - 1) & 1);
}

}  // namespace

TEST(Start, WelcomeBannerThenMainMenu) {
    Qxm q;
    ASSERT_TRUE(q.wait_text(25, 21, "（系统制作人：QXM开发组）"));
    EXPECT_EQ(q.row(3), "  " + std::string(80, '*'));
    EXPECT_EQ(q.row(4), "  **" + std::string(36, ' ') + "|" + std::string(39, ' ') + "**");
    EXPECT_TRUE(q.has_text(2, 9, "**|||||" + std::string(27, '_') + std::string(9, ' ')));
    EXPECT_TRUE(q.has_text(36, 10, "欢迎来到" + std::string(31, ' ') + "|||||**"));
    EXPECT_TRUE(q.has_text(33, 11, "QXM学生选课系统" + std::string(27, ' ') + "|||||**"));
    EXPECT_EQ(q.row(17), q.row(4));
    EXPECT_EQ(q.row(18), q.row(3));
    EXPECT_EQ(q.attr(2, 3), 11);
    EXPECT_EQ(q.attr(36, 10), 11);
    EXPECT_EQ(q.attr(25, 21), 14);
    EXPECT_FALSE(q.cursor_visible());

    q.send("x");  // any key
    ASSERT_TRUE(q.wait_text(15, 4, menu_title));
    for (int y = 0; y < 4; ++y) EXPECT_EQ(q.row(y), "") << y;
    const char *items[] = {"1、学生界面", "2、管理员界面", "3、查阅课程", "4、选择课程", "5、退出系统"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(q.has_text(14, 7 + 2 * i, "|                 " + std::string(items[i]))) << i;
        EXPECT_TRUE(q.has_text(62, 7 + 2 * i, "|")) << i;
        EXPECT_TRUE(q.has_text(14, 8 + 2 * i, "|" + std::string(47, ' ') + "|")) << i;
    }
    EXPECT_TRUE(q.has_text(15, 18, menu_title));
    EXPECT_EQ(q.row(19), "");
    EXPECT_EQ(q.attr(15, 4), 11);
    EXPECT_EQ(q.attr(32, 11), 11);
}

TEST(MainMenu, WrongKeysShowTheHintAndKeepTheMenu) {
    for (const std::string &key : std::vector<std::string>{"0", "6", "a", keys::Enter, keys::Left, keys::F1, "中"}) {
        SCOPED_TRACE(key);
        Qxm q;
        to_menu(q);
        q.send(key);
        ASSERT_TRUE(q.wait_text(18, 19, wrong_key_hint));
        EXPECT_EQ(q.attr(18, 19), 14);
        EXPECT_TRUE(q.has_text(15, 4, menu_title));
        EXPECT_TRUE(q.has_text(32, 15, "5、退出系统"));
        q.send(key);  // a second one prints the same hint in the same place
        q.send("5");
        EXPECT_EQ(q.wait_exit(), 0);
    }
}

TEST(MainMenu, FiveSaysFarewellAndEndsWithStatusZero) {
    Qxm q({.conf = "# demo\n\ncredits = 张三、李四\n"});
    to_menu(q);
    q.send("5");
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.row(3), "  " + std::string(80, '*'));
    EXPECT_TRUE(q.has_text(33, 10, "QXM学生选课系统"));
    EXPECT_TRUE(q.has_text(35, 11, "感谢您的使用" + std::string(28, ' ') + "|||||**"));
    EXPECT_TRUE(q.has_text(25, 21, "（系统制作人：张三、李四）"));
    EXPECT_EQ(q.attr(35, 11), 11);
    EXPECT_EQ(q.attr(25, 21), 14);
    EXPECT_EQ(q.row(4), "  **" + std::string(36, ' ') + "|" + std::string(39, ' ') + "**");
    EXPECT_EQ(q.cursor_y(), 24);
    // The terminal is given back as it was: cooked, cursor shown, default colour.
    EXPECT_TRUE(q.terminal_cooked());
    EXPECT_TRUE(q.cursor_visible());
    EXPECT_EQ(q.pen_attr(), 7);
}

TEST(Exit, EndOfInputEndsTheProgramWithAnErrorStatus) {
    Qxm q;
    to_menu(q);
    q.close_input();
    int status = q.wait_exit();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
}

TEST(Exit, InputThatRunsOutShowsTheCursorAgain) {
    // Keys from a file, the screen on the terminal: the file ends in the
    // account menu, with the cursor hidden.
    Qxm q({.stdin_file = "x1"});
    EXPECT_EQ(q.wait_exit(), 1);
    EXPECT_TRUE(q.has_text(36, 16, "6、返回主界面"));
    EXPECT_TRUE(q.cursor_visible());
    EXPECT_EQ(q.pen_attr(), 7);
    EXPECT_TRUE(q.terminal_cooked());
}

TEST(Exit, SignalsRestoreTheTerminal) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ, SIGVTALRM}) {
        SCOPED_TRACE(sig);
        Qxm q;
        to_menu(q);
        ASSERT_FALSE(q.cursor_visible());
        q.send("1");
        ASSERT_TRUE(q.wait_text(16, 4, "-----------------QXM学生选课系统"));
        ASSERT_FALSE(q.terminal_cooked());
        if (sig == SIGINT)
            q.send("\x03");  // Ctrl-C at the keyboard
        else
            kill(q.pid(), sig);
        EXPECT_EQ(q.wait_exit(), 128 + sig);
        EXPECT_TRUE(q.terminal_cooked());
        EXPECT_TRUE(q.cursor_visible());
        EXPECT_EQ(q.pen_attr(), 7);
    }
}

TEST(Settings, MalformedFileStopsBeforeAnyScreen) {
    struct Case {
        std::string conf, line;
    } cases[] = {
        {"colour = 3\n", "line 1: unknown setting 'colour'"},
        {"# note\nadmin_account 123456\n", "line 2: expected 'name = value'"},
        {"admin_account = 12345\n", "line 1: admin_account must be six digits"},
        {"admin_account = 12345a\n", "line 1: admin_account must be six digits"},
        {"\nadmin_password = 123456\n", "line 2: admin_password must be a SHA-512 crypt hash"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        Qxm q({.conf = c.conf});
        EXPECT_EQ(q.wait_exit(), 2);
        EXPECT_NE(q.stderr_text().find("qxm.conf: " + c.line), std::string::npos) << q.stderr_text();
        EXPECT_EQ(q.row(3), "");  // no banner
    }
    // A directory or a FIFO where the file belongs is a file that cannot be
    // read, and the program never hangs on it.
    for (int fifo : {0, 1}) {
        Qxm q({.start = false});
        ASSERT_EQ(fifo ? mkfifo(q.path("qxm.conf").c_str(), 0644) : mkdir(q.path("qxm.conf").c_str(), 0755), 0);
        q.start();
        EXPECT_EQ(q.wait_exit(), 2);
        EXPECT_NE(q.stderr_text().find("qxm.conf: cannot be read"), std::string::npos) << q.stderr_text();
    }
}

// Ctrl-Z, or a stop from outside while the shell puts the terminal back in
// cooked mode: going on gives raw keys and the whole screen back.
TEST(Exit, AStopAndAContinueGiveTheScreenBack) {
    Qxm q;
    to_menu(q);
    q.send("z");  // a wrong key: its hint is part of the screen too
    ASSERT_TRUE(q.wait_text(18, 19, "（抱歉，您的输入有误，请输入1-5之间的数字）"));
    kill(q.pid(), SIGSTOP);
    q.set_cooked();
    q.blank();
    kill(q.pid(), SIGCONT);
    // The hint is drawn after the menu: once it is back, so is the menu.
    ASSERT_TRUE(q.wait_text(18, 19, "（抱歉，您的输入有误，请输入1-5之间的数字）"));
    EXPECT_TRUE(q.has_text(32, 15, "5、退出系统"));
    EXPECT_EQ(q.attr(18, 19), 14);
    EXPECT_FALSE(q.terminal_cooked());
    q.blank();
    q.send("\x1a");  // Ctrl-Z: the terminal is given back, and taken again as the program goes on
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    EXPECT_FALSE(q.terminal_cooked());
    q.send("3");  // one key, no Enter
    ASSERT_TRUE(q.wait_text(32, 7, "1、全部游览"));
}

// A Ctrl-Z that comes while the screen is being drawn again after a
// continue is not lost: the program takes the terminal back and draws once
// more, without waiting for a key. The terminal's output is held, as a slow
// line holds it, so that each step below is where the program really is.
TEST(Exit, AStopWhileTheScreenIsDrawnAgainIsNotLost) {
    Qxm q;
    to_menu(q);
    const std::string proc = "/proc/" + std::to_string(q.pid());
    // The program's terminal opened a second time, to hold and release its
    // output; released and closed on every way out of the test.
    struct Tty {
        int fd;
        ~Tty() {
            if (fd < 0) return;
            tcflow(fd, TCOON);
            close(fd);
        }
    } tty{open((proc + "/fd/0").c_str(), O_RDWR | O_NOCTTY)};
    ASSERT_GE(tty.fd, 0);
    ASSERT_EQ(tcflow(tty.fd, TCOOFF), 0);
    kill(q.pid(), SIGCONT);
    ASSERT_TRUE(q.wait_until([&] { return blocked_in(proc) == SYS_write; }, "the redraw to be held"));
    q.send("\x1a");
    ASSERT_TRUE(q.wait_until([&] { return signal_blocked(proc, SIGTSTP); }, "the stop to be handled"));
    ASSERT_EQ(tcflow(tty.fd, TCOON), 0);
    ASSERT_TRUE(q.wait_until([&] { return waits_for_key(proc); }, "the program to wait for a key"));
    ASSERT_FALSE(q.terminal_cooked());
    q.send("3");
    ASSERT_TRUE(q.wait_text(32, 7, "1、全部游览"));
}

// A window too small for the screens: said at start-up where it can be read
// (above the banner when the banner fits, else on its own until a key or
// until the window has grown to fit), and every screen is still drawn into
// it without a fault.
TEST(Start, AWindowTooSmallIsNamedAndNeverAFault) {
    const std::string need = "; the screens need 82 columns, and 30 rows for the longer forms";
    auto chinese = [](const std::string &size) { return "qxm：此窗口为 " + size + "，界面需要 82 列，较长的表单需要 30 行"; };
    {
        Qxm fits;  // 82x25
        ASSERT_TRUE(fits.wait_text(25, 21, "（系统制作人：QXM开发组）"));
        EXPECT_EQ(fits.text(0, 0, 82) + fits.row(1), "qxm: this window is 82x25" + need);
        EXPECT_EQ(fits.row(2), chinese("82x25"));
        EXPECT_EQ(fits.row(3), "  " + std::string(80, '*'));
        fits.send("x");
        ASSERT_TRUE(fits.wait_text(15, 4, menu_title));
        EXPECT_EQ(fits.row(0), "");
    }
    {
        // Grown to the screens' size while its notice is shown, as a web
        // terminal sizes its window once the session has begun, the window
        // gets the banner without a key.
        Qxm grown({.cols = 80, .rows = 30});
        ASSERT_TRUE(grown.wait_row(4, "Press any key to go on. 按任意键继续。"));
        grown.resize(82, 30);
        ASSERT_TRUE(grown.wait_text(25, 21, "（系统制作人：QXM开发组）"));
        EXPECT_EQ(grown.row(0) + grown.row(1) + grown.row(2), "");
        EXPECT_EQ(grown.row(3), "  " + std::string(80, '*'));
    }
    Qxm q({.cols = 40, .rows = 10,
           .files = {{"class.txt", course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09")}}});
    ASSERT_TRUE(q.wait_row(6, "Press any key to go on. 按任意键继续。"));
    EXPECT_EQ(q.text(0, 0, 40) + q.text(0, 1, 40) + q.row(2), "qxm: this window is 40x10" + need);
    EXPECT_EQ(q.row(3) + q.row(4), chinese("40x10"));
    q.send("x");  // the warning's key
    ASSERT_TRUE(q.wait_row(9, "XM开发组）"));  // the banner, scrolled
    q.send("x3" "1" "x" "2" "7\r" "x" "5" "1" "2" "123456789\rpw\r张三\r" "x" "6" "5");
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_FALSE(sanitizer_report(q.stderr_text())) << q.stderr_text();
    EXPECT_EQ(q.file("user.txt"), gbk("123456789\npw\n张三\n"));
}

// A terminal that takes no more output, and an escape sequence with a number
// too long for any key.
TEST(Input, OddTerminalsEndOrGoOnSoundly) {
    std::string out = in_fresh_folder("printf 'x5' | LANG=C.UTF-8 " QXM_BINARY " 2>&1 >/dev/full");
    EXPECT_NE(out.find("qxm: cannot write to the terminal: No space left on device"), std::string::npos) << out;
    EXPECT_NE(out.find("[status 1]"), std::string::npos) << out;

    Qxm q;
    to_menu(q);
    q.send("\x1b[99999999999999999999~");
    q.send("3");
    ASSERT_TRUE(q.wait_text(32, 7, "1、全部游览"));
    EXPECT_FALSE(sanitizer_report(q.stderr_text())) << q.stderr_text();
}

// A typed line holds only what --check takes as GBK: a lead byte that no
// trail byte follows is dropped (the Enter after it still ends the line),
// and 0x80 is the euro sign on every path, typed on a GBK terminal or as
// "€" in UTF-8, shown, checked and exported.
TEST(Input, ATypedLineHoldsOnlyWhatTheCheckTakes) {
    if (std::setlocale(LC_ALL, "zh_CN.GBK")) {
        std::setlocale(LC_ALL, "C");
        std::string out = in_fresh_folder(
            "printf 'x126\\rpw\\r\\300\\356\\201\\rx27\\rpw\\r\\200\\2010\\rx65' | LANG=zh_CN.GBK LC_ALL=zh_CN.GBK " QXM_BINARY
            " >/dev/null; echo; od -An -tx1 -w64 user.txt; " QXM_BINARY " --check | grep user.txt");
        EXPECT_NE(out.find(" 36 0a 70 77 0a c0 ee 0a 37 0a 70 77 0a 80 30 0a\nuser.txt: fine\n"), std::string::npos) << out;
    } else {
        ADD_FAILURE() << "no zh_CN.GBK locale";
    }

    Qxm q({.files = {{"class.txt", course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09")},
                     {"choise.txt", "123456789\n7\n"}}});
    to_menu(q);
    q.send("12");
    q.line("123456789");
    q.line("pw");
    q.send("€镕");
    ASSERT_TRUE(q.wait_text(44, 14, "€镕"));
    q.send(keys::Enter);
    ASSERT_TRUE(q.wait_text(24, 8, "注册成功，按任意键返回用户管理界面"));
    EXPECT_EQ(q.file("user.txt"), "123456789\npw\n\x80\xe9\x46\n");
    std::string out = shell("cd '" + q.dir() + "' && " QXM_BINARY " --check | grep user.txt; " QXM_BINARY
                            " --export lists >/dev/null && grep 123456789 lists/students.csv");
    EXPECT_EQ(out, "user.txt: fine\n123456789,€镕,7 C语言,1,48,3\r\n\n[status 0]") << out;
}

TEST(Input, ScriptOnAPipeDrivesTheProgram) {
    std::string out = in_fresh_folder("printf 'x3x55' | LANG=C.UTF-8 " QXM_BINARY);
    EXPECT_NE(out.find("感谢您的使用"), std::string::npos) << out;
    EXPECT_NE(out.find("（提示：这里是查询课程界面"), std::string::npos);
    EXPECT_NE(out.find("[status 0]"), std::string::npos);
}

TEST(Input, AMillionWrongKeysRunInConstantStack) {
    // 1,000,000 wrong keys and then 5, with a stack of 256 KiB.
    std::string out = in_fresh_folder("ulimit -s 256 && "
                            "{ printf 'x'; head -c 1000000 /dev/zero | tr '\\0' 7; printf 5; } | "
                            "LANG=C.UTF-8 " QXM_BINARY " | tail -c 300");
    EXPECT_NE(out.find("[status 0]"), std::string::npos) << out;
}

TEST(Input, LongLineStopsAt999Bytes) {
    Qxm q;
    to_menu(q);
    q.send("3");
    ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));
    q.send("3");
    ASSERT_TRUE(q.wait_text(28, 5, "请输入您要查询的课程性质："));
    q.send(std::string(999, 'a') + "bbbbb");
    // 44 columns on row 9, then 82 a row: the 999th byte stands at (52, 21).
    ASSERT_TRUE(q.wait_row(21, std::string(53, 'a')));
    EXPECT_EQ(q.row(22), "");
    q.send(keys::Backspace + "c");
    ASSERT_TRUE(q.wait_row(21, std::string(52, 'a') + "c"));
    for (int y = 0; y < 25; ++y) EXPECT_EQ(q.row(y).find('b'), std::string::npos) << y;
}

TEST(Input, BackspaceErasesAWholeChineseCharacter) {
    Qxm q({.files = {{"class.txt", gbk("1\n高数\n必修课\n64\n48\n16\n4\n2024.09\n")}}});
    to_menu(q);
    q.send("3");
    ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));
    q.send("3");
    ASSERT_TRUE(q.wait_text(28, 5, "请输入您要查询的课程性质："));
    q.send("必修课课");
    ASSERT_TRUE(q.wait_text(38, 9, "必修课课"));
    EXPECT_EQ(q.attr(38, 9), 14);
    q.send(keys::Backspace);
    ASSERT_TRUE(q.wait_text(38, 9, "必修课  "));
    EXPECT_EQ(q.cursor_x(), 44);
    q.send(keys::Enter);  // the line holds 必修课 alone: the course is found
    ASSERT_TRUE(q.wait_text(15, 7, "高数"));
}

// A special key as each terminal sends it, pressed at the welcome banner:
// the banner goes on at its first code, and the main menu takes the second
// as a wrong key, with no key more.
TEST(Input, AFunctionKeyFromEveryTerminalGivesTheConsolesTwoCodes) {
    const struct {
        const char *terminal;
        std::string f1;
    } cases[] = {{"xterm", keys::F1}, {"the Linux console", "\x1b[[A"}, {"PuTTY", "\x1b[11~"}, {"an older xterm, with Shift", "\x1bO2P"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.terminal);
        Qxm q;
        ASSERT_TRUE(q.wait_text(25, 21, "（系统制作人："));
        q.send(c.f1);
        ASSERT_TRUE(q.wait_text(18, 19, wrong_key_hint));
        EXPECT_TRUE(q.has_text(15, 4, menu_title));
        q.send("5");
        EXPECT_EQ(q.wait_exit(), 0);
    }
}

// A session left alone for the idle limit (6 s here, far above the harness's
// time from one key to the next on a loaded machine) at a menu, or in a form
// with half a line typed, visible or hidden: on a cleared screen the farewell
// of main menu item 5, and below its credits why; status 0, the terminal
// given back, and nothing of the form saved.
TEST(Idle, ASessionLeftAloneSaysFarewellAndEnds) {
    std::vector<std::string> want = farewell_rows();
    ASSERT_EQ(want[22], "");
    want[22] = std::string(25, ' ') + "（长时间未操作，已自动退出）";
    const std::string accounts = gbk("501\npw\n甲\n");
    const struct {
        const char *where;
        std::function<bool(Qxm &)> go;
    } cases[] = {
        {"the main menu", [](Qxm &q) { return q.to_menu(); }},
        {"the registration form, half a name typed", [](Qxm &q) { return q.to_half_registration("502", "pw2", "张"); }},
        {"the sign-in form, half a password typed",
         [](Qxm &q) {
             if (!q.to_menu()) return false;
             q.send("1");
             if (!q.wait_text(36, 16, "6、返回主界面")) return false;
             q.send("1");
             q.line("501");
             q.send("p");
             return true;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        Qxm q({.files = {{"user.txt", accounts}}, .conf = "idle = 0.1\n"});
        ASSERT_TRUE(c.go(q));
        EXPECT_EQ(q.wait_exit(), 0);
        for (int y = 0; y < 25; ++y) EXPECT_EQ(q.row(y), want[y]) << y;
        EXPECT_EQ(q.attr(25, 22), 14);
        EXPECT_EQ(q.attr(35, 11), 11);
        EXPECT_EQ(q.cursor_y(), 24);
        EXPECT_TRUE(q.terminal_cooked());
        EXPECT_TRUE(q.cursor_visible());
        EXPECT_EQ(q.pen_attr(), 7);
        EXPECT_EQ(q.file("user.txt"), accounts);
    }
}

// Keys that keep coming, each within the limit, keep the session: a line
// typed a key a second for longer than the limit is taken whole.
TEST(Idle, KeysWithinTheLimitKeepTheSession) {
    Qxm q({.conf = "idle = 0.1\n"});
    ASSERT_TRUE(q.to_register());
    for (const char *digit : {"1", "2", "3", "4", "5", "6", "7", "8"}) {
        q.let_pass(1000);
        q.send(digit);
    }
    ASSERT_TRUE(q.wait_text(41, 6, "12345678"));
    q.line("");
    q.line("pw");
    q.line("张三");
    ASSERT_TRUE(q.wait_text(24, 8, "注册成功，按任意键返回用户管理界面"));
    EXPECT_EQ(q.file("user.txt"), gbk("12345678\npw\n张三\n"));
    q.send("x6");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    q.send("5");
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.row(22), "");  // the farewell of item 5, no word of the idle limit
}
