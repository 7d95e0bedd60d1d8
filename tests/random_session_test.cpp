// A long, seeded random session over every screen: afterwards the program
// has ended through item 5 and the data files are whole and consistent.
// QXM_RANDOM_SEED and QXM_RANDOM_KEYS choose another walk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.h"
#include "qxm_screen.h"

using namespace qxm_test;

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// An unset or empty variable gives the fallback; text that is no number comes out of atol as 0,
// which for the key count makes an empty walk.
long env_or(const char *name, long fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

// The walk: menu digits, the lines that open doors (accounts, passwords,
// course numbers, dates, natures), junk and overlong lines, special keys.
std::vector<std::string> walk(unsigned seed, long count) {
    // The generator's sequence is fixed by the C++ standard, and pick takes a plain remainder
    // instead of a library distribution, so a seed gives the same walk everywhere. Adding,
    // removing or reordering a draw changes every walk after that point.
    std::mt19937 rng(seed);
    // Gives 0 to n - 1; n must be above zero, since it divides.
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    const std::vector<std::string> good = {"501", "pw", "甲", "123456", "s3cret", "7", "007", "10", "20",
                                           "0", "48", "32", "16", "3", "2024.09", "2020.13", "必修课",
                                           "选修课", "公共课", "数据结构", "C语言", "999999999", "502", "乙"};
    // The four arrows must stay first: one branch below draws from the first four entries alone.
    const std::vector<std::string> special = {keys::Left, keys::Right, keys::Up, keys::Down, keys::F1,
                                              "\x1b[21~", keys::Home, "\x1b[F", keys::Delete, "\x1b[6~"};
    const std::vector<std::string> alphabet = {"a", "Z", "0", "9", " ", ".", "中", "课", "\t", "-"};
    auto line = [](const std::string &s) { return s + keys::Enter; };
    auto number = [&] { return std::to_string(pick(40)); };
    // The list is built whole before one entry is picked, so number() uses up a draw even when
    // "007" is chosen.
    auto known = [&] { return std::vector<std::string>{"7", "007", "10", number()}[pick(4)]; };
    // Steps that open doors when the walk stands on the right menu; elsewhere
    // they are keys like any other.
    auto errand = [&]() -> std::vector<std::string> {
        switch (pick(8)) {
        // Signs in as 501, the account that run() puts in user.txt, then selects or drops a course
        // and opens the list of the student's courses.
        case 0: return {"1", "1", line("501"), line("pw"), "x", "4", pick(2) ? "3" : "4", line(known()), "x", "2"};
        // The number and password must match the admin_conf given in run(), or the walk never gets
        // into the administrator's screens.
        case 1: return {"2", line("123456"), line("s3cret")};
        case 2: return {"4", "3", line(number())};
        case 3: return {"4", "4", line(number())};
        case 4: return {"4", "2"};
        // The hours agree, 48 = 32 + 16. The month takes the first digit of a number from 0 to 39:
        // 37 gives 2024.03, and 0 gives 2024.00.
        case 5: return {"1", line(number()), line("课" + number()), pick(2) ? keys::Right : keys::Left,
                        keys::Enter, line("48"), line("32"), line("16"), line("3"), line("2024.0" + number().substr(0, 1))};
        case 6: return {"2", line(number()), line("改" + number()), line("30"), line("10"), line("2"), line("2025.01")};
        default: return {"1", "3"};
        }
    };
    std::vector<std::string> keys;
    // Counts draws, not keys: an errand adds several entries at once, so the walk can come out
    // longer than count.
    for (long i = 0; i < count; ++i) {
        // One draw from 0 to 99 shares out the kinds of step by the width of each band: r < 12 is
        // 12 in 100 for errands, 12 to 34 is 23 in 100 for menu digits, and 73 alone is 1 in 100
        // for an overlong line.
        int r = pick(100);
        if (r < 12) {
            for (auto &k : errand()) keys.push_back(k);
        } else if (r < 35) {
            keys.push_back(std::string(1, (char)('1' + pick(6))));
        } else if (r < 45) {
            keys.push_back(keys::Enter);
        } else if (r < 65) {
            // Text and its Enter form one entry, so reduce() drops a typed line whole.
            keys.push_back(good[pick((int)good.size())] + keys::Enter);
        } else if (r < 73) {
            std::string typed;
            for (int n = pick(13); n > 0; --n) typed += alphabet[pick((int)alphabet.size())];
            keys.push_back(typed + keys::Enter);
        } else if (r < 74) {
            keys.push_back(std::string(1000 + pick(200), 'x') + keys::Enter);
        } else if (r < 82) {
            keys.push_back(special[pick(4)]);
        } else if (r < 85) {
            keys.push_back(special[pick((int)special.size())]);
        } else if (r < 90) {
            keys.push_back(keys::Backspace);
        } else {
            keys.push_back(std::string(1, (char)('a' + pick(26))));
        }
    }
    return keys;
}

// Enter finishes any form, notice or table and leaves a menu; then 6 leaves
// the account menu, and 5 twice leaves every menu and the program.
const std::string way_out = std::string(60, '\r') + "655";

// An empty problem means the session passed; status is that of the last run.
struct Outcome {
    int status = -1;
    std::string output, problem;
};

// Returns the first thing found wrong, or an empty string. Loading fills the global lists h, head
// and H, which the loops below then walk.
std::string check_files(const std::string &dir) {
    std::string c = slurp(dir + "/class.txt"), u = slurp(dir + "/user.txt"), s = slurp(dir + "/choise.txt");
    if (!class_load_text(c)) return "class.txt does not load whole";
    if (!user_load_text(u)) return "user.txt does not load whole";
    if (!choise_load_text(s)) return "choise.txt does not load whole";
    std::set<int> nums, accounts;
    for (CLASS *k = h; k; k = k->n) {
        // Numbers are compared as integers, so 7 and 007 count as the same course.
        if (!nums.insert(k->num).second) return "course number " + std::to_string(k->num) + " twice";
        if (k->alltime != k->classtime + k->practicetime) return "hours of course " + std::to_string(k->num);
    }
    for (USER *a = head; a; a = a->next)
        if (!accounts.insert(a->zhanghao).second) return "account " + std::to_string(a->zhanghao) + " twice";
    std::set<std::pair<int, int>> pairs;
    // A student may hold many courses and a course many students; only the same pair twice is
    // wrong.
    for (CHOISE *x = H; x; x = x->N)
        if (!pairs.insert({x->zhanghao, x->num}).second)
            return "student " + std::to_string(x->zhanghao) + " holds course " + std::to_string(x->num) + " twice";
    return "";
}

// Runs the program on the keys, again and again on what is left of them
// after it ends through item 5; each run takes up where the last one stopped
// reading (stdin is one file description shared by every run).
Outcome run(const std::vector<std::string> &keys) {
    // Qxm only lays out the folder here; the program is forked below, with plain files for input
    // and output.
    Qxm setup({.files = {{"class.txt", course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09") +
                                           course("10", "高等数学", "必修课", "64", "48", "16", "4", "2024.09")},
                         {"user.txt", gbk("501\npw\n甲\n")}},
               .conf = admin_conf("123456", "s3cret"),
               .start = false});
    std::string input;
    for (const auto &k : keys) input += k;
    setup.write_file("keys", input + way_out);
    Outcome o;
    int in = open(setup.path("keys").c_str(), O_RDONLY);
    off_t size = lseek(in, 0, SEEK_END);
    // Back to the start after measuring: left at the end, the loop would see nothing to read and
    // start no run.
    lseek(in, 0, SEEK_SET);
    for (int runs = 1; lseek(in, 0, SEEK_CUR) < size; ++runs) {
        pid_t pid = fork();
        if (pid == 0) {
            // Must come before the opens below, whose names are relative to the folder. The child
            // leaves through _exit so that it does not flush the test's own buffers a second time.
            if (chdir(setup.dir().c_str()) != 0) _exit(120);
            dup2(in, 0);
            // Appending keeps the output of every run, and the test looks for its marks in all of
            // it together.
            dup2(open("out", O_WRONLY | O_CREAT | O_APPEND, 0644), 1);
            dup2(open("err", O_WRONLY | O_CREAT | O_APPEND, 0644), 2);
            setenv("LANG", "C.UTF-8", 1);
            setenv("LC_ALL", "C.UTF-8", 1);
            // timeout ends a run after 600 seconds with status 124, reported below as hung. execl
            // returns only on failure, which then shows as 127.
            execl("/usr/bin/timeout", "timeout", "600", QXM_BINARY, (char *)nullptr);
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        // A death by signal becomes 128 plus its number, as in a shell: signal 11 gives 139.
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (o.status != 0) {
            o.problem = "run " + std::to_string(runs) + ": exit status " + std::to_string(o.status) +
                        (o.status == 124 ? " (hung)" : "") + "\n" + setup.file("err");
            break;
        }
    }
    close(in);
    o.output = setup.file("out");
    std::string err = setup.file("err");
    // A report counts even when the exit status was 0. Each check runs only if no problem is known
    // yet, so the earliest one is kept.
    if (o.problem.empty() && sanitizer_report(err))
        o.problem = "the program reported:\n" + err;
    if (o.problem.empty()) o.problem = check_files(setup.dir());
    return o;
}

// Removes chunks of keys while the session still fails, to show a short case.
std::vector<std::string> reduce(std::vector<std::string> keys) {
    // Chunks halve from half the keys down to one: 8 keys are tried by 4, 2 and 1. The cap of 300
    // replays bounds the time, so the result may not be the shortest. Any problem keeps a cut,
    // even one different from the first.
    int runs = 0;
    for (size_t chunk = keys.size() / 2; chunk >= 1 && runs < 300; chunk /= 2) {
        for (size_t at = 0; at + chunk <= keys.size() && runs < 300;) {
            std::vector<std::string> shorter(keys.begin(), keys.begin() + at);
            shorter.insert(shorter.end(), keys.begin() + at + chunk, keys.end());
            ++runs;
            if (!run(shorter).problem.empty())
                keys = shorter;
            else
                at += chunk;
        }
    }
    return keys;
}

// Makes control keys readable, with a blank after each entry; other bytes, Chinese text included,
// pass unchanged.
std::string shown(const std::vector<std::string> &keys) {
    std::string s;
    for (const auto &k : keys) {
        for (unsigned char c : k) {
            if (c == '\r') s += "\\r";
            else if (c == 0x1b) s += "\\e";
            else if (c == 0x7f) s += "\\b";
            else if (c == '\t') s += "\\t";
            else s += (char)c;
        }
        s += ' ';
    }
    return s;
}

}  // namespace

// On failure the walk is reduced and the test ends there, so the marks are looked for only after a
// session without problems. They also need a walk long enough to reach each screen: a small
// QXM_RANDOM_KEYS can fail on a missing mark alone.
TEST(RandomSession, EveryScreenNoCrashNoHangFilesWhole) {
    unsigned seed = (unsigned)env_or("QXM_RANDOM_SEED", 20261222);
    long count = env_or("QXM_RANDOM_KEYS", 20000);
    std::vector<std::string> keys = walk(seed, count);
    Outcome o = run(keys);
    if (!o.problem.empty()) {
        std::vector<std::string> small = reduce(keys);
        FAIL() << "seed " << seed << ", " << count << " keys: " << o.problem << "\nreduced to "
               << small.size() << " keys: " << shown(small)
               << "then " << shown({way_out});
    }
    // The walk went everywhere: each screen left its mark in the output.
    for (const char *mark : {"登录成功，按任意键返回主界面", "登录成功，按任意键进入管理界面",
                             "（提示：这里是增添课程界面", "请输入您要修改的课程的编号",
                             "请输入您要选修的课程的编号", "请输入您要退选的课程的编号",
                             "学生使用手册", "（提示：这里是用户注册界面", "（提示：这里是找回密码界面",
                             "请输入您要查询的课程的编号", "请输入您要查询的课程性质",
                             "请输入您要查询的课程的学分", "按任意键返回选择课程界面", "选修成功",
                             "退订成功", "注销成功", "感谢您的使用"})
        EXPECT_NE(o.output.find(mark), std::string::npos) << "seed " << seed << " never showed " << mark;
}
