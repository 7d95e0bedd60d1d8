// Many accounts on one data folder, as a school deploys the program: real
// processes under real user ids, throwaway accounts made for the test (it
// needs root, as CI runs it). A folder shared through a group keeps working
// for every member after every kind of change; a set-user-ID service keeps
// the students out of the data but through its screens.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

#include "qxm_screen.h"
#include "temp_dir.h"
#include "accounts.h"

using namespace qxm_test;

namespace {

const std::string enter = "\r";
const std::string selected = "选修成功", dropped = "退订成功", registered = "注册成功", changed = "修改成功",
                  added = "增添成功";

std::string sign_in(const std::string &account) { return "x1" "1" + account + enter + "pw" + enter + "x"; }
std::string registration(const std::string &account) {
    return "x12" + account + enter + "pw" + enter + "name" + account + enter + "x65";
}
std::string select_keys(const std::string &account, const std::string &course) {
    return sign_in(account) + "4" "3" + course + enter + "x55";
}
std::string drop_keys(const std::string &account, const std::string &course) {
    return sign_in(account) + "4" "4" + course + enter + "x55";
}
std::string add_keys(const std::string &course, const std::string &name) {
    return "x2" "100001" + enter + "secret" + enter + "x" "1" + course + enter + name + enter + enter + "3" + enter + "2" +
           enter + "1" + enter + "2" + enter + "2025.09" + enter + "x55";
}
std::string change_keys(const std::string &course, const std::string &name) {
    return "x2" "100001" + enter + "secret" + enter + "x" "2" + course + enter + name + enter + "4" + enter + "2" + enter +
           "5" + enter + "2026.01" + enter + "x55";
}

struct Rights {
    uid_t owner;
    gid_t group;
    unsigned mode;
    bool operator==(const Rights &) const = default;
};
std::map<std::string, Rights> rights_in(const std::string &dir) {
    std::map<std::string, Rights> m;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        struct stat st{};
        lstat(e.path().c_str(), &st);
        m[e.path().filename().string()] = {st.st_uid, st.st_gid, st.st_mode & 07777};
    }
    return m;
}

std::string catalogue() {
    return course("1", "课1", "必修课", "3", "2", "1", "2", "2024.09") + course("2", "课2", "选修课", "3", "2", "1", "2", "2024.09");
}

}  // namespace

// A folder that a group owns, without the set-group-ID bit, each member's
// primary group their own: every change by one leaves the files to the
// group, so the other can go on changing them.
TEST(ManyUsers, AGroupFolderKeepsWorkingForEveryMember) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make throwaway accounts";
    Accounts accounts;
    const std::string group = accounts.group("qxmg");
    const std::string one = accounts.user("qxma", "-G " + group), two = accounts.user("qxmb", "-G " + group);
    ASSERT_EQ(accounts.users.size(), 2u);
    Place place;
    const gid_t g = gid_of(group);
    ASSERT_EQ(chown(place.data.c_str(), 0, g), 0);
    ASSERT_EQ(chmod(place.data.c_str(), 0770), 0);
    place.put("class.txt", catalogue(), 0, g, 0660);
    place.put("user.txt", "501\npw\n" + gbk("甲") + "\n502\npw\n" + gbk("乙") + "\n", 0, g, 0660);
    place.put("choise.txt", "501\n1\n", 0, g, 0660);
    place.put("qxm.conf", admin_conf("100001", "secret"), 0, g, 0640);
    const std::vector<std::string> data = {"--data", place.data};

    struct Step {
        const std::string *who;
        std::string keys, outcome;
    } steps[] = {
        {&one, drop_keys("501", "1"), dropped},       // a rewrite by the first
        {&two, select_keys("502", "1"), selected},    // an append by the second
        {&one, registration("503"), registered},      // a new record in another file
        {&two, change_keys("2", "改名"), changed},    // a rewrite of the catalogue
        {&one, select_keys("503", "2"), selected},
        {&two, drop_keys("502", "1"), dropped},
        {&one, add_keys("3", "新课"), added},        // an append to the catalogue
    };
    for (const auto &s : steps) {
        Outcome r = run_as(*s.who, place.program, data, s.keys);
        EXPECT_TRUE(said(r, s.outcome)) << *s.who << ": " << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
    }
    EXPECT_EQ(slurp(place.data + "/choise.txt"), "503\n2\n");
    auto rights = rights_in(place.data);
    const auto indexes = std::count_if(rights.begin(), rights.end(), [](const auto &e) { return e.first.ends_with(".idx"); });
    EXPECT_EQ(rights.size() - (std::size_t)indexes, 5u);  // the four files and qxm.lock (and indexes), no copy left
    for (const auto &[name, r] : rights) {
        EXPECT_EQ(r.group, g) << name;
        EXPECT_EQ(r.mode, name == "qxm.conf" ? 0640u : 0660u) << name;
    }
}

// The program set-user-ID to a service account that alone may open the
// data folder: students change their records through the screens, and
// nothing else.
TEST(ManyUsers, AProtectedServiceKeepsStudentsOutOfTheData) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make throwaway accounts";
    Accounts accounts;
    const std::string service = accounts.user("qxms", "-r"), a = accounts.user("qxma"), b = accounts.user("qxmb");
    ASSERT_EQ(accounts.users.size(), 3u);
    Place place;
    if (!place.where_setuid_works())
        GTEST_SKIP() << "set-user-ID does not work under TMPDIR (" << place.dir
                     << ": mounted nosuid, or not open to all accounts), nor in the build folder";
    const uid_t s = uid_of(service);
    const gid_t sg = getpwnam(service.c_str())->pw_gid;
    ASSERT_EQ(chown(place.program.c_str(), s, sg), 0);
    ASSERT_EQ(chmod(place.program.c_str(), 06755), 0);  // as the package installs it
    ASSERT_EQ(chown(place.data.c_str(), s, sg), 0);
    ASSERT_EQ(chmod(place.data.c_str(), 0700), 0);
    place.put("class.txt", catalogue(), s, sg, 0600);
    place.put("qxm.conf", admin_conf("100001", "secret"), s, sg, 0600);
    const std::vector<std::string> data = {"--data", place.data};

    // Every kind of change, each by one of the students (and one by root),
    // under a umask that would leave files open to all.
    const std::string root = "root";
    struct Step {
        const std::string *who;
        std::string keys, outcome;
    } steps[] = {
        {&a, registration("501"), registered}, {&b, registration("502"), registered},
        {&a, select_keys("501", "1"), selected}, {&b, select_keys("502", "1"), selected},
        {&b, drop_keys("502", "1"), dropped},    {&a, change_keys("1", "改名"), changed},
        {&b, add_keys("3", "新课"), added},    {&root, change_keys("3", "新名"), changed},
    };
    for (const auto &st : steps) {
        Outcome r = run_as(*st.who, place.program, data, st.keys, 0);
        EXPECT_TRUE(said(r, st.outcome)) << *st.who << ": " << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
    }
    EXPECT_EQ(slurp(place.data + "/choise.txt"), "501\n1\n");
    // A session started with its output closed writes its screens into no
    // file (it may stop at its first screen: the C library gives a
    // set-user-ID program a stream that takes nothing).
    const std::string accounts_before = slurp(place.data + "/user.txt");
    run_as(b, place.program, data, registration("503"), 0, true);
    const std::string accounts_after = slurp(place.data + "/user.txt");
    EXPECT_TRUE(accounts_after == accounts_before || accounts_after == accounts_before + "503\npw\nname503\n") << accounts_after;
    for (const auto &e : std::filesystem::directory_iterator(place.data)) {
        // An index is binary and may hold the byte; a screen starts by clearing it.
        const bool index = e.path().extension() == ".idx";
        EXPECT_EQ(slurp(e.path().string()).find(index ? "\x1b[H\x1b[2J" : "\x1b"), std::string::npos) << e.path();
    }
    auto rights = rights_in(place.data);
    const auto indexes = std::count_if(rights.begin(), rights.end(), [](const auto &e) { return e.first.ends_with(".idx"); });
    EXPECT_EQ(rights.size() - (std::size_t)indexes, 5u);  // the four files and qxm.lock (and indexes), no copy left
    for (const auto &[name, r] : rights) {  // nothing tells who wrote last
        EXPECT_EQ(r.owner, s) << name;
        EXPECT_EQ(r.group, sg) << name;
        EXPECT_EQ(r.mode, 0600u) << name;
    }

    // The reports are for root and the service account: a student's shows nothing of any file.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--check"}, {"--export", place.dir + "/out"}}) {
        Outcome r = run_as(a, place.program, {"--data", place.data, args[0], args.size() > 1 ? args[1] : "--data=" + place.data});
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_TRUE(said(r, "are for root and the service account alone")) << r.output;
        EXPECT_FALSE(said(r, "class.txt") || said(r, "501")) << r.output;
    }
    EXPECT_FALSE(std::filesystem::exists(place.dir + "/out"));
    // Nor may a student give an account a new password, or hash them.
    const std::string users = slurp(place.data + "/user.txt");
    for (const std::vector<std::string> &tool : {std::vector<std::string>{"--reset-password", "501"}, {"--hash-passwords"}}) {
        std::vector<std::string> args = {"--data", place.data};
        args.insert(args.end(), tool.begin(), tool.end());
        Outcome r = run_as(a, place.program, args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_TRUE(said(r, "are for root and the service account alone")) << r.output;
    }
    EXPECT_EQ(slurp(place.data + "/user.txt"), users);
    Outcome by_root = run_as("root", place.program, {"--data", place.data, "--check"});
    EXPECT_TRUE(said(by_root, "user.txt: fine")) << by_root.output;

    // Root's export lands where root asked, as root's, in a folder the
    // service account may not enter; the data are read as the service's.
    const std::string root_only = place.dir + "/root-only", lists = root_only + "/lists";
    ASSERT_EQ(mkdir(root_only.c_str(), 0700), 0);
    Outcome exported = run_as("root", place.program, {"--data", place.data, "--export", lists});
    EXPECT_EQ(exported.status, 0) << exported.output;
    EXPECT_EQ(slurp(lists + "/selections.csv"), "\xef\xbb\xbf课程编号,课程名称,账号,真实姓名\r\n1,改名,501,name501\r\n");
    for (const auto &[name, r] : rights_in(lists)) {
        EXPECT_EQ(r.owner, 0u) << name;
        EXPECT_EQ(r.group, 0u) << name;
        EXPECT_EQ(r.mode, 0600u) << name;
    }
    struct stat made{};
    ASSERT_EQ(stat(lists.c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, 0u);
    // Root's dump too: every data file the folder holds, byte for byte, as root's.
    const std::string backup = root_only + "/backup";
    Outcome dumped = run_as("root", place.program, {"--data", place.data, "--dump", backup});
    EXPECT_EQ(dumped.status, 0) << dumped.output;
    std::vector<std::string> backed_up;
    for (const auto &[name, r] : rights_in(backup)) {
        backed_up.push_back(name);
        EXPECT_EQ(slurp(backup + "/" + name), slurp(place.data + "/" + name)) << name;
        EXPECT_EQ(r.owner, 0u) << name;
        EXPECT_EQ(r.mode, 0600u) << name;
    }
    EXPECT_EQ(backed_up, (std::vector<std::string>{"choise.txt", "class.txt", "user.txt"}));
    // A list where the service account may not read it: the refusal names that account.
    spit(root_only + "/list.csv", "课程编号,课程名称,课程性质,总学时,授课学时,实验或上机学时,学分,开课日期\n");
    Outcome unread = run_as("root", place.program, {"--data", place.data, "--import-courses", root_only + "/list.csv"});
    EXPECT_EQ(unread.status, 2);
    EXPECT_TRUE(said(unread, "list.csv: cannot be read (not a regular file that the account '" + service + "' may read")) << unread.output;
    EXPECT_EQ(rights_in(place.data), rights);  // nothing of the service's changed hands
    // A session that root starts keeps no way back to root: its real, its
    // effective, its saved and its file system ids are the service's.
    {
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        pid_t session = fork();
        if (session == 0) {
            close(in[1]);
            dup2(in[0], 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(place.program.c_str(), place.program.c_str(), "--data", place.data.c_str(), (char *)nullptr);
            _exit(121);
        }
        close(in[0]);
        const std::string all = "Uid:\t" + std::to_string(s) + "\t" + std::to_string(s) + "\t" + std::to_string(s) + "\t" +
                                std::to_string(s) + "\n";
        auto ids = [&] { return slurp("/proc/" + std::to_string(session) + "/status"); };
        for (int i = 0; i < 2000 && ids().find(all) == std::string::npos; ++i) usleep(1000);
        EXPECT_NE(ids().find(all), std::string::npos) << ids();
        close(in[1]);  // the session's input ends, and so does the session
        waitpid(session, nullptr, 0);
    }

    // --data only for a folder of the service account's (or root's) that
    // neither its group nor others may write.
    struct Folder {
        std::string name;
        uid_t owner;
        mode_t mode;
        std::string refusal;  // empty: taken
    } folders[] = {
        {"students", uid_of(a), 0755, "belongs to another user than the service account or root"},
        {"group-writable", s, 0770, "may be written by its group or by others"},
        {"open", 0, 0777, "may be written by its group or by others"},
        {"root's", 0, 0755, ""},
    };
    for (const auto &f : folders) {
        std::string dir = place.dir + "/" + f.name;
        std::filesystem::create_directory(dir);
        ASSERT_EQ(chown(dir.c_str(), f.owner, 0), 0);
        ASSERT_EQ(chmod(dir.c_str(), f.mode), 0);
        Outcome r = run_as(a, place.program, {"--data", dir}, "");
        if (f.refusal.empty()) {
            EXPECT_FALSE(said(r, "set-user-ID")) << f.name << ": " << r.output;
        } else {
            EXPECT_EQ(r.status, 2) << f.name;
            EXPECT_TRUE(said(r, f.refusal)) << f.name << ": " << r.output;
        }
    }

    // A student cannot take the lock by hand, nor stop a session of their own
    // (the session's real user is the service account).
    pid_t opener = fork();
    if (opener == 0) {
        if (setgid(getpwnam(a.c_str())->pw_gid) != 0 || setuid(uid_of(a)) != 0) _exit(2);
        int fd = open((place.data + "/qxm.lock").c_str(), O_RDONLY);
        _exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    waitpid(opener, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    pid_t session = fork();
    if (session == 0) {
        close(keys[1]);
        dup2(keys[0], 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        if (setgid(getpwnam(a.c_str())->pw_gid) != 0 || setuid(uid_of(a)) != 0) _exit(2);
        execl(place.program.c_str(), place.program.c_str(), "--data", place.data.c_str(), (char *)nullptr);
        _exit(121);
    }
    close(keys[0]);
    // Its real id is the service account's too once it has started.
    auto real_id = [&] {
        std::string ids = slurp("/proc/" + std::to_string(session) + "/status");
        std::size_t at = ids.find("\nUid:");
        return at == std::string::npos ? -1L : std::atol(ids.c_str() + at + 5);
    };
    for (int i = 0; i < 2000 && real_id() != (long)s; ++i) usleep(1000);
    EXPECT_EQ(real_id(), (long)s);
    pid_t stopper = fork();
    if (stopper == 0) {
        if (setuid(uid_of(a)) != 0) _exit(2);
        _exit(kill(session, SIGSTOP) != 0 && errno == EPERM ? 0 : 1);
    }
    waitpid(stopper, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    kill(session, SIGKILL);
    waitpid(session, nullptr, 0);
    close(keys[1]);
}
