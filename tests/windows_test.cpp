// The Windows build driven end to end in a pseudo-terminal through Wine's
// console. QXM_WINDOWS_PROGRAM names a script that runs qxm.exe under Wine;
// without it the tests are skipped. Wine's console gives a Chinese character
// one cell where the Windows console gives it two, so only texts that stand
// before any Chinese text on their row are compared by column (the Linux
// runs check the columns after it); the rest is found within its row.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "qxm_screen.h"
#include "temp_dir.h"

using namespace qxm_test;

namespace {

const char *windows_program() {
    const char *program = std::getenv("QXM_WINDOWS_PROGRAM");
    return program && *program ? program : nullptr;
}

#define NEED_WINDOWS_BUILD() \
    if (!windows_program()) GTEST_SKIP() << "QXM_WINDOWS_PROGRAM is not set"

Options on_windows(Options o = {}) {
    o.program = windows_program();
    return o;
}

bool row_has(Qxm &q, int y, const std::string &text) {
    return q.wait_until([&] { return q.row(y).find(text) != std::string::npos; }, "'" + text + "' on row " + std::to_string(y));
}

// Anywhere on the screen.
bool shows(Qxm &q, const std::string &text) {
    return q.wait_until([&] {
        for (int y = 0; y < 25; ++y)
            if (q.row(y).find(text) != std::string::npos) return true;
        return false;
    }, "'" + text + "'");
}

bool to_menu(Qxm &q) {
    if (!row_has(q, 21, "（系统制作人：")) return false;
    q.send(keys::Enter);
    return row_has(q, 15, "5、退出系统");
}

// From the start to the student menu.
bool to_student_menu(Qxm &q) {
    if (!to_menu(q)) return false;
    q.send("1");
    return row_has(q, 16, "6、返回主界面");
}

const std::string catalogue = course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09") +
                              course("10", "高等数学", "必修课", "64", "48", "16", "4", "2024.09");

}  // namespace

TEST(WindowsBuild, MainMenuScenario) {
    NEED_WINDOWS_BUILD();
    Qxm q(on_windows());
    ASSERT_TRUE(q.wait_until([&] { return q.row(3) == "  " + std::string(80, '*'); }, "the welcome banner"));
    ASSERT_TRUE(row_has(q, 21, "（系统制作人：QXM开发组）"));
    EXPECT_EQ(q.attr(2, 3), 11);
    q.send(keys::Enter);
    ASSERT_TRUE(q.wait_text(15, 4, "----------------QXM学生选课系统"));
    EXPECT_TRUE(q.has_text(14, 7, "|                 1、学生界面"));
    EXPECT_TRUE(q.has_text(14, 15, "|                 5、退出系统"));
    EXPECT_EQ(q.attr(14, 7), 11);
    q.send(keys::Left);  // two wrong keys
    ASSERT_TRUE(q.wait_text(18, 19, "（抱歉，您的输入有误，请输入1-5之间的数字）"));
    EXPECT_EQ(q.attr(18, 19), 14);
    q.send("5");
    ASSERT_TRUE(row_has(q, 11, "感谢您的使用"));
    EXPECT_EQ(q.wait_exit(), 0);
}

// The idle limit (12 s here, far above Wine's time from one key to the
// next) on the console's own key events: keys within it keep the session (an
// account typed a digit every two seconds, for longer than the limit); left
// alone, half a line typed, it ends with the farewell and why, status 0,
// nothing saved.
TEST(WindowsBuild, ASessionLeftAloneEnds) {
    NEED_WINDOWS_BUILD();
    Qxm q(on_windows({.conf = "idle = 0.2\n"}));
    ASSERT_TRUE(to_student_menu(q));
    q.send("2");
    ASSERT_TRUE(row_has(q, 4, "QXM学生选课系统"));
    std::string typed;
    for (const char *digit : {"1", "2", "3", "4", "5", "6", "7"}) {
        q.let_pass(2000);
        q.send(digit);
        ASSERT_TRUE(row_has(q, 6, typed += digit));
    }
    ASSERT_TRUE(row_has(q, 11, "感谢您的使用"));
    ASSERT_TRUE(row_has(q, 22, "（长时间未操作，已自动退出）"));
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.file("user.txt"), "<missing>");
}

// A Chinese name typed in, found again by password recovery; the new file
// has the platform's line ends.
TEST(WindowsBuild, RegisterWithAChineseNameAndRecoverThePassword) {
    NEED_WINDOWS_BUILD();
    Qxm q(on_windows());
    ASSERT_TRUE(to_student_menu(q));
    q.send("2");
    ASSERT_TRUE(row_has(q, 4, "QXM学生选课系统"));
    q.line("007");
    q.line("pw9");
    q.send("张三");
    ASSERT_TRUE(row_has(q, 14, "张三"));  // echoed
    q.send(keys::Enter);
    ASSERT_TRUE(shows(q, "注册成功，按任意键返回用户管理界面"));
    EXPECT_EQ(q.file("user.txt"), gbk("7\r\npw9\r\n张三\r\n"));
    q.send("x");
    ASSERT_TRUE(row_has(q, 16, "6、返回主界面"));
    q.send("4");
    ASSERT_TRUE(row_has(q, 0, "找回密码界面"));
    q.line("7");
    q.line("张三");
    ASSERT_TRUE(shows(q, "您的密码是pw9,请妥善保存"));
}

// Sign in, select and drop on files that Notepad saved (CR LF): the files
// keep their line ends.
TEST(WindowsBuild, SelectAndDropKeepCrLfFiles) {
    NEED_WINDOWS_BUILD();
    Qxm q(on_windows({.files = {{"class.txt", with_crlf(catalogue)},
                                {"user.txt", gbk("501\r\npw\r\n甲\r\n")},
                                {"choise.txt", "501\r\n7\r\n"}}}));
    ASSERT_TRUE(to_student_menu(q));
    q.send("1");
    q.line("501");
    q.line("pw");
    ASSERT_TRUE(shows(q, "登录成功，按任意键返回主界面"));
    q.send("x");
    ASSERT_TRUE(row_has(q, 15, "5、退出系统"));
    q.send("4");
    ASSERT_TRUE(row_has(q, 15, "5、返回主界面"));
    // Item 3 (select) or 4 (drop) of the selection menu with the typed number.
    auto pick = [&](const std::string &item, const std::string &typed, const std::string &message) {
        q.send(item);
        ASSERT_TRUE(q.wait_text(13, 9, "|" + std::string(53, ' ') + "|"));
        q.line(typed);
        ASSERT_TRUE(shows(q, message));
        q.send("x");
        ASSERT_TRUE(row_has(q, 15, "5、返回主界面"));
    };
    pick("3", "10", "选修成功，按任意键返回选课界面");
    EXPECT_EQ(q.file("choise.txt"), "501\r\n7\r\n501\r\n10\r\n");
    pick("4", "7", "退订成功，按任意键返回选课界面");
    EXPECT_EQ(q.file("choise.txt"), "501\r\n10\r\n");
}

// Forty courses in a window of 25 rows: the table scrolls, every row in order.
TEST(WindowsBuild, ALongTableScrolls) {
    NEED_WINDOWS_BUILD();
    std::string forty;
    for (int i = 1; i <= 40; ++i) forty += course(std::to_string(i), "K" + std::to_string(i), "选修课", "2", "1", "1", "1", "2024.01");
    Qxm q(on_windows({.files = {{"class.txt", forty}}}));
    ASSERT_TRUE(to_menu(q));
    q.send("3");
    ASSERT_TRUE(row_has(q, 15, "5、返回主界面"));
    q.scrollback.clear();
    q.send("1");
    ASSERT_TRUE(shows(q, "按任意键返回课程查询界面"));
    std::vector<std::string> rows = q.scrollback;
    for (int y = 0; y < 25; ++y) rows.push_back(q.row(y));
    ASSERT_GE(rows.size(), 89u) << q.dump();
    for (int i = 1; i <= 40; ++i) {
        std::string n = std::to_string(i);
        EXPECT_EQ(rows[7 + 2 * (i - 1)].substr(0, 2 + n.size()), "| " + n) << i;
        EXPECT_NE(rows[7 + 2 * (i - 1)].find("K" + n + " "), std::string::npos) << rows[7 + 2 * (i - 1)];
    }
}

// F1 and Home count as keys (two wrong ones in a menu); Ctrl-C ends the
// program with a status that is not 0.
TEST(WindowsBuild, FunctionKeysAndCtrlC) {
    NEED_WINDOWS_BUILD();
    Qxm q(on_windows());
    ASSERT_TRUE(to_student_menu(q));
    for (const std::string &key : {keys::F1, keys::Home}) {
        q.blank();
        q.send(key);
        ASSERT_TRUE(shows(q, "（提示：抱歉，您的输入有误!请输入1、2、3、4中的一个）"));
    }
    q.send("\x03");
    int status = q.wait_exit();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
}

// Files and folders as Windows users make them: a data folder named in
// Chinese, given on the command line with the ANSI code page left as Wine
// sets it (not 936), and a user.txt that Notepad saved as "UTF-8" (a mark,
// CR LF). A registration keeps the file so, every name intact.
TEST(WindowsBuild, AChineseFolderAndANotepadUtf8File) {
    NEED_WINDOWS_BUILD();
    const std::string notepad = "\xef\xbb\xbf" "501\r\npw\r\n张三\r\n";
    Qxm q(on_windows({.start = false, .args = {"--data", "选课"}}));
    ASSERT_EQ(mkdir(q.path("选课").c_str(), 0755), 0);
    q.write_file("选课/user.txt", notepad);
    q.start();
    ASSERT_TRUE(to_student_menu(q));
    q.send("2");
    ASSERT_TRUE(row_has(q, 4, "QXM学生选课系统"));
    q.line("502");
    q.line("pw2");
    q.line("李四");
    ASSERT_TRUE(shows(q, "注册成功，按任意键返回用户管理界面"));
    EXPECT_EQ(q.file("选课/user.txt"), notepad + "502\r\npw2\r\n李四\r\n");
    q.send("x");
    ASSERT_TRUE(row_has(q, 16, "6、返回主界面"));
    q.send("1");
    q.line("501");
    q.line("pw");
    ASSERT_TRUE(shows(q, "登录成功，按任意键返回主界面"));
}

// --check in the console: the report goes out wide, so a Chinese value in
// it reads as Chinese, whatever the console's code page.
TEST(WindowsBuild, ACheckReportInTheConsoleReadsAsChinese) {
    NEED_WINDOWS_BUILD();
    Qxm q(on_windows({.files = {{"class.txt", course("9", "名", "公共课", "四十", "1", "0", "1", "2024.01")}},
                      .args = {"--check"}}));
    ASSERT_TRUE(shows(q, "class.txt:4: total hours \"四十\" is not a number; the screens read no further"));
    EXPECT_EQ(q.wait_exit(), 1);
}
