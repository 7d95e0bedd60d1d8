// Students from anywhere, as a school gives them the screens: over SSH, the
// throwaway sshd
// that the test command starts on loopback (scripts/sshd.sh; QXM_TEST_SSH is
// "PORT ACCOUNT FOLDER") with the package's snippet for its shared account,
// whose forced command runs FOLDER/qxm --data FOLDER/data. Each test puts the
// program there set-user-ID to a throwaway service account, over a folder
// only that account may open, as the package installs it; the OpenSSH client
// runs in a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <csignal>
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

// The program's processes that the forced command started, as their command lines.
std::string sessions_running(const Server &s) { return run("pgrep -a -f '^" + s.folder + "/qxm --data' 2>/dev/null"); }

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
// and another account's are left as they were.
TEST_F(Ssh, TheSnippetHoldsForTheSharedAccountAlone) {
    auto effective = [&](const std::string &user) {
        return run("/usr/sbin/sshd -T -f '" + s.folder + "/sshd_config' -C user=" + user + ",host=localhost,addr=127.0.0.1");
    };
    const std::string shared = effective(s.account), other = effective("root");
    for (const char *line : {"forcecommand exec ", "permittty yes", "disableforwarding yes", "allowtcpforwarding no",
                             "allowagentforwarding no", "allowstreamlocalforwarding no", "x11forwarding no",
                             "permittunnel no", "permituserrc no", "permitemptypasswords yes", "pubkeyauthentication no",
                             "maxsessions 1", "clientaliveinterval 15", "clientalivecountmax 4"})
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
        {"half a registration typed",
         [](Qxm &q) {
             if (!q.to_register()) return false;
             q.line("503");
             q.line("pw");
             q.send("王");
             return q.wait_text(44, 14, "王");
         }},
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
