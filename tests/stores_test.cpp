// The three stores: their loaders on the file shapes they meet, their
// lookups, and the course rewrite.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "store/store.h"
#include "files/load.h"
#include "text/words.h"
#include "temp_dir.h"

namespace {

std::vector<int> course_numbers() {
    std::vector<int> v;
    for (CLASS *c = h; c; c = c->n) v.push_back(c->num);
    return v;
}

const std::string two_courses = "007\n数据结构\n必修课\n048\n32\n16\n03\n2024.09\n"
                                "8\nC语言\n选修课\n32\n16\n16\n2\n2025.02\n";

}  // namespace

TEST(CourseStore, LineEndsBlanksAndLastLineLoadAlike) {
    std::string blanks = "007 数据结构  必修课\t048 32 16 03 2024.09\n\n8 C语言 选修课 32 16 16 2 2025.02";
    for (const std::string &text : {two_courses, with_crlf(two_courses), blanks, two_courses.substr(0, two_courses.size() - 1)}) {
        ASSERT_TRUE(class_load_text(text));
        EXPECT_EQ(course_numbers(), (std::vector<int>{7, 8}));
        EXPECT_EQ(h->name, "数据结构");
        EXPECT_EQ(h->nature, "必修课");
        EXPECT_EQ(h->alltime, 48);
        EXPECT_EQ(h->score, 3);
        EXPECT_EQ(p->time, "2025.02");
        EXPECT_EQ(p->n, nullptr);
        EXPECT_EQ(t, nullptr);
    }
    ASSERT_TRUE(class_load_text(" \n "));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(p, nullptr);
}

TEST(CourseStore, MalformedFileKeepsTheCoursesBeforeTheFault) {
    for (const std::string &bad : {two_courses + "9\n名字\n", two_courses + "x\n名字\n公共课\n1\n1\n0\n1\n2024.01\n",
                                   two_courses + "9\n名字\n公共课\n1\nabc\n0\n1\n2024.01\n"}) {
        EXPECT_FALSE(class_load_text(bad));
        EXPECT_EQ(course_numbers(), (std::vector<int>{7, 8}));
    }
}

TEST(CourseStore, KeepsLongNamesAndStrayBytesWhole) {
    std::string name = "abcdefghijklmnopqrstuvwxyz\x81\xff\x80";
    ASSERT_TRUE(class_load_text("1\n" + name + "\n公共课\n1\n1\n0\n1\n2024.01\n"));
    EXPECT_EQ(h->name, name);
}

TEST(CourseStore, LookupByValueFindsTheFirst) {
    ASSERT_TRUE(class_load_text(two_courses + "7\n重复\n公共课\n1\n1\n0\n1\n2024.01\n"));
    for (const char *a : {"7", "007", "0007"}) {
        ASSERT_EQ(bianhaocmp(a), 1) << a;
        EXPECT_EQ(t, h);
    }
    EXPECT_EQ(bianhaocmp("9"), 0);
    EXPECT_EQ(t, nullptr);
}

TEST(CourseStore, AMillionCoursesLoadAndAreReleased) {
    std::string text;
    for (int i = 0; i < 1000000; ++i) text += std::to_string(i) + " 名 公共课 1 1 0 1 2024.01\n";
    ASSERT_TRUE(class_load_text(text));
    int n = 0;
    for (CLASS *c = h; c; c = c->n) ++n;
    EXPECT_EQ(n, 1000000);
    EXPECT_EQ(p->num, 999999);
    EXPECT_TRUE(class_load_text(""));  // the next load releases the list at once
    EXPECT_EQ(h, nullptr);
}

// The student's screens load only the courses they show (and those asked
// for before): the first of each number in file order, as in the whole
// list, nothing past a fault, and courses on both sides of the scan's pieces.
TEST(CourseStore, SomeNumbersLoadAsTheWholeListHasThem) {
    TempDir dir;
    spit("class.txt", two_courses + "7\n重复\n公共课\n1\n1\n0\n1\n2024.01\n" + "9\nx\ny\nbad\n1\n0\n1\n2024.01\n");
    ASSERT_TRUE(courses_of({8, 7, 8}));
    EXPECT_EQ(course_numbers(), (std::vector<int>{7, 8, 7}));  // every course of each number, in file order
    EXPECT_EQ(h->name, "数据结构");
    EXPECT_EQ(bianhaocmp("8"), 1);
    EXPECT_EQ(t->time, "2025.02");
    courses_of({9});  // after the fault: not in the list, as in the whole one
    EXPECT_EQ(bianhaocmp("9"), 0);
    EXPECT_EQ(bianhaocmp("7"), 1);  // a list may hold more than asked for, never another course
    EXPECT_EQ(t->name, "数据结构");
    EXPECT_FALSE(read());
    EXPECT_EQ(course_numbers(), (std::vector<int>{7, 8, 7}));
    std::string many;
    for (int k = 1; k <= 40000; ++k) many += std::to_string(k) + "\n课程" + std::to_string(k) + "\n必修课\n48\n32\n16\n3\n2024.09\n";
    spit("class.txt", many);
    ASSERT_TRUE(courses_of({40000, 1, 23456}));
    EXPECT_EQ(course_numbers(), (std::vector<int>{1, 23456, 40000}));
    EXPECT_EQ(p->name, "课程40000");
    EXPECT_FALSE(class_unreadable());
}

TEST(CourseStore, ChangeRewritesInPlainDecimalAndNothingAfterAPartialLoad) {
    TempDir dir;
    std::ofstream("class.txt", std::ios::binary) << two_courses;
    ASSERT_EQ(class_change("8", {"汇编", 10, 6, 1, "2026.03"}), Saved::Done);
    EXPECT_EQ(slurp("class.txt"), "7\n数据结构\n必修课\n48\n32\n16\n3\n2024.09\n8\n汇编\n选修课\n16\n10\n6\n1\n2026.03\n");
    EXPECT_EQ(class_change("9", {"汇编", 10, 6, 1, "2026.03"}), Saved::Refused);

    const std::string bad = two_courses + "9\n";
    std::ofstream("class.txt", std::ios::binary) << bad;
    EXPECT_FALSE(read());
    EXPECT_EQ(class_change("8", {"汇编", 10, 6, 1, "2026.03"}), Saved::Failed);
    EXPECT_EQ(class_add({"1", "名", "公共课", "1", "1", "0", "1", "2024.01"}), Saved::Failed);
    EXPECT_EQ(slurp("class.txt"), bad);
}

// Every write looks again at the file as it stands, not as the screen
// loaded it: another terminal may have written since.
TEST(Stores, WritesRepeatTheirLookupOnTheFileAsItStands) {
    TempDir dir;
    const std::string course9 = "9\n名\n公共课\n1\n1\n0\n1\n2024.01\n";
    std::ofstream("class.txt", std::ios::binary) << two_courses;
    ASSERT_TRUE(read());
    ASSERT_EQ(bianhaocmp("9"), 0);
    std::ofstream("class.txt", std::ios::binary | std::ios::app) << course9;
    EXPECT_EQ(class_add({"09", "新", "公共课", "1", "1", "0", "1", "2024.01"}), Saved::Refused);
    EXPECT_EQ(class_add({"10", "新", "公共课", "1", "1", "0", "1", "2024.01"}), Saved::Done);
    EXPECT_EQ(slurp("class.txt"), two_courses + course9 + "10\n新\n公共课\n1\n1\n0\n1\n2024.01\n");

    std::ofstream("user.txt", std::ios::binary) << "5\npw\n甲\n";
    ASSERT_EQ(zhanghaocmp("6"), 0);
    std::ofstream("user.txt", std::ios::binary | std::ios::app) << "6\npw\n乙\n";
    EXPECT_EQ(user_add("006", "x", "丙"), Saved::Refused);
    EXPECT_EQ(user_add("007", "x", "丙"), Saved::Done);
    EXPECT_EQ(slurp("user.txt"), "5\npw\n甲\n6\npw\n乙\n7\nx\n丙\n");

    std::ofstream("choise.txt", std::ios::binary) << "5\n7\n";
    ASSERT_TRUE(READ());
    std::ofstream("choise.txt", std::ios::binary | std::ios::app) << "5\n8\n6\n7\n";
    EXPECT_EQ(choise_add(5, "08"), Saved::Refused);
    EXPECT_EQ(choise_add(5, "009"), Saved::Done);
    EXPECT_EQ(choise_remove(6, "7"), Saved::Done);
    EXPECT_EQ(choise_remove(6, "7"), Saved::Refused);
    EXPECT_EQ(slurp("choise.txt"), "5\n7\n5\n8\n5\n9\n");
}

TEST(UserStore, ShapesDuplicatesAndFaults) {
    ASSERT_TRUE(user_load_text("7\npw\n张三\r\n\r\n0 zero 零  7 second 李四"));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->zhanghao, 7);
    EXPECT_EQ(head->mima, "pw");
    EXPECT_EQ(head->name, "张三");
    EXPECT_EQ(P->name, "李四");
    EXPECT_EQ(P->next, nullptr);
    int n = 0;
    for (USER *u = head; u; u = u->next) ++n;
    EXPECT_EQ(n, 3);

    EXPECT_FALSE(user_load_text("7\npw\n张三\nabc\npw\n李四\n"));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head, P);
    EXPECT_FALSE(user_load_text("7\npw\n张三\n8\npw\n"));
    EXPECT_EQ(head, P);
    EXPECT_TRUE(user_load_text(""));
    EXPECT_EQ(head, nullptr);
}

// A lookup by number reads the file only as far as the account, and finds
// what the whole list would: the first of that number, nothing past a fault
// or in a record cut short, and accounts on both sides of the scan's pieces.
TEST(UserStore, LookupFindsWhatTheWholeListHas) {
    TempDir dir;
    spit("user.txt", "7\npw\n张三\r\n\r\n0 zero 零  7 second 李四");
    ASSERT_EQ(zhanghaocmp("007"), 1);
    EXPECT_EQ(temp->mima, "pw");
    EXPECT_EQ(temp->name, "张三");
    ASSERT_EQ(zhanghaocmp("0"), 1);
    EXPECT_EQ(temp->name, "零");
    EXPECT_EQ(zhanghaocmp("8"), 0);
    EXPECT_EQ(temp, nullptr);
    spit("user.txt", "7\npw\n张三\nabc\npw\n李四\n8\np\nn\n");
    EXPECT_EQ(zhanghaocmp("7"), 1);
    EXPECT_EQ(zhanghaocmp("8"), 0);
    spit("user.txt", "7\npw\n张三\n8\npw\n");
    EXPECT_EQ(zhanghaocmp("8"), 0);
    std::string many;
    for (int k = 0; k < 120000; ++k) many += std::to_string(100000 + k) + "\npw" + std::to_string(k) + "\n学生\n";
    spit("user.txt", many);
    for (int k : {0, 45000, 45001, 119999}) {
        ASSERT_EQ(zhanghaocmp(std::to_string(100000 + k)), 1);
        EXPECT_EQ(temp->mima, "pw" + std::to_string(k));
        EXPECT_EQ(temp->name, "学生");
    }
    EXPECT_EQ(user_add("100000", "x", "y"), Saved::Refused);  // the whole list, under the lock
}

// Plain files are read into the list by runs of records; runs longer than
// what is left of the record pool's block must not lose their tail.
TEST(SelectionStore, AFileOfManyThousandsLoadsWholeAndADropKeepsTheRest) {
    TempDir dir;
    std::string file, kept;
    const int many = 3 * 4096 + 123;
    for (int k = 0; k < many; ++k) {
        std::string pair = std::to_string(1000 + k) + "\n" + std::to_string(1 + k % 97) + "\n";
        file += pair;
        if (k != many / 2) kept += pair;
    }
    std::ofstream("choise.txt", std::ios::binary) << file;
    ASSERT_TRUE(READ());
    int n = 0, last = 0;
    for (CHOISE *c = H; c; c = c->N) ++n, last = c->zhanghao;
    EXPECT_EQ(n, many);
    EXPECT_EQ(last, 1000 + many - 1);
    ASSERT_EQ(choise_remove(1000 + many / 2, std::to_string(1 + (many / 2) % 97)), Saved::Done);
    EXPECT_EQ(slurp("choise.txt"), kept);
}

TEST(SelectionStore, ShapesLookupAndFaults) {
    ASSERT_TRUE(choise_load_text("501\n007\r\n502 7\n501\n7"));
    EXPECT_EQ(H->num, 7);
    EXPECT_EQ(Q->zhanghao, 501);
    EXPECT_EQ(Q->N, nullptr);
    for (const char *b : {"7", "0007"}) {
        ASSERT_EQ(classcmp(501, b), 1);
        EXPECT_EQ(T, H);  // the first of the two
    }
    EXPECT_EQ(classcmp(503, "7"), 0);
    EXPECT_EQ(T, nullptr);
    EXPECT_FALSE(choise_load_text("501\n7\n502\n"));
    EXPECT_EQ(H, Q);
    EXPECT_FALSE(choise_load_text("501\n7\n502\nx\n"));
    EXPECT_EQ(H, Q);
}

// The pairs that a reading word by word finds before the first fault, and
// whether there was none.
std::pair<std::vector<std::pair<int, int>>, bool> pairs_by_words(std::string_view text) {
    std::vector<std::pair<int, int>> pairs;
    Words w{text};
    for (int a, c; w.more(); pairs.emplace_back(a, c))
        if (!w.number(a) || !w.number(c)) return {pairs, false};
    return {pairs, true};
}

// The whole list holds the pairs of the file as a reading word by word
// finds them; one account's selections, as the student's screens load
// them, are the whole list's records of that account, and the file loads
// whole exactly when the whole list does: on random texts of every shape
// (plain ones, which the scans read, and ones with signs, leading zeros,
// long numbers, words, CR LF, an odd word at the end, which they hand to
// the parser), short and longer than a span of the list's reading, with
// every kind of scan this CPU runs.
TEST(SelectionStore, OneAccountsSelectionsAreTheWholeListsRecordsOfIt) {
    TempDir dir;
    std::mt19937 rng(2026);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    const Isa &chosen = isa();
    const auto kinds = usable_isas();
    int scanned = 0, written = 0;
    for (int round = 0; round < 600; ++round) {
        // Plain with LF alone, not plain, plain with CR LF alone, plain with any white.
        const int style = round % 4;
        const bool plain = style != 1;
        std::string text;
        std::vector<int> accounts = {0, 5, 17, 123456, 99999999};
        int pairs = pick(8) ? pick(30) : 300 + pick(2500);
        for (int i = 0; i < 2 * pairs; ++i) {
            std::string word = std::to_string(i % 2 == 0 ? accounts[(std::size_t)pick(5)] : pick(100000));
            if (plain && i % 2 == 1 && pick(40) == 0) word = "0" + word;  // still plain, not as written
            if (!plain) switch (pick(12)) {
                case 0: word = "0" + word; break;
                case 1: word = "+" + word; break;
                case 2: word = "123456789"; break;
                case 3: word = "2147483648"; break;
                case 4: word = "x"; break;
                default: break;
            }
            text += word;
            std::string end = style == 0 ? "\n" : style == 2 ? "\r\n" : pick(4) ? "\n" : pick(2) ? "\r\n" : std::string(1 + pick(70), " \t"[pick(2)]);
            text += pick(60) ? end : end + end;  // now and then a blank line
        }
        if (!plain && pick(3) == 0) text += "5";  // a pair cut short
        spit("choise.txt", text);
        const Isa &kind = *kinds[(std::size_t)round % kinds.size()];
        use_isa(kind);
        const auto [pairs_read, whole] = pairs_by_words(text);
        {
            SCOPED_TRACE(std::string(kind.name) + ": " + text);
            ASSERT_EQ(choise_load_text(text), whole);
            std::vector<std::pair<int, int>> listed;
            for (const CHOISE *c = H; c; c = c->N) listed.emplace_back(c->zhanghao, c->num);
            ASSERT_EQ(listed, pairs_read);
        }
        for (int key : {0, 5, 17, 123456, 99999999, 6}) {
            SCOPED_TRACE(std::string(kind.name) + " key " + std::to_string(key) + ": " + text);
            std::vector<int> expected, got;
            ASSERT_EQ(choise_load_text(text), whole);
            for (const CHOISE *c = H; c; c = c->N)
                if (c->zhanghao == key) expected.push_back(c->num);
            forget_loads();
            ASSERT_EQ(selections_of(key), whole);
            for (const CHOISE *c = H; c; c = c->N) {
                EXPECT_EQ(c->zhanghao, key);
                got.push_back(c->num);
            }
            EXPECT_EQ(got, expected);
            // In pieces cut after white bytes, as a file is read.
            std::vector<int> seconds;
            PairsScan scan;
            bool all_plain = true;
            for (std::size_t from = 0; from < text.size() && all_plain;) {
                std::size_t cut = std::min(text.size(), from + 1 + (std::size_t)pick(300));
                while (cut < text.size() && !Words::white(text[cut - 1])) ++cut;
                Text piece(std::string_view(text).substr(from, cut - from));
                all_plain = kind.pairs_of(piece.data(), piece.size(), key, seconds, scan, nullptr);
                from = cut;
            }
            if (all_plain && !scan.odd) {
                ++scanned;
                EXPECT_TRUE(whole);
                EXPECT_EQ(seconds, expected);
                // As the program writes it: the text is its own rewrite.
                for (bool crlf : {false, true}) {
                    std::string rewrite;
                    ASSERT_TRUE(choise_load_text(text));
                    for (const CHOISE *c = H; c; c = c->N)
                        rewrite += std::to_string(c->zhanghao) + (crlf ? "\r\n" : "\n") + std::to_string(c->num) + (crlf ? "\r\n" : "\n");
                    Text whole_text(text);
                    EXPECT_EQ(kind.as_written(whole_text.data(), whole_text.size(), crlf), rewrite == text) << crlf;
                    written += rewrite == text;
                }
            } else {
                EXPECT_FALSE(plain);  // a plain text is always scanned
            }
        }
    }
    use_isa(chosen);
    EXPECT_GT(scanned, 0);
    EXPECT_GT(written, 0);
}

// The student's screens load their own selections, and select and drop
// write on that list, whether the scan read the file or the parser did.
TEST(SelectionStore, OneAccountsListThenItsWrites) {
    TempDir dir;
    auto nums = [] {
        std::vector<int> v;
        for (const CHOISE *c = H; c; c = c->N) v.push_back(c->num);
        return v;
    };
    spit("choise.txt", "5\n7\n6\n7\n5\n8\n");
    ASSERT_TRUE(selections_of(5));
    EXPECT_EQ(nums(), (std::vector<int>{7, 8}));
    ASSERT_EQ(choise_add(5, "9"), Saved::Done);
    EXPECT_EQ(nums(), (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(choise_add(5, "8"), Saved::Refused);
    ASSERT_EQ(choise_remove(5, "7"), Saved::Done);
    EXPECT_EQ(slurp("choise.txt"), "6\n7\n5\n8\n5\n9\n");
    // The list that the drop leaves is what a fresh scan gives, and a select
    // right after adds to its end.
    ASSERT_TRUE(selections_of(5));
    EXPECT_EQ(nums(), (std::vector<int>{8, 9}));
    ASSERT_EQ(choise_add(5, "7"), Saved::Done);
    EXPECT_EQ(nums(), (std::vector<int>{8, 9, 7}));
    forget_loads();
    ASSERT_TRUE(selections_of(5));
    EXPECT_EQ(nums(), (std::vector<int>{8, 9, 7}));
    ASSERT_TRUE(selections_of(6));
    EXPECT_EQ(nums(), (std::vector<int>{7}));
    spit("choise.txt", "6\r\n7\r\n5\r\n8\r\n6\r\n7\r\n");
    ASSERT_TRUE(selections_of(6));
    ASSERT_EQ(choise_remove(6, "7"), Saved::Done);
    EXPECT_EQ(slurp("choise.txt"), "5\r\n8\r\n6\r\n7\r\n");
    // Not plain: a sign and a leading zero; the rewrite is in plain decimal.
    spit("choise.txt", "+5 7\n5 08\n");
    ASSERT_TRUE(selections_of(5));
    EXPECT_EQ(nums(), (std::vector<int>{7, 8}));
    ASSERT_EQ(choise_remove(5, "7"), Saved::Done);
    EXPECT_EQ(slurp("choise.txt"), "5\n8\n");
    // A fault: what stands before it is the list, and nothing is written.
    spit("choise.txt", "5\n7\nx\n5\n8\n");
    EXPECT_FALSE(selections_of(5));
    EXPECT_EQ(nums(), (std::vector<int>{7}));
    EXPECT_EQ(choise_remove(5, "7"), Saved::Failed);
    EXPECT_EQ(choise_add(5, "9"), Saved::Failed);
    EXPECT_EQ(slurp("choise.txt"), "5\n7\nx\n5\n8\n");
}

TEST(Stores, AFileTooLargeToLoadIsNeverWritten) {
    TempDir dir;
    spit("class.txt", two_courses);
    std::filesystem::resize_file("class.txt", (std::uintmax_t)max_file_bytes + 1);  // sparse
    EXPECT_FALSE(read());
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(class_add({"1", "名", "公共课", "1", "1", "0", "1", "2024.01"}), Saved::Failed);
    EXPECT_EQ(class_change("7", {"汇编", 10, 6, 1, "2026.03"}), Saved::Failed);
    EXPECT_EQ(std::filesystem::file_size("class.txt"), (std::uintmax_t)max_file_bytes + 1);
}

#ifdef QXM_ADDRESS_SANITIZER
// A cursor kept across a reload is stale: the sanitizer build catches a read
// through it instead of handing back another record.
TEST(Stores, AStaleCursorIsCaught) {
    EXPECT_DEATH(
        {
            ASSERT_TRUE(choise_load_text("501 7 502 8"));
            const CHOISE *stale = H;
            ASSERT_TRUE(choise_load_text("503 9 504 10"));
            std::printf("%d\n", stale->num);
        },
        "heap-use-after-free");
}
#endif

// Every write keeps the file's own line end, so that no file mixes two; a
// file without one yet gets the platform's.
TEST(Stores, WritesKeepTheFilesLineEnd) {
    TempDir dir;
    spit("choise.txt", "5\r\n7\r\n6\r\n7");  // as Notepad saves it, and cut after the last line
    ASSERT_EQ(choise_add(5, "08"), Saved::Done);
    EXPECT_EQ(slurp("choise.txt"), "5\r\n7\r\n6\r\n7\r\n5\r\n08\r\n");
    ASSERT_EQ(choise_remove(6, "7"), Saved::Done);
    EXPECT_EQ(slurp("choise.txt"), "5\r\n7\r\n5\r\n8\r\n");

    spit("user.txt", "5\npw\n甲\n");
    ASSERT_EQ(user_add("6", "pw", "乙"), Saved::Done);
    EXPECT_EQ(slurp("user.txt"), "5\npw\n甲\n6\npw\n乙\n");

    spit("class.txt", with_crlf(two_courses));
    ASSERT_EQ(class_change("8", {"汇编", 10, 6, 1, "2026.03"}), Saved::Done);
    EXPECT_EQ(slurp("class.txt"), "7\r\n数据结构\r\n必修课\r\n48\r\n32\r\n16\r\n3\r\n2024.09\r\n"
                                  "8\r\n汇编\r\n选修课\r\n16\r\n10\r\n6\r\n1\r\n2026.03\r\n");

    std::filesystem::remove("choise.txt");
    ASSERT_EQ(choise_add(9, "1"), Saved::Done);
#ifdef _WIN32
    EXPECT_EQ(slurp("choise.txt"), "9\r\n1\r\n");
#else
    EXPECT_EQ(slurp("choise.txt"), "9\n1\n");
#endif
}

// A load keeps its list while the file is as it was; every change of the
// file, and an edit in memory that was never saved, makes it parse again.
// Each change here is given a later modification time, as an edit by hand
// has: what this test changes within a microsecond, a person never does.
TEST(Stores, ALoadSeesEveryChangeOfItsFile) {
    TempDir dir;
    auto first = [] { return H ? H->num : -1; };
    auto last = [] { return Q ? Q->num : -1; };
    int edits = 0;
    auto edited = [&] {
        auto stamp = std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++edits);
        std::filesystem::last_write_time("choise.txt", stamp);
    };
    spit("choise.txt", "5\n7\n");
    ASSERT_TRUE(READ());
    EXPECT_EQ(first(), 7);
    spit("choise.txt", "5\n8\n");  // the same size
    edited();
    ASSERT_TRUE(READ());
    EXPECT_EQ(first(), 8);
    ASSERT_EQ(classcmp(5, "8"), 1);
    ASSERT_TRUE(READ());  // unchanged: the list stays, the cursor is reset
    EXPECT_EQ(T, nullptr);
    EXPECT_EQ(first(), 8);
    std::ofstream("choise.txt", std::ios::binary | std::ios::app) << "6\n9\n";
    edited();
    ASSERT_TRUE(READ());
    EXPECT_EQ(last(), 9);
    spit("other.txt", "1\n2\n");
    std::filesystem::rename("other.txt", "choise.txt");
    edited();
    ASSERT_TRUE(READ());
    EXPECT_EQ(first(), 2);
    spit("choise.txt", "");
    edited();
    ASSERT_TRUE(READ());
    EXPECT_EQ(H, nullptr);
    spit("choise.txt", "5\n");
    edited();
    EXPECT_FALSE(READ());  // cut short
    EXPECT_EQ(H, nullptr);
    // The program's own writes count in the lock file: seen at once. A
    // select adds its record to the list as well: the list is what a fresh
    // parse of the file gives.
    auto pairs = [] {
        std::vector<std::pair<int, int>> v;
        for (const CHOISE *c = H; c; c = c->N) v.emplace_back(c->zhanghao, c->num);
        return v;
    };
    spit("choise.txt", "5\n7\n8 007");  // and its last line unterminated
    edited();
    ASSERT_TRUE(READ());
    ASSERT_EQ(choise_add(6, "09"), Saved::Done);
    ASSERT_TRUE(READ());
    auto kept = pairs();
    forget_loads();
    ASSERT_TRUE(READ());
    EXPECT_EQ(kept, pairs());
    EXPECT_EQ(kept, (std::vector<std::pair<int, int>>{{5, 7}, {8, 7}, {6, 9}}));
    EXPECT_EQ(slurp("choise.txt"), "5\n7\n8 007\n6\n09\n");
    ASSERT_EQ(choise_remove(5, "7"), Saved::Done);
    ASSERT_TRUE(READ());
    EXPECT_EQ(pairs(), (std::vector<std::pair<int, int>>{{8, 7}, {6, 9}}));

#ifndef _WIN32
    // A drop that could not be saved (the file is a symlink): the list it
    // edited is parsed again, and the selection is there as the file says.
    spit("real.txt", "5\n7\n6\n8\n");
    std::filesystem::remove("choise.txt");
    std::filesystem::create_symlink("real.txt", "choise.txt");
    ASSERT_TRUE(READ());
    EXPECT_EQ(choise_remove(5, "7"), Saved::Failed);
    ASSERT_TRUE(READ());
    EXPECT_EQ(first(), 7);
#endif
}

namespace {
const std::string mark = "\xEF\xBB\xBF";
std::string utf8_bytes(std::u8string_view s) { return std::string(s.begin(), s.end()); }
}  // namespace

// Files that Notepad saved as "UTF-8" (a byte-order mark, CR LF): every
// load reads them as GBK, the scans included, and every write puts UTF-8
// back behind the mark, so the editor opens them as it left them.
TEST(MarkedFiles, ReadAsGbkAndWrittenBackAsTheyWere) {
    TempDir dir;
    spit("user.txt", mark + utf8_bytes(u8"501\r\npw\r\n张三\r\n"));
    ASSERT_EQ(zhanghaocmp("501"), 1);
    EXPECT_EQ(temp->name, "张三");
    EXPECT_TRUE(encoding_of(List::Accounts).marked);
    ASSERT_EQ(user_add("502", "pw2", "李四"), Saved::Done);
    EXPECT_EQ(slurp("user.txt"), mark + utf8_bytes(u8"501\r\npw\r\n张三\r\n502\r\npw2\r\n李四\r\n"));
    ASSERT_EQ(zhanghaocmp("502"), 1);
    EXPECT_EQ(temp->name, "李四");

    spit("class.txt", mark + utf8_bytes(u8"7\r\n数据结构\r\n必修课\r\n48\r\n32\r\n16\r\n3\r\n2024.09\r\n"));
    ASSERT_TRUE(courses_of({7}));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->name, "数据结构");
    ASSERT_EQ(class_add({"8", "C语言", "选修课", "32", "16", "16", "2", "2025.02"}), Saved::Done);
    ASSERT_EQ(class_change("7", {"汇编", 10, 6, 1, "2026.03"}), Saved::Done);
    EXPECT_EQ(slurp("class.txt"), mark + utf8_bytes(u8"7\r\n汇编\r\n必修课\r\n16\r\n10\r\n6\r\n1\r\n2026.03\r\n"
                                                    u8"8\r\nC语言\r\n选修课\r\n32\r\n16\r\n16\r\n2\r\n2025.02\r\n"));

    spit("choise.txt", mark + "5\r\n7\r\n6\r\n8\r\n");
    ASSERT_TRUE(selections_of(5));
    ASSERT_NE(H, nullptr);
    EXPECT_EQ(H->num, 7);
    EXPECT_EQ(H->N, nullptr);
    ASSERT_EQ(choise_add(5, "8"), Saved::Done);
    ASSERT_TRUE(READ());
    ASSERT_EQ(choise_remove(6, "8"), Saved::Done);  // the file as the program writes it, but for its mark
    EXPECT_EQ(slurp("choise.txt"), mark + "5\r\n7\r\n5\r\n8\r\n");
    spit("choise.txt", mark + "5 7\r\n6 08\r\n");
    ASSERT_EQ(choise_remove(5, "7"), Saved::Done);  // written again pair by pair
    EXPECT_EQ(slurp("choise.txt"), mark + "6\r\n8\r\n");

    // Notepad's empty "UTF-8" file is its mark alone: the first record
    // comes right after it, in the platform's line end.
    spit("user.txt", mark);
    ASSERT_EQ(user_add("7", "pw", "王五"), Saved::Done);
#ifdef _WIN32
    EXPECT_EQ(slurp("user.txt"), mark + utf8_bytes(u8"7\r\npw\r\n王五\r\n"));
#else
    EXPECT_EQ(slurp("user.txt"), mark + utf8_bytes(u8"7\npw\n王五\n"));
#endif
}

// A marked file is read whole or not at all: a character that GBK cannot
// hold, or bytes that are not UTF-8, make it unreadable at that line, and
// nothing is written to it.
TEST(MarkedFiles, WhatGbkCannotHoldMakesTheFileUnreadableAtItsLine) {
    TempDir dir;
    struct Case {
        std::string text;
        Refusal::Why why;
        int line;
    } cases[] = {
        {mark + utf8_bytes(u8"501\npw\n张三\n502\npw\n😀\n"), Refusal::NotGbk, 6},
        {mark + utf8_bytes(u8"501\r\npw\r\n") + "\xD5\xC5\r\n", Refusal::NotUtf8, 3},  // GBK behind a mark
        {mark + utf8_bytes(u8"501\npw\n张"), Refusal::None, 0},
        {std::string("\xFF\xFE" "5\0" "0\0" "1\0" "\r\0\n\0", 12), Refusal::Utf16, 1},  // Notepad's "Unicode"
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        spit("user.txt", c.text);
        EXPECT_EQ(zhanghaocmp("501"), c.why == Refusal::None);
        EXPECT_EQ(user_unreadable(), c.why != Refusal::None);
        EXPECT_EQ(encoding_of(List::Accounts).refusal.why, c.why);
        EXPECT_EQ(encoding_of(List::Accounts).refusal.line, c.line);
        if (c.why == Refusal::None) continue;
        EXPECT_EQ(user_add("503", "pw", "王五"), Saved::Failed);
        EXPECT_EQ(slurp("user.txt"), c.text);
    }
    spit("user.txt", "501\npw\n张三\n");  // GBK again: nothing of the mark stays
    ASSERT_EQ(zhanghaocmp("501"), 1);
    EXPECT_FALSE(encoding_of(List::Accounts).marked);
    EXPECT_EQ(encoding_of(List::Accounts).refusal.why, Refusal::None);
}
