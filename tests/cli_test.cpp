// The command line: help, version, the data folder, the check of the files
// and the class lists exported as CSV.
#include <gtest/gtest.h>
#include <crypt.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qxm_screen.h"
#include "temp_dir.h"

using namespace qxm_test;

namespace {

// Runs the program through a shell and compares its output, error text, exit status and the files
// it leaves. `Folder` gives a test a scratch directory, `put` fills it, and `run` executes a
// command there and returns a `Result`. The exit status carries the meaning: 0 for success, 1 for
// problems found in the data, 2 for bad usage, an unreadable file or a report that could not be
// written. Expected texts are mostly compared whole, so a change of wording in the program has to
// be made here as well.
struct Result {
    std::string out, err;
    int status = -1;
};

// Runs `sh -c` on `command` in `dir`, with the program as $QXM.
Result run(const std::string &dir, const std::string &command) {
    // The command stands between single quotes, so the outer shell leaves $QXM alone and the inner
    // one expands it. For the same reason `command` must not contain a single quote. A redirection
    // inside `command` takes precedence over the two files named here.
    std::string cmd = "cd '" + dir + "' && QXM='" QXM_BINARY "' sh -c '" + command + "' >out.txt 2>err.txt";
    int status = std::system(cmd.c_str());
    // `std::system` returns a wait status, which has to be decoded; a shell ended by a signal
    // gives -1, which no test expects.
    Result r{slurp(dir + "/out.txt"), slurp(dir + "/err.txt"), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    // The captures lie in the tested folder itself. They are removed so that a comparison of the
    // folder before and after a run sees only what the program did.
    std::remove((dir + "/out.txt").c_str());
    std::remove((dir + "/err.txt").c_str());
    return r;
}

// `dir` is the working directory as it stands once `temp` has been constructed. Members are
// initialised in the order they are declared, so `temp` has to stay first.
struct Folder {
    TempDir temp;
    std::string dir = std::filesystem::current_path().string();
    void put(const std::string &name, const std::string &bytes) { spit(dir + "/" + name, bytes); }
};

const std::string two_courses = course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09") +
                                course("10", "高等数学", "必修课", "64", "48", "16", "4", "2024.09");
const std::string two_accounts = gbk("501\npw\n甲\n502\npw\n乙\n");
const std::string mark = "\xef\xbb\xbf";

}  // namespace

TEST(Options, HelpVersionAndFaults) {
    Folder f;
    for (const char *help : {"$QXM --help", "$QXM -h"}) {
        Result r = run(f.dir, help);
        EXPECT_EQ(r.status, 0);
        // `rfind` with position 0 can match only at the very start, which makes this a test for
        // the prefix.
        EXPECT_EQ(r.out.rfind("usage: qxm", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--export DIR"), std::string::npos);
    }
    Result v = run(f.dir, "$QXM --version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "qxm " QXM_VERSION "\n");
    // Each command must end with status 2, say exactly this on the error stream and print nothing
    // on standard output.
    struct Case {
        const char *command, *message;
    } faults[] = {
        {"$QXM --bogus", "qxm: unknown option '--bogus'; see qxm --help\n"},
        {"$QXM -x", "qxm: unknown option '-x'; see qxm --help\n"},
        {"$QXM --help=yes", "qxm: unknown option '--help=yes'; see qxm --help\n"},
        {"$QXM extra", "qxm: unexpected argument 'extra'; see qxm --help\n"},
        {"$QXM --export", "qxm: option '--export' needs a folder; see qxm --help\n"},
        {"$QXM -C", "qxm: option '-C' needs a folder; see qxm --help\n"},
        {"$QXM --check --export=out", "qxm: --check and --export go one at a time\n"},
        {"$QXM --data /nonexistent/qxm", "qxm: data folder '/nonexistent/qxm': No such file or directory\n"},
        {"$QXM -C /etc/hostname", "qxm: data folder '/etc/hostname' is not a folder\n"},
    };
    for (const auto &c : faults) {
        Result r = run(f.dir, c.command);
        EXPECT_EQ(r.status, 2) << c.command;
        EXPECT_EQ(r.err, c.message) << c.command;
        EXPECT_EQ(r.out, "") << c.command;
    }
}

// Each program's usage names the folder and the settings file it works on:
// the build's, the current folder; the one the package ships, the service's.
TEST(Options, HelpNamesTheFolderAndTheSettings) {
    Folder f;
    Result plain = run(f.dir, "$QXM --help");
    EXPECT_NE(plain.out.find("on the data files in the current folder\n  with the settings of qxm.conf there"),
              std::string::npos)
        << plain.out;
    Result packaged = run(f.dir, "\"" QXM_PACKAGED_BINARY "\" --help");
    EXPECT_NE(packaged.out.find("on the data files in /var/lib/qxm\n  with the settings of /etc/qxm/qxm.conf"),
              std::string::npos)
        << packaged.out;
}

TEST(Options, DataFolderIsWhereTheFilesAre) {
    Folder f;
    ASSERT_EQ(mkdir((f.dir + "/data").c_str(), 0755), 0);
    f.put("data/class.txt", two_courses + "x\n");
    // Long and short option, each with the folder as a separate word and joined on.
    for (const char *command : {"$QXM -C data --check", "$QXM --data data --check", "$QXM --data=data --check",
                                "$QXM -Cdata --check"}) {
        Result r = run(f.dir, command);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.out.find("class.txt:17: record cut short"), std::string::npos) << command << r.out;
    }
}

// Every file of the folder and its bytes.
std::map<std::string, std::string> folder_bytes(const std::string &dir) {
    std::map<std::string, std::string> files;
    // Folders get an entry too, so that even a new empty one would make the two maps differ.
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        files[e.path().string()] = e.is_directory() ? "<folder>" : slurp(e.path().string());
    return files;
}

TEST(Check, EveryProblemWithItsFileAndLine) {
    const std::string none = "<none>";  // a file taken out of the folder
    const std::string nul("\0", 1);
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;  // over the sound folder below
        std::vector<std::string> lines;  // the report's lines about these files; "fine" for the others
        int status;
    } cases[] = {
        {"fine", {}, {}, 0},
        {"an empty or wrong folder", {{"qxm.conf", none}, {"class.txt", none}, {"user.txt", none}, {"choise.txt", none}},
         {"qxm.conf: missing: no administrator can sign in (the banners show the default credits)",
          "{dir}: no data files (class.txt, user.txt, choise.txt): the wrong folder, or one not used yet; "
          "qxm -C DIR --check checks the folder DIR",
          "class.txt: missing: no courses to choose from (the administrator adds them)",
          "user.txt: missing: no accounts yet (students register on the screens)", "choise.txt: missing: no selections yet"},
         1},
        {"no selections or accounts yet", {{"user.txt", none}, {"choise.txt", none}},
         {"user.txt: missing: no accounts yet (students register on the screens)", "choise.txt: missing: no selections yet"}, 0},
        {"an empty catalogue", {{"class.txt", ""}, {"choise.txt", ""}},
         {"class.txt: empty: no courses to choose from (the administrator adds them)"}, 1},
        {"no qxm.conf", {{"qxm.conf", none}},
         {"qxm.conf: missing: no administrator can sign in (the banners show the default credits)"}, 1},
        {"no administrator password", {{"qxm.conf", "admin_account = 100001\n"}},
         {"qxm.conf: no admin_password: no administrator can sign in"}, 1},
        {"a bad setting", {{"qxm.conf", "colour = 3\n"}}, {"qxm.conf:1: unknown setting 'colour'"}, 1},
        {"not a number", {{"class.txt", two_courses + course("9", "名", "公共课", "xx", "1", "0", "1", "2024.01")}},
         {"class.txt:20: total hours \"xx\" is not a number; the screens read no further"}, 1},
        {"cut short", {{"user.txt", two_accounts + "503\npw\n"}},
         {"user.txt:7: record cut short: 2 of its 3 lines; the screens read no further"}, 1},
        {"two faults, the first marked", {{"choise.txt", "501\nx\n502\ny\n"}},
         {"choise.txt:2: course number \"x\" is not a number; the screens read no further",
          "choise.txt:4: course number \"y\" is not a number"}, 1},
        {"a blank in a course name, on its own line",
         {{"class.txt", course("7", "C 语言", "选修课", "48", "32", "16", "3", "2024.09") +
                            course("10", "高等数学", "必修课", "64", "48", "16", "4", "2024.09")}},
         {"class.txt:2: course name \"C 语言\" holds a blank: the screens read it as 2 values; the screens read no further"},
         1},
        {"a NUL in a name", {{"user.txt", gbk("501\npw\n甲") + nul + gbk("乙\n502\npw\n乙\n")}},
         {"user.txt:3: full name \"甲\\x00乙\" holds a control byte: the screens show it cut short or garbled"}, 1},
        {"numbers held twice",
         {{"class.txt", two_courses + course("007", "重复", "公共课", "1", "1", "0", "1", "2024.01")},
          {"user.txt", two_accounts + gbk("0501\nx\n丙\n")}},
         {"class.txt:17: course number 7 held twice (first on line 1)",
          "user.txt:7: account number 501 held twice (first on line 1)"}, 1},
        {"the same selection twice", {{"choise.txt", "501\n7\n502\n10\n501\n007\n"}},
         {"choise.txt:5: account 501 selected course 7 again (first on line 1)"}, 1},
        {"selections of nobody and of nothing", {{"choise.txt", "501\n7\n999\n8\n"}},
         {"choise.txt:3: account 999 is not in user.txt", "choise.txt:4: course 8 is not in class.txt"}, 1},
        {"line ends and bytes", {{"user.txt", "501\r\npw\r\n" + gbk("甲") + "\n502\npw\xff\nB"}},
         {"user.txt:3: an LF line end among CR LF ones (the first on line 1)", "user.txt:5: bytes that are not GBK",
          "user.txt:6: the last line has no line end"}, 1},
        // Files from editors: UTF-8 behind a mark is read as such; without
        // one it is named, as the screens read it as GBK. A file that cannot
        // be read is not taken for one without records: the selections are
        // not looked up in it.
        {"UTF-8 with a mark, as Notepad saves it",
         {{"class.txt", mark + with_crlf("7\nC语言\n选修课\n48\n32\n16\n3\n2024.09\n")},
          {"user.txt", mark + "501\r\npw\r\n张三\r\n"}, {"choise.txt", mark + "501\r\n7\r\n"}}, {}, 0},
        {"UTF-8 without a mark", {{"class.txt", "7\nC语言\n选修课\n48\n32\n16\n3\n2024.09\n"}},
         {"class.txt:2: looks like UTF-8; save it as GBK (or with a UTF-8 mark)"}, 1},
        {"a character that GBK cannot hold", {{"user.txt", mark + "501\npw\n张三\n502\npw\n😀\n"}},
         {"user.txt:6: a character that GBK cannot hold (the file is UTF-8, with a mark); the screens cannot read this file"}, 2},
        {"UTF-16, as Notepad saves \"Unicode\"", {{"user.txt", std::string("\xff\xfe" "5\0" "0\0" "1\0" "\n\0", 10)}},
         {"user.txt:1: saved as UTF-16 (Notepad's \"Unicode\"); save it as GBK, or as UTF-8; the screens cannot read this file"}, 2},
        {"GBK behind a mark", {{"user.txt", mark + two_accounts}},
         {"user.txt:3: bytes that are not UTF-8, though the file begins with a UTF-8 mark; the screens cannot read this file"}, 2},
        // The rules of a registration day.
        {"seats", {{"seats.txt", "7\n1\n"}}, {}, 0},
        {"seats over, of no course, twice, not numbers",
         {{"seats.txt", "7\n0\n99\n3\n07\n5\n10\n+1\n10\nx\n"}},
         {"seats.txt: does not load whole: no select can be saved until it does",
          "seats.txt:2: course 7 is selected by 1, over its 0 seats", "seats.txt:3: course 99 is not in class.txt",
          "seats.txt:5: course number 7 held twice (first on line 1); the first counts",
          "seats.txt:8: seats \"+1\" is not a number of 1 to 9 digits, as the forms take numbers",
          "seats.txt:10: seats \"x\" is not a number; the screens read no further"},
         1},
        {"a selection period backwards",
         {{"qxm.conf", admin_conf("100001", "246810") + "closes = 2027-01-10 09:00\nopens = 2027-01-20 17:00\n"}},
         {"qxm.conf:{conf+2}: closes must come after opens (line {conf+1})"}, 1},
        {"a ceiling that is not a number", {{"qxm.conf", admin_conf("100001", "246810") + "max_credits = 2x\n"}},
         {"qxm.conf:{conf+1}: max_credits must be a number of 1 to 9 digits"}, 1},
        {"every bad line of qxm.conf", {{"qxm.conf", admin_conf("100001", "246810") + "colour = 3\nmax_credits = 2x\nidle = 5\nopens\n"}},
         {"qxm.conf:{conf+1}: unknown setting 'colour'", "qxm.conf:{conf+2}: max_credits must be a number of 1 to 9 digits",
          "qxm.conf:{conf+4}: expected 'name = value'"}, 1},
    };
    const char *order[] = {"qxm.conf", "class.txt", "user.txt", "choise.txt", "seats.txt"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        std::map<std::string, std::string> files = {{"qxm.conf", admin_conf("100001", "246810")},
                                                    {"class.txt", two_courses},
                                                    {"user.txt", two_accounts},
                                                    {"choise.txt", "501\n7\n"},
                                                    {"qxm.lock", ""}};  // a folder sessions have used
        for (const auto &[name, bytes] : c.files) files[name] = bytes;
        for (const auto &[name, bytes] : files)
            if (bytes != none) f.put(name, bytes);
        std::string want;
        for (const char *file : order) {
            bool said = false;
            for (const auto &l : c.lines)
                if (l.rfind(file, 0) == 0 && (l[std::strlen(file)] == ':')) {
                    want += l + "\n";
                    said = true;
                }
            if (!said && (std::string(file) != "seats.txt" || files.count(file))) want += std::string(file) + ": fine\n";
            if (file == order[0])  // the folder as a whole, after qxm.conf
                for (const auto &l : c.lines)
                    if (l.rfind("{dir}", 0) == 0) want += f.dir + l.substr(5) + "\n";
        }
        // {conf+N}: the Nth line after the administrator's.
        const std::string admin = admin_conf("100001", "246810");
        const int admin_lines = (int)std::count(admin.begin(), admin.end(), '\n');
        for (int n = 1; n <= 4; ++n)
            for (std::size_t at; (at = want.find("{conf+" + std::to_string(n) + "}")) != std::string::npos;)
                want.replace(at, 8, std::to_string(admin_lines + n));
        auto before = folder_bytes(f.dir);
        Result r = run(f.dir, "$QXM --check");
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        auto after = folder_bytes(f.dir);
        EXPECT_EQ(after, before);  // nothing written, nothing made
    }
    // A file that is there but cannot be read is an error.
    Folder f;
    ASSERT_EQ(mkdir((f.dir + "/class.txt").c_str(), 0755), 0);
    Result r = run(f.dir, "$QXM --check");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("class.txt: cannot be read"), std::string::npos) << r.out;
}

// Whatever a report says, it must get out: an output error is exit status 2.
TEST(Reports, AnOutputErrorIsAnError) {
    Folder f;
    f.put("class.txt", two_courses);
    for (const char *command : {"$QXM --check", "$QXM --help", "$QXM --version"}) {
        SCOPED_TRACE(command);
        // Every write to /dev/full fails for lack of space. This redirection is inside the
        // command, so it replaces the out.txt set up by `run`, while the error text is still
        // captured.
        Result r = run(f.dir, std::string(command) + " >/dev/full");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "qxm: the report could not be written: No space left on device\n");
    }
    // The export's warning about a repeated selection, on a full stderr.
    f.put("choise.txt", "501\n7\n501\n7\n");
    EXPECT_EQ(run(f.dir, "$QXM --export lists 2>/dev/full").status, 2);
    // The same export with a working error stream succeeds: the warning alone does not raise the
    // status, only the failure to print it does.
    EXPECT_EQ(run(f.dir, "$QXM --export lists").status, 0);
}

// The reports speak the locale's encoding, as the screens do: in a GBK
// locale a Chinese field and a folder named on the command line come out
// in GBK; in a UTF-8 one, in UTF-8.
TEST(Check, ReportsFollowTheLocale) {
    Folder f;
    f.put("class.txt", course("9", "名", "公共课", "四十", "1", "0", "1", "2024.01"));
    const std::string fault = "class.txt:4: total hours \"四十\" is not a number; the screens read no further\n";
    Result utf8 = run(f.dir, "LC_ALL=C.UTF-8 $QXM --check");
    EXPECT_NE(utf8.out.find(fault), std::string::npos) << utf8.out;
    Result in_gbk = run(f.dir, "LC_ALL=zh_CN.GBK $QXM --check");
    EXPECT_EQ(in_gbk.status, 1);
    // The expected line is converted as a whole, so the quoted field and the text around it must
    // both be in the locale's encoding.
    EXPECT_NE(in_gbk.out.find(gbk(fault)), std::string::npos) << in_gbk.out;
    // No such folder is made: the run is meant to fail, so that the name from the command line
    // appears in the error text.
    Result folder = run(f.dir, "LC_ALL=zh_CN.GBK $QXM --data " + gbk("选课") + " --check");
    EXPECT_EQ(folder.status, 2);
    EXPECT_EQ(folder.err, gbk("qxm: data folder '选课': No such file or directory\n"));
    Result plain = run(f.dir, "LC_ALL=C $QXM --data 选课 --check");  // ASCII locale: UTF-8, as the screens
    EXPECT_EQ(plain.err, "qxm: data folder '选课': No such file or directory\n");
}

TEST(Export, ClassListsAsCsvAndAWorkbook) {
    Folder f;
    f.put("class.txt", two_courses + course("20", "A,\"B\"", "公共课", "2", "1", "1", "1", "2025.02") +
                           course("30", "=HYPERLINK(\"x\")", "+公共课", "8", "8", "0", "2", "2020.10"));
    f.put("user.txt", two_accounts + gbk("503\npw\n@丙\n504\npw\n-丁\n505\npw\n戊\n"));
    // 501 selects 7 twice (once as 007); 506 is in no user.txt, 40 in no class.txt.
    f.put("choise.txt", "501\n007\n502\n7\n501\n20\n503\n10\n501\n7\n504\n30\n506\n40\n");
    Result r = run(f.dir, "$QXM --export lists");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qxm: choise.txt: account 501 selected course 7 more than once; counted once (qxm --check gives the lines)\n");
    EXPECT_EQ(r.out, "wrote lists/courses.csv (4 rows)\nwrote lists/selections.csv (6 rows)\n"
                     "wrote lists/students.csv (6 rows)\nwrote lists/lists.xlsx (the three lists as its sheets)\n");
    const std::string bom = "\xef\xbb\xbf";
    EXPECT_EQ(slurp(f.dir + "/lists/courses.csv"),
              bom + "课程编号,课程名称,课程性质,总学时,授课学时,实验或上机学时,学分,开课日期,选课人数\r\n"
                    "7,C语言,选修课,48,32,16,3,2024.09,2\r\n"
                    "10,高等数学,必修课,64,48,16,4,2024.09,1\r\n"
                    "20,\"A,\"\"B\"\"\",公共课,2,1,1,1,2025.02,1\r\n"
                    "30,\"'=HYPERLINK(\"\"x\"\")\",\"'+公共课\",8,8,0,2,2020.10,1\r\n");
    EXPECT_EQ(slurp(f.dir + "/lists/selections.csv"),
              bom + "课程编号,课程名称,账号,真实姓名\r\n"
                    "7,C语言,501,甲\r\n7,C语言,502,乙\r\n20,\"A,\"\"B\"\"\",501,甲\r\n10,高等数学,503,\"'@丙\"\r\n"
                    "30,\"'=HYPERLINK(\"\"x\"\")\",504,\"'-丁\"\r\n40,,506,\r\n");
    EXPECT_EQ(slurp(f.dir + "/lists/students.csv"),
              bom + "账号,真实姓名,所选课程,课程门数,总学时,总学分\r\n"
                    "501,甲,\"7 C语言、20 A,\"\"B\"\"\",2,50,4\r\n"
                    "502,乙,7 C语言,1,48,3\r\n"
                    "503,\"'@丙\",10 高等数学,1,64,4\r\n"
                    "504,\"'-丁\",\"30 =HYPERLINK(\"\"x\"\")\",1,8,2\r\n"
                    "505,戊,,0,0,0\r\n"
                    "506,,40,0,0,0\r\n");
    // A CSV reader reads the quoted name back whole.
    Result py = run(f.dir, "python3 -c \"import csv; print(list(csv.reader(open(\\\"lists/courses.csv\\\", encoding=\\\"utf-8-sig\\\", newline=\\\"\\\")))[3][1])\"");
    EXPECT_EQ(py.out, "A,\"B\"\n") << py.err;

    // The workbook, read back with openpyxl: every cell text, exactly the
    // data (no quote before a formula-like text, 2020.10 as it is; an empty
    // text a blank cell); the
    // heading frozen, filters over each sheet, columns as wide as their texts.
    f.put("read.py", R"(import openpyxl
book = openpyxl.load_workbook("lists/lists.xlsx")
for sheet in book:
    print("==", sheet.title, sheet.freeze_panes, sheet.auto_filter.ref)
    for row in sheet.iter_rows():
        print("|".join("" if c.value is None else c.value if c.data_type == "s" else "NOT TEXT %r" % c.value for c in row))
    for column in sheet.columns:
        letter, wide = column[0].column_letter, max(len((c.value or "").encode("gbk")) for c in column)
        if sheet.column_dimensions[letter].width < wide:
            print("column", letter, "narrower than", wide)
)");
    Result book = run(f.dir, "/usr/bin/python3 read.py");
    EXPECT_EQ(book.err, "");
    EXPECT_EQ(book.out,
              "== 课程 A2 A1:I5\n"
              "课程编号|课程名称|课程性质|总学时|授课学时|实验或上机学时|学分|开课日期|选课人数\n"
              "7|C语言|选修课|48|32|16|3|2024.09|2\n"
              "10|高等数学|必修课|64|48|16|4|2024.09|1\n"
              "20|A,\"B\"|公共课|2|1|1|1|2025.02|1\n"
              "30|=HYPERLINK(\"x\")|+公共课|8|8|0|2|2020.10|1\n"
              "== 选课 A2 A1:D7\n"
              "课程编号|课程名称|账号|真实姓名\n"
              "7|C语言|501|甲\n7|C语言|502|乙\n20|A,\"B\"|501|甲\n10|高等数学|503|@丙\n"
              "30|=HYPERLINK(\"x\")|504|-丁\n40||506|\n"
              "== 学生 A2 A1:F7\n"
              "账号|真实姓名|所选课程|课程门数|总学时|总学分\n"
              "501|甲|7 C语言、20 A,\"B\"|2|50|4\n"
              "502|乙|7 C语言|1|48|3\n"
              "503|@丙|10 高等数学|1|64|4\n"
              "504|-丁|30 =HYPERLINK(\"x\")|1|8|2\n"
              "505|戊||0|0|0\n"
              "506||40|0|0|0\n");

    f.put("user.txt", two_accounts + "x\n");
    Result bad = run(f.dir, "$QXM --export again");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "qxm: a data file does not load whole; run qxm --check\n");
    EXPECT_EQ(slurp(f.dir + "/again/courses.csv"), "<missing>");
}

namespace {
// The administrator's account and hash that a qxm.conf's text sets.
std::map<std::string, std::string> admin_of(const std::string &conf) {
    std::map<std::string, std::string> found;
    std::size_t at = 0;
    for (std::string line; at < conf.size(); at += line.size() + 1) {
        line = conf.substr(at, conf.find('\n', at) - at);
        for (const char *key : {"admin_account = ", "admin_password = "})
            if (line.rfind(key, 0) == 0) found[key] = line.substr(std::strlen(key), line.find_last_not_of('\r') + 1 - std::strlen(key));
    }
    return found;
}
}  // namespace

// --set-admin asks for the account (Enter keeps the one set) and the password
// twice, and writes the account and the password's hash in place of their
// lines (or of their commented-out examples), every other line as it was; a
// refusal leaves the file as it was.
TEST(SetAdmin, WritesTheAccountAndTheHashAndNothingElse) {
    Folder f;
    const std::string example = "# settings\r\ncredits = 张三\r\n#admin_account = 100001\r\nindex = off\r\n";
    f.put("qxm.conf", example);
    Result r = run(f.dir, "printf \"123456\\npässwort\\npässwort\\n\" | $QXM --set-admin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "the administrator 123456 and the password's hash are in qxm.conf\n");
    EXPECT_EQ(r.err, "administrator's account (six digits): new password: the same again: ");
    const std::string conf = slurp(f.dir + "/qxm.conf");
    auto admin = admin_of(conf);
    const std::string hash = admin["admin_password = "];
    EXPECT_EQ(admin["admin_account = "], "123456");
    crypt_data data{};
    const char *again = crypt_r("pässwort", hash.c_str(), &data);
    EXPECT_TRUE(again && hash.rfind("$6$", 0) == 0 && hash == again) << conf;
    EXPECT_EQ(conf, "# settings\r\ncredits = 张三\r\nadmin_account = 123456\r\nindex = off\r\nadmin_password = " + hash + "\r\n");
    EXPECT_EQ(run(f.dir, "$QXM --check").out.find("qxm.conf: fine\n"), 0u);

    // Enter keeps the account; the password line is replaced where it stands.
    r = run(f.dir, "printf \"\\nneu\\nneu\\n\" | $QXM --set-admin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "administrator's account (six digits) [123456]: new password: the same again: ");
    const std::string changed = slurp(f.dir + "/qxm.conf");
    admin = admin_of(changed);
    EXPECT_EQ(admin["admin_account = "], "123456");
    EXPECT_NE(admin["admin_password = "], hash);
    EXPECT_EQ(changed, "# settings\r\ncredits = 张三\r\nadmin_account = 123456\r\nindex = off\r\nadmin_password = " +
                           admin["admin_password = "] + "\r\n");

    struct Case {
        std::string conf, typed, message;
        int status;
    } refusals[] = {
        {example, "123456\\npw\\npx\\n", "qxm: the two passwords differ; qxm.conf is unchanged\n", 1},
        {example, "12345\\npw\\npw\\n", "qxm: the account must be six digits; qxm.conf is unchanged\n", 1},
        {example, "123456\\n\\n\\n", "qxm: no password given; qxm.conf is unchanged\n", 1},
        {example, "", "qxm: no account given; qxm.conf is unchanged\n", 1},
        // a settings file that does not parse: refused before anything is asked, every fault named
        {"credits = a\ncredits = b\nidle = x\n", "123456\\npw\\npw\\n",
         "qxm: qxm.conf: line 2: 'credits' is set again (first on line 1)\n"
         "qxm: qxm.conf: line 3: idle must be a number of minutes above 0 and at most 1440, such as 15 or 0.5\n"
         "qxm: mend it first; qxm.conf is unchanged\n", 2},
    };
    for (const auto &c : refusals) {
        f.put("qxm.conf", c.conf);
        r = run(f.dir, "printf \"" + c.typed + "\" | $QXM --set-admin 2>&1 >/dev/null | sed \"s/.*: qxm:/qxm:/\"");
        EXPECT_EQ(r.out, c.message) << c.typed;
        EXPECT_EQ(slurp(f.dir + "/qxm.conf"), c.conf) << c.typed;
        r = run(f.dir, "printf \"" + c.typed + "\" | $QXM --set-admin");
        EXPECT_EQ(r.status, c.status) << c.typed;
        if (c.status == 2) {
            EXPECT_EQ(r.err, c.message);  // no prompt before it
        }
    }

    // Without a qxm.conf it makes one, the owner's alone whatever the umask,
    // with which the administrator signs in.
    for (const char *umask : {"022", "277"}) {
        std::filesystem::remove(f.dir + "/qxm.conf");
        r = run(f.dir, std::string("umask ") + umask + "; printf \"654321\\nabc\\nabc\\n\" | $QXM --set-admin");
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st {};
        EXPECT_EQ(stat((f.dir + "/qxm.conf").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << umask;
    }
    Options o;
    o.dir = f.dir;
    Qxm q(o);
    ASSERT_TRUE(q.to_menu());
    q.send("2");
    ASSERT_TRUE(q.wait_text(15, 7, "|"));
    q.line("654321");
    q.line("abc");
    EXPECT_TRUE(q.wait_text(27, 8, "登录成功，按任意键进入管理界面"));
}

// The package's example qxm.conf shows every setting, each a commented-out
// line whose value, taken as it is, reads as settings.
TEST(SetAdmin, TheExampleShowsEverySettingAsItReads) {
    const std::string example = slurp(QXM_EXAMPLE_SETTINGS);
    std::string taken;  // the administrator's lines of a configured folder, then the example's
    std::istringstream admin(admin_conf("100001", "246810"));
    for (std::string line; std::getline(admin, line);)
        if (line.rfind("admin_", 0) == 0) taken += line + "\n";
    for (const char *key : {"admin_account", "admin_password", "credits", "index", "store", "opens", "closes", "max_credits", "idle"}) {
        const std::string shown = std::string("\n#") + key + " = ";
        const std::size_t at = example.find(shown);
        ASSERT_NE(at, std::string::npos) << key;
        if (std::string(key).rfind("admin_", 0) == 0 || std::string(key) == "store") continue;  // a hash to make, a server to reach
        taken += example.substr(at + 2, example.find('\n', at + 1) - at - 1);
    }
    Folder f;
    f.put("qxm.conf", taken);
    Result r = run(f.dir, "$QXM --check");
    EXPECT_EQ(r.out.rfind("qxm.conf: fine\n", 0), 0u) << taken << r.out;
}

// On a terminal the password is not shown as it is typed, and the terminal
// is left as it was. (The prompts go to standard error, which the harness
// keeps apart from the terminal.)
TEST(SetAdmin, ThePasswordIsNotShown) {
    Options o;
    o.args = {"--set-admin"};
    Qxm q(o);
    auto asked = [&](const std::string &prompt) {
        return q.wait_until([&] { return q.stderr_text().find(prompt) != std::string::npos; }, prompt);
    };
    ASSERT_TRUE(asked("administrator's account (six digits): "));
    q.line("123456");
    ASSERT_TRUE(asked("new password: "));
    q.line("geheim");
    ASSERT_TRUE(asked("the same again: "));
    q.line("geheim");
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.row(0), "123456");
    EXPECT_EQ(q.dump().find("geheim"), std::string::npos) << q.dump();
    EXPECT_TRUE(q.terminal_cooked());
    EXPECT_EQ(admin_of(q.file("qxm.conf"))["admin_account = "], "123456");
}

// The journal as its readers take it: a line cut short at the end (a
// session killed while writing it) and a line that is not the journal's are
// passed over by --journal and named by --check; the next change ends the
// cut line first, so its own line stands whole. The table comes in the
// locale's encoding.
TEST(Journal, ATornLastLineIsPassedOverAndNoted) {
    Folder f;
    f.put("class.txt", two_courses);
    f.put("user.txt", two_accounts);
    f.put("choise.txt", "501\n7\n");
    f.put("qxm.conf", "journal = on\n");
    const std::string header = "time\tevent\taccount\tcourse\toutcome\tfrom\tuser\n";
    f.put("journal.txt", header + "2027-01-10T01:00:00.000001Z\tselect\t501\t7\tdone\t203.0.113.9:50022\t张三\n" +
                             "a line of no journal\n2027-01-10T01:00:05.0");
    Result r = run(f.dir, "TZ=UTC $QXM --journal");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "time (local)                event   account  course  outcome  from               user\n"
                     "2027-01-10 01:00:00.000001  select  501      7       done     203.0.113.9:50022  张三\n");
    Result in_gbk = run(f.dir, "TZ=UTC LC_ALL=zh_CN.GBK $QXM --journal");
    EXPECT_EQ(in_gbk.out, gbk(r.out));
    r = run(f.dir, "$QXM --check");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("journal.txt:3: not a line of the journal (seven fields, a tab between, the time first); passed over\n"
                         "journal.txt:4: the last line is cut short (a session ended while writing it, or the disk filled); passed over\n"),
              std::string::npos)
        << r.out;

    f.put("keys", "x11501\rpw\rx4310\rx310\rx55");
    EXPECT_EQ(run(f.dir, "$QXM <keys >/dev/null").status, 0);
    const std::string journal = slurp(f.dir + "/journal.txt");
    const std::size_t cut = journal.find("2027-01-10T01:00:05.0\n");
    ASSERT_NE(cut, std::string::npos) << journal;
    EXPECT_NE(journal.find("\tselect\t501\t10\tdone\t", cut), std::string::npos) << journal;
    EXPECT_NE(journal.find("\tselect\t501\t10\theld\t", cut), std::string::npos) << journal;
    r = run(f.dir, "$QXM --check");
    EXPECT_NE(r.out.find("journal.txt:4: not a line of the journal"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cut short"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("journal.txt:6"), std::string::npos) << r.out;  // the pairs agree with choise.txt
    r = run(f.dir, "$QXM --journal --course 10");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
}
