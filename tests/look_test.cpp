// The query menu, the course table and the three queries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "qxm_screen.h"

using namespace qxm_test;

namespace {

const std::string header =
    "|  课程编号  |  课程名称  |  课程性质  |   总学时   |    学分    |  开课日期  |";
const std::string frame = "|            |            |            |            |            |            |";
const std::string look_closing = "-----------------按任意键返回课程查询界面-----------------";

const std::string three = course("3", "高等数学", "必修课", "64", "48", "16", "4", "2024.09") +
                          course("1", "体育", "公共课", "32", "0", "32", "1", "2024.09") +
                          course("12", "线性代数", "必修课", "48", "48", "0", "3", "2025.02");

// Opens the query menu with `files`.
void to_look(Qxm &q) {
    ASSERT_TRUE(q.to_menu());
    q.send("3");
    ASSERT_TRUE(q.wait_text(15, 0, "（提示：这里是查询课程界面，你可以在此查询课程）"));
    ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));
}

// Checks one course row of the table at row y.
void expect_row(const Qxm &q, int y, const std::vector<std::string> &cells) {
    EXPECT_EQ(q.text(0, y, 79).substr(0, 1), "|") << y;
    const int cols[6] = {2, 15, 28, 41, 54, 67};
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(q.has_text(cols[i], y, cells[i])) << "row " << y << " cell " << i << "\n" << q.dump();
        EXPECT_EQ(q.attr(cols[i], y), 11);
    }
    EXPECT_TRUE(q.has_text(78, y, "|")) << y;
}

void expect_table_top(const Qxm &q) {
    EXPECT_TRUE(q.has_text(15, 1, "-----------------QXM学生选课系统-----------------"));
    EXPECT_EQ(q.attr(15, 1), 14);
    EXPECT_EQ(q.row(4), header);
    EXPECT_EQ(q.attr(0, 4), 10);
}

}  // namespace

TEST(QueryMenu, DrawsHintBoxAndAnswersWrongKeys) {
    Qxm q;
    to_look(q);
    EXPECT_EQ(q.attr(15, 0), 10);
    const char *items[] = {"1、全部游览", "2、编号查询", "3、性质查询", "4、学分查询", "5、返回主界面"};
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.has_text(32, 7 + 2 * i, items[i])) << i;
    EXPECT_EQ(q.attr(32, 7), 11);
    q.send("9");
    ASSERT_TRUE(q.wait_text(18, 19, "（抱歉，您的输入有误，请输入1-5之间的数字）"));
    q.send("5");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    EXPECT_EQ(q.row(0), "");
}

TEST(AllCourses, OneAndThreeCoursesInFileOrder) {
    {
        Qxm q({.files = {{"class.txt", course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09")}}});
        to_look(q);
        q.send("1");
        ASSERT_TRUE(q.wait_text(10, 10, look_closing));
        expect_table_top(q);
        EXPECT_EQ(q.row(7).substr(0, 79).size(), 79u);
        expect_row(q, 7, {"7", "C语言", "选修课", "48", "3", "2024.09"});
        EXPECT_EQ(q.attr(10, 10), 14);
        EXPECT_EQ(q.row(8), "");
        q.send("x");
        ASSERT_TRUE(q.wait_text(32, 7, "1、全部游览"));
    }
    Qxm q({.files = {{"class.txt", three}}});
    to_look(q);
    q.send("1");
    ASSERT_TRUE(q.wait_text(10, 14, look_closing));
    expect_table_top(q);
    expect_row(q, 7, {"3", "高等数学", "必修课", "64", "4", "2024.09"});
    expect_row(q, 9, {"1", "体育", "公共课", "32", "1", "2024.09"});
    expect_row(q, 11, {"12", "线性代数", "必修课", "48", "3", "2025.02"});
    EXPECT_FALSE(q.cursor_visible());
}

TEST(AllCourses, EmptyOrMissingFileGivesTheNotice) {
    // Missing, empty, and empty as Notepad saves it in "UTF-8" (its mark alone).
    for (const char *empty : {"<missing>", "", "\xef\xbb\xbf"}) {
        Options o;
        if (std::string(empty) != "<missing>") o.files["class.txt"] = empty;
        Qxm q(o);
        to_look(q);
        q.send("1");
        ASSERT_TRUE(q.wait_text(21, 8, "暂无课程信息，按任意键返回课程查询界面"));
        EXPECT_EQ(q.attr(21, 8), 12);
        q.send("x");
        ASSERT_TRUE(q.wait_text(32, 7, "1、全部游览"));
    }
}

// A catalogue that is there but cannot be read is said to be so, never
// shown as an empty one.
TEST(QueryMenu, UnreadableCatalogueIsSaidToBe) {
    Qxm q({.start = false});
    ASSERT_EQ(mkdir(q.path("class.txt").c_str(), 0755), 0);
    q.start();
    ASSERT_TRUE(q.to_menu());
    q.send("3");
    ASSERT_TRUE(q.wait_text(23, 8, "课程文件无法读取，按任意键返回主界面"));
    EXPECT_EQ(q.attr(23, 8), 12);
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
}

TEST(AllCourses, FileWithoutCoursesGivesAnEmptyTable) {
    Qxm q({.files = {{"class.txt", " \n\n"}}});
    to_look(q);
    q.send("1");
    ASSERT_TRUE(q.wait_text(10, 10, look_closing));
    EXPECT_EQ(q.row(7), "");
}

TEST(AllCourses, LongNameRunsOverTheBarAndIsCovered) {
    Qxm q({.files = {{"class.txt", course("5", "abcdefghijklmnopqrs", "公共课", "1", "1", "0", "1", "2024.01")}}});
    to_look(q);
    q.send("1");
    ASSERT_TRUE(q.wait_text(10, 10, look_closing));
    EXPECT_TRUE(q.has_text(15, 7, "abcdefghijklm公共课"));
}

TEST(AllCourses, MalformedFileListsWhatLoaded) {
    std::string bad = three + gbk("9\n缺字段\n必修课\n48\n");  // a course cut short
    Qxm q({.files = {{"class.txt", bad}}});
    to_look(q);
    q.send("1");
    ASSERT_TRUE(q.wait_text(10, 14, look_closing));
    expect_row(q, 11, {"12", "线性代数", "必修课", "48", "3", "2025.02"});
}

TEST(AllCourses, TableLongerThanTheTerminalScrolls) {
    std::string forty;
    for (int i = 1; i <= 40; ++i)
        forty += course(std::to_string(i), "课" + std::to_string(i), "选修课", "2", "1", "1",
                        std::to_string(i % 5), "2024.0" + std::to_string(1 + i % 9));
    Qxm q({.files = {{"class.txt", forty}}});
    to_look(q);
    q.scrollback.clear();
    q.send("1");
    // The last course stands on row 7 + 2 * 39 = 85, the closing text on 88.
    ASSERT_TRUE(q.wait_until([&] {
        for (int y = 0; y < 25; ++y)
            if (q.has_text(10, y, look_closing)) return true;
        return false;
    }, "the closing line"));
    std::vector<std::string> rows = q.scrollback;
    for (int y = 0; y < 25; ++y) rows.push_back(q.row(y));
    ASSERT_GE(rows.size(), 89u) << q.dump();
    EXPECT_EQ(rows[4], header);
    for (int i = 1; i <= 40; ++i) {
        const std::string &r = rows[7 + 2 * (i - 1)];
        SCOPED_TRACE(i);
        std::string n = std::to_string(i);
        EXPECT_EQ(r.substr(0, 2 + n.size()), "| " + n);
        EXPECT_NE(r.find("| 课" + n + " "), std::string::npos) << r;
        EXPECT_EQ(rows[8 + 2 * (i - 1)], "");
    }
    EXPECT_EQ(rows[88], std::string(10, ' ') + look_closing);
}

TEST(QueryByNumber, FindsByValueAndShowsTheCard) {
    // The card's closing line ends on row 25: a 25-row terminal would scroll.
    Qxm q({.rows = 30,
           .files = {{"class.txt", three + course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09")}}});
    to_look(q);
    q.send("2");
    ASSERT_TRUE(q.wait_text(28, 5, "请输入您要查询的课程的编号："));
    EXPECT_TRUE(q.has_text(16, 1, "-----------------QXM学生选课系统-----------------"));
    EXPECT_TRUE(q.has_text(13, 9, "|" + std::string(53, ' ') + "|"));
    EXPECT_TRUE(q.has_text(66, 5, " |"));
    EXPECT_TRUE(q.cursor_visible());
    q.send("007");
    ASSERT_TRUE(q.wait_text(38, 9, "007"));
    EXPECT_EQ(q.attr(38, 9), 14);
    q.send(keys::Enter);
    ASSERT_TRUE(q.wait_text(10, 22, look_closing));
    EXPECT_TRUE(q.has_text(15, 4, "----------------QXM学生选课系统----------------"));
    EXPECT_TRUE(q.has_text(29, 7, "课程名称：C语言" + std::string(20, ' ')));
    EXPECT_TRUE(q.has_text(29, 9, "课程性质：选修课"));
    EXPECT_TRUE(q.has_text(29, 11, "课程总学时：48"));
    EXPECT_TRUE(q.has_text(29, 13, "课程学分：3"));
    EXPECT_TRUE(q.has_text(29, 15, "开课日期：2024.09"));
    EXPECT_TRUE(q.has_text(14, 16, "|" + std::string(47, ' ') + "|"));
    EXPECT_TRUE(q.has_text(15, 18, "----------------QXM学生选课系统"));
    EXPECT_EQ(q.attr(29, 7), 11);
    EXPECT_FALSE(q.cursor_visible());
}

TEST(Queries, NoticesForBadOrUnmatchedValues) {
    struct Case {
        std::string item, typed;
        int blanks;
        std::string message;
    } cases[] = {
        {"2", "1234567890", 22, "编号错误，按任意键返回课程查询界面"},
        {"2", "", 22, "编号错误，按任意键返回课程查询界面"},
        {"2", "1a", 22, "编号错误，按任意键返回课程查询界面"},
        {"2", "99", 21, "课程不存在，按任意键返回课程查询界面"},
        {"3", "必修", 17, "这种性质的课程不存在，按任意键返回课程查询界面"},
        {"3", "必修课 ", 17, "这种性质的课程不存在，按任意键返回课程查询界面"},
        {"3", " 必修课", 17, "这种性质的课程不存在，按任意键返回课程查询界面"},
        {"3", "", 17, "这种性质的课程不存在，按任意键返回课程查询界面"},
        {"4", "2.5", 22, "输入错误，按任意键返回课程查询界面"},
        {"4", "", 22, "输入错误，按任意键返回课程查询界面"},
        {"4", "9", 15, "此学分的课程不存在，按任意键返回课程查询界面"},
        {"2", "7😀", 22, "编号错误，按任意键返回课程查询界面"},  // '?' for what GBK cannot hold
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item + " " + c.typed);
        Qxm q({.files = {{"class.txt", three}}});
        to_look(q);
        q.send(c.item);
        ASSERT_TRUE(q.wait_text(38, 9, std::string(29, ' ') + "|"));
        q.send(c.typed);
        if (c.typed == "7😀") {
            ASSERT_TRUE(q.wait_text(38, 9, "7? "));  // echoed as the console would
        }
        q.send(keys::Enter);
        ASSERT_TRUE(q.wait_text(c.blanks, 8, c.message));
        EXPECT_EQ(q.attr(c.blanks, 8), 12);
        q.send("x");
        ASSERT_TRUE(q.wait_text(32, 7, "1、全部游览"));
    }
}

TEST(Queries, NatureAndCreditListEveryMatchInFileOrder) {
    std::string files = three + course("8", "概率论", "必修课", "32", "32", "0", "3", "2025.09") +
                        course("0", "讲座", "选修课", "2", "2", "0", "0", "2025.10");
    Qxm q({.files = {{"class.txt", files}}});
    to_look(q);
    q.send("3");
    ASSERT_TRUE(q.wait_text(28, 5, "请输入您要查询的课程性质："));
    q.line("必修课");
    ASSERT_TRUE(q.wait_text(10, 14, look_closing));
    expect_row(q, 7, {"3", "高等数学", "必修课", "64", "4", "2024.09"});
    expect_row(q, 9, {"12", "线性代数", "必修课", "48", "3", "2025.02"});
    expect_row(q, 11, {"8", "概率论", "必修课", "32", "3", "2025.09"});
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 7, "1、全部游览"));
    q.send("4");
    ASSERT_TRUE(q.wait_text(28, 5, "请输入您要查询的课程的学分："));
    q.line("03");
    ASSERT_TRUE(q.wait_text(10, 12, look_closing));
    expect_row(q, 7, {"12", "线性代数", "必修课", "48", "3", "2025.02"});
    expect_row(q, 9, {"8", "概率论", "必修课", "32", "3", "2025.09"});
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 7, "1、全部游览"));
    q.send("4");
    ASSERT_TRUE(q.wait_text(28, 5, "请输入您要查询的课程的学分："));
    q.line("0");
    ASSERT_TRUE(q.wait_text(10, 10, look_closing));
    expect_row(q, 7, {"0", "讲座", "选修课", "2", "0", "2025.10"});
}
