// Students from anywhere, as a school gives them the screens. Over SSH: the
// throwaway sshd that the test command starts on loopback (scripts/sshd.sh;
// QXM_TEST_SSH is "PORT ACCOUNT FOLDER") with the package's snippet for its
// shared account, whose forced command runs FOLDER/qxm --data FOLDER/data;
// the OpenSSH client in a pseudo-terminal. From a web page: the web terminal
// and nginx in front of that account (scripts/web.sh; QXM_TEST_WEB is the
// page), in a headless Chromium driven through its DevTools protocol. Each
// test puts the program there set-user-ID to a throwaway service account,
// over a folder only that account may open, as the package installs it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "accounts.h"
#include "qxm_screen.h"
#include "temp_dir.h"

using namespace qxm_test;
namespace fs = std::filesystem;

namespace {

struct Server {
    std::string port, account, folder;
};

// The server the test command started; empty when there is none.
Server server() {
    const char *env = std::getenv("QXM_TEST_SSH");
    Server s;
    if (env) std::istringstream(env) >> s.port >> s.account >> s.folder;
    return s;
}

std::string run(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Waits for a condition that another process makes true; false if it does
// not within the limit.
bool eventually(const std::function<bool()> &cond, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(100000);
    }
}

// The program's processes that the forced command started, as their command lines.
std::string sessions_running(const Server &s) { return run("pgrep -a -f '^" + s.folder + "/qxm --data' 2>/dev/null"); }

// A headless Chromium (Debian's, found on PATH) driven through its DevTools
// protocol on a pipe: JSON messages, each ended by a NUL byte, commands on
// its descriptor 3 and answers on 4. One page, attached to as a session, in
// a window of the size given (a desktop's unless told), or as a phone's
// browser shows it (its user agent, its pixels and the page's viewport).
struct Window {
    int width = 1200, height = 900;
    bool phone = false;
};

class Browser {
public:
    explicit Browser(const std::string &url, const Window &window = {}) {
        int commands[2], answers[2];
        if (pipe(commands) != 0 || pipe(answers) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(commands[0], 3);
            dup2(answers[1], 4);
            for (int fd : {commands[0], commands[1], answers[0], answers[1]})
                if (fd > 4) close(fd);
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<std::string> args = {"chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                             "--user-data-dir=" + profile_.dir.string(), "--remote-debugging-pipe",
                                             "--ignore-certificate-errors",  // the test's own certificate
                                             "--window-size=1200,900", "about:blank"};
            if (geteuid() == 0) args.push_back("--no-sandbox");  // Chromium will not start as root without it
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("chromium", argv.data());
            _exit(127);
        }
        close(commands[0]);
        close(answers[1]);
        to_ = commands[1];
        from_ = answers[0];
        const auto target = call("Target.createTarget", {{"url", "about:blank"}});
        if (!target.contains("targetId")) return;
        session_ = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}).value("sessionId", "");
        if (session_.empty()) return;
        if (window.phone)
            call("Emulation.setUserAgentOverride",
                 {{"userAgent", "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
                                "Chrome/120.0 Mobile Safari/537.36"}});
        call("Emulation.setDeviceMetricsOverride", {{"width", window.width}, {"height", window.height},
                                                    {"deviceScaleFactor", window.phone ? 2.625 : 1}, {"mobile", window.phone}});
        if (!call("Page.navigate", {{"url", url}}).contains("frameId")) session_.clear();
    }
    ~Browser() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {to_, from_})
            if (fd >= 0) close(fd);
    }
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    bool ready() const { return !session_.empty(); }

    // A command's result; empty when it failed or no answer came.
    nlohmann::json call(const std::string &method, const nlohmann::json &params = nlohmann::json::object()) {
        const int id = next_id_++;
        nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
        if (!session_.empty()) command["sessionId"] = session_;
        const std::string text = command.dump() + '\0';
        if (write(to_, text.data(), text.size()) != (ssize_t)text.size()) return {};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            for (std::size_t nul; (nul = pending_.find('\0')) != std::string::npos;) {
                const auto answer = nlohmann::json::parse(pending_.substr(0, nul), nullptr, false);
                pending_.erase(0, nul + 1);
                if (answer.is_object() && answer.value("id", -1) == id) return answer.value("result", nlohmann::json::object());
            }  // events and others' answers are passed over
            const int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{from_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return {};
            char buf[65536];
            const ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) return {};
            pending_.append(buf, (std::size_t)n);
        }
    }
    // The value of a script run in the page, as JSON text ("" when it failed).
    std::string eval(const std::string &script) {
        const auto r = call("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}});
        return r.contains("result") && r["result"].contains("value") ? r["result"]["value"].dump() : "";
    }
    void type(const std::string &text) { call("Input.insertText", {{"text", text}}); }
    void enter() {
        for (const char *type : {"rawKeyDown", "keyUp"})
            call("Input.dispatchKeyEvent", {{"type", type}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}});
    }

private:
    TempDir profile_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1, next_id_ = 1;
    std::string session_, pending_;
};

// A screen as "column:character" for every cell that holds one, row by row:
// the same text in other columns is another screen.
using Cells = std::vector<std::string>;

Cells cells_of(const Qxm &q, int cols, int rows) {
    Cells screen(rows);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const std::string c = q.text(x, y, 1);  // empty: the right half of a wide character
            if (!c.empty() && c != " ") screen[y] += std::to_string(x) + ":" + c + " ";
        }
    return screen;
}

// The web terminal's screen (its terminal object in the page), the same way,
// with its size; empty before the page has one.
struct PageScreen {
    int cols = 0, rows = 0;
    Cells cells;
};
PageScreen page_screen(Browser &b) {
    const std::string value = b.eval(R"((() => {
        const t = window.wetty_term;
        if (!t) return '';
        const buffer = t.buffer.active, cell = buffer.getNullCell(), rows = [];
        for (let y = 0; y < t.rows; y++) {
            const line = buffer.getLine(buffer.viewportY + y);
            let r = '';
            for (let x = 0; line && x < t.cols; x++) {
                line.getCell(x, cell);
                const c = cell.getChars();
                if (cell.getWidth() > 0 && c && c !== ' ') r += x + ':' + c + ' ';
            }
            rows.push(r);
        }
        return JSON.stringify({cols: t.cols, rows: t.rows, cells: rows});
    })())");
    PageScreen p;
    const auto text = nlohmann::json::parse(value, nullptr, false);
    if (!text.is_string() || text.get<std::string>().empty()) return p;
    const auto j = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
    if (!j.is_object()) return p;
    p.cols = j.value("cols", 0);
    p.rows = j.value("rows", 0);
    p.cells = j.value("cells", Cells{});
    return p;
}

bool shows(const PageScreen &p, const std::string &text) {
    for (const auto &row : p.cells) {
        std::string joined;  // the row's characters without their columns
        std::istringstream cells(row);
        for (std::string cell; cells >> cell;) joined += cell.substr(cell.find(':') + 1);
        if (joined.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string printed(const Cells &cells) {
    std::string s;
    for (std::size_t y = 0; y < cells.size(); ++y) s += std::to_string(y) + " | " + cells[y] + "\n";
    return s;
}

// Waits until the page shows what the pseudo-terminal shows, cell by cell.
bool same_screens(Browser &b, Qxm &q, const std::string &step) {
    PageScreen p;
    const bool same = q.wait_until(
        [&] {
            p = page_screen(b);
            return p.cols > 0 && p.cells == cells_of(q, p.cols, p.rows);
        },
        "the page to show the screen " + step);
    if (!same) ADD_FAILURE() << "the page:\n" << printed(p.cells);
    return same;
}

class Ssh : public testing::Test {
protected:
    Server s = server();
    Accounts accounts;
    std::string data, program, service;

    void SetUp() override {
        if (s.port.empty()) GTEST_SKIP() << "no SSH server: scripts/test starts one (as root)";
        data = s.folder + "/data";
        fs::remove_all(data);
        fs::create_directory(data);
        fs::remove(s.folder + "/qxm");
        // The known host: this server's own key, nothing else trusted.
        spit(s.folder + "/known_hosts", "[127.0.0.1]:" + s.port + " " + slurp(s.folder + "/host_key.pub"));
        service = accounts.user("qxms", "-r");
        ASSERT_EQ(accounts.users.size(), 1u);
        // Set-user-ID where it works: in the server's folder, else in the
        // build folder with a link to it (TMPDIR may be mounted nosuid).
        program = s.folder + "/qxm";
        if (!setuid_works_in(s.folder)) {
            const std::string build = fs::path(QXM_BINARY).parent_path().string();
            if (!setuid_works_in(build)) GTEST_SKIP() << "set-user-ID works neither in " << s.folder << " nor in " << build;
            program = build + "/qxm-ssh-" + std::to_string(getpid());
            fs::create_symlink(program, s.folder + "/qxm");
        }
        fs::copy_file(QXM_BINARY, program, fs::copy_options::overwrite_existing);
        const uid_t u = uid_of(service);
        const gid_t g = getpwnam(service.c_str())->pw_gid;
        ASSERT_EQ(chown(program.c_str(), u, g), 0);
        ASSERT_EQ(chmod(program.c_str(), 06755), 0);
        ASSERT_EQ(chown(data.c_str(), u, g), 0);
        ASSERT_EQ(chmod(data.c_str(), 0700), 0);
        put("class.txt", course("1", "课1", "必修课", "3", "2", "1", "2", "2024.09") +
                             course("2", "课2", "选修课", "3", "2", "1", "2", "2024.09"));
        put("user.txt", "501\npw\n" + gbk("甲") + "\n");
        put("choise.txt", "");
        put("qxm.conf", admin_conf("100001", "secret"));
    }
    void TearDown() override {
        if (!program.empty() && program != s.folder + "/qxm") fs::remove(program);
    }
    void put(const std::string &name, const std::string &bytes) const {
        const std::string path = data + "/" + name;
        spit(path, bytes);
        struct stat st;
        stat(data.c_str(), &st);
        EXPECT_EQ(chown(path.c_str(), st.st_uid, st.st_gid), 0);
        EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    }
    // The client's arguments: this server only, its key checked, no
    // settings of the machine's, the locale sent as Debian's client sends it.
    std::vector<std::string> client(const std::vector<std::string> &more) const {
        std::vector<std::string> args = {"-F", "/dev/null", "-p", s.port, "-o", "UserKnownHostsFile=" + s.folder + "/known_hosts",
                                         "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
                                         "-o", "BatchMode=yes", "-o", "SendEnv=LANG LC_*", "-o", "LogLevel=ERROR"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::string client_line(const std::vector<std::string> &more) const {
        std::string line = "ssh";
        for (const auto &a : client(more)) line += " '" + a + "'";
        return line;
    }
    std::string login() const { return s.account + "@127.0.0.1"; }
};

}  // namespace

// The settings that sshd takes for the shared account are the snippet's,
// and another account's are left as they were, but for the one the snippet
// sets for the whole server.
TEST_F(Ssh, TheSnippetHoldsForTheSharedAccountAlone) {
    auto effective = [&](const std::string &user) {
        return run("/usr/sbin/sshd -T -f '" + s.folder + "/sshd_config' -C user=" + user + ",host=localhost,addr=127.0.0.1");
    };
    const std::string shared = effective(s.account), other = effective("root");
    for (const char *line : {"forcecommand exec ", "permittty yes", "disableforwarding yes", "allowtcpforwarding no",
                             "allowagentforwarding no", "allowstreamlocalforwarding no", "x11forwarding no",
                             "permittunnel no", "permituserrc no", "permitemptypasswords yes", "pubkeyauthentication no",
                             "maxsessions 1", "clientaliveinterval 10", "clientalivecountmax 2"})
        EXPECT_NE(shared.find(std::string("\n") + line), std::string::npos) << line << "\n" << shared;
    EXPECT_NE(shared.find("\nforcecommand exec " + s.folder + "/qxm --data " + data + "\n"), std::string::npos);
    // The client's environment: the locale's variables only.
    std::string accepted;
    std::istringstream lines(shared);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("acceptenv ", 0) == 0 && accepted.find(l.substr(10) + " ") == std::string::npos) accepted += l.substr(10) + " ";
    EXPECT_EQ(accepted, "LANG LC_* ");
    EXPECT_NE(other.find("\nforcecommand none\n"), std::string::npos) << other;
    EXPECT_NE(other.find("\npermitemptypasswords no\n"), std::string::npos) << other;
    // The morning's limit on connections signing in is the whole server's,
    // the snippet's over sshd's own 10:30:100.
    for (const std::string *settings : {&shared, &other})
        EXPECT_NE(settings->find("\nmaxstartups 1000:30:4000\n"), std::string::npos) << *settings;
}

// Whatever the client asks for, the shared account gets the screens (a
// session with no terminal ends at the end of its input) and no shell, no
// command, no subsystem and no forwarding; it cannot read the data itself.
TEST_F(Ssh, TheSharedAccountGetsTheScreensAndNothingElse) {
    struct Ask {
        const char *what;
        std::vector<std::string> args;
        bool terminal;
    } asks[] = {
        {"a command", {login(), "id; cat " + data + "/user.txt"}, false},
        {"sftp", {"-s", login(), "sftp"}, false},
        {"a shell on a terminal", {"-tt", login(), "/bin/sh"}, true},
        {"a shell as it logs in", {"-tt", login()}, true},
    };
    for (const Ask &a : asks) {
        SCOPED_TRACE(a.what);
        if (!a.terminal) {
            const std::string out = run("LANG=C.UTF-8 " + client_line(a.args) + " </dev/null 2>&1");
            EXPECT_NE(out.find("欢迎来到"), std::string::npos) << out;
            EXPECT_EQ(out.find("uid="), std::string::npos) << out;
            EXPECT_EQ(out.find("\npw"), std::string::npos) << out;  // nothing of user.txt
            continue;
        }
        Options o;
        o.program = "/usr/bin/ssh";
        o.args = client(a.args);
        Qxm q(o);
        ASSERT_TRUE(q.to_menu());
        q.send("5");
        EXPECT_EQ(q.wait_exit(), 0);
    }
    // Forwardings: a stream to a port, a port forwarded back.
    const std::string stream = run(client_line({"-W", "127.0.0.1:" + s.port, login()}) + " </dev/null 2>&1; echo status $?");
    EXPECT_NE(stream.find("stdio forwarding failed"), std::string::npos) << stream;
    EXPECT_NE(stream.find("status 255"), std::string::npos) << stream;
    const std::string back =
        run(client_line({"-N", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:" + s.port, login()}) + " </dev/null 2>&1; echo status $?");
    EXPECT_NE(back.find("remote port forwarding failed"), std::string::npos) << back;
    EXPECT_NE(back.find("status 255"), std::string::npos) << back;
    // The account itself opens nothing in the data folder.
    Outcome cat = run_as(s.account, "/bin/cat", {data + "/user.txt"});
    EXPECT_NE(cat.status, 0);
    EXPECT_TRUE(said(cat, "Permission denied")) << cat.output;
    EXPECT_EQ(sessions_running(s), "");
}

// Over SSH from a UTF-8 client on the terminals students have: the same
// screens as at the server's own terminal, and a select and a drop stored.
TEST_F(Ssh, AStudentSelectsAndDropsOverSsh) {
    Options local;
    local.files = {{"class.txt", slurp(data + "/class.txt")}, {"qxm.conf", slurp(data + "/qxm.conf")}};
    Qxm here(local);
    ASSERT_TRUE(here.to_menu());
    for (const char *term : {"xterm-256color", "linux", "screen", "tmux-256color", "putty"}) {
        SCOPED_TRACE(term);
        put("choise.txt", "");
        Options o;
        o.program = "/usr/bin/env";
        o.args = {std::string("TERM=") + term, "ssh"};
        for (const auto &a : client({"-tt", login()})) o.args.push_back(a);
        Qxm q(o);
        ASSERT_TRUE(q.to_menu());
        EXPECT_EQ(q.dump(), here.dump());
        ASSERT_TRUE(q.sign_in("501", "pw"));
        q.send("4");
        ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));
        ASSERT_TRUE(q.pick("3", "2", 24, "选修成功，按任意键返回选课界面"));
        EXPECT_EQ(slurp(data + "/choise.txt"), "501\n2\n");
        ASSERT_TRUE(q.pick("4", "2", 24, "退订成功，按任意键返回选课界面"));
        EXPECT_EQ(slurp(data + "/choise.txt"), "");
        q.send("5");
        ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
        q.send("5");
        EXPECT_EQ(q.wait_exit(), 0);
    }
}

// Fifty sessions guess at once on one account over SSH: the limit's count is
// shared, so five guesses reach a check and the others are refused, the
// right password with them; the owner, from another address, signs in.
TEST_F(Ssh, FiftyGuessersShareOneCount) {
    put("qxm.conf", admin_conf("100001", "secret") + "sign_in_limit = 5\nsign_in_window = 15\n");
    auto session = [&](const std::string &from) {
        Options o;
        o.program = "/usr/bin/ssh";
        o.args = client({"-b", from, "-tt", login()});
        return std::make_unique<Qxm>(o);
    };
    // At the password each, one after another (sshd lets only so many sign
    // in at once), then the guesses all sent together.
    std::vector<std::unique_ptr<Qxm>> guessers;
    for (int i = 0; i < 50; ++i) {
        auto q = session("127.0.0.1");
        ASSERT_TRUE(q->to_menu()) << i;
        q->send("1");
        ASSERT_TRUE(q->wait_text(36, 16, "6、返回主界面"));
        q->send("1");
        q->line("501");
        ASSERT_TRUE(q->wait_text(13, 8, "|"));
        guessers.push_back(std::move(q));
    }
    for (int i = 0; i < 50; ++i) guessers[i]->line("guess" + std::to_string(i));
    int checked = 0, refused = 0;
    for (auto &q : guessers) {
        ASSERT_TRUE(q->wait_until([&] { return q->row(8).find("按任意键") != std::string::npos; }, "a notice"));
        checked += q->row(8) == std::string(16, ' ') + "用户名或密码错误错误，按任意键返回用户管理界面";
        refused += q->row(8) == std::string(12, ' ') + "尝试次数过多，请15分钟后再试，按任意键返回用户管理界面";
    }
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(refused, 45);
    guessers.clear();
    for (const char *from : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(from);
        auto q = session(from);
        ASSERT_TRUE(q->to_menu());
        q->send("1");
        ASSERT_TRUE(q->wait_text(36, 16, "6、返回主界面"));
        q->send("1");
        q->line("501");
        q->line("pw");
        if (std::string(from) == "127.0.0.1")
            EXPECT_TRUE(q->wait_text(12, 8, "尝试次数过多，请15分钟后再试，按任意键返回用户管理界面")) << q->dump();
        else
            EXPECT_TRUE(q->wait_text(27, 8, "登录成功，按任意键返回主界面")) << q->dump();
    }
}

// "Who dropped my course?": with the journal on, a select and a drop made
// over SSH are found by the student's account, each with its time, the
// client's address and port as the server saw them, and the shared account.
TEST_F(Ssh, ADropOverSshIsFoundInTheJournalWithTheClientsAddress) {
    put("qxm.conf", admin_conf("100001", "secret") + "journal = on\n");
    Options o;
    o.program = "/usr/bin/env";
    o.args = {"ssh"};
    for (const auto &a : client({"-tt", login()})) o.args.push_back(a);
    Qxm q(o);
    ASSERT_TRUE(q.to_menu());
    ASSERT_TRUE(q.sign_in("501", "pw"));
    q.send("4");
    ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));
    ASSERT_TRUE(q.pick("3", "2", 24, "选修成功，按任意键返回选课界面"));
    ASSERT_TRUE(q.pick("4", "2", 24, "退订成功，按任意键返回选课界面"));
    q.send("5");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    q.send("5");
    EXPECT_EQ(q.wait_exit(), 0);

    const std::string table = run("TZ=UTC '" + program + "' --data '" + data + "' --journal --account 501 2>&1");
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream cells(line);
        rows.emplace_back();
        for (std::string c; cells >> c;) rows.back().push_back(c);
    }
    ASSERT_EQ(rows.size(), 4u) << table;
    const std::string day = run("date -u +%F");
    const char *const events[] = {"", "sign-in 501 - done", "select 501 2 done", "drop 501 2 done"};
    for (std::size_t i : {1, 2, 3}) {
        SCOPED_TRACE(table);
        ASSERT_EQ(rows[i].size(), 8u);
        EXPECT_EQ(rows[i][0] + "\n", day);
        EXPECT_EQ(rows[i][2] + " " + rows[i][3] + " " + rows[i][4] + " " + rows[i][5], events[i]);
        EXPECT_EQ(rows[i][6].rfind("127.0.0.1:", 0), 0u);  // the client's address, and its port
        EXPECT_GT(std::stoi(rows[i][6].substr(10)), 0);
        EXPECT_EQ(rows[i][7], s.account);
    }
    EXPECT_EQ(rows[1][6], rows[3][6]);  // one connection
}

// A GBK client: the name typed in GBK is stored as those bytes, and the
// screens come back in GBK (the pseudo-terminal here reads UTF-8, so the
// keys go in blind once the banner has begun).
TEST_F(Ssh, AGbkClientRegistersInGbk) {
    Options o;
    o.program = "/usr/bin/ssh";
    o.lang = "zh_CN.GBK";
    o.args = client({"-tt", login()});
    Qxm q(o);
    ASSERT_TRUE(q.wait_until([&] { return q.row(3).find("****") != std::string::npos; }, "the banner"));
    q.send("x" "1" "2" "502\r" "pw\r" + gbk("王小明") + "\r" "x" "6" "5");
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(slurp(data + "/user.txt"), "501\npw\n" + gbk("甲") + "\n502\npw\n" + gbk("王小明") + "\n");
}

// A connection dropped anywhere (the client killed: sshd hangs the
// terminal up) ends its session at once, the half-typed form with it:
// nothing written, no copy left, the lock free, no process left running.
TEST_F(Ssh, ADroppedConnectionEndsTheSessionAndLeavesNothing) {
    const std::string before = slurp(data + "/user.txt");
    struct Where {
        const char *what;
        std::function<bool(Qxm &)> reach;
    } wheres[] = {
        {"the main menu", [](Qxm &q) { return q.to_menu(); }},
        {"half a registration typed", [](Qxm &q) { return q.to_half_registration("503", "pw", "王"); }},
        {"a notice waiting for a key",
         [](Qxm &q) { return q.to_choise() && (q.send("3"), q.wait_text(13, 9, "|")) && (q.line("9"), q.wait_text(23, 8, "编号不存在")); }},
    };
    for (const Where &w : wheres) {
        SCOPED_TRACE(w.what);
        Options o;
        o.program = "/usr/bin/ssh";
        o.args = client({"-tt", login()});
        Qxm q(o);
        ASSERT_TRUE(w.reach(q));
        ASSERT_NE(sessions_running(s), "");
        kill(q.pid(), SIGKILL);
        q.wait_exit();
        EXPECT_TRUE(q.wait_until([&] { return sessions_running(s).empty(); }, "the session to end")) << sessions_running(s);
        EXPECT_EQ(slurp(data + "/user.txt"), before);
        EXPECT_EQ(slurp(data + "/choise.txt"), "");
        for (const auto &e : fs::directory_iterator(data))
            EXPECT_EQ(e.path().filename().string().find(".qxm-copy-"), std::string::npos) << e.path();
        const int lock = open((data + "/qxm.lock").c_str(), O_RDWR);
        if (lock >= 0) {
            EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock is held";
            close(lock);
        }
    }
}

// A connection gone dead without a word (the network lost: the client
// answers nothing more) is ended by the snippet's keep-alive probes, and
// its session with it: the form left unsaved, no process left running.
TEST_F(Ssh, AConnectionGoneDeadEnds) {
    const std::string before = slurp(data + "/user.txt");
    Options o;
    o.program = "/usr/bin/ssh";
    o.args = client({"-tt", login()});
    Qxm q(o);
    ASSERT_TRUE(q.to_half_registration("503", "pw", "王"));
    ASSERT_NE(sessions_running(s), "");
    kill(q.pid(), SIGSTOP);
    EXPECT_TRUE(eventually([&] { return sessions_running(s).empty(); }, 120)) << sessions_running(s);
    EXPECT_EQ(slurp(data + "/user.txt"), before);
}

namespace {

const char *web_page() { return std::getenv("QXM_TEST_WEB"); }

}  // namespace

// From a web page: the screens as in a terminal, cell by cell (so the
// columns after Chinese text line up as in xterm: the course table among
// them), a student signed in and a course selected and stored.
TEST_F(Ssh, AStudentSelectsFromAWebPage) {
    if (!web_page()) GTEST_SKIP() << "no web page: scripts/test starts one (as root)";
    Browser b(web_page());
    ASSERT_TRUE(b.ready()) << "Chromium did not start";
    PageScreen banner;
    ASSERT_TRUE(eventually([&] { return shows(banner = page_screen(b), "（系统制作人："); })) << printed(banner.cells);
    Options o;
    o.cols = banner.cols;
    o.rows = banner.rows;
    o.files = {{"class.txt", slurp(data + "/class.txt")}, {"user.txt", slurp(data + "/user.txt")}, {"qxm.conf", slurp(data + "/qxm.conf")}};
    Qxm q(o);
    // The banner at the rows where a terminal over SSH shows it, from the
    // first row of the page's terminal.
    ASSERT_TRUE(q.wait_text(25, 21, "（系统制作人："));
    ASSERT_TRUE(same_screens(b, q, "of the banner"));
    // Each step's screen is waited for in the terminal first (by a text of
    // its own), so that the page is compared with the screen after the keys
    // and not with the one before them, where both may still be.
    const struct {
        std::string keys;
        int x, y;
        std::string text, screen;
    } steps[] = {
        {"\r", 32, 15, "5、退出系统", "of the main menu"},
        {"3", 32, 13, "4、学分查询", "of the query menu"},
        {"1", 0, 9, "| 2          | 课2", "of the course table"},
        {"x", 32, 13, "4、学分查询", "of the query menu again"},
        {"5", 32, 15, "5、退出系统", "of the main menu again"},
        {"1", 36, 16, "6、返回主界面", "of the account menu"},
        {"1", 1, 0, "（提示：这里是用户登录界面", "of the sign-in form"},
        {"501\r", 35, 6, "账号：501", "with the account typed"},
        {"pw\r", 27, 8, "登录成功，按任意键返回主界面", "of the sign-in"},
        {"x", 32, 15, "5、退出系统", "of the main menu signed in"},
        {"4", 32, 13, "4、退订课程", "of the selection menu"},
        {"3", 27, 5, "请输入您要选修的课程的编号：", "of the select form"},
        {"2\r", 24, 8, "选修成功，按任意键返回选课界面", "of the select"},
        {"x", 32, 13, "4、退订课程", "of the selection menu again"},
    };
    for (const auto &step : steps) {
        for (std::size_t i = 0, end; i < step.keys.size(); i = end) {
            end = step.keys.find('\r', i);
            if (end == i) {
                b.enter();
                q.send(keys::Enter);
                end = i + 1;
                continue;
            }
            if (end == std::string::npos) end = step.keys.size();
            b.type(step.keys.substr(i, end - i));
            q.send(step.keys.substr(i, end - i));
        }
        ASSERT_TRUE(q.wait_text(step.x, step.y, step.text)) << "the terminal's screen " << step.screen;
        ASSERT_TRUE(same_screens(b, q, step.screen));
    }
    EXPECT_EQ(slurp(data + "/choise.txt"), "501\n2\n");
    EXPECT_EQ(q.file("choise.txt"), "501\n2\n");
}

// On a phone held either way the page sizes its font so that the screens
// fit the window: the program gets 82 columns and 30 rows or more, no size
// notice, and the banner as in a terminal of that size.
TEST_F(Ssh, AWebPageFitsThePhonesWindow) {
    if (!web_page()) GTEST_SKIP() << "no web page: scripts/test starts one (as root)";
    for (const Window &window : {Window{412, 915, true}, Window{915, 412, true}}) {
        SCOPED_TRACE(std::to_string(window.width) + "x" + std::to_string(window.height));
        Browser b(web_page(), window);
        ASSERT_TRUE(b.ready()) << "Chromium did not start";
        PageScreen banner;
        ASSERT_TRUE(eventually([&] { return shows(banner = page_screen(b), "（系统制作人："); }))
            << banner.cols << "x" << banner.rows << "\n" << printed(banner.cells);
        EXPECT_GE(banner.cols, 82);
        EXPECT_GE(banner.rows, 30);
        // The terminal's cells lie inside the window, none of them cut off.
        EXPECT_EQ(b.eval("(() => { const r = document.querySelector('.xterm-screen').getBoundingClientRect();"
                         " return [innerWidth, innerHeight, r.right <= innerWidth && r.bottom <= innerHeight]; })()"),
                  "[" + std::to_string(window.width) + "," + std::to_string(window.height) + ",true]");
        Options o;
        o.cols = banner.cols;
        o.rows = banner.rows;
        o.files = {{"class.txt", slurp(data + "/class.txt")}, {"user.txt", slurp(data + "/user.txt")}, {"qxm.conf", slurp(data + "/qxm.conf")}};
        Qxm q(o);
        ASSERT_TRUE(q.wait_text(25, 21, "（系统制作人："));
        EXPECT_TRUE(same_screens(b, q, "of the banner"));
    }
}

// The page takes the SSH account from nginx, whatever the page asks for (a
// path naming another account), and wetty's own figures are not served.
TEST_F(Ssh, AWebPageGetsTheSharedAccountOnly) {
    if (!web_page()) GTEST_SKIP() << "no web page: scripts/test starts one (as root)";
    {
        Browser b(std::string(web_page()) + "/ssh/root");
        ASSERT_TRUE(b.ready()) << "Chromium did not start";
        PageScreen p;
        EXPECT_TRUE(eventually([&] { return shows(p = page_screen(b), "（系统制作人："); })) << printed(p.cells);
        EXPECT_FALSE(shows(p, "password"));
    }
    Browser metrics(std::string(web_page()) + "/metrics");
    ASSERT_TRUE(metrics.ready()) << "Chromium did not start";
    std::string body;
    EXPECT_TRUE(eventually([&] { return (body = metrics.eval("document.body ? document.body.innerText : ''")).find("404") != std::string::npos; }))
        << body;
}
