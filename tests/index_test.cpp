// The data files' indexes: the same student sessions with no index, with
// one, with corrupt ones and after an edit by hand give the same screens and
// leave the same files; and an index stands only for the exact file it was
// made for, follows the program's own appends and drops, and is rebuilt
// when it does not.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "files/load.h"
#include "files/lock.h"
#include "files/write.h"
#include "qxm_screen.h"
#include "store/files_index.h"
#include "settings/settings.h"
#include "store/store.h"
#include "temp_dir.h"

using namespace qxm_test;

namespace {

const std::string my_closing = "-----------------按任意键返回选择课程界面-----------------";

// Forty courses out of order, the number 12 twice; thirty accounts, 507
// twice (the first counts); selections of many accounts interleaved.
std::string catalogue() {
    std::string c;
    for (int i = 0; i < 40; ++i) {
        int num = 1 + (i * 17) % 40;
        c += course(std::to_string(num), "课程" + std::to_string(num), i % 2 ? "必修课" : "选修课", "48", "32", "16",
                    std::to_string(1 + i % 5), "2024.09");
    }
    return c + course("12", "重复", "公共课", "32", "0", "32", "1", "2024.09");
}
std::string accounts() {
    std::string u;
    for (int k = 0; k < 30; ++k) u += std::to_string(500 + k) + "\npw\n" + gbk("学生") + std::to_string(k) + "\n";
    return u + "507\nother\n" + gbk("重复") + "\n";
}
std::string choices() {
    std::string x;
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 30; ++k) x += std::to_string(500 + k) + "\n" + std::to_string(1 + (k * 7 + j * 11) % 40) + "\n";
    return x + "510\n13\n";  // by hand: 510 holds course 13 twice
}

using Screens = std::vector<std::vector<std::string>>;

std::vector<std::string> rows(const Qxm &q) {
    std::vector<std::string> r;
    for (int y = 0; y < 25; ++y) r.push_back(q.row(y));
    return r;
}

bool shows(const Qxm &q, const std::string &text) {
    for (int y = 0; y < 25; ++y)
        if (q.row(y).find(text) != std::string::npos) return true;
    return false;
}

// A student's session in `dir`: sign-in refused for a number nobody has,
// then as `account` my courses, a select, my courses, a drop, my courses,
// a select refused and a drop refused. Every screen that ends a step is kept.
void session(const std::string &dir, const std::string &conf, const std::string &account, Screens &out) {
    Qxm q({.conf = conf, .dir = dir});
    ASSERT_TRUE(q.to_menu());
    q.send("1");
    ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));
    q.send("1");
    q.line("9999");
    q.line("pw");
    ASSERT_TRUE(q.wait_until([&] { return shows(q, "按任意键"); }, "the sign-in's notice"));
    out.push_back(rows(q));
    q.send("x");
    ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));
    q.send("6");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    ASSERT_TRUE(q.sign_in(account, "pw"));
    q.send("4");
    ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));
    auto step = [&](const std::string &item, const std::string &typed) {
        q.send(item);
        if (!typed.empty()) {
            ASSERT_TRUE(q.wait_text(13, 9, "|" + std::string(53, ' ') + "|"));
            q.line(typed);
            ASSERT_TRUE(q.wait_until([&] { return shows(q, "按任意键返回选课界面"); }, "the notice"));
        } else {
            ASSERT_TRUE(q.wait_until([&] { return shows(q, my_closing) || shows(q, "按任意键返回课程查询界面"); }, "my courses"));
        }
        out.push_back(rows(q));
        q.send("x");
        if (typed.empty() && !shows(q, my_closing)) {  // none selected: by the query menu and the main menu
            ASSERT_TRUE(q.wait_text(32, 7, "1、全部游览"));
            q.send("5");
            ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
            q.send("4");
        }
        ASSERT_TRUE(q.wait_text(32, 13, "4、退订课程"));
    };
    step("2", "");
    step("3", "12");
    step("2", "");
    step("4", std::to_string(1 + (std::stoi(account) - 500) * 7 % 40));
    step("2", "");
    step("3", "12");
    step("4", "39");
    step("2", "");
    q.send("5");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    q.send("5");
    EXPECT_EQ(q.wait_exit(), 0);
}

struct Folder {
    std::string dir;
    Folder() {
        dir = (std::filesystem::temp_directory_path() / ("qxm-index-" + std::to_string(getpid()) + "-" +
                                                        std::to_string(counter++)))
                  .string();
        std::filesystem::create_directories(dir);
        write("class.txt", catalogue());
        write("user.txt", accounts());
        write("choise.txt", choices());
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    void write(const std::string &name, const std::string &bytes) const { std::ofstream(path(name), std::ios::binary) << bytes; }
    std::string read(const std::string &name) const {
        Text t;
        return load_file(path(name).c_str(), t) == Load::Whole ? std::string(t.view()) : "<missing>";
    }
    static inline int counter = 0;
};

// Cuts a file to half its length, or changes one byte at `at` (from the end when negative).
void cut_half(const std::string &path) { std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2); }
void flip(const std::string &path, long at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at, at < 0 ? std::ios::end : std::ios::beg);
    char c;
    f.get(c);
    f.seekp(at, at < 0 ? std::ios::end : std::ios::beg);
    f.put((char)(c ^ 0x5a));
}

}  // namespace

TEST(Index, SameScreensAndFilesWithoutWithAndWithCorruptIndexes) {
    enum Kind { off, on, corrupt };
    const char *names[3] = {"class.txt", "user.txt", "choise.txt"};
    // Unedited, then with an edit by hand after the indexes were made.
    for (bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited by hand" : "as written");
        Screens screens[3];
        std::string files[3][3];
        for (Kind kind : {off, on, corrupt}) {
            SCOPED_TRACE(kind);
            Folder f;
            const std::string conf = kind == off ? "index = off\n" : "";
            Screens warm;
            session(f.dir, conf, "503", warm);  // makes the indexes, unless they are off
            for (const char *n : {"class.idx", "user.idx", "choise.idx"})
                EXPECT_EQ(std::filesystem::exists(f.path(n)), kind != off) << n;
            if (kind == corrupt) {
                flip(f.path("choise.idx"), -40);  // among the spans
                cut_half(f.path("class.idx"));
                flip(f.path("user.idx"), 8);  // the version
            }
            if (edited) {
                // Each file keeps its size: a selection of 510's becomes 511's,
                // account 512 becomes 598.
                std::string x = f.read("choise.txt"), u = f.read("user.txt");
                x.replace(x.find("510\n"), 4, "511\n");
                u.replace(u.find("\n512\n"), 5, "\n598\n");
                f.write("choise.txt", x);
                f.write("user.txt", u);
            }
            session(f.dir, conf, "510", screens[kind]);
            session(f.dir, conf, edited ? "598" : "512", screens[kind]);
            for (int i = 0; i < 3; ++i) files[kind][i] = f.read(names[i]);
            if (kind == off) continue;
            // Each index stands for its file as the sessions left it.
            std::filesystem::current_path(f.dir);
            for (int i = 0; i < 3; ++i) {
                FileLock lock(i, FileLock::Shared);
                Version v{{}, lock.changes()};
                ASSERT_TRUE(file_stamp(names[i], v.stamp));
                std::vector<Keyed> found;
                EXPECT_TRUE(index_find(names[i], v, {510}, found)) << names[i];
            }
            std::filesystem::current_path("/");
        }
        for (Kind kind : {on, corrupt}) {
            ASSERT_EQ(screens[kind].size(), screens[off].size()) << kind;
            for (std::size_t i = 0; i < screens[off].size(); ++i)
                for (std::size_t y = 0; y < screens[off][i].size(); ++y)
                    EXPECT_EQ(screens[kind][i][y], screens[off][i][y]) << kind << ": screen " << i << ", row " << y;
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(files[on][i], files[off][i]) << names[i];
            EXPECT_EQ(files[corrupt][i], files[off][i]) << names[i];
        }
    }
}

namespace {

std::uint64_t inode(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? (std::uint64_t)st.st_ino : 0;
}

// What the selections' index says of account x now, or nothing when it does
// not stand for the file.
std::optional<std::vector<Span>> indexed(int x) {
    FileLock lock(2, FileLock::Shared);
    Version v{{}, lock.changes()};
    std::vector<Keyed> found;
    if (!file_stamp("choise.txt", v.stamp) || !index_find("choise.txt", v, {x}, found)) return std::nullopt;
    std::vector<Span> spans;
    for (const Keyed &k : found) spans.push_back(k.span);
    return spans;
}

}  // namespace

// The program's own select and drop extend the index where it stands (the
// same file, not one built again); an edit by hand makes it stale, and the
// next look-up builds it again.
TEST(Index, FollowsTheProgramsOwnChangesAndNoOneElses) {
    Folder f;
    std::filesystem::current_path(f.dir);
    forget_loads();
    ASSERT_TRUE(selections_of(503));  // no index yet: scanned, then built
    const std::uint64_t built = inode("choise.idx");
    ASSERT_NE(built, 0u);
    ASSERT_EQ(indexed(503)->size(), 4u);
    ASSERT_EQ(choise_add(503, "40"), Saved::Done);
    auto after_add = indexed(503);
    ASSERT_TRUE(after_add);
    ASSERT_EQ(after_add->size(), 5u);
    EXPECT_EQ(f.read("choise.txt").substr(after_add->back().at), "503\n40\n");
    ASSERT_EQ(choise_remove(503, std::to_string(1 + 21 % 40)), Saved::Done);  // its first selection
    auto after_drop = indexed(503);
    ASSERT_TRUE(after_drop);
    ASSERT_EQ(after_drop->size(), 4u);
    const std::string now = f.read("choise.txt");
    for (const Span &s : *after_drop) EXPECT_EQ(now.substr(s.at, 4), "503\n");
    EXPECT_EQ(indexed(504)->size(), 4u);  // the others', moved by the drop
    EXPECT_EQ(inode("choise.idx"), built);
    // By hand: a record appended without the program.
    f.write("choise.txt", now + "503\n39\n");
    EXPECT_FALSE(indexed(503));
    forget_loads();
    ASSERT_TRUE(selections_of(503));
    std::vector<int> mine;
    for (const CHOISE *c = H; c; c = c->N) mine.push_back(c->num);
    EXPECT_EQ(mine.size(), 5u);
    EXPECT_EQ(mine.back(), 39);
    EXPECT_EQ(indexed(503)->size(), 5u);  // built again
    EXPECT_NE(inode("choise.idx"), built);
    std::filesystem::current_path("/");
}

// Without an index, the course scan keeps the catalogue it read for the next
// numbers asked; an edit by hand in between, of the same size, is read.
TEST(Index, WithoutOneTheCourseScanSeesAnEditByHand) {
    Folder f;
    std::filesystem::current_path(f.dir);
    settings.index = false;
    forget_loads();
    auto names = [](const std::vector<int> &nums) {
        courses_of(nums);
        std::vector<std::string> n;
        for (const CLASS *c = h; c; c = c->n) n.push_back(utf8(std::string(c->name)));
        return n;
    };
    EXPECT_EQ(names({5}), (std::vector<std::string>{"课程5"}));
    EXPECT_EQ(names({12, 5}), (std::vector<std::string>{"课程12", "课程5", "重复"}));  // in the file's order
    std::string c = f.read("class.txt");
    c.replace(c.find(gbk("课程5\n")), gbk("课程5\n").size(), gbk("课程9\n"));
    f.write("class.txt", c);
    EXPECT_EQ(names({5}), (std::vector<std::string>{"课程9"}));
    EXPECT_FALSE(std::filesystem::exists(f.path("class.idx")));
    settings.index = true;
    std::filesystem::current_path("/");
}

// Courses asked for twice (a selection made twice by hand) come once, with
// the index as without it.
TEST(Index, ANumberAskedTwiceGivesItsCoursesOnce) {
    Folder f;
    std::filesystem::current_path(f.dir);
    std::vector<std::string> lists[2];
    for (bool on : {false, true, true}) {  // the first time on builds the index, the second uses it
        settings.index = on;
        forget_loads();
        courses_of({12, 5, 12});
        lists[on].clear();
        for (const CLASS *c = h; c; c = c->n) lists[on].push_back(utf8(std::string(c->name)));
    }
    EXPECT_TRUE(std::filesystem::exists(f.path("class.idx")));
    EXPECT_EQ(lists[true], lists[false]);
    EXPECT_EQ(lists[false], (std::vector<std::string>{"课程12", "课程5", "重复"}));
    settings.index = true;
    std::filesystem::current_path("/");
}

// Every write after a load through the index keeps the file's own line end,
// whatever the records that load read: a student with selections and one
// without, an account and a course looked up that are there and that are
// not, on LF files and on CR LF ones (Notepad's).
TEST(Index, WritesKeepTheFilesLineEnd) {
    auto line_ends = [](const std::string &bytes) {
        std::size_t lf = 0, crlf = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] == '\n') ++(i > 0 && bytes[i - 1] == '\r' ? crlf : lf);
        return std::pair{lf, crlf};
    };
    for (bool crlf : {false, true}) {
        for (int x : {503, 600}) {  // with selections, without any
            SCOPED_TRACE((crlf ? "CR LF, " : "LF, ") + std::to_string(x));
            Folder f;
            const char *names[] = {"class.txt", "user.txt", "choise.txt"};
            for (const char *n : names)
                if (crlf) f.write(n, with_crlf(f.read(n)));
            std::filesystem::current_path(f.dir);
            // Another student's screens build the indexes; this one's use them.
            forget_loads();
            ASSERT_TRUE(selections_of(501));
            ASSERT_TRUE(courses_of({1}));
            ASSERT_EQ(zhanghaocmp("501"), 1);
            for (const char *n : {"class.idx", "user.idx", "choise.idx"}) ASSERT_TRUE(std::filesystem::exists(n)) << n;
            const std::string account = std::to_string(x);
            ASSERT_TRUE(selections_of(x));
            EXPECT_EQ(choise_add(x, "30"), Saved::Done);
            ASSERT_TRUE(selections_of(x));
            EXPECT_EQ(choise_add(x, "31"), Saved::Done);
            ASSERT_TRUE(selections_of(x));
            EXPECT_EQ(choise_remove(x, "30"), Saved::Done);
            EXPECT_EQ(zhanghaocmp(account), x == 503);
            EXPECT_EQ(user_add(account, "pw", "x"), x == 503 ? Saved::Refused : Saved::Done);
            ASSERT_TRUE(courses_of({x == 503 ? 5 : 41}));
            EXPECT_EQ(class_add({"41", "n", "公共课", "1", "1", "0", "1", "2024.01"}), Saved::Done);
            ASSERT_TRUE(courses_of({41}));
            EXPECT_EQ(class_change("41", {"m", 1, 1, 2, "2025.01"}), Saved::Done);
            for (const char *n : names) {
                auto [lf, cr] = line_ends(f.read(n));
                EXPECT_EQ(crlf ? lf : cr, 0u) << n << ": " << lf << " LF and " << cr << " CR LF line ends";
            }
            std::filesystem::current_path("/");
        }
    }
}

// An index that cannot be built at once, because another session holds the
// lock (a reading one will do), is left for later: the scan serves the
// student, who never waits for the other session to let go.
TEST(Index, ARebuildNeverWaitsForTheLock) {
    Folder f;
    std::filesystem::current_path(f.dir);
    const int patience = lock_patience_ms;
    lock_patience_ms = 60000;  // a wait, if there were one, would last until the holder lets go
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t holder = fork();
    if (holder == 0) {
        FileLock lock(2, FileLock::Shared);
        char c = lock.held() ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        pollfd told{go[0], POLLIN, 0};
        poll(&told, 1, 20000);  // let go when told, or after 20 s
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    forget_loads();
    ASSERT_TRUE(selections_of(503));  // no index: scanned
    EXPECT_EQ(waitpid(holder, nullptr, WNOHANG), 0) << "the load waited for the holder to let go";
    EXPECT_FALSE(std::filesystem::exists("choise.idx"));
    std::size_t mine = 0;
    for (const CHOISE *r = H; r; r = r->N) mine += r->zhanghao == 503;
    EXPECT_EQ(mine, 4u);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    waitpid(holder, nullptr, 0);
    forget_loads();
    ASSERT_TRUE(selections_of(503));  // the lock free: built now
    EXPECT_TRUE(std::filesystem::exists("choise.idx"));
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    lock_patience_ms = patience;
    std::filesystem::current_path("/");
}

namespace {

// The takers of course v that the selections' index keeps, or nothing when
// it does not stand for the file.
std::optional<std::uint32_t> tallied(int v) {
    FileLock lock(2, FileLock::Shared);
    Version now{{}, lock.changes()};
    std::vector<Keyed> none;
    Tally tally{v, 0};
    if (!file_stamp("choise.txt", now.stamp) || !index_find("choise.txt", now, {}, none, &tally)) return std::nullopt;
    return tally.takers;
}

// Account x's select of course v after its screens loaded its selections.
Saved select_as(int x, const std::string &v) {
    forget_loads();
    if (!selections_of(x)) return Saved::Failed;
    return choise_add(x, v);
}
Saved drop_as(int x, const std::string &v) {
    forget_loads();
    if (!selections_of(x)) return Saved::Failed;
    return choise_remove(x, v);
}

}  // namespace

// The seats taken that the selections' index keeps follow the program's own
// selects, drops and enrolments, and nothing else: after an edit by hand, a
// session killed between its append and its count, or a course held twice
// by hand and dropped once, a select counts the seats as the file has them,
// and the index built again counts them so too. Course 7 has three seats.
TEST(Index, TheSeatsTakenFollowTheProgramsOwnChangesAndNoOneElses) {
    Folder f;
    f.write("choise.txt", "501\n7\n502\n7\n");
    f.write("seats.txt", "7\n3\n");
    std::filesystem::current_path(f.dir);
    auto by_hand = [&](const std::string &from, const std::string &to) {
        std::string x = f.read("choise.txt");
        x.replace(x.find(from), from.size(), to);
        f.write("choise.txt", x);
    };
    auto rebuilt = [&](int x) {  // a student's screens build the index again
        forget_loads();
        return selections_of(x) && tallied(7).has_value();
    };
    ASSERT_TRUE(rebuilt(503));
    EXPECT_EQ(tallied(7), 2u);
    const std::uint64_t built = inode("choise.idx");
    ASSERT_EQ(select_as(503, "7"), Saved::Done);
    EXPECT_EQ(tallied(7), 3u);
    EXPECT_EQ(select_as(504, "7"), Saved::Full);
    EXPECT_EQ(inode("choise.idx"), built);  // followed, not built again

    // A seat freed by hand while the student looks at the menu is taken.
    ASSERT_TRUE(selections_of(504));
    by_hand("501\n7\n", "");
    EXPECT_FALSE(tallied(7));
    EXPECT_EQ(choise_add(504, "7"), Saved::Done);  // 502, 503, 504
    ASSERT_TRUE(rebuilt(505));
    EXPECT_EQ(tallied(7), 3u);

    // A seat taken by hand, and one appended by a session killed before it
    // counted its change, are not sold again.
    ASSERT_EQ(drop_as(504, "7"), Saved::Done);
    EXPECT_EQ(tallied(7), 2u);
    ASSERT_TRUE(selections_of(505));
    by_hand("502\n7\n", "502\n7\n506\n7\n");
    EXPECT_EQ(choise_add(505, "7"), Saved::Full);
    ASSERT_TRUE(rebuilt(505));
    ASSERT_EQ(drop_as(506, "7"), Saved::Done);
    EXPECT_EQ(tallied(7), 2u);
    forget_loads();
    ASSERT_TRUE(selections_of(505));
    pid_t killed = fork();
    if (killed == 0) {
        FileLock lock(2, FileLock::Exclusive);
        _exit(lock.held() && append_file("choise.txt", "507\n7\n", "\n", false) ? 0 : 1);
    }
    int status = 0;
    waitpid(killed, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(tallied(7));
    EXPECT_EQ(choise_add(505, "7"), Saved::Full);  // 502, 503, 507

    // A course held twice by hand keeps its seat when one of them is dropped.
    by_hand("507\n7\n", "");
    by_hand("503\n7\n", "503\n7\n503\n7\n");
    ASSERT_TRUE(rebuilt(503));
    EXPECT_EQ(tallied(7), 2u);
    ASSERT_EQ(drop_as(503, "7"), Saved::Done);
    EXPECT_EQ(tallied(7), 2u);
    ASSERT_EQ(select_as(505, "7"), Saved::Done);
    EXPECT_EQ(select_as(508, "7"), Saved::Full);  // 502, 503, 505
    ASSERT_EQ(drop_as(503, "7"), Saved::Done);
    EXPECT_EQ(tallied(7), 2u);

    // An enrolment takes a seat, past the limit too.
    Missing missing;
    ASSERT_EQ(enroll(509, 7, missing), Saved::Done);
    EXPECT_EQ(tallied(7), 3u);
    ASSERT_EQ(enroll(510, 7, missing), Saved::Done);
    EXPECT_EQ(tallied(7), 4u);
    EXPECT_EQ(select_as(503, "7"), Saved::Full);
    EXPECT_EQ(f.read("choise.txt"), "502\n7\n505\n7\n509\n7\n510\n7\n");
    std::filesystem::current_path("/");
}
