// The selection menu, my courses, select and drop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "qxm_screen.h"
#include "temp_dir.h"

using namespace qxm_test;

namespace {

const std::string catalogue = course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09") +
                              course("10", "高等数学", "必修课", "64", "48", "16", "4", "2024.09") +
                              course("20", "体育", "公共课", "32", "0", "32", "1", "2024.09") +
                              course("30", "线性代数", "必修课", "48", "48", "0", "3", "2025.02");
const std::string accounts = gbk("501\npw\n甲\n502\npw\n乙\n");
const std::string my_closing = "-----------------按任意键返回选择课程界面-----------------";

Options with(const std::string &choices) {
    Options o;
    o.files = {{"class.txt", catalogue}, {"user.txt", accounts}};
    if (choices != "<none>") o.files["choise.txt"] = choices;
    return o;
}

}  // namespace

TEST(SelectionMenu, TurnsAwayNobodyAndAdmitsAStudent) {
    {
        Qxm q(with("<none>"));
        ASSERT_TRUE(q.to_menu());
        q.send("4");
        ASSERT_TRUE(q.wait_text(21, 8, "抱歉，您尚未登录，按任意键返回"));
        q.send("x");
        ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    }
    Qxm q(with("<none>"));
    ASSERT_TRUE(q.to_choise());
    EXPECT_EQ(q.row(0), "");
    const char *items[] = {"1、查阅课程", "2、已选课程", "3、选修课程", "4、退订课程", "5、返回主界面"};
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.has_text(32, 7 + 2 * i, items[i])) << i;
    for (int i = 0; i < 3; ++i) q.send("z");
    ASSERT_TRUE(q.wait_text(18, 19, "（抱歉，您的输入有误，请输入1-5之间的数字）"));
    EXPECT_EQ(q.row(20), "");
    q.send("2");  // no selection yet: the notice leads to the query menu
    ASSERT_TRUE(q.wait_text(18, 8, "您还未选修任何课程，按任意键返回课程查询界面"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 7, "1、全部游览"));
}

TEST(Select, ByNumberTypedWithZerosThenRefusedByValue) {
    Qxm q(with("<none>"));
    ASSERT_TRUE(q.to_choise());
    q.send("3");
    ASSERT_TRUE(q.wait_text(16, 2, "-----------------QXM学生选课系统-----------------"));
    EXPECT_TRUE(q.has_text(13, 5, "|" + std::string(13, ' ') + "请输入您要选修的课程的编号：" + std::string(12, ' ') + "|"));
    EXPECT_TRUE(q.cursor_visible());
    EXPECT_EQ(q.cursor_x(), 38);
    EXPECT_EQ(q.cursor_y(), 9);
    q.line("007");
    ASSERT_TRUE(q.wait_text(24, 8, "选修成功，按任意键返回选课界面"));
    EXPECT_EQ(q.file("choise.txt"), "501\n007\n");
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 13, "4、退订课程"));
    ASSERT_TRUE(q.pick("3", "7", 20, "这门课程您已选修，按任意键返回选课界面"));
    ASSERT_TRUE(q.pick("3", "", 24, "编号错误，按任意键返回选课界面"));
    ASSERT_TRUE(q.pick("3", "-7", 24, "编号错误，按任意键返回选课界面"));
    ASSERT_TRUE(q.pick("3", "1234567890", 24, "编号错误，按任意键返回选课界面"));
    ASSERT_TRUE(q.pick("3", "123456789", 23, "编号不存在，按任意键返回选课界面"));
    EXPECT_EQ(q.file("choise.txt"), "501\n007\n");
    q.send("2");
    ASSERT_TRUE(q.wait_text(10, 10, my_closing));
    EXPECT_TRUE(q.has_text(0, 7, "| 7"));
    EXPECT_TRUE(q.has_text(15, 7, "C语言"));
}

TEST(MyCourses, InSelectionOrderWithOtherStudentsLeftOut) {
    Qxm q(with("501\n30\n502\n10\n501\n10\n501\n99\n502\n20\n501\n20\n"));
    ASSERT_TRUE(q.to_choise());
    q.send("2");
    ASSERT_TRUE(q.wait_text(10, 14, my_closing));
    EXPECT_EQ(q.attr(10, 14), 14);
    EXPECT_TRUE(q.has_text(2, 7, "30 "));
    EXPECT_TRUE(q.has_text(15, 7, "线性代数"));
    EXPECT_TRUE(q.has_text(2, 9, "10 "));
    EXPECT_TRUE(q.has_text(2, 11, "20 "));
    EXPECT_EQ(q.attr(2, 7), 11);
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 13, "4、退订课程"));
}

// A hand-edited catalogue that holds number 10 twice, the second after 30:
// each selection lists every course of its number, in selection order.
TEST(MyCourses, EveryCourseOfANumberHeldTwice) {
    Options o = with("501\n10\n501\n30\n");
    o.files["class.txt"] = catalogue + course("10", "概率论", "选修课", "32", "32", "0", "2", "2025.02");
    Qxm q(o);
    ASSERT_TRUE(q.to_choise());
    q.send("2");
    ASSERT_TRUE(q.wait_text(10, 14, my_closing));
    EXPECT_TRUE(q.has_text(2, 7, "10 "));
    EXPECT_TRUE(q.has_text(15, 7, "高等数学"));
    EXPECT_TRUE(q.has_text(2, 9, "10 "));
    EXPECT_TRUE(q.has_text(15, 9, "概率论"));
    EXPECT_TRUE(q.has_text(2, 11, "30 "));
    EXPECT_TRUE(q.has_text(15, 11, "线性代数"));
    EXPECT_EQ(q.row(13), "");
}

TEST(MyCourses, OnlyVanishedCoursesGiveAnEmptyTable) {
    Qxm q(with("501\n99\n"));
    ASSERT_TRUE(q.to_choise());
    q.send("2");
    ASSERT_TRUE(q.wait_text(10, 10, my_closing));
    EXPECT_EQ(q.row(7), "");
}

// With a credit ceiling, the credits selected stand below the table, each
// course counted once as the select counts them; without one, nothing does.
TEST(MyCourses, TheCreditsAgainstTheCeilingBelowTheTable) {
    struct Case {
        const char *what, *conf, *choices;
        int closing;
        std::string below;
    } cases[] = {
        {"no ceiling", "", "501\n10\n501\n30\n", 12, ""},
        {"a ceiling", "max_credits = 10\n", "501\n10\n501\n30\n", 12, "已选学分：7　学分上限：10"},
        {"a selection made twice by hand counts once", "max_credits = 6\n", "501\n10\n501\n010\n", 12,
         "已选学分：4　学分上限：6"},
        {"a vanished course counts nothing", "max_credits = 0\n", "501\n99\n", 10, "已选学分：0　学分上限：0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Options o = with(c.choices);
        o.conf = c.conf;
        Qxm q(o);
        ASSERT_TRUE(q.to_choise());
        q.send("2");
        ASSERT_TRUE(q.wait_text(10, c.closing, my_closing));
        for (int r = c.closing + 1; r < 25; ++r)
            EXPECT_EQ(q.row(r), r == c.closing + 3 && !c.below.empty() ? std::string(10, ' ') + c.below : "") << r;
        if (!c.below.empty()) {
            EXPECT_EQ(q.attr(10, c.closing + 3), 11);
        }
    }
}

TEST(Drop, FirstMiddleLastAndOnlyRecord) {
    Qxm q(with("501\n30\n502\n10\n501\n010\n501\n7\n501\n20\n"));
    ASSERT_TRUE(q.to_choise());
    ASSERT_TRUE(q.pick("4", "30", 24, "退订成功，按任意键返回选课界面"));
    EXPECT_EQ(q.file("choise.txt"), "502\n10\n501\n10\n501\n7\n501\n20\n");
    ASSERT_TRUE(q.pick("4", "7", 24, "退订成功，按任意键返回选课界面"));
    EXPECT_EQ(q.file("choise.txt"), "502\n10\n501\n10\n501\n20\n");
    ASSERT_TRUE(q.pick("4", "020", 24, "退订成功，按任意键返回选课界面"));
    EXPECT_EQ(q.file("choise.txt"), "502\n10\n501\n10\n");
    ASSERT_TRUE(q.pick("4", "20", 20, "这门课程您未选修，按任意键返回选课界面"));
    ASSERT_TRUE(q.pick("4", "10", 24, "退订成功，按任意键返回选课界面"));
    EXPECT_EQ(q.file("choise.txt"), "502\n10\n");

    Qxm only(with("501\n007\n"));
    ASSERT_TRUE(only.to_choise());
    ASSERT_TRUE(only.pick("4", "7", 24, "退订成功，按任意键返回选课界面"));
    EXPECT_EQ(only.file("choise.txt"), "");
    only.send("2");
    ASSERT_TRUE(only.wait_text(18, 8, "您还未选修任何课程，按任意键返回课程查询界面"));
}

TEST(Drop, RefusedForCoursesNotSelectedOrGone) {
    const std::string choices = "501\n99\n502\n7\n";
    Qxm q(with(choices));
    ASSERT_TRUE(q.to_choise());
    ASSERT_TRUE(q.pick("4", "7", 20, "这门课程您未选修，按任意键返回选课界面"));   // another student's
    ASSERT_TRUE(q.pick("4", "99", 23, "编号不存在，按任意键返回选课界面"));      // left the catalogue
    ASSERT_TRUE(q.pick("4", "x", 24, "编号错误，按任意键返回选课界面"));
    EXPECT_EQ(q.file("choise.txt"), choices);
}

TEST(SaveFailure, NothingIsLostAndNothingClaimed) {
    const std::string choices = "502\n7\n501\n10\n";
    {
        // The file cannot grow: the append fails and is undone.
        Options o = with(choices);
        o.file_size_limit = (long)choices.size();
        Qxm q(o);
        ASSERT_TRUE(q.to_choise());
        ASSERT_TRUE(q.pick("3", "20", 22, "选课未能保存，按任意键返回选课界面"));
        EXPECT_EQ(q.file("choise.txt"), choices);
    }
    {
        // The replacement cannot be written: the old file stays whole.
        Options o = with(choices);
        o.file_size_limit = 3;
        Qxm q(o);
        ASSERT_TRUE(q.to_choise());
        ASSERT_TRUE(q.pick("4", "10", 22, "退订未能保存，按任意键返回选课界面"));
        EXPECT_EQ(q.file("choise.txt"), choices);
        for (const auto &e : std::filesystem::directory_iterator(q.dir()))
            EXPECT_NE(e.path().extension(), ".tmp");  // no temporary file left
    }
    {
        // A directory where the file belongs.
        Options o = with("<none>");
        o.start = false;
        Qxm q(o);
        mkdir(q.path("choise.txt").c_str(), 0755);
        q.start();
        ASSERT_TRUE(q.to_choise());
        q.send("3");  // said at once: the file cannot be read
        ASSERT_TRUE(q.wait_text(22, 8, "选课文件无法读取，按任意键返回选课界面"));
    }
    {
        // A malformed file: what loaded is listed, nothing is written.
        const std::string bad = choices + "501\nabc\n";
        Qxm q(with(bad));
        ASSERT_TRUE(q.to_choise());
        ASSERT_TRUE(q.pick("3", "20", 22, "选课未能保存，按任意键返回选课界面"));
        ASSERT_TRUE(q.pick("4", "10", 22, "退订未能保存，按任意键返回选课界面"));
        EXPECT_EQ(q.file("choise.txt"), bad);
        q.send("2");
        ASSERT_TRUE(q.wait_text(10, 10, my_closing));
        EXPECT_TRUE(q.has_text(2, 7, "10 "));
    }
}

// Another terminal that keeps the selections locked, idle: the select waits
// a few seconds, then says the file cannot be read; once the lock is free it
// goes ahead.
TEST(Select, ALockHeldElsewhereIsWaitedForThenNotSaved) {
    Qxm q(with("502\n7\n"));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(q.path("qxm.lock").c_str(), O_RDWR | O_CREAT, 0644);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 2;  // the selections' byte
        fl.l_len = 1;
        char c = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(q.to_choise());
    q.send("3");
    ASSERT_TRUE(q.wait_text(22, 8, "选课文件无法读取，按任意键返回选课界面"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 13, "4、退订课程"));
    EXPECT_EQ(q.file("choise.txt"), "502\n7\n");
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(q.pick("3", "20", 24, "选修成功，按任意键返回选课界面"));
    EXPECT_EQ(q.file("choise.txt"), "502\n7\n501\n20\n");
}

// Files that are there but cannot be read: said so, never taken as empty.
TEST(Unreadable, MyCoursesSelectAndDropSaySo) {
    for (const char *name : {"choise.txt", "class.txt"}) {
        SCOPED_TRACE(name);
        std::string which = name == std::string("choise.txt") ? "选课" : "课程";
        Options o = with("501\n7\n");
        o.start = false;
        Qxm q(o);
        std::filesystem::remove(q.path(name));
        ASSERT_EQ(mkdir(q.path(name).c_str(), 0755), 0);
        q.start();
        ASSERT_TRUE(q.to_choise());
        q.send("2");
        ASSERT_TRUE(q.wait_text(20, 8, which + "文件无法读取，按任意键返回课程查询界面"));
        q.send("x");
        if (which == "课程") {  // the query menu cannot read it either
            ASSERT_TRUE(q.wait_text(23, 8, "课程文件无法读取，按任意键返回主界面"));
            q.send("x");
        } else {
            ASSERT_TRUE(q.wait_text(32, 7, "1、全部游览"));
            q.send("5");
        }
        ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
        q.send("4");
        ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));
        for (const char *item : {"3", "4"}) {
            q.send(item);
            ASSERT_TRUE(q.wait_text(22, 8, which + "文件无法读取，按任意键返回选课界面"));
            q.send("x");
            ASSERT_TRUE(q.wait_text(32, 13, "4、退订课程"));
        }
    }
}

TEST(Select, AppendEndsAnUnterminatedLastLine) {
    Qxm q(with("502\n7"));
    ASSERT_TRUE(q.to_choise());
    ASSERT_TRUE(q.pick("3", "7", 24, "选修成功，按任意键返回选课界面"));
    EXPECT_EQ(q.file("choise.txt"), "502\n7\n501\n7\n");
}

TEST(Select, KeptAcrossRuns) {
    std::string files;
    {
        Qxm q(with("<none>"));
        ASSERT_TRUE(q.to_choise());
        ASSERT_TRUE(q.pick("3", "20", 24, "选修成功，按任意键返回选课界面"));
        q.send("5");
        ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
        q.send("5");
        ASSERT_EQ(q.wait_exit(), 0);
        files = q.file("choise.txt");
    }
    Qxm q(with(files));
    ASSERT_TRUE(q.to_menu());
    q.send("4");  // a new run starts with nobody signed in
    ASSERT_TRUE(q.wait_text(21, 8, "抱歉，您尚未登录，按任意键返回"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    ASSERT_TRUE(q.sign_in("501", "pw"));
    q.send("4");
    ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));
    q.send("2");
    ASSERT_TRUE(q.wait_text(10, 10, my_closing));
    EXPECT_TRUE(q.has_text(15, 7, "体育"));
}

// All three files as Notepad saves "UTF-8" (a mark, CR LF): the student's
// screens, which scan the files where they can, read them whole, and a
// select and a drop keep each file as the editor left it.
TEST(MyCourses, SelectAndDropOnNotepadUtf8Files) {
    const std::string mark = "\xef\xbb\xbf";
    Options o;
    o.files = {{"class.txt", mark + utf8(with_crlf(catalogue))},
               {"user.txt", mark + utf8(with_crlf(accounts))},
               {"choise.txt", mark + "501\r\n30\r\n502\r\n10\r\n"}};
    Qxm q(o);
    ASSERT_TRUE(q.to_choise());
    q.send("2");
    ASSERT_TRUE(q.wait_text(10, 10, my_closing));
    EXPECT_TRUE(q.has_text(2, 7, "30 "));
    EXPECT_TRUE(q.has_text(15, 7, "线性代数"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 13, "4、退订课程"));
    ASSERT_TRUE(q.pick("3", "10", 24, "选修成功，按任意键返回选课界面"));
    ASSERT_TRUE(q.pick("4", "30", 24, "退订成功，按任意键返回选课界面"));
    EXPECT_EQ(q.file("choise.txt"), mark + "502\r\n10\r\n501\r\n10\r\n");
    EXPECT_EQ(q.file("class.txt"), mark + utf8(with_crlf(catalogue)));
}
