// The registrar's desk on both backends: a course removed, the
// administrator's enrolments past the rules and --check's word on them, the
// class list and a student's courses against --export; each tool's output,
// refusals and exit status, and nothing changed by one killed as it waits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef QXM_POSTGRES
#include "pg_cluster.h"
#endif
#include "qxm_screen.h"
#include "temp_dir.h"

using namespace qxm_test;

namespace {

struct Outcome {
    std::string out, err;
    int status = -1;
};

const std::string catalogue = course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09") +
                              course("105", "数据结构", "必修课", "64", "48", "16", "4", "2024.09") +
                              course("20", "体育", "公共课", "32", "0", "32", "1", "2024.09");
const std::string accounts = gbk("501\npw\n甲\n502\npw\n乙\n503\npw\n丙\n504\npw\n丁\n");
// 105 full (two seats), 7 with room; 504 holds nothing.
const std::string chosen = "501\n105\n502\n7\n502\n105\n501\n20\n";
const std::string seats = "105\n2\n7\n30\n";

// A data folder on the files, or a qxm.conf naming a database the same
// files were imported into. The period is over and the ceiling low: an
// enrolment passes both.
class Desk : public ::testing::TestWithParam<bool> {
protected:
    TempDir temp;
    const std::string dir = (std::filesystem::current_path() / "data").string();
#ifdef QXM_POSTGRES
    std::unique_ptr<TestDatabase> db;
#endif
    bool pg() const { return GetParam(); }

    void SetUp() override {
        std::filesystem::create_directory(dir);
        std::string conf = admin_conf("123456", "s3cret!") + "closes = 2000-01-01 00:00\nmax_credits = 4\n";
        const std::vector<std::pair<std::string, std::string>> files = {
            {"class.txt", catalogue}, {"user.txt", accounts}, {"choise.txt", chosen}, {"seats.txt", seats}};
        std::string seed = dir;
        if (pg()) {
#ifdef QXM_POSTGRES
            ASSERT_TRUE(cluster_given()) << no_cluster;
            db = std::make_unique<TestDatabase>();
            conf += "store = " + db->conninfo + "\n";
            seed = (std::filesystem::current_path() / "seed").string();
            std::filesystem::create_directory(seed);
#else
            GTEST_SKIP() << "this build has no PostgreSQL backend";
#endif
        }
        for (const auto &[name, bytes] : files) spit(seed + "/" + name, bytes);
        spit(dir + "/qxm.conf", conf);
        if (pg()) {
            Outcome r = qxm("--import '" + seed + "'");
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    Outcome qxm(const std::string &args) {
        std::string cmd = "cd '" + dir + "' && LANG=C.UTF-8 '" QXM_BINARY "' " + args + " </dev/null >../out.txt 2>../err.txt";
        int status = std::system(cmd.c_str());
        Outcome r{slurp(dir + "/../out.txt"), slurp(dir + "/../err.txt"), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        std::filesystem::remove(dir + "/../out.txt");
        std::filesystem::remove(dir + "/../err.txt");
        return r;
    }
    // A store's file as it stands (dumped from the database).
    std::string file(const std::string &name) {
        if (!pg()) return slurp(dir + "/" + name);
        static int n = 0;
        std::string to = (std::filesystem::current_path() / ("dump" + std::to_string(n++))).string();
        Outcome r = qxm("--dump '" + to + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        return slurp(to + "/" + name);
    }
    // qxm.conf with the administrator and `rules` in place of the fixture's
    // period and ceiling, on the same store.
    void settle(const std::string &rules) {
        const std::string conf = slurp(dir + "/qxm.conf");
        spit(dir + "/qxm.conf", admin_conf("123456", "s3cret!") + rules + (pg() ? conf.substr(conf.find("store = ")) : ""));
    }
    // Each command refused with its exit status and its words, printing nothing else.
    struct Refused {
        const char *args;
        int status;
        std::string err;
    };
    void refuses(const std::vector<Refused> &cases) {
        for (const Refused &c : cases) {
            Outcome o = qxm(c.args);
            EXPECT_EQ(o.status, c.status) << c.args;
            EXPECT_EQ(o.err, c.err) << c.args;
            EXPECT_EQ(o.out, "") << c.args;
        }
    }
    // What --check says of seats.txt, and its status.
    std::pair<std::string, int> seats_checked() {
        Outcome r = qxm("--check");
        std::string said;
        for (std::size_t at = 0; (at = r.out.find("seats.txt", at)) != std::string::npos; at = r.out.find('\n', at))
            said += r.out.substr(at, r.out.find('\n', at) + 1 - at);
        return {said, r.status};
    }
};

}  // namespace

TEST_P(Desk, ARemovedCourseTakesItsSeatsAndSelectionsWithIt) {
    Outcome r = qxm("--remove-course 0105");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed 105 数据结构 with 2 selections\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(file("class.txt"), course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09") +
                                     course("20", "体育", "公共课", "32", "0", "32", "1", "2024.09"));
    EXPECT_EQ(file("choise.txt"), "502\n7\n501\n20\n");
    EXPECT_EQ(file("seats.txt"), "7\n30\n");
    EXPECT_EQ(seats_checked(), std::make_pair(std::string("seats.txt: fine\n"), 0));

    refuses({
        {"--remove-course 105", 1, "qxm: no course 105 in the catalogue; nothing removed\n"},
        {"--remove-course 9", 1, "qxm: no course 9 in the catalogue; nothing removed\n"},
        {"--remove-course x", 2, "qxm: option '--remove-course' needs a course number; see qxm --help\n"},
        {"--remove-course", 2, "qxm: option '--remove-course' needs a course number; see qxm --help\n"},
        {"--remove-course 1234567890", 2, "qxm: option '--remove-course' needs a course number; see qxm --help\n"},
        {"--remove-course 7 --class 7", 2, "qxm: --remove-course and --class go one at a time\n"},
        {"--remove-course 7 --check", 2,
         "qxm: --remove-course goes alone, without --check, --export, --import, --import-courses, --dump, --set-admin or --journal\n"},
    });
    EXPECT_EQ(file("choise.txt"), "502\n7\n501\n20\n");
    EXPECT_EQ(qxm("--remove-course 20").out, "removed 20 体育 with 1 selection\n");
}

// An enrolment passes the full course, the closed period and the ceiling;
// --check names it and finds no fault; --unenroll takes it back.
TEST_P(Desk, AnEnrolmentPassesTheRulesAndTheCheckNamesIt) {
    Outcome r = qxm("--enroll 503 105");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "enrolled 503 in 105 数据结构: 3 selections for its 2 seats\n");
    EXPECT_EQ(file("choise.txt"), chosen + "503\n105\n");
    EXPECT_EQ(qxm("--enroll 501 7").out, "enrolled 501 in 7 C语言: 2 selections for its 30 seats\n");  // 4 + 1 + 3 credits
    EXPECT_EQ(file("overrides.txt"), "503\n105\n501\n7\n");  // a dump of the database holds them too
    EXPECT_EQ(seats_checked(),
              std::make_pair(std::string("seats.txt:2: course 105 is selected by 3, over its 2 seats through the "
                                         "administrator's enrolment of 503\n"),
                             0));

    refuses({
        {"--enroll 509 105", 1, "qxm: no account 509; nobody enrolled\n"},
        {"--enroll 503 106", 1, "qxm: no course 106 in the catalogue; nobody enrolled\n"},
        {"--enroll 503 0105", 1, "qxm: account 503 has selected course 105 already\n"},
        {"--enroll 503", 2, "qxm: option '--enroll' needs an account number and a course number; see qxm --help\n"},
        {"--enroll=503 105", 2, "qxm: option '--enroll' needs an account number and a course number; see qxm --help\n"},
        {"--unenroll 504 105", 1, "qxm: account 504 has not selected course 105\n"},
    });
    EXPECT_EQ(file("choise.txt"), chosen + "503\n105\n501\n7\n");

    // A selection past the seats that nobody enrolled is a fault, and says
    // which of them the administrator placed.
    r = qxm("--unenroll 501 105");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "unenrolled 501 from 105 数据结构\n");
    EXPECT_EQ(qxm("--enroll 501 105").status, 0);
    EXPECT_EQ(seats_checked(),
              std::make_pair(std::string("seats.txt:2: course 105 is selected by 3, over its 2 seats through the "
                                         "administrator's enrolments of 501, 503\n"),
                             0));
    EXPECT_EQ(qxm("--unenroll 503 105").status, 0);
    EXPECT_EQ(qxm("--unenroll 501 105").status, 0);
    EXPECT_EQ(file("choise.txt"), "502\n7\n502\n105\n501\n20\n501\n7\n");
    EXPECT_EQ(seats_checked(), std::make_pair(std::string("seats.txt: fine\n"), 0));
    // The enrolments go with their course.
    EXPECT_EQ(qxm("--enroll 504 105").status, 0);
    EXPECT_EQ(qxm("--enroll 503 105").status, 0);
    EXPECT_EQ(qxm("--remove-course 105").out, "removed 105 数据结构 with 3 selections\n");
    EXPECT_EQ(seats_checked(), std::make_pair(std::string("seats.txt: fine\n"), 0));
    if (!pg()) {
        EXPECT_EQ(slurp(dir + "/overrides.txt"), "501\n7\n");  // the one left, as choise.txt holds them
    }
}

// A student's own drop of a course the administrator placed them in takes
// the enrolment with it: a later select of theirs is their own, and --check
// no longer counts it among the administrator's.
TEST_P(Desk, AStudentsDropTakesTheEnrolmentWithIt) {
    settle("");  // the period open, no ceiling
    ASSERT_EQ(qxm("--enroll 503 105").status, 0);  // past 105's two seats
    ASSERT_EQ(qxm("--enroll 504 7").status, 0);
    Options o;
    o.dir = dir;
    Qxm q(o);
    ASSERT_TRUE(q.to_choise("503"));
    ASSERT_TRUE(q.pick("4", "105", 24, "退订成功，按任意键返回选课界面"));
    EXPECT_EQ(file("overrides.txt"), "504\n7\n");
    ASSERT_EQ(qxm("--unenroll 502 105").status, 0);  // a seat free
    ASSERT_TRUE(q.pick("3", "105", 24, "选修成功，按任意键返回选课界面"));
    ASSERT_EQ(qxm("--enroll 504 105").status, 0);
    EXPECT_EQ(file("overrides.txt"), "504\n7\n504\n105\n");
    EXPECT_EQ(seats_checked(),
              std::make_pair(std::string("seats.txt:2: course 105 is selected by 3, over its 2 seats through the "
                                         "administrator's enrolment of 504\n"),
                             0));
}

#ifdef QXM_POSTGRES
// The enrolments go into a database with --import and come out with
// --dump: a folder of either moved into an empty database keeps them.
TEST_P(Desk, TheEnrolmentsMoveWithImportAndDump) {
    if (!cluster_given()) GTEST_SKIP() << no_cluster;
    ASSERT_EQ(qxm("--enroll 503 105").status, 0);
    std::string from = dir;
    if (pg()) {
        from = (std::filesystem::current_path() / "dumped").string();
        ASSERT_EQ(qxm("--dump '" + from + "'").status, 0);
    }
    EXPECT_EQ(slurp(from + "/overrides.txt"), "503\n105\n");
    TestDatabase other;
    const std::string there = (std::filesystem::current_path() / "other").string();
    std::filesystem::create_directory(there);
    spit(there + "/qxm.conf", admin_conf("123456", "s3cret!") + "store = " + other.conninfo + "\n");
    std::string cmd = "cd '" + there + "' && '" QXM_BINARY "' --import '" + from + "' >out.txt && '" QXM_BINARY "' --check >>out.txt";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string out = slurp(there + "/out.txt");
    EXPECT_NE(out.find("and 5 selections (and 2 courses' seats) (1 of them the administrator's enrolments)"), std::string::npos) << out;
    EXPECT_NE(out.find("seats.txt:2: course 105 is selected by 3, over its 2 seats through the administrator's enrolment of 503\n"),
              std::string::npos)
        << out;
}
#endif

// --class and --student say what --export's lists say, as tables.
TEST_P(Desk, TheClassListAndAStudentsCoursesAgreeWithTheExport) {
    Outcome c = qxm("--class 105");
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "105 数据结构: 2 students\n"
                     "账号  真实姓名\n"
                     "501   甲\n"
                     "502   乙\n");
    Outcome s = qxm("--student 501");
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, "501 甲: 2 courses, 5 credits\n"
                     "课程编号  课程名称  总学时  学分\n"
                     "105       数据结构  64      4\n"
                     "20        体育      32      1\n"
                     "          合计      96      5\n");
    EXPECT_EQ(qxm("--student 504").out, "504 丁: 0 courses, 0 credits\n课程编号  课程名称  总学时  学分\n          合计      0       0\n");
    EXPECT_EQ(qxm("--class 20").out, "20 体育: 1 student\n账号  真实姓名\n501   甲\n");

    const std::string lists = (std::filesystem::current_path() / "lists").string();
    ASSERT_EQ(qxm("--export '" + lists + "'").status, 0);
    const std::string selections = slurp(lists + "/selections.csv"), students = slurp(lists + "/students.csv");
    EXPECT_NE(selections.find("\r\n105,数据结构,501,甲\r\n"), std::string::npos) << selections;
    EXPECT_NE(selections.find("\r\n105,数据结构,502,乙\r\n"), std::string::npos) << selections;
    EXPECT_NE(students.find("\r\n501,甲,105 数据结构、20 体育,2,96,5\r\n"), std::string::npos) << students;

    for (const char *args : {"--class 9", "--student 509"}) {
        Outcome o = qxm(args);
        EXPECT_EQ(o.status, 1) << args;
        EXPECT_EQ(o.err, std::string(args[2] == 'c' ? "qxm: no course 9 in the catalogue\n" : "qxm: no account 509\n"));
    }
    // In a GBK locale, as the reports are.
    ASSERT_EQ(std::system(("cd '" + dir + "' && LANG=zh_CN.GBK '" QXM_BINARY "' --class 20 >gbk.txt").c_str()), 0);
    EXPECT_EQ(slurp(dir + "/gbk.txt"), gbk("20 体育: 1 student\n账号  真实姓名\n501   甲\n"));
}

// With the journal on, each change of the desk and each refusal has its line.
TEST_P(Desk, TheJournalHasALineForEachChangeAndRefusal) {
    spit(dir + "/qxm.conf", slurp(dir + "/qxm.conf") + "journal = on\n");
    for (const char *args : {"--enroll 503 105", "--enroll 509 105", "--enroll 503 105", "--unenroll 503 105", "--unenroll 503 105",
                             "--remove-course 105", "--remove-course 105"})
        qxm(args);
    std::string lines;
    if (!pg()) {
        std::istringstream in(slurp(dir + "/journal.txt"));
        std::string line;
        std::getline(in, line);  // the fields' names
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            for (std::size_t at = 0;; at = line.find('\t', at) + 1) {
                f.push_back(line.substr(at, line.find('\t', at) - at));
                if (line.find('\t', at) == std::string::npos) break;
            }
            ASSERT_EQ(f.size(), 7u) << line;
            lines += f[1] + " " + f[2] + " " + f[3] + " " + f[4] + "\n";
        }
    } else {
#ifdef QXM_POSTGRES
        lines = db->value("SELECT string_agg(event || ' ' || account || ' ' || course || ' ' || outcome || E'\\n', '' ORDER BY seq)"
                          " FROM qxm_journal");
#endif
    }
    EXPECT_EQ(lines, "enroll 503 105 done\n"
                     "enroll 509 105 not-held\n"
                     "enroll 503 105 held\n"
                     "unenroll 503 105 done\n"
                     "unenroll 503 105 not-held\n"
                     "remove-course 123456 105 done\n"
                     "remove-course 123456 105 not-held\n");
}

namespace {

// A part of a workbook (a zip), read back with Python's zipfile: its text,
// or "<missing>".
std::string part(const std::string &book, const std::string &name) {
    const std::string out = book + "." + std::to_string(std::hash<std::string>{}(name)) + ".part";
    std::string cmd = "python3 -c 'import sys, zipfile\ntry: sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))\n"
                      "except KeyError: sys.exit(3)' '" + book + "' '" + name + "' >'" + out + "'";
    std::string text = std::system(cmd.c_str()) == 0 ? slurp(out) : "<missing>";
    std::filesystem::remove(out);
    return text;
}

// What a chart's XML says, in order: its kind and direction, and each
// series as its name's cell, its categories' cells and its values' cells,
// with the values cached.
std::string chart_of(const std::string &xml) {
    auto all = [&](const std::string &open, const std::string &close, const std::string &in) {
        std::vector<std::string> found;
        for (std::size_t at = 0; (at = in.find(open, at)) != std::string::npos;) {
            at += open.size();
            found.push_back(in.substr(at, in.find(close, at) - at));
        }
        return found;
    };
    std::string said;
    for (const char *kind : {"barChart", "lineChart", "pieChart"})
        if (xml.find(std::string("<c:") + kind + ">") != std::string::npos) said += kind;
    for (const std::string &dir : all("<c:barDir val=\"", "\"", xml)) said += " " + dir;
    for (const std::string &ser : all("<c:ser>", "</c:ser>", xml)) {
        said += "\n";
        for (const std::string &f : all("<c:f>", "</c:f>", ser)) said += f + " ";
        for (const std::string &v : all("<c:v>", "</c:v>", ser.substr(ser.find("<c:val>")))) said += v + ",";
    }
    return said;
}

}  // namespace

// lists.xlsx charts each course with seats, its selections against its
// seats, over cells of a sheet of their own; without seats, none.
TEST_P(Desk, TheWorkbookChartsTheSeats) {
    const std::string lists = (std::filesystem::current_path() / "lists").string();
    Outcome r = qxm("--export '" + lists + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("lists.xlsx (the three lists as its sheets, and the chart of the seats)\n"), std::string::npos) << r.out;
    const std::string book = lists + "/lists.xlsx";
    EXPECT_EQ(chart_of(part(book, "xl/charts/chart1.xml")),
              "barChart col\n"
              "'图表'!$B$1 '图表'!$A$2:$A$3 '图表'!$B$2:$B$3 1,2,\n"
              "'图表'!$C$1 '图表'!$A$2:$A$3 '图表'!$C$2:$C$3 30,2,");
    EXPECT_EQ(part(book, "xl/charts/chart2.xml"), "<missing>");
    const std::string drawing = part(book, "xl/drawings/drawing1.xml");
    EXPECT_NE(drawing.find("<xdr:from><xdr:col>8</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>0</xdr:row>"), std::string::npos) << drawing;
    EXPECT_NE(drawing.find("r:id=\"rId1\""), std::string::npos) << drawing;
    EXPECT_NE(part(book, "xl/drawings/_rels/drawing1.xml.rels").find("Target=\"../charts/chart1.xml\""), std::string::npos);
    EXPECT_NE(part(book, "xl/workbook.xml").find("<sheet name=\"图表\" sheetId=\"4\""), std::string::npos);
    EXPECT_NE(part(book, "xl/sharedStrings.xml").find("<t>105 数据结构</t>"), std::string::npos);

    // No seats: the workbook of the three lists alone.
    spit(dir + "/seats.txt", "");
    if (pg()) {
#ifdef QXM_POSTGRES
        db->value("DELETE FROM qxm_seats");
#endif
    }
    ASSERT_EQ(qxm("--export '" + lists + "'").status, 0);
    EXPECT_EQ(part(book, "xl/charts/chart1.xml"), "<missing>");
    EXPECT_EQ(part(book, "xl/drawings/drawing1.xml"), "<missing>");
}

// With the journal on, a second chart: the selects done in each hour of
// the period, from the journal's lines (UTC) in the period's local hours.
TEST(Workbook, WithTheJournalTheSelectsOfEachHour) {
    TempDir temp;
    const std::string dir = std::filesystem::current_path().string();
    spit(dir + "/class.txt", catalogue);
    spit(dir + "/user.txt", accounts);
    spit(dir + "/qxm.conf", "journal = on\nopens = 2027-01-10 09:00\ncloses = 2027-01-10 12:00\n");
    auto line = [](const char *at, const char *event, const char *outcome) {
        return std::string(at) + "\t" + event + "\t501\t7\t" + outcome + "\t-\t-\n";
    };
    spit(dir + "/journal.txt", "time\tevent\taccount\tcourse\toutcome\tfrom\tuser\n" +
                                   line("2027-01-10T08:59:59.000000Z", "select", "closed") +
                                   line("2027-01-10T09:05:00.000000Z", "select", "done") +
                                   line("2027-01-10T09:59:59.999999Z", "select", "done") +
                                   line("2027-01-10T10:30:00.000000Z", "select", "full") +
                                   line("2027-01-10T10:31:00.000000Z", "drop", "done") +
                                   line("2027-01-10T11:00:00.000000Z", "select", "done"));
    ASSERT_EQ(std::system("TZ=UTC '" QXM_BINARY "' --export out >/dev/null"), 0);
    EXPECT_EQ(chart_of(part(dir + "/out/lists.xlsx", "xl/charts/chart1.xml")),
              "barChart col\n'图表'!$F$1 '图表'!$E$2:$E$4 '图表'!$F$2:$F$4 2,0,1,");
    EXPECT_NE(part(dir + "/out/lists.xlsx", "xl/sharedStrings.xml").find("<t>01-10 11:00</t>"), std::string::npos);
}

// --watch in the pseudo-terminal: the bars and figures after a student's
// select and refusal, the sessions open as one comes and is killed, a
// resize, and q, which leaves the terminal as it was.
TEST_P(Desk, TheWatchShowsTheMorning) {
    settle("journal = on\ncloses = 2999-01-01 00:00\n");
    Options o;
    o.dir = dir;
    o.args = {"--watch"};
    Qxm watch(o);
    // 105 full (2 of 2), 7 one of 30; 20 has no seats, and no bar.
    ASSERT_TRUE(watch.wait_text(0, 3, "105       数据结构         [########################################] 2/2"));
    EXPECT_EQ(watch.row(4), "7         C语言            [##......................................] 1/30");
    EXPECT_EQ(watch.row(5), "");
    EXPECT_EQ(watch.row(1).substr(0, 24), "period: open, closes in ");
    EXPECT_EQ(watch.attr(27, 3), 12);  // full: light red
    EXPECT_EQ(watch.attr(27, 4), 10);
    ASSERT_TRUE(watch.wait_until([&] { return watch.row(1).find("sessions open: 0") != std::string::npos; }, "no session"));
    EXPECT_EQ(watch.row(12), "a minute over the last hour, now at the right (the journal)");
    EXPECT_FALSE(watch.cursor_visible());

    Options student;
    student.dir = dir;
    auto session = std::make_unique<Qxm>(student);
    ASSERT_TRUE(session->to_choise("503"));
    ASSERT_TRUE(session->pick("3", "7", 24, "选修成功，按任意键返回选课界面"));
    ASSERT_TRUE(session->pick("3", "105", 21, "该课程名额已满，按任意键返回选课界面"));
    ASSERT_TRUE(watch.wait_text(0, 4, "7         C语言            [###.....................................] 2/30"));
    ASSERT_TRUE(watch.wait_row(15, "selects     1" + std::string(61, ' ') + "#"));
    EXPECT_EQ(watch.row(13), "   most 1" + std::string(65, ' ') + "#");
    EXPECT_EQ(watch.row(19), "drops       0");
    EXPECT_EQ(watch.row(23), "refusals    1" + std::string(61, ' ') + "#");
    ASSERT_TRUE(watch.wait_until([&] { return watch.row(1).find("sessions open: 1") != std::string::npos; }, "one session"));
    kill(session->pid(), SIGKILL);
    ASSERT_TRUE(watch.wait_until([&] { return watch.row(1).find("sessions open: 0") != std::string::npos; }, "the killed one gone"));
    session.reset();

    watch.resize(100, 40);
    ASSERT_TRUE(watch.wait_text(0, 27, "a minute over the last hour"));
    EXPECT_TRUE(watch.has_text(81, 0, "20"));  // the clock at the right edge
    EXPECT_EQ(watch.row(3), "105       数据结构         [" + std::string(58, '#') + "] 2/2");  // as wide as the window lets them
    watch.send("q");
    EXPECT_EQ(watch.wait_exit(), 0);
    EXPECT_TRUE(watch.terminal_cooked());
    EXPECT_TRUE(watch.cursor_visible());
    EXPECT_EQ(watch.row(0), "");
}

// Without the journal the view counts what it saw change; before the
// period it counts down to it; ended by a signal, it leaves the terminal
// as it was.
TEST(Watch, WithoutTheJournalBeforeThePeriodAndEndedByASignal) {
    TempDir temp;
    const std::string dir = std::filesystem::current_path().string();
    spit(dir + "/class.txt", catalogue);
    spit(dir + "/user.txt", accounts);
    spit(dir + "/choise.txt", chosen);
    spit(dir + "/seats.txt", seats);
    spit(dir + "/qxm.conf", "opens = 2999-01-01 00:00\n");
    Options o;
    o.dir = dir;
    o.args = {"--watch"};
    Qxm watch(o);
    ASSERT_TRUE(watch.wait_text(0, 12, "a minute over the last hour, now at the right (as seen here)"));
    EXPECT_EQ(watch.row(1).substr(0, 17), "period: opens in ");
    EXPECT_EQ(watch.row(23), "refusals    -");
    ASSERT_EQ(std::system(("cd '" + dir + "' && '" QXM_BINARY "' --enroll 504 7 >/dev/null").c_str()), 0);
    ASSERT_TRUE(watch.wait_text(0, 4, "7         C语言            [###.....................................] 2/30"));
    ASSERT_TRUE(watch.wait_row(15, "selects     1" + std::string(61, ' ') + "#"));
    kill(watch.pid(), SIGTERM);
    EXPECT_EQ(watch.wait_exit(), 128 + SIGTERM);
    EXPECT_TRUE(watch.terminal_cooked());
    EXPECT_TRUE(watch.cursor_visible());
}

namespace {

// Runs the program with `args` in the background; the test then holds it
// at the selections' lock and kills it there.
pid_t start(const std::string &dir, const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        std::vector<char *> argv{(char *)QXM_BINARY};
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(QXM_BINARY, argv.data());
        _exit(121);
    }
    return pid;
}

// Whether process `pid` waits for a lock the kernel lists as blocked.
bool waits_for_a_file_lock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(" " + std::to_string(pid) + " ") != std::string::npos) return true;
    return false;
}

}  // namespace

// Killed as it waits for what a session holds (kill -9, and the signal that
// ends a session), each tool leaves the records as they were.
TEST_P(Desk, AToolKilledOnTheWayChangesNothing) {
    for (int sig : {SIGKILL, SIGTERM})
        for (std::vector<std::string> args : {std::vector<std::string>{"--remove-course", "105"},
                                              {"--enroll", "504", "105"}, {"--unenroll", "501", "105"}}) {
            SCOPED_TRACE(args[0] + " killed by signal " + std::to_string(sig));
            pid_t pid = -1;
            std::function<void()> let_go;
            if (!pg()) {
                // A session's hold on the selections (the third byte of qxm.lock).
                int fd = open((dir + "/qxm.lock").c_str(), O_RDWR | O_CREAT, 0644);
                ASSERT_GE(fd, 0);
                struct flock fl{};
                fl.l_type = F_RDLCK, fl.l_whence = SEEK_SET, fl.l_start = 2, fl.l_len = 1;
                ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
                let_go = [fd] { close(fd); };
                pid = start(dir, args);
                bool waiting = false;  // seen once: the wait wakes now and then to look at the holder
                for (int i = 0; i < 30000 && !(waiting = waits_for_a_file_lock(pid)); ++i) usleep(1000);
                ASSERT_TRUE(waiting);
            } else {
#ifdef QXM_POSTGRES
                // A session's transaction that holds the selections' table.
                auto other = std::shared_ptr<PGconn>(PQconnectdb(db->conninfo.c_str()), PQfinish);
                PQclear(PQexec(other.get(), "BEGIN; LOCK TABLE qxm_selections IN ACCESS EXCLUSIVE MODE"));
                let_go = [other] { PQclear(PQexec(other.get(), "ROLLBACK")); };
                pid = start(dir, args);
                auto waiting = [&] {
                    return db->value("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid) WHERE NOT l.granted"
                                     " AND a.application_name = 'qxm'") != "0";
                };
                bool seen = false;
                for (int i = 0; i < 30000 && !(seen = waiting()); ++i) usleep(1000);
                ASSERT_TRUE(seen);
#endif
            }
            kill(pid, sig);
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            let_go();
            EXPECT_EQ(file("choise.txt"), chosen);
            EXPECT_EQ(file("class.txt"), catalogue);
            EXPECT_EQ(file("seats.txt"), seats);
            EXPECT_EQ(seats_checked(), std::make_pair(std::string("seats.txt: fine\n"), 0));
        }
}

INSTANTIATE_TEST_SUITE_P(OnFilesAndOnPostgreSQL, Desk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &on) { return on.param ? "PostgreSQL" : "Files"; });
