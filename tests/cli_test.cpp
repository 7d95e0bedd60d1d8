// The command line: help, version, the data folder, the check of the files
// and the class lists exported as CSV.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qxm_screen.h"
#include "temp_dir.h"

using namespace qxm_test;

namespace {

struct Result {
    std::string out, err;
    int status = -1;
};

// Runs `sh -c` on `command` in `dir`, with the program as $QXM.
Result run(const std::string &dir, const std::string &command) {
    std::string cmd = "cd '" + dir + "' && QXM='" QXM_BINARY "' sh -c '" + command + "' >out.txt 2>err.txt";
    int status = std::system(cmd.c_str());
    Result r{slurp(dir + "/out.txt"), slurp(dir + "/err.txt"), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    std::remove((dir + "/out.txt").c_str());
    std::remove((dir + "/err.txt").c_str());
    return r;
}

struct Folder {
    TempDir temp;
    std::string dir = std::filesystem::current_path().string();
    void put(const std::string &name, const std::string &bytes) { spit(dir + "/" + name, bytes); }
};

const std::string two_courses = course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09") +
                                course("10", "高等数学", "必修课", "64", "48", "16", "4", "2024.09");
const std::string two_accounts = gbk("501\npw\n甲\n502\npw\n乙\n");

}  // namespace

TEST(Options, HelpVersionAndFaults) {
    Folder f;
    for (const char *help : {"$QXM --help", "$QXM -h"}) {
        Result r = run(f.dir, help);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: qxm", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--export DIR"), std::string::npos);
    }
    Result v = run(f.dir, "$QXM --version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "qxm " QXM_VERSION "\n");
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

TEST(Options, DataFolderIsWhereTheFilesAre) {
    Folder f;
    ASSERT_EQ(mkdir((f.dir + "/data").c_str(), 0755), 0);
    f.put("data/class.txt", two_courses + "x\n");
    for (const char *command : {"$QXM -C data --check", "$QXM --data data --check", "$QXM --data=data --check",
                                "$QXM -Cdata --check"}) {
        Result r = run(f.dir, command);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.out.find("class.txt:17: record cut short"), std::string::npos) << command << r.out;
    }
}

TEST(Check, EveryProblemWithItsFileAndLine) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        std::vector<std::string> lines;  // expected in the report, in order
        int status;
    } cases[] = {
        {"fine", {{"class.txt", two_courses}, {"user.txt", two_accounts}, {"choise.txt", "501\n7\n"}},
         {"class.txt: fine", "user.txt: fine", "choise.txt: fine"}, 0},
        {"missing files are empty lists", {}, {"class.txt: fine", "user.txt: fine", "choise.txt: fine"}, 0},
        {"not a number", {{"class.txt", two_courses + course("9", "名", "公共课", "xx", "1", "0", "1", "2024.01")}},
         {"class.txt:20: total hours \"xx\" is not a number; the screens read no further"}, 1},
        {"cut short", {{"user.txt", two_accounts + "503\npw\n"}},
         {"user.txt:7: record cut short: 2 of its 3 lines; the screens read no further"}, 1},
        {"two faults, the first marked",
         {{"choise.txt", "501\nx\n502\ny\n"}},
         {"choise.txt:2: course number \"x\" is not a number; the screens read no further",
          "choise.txt:4: course number \"y\" is not a number"}, 1},
        {"numbers held twice", {{"class.txt", two_courses + course("007", "重复", "公共课", "1", "1", "0", "1", "2024.01")},
                                {"user.txt", two_accounts + gbk("0501\nx\n丙\n")}},
         {"class.txt:17: course number 7 held twice (first on line 1)",
          "user.txt:7: account number 501 held twice (first on line 1)"}, 0},
        {"selections of nobody and of nothing",
         {{"class.txt", two_courses}, {"user.txt", two_accounts}, {"choise.txt", "501\n7\n999\n8\n"}},
         {"choise.txt:3: account 999 is not in user.txt", "choise.txt:4: course 8 is not in class.txt"}, 0},
        {"line ends and bytes",
         {{"user.txt", "501\r\npw\r\n" + gbk("甲") + "\n502\npw\xff\nB"}},
         {"user.txt:3: an LF line end among CR LF ones (the first on line 1)", "user.txt:5: bytes that are not GBK",
          "user.txt:6: the last line has no line end"}, 0},
        {"settings", {{"qxm.conf", "colour = 3\n"}}, {"qxm.conf:1: unknown setting 'colour'"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        for (const auto &[name, bytes] : c.files) f.put(name, bytes);
        Result r = run(f.dir, "$QXM --check");
        EXPECT_EQ(r.status, c.status) << r.out;
        std::size_t at = 0;
        for (const auto &l : c.lines) {
            std::size_t found = r.out.find(l + "\n", at);
            EXPECT_NE(found, std::string::npos) << l << "\n" << r.out;
            if (found != std::string::npos) at = found + l.size();
        }
        for (const auto &[name, bytes] : c.files) EXPECT_EQ(slurp(f.dir + "/" + name), bytes) << name;  // never written
    }
    Folder f;
    ASSERT_EQ(mkdir((f.dir + "/class.txt").c_str(), 0755), 0);
    Result r = run(f.dir, "$QXM --check");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("class.txt: cannot be read"), std::string::npos) << r.out;
}

TEST(Export, ClassListsAsCsvForASpreadsheet) {
    Folder f;
    f.put("class.txt", two_courses + course("20", "A,\"B\"", "公共课", "2", "1", "1", "1", "2025.02"));
    f.put("user.txt", two_accounts);
    f.put("choise.txt", "501\n007\n502\n7\n501\n20\n503\n10\n");
    Result r = run(f.dir, "$QXM --export lists");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bom = "\xef\xbb\xbf";
    EXPECT_EQ(slurp(f.dir + "/lists/courses.csv"),
              bom + "课程编号,课程名称,课程性质,总学时,授课学时,实验或上机学时,学分,开课日期,选课人数\r\n"
                    "7,C语言,选修课,48,32,16,3,2024.09,2\r\n"
                    "10,高等数学,必修课,64,48,16,4,2024.09,1\r\n"
                    "20,\"A,\"\"B\"\"\",公共课,2,1,1,1,2025.02,1\r\n");
    EXPECT_EQ(slurp(f.dir + "/lists/selections.csv"),
              bom + "课程编号,课程名称,账号,真实姓名\r\n"
                    "7,C语言,501,甲\r\n7,C语言,502,乙\r\n20,\"A,\"\"B\"\"\",501,甲\r\n10,高等数学,503,\r\n");
    // A CSV reader reads the quoted name back whole.
    Result py = run(f.dir, "python3 -c \"import csv; print(list(csv.reader(open(\\\"lists/courses.csv\\\", encoding=\\\"utf-8-sig\\\", newline=\\\"\\\")))[3][1])\"");
    EXPECT_EQ(py.out, "A,\"B\"\n") << py.err;

    f.put("user.txt", two_accounts + "x\n");
    Result bad = run(f.dir, "$QXM --export again");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "qxm: a data file does not load whole; run qxm --check\n");
    EXPECT_EQ(slurp(f.dir + "/again/courses.csv"), "<missing>");
}
