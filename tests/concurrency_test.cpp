// Many terminals on one data folder: sessions started together as real
// processes, keys from a file and the screen into a file, as on an SSH
// server on selection day. Afterwards every operation that said it was saved
// is in the files exactly once, every other one left no trace, and every
// file loads whole. The same run on a PostgreSQL database, the files
// imported into it first and dumped from it afterwards, leaves the same.
// QXM_WINDOWS_PROGRAM runs the Windows build instead; QXM_CONCURRENCY_ROUNDS
// repeats the whole run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#ifdef QXM_POSTGRES
#include "pg_cluster.h"
#endif
#include "files/lock.h"
#include "qxm_screen.h"
#include "store/journal.h"
#include "store/store.h"
#include "temp_dir.h"

using namespace qxm_test;

namespace {

const std::string enter = "\r";
const int course_count = 4, students = 12;

struct Session {
    std::string keys;
    // filled in after the run
    std::string output{};
    int status = -1;
};

std::string program() {
    const char *win = std::getenv("QXM_WINDOWS_PROGRAM");
    return win && *win ? win : QXM_BINARY;
}

// Starts every session at once in `dir` (they wait on one pipe until all
// exist) and waits for all of them. With `kill_one_in`, about one session
// in that many is killed (SIGKILL) at a random moment of the first
// `within_ms` of the run.
void run_all(const std::string &dir, std::vector<Session> &sessions, int kill_one_in = 0, int within_ms = 1500,
             const std::function<void()> &meanwhile = {}) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        std::string in = dir + "/../keys-" + std::to_string(i), out = dir + "/../out-" + std::to_string(i);
        spit(in, sessions[i].keys);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) > 0) {
            }
            int fi = open(in.c_str(), O_RDONLY), fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fi < 0 || fo < 0 || chdir(dir.c_str()) != 0) _exit(120);
            dup2(fi, 0);
            dup2(fo, 1);
            dup2(fo, 2);
            setenv("LANG", "C.UTF-8", 1);
            std::string p = program();
            execl(p.c_str(), p.c_str(), (char *)nullptr);
            _exit(121);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // all go
    if (meanwhile) meanwhile();
    if (kill_one_in) {
        std::mt19937 random(std::random_device{}());
        std::vector<std::pair<int, pid_t>> victims;  // after so many microseconds, this one
        for (pid_t pid : pids)
            if (random() % kill_one_in == 0) victims.push_back({(int)(random() % ((unsigned)within_ms * 1000)), pid});
        std::sort(victims.begin(), victims.end());
        int slept = 0;
        for (auto [at, pid] : victims) {
            if (at > slept) usleep((useconds_t)(at - slept));
            slept = std::max(slept, at);
            kill(pid, SIGKILL);
        }
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        int status = 0;
        waitpid(pids[i], &status, 0);
        sessions[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::string out = slurp(dir + "/../out-" + std::to_string(i));
        try {
            sessions[i].output = out.find("\xe7\xa8\x8b") != std::string::npos ? out : utf8(out);  // 程: UTF-8 already
        } catch (...) {
            sessions[i].output = out;  // killed before it showed anything that tells
        }
    }
}

// The messages of `known` in the order the session showed them.
std::vector<std::string> outcomes(const std::string &output, const std::vector<std::string> &known) {
    std::vector<std::string> seen;
    for (std::size_t at = 0;;) {
        std::size_t best = std::string::npos;
        const std::string *which = nullptr;
        for (const auto &k : known) {
            std::size_t f = output.find(k, at);
            if (f < best) best = f, which = &k;
        }
        if (!which) return seen;
        seen.push_back(*which);
        at = best + which->size();
    }
}

std::string account(int s) { return std::to_string(501 + s); }

std::string sign_in(int s) { return "x1" "1" + account(s) + enter + "pw" + enter + "x"; }

std::string admin_login() { return "x2" "100001" + enter + "secret" + enter + "x"; }

std::string add_keys(const std::string &num, const std::string &name) {
    return "1" + num + enter + name + enter + enter /* 公共课 */ + "3" + enter + "2" + enter + "1" + enter + "2" +
           enter + "2025.09" + enter;
}

const std::string selected = "选修成功", already = "这门课程您已选修", dropped = "退订成功", not_selected = "这门课程您未选修";
const std::string registered = "注册成功", taken = "用户名已被注册", added = "增添成功", used = "编号已被使用",
                  changed = "修改成功";
const std::vector<std::string> not_saved = {"选课未能保存", "退订未能保存", "账号未能保存", "课程未能保存"};

std::map<std::pair<int, int>, int> selections_in(const std::string &text) {
    std::map<std::pair<int, int>, int> m;
    EXPECT_TRUE(choise_load_text(text));
    for (CHOISE *c = H; c; c = c->N) ++m[{c->zhanghao, c->num}];
    return m;
}

// The sessions' folder `dir`, in a fresh folder of its own. On a database
// `dir` holds qxm.conf alone: the files put in `seed` are imported by
// start() and read back from `out` after dump().
struct Place {
    const bool database;
    TempDir base;
    const std::string dir = (std::filesystem::current_path() / "data").string();
    const std::string seed = database ? (std::filesystem::current_path() / "seed").string() : dir;
    const std::string out = database ? (std::filesystem::current_path() / "out").string() : dir;
#ifdef QXM_POSTGRES
    std::unique_ptr<TestDatabase> db;
#endif

    explicit Place(bool on_database) : database(on_database) {
        std::filesystem::create_directory(dir);
        std::filesystem::create_directories(seed);
    }
    int qxm(const std::string &args) const {
        return std::system(("cd '" + dir + "' && '" + program() + "' " + args + " >/dev/null </dev/null").c_str());
    }
    // qxm.conf with `conf` (and the database's line), the seed imported.
    void start(std::string conf) {
#ifdef QXM_POSTGRES
        if (database) {
            ASSERT_TRUE(cluster_given()) << no_cluster;
            db = std::make_unique<TestDatabase>();
            conf += "store = " + db->conninfo + "\n";
        }
#endif
        spit(dir + "/qxm.conf", conf);
        if (database) {
            ASSERT_EQ(qxm("--import '" + seed + "'"), 0);
        }
    }
    void dump() const {
        if (database) {
            ASSERT_EQ(qxm("--dump '" + out + "'"), 0);
        }
    }
};

void one_round(int round, bool database) {
    Place place(database);
    const std::string &dir = place.dir, &seed = place.seed, &out = place.out;
    std::string catalogue;
    for (int c = 1; c <= course_count; ++c)
        catalogue += course(std::to_string(c), "课" + std::to_string(c), "必修课", "3", "2", "1", "2", "2024.09");
    spit(seed + "/class.txt", catalogue);
    std::string users;
    for (int s = 0; s < students; ++s) users += account(s) + "\npw\n" + gbk("学生") + "\n";
    spit(seed + "/user.txt", users);
    const std::string initial = "501\n2\n503\n1\n";  // dropped and selected again below
    spit(seed + "/choise.txt", initial);
    std::string conf = admin_conf("100001", "secret");
    ASSERT_NO_FATAL_FAILURE(place.start(conf));

    // Each student at one terminal, the first six at two: select two
    // overlapping courses, drop the first; then leave by the main menu.
    std::vector<Session> sessions;
    std::vector<std::pair<int, std::vector<int>>> plans;  // student, courses of select, select, drop
    for (int s = 0; s < students; ++s)
        for (int twice = 0; twice < (s < 6 ? 2 : 1); ++twice) {
            int a = 1 + (s + twice + round) % course_count, b = 1 + (s + 1) % course_count;
            plans.push_back({s, {a, b, a}});
            std::string k = sign_in(s) + "4";
            k += "3" + std::to_string(a) + enter + "x";
            k += "3" + std::string(twice ? "00" : "") + std::to_string(b) + enter + "x";
            k += "4" + std::to_string(a) + enter + "x";
            sessions.push_back({k + "55"});
        }
    std::size_t registrations = sessions.size();
    // Eight terminals register 900 at once, six distinct numbers beside them.
    for (int i = 0; i < 14; ++i) {
        std::string num = i < 8 ? (i % 2 ? "0900" : "900") : std::to_string(1000 + i);
        sessions.push_back({"x12" + num + enter + "pw" + enter + "r" + std::to_string(i) + enter + "x65"});
    }
    std::size_t admins = sessions.size();
    // Administrators change course 1 and add a course of their own; two of
    // them last add the same number 200 (the input then ends).
    for (int i = 0; i < 6; ++i) {
        std::string k = admin_login() + "2" "1" + enter + "c" + std::to_string(i) + enter + "4" + enter + "2" + enter +
                        "5" + enter + "2026.01" + enter + "x";
        k += add_keys(std::to_string(100 + i), "a" + std::to_string(i)) + "x";
        if (i < 2)
            k += add_keys("200", "d" + std::to_string(i));
        else
            k += "55";
        sessions.push_back({k});
    }
    ASSERT_GE(sessions.size(), 32u);
    run_all(dir, sessions);
    ASSERT_NO_FATAL_FAILURE(place.dump());

    for (std::size_t i = 0; i < sessions.size(); ++i) {
        SCOPED_TRACE("session " + std::to_string(i) + ": " + sessions[i].output.substr(0, 2000));
        EXPECT_FALSE(sanitizer_report(sessions[i].output));
        EXPECT_EQ(outcomes(sessions[i].output, not_saved), std::vector<std::string>{});
        bool input_runs_out = i >= admins && i < admins + 2;
        EXPECT_EQ(sessions[i].status, input_runs_out ? 1 : 0);
    }

    // Selections: what the file holds is what it held, plus every reported
    // select, less every reported drop; never a pair twice.
    std::map<std::pair<int, int>, int> expected = selections_in(initial);
    for (std::size_t i = 0; i < registrations; ++i) {
        auto seen = outcomes(sessions[i].output, {selected, already, dropped, not_selected});
        ASSERT_EQ(seen.size(), 3u) << sessions[i].output;
        int x = 501 + plans[i].first;
        for (int op = 0; op < 3; ++op) {
            auto key = std::make_pair(x, plans[i].second[op]);
            if (seen[op] == selected) ++expected[key];
            if (seen[op] == dropped) --expected[key];
            EXPECT_EQ(seen[op] == selected || seen[op] == already, op < 2) << seen[op];
        }
    }
    std::string choices = slurp(out + "/choise.txt");
    auto actual = selections_in(choices);
    for (auto it = expected.begin(); it != expected.end();) it = it->second == 0 ? expected.erase(it) : std::next(it);
    EXPECT_EQ(actual, expected) << choices;
    for (const auto &[pair, n] : actual) EXPECT_EQ(n, 1) << pair.first << " " << pair.second;

    // Accounts: 900 once, by the one terminal told so; the others all saved.
    int winners = 0;
    std::string winner;
    for (std::size_t i = registrations; i < admins; ++i) {
        auto seen = outcomes(sessions[i].output, {registered, taken});
        ASSERT_EQ(seen.size(), 1u) << sessions[i].output;
        bool same = i - registrations < 8;
        if (!same) {
            EXPECT_EQ(seen[0], registered);
        }
        if (same && seen[0] == registered) ++winners, winner = "r" + std::to_string(i - registrations);
    }
    EXPECT_EQ(winners, 1);
    ASSERT_TRUE(user_load_text(slurp(out + "/user.txt")));
    std::map<int, int> held;
    std::string name900;
    for (USER *u = head; u; u = u->next) {
        ++held[u->zhanghao];
        if (u->zhanghao == 900) name900 = u->name;
    }
    for (const auto &[num, n] : held) EXPECT_EQ(n, 1) << num;
    EXPECT_EQ(held.size(), (std::size_t)students + 1 + 6);
    EXPECT_EQ(name900, winner);

    // Courses: every add saved once, 200 by one of the two, course 1 as the
    // last change that was saved left it, the rest as they were.
    ASSERT_TRUE(class_load_text(slurp(out + "/class.txt")));
    std::map<int, int> numbers;
    std::map<int, std::string> names;
    for (CLASS *c = h; c; c = c->n) ++numbers[c->num], names[c->num] = std::string(c->name);
    for (const auto &[num, n] : numbers) EXPECT_EQ(n, 1) << num;
    std::set<std::string> change_names;
    int adds_of_200 = 0;
    for (std::size_t i = admins; i < sessions.size(); ++i) {
        auto seen = outcomes(sessions[i].output, {changed, added, used});
        int k = (int)(i - admins);
        ASSERT_EQ(seen.size(), k < 2 ? 3u : 2u) << sessions[i].output;
        EXPECT_EQ(seen[0], changed);
        EXPECT_EQ(seen[1], added);
        EXPECT_EQ(names[100 + k], "a" + std::to_string(k));
        change_names.insert("c" + std::to_string(k));
        if (k < 2 && seen[2] == added) {
            ++adds_of_200;
            EXPECT_EQ(names[200], "d" + std::to_string(k));
        }
    }
    EXPECT_EQ(adds_of_200, 1);
    EXPECT_EQ(numbers.size(), (std::size_t)course_count + 6 + 1);
    EXPECT_EQ(change_names.count(names[1]), 1u) << names[1];
    for (int c = 2; c <= course_count; ++c) EXPECT_EQ(names[c], gbk("课") + std::to_string(c));
    auto left = std::filesystem::directory_iterator(dir);
    for (const auto &e : left) {
        std::string n = e.path().filename().string();
        const bool indexes = n == "class.idx" || n == "user.idx" || n == "choise.idx";  // beside their files
        EXPECT_TRUE(n == "qxm.conf" || (!database && (n == "class.txt" || n == "user.txt" || n == "choise.txt" ||
                                                       n == "qxm.lock" || indexes)))
            << n;
    }
}

void rounds(bool database) {
    const char *r = std::getenv("QXM_CONCURRENCY_ROUNDS");
    int rounds = r && *r ? std::atoi(r) : 2;
    for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        one_round(round, database);
    }
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
const std::vector<std::string> data_files = {"choise.txt", "class.txt", "qxm.conf", "qxm.lock", "user.txt"};

// 32 students at once, each dropping and selecting on their own account,
// while qxm.lock is deleted over and over: every reported change is in the
// file, nothing dropped comes back, and nothing was reported not saved.
void deleted_lock_round() {
    TempDir base;
    std::filesystem::create_directory("data");
    std::string dir = (std::filesystem::current_path() / "data").string();
    const int count = 32;
    std::string catalogue, users, initial;
    for (int c = 1; c <= 4; ++c)
        catalogue += course(std::to_string(c), "课" + std::to_string(c), "必修课", "3", "2", "1", "2", "2024.09");
    for (int s = 0; s < count; ++s) {
        users += account(s) + "\npw\n" + gbk("学生") + "\n";
        initial += account(s) + "\n1\n" + account(s) + "\n2\n";
    }
    spit(dir + "/class.txt", catalogue);
    spit(dir + "/user.txt", users);
    spit(dir + "/choise.txt", initial);
    spit(dir + "/qxm.conf", admin_conf("100001", "secret"));
    // Drop 1, select 3, drop 2, select 1, drop 3, select 4: left with 1 and 4.
    const std::vector<std::pair<char, int>> plan = {{'4', 1}, {'3', 3}, {'4', 2}, {'3', 1}, {'4', 3}, {'3', 4}};
    std::vector<Session> sessions;
    for (int s = 0; s < count; ++s) {
        std::string k = sign_in(s) + "4";
        for (auto [key, c] : plan) k += key + std::to_string(c) + enter + "x";
        sessions.push_back({k + "55"});
    }
    pid_t deleter = fork();
    ASSERT_GE(deleter, 0);
    if (deleter == 0) {
        const std::string lock = dir + "/qxm.lock";
        for (;;) {
            unlink(lock.c_str());
            usleep(200);
        }
    }
    run_all(dir, sessions);
    kill(deleter, SIGKILL);
    waitpid(deleter, nullptr, 0);

    std::map<std::pair<int, int>, int> expected;
    for (int s = 0; s < count; ++s) {
        SCOPED_TRACE("session " + std::to_string(s) + ": " + sessions[s].output.substr(0, 2000));
        EXPECT_EQ(sessions[s].status, 0);
        auto seen = outcomes(sessions[s].output, {selected, already, dropped, not_selected, not_saved[0], not_saved[1]});
        EXPECT_EQ(seen, (std::vector<std::string>{dropped, selected, dropped, selected, dropped, selected}));
        expected[{501 + s, 1}] = expected[{501 + s, 4}] = 1;
    }
    EXPECT_EQ(selections_in(slurp(dir + "/choise.txt")), expected);
    std::vector<std::string> left = names_in(dir);
    left.erase(std::remove(left.begin(), left.end(), "qxm.lock"), left.end());  // the deleter may have had it last
    for (const char *index : {"choise.idx", "class.idx", "user.idx"})  // beside their files
        left.erase(std::remove(left.begin(), left.end(), index), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"choise.txt", "class.txt", "qxm.conf", "user.txt"}));
}

// A session that drops a course from a large choise.txt, signalled as soon
// as its rewrite's copy is in the folder. Whether the copy was seen.
bool signal_inside_a_rewrite(const std::string &dir, int sig) {
    std::vector<Session> one = {{sign_in(0) + "4" "4" "1" + enter + "x55"}};
    spit(dir + "/../keys", one[0].keys);
    pid_t pid = fork();
    if (pid == 0) {
        int fi = open((dir + "/../keys").c_str(), O_RDONLY), fo = open("/dev/null", O_WRONLY);
        if (fi < 0 || fo < 0 || chdir(dir.c_str()) != 0) _exit(120);
        dup2(fi, 0);
        dup2(fo, 1);
        dup2(fo, 2);
        setenv("LANG", "C.UTF-8", 1);
        execl(QXM_BINARY, QXM_BINARY, (char *)nullptr);
        _exit(121);
    }
    bool seen = false;
    for (int status; !seen && waitpid(pid, &status, WNOHANG) == 0;)
        for (const std::string &n : names_in(dir))
            if (n.find(".qxm-copy-") != std::string::npos && (seen = true)) kill(pid, sig);
    waitpid(pid, nullptr, 0);
    return seen;
}

// Runs the program in `dir` with `args`; its exit status, and what it wrote.
std::pair<int, std::string> run_program(const std::string &dir, std::vector<std::string> args) {
    std::string out = dir + "/../program-output";
    pid_t pid = fork();
    if (pid == 0) {
        int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), fi = open("/dev/null", O_RDONLY);
        if (fo < 0 || fi < 0 || chdir(dir.c_str()) != 0) _exit(120);
        dup2(fi, 0);
        dup2(fo, 1);
        dup2(fo, 2);
        std::vector<char *> argv = {(char *)QXM_BINARY};
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(QXM_BINARY, argv.data());
        _exit(121);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out)};
}

}  // namespace

// The check opens nothing for writing: without qxm.lock it reads without
// one and says so; a lock held by a session is named as held, with the
// holder's process.
TEST(ManyTerminals, TheCheckNamesAHeldLockAndMakesNone) {
    if (program() != QXM_BINARY) GTEST_SKIP() << "the POSIX build's check";
    TempDir base;
    std::filesystem::create_directory("data");
    std::string dir = (std::filesystem::current_path() / "data").string();
    spit(dir + "/class.txt", course("1", "课1", "必修课", "3", "2", "1", "2", "2024.09"));
    spit(dir + "/user.txt", account(0) + "\npw\n" + gbk("学生") + "\n");
    spit(dir + "/choise.txt", account(0) + "\n1\n");
    spit(dir + "/qxm.conf", admin_conf("100001", "secret"));
    auto [status, said] = run_program(dir, {"--check"});
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("qxm.lock: missing: the files were read without the lock"), std::string::npos) << said;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"choise.txt", "class.txt", "qxm.conf", "user.txt"}));

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        if (chdir(dir.c_str()) != 0) _exit(1);
        FileLock lock(2, FileLock::Exclusive);  // the selections'
        char c = lock.held() ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    std::tie(status, said) = run_program(dir, {"--check"});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(status, 2) << said;
    EXPECT_NE(said.find("choise.txt: not read: qxm.lock is held by process " + std::to_string(holder)), std::string::npos)
        << said;
    EXPECT_EQ(said.find("cannot be read"), std::string::npos) << said;
    EXPECT_NE(said.find("class.txt: fine"), std::string::npos) << said;
}

// A backup taken again and again while a crowd registers, selects and drops:
// each dump is one moment's, so each, restored into a folder of its own,
// checks fine (every selection of an account that its user.txt holds, no
// course over its seats, every file whole); one after the crowd is the
// folder's data files byte for byte.
TEST(ManyTerminals, ADumpWhileTheCrowdWorksIsOneMoment) {
    if (program() != QXM_BINARY) GTEST_SKIP() << "the POSIX build's dump";
    TempDir base;
    const std::string here = std::filesystem::current_path().string(), dir = here + "/data";
    std::filesystem::create_directory(dir);
    std::string catalogue, seats;
    for (int c = 1; c <= course_count; ++c) {
        catalogue += course(std::to_string(c), "课" + std::to_string(c), "必修课", "3", "2", "1", "2", "2024.09");
        seats += std::to_string(c) + "\n8\n";
    }
    const std::map<std::string, std::string> seed = {
        {"class.txt", catalogue}, {"user.txt", account(0) + "\npw\n" + gbk("学生") + "\n"}, {"choise.txt", ""}, {"seats.txt", seats}};
    for (const auto &[name, bytes] : seed) spit(dir + "/" + name, bytes);
    const std::string conf = admin_conf("100001", "secret");
    spit(dir + "/qxm.conf", conf);
    // Each a new account: registered, signed in, two selections, the first dropped.
    std::vector<Session> sessions;
    for (int s = 0; s < 40; ++s) {
        const std::string n = std::to_string(2000 + s), a = std::to_string(1 + s % course_count),
                          b = std::to_string(1 + (s + 1) % course_count);
        sessions.push_back({"x12" + n + enter + "pw" + enter + "r" + n + enter + "x" "1" + n + enter + "pw" + enter + "x" "4" "3" +
                            a + enter + "x" "3" + b + enter + "x" "4" + a + enter + "x" "55"});
    }
    std::atomic<bool> crowd_gone{false};
    std::vector<std::pair<int, std::string>> dumps;  // status and what it said, the n-th into dump-n
    auto dump_to = [&](int n) { return here + "/dump-" + std::to_string(n); };
    std::thread dumper([&] {
        for (int n = 0; n < 200 && (n == 0 || !crowd_gone); ++n) dumps.push_back(run_program(dir, {"--dump", dump_to(n)}));
    });
    run_all(dir, sessions);
    crowd_gone = true;
    dumper.join();
    for (const Session &s : sessions) {
        EXPECT_EQ(s.status, 0) << s.output.substr(0, 2000);
        EXPECT_EQ(outcomes(s.output, not_saved), std::vector<std::string>{}) << s.output.substr(0, 2000);
    }
    dumps.push_back(run_program(dir, {"--dump", dump_to((int)dumps.size())}));
    for (int n = 0; n < (int)dumps.size(); ++n) {
        SCOPED_TRACE("dump " + std::to_string(n));
        ASSERT_EQ(dumps[n].first, 0) << dumps[n].second;
        EXPECT_EQ(names_in(dump_to(n)), (std::vector<std::string>{"choise.txt", "class.txt", "seats.txt", "user.txt"}));
        EXPECT_EQ(slurp(dump_to(n) + "/seats.txt"), seats);
        // Restored: the dump's files and the settings, in a folder of their own.
        const std::string restored = here + "/restored-" + std::to_string(n);
        std::filesystem::copy(dump_to(n), restored);
        spit(restored + "/qxm.conf", conf);
        auto [status, said] = run_program(restored, {"--check"});
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(said, "qxm.conf: fine\nclass.txt: fine\nuser.txt: fine\nchoise.txt: fine\nseats.txt: fine\n"
                        "qxm.lock: missing: the files were read without the lock (no session has changed them here yet, "
                        "or it was deleted)\n");
    }
    for (const auto &[name, bytes] : seed) EXPECT_EQ(slurp(dump_to((int)dumps.size() - 1) + "/" + name), slurp(dir + "/" + name)) << name;
}

// A rewrite cut short by Ctrl-C or a hang-up finishes before the session
// ends; one cut short by kill -9 leaves its copy and the lock file's second
// name, which the next change removes.
TEST(ManyTerminals, ASignalInsideARewriteLeavesNoCopy) {
    if (program() != QXM_BINARY) GTEST_SKIP() << "POSIX signals";
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        TempDir base;
        std::filesystem::create_directory("data");
        std::string dir = (std::filesystem::current_path() / "data").string();
        spit(dir + "/class.txt", course("1", "课1", "必修课", "3", "2", "1", "2", "2024.09"));
        spit(dir + "/user.txt", account(0) + "\npw\n" + gbk("学生") + "\n" + account(1) + "\npw\n" + gbk("学生") + "\n");
        spit(dir + "/qxm.conf", admin_conf("100001", "secret") + "index = off\n");  // the data file's copy alone
        std::string others;
        for (int i = 0; i < 400000; ++i) others += "7" + std::to_string(i % 1000) + "\n1\n";
        bool seen = false;
        for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
            spit(dir + "/choise.txt", others + account(0) + "\n1\n");
            seen = signal_inside_a_rewrite(dir, sig);
            if (seen && sig == SIGKILL) {
                // Killed before the rename, or after it: a copy left, or none.
                std::vector<std::string> left = names_in(dir);
                seen = left.size() > data_files.size();
            }
        }
        ASSERT_TRUE(seen) << "no rewrite was caught with its copy in the folder";
        if (sig != SIGKILL) {
            EXPECT_EQ(names_in(dir), data_files);
            EXPECT_EQ(slurp(dir + "/choise.txt"), others);  // the drop went through first
            continue;
        }
        EXPECT_NE(names_in(dir), data_files);
        std::vector<Session> next = {{sign_in(1) + "4" "3" "1" + enter + "x55"}};
        run_all(dir, next);
        EXPECT_EQ(outcomes(next[0].output, {selected}).size(), 1u) << next[0].output;
        EXPECT_EQ(names_in(dir), data_files);
        EXPECT_EQ(slurp(dir + "/choise.txt").substr(others.size()), account(0) + "\n1\n" + account(1) + "\n1\n");
    }
}

// 48 students at once, one in four killed with SIGKILL at a random moment
// (inside a wait for a lock, a change, or the sync that a change waits for):
// every select and drop that a session showed is in the file as shown,
// stored once; a killed session's change that it had not shown may be
// there or not; no session that lived was told "not saved", and every one
// of them did all it set out to.
void killed_round() {
    TempDir base;
    std::filesystem::create_directory("data");
    std::string dir = (std::filesystem::current_path() / "data").string();
    const int count = 48, courses = 12;
    std::string catalogue, users;
    for (int c = 1; c <= courses; ++c)
        catalogue += course(std::to_string(c), "课" + std::to_string(c), "必修课", "3", "2", "1", "2", "2024.09");
    for (int s = 0; s < count; ++s) users += account(s) + "\npw\n" + gbk("学生") + "\n";
    spit(dir + "/class.txt", catalogue);
    spit(dir + "/user.txt", users);
    spit(dir + "/choise.txt", "");
    spit(dir + "/qxm.conf", admin_conf("100001", "secret"));
    // Select a, b and c, drop a, select d: left with b, c and d.
    auto plan_of = [&](int s) {
        std::vector<std::pair<char, int>> plan;
        for (int k : {0, 1, 2}) plan.push_back({'3', 1 + (s + k) % courses});
        plan.push_back({'4', 1 + s % courses});
        plan.push_back({'3', 1 + (s + 5) % courses});
        return plan;
    };
    std::vector<Session> sessions;
    for (int s = 0; s < count; ++s) {
        std::string k = sign_in(s) + "4";
        for (auto [key, c] : plan_of(s)) k += key + std::to_string(c) + enter + "x";
        sessions.push_back({k + "55"});
    }
    run_all(dir, sessions, 4, 150);

    const std::string choices = slurp(dir + "/choise.txt");
    const auto stored = selections_in(choices);
    for (const auto &[pair, n] : stored) EXPECT_EQ(n, 1) << pair.first << " " << pair.second;
    for (int s = 0; s < count; ++s) {
        SCOPED_TRACE("session " + std::to_string(s) + ": " + sessions[s].output.substr(0, 2000));
        const bool killed = sessions[s].status == 128 + SIGKILL;
        EXPECT_TRUE(killed || sessions[s].status == 0) << sessions[s].status;
        auto seen = outcomes(sessions[s].output, {selected, dropped, already, not_selected, not_saved[0], not_saved[1]});
        const auto plan = plan_of(s);
        if (!killed) {
            EXPECT_EQ(seen, (std::vector<std::string>{selected, selected, selected, dropped, selected}));
        }
        // Each course as the last change shown left it, unless a change of
        // it came after that, unshown, in a session killed before it showed.
        ASSERT_LE(seen.size(), plan.size());
        for (int c = 1; c <= courses; ++c) {
            std::optional<bool> shown = false;  // held, as far as the screens said
            for (std::size_t op = 0; op < plan.size(); ++op) {
                if (plan[op].second != c) continue;
                if (op < seen.size())
                    shown = seen[op] == selected ? std::optional(true) : seen[op] == dropped ? std::optional(false) : shown;
                else
                    shown = std::nullopt;  // not shown: either
            }
            if (!shown) continue;
            EXPECT_EQ(stored.count({501 + s, c}), *shown ? 1u : 0u) << "course " << c;
        }
    }
}

TEST(ManyTerminals, KilledSessionsLoseNothingShown) {
    const char *r = std::getenv("QXM_CONCURRENCY_ROUNDS");
    int rounds = r && *r ? std::atoi(r) : 2;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        killed_round();
    }
}

TEST(ManyTerminals, DeletingTheLockFileLosesNothing) {
    // Windows refuses to delete a file that a session has open.
    if (program() != QXM_BINARY) GTEST_SKIP() << "deleting a file held open is a POSIX case";
    const char *r = std::getenv("QXM_CONCURRENCY_ROUNDS");
    int rounds = r && *r ? std::atoi(r) : 2;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        deleted_lock_round();
    }
}

TEST(ManyTerminals, OneFolderLosesNothing) { rounds(false); }

#ifdef QXM_POSTGRES
// (Not named for the Windows build's run: it has no database backend.)
TEST(OneDatabase, ManySessionsLoseNothing) { rounds(true); }
#endif

namespace {

// The selections that the journal's selects and drops (done) make of
// `before`, in the journal's order.
std::map<std::pair<int, int>, int> replayed(std::map<std::pair<int, int>, int> held, const std::string &journal) {
    const journal::Read r = journal::read_text(journal);
    EXPECT_TRUE(r.bad.empty()) << journal;
    for (const journal::Line &l : r.lines) {
        if (l.outcome != "done" || (l.event != "select" && l.event != "drop")) continue;
        const std::pair<int, int> pair{std::stoi(l.account), std::stoi(l.course)};
        if (l.event == "select") ++held[pair];
        if (l.event == "drop" && --held[pair] == 0) held.erase(pair);
    }
    return held;
}

// Students select and drop at random with the journal on, while sessions
// are killed (kill -9) inside the locked step: on the files the holder of
// the selections' lock is found (F_GETLK) and killed at once or a few
// microseconds later, again and again; on a database, sessions at random
// moments. Every selection stored has its line, and no line claims one that
// is not: the journal's changes, replayed on the selections before, give
// the selections after, as the readers see them (a dump, the check) and,
// on the files, in journal.txt itself once the next change has settled what
// a killed one left. `killed`: how many sessions were killed.
void journal_killed_round(bool database, int &killed) {
    const int count = 40, courses = 6, picks = 12;
    Place place(database);
    const std::string &dir = place.dir, &seed = place.seed;
    std::string catalogue, users, before;
    for (int c = 1; c <= courses; ++c)
        catalogue += course(std::to_string(c), "课" + std::to_string(c), "必修课", "3", "2", "1", "2", "2024.09");
    for (int s = 0; s < count; ++s) users += account(s) + "\npw\n" + gbk("学生") + "\n";
    for (int s = 0; s < count; s += 2) before += account(s) + "\n1\n";
    spit(seed + "/class.txt", catalogue);
    spit(seed + "/user.txt", users);
    spit(seed + "/choise.txt", before);
    spit(seed + "/seats.txt", "2\n10\n");
    ASSERT_NO_FATAL_FAILURE(place.start(admin_conf("100001", "secret") + "journal = on\n"));
    std::mt19937 random(std::random_device{}());
    std::vector<Session> sessions;
    for (int s = 0; s < count; ++s) {
        std::string k = sign_in(s) + "4";
        for (int i = 0; i < picks; ++i) k += (random() % 2 ? "3" : "4") + std::to_string(1 + random() % courses) + enter + "x";
        sessions.push_back({k + "55"});
    }
    std::atomic<bool> over{false};
    std::atomic<int> kills{0};
    std::thread killer;
    if (!database)
        killer = std::thread([&] {
            std::mt19937 pause(std::random_device{}());
            const std::string lock = dir + "/qxm.lock";
            int fd = -1;
            while (!over && kills < count / 2) {
                if (fd < 0 && (fd = open(lock.c_str(), O_RDONLY)) < 0) {
                    usleep(200);
                    continue;
                }
                struct flock fl{};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                fl.l_start = 2;  // the selections' byte
                fl.l_len = 1;
                if (fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) continue;
                if (const unsigned wait = pause() % 400; wait >= 200) usleep(wait - 200);
                kill(fl.l_pid, SIGKILL);
                ++kills;
                usleep(2000 + pause() % 3000);  // the others go on meanwhile
            }
            if (fd >= 0) close(fd);
        });
    run_all(dir, sessions, database ? 3 : 0, 200);
    over = true;
    if (killer.joinable()) killer.join();
    killed = 0;
    for (const Session &s : sessions) killed += s.status == 128 + SIGKILL;

    const std::string out = (std::filesystem::current_path() / "dump").string();
    ASSERT_EQ(place.qxm("--dump '" + out + "'"), 0);
    const auto initially = selections_in(before);
    EXPECT_EQ(replayed(initially, slurp(out + "/journal.txt")), selections_in(slurp(out + "/choise.txt"))) << killed << " killed";
    EXPECT_EQ(std::system(("cd '" + dir + "' && '" + program() + "' --check | grep -qx 'journal.txt: fine'").c_str()), 0);
    if (!database) {
        std::vector<Session> next = {{sign_in(0) + "4" "3" "1" + enter + "x55"}};
        run_all(dir, next);
        EXPECT_EQ(replayed(initially, slurp(dir + "/journal.txt")), selections_in(slurp(dir + "/choise.txt")));
    }
}

}  // namespace

TEST(ManyTerminals, KilledInsideTheLockedStepTheJournalStillHoldsExactlyWhatIsStored) {
    if (program() != QXM_BINARY) GTEST_SKIP() << "the lock's holder is found through fcntl";
    const char *r = std::getenv("QXM_CONCURRENCY_ROUNDS");
    int rounds = r && *r ? std::atoi(r) : 2;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int killed = 0;
        journal_killed_round(false, killed);
        EXPECT_GT(killed, 0);
    }
}

#ifdef QXM_POSTGRES
// A session's kill comes at a random moment, which may fall after a quick
// session has ended: rounds go on until one has killed a session.
TEST(OneDatabase, KilledSessionsLeaveTheJournalExactlyWhatIsStored) {
    int killed = 0;
    for (int round = 0; round < 10 && killed == 0 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        journal_killed_round(true, killed);
    }
    EXPECT_GT(killed, 0);
}
#endif

namespace {

// The morning rush: 500 students at 500 terminals select the one course of
// 30 seats at the same moment; some are killed (kill -9) at random moments
// on the way. Exactly 30 selections are left, never more: every student
// told "selected" among them, every other one told the course is full.
void rush(bool database, int kill_one_in) {
    const int crowd = 500, seats = 30;
    Place place(database);
    const std::string &dir = place.dir, &seed = place.seed, &out = place.out;
    spit(seed + "/class.txt", course("1", "实验课", "必修课", "3", "2", "1", "2", "2024.09"));
    std::string users;
    for (int s = 0; s < crowd; ++s) users += account(s) + "\npw\n" + gbk("学生") + "\n";
    spit(seed + "/user.txt", users);
    spit(seed + "/seats.txt", "1\n" + std::to_string(seats) + "\n");
    std::string conf = "max_credits = 25\n";
    ASSERT_NO_FATAL_FAILURE(place.start(conf));
    std::vector<Session> sessions;
    for (int s = 0; s < crowd; ++s) sessions.push_back({sign_in(s) + "4" "3" "1" + enter + "x55"});
    run_all(dir, sessions, kill_one_in);
    ASSERT_NO_FATAL_FAILURE(place.dump());

    const std::string full = "该课程名额已满";
    std::set<int> told_selected;
    int killed = 0;
    for (int s = 0; s < crowd; ++s) {
        if (sessions[s].status == 128 + SIGKILL) {
            ++killed;
            continue;
        }
        SCOPED_TRACE("session " + std::to_string(s) + ": " + sessions[s].output.substr(0, 2000));
        EXPECT_EQ(sessions[s].status, 0);
        auto seen = outcomes(sessions[s].output, {selected, full, not_saved[0]});
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_NE(seen[0], not_saved[0]);
        if (seen[0] == selected) told_selected.insert(501 + s);
    }
    std::set<int> holders;
    for (auto [pair, times] : selections_in(slurp(out + "/choise.txt"))) {
        EXPECT_EQ(pair.second, 1);
        EXPECT_EQ(times, 1);
        holders.insert(pair.first);
    }
    EXPECT_EQ(holders.size(), (std::size_t)seats) << killed << " killed";
    for (int a : told_selected) EXPECT_TRUE(holders.count(a)) << a;
    if (!kill_one_in) {
        EXPECT_EQ(told_selected.size(), (std::size_t)seats);
    }
    if (database) {
        EXPECT_EQ(slurp(out + "/seats.txt"), "1\n" + std::to_string(seats) + "\n");
    }
}

}  // namespace

namespace {

// 64 students select three courses each while the administrator removes
// the second: every selection of the others that a student was told is
// saved is there, with the ones made before, and none of the removed course.
void removal_round(bool database) {
    const int crowd = 64;
    Place place(database);
    std::string catalogue;
    for (int c = 1; c <= 3; ++c) catalogue += course(std::to_string(c), "课" + std::to_string(c), "必修课", "3", "2", "1", "2", "2024.09");
    spit(place.seed + "/class.txt", catalogue);
    std::string users;
    for (int s = 0; s < crowd; ++s) users += account(s) + "\npw\n" + gbk("学生") + "\n";
    spit(place.seed + "/user.txt", users);
    const std::string before = "9001\n1\n9002\n2\n9003\n3\n";
    spit(place.seed + "/choise.txt", before);
    ASSERT_NO_FATAL_FAILURE(place.start(""));
    std::vector<Session> sessions;
    for (int s = 0; s < crowd; ++s) {
        std::string keys = sign_in(s) + "4";
        for (const char *c : {"1", "2", "3"}) keys += "3" + std::string(c) + enter + "x";
        sessions.push_back({keys + "55"});
    }
    int removed = -1;
    run_all(place.dir, sessions, 0, 0, [&] { removed = place.qxm("--remove-course 2"); });
    EXPECT_EQ(removed, 0);
    ASSERT_NO_FATAL_FAILURE(place.dump());
    std::map<std::pair<int, int>, int> left = selections_in(slurp(place.out + "/choise.txt"));
    for (int c : {1, 3}) EXPECT_EQ(left[std::make_pair(9000 + c, c)], 1);
    const std::string gone = "编号不存在";
    for (int s = 0; s < crowd; ++s) {
        SCOPED_TRACE("session " + std::to_string(s) + ": " + sessions[s].output.substr(0, 2000));
        EXPECT_EQ(sessions[s].status, 0);
        auto seen = outcomes(sessions[s].output, {selected, gone, not_saved[0]});
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0], selected);
        EXPECT_EQ(seen[2], selected);
        EXPECT_EQ(left[std::make_pair(501 + s, 1)], 1);
        EXPECT_EQ(left[std::make_pair(501 + s, 3)], 1);
    }
    // The Windows build does not look again at the catalogue inside a select
    // (a read there would fail a rewrite's rename): a select of the removed
    // course that looked it up just before the removal may stay there.
    const bool windows = program() != QXM_BINARY;
    std::size_t strays = 0;
    for (auto [pair, times] : left) {
        if (windows && pair.second == 2) ++strays;
        else EXPECT_NE(pair.second, 2) << pair.first;
        EXPECT_EQ(times, 1);
    }
    EXPECT_EQ(left.size(), 2 + 2u * crowd + strays);
    EXPECT_EQ(slurp(place.out + "/class.txt"), course("1", "课1", "必修课", "3", "2", "1", "2", "2024.09") +
                                                   course("3", "课3", "必修课", "3", "2", "1", "2", "2024.09"));
}

}  // namespace

TEST(ManyTerminals, ACourseRemovedWhileStudentsSelectTakesNothingElse) { removal_round(false); }
#ifdef QXM_POSTGRES
TEST(OneDatabase, ACourseRemovedWhileStudentsSelectTakesNothingElse) { removal_round(true); }
#endif

TEST(Rush, ThirtySeatsFiveHundredStudentsOnFiles) {
    rush(false, 0);
    rush(false, 10);
}

#ifdef QXM_POSTGRES
TEST(Rush, ThirtySeatsFiveHundredStudentsOnPostgreSQL) {
    rush(true, 0);
    rush(true, 10);
}
#endif
