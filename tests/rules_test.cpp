// The rules of a registration day: seats, the selection period and the
// credit ceiling on the select and drop screens, each with and without its
// setting; and the registrar's spreadsheet in (--import-courses).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qxm_screen.h"
#include "temp_dir.h"

using namespace qxm_test;

namespace {

const std::string catalogue = course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09") +
                              course("10", "高等数学", "必修课", "64", "48", "16", "4", "2024.09") +
                              course("20", "体育", "公共课", "32", "0", "32", "1", "2024.09");
const std::string accounts = gbk("501\npw\n甲\n502\npw\n乙\n503\npw\n丙\n");

const std::string full = "该课程名额已满，按任意键返回选课界面", closed = "现在不是选课时间，按任意键返回选课界面",
                  ceiling = "所选学分超过上限，按任意键返回选课界面", selected = "选修成功，按任意键返回选课界面",
                  dropped = "退订成功，按任意键返回选课界面";

struct Case {
    const char *what;
    std::string conf, seats, choices;  // qxm.conf's rules; seats.txt and choise.txt ("" none)
    std::string item, typed;
    int blanks;
    std::string message;
};

}  // namespace

// Each rule refuses after the select's and drop's own checks (a number,
// a known course, selected or not) and writes nothing;
// without its setting (or with room left) the same step goes through.
TEST(Rules, EachRefusesWithItsNoticeAndWritesNothing) {
    const std::string past = "opens = 2000-01-01 09:00\ncloses = 2000-01-20 17:00\n";
    const std::string future = "opens = 2999-01-10 09:00\n";
    const std::string now = "opens = 2000-01-01 09:00\ncloses = 2999-01-01 09:00\n";
    const Case cases[] = {
        {"a course whose seats are taken", "", "7\n1\n", "502\n7\n", "3", "7", 21, full},
        {"typed with zeros, and listed with zeros", "", "007\n2\n", "502\n7\n503\n7\n", "3", "07", 21, full},
        {"a selection made twice by hand counts once", "", "7\n2\n", "502\n7\n502\n007\n", "3", "7", 24, selected},
        {"room left", "", "7\n2\n", "502\n7\n", "3", "7", 24, selected},
        {"no limit for a course seats.txt leaves out", "", "10\n0\n", "502\n7\n", "3", "7", 24, selected},
        {"no seats.txt", "", "", "502\n7\n", "3", "7", 24, selected},
        {"after the period: select", past, "", "", "3", "7", 20, closed},
        {"after the period: drop", past, "", "501\n7\n", "4", "7", 20, closed},
        {"before the period: select", future, "", "", "3", "7", 20, closed},
        {"before the period: drop", future, "", "501\n7\n", "4", "7", 20, closed},
        {"inside the period: select", now, "", "", "3", "7", 24, selected},
        {"inside the period: drop", now, "", "501\n7\n", "4", "7", 24, dropped},
        {"a drop outside the period is refused after its own check", past, "", "", "4", "7", 20,
         "这门课程您未选修，按任意键返回选课界面"},
        {"the select's own checks come first", past, "7\n0\n", "501\n7\n", "3", "7", 20,
         "这门课程您已选修，按任意键返回选课界面"},
        {"the period before the seats", past, "7\n0\n", "", "3", "7", 20, closed},
        {"the seats before the ceiling", "max_credits = 1\n", "7\n0\n", "", "3", "7", 21, full},
        {"over the ceiling", "max_credits = 6\n", "", "501\n10\n", "3", "7", 20, ceiling},
        {"up to the ceiling", "max_credits = 7\n", "", "501\n10\n", "3", "7", 24, selected},
        {"a course selected twice by hand counts once", "max_credits = 7\n", "", "501\n10\n501\n010\n", "3", "7", 24,
         selected},
        {"a selected course gone from the catalogue counts nothing", "max_credits = 3\n", "", "501\n99\n", "3", "7", 24,
         selected},
        {"no ceiling", "", "", "501\n10\n501\n20\n", "3", "7", 24, selected},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        o.files = {{"class.txt", catalogue}, {"user.txt", accounts}};
        if (!c.seats.empty()) o.files["seats.txt"] = c.seats;
        if (!c.choices.empty()) o.files["choise.txt"] = c.choices;
        o.conf = c.conf;
        Qxm q(o);
        ASSERT_TRUE(q.to_choise());
        ASSERT_TRUE(q.pick(c.item, c.typed, c.blanks, c.message));
        const std::string left = c.message == selected ? c.choices + "501\n" + c.typed + "\n"
                                 : c.message == dropped ? ""
                                 : c.choices.empty()    ? "<missing>"
                                                        : c.choices;
        EXPECT_EQ(q.file("choise.txt"), left);
        EXPECT_EQ(q.file("seats.txt"), c.seats.empty() ? "<missing>" : c.seats);
    }
}

// A drop frees its seat at once; querying and "my courses" stay open
// outside the period.
TEST(Rules, ADropFreesItsSeatAndTheListsStayOpen) {
    Options o;
    o.files = {{"class.txt", catalogue}, {"user.txt", accounts}, {"seats.txt", "7\n1\n"}, {"choise.txt", "501\n7\n"}};
    Qxm q(o);
    ASSERT_TRUE(q.to_choise());
    ASSERT_TRUE(q.pick("4", "7", 24, dropped));
    q.write_file("choise.txt", q.file("choise.txt") + "502\n10\n");
    ASSERT_TRUE(q.pick("3", "7", 24, selected));
    q.write_file("choise.txt", q.file("choise.txt") + "503\n7\n");  // by hand: one over
    ASSERT_TRUE(q.pick("4", "7", 24, dropped));
    ASSERT_TRUE(q.pick("3", "7", 21, full));  // 503's is the one seat

    Options later = o;
    later.conf = "closes = 2000-01-01 00:00\n";
    Qxm l(later);
    ASSERT_TRUE(l.to_choise());
    l.send("2");  // my courses
    EXPECT_TRUE(l.wait_until([&] { return l.dump().find("C语言") != std::string::npos; }, "my courses"));
}

// ---- the registrar's spreadsheet ----------------------------------------

namespace {

struct Result {
    std::string out, err;
    int status = -1;
};

// Runs `sh -c` on `command` in the current folder, with the program as $QXM.
Result run(const std::string &command) {
    std::string cmd = "QXM='" QXM_BINARY "' sh -c '" + command + "' >out.txt 2>err.txt";
    int status = std::system(cmd.c_str());
    Result r{slurp("out.txt"), slurp("err.txt"), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    std::remove("out.txt");
    std::remove("err.txt");
    return r;
}

const std::string heading = "课程编号,课程名称,课程性质,总学时,授课学时,实验或上机学时,学分,开课日期";

}  // namespace

// A table of rows: a good one is added or changed; one bad row anywhere
// and nothing is written, every fault named by row and column.
TEST(ImportCourses, EveryRowIsCheckedBeforeAnythingIsWritten) {
    TempDir temp;
    const std::string before = catalogue;
    spit("class.txt", before);
    spit("seats.txt", "10\n5\n");
    struct Row {
        std::string row, fault;  // the fault as reported for row 3 ("" none)
    } rows[] = {
        {"11,数据结构,必修课,48,32,16,3,2025.02", ""},
        {"0011,数据结构,必修课,048,32,16,3,2025.00", ""},  // kept as typed
        {"12,离散数学,公共课,32,32,0,2,2025.02", ""},
        {"12a,离散数学,公共课,32,32,0,2,2025.02", "3:1: 课程编号 '12a' is not a number of 1 to 9 digits"},
        {"1234567890,离散数学,公共课,32,32,0,2,2025.02", "3:1: 课程编号 '1234567890' is not a number of 1 to 9 digits"},
        {"13,,公共课,32,32,0,2,2025.02", "3:2: 课程名称 is empty"},
        {"13,离散 数学,公共课,32,32,0,2,2025.02", "3:2: 课程名称 '离散 数学' holds a blank"},
        {"13,一二三四五六七八九十,公共课,32,32,0,2,2025.02", "3:2: 课程名称 '一二三四五六七八九十' is longer than 19 bytes"},
        {"13,x,实验课,32,32,0,2,2025.02", "3:3: 课程性质 '实验课' is not 公共课, 必修课 or 选修课"},
        {"13,x,公共课,32,30,0,2,2025.02", "3:4: 总学时 32 is not 授课学时 30 plus 实验或上机学时 0"},
        {"13,x,公共课,32,32,-0,2,2025.02", "3:6: 实验或上机学时 '-0' is not a number of 1 to 9 digits"},
        {"13,x,公共课,32,32,0,3a,2025.02", "3:7: 学分 '3a' is not a number of 1 to 9 digits"},
        {"13,x,公共课,32,32,0,2,2025.13", "3:8: 开课日期 '2025.13' is not a date such as 2024.09 (a month up to 12)"},
        {"13,x,公共课,32,32,0,2,2025-02", "3:8: 开课日期 '2025-02' is not a date such as 2024.09 (a month up to 12)"},
        {"13,x,公共课,32,32,0,2,2025.1", "3:8: 开课日期 '2025.1' is not a date such as 2024.09 (a month up to 12); a cell of "
                                         "numbers keeps 2025.10 as 2025.1: store the column as text and type the dates again"},
        {"07,x,公共课,32,32,0,2,2025.02", "3:1: 课程编号 '07' is there again (first on row 2)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.row);
        spit("class.txt", before);
        // Row 2 changes course 7; row 3 is the case; row 4 is good again.
        spit("list.csv", heading + "\n7,C语言程序设计,选修课,48,32,16,3,2024.09\n" + r.row + "\n20,体育,公共课,32,0,32,1,2024.09\n");
        Result res = run("$QXM --import-courses list.csv");
        if (r.fault.empty()) {
            EXPECT_EQ(res.status, 0) << res.out << res.err;
            std::string num = r.row.substr(0, r.row.find(','));
            auto field = [&](int k) {
                std::size_t at = 0;
                for (int i = 0; i < k; ++i) at = r.row.find(',', at) + 1;
                return r.row.substr(at, r.row.find(',', at) - at);
            };
            EXPECT_EQ(res.out, "added " + num + " " + field(1) + "\nchanged 7 C语言程序设计\nlist.csv: 1 added, 1 changed, 1 as they were\n");
            EXPECT_EQ(slurp("class.txt"), course("7", "C语言程序设计", "选修课", "48", "32", "16", "3", "2024.09") +
                                              course("10", "高等数学", "必修课", "64", "48", "16", "4", "2024.09") +
                                              course("20", "体育", "公共课", "32", "0", "32", "1", "2024.09") +
                                              course(num, field(1), field(2), field(3), field(4), field(5), field(6), field(7)));
        } else {
            EXPECT_EQ(res.status, 1);
            EXPECT_EQ(res.out, "list.csv:" + r.fault + "\nlist.csv: nothing imported\n");
            EXPECT_EQ(slurp("class.txt"), before);
        }
        EXPECT_EQ(slurp("seats.txt"), "10\n5\n");  // no seats column: the seats as they were
    }

    // Every fault of every row, in row order; a missing column; files that
    // cannot be read at all.
    spit("list.csv", "课程编号,课程名称,学分,开课日期,总学时,授课学时,实验或上机学时\n"
                     "x,a,b,c,1,1,1\n");
    Result missing = run("$QXM --import-courses list.csv");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "list.csv:1: no column headed 课程性质\nlist.csv: nothing imported\n");
    spit("list.csv", heading + ",名额\n"
                     "x,a,必修课,1,1,1,1,2024.09,\n"
                     "30,b,必修课,2,1,1,b,2024.9,3x\n");
    Result many = run("$QXM --import-courses list.csv");
    EXPECT_EQ(many.status, 1);
    EXPECT_EQ(many.out, "list.csv:2:1: 课程编号 'x' is not a number of 1 to 9 digits\n"
                        "list.csv:2:4: 总学时 1 is not 授课学时 1 plus 实验或上机学时 1\n"
                        "list.csv:3:7: 学分 'b' is not a number of 1 to 9 digits\n"
                        "list.csv:3:8: 开课日期 '2024.9' is not a date such as 2024.09 (a month up to 12)\n"
                        "list.csv:3:9: 名额 '3x' is not a number of 1 to 9 digits (or empty, for no limit)\n"
                        "list.csv: nothing imported\n");
    EXPECT_EQ(slurp("class.txt"), before);
    EXPECT_EQ(run("$QXM --import-courses none.csv").status, 2);
    std::filesystem::create_directory("folder.csv");
    Result folder = run("$QXM --import-courses folder.csv");
    EXPECT_EQ(folder.status, 2);
    const passwd *reader = getpwuid(geteuid());  // the account named, the service's under the service
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(folder.err, "qxm: folder.csv: cannot be read (not a regular file that the account '" + std::string(reader->pw_name) +
                              "' may read, or over 1 GiB)\n");
    spit("open.csv", heading + "\n\"7,x\n");
    EXPECT_EQ(run("$QXM --import-courses open.csv").status, 2);
    spit("broken.xlsx", "PK\x03\x04 not really");
    spit("text.XLSX", heading + "\n");
    for (const char *name : {"broken.xlsx", "text.XLSX"}) {
        Result broken = run(std::string("$QXM --import-courses ") + name);
        EXPECT_EQ(broken.status, 2);
        EXPECT_EQ(broken.err.rfind("qxm: " + std::string(name) + ": cannot be read as a workbook: ", 0), 0u) << broken.err;
    }
    EXPECT_EQ(slurp("class.txt"), before);
}

// GBK and UTF-8 behind a mark read alike; the seats column sets, changes
// and lifts limits; CR LF files stay CR LF; a file's bits stay.
TEST(ImportCourses, EncodingsSeatsAndLineEnds) {
    TempDir temp;
    spit("class.txt", with_crlf(catalogue));
    chmod("class.txt", 0640);
    spit("seats.txt", with_crlf("10\n5\n20\n9\n"));
    spit("gbk.csv", gbk(heading + ",名额\r\n10,高等数学,必修课,64,48,16,4,2024.09,\r\n20,体育,公共课,32,0,32,1,2024.09,40\r\n"
                                  "30,线性代数,必修课,48,48,0,3,2025.02,30\r\n"));
    Result r = run("$QXM --import-courses gbk.csv");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "added 30 线性代数\nchanged 10 高等数学\nchanged 20 体育\ngbk.csv: 1 added, 2 changed, 0 as they were\n");
    EXPECT_EQ(slurp("class.txt"), with_crlf(catalogue + course("30", "线性代数", "必修课", "48", "48", "0", "3", "2025.02")));
    EXPECT_EQ(slurp("seats.txt"), with_crlf("20\n40\n30\n30\n"));
    struct stat st;
    ASSERT_EQ(stat("class.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    spit("marked.csv", "\xef\xbb\xbf" + heading + ",名额\n30,线性代数,必修课,48,48,0,3,2025.02,30\n");
    Result again = run("$QXM --import-courses marked.csv");
    EXPECT_EQ(again.out, "marked.csv: 0 added, 0 changed, 1 as they were\n");
    spit("emoji.csv", heading + "\n31,\xf0\x9f\x98\x80,必修课,48,48,0,3,2025.02\n");
    Result emoji = run("$QXM --import-courses emoji.csv");
    EXPECT_EQ(emoji.status, 1);
    EXPECT_EQ(emoji.out, "emoji.csv:2:2: holds a character that GBK cannot show\nemoji.csv: nothing imported\n");
}

// The export's course list, edited in a spreadsheet, goes straight back in:
// as CSV and as the workbook, its extra columns passed over, numbers as a
// spreadsheet stores them, a date cell refused.
TEST(ImportCourses, ExportEditImportRoundTrip) {
    TempDir temp;
    spit("class.txt", catalogue + course("30", "=SUM(1)", "公共课", "8", "8", "0", "2", "2020.10"));
    spit("user.txt", accounts);
    spit("choise.txt", "501\n7\n502\n7\n");
    spit("seats.txt", "7\n30\n");
    ASSERT_EQ(run("$QXM --export out").status, 0);
    const std::string exported = slurp("class.txt");
    // Unchanged, the list changes nothing, from either file.
    for (const char *file : {"out/courses.csv", "out/lists.xlsx"}) {
        Result r = run(std::string("$QXM --import-courses ") + file);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, std::string(file) + ": 0 added, 0 changed, 4 as they were\n");
        EXPECT_EQ(slurp("class.txt"), exported);
        EXPECT_EQ(slurp("seats.txt"), "7\n30\n");
    }
    // One name changed, one course added, course 10 given 5 seats; then the
    // same edit in the workbook, numbers stored as numbers.
    spit("edit.py", R"(import csv, sys, openpyxl, datetime
rows = list(csv.reader(open("out/courses.csv", encoding="utf-8-sig", newline="")))
head = rows[0]
rows[1][head.index("课程名称")] = "C语言程序设计"
rows[2][head.index("名额")] = "5"
rows.append(["11", "数据结构", "必修课", "48", "32", "16", "3", "2025.02", "0", "", ""])
if sys.argv[1] == "csv":
    csv.writer(open("edited.csv", "w", encoding="utf-8-sig", newline="")).writerows(rows)
else:
    book = openpyxl.Workbook()
    sheet = book.active
    for r in rows:
        sheet.append([int(v) if v.isdigit() and v[0] != "0" and "." not in v else v for v in r])
    if sys.argv[1] == "date":
        sheet["H3"].value = datetime.date(2024, 9, 1)
    book.save("edited.xlsx")
)");
    for (const char *kind : {"csv", "xlsx"}) {
        SCOPED_TRACE(kind);
        spit("class.txt", exported);
        spit("seats.txt", "7\n30\n");
        Result edit = run(std::string("/usr/bin/python3 edit.py ") + kind);
        ASSERT_EQ(edit.status, 0) << edit.err;
        Result r = run(std::string("$QXM --import-courses edited.") + kind);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "added 11 数据结构\nchanged 7 C语言程序设计\nchanged 10 高等数学\nedited." + std::string(kind) +
                             ": 1 added, 2 changed, 2 as they were\n");
        EXPECT_EQ(slurp("class.txt"), course("7", "C语言程序设计", "选修课", "48", "32", "16", "3", "2024.09") +
                                          course("10", "高等数学", "必修课", "64", "48", "16", "4", "2024.09") +
                                          course("20", "体育", "公共课", "32", "0", "32", "1", "2024.09") +
                                          course("30", "=SUM(1)", "公共课", "8", "8", "0", "2", "2020.10") +
                                          course("11", "数据结构", "必修课", "48", "32", "16", "3", "2025.02"));
        EXPECT_EQ(slurp("seats.txt"), "7\n30\n10\n5\n");
    }
    spit("class.txt", exported);
    ASSERT_EQ(run("/usr/bin/python3 edit.py date").status, 0);
    Result date = run("$QXM --import-courses edited.xlsx");
    EXPECT_EQ(date.status, 1);
    EXPECT_EQ(date.out, "edited.xlsx:3:8: 开课日期: a date cell; type the date as text, such as 2024.09\n"
                        "edited.xlsx: nothing imported\n");
    EXPECT_EQ(slurp("class.txt"), exported);
}
