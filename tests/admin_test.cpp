// The administrator login and menu, the add-course and change-course forms.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <string>
#include <vector>

#include "qxm_screen.h"

using namespace qxm_test;

namespace {

const std::string conf = admin_conf("123456", "s3cret!");
const std::string catalogue = course("007", "C语言", "选修课", "048", "32", "16", "03", "2024.09") +
                              course("10", "高等数学", "必修课", "64", "48", "16", "4", "2024.09");

// The forms reach row 29: a terminal of 32 rows shows them without scrolling.
Options admin_options(const std::string &classes = catalogue) {
    Options o;
    o.rows = 32;
    o.conf = conf;
    if (classes != "<none>") o.files["class.txt"] = classes;
    return o;
}

void login(Qxm &q, const std::string &account, const std::string &password) {
    q.send("2");
    ASSERT_TRUE(q.wait_text(15, 7, "|"));
    q.line(account);
    if (!account.empty()) q.line(password);
}

void to_admin_menu(Qxm &q) {
    ASSERT_TRUE(q.to_menu());
    login(q, "123456", "s3cret!");
    ASSERT_TRUE(q.wait_text(27, 8, "登录成功，按任意键进入管理界面"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));
    ASSERT_TRUE(q.wait_text(11, 0, "（提示：这里是管理员界面"));
}

// A key pressed on its own, among the typed lines of a form.
std::string raw(const std::string &key) { return "\x01" + key; }

// Types `inputs` into the form of item `item`: plain texts are lines, raw()
// texts and escape sequences are keys. Ends on the notice at (blanks, 8).
void fill(Qxm &q, const std::string &item, const std::vector<std::string> &inputs, int blanks,
          const std::string &message) {
    q.send(item);
    ASSERT_TRUE(q.wait_text(13, 9, "|"));
    for (const auto &in : inputs) {
        if (!in.empty() && in[0] == '\x01')
            q.send(in.substr(1));
        else if (!in.empty() && (in[0] == '\x1b' || in == keys::Enter))
            q.send(in);
        else
            q.line(in);
    }
    ASSERT_TRUE(q.wait_text(blanks, 8, message));
    EXPECT_EQ(q.attr(blanks, 8), 12);
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));
}

}  // namespace

TEST(AdminForms, UnreadableCatalogueIsSaidToBe) {
    Options o = admin_options("<none>");
    o.start = false;
    Qxm q(o);
    ASSERT_EQ(mkdir(q.path("class.txt").c_str(), 0755), 0);
    q.start();
    to_admin_menu(q);
    fill(q, "1", {"9"}, 21, "课程文件无法读取，按任意键返回管理员界面");
    q.send("2");
    ASSERT_TRUE(q.wait_text(21, 8, "课程文件无法读取，按任意键返回管理员界面"));
}

TEST(AdminLogin, FormAndRefusals) {
    struct Case {
        std::string account, password;
        int blanks;
        std::string message;
    } cases[] = {
        {"", "", 26, "输入错误，按任意键返回主界面"},
        {"123456", "", 26, "输入错误，按任意键返回主界面"},
        {"123456", "wrong", 19, "用户名或密码错误错误，按任意键返回主界面"},
        {"654321", "s3cret!", 19, "用户名或密码错误错误，按任意键返回主界面"},
        {"123456 ", "s3cret!", 19, "用户名或密码错误错误，按任意键返回主界面"},
        {"0123456", "s3cret!", 19, "用户名或密码错误错误，按任意键返回主界面"},
        {"123456", "s3cret! ", 19, "用户名或密码错误错误，按任意键返回主界面"},
    };
    Qxm q(admin_options());
    ASSERT_TRUE(q.to_menu());
    q.send("2");
    ASSERT_TRUE(q.wait_text(0, 0, "（提示：这里是管理员登录界面，你可以在此进行登录，请确认好您要填的信息再按回车）"));
    EXPECT_EQ(q.attr(0, 0), 14);
    EXPECT_TRUE(q.has_text(16, 4, std::string(19, '-') + "QXM学生选课系统" + std::string(19, '-')));
    EXPECT_TRUE(q.has_text(15, 7, "|" + std::string(21, ' ') + "账号：" + std::string(26, ' ') + "|"));
    EXPECT_TRUE(q.has_text(15, 9, "|" + std::string(21, ' ') + "密码：" + std::string(26, ' ') + "|"));
    EXPECT_EQ(q.attr(15, 7), 11);
    EXPECT_TRUE(q.cursor_visible());
    q.send("12");
    ASSERT_TRUE(q.wait_text(43, 7, "12"));
    EXPECT_EQ(q.attr(43, 7), 14);
    q.line("3456");
    q.send("pw");
    ASSERT_TRUE(q.wait_until([&] { return q.cursor_x() == 43 && q.cursor_y() == 9; }, "the password field"));
    EXPECT_TRUE(q.has_text(43, 9, std::string(26, ' ') + "|"));  // nothing echoed
    q.send(keys::Enter);
    ASSERT_TRUE(q.wait_text(19, 8, "用户名或密码错误错误，按任意键返回主界面"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.account + " / " + c.password);
        login(q, c.account, c.password);
        ASSERT_TRUE(q.wait_text(c.blanks, 8, c.message));
        q.send("x");
        ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    }
    q.send("4");  // still nobody signed in
    ASSERT_TRUE(q.wait_text(21, 8, "抱歉，您尚未登录，按任意键返回"));
}

// Nobody gets in without an administrator in qxm.conf, and the refusal says
// which is missing, the file or the administrator; a folder set up refuses
// a wrong password as ever.
TEST(AdminLogin, WithoutCredentialsNobodyGetsIn) {
    struct Case {
        std::string conf;
        int x;
        std::string refusal;
    } cases[] = {
        {"", 6, "找不到 qxm.conf，尚未设置管理员（qxm --set-admin），按任意键返回主界面"},
        {"credits = 测试组\n", 9, "qxm.conf 中尚未设置管理员（qxm --set-admin），按任意键返回主界面"},
        {"admin_account = 123456\ncredits = 测试组\n", 9, "qxm.conf 中尚未设置管理员（qxm --set-admin），按任意键返回主界面"},
        {admin_conf("123456", "other"), 19, "用户名或密码错误错误，按任意键返回主界面"},
    };
    for (const auto &c : cases) {
        Options o = admin_options();
        o.conf = c.conf;
        Qxm q(o);
        ASSERT_TRUE(q.to_menu());
        login(q, "123456", "s3cret!");
        ASSERT_TRUE(q.wait_text(c.x, 8, c.refusal)) << c.conf;
        EXPECT_EQ(q.row(8), std::string(c.x, ' ') + c.refusal);
        q.send("x");
        EXPECT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    }
}

TEST(AdminMenu, ItemsWrongKeysAndTheLoginState) {
    Options o = admin_options();
    o.files["user.txt"] = gbk("5\npw\n甲\n");
    Qxm q(o);
    to_admin_menu(q);
    EXPECT_EQ(q.attr(11, 0), 10);
    const char *items[] = {"1、增加选课", "2、修改选课", "3、查阅课程", "4、注销管理员", "5、返回主界面"};
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.has_text(32, 7 + 2 * i, items[i])) << i;
    EXPECT_TRUE(q.has_text(62, 13, "|"));
    q.send(keys::Left);
    ASSERT_TRUE(q.wait_text(18, 19, "（抱歉，您的输入有误，请输入1-5之间的数字）"));
    EXPECT_TRUE(q.has_text(11, 0, "（提示：这里是管理员界面"));
    q.send("5");  // back to the main menu, still signed in
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    q.send("4");
    ASSERT_TRUE(q.wait_text(15, 8, "抱歉，您的身份为管理员，无法进行选课，按任意键返回"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    q.send("2");  // straight through
    ASSERT_TRUE(q.wait_text(32, 13, "4、注销管理员"));
    q.send("4");
    ASSERT_TRUE(q.wait_text(28, 8, "注销成功，按任意键返回主界面"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));

    // A student signed in: the administrator login is refused.
    ASSERT_TRUE(q.sign_in("5", "pw"));
    q.send("2");
    ASSERT_TRUE(q.wait_text(27, 8, "已有用户登录，按任意键返回主界面"));
}

TEST(AddCourse, EveryFailingFieldWritesNothing) {
    using namespace keys;
    struct Case {
        std::vector<std::string> inputs;
        int blanks;
        std::string message;
    } cases[] = {
        {{"1234567890"}, 23, "编号错误，按任意键返回管理员界面"},
        {{"4a"}, 23, "编号错误，按任意键返回管理员界面"},
        {{""}, 23, "编号错误，按任意键返回管理员界面"},
        {{"7"}, 21, "编号已被使用，按任意键返回管理员界面"},
        {{"0010"}, 21, "编号已被使用，按任意键返回管理员界面"},
        {{"0", ""}, 23, "输入错误，按任意键返回管理员界面"},
        {{"0", "数据 结构"}, 23, "输入错误，按任意键返回管理员界面"},
        {{"0", "abcdefghijklmnopqrst"}, 23, "输入错误，按任意键返回管理员界面"},
        {{"0", "课", Up}, 23, "输入错误，按任意键返回管理员界面"},
        {{"0", "课", Right, raw("x")}, 23, "输入错误，按任意键返回管理员界面"},
        {{"0", "课", F1}, 23, "输入错误，按任意键返回管理员界面"},
        {{"0", "课", Enter, "4a"}, 23, "输入错误，按任意键返回管理员界面"},
        {{"0", "课", Enter, "48", ""}, 23, "输入错误，按任意键返回管理员界面"},
        {{"0", "课", Enter, "48", "32", "1234567890"}, 23, "输入错误，按任意键返回管理员界面"},
        {{"0", "课", Enter, "48", "30", "16"}, 20, "学时计算异常，按任意键返回管理员界面"},
        {{"0", "课", Enter, "48", "32", "16", "x"}, 23, "输入错误，按任意键返回管理员界面"},
        {{"0", "课", Enter, "48", "32", "16", "3", "2020.13"}, 23, "格式错误，按任意键返回管理员界面"},
        {{"0", "课", Enter, "48", "32", "16", "3", "2020.1"}, 23, "格式错误，按任意键返回管理员界面"},
        {{"0", "课", Enter, "48", "32", "16", "3", "2020-12"}, 23, "格式错误，按任意键返回管理员界面"},
        {{"0", "课", Enter, "48", "32", "16", "3", "20201.2"}, 23, "格式错误，按任意键返回管理员界面"},
        {{"0", "课", Enter, "48", "32", "16", "3", "2020.120"}, 23, "格式错误，按任意键返回管理员界面"},
    };
    Qxm q(admin_options());
    to_admin_menu(q);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.inputs.back());
        fill(q, "1", c.inputs, c.blanks, c.message);
        EXPECT_EQ(q.file("class.txt"), catalogue);
    }
}

TEST(AddCourse, FormSelectorAndAppendAsTyped) {
    Qxm q(admin_options());
    to_admin_menu(q);
    q.send("1");
    ASSERT_TRUE(q.wait_text(26, 27, "（提示：日期格式为XXXX.XX）"));
    EXPECT_TRUE(q.has_text(2, 0, "（提示：这里是增添课程界面"));
    EXPECT_TRUE(q.has_text(16, 5, std::string(17, '-') + "QXM学生选课系统"));
    EXPECT_TRUE(q.has_text(14, 11, "（提示：编号在九位数及以内，纯数字，以方便记忆为主）"));
    const std::pair<int, std::string> labels[] = {{9, "课程编号："}, {13, "课程名称："}, {15, "课程性质："},
                                                  {17, "总学时："}, {19, "授课学时："},
                                                  {21, "实验或上机学时："}, {23, "学分："}, {25, "开课日期："}};
    for (const auto &[row, label] : labels) {
        EXPECT_TRUE(q.has_text(13, row, "|" + std::string(18, ' ') + label)) << row;
        EXPECT_TRUE(q.has_text(67, row, "|")) << row;
        EXPECT_EQ(q.attr(32, row), 11) << row;
    }
    EXPECT_EQ(q.attr(14, 11), 14);
    q.line("048");
    q.line("数据结构");
    ASSERT_TRUE(q.wait_text(42, 15, " 公共课  必修课  选修课 "));
    EXPECT_FALSE(q.cursor_visible());
    EXPECT_EQ(q.attr(42, 15), 224);
    EXPECT_EQ(q.attr(50, 15), 11);
    q.send(keys::Right);
    ASSERT_TRUE(q.wait_until([&] { return q.attr(50, 15) == 224; }, "必修课 chosen"));
    EXPECT_EQ(q.attr(42, 15), 11);
    q.send(keys::Right + keys::Right);  // wraps to 公共课
    ASSERT_TRUE(q.wait_until([&] { return q.attr(42, 15) == 224; }, "公共课 chosen"));
    q.send(keys::Left);  // wraps to 选修课
    ASSERT_TRUE(q.wait_until([&] { return q.attr(58, 15) == 224; }, "选修课 chosen"));
    q.send(keys::Left);
    ASSERT_TRUE(q.wait_until([&] { return q.attr(50, 15) == 224; }, "必修课 chosen"));
    q.send(keys::Enter);
    q.line("048");
    q.line("32");
    q.line("16");
    q.line("03");
    q.send("2020.00");
    ASSERT_TRUE(q.wait_text(43, 25, "2020.00"));
    EXPECT_TRUE(q.has_text(41, 17, "048"));
    EXPECT_TRUE(q.has_text(49, 21, "16"));
    EXPECT_TRUE(q.has_text(39, 23, "03"));
    EXPECT_EQ(q.attr(39, 23), 14);
    q.send(keys::Enter);
    ASSERT_TRUE(q.wait_text(24, 8, "增添成功，按任意键返回管理员界面"));
    EXPECT_EQ(q.file("class.txt"), catalogue + gbk("048\n数据结构\n必修课\n048\n32\n16\n03\n2020.00\n"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));
    q.send("3");
    ASSERT_TRUE(q.wait_text(32, 7, "1、全部游览"));
    q.send("1");
    ASSERT_TRUE(q.wait_text(10, 14, "-----------------按任意键返回课程查询界面"));
    EXPECT_TRUE(q.has_text(2, 11, "48 "));
    EXPECT_TRUE(q.has_text(15, 11, "数据结构"));
    EXPECT_TRUE(q.has_text(41, 11, "48 "));
}

TEST(AddCourse, CreatesAMissingFileAndEndsAnUnterminatedOne) {
    const std::vector<std::string> form = {"0", "课", keys::Enter, "1", "1", "0", "0", "2020.12"};
    {
        Qxm q(admin_options("<none>"));
        to_admin_menu(q);
        fill(q, "1", form, 24, "增添成功，按任意键返回管理员界面");
        EXPECT_EQ(q.file("class.txt"), gbk("0\n课\n公共课\n1\n1\n0\n0\n2020.12\n"));
    }
    std::string cut = catalogue.substr(0, catalogue.size() - 1);
    Qxm q(admin_options(cut));
    to_admin_menu(q);
    fill(q, "1", form, 24, "增添成功，按任意键返回管理员界面");
    EXPECT_EQ(q.file("class.txt"), catalogue + gbk("0\n课\n公共课\n1\n1\n0\n0\n2020.12\n"));
}

TEST(ChangeCourse, FailingDateKeepsTheFileThenSuccessRewritesIt) {
    Qxm q(admin_options());
    to_admin_menu(q);
    q.send("2");
    ASSERT_TRUE(q.wait_text(13, 5, "|" + std::string(13, ' ') + "请输入您要修改的课程的编号："));
    EXPECT_TRUE(q.has_text(16, 2, std::string(17, '-') + "QXM学生选课系统"));
    EXPECT_TRUE(q.has_text(13, 9, "|" + std::string(53, ' ') + "|"));
    q.line("007");
    ASSERT_TRUE(q.wait_text(19, 29, "课程性质不可改变，总学时会自动根据修改而改变"));
    EXPECT_TRUE(q.has_text(23, 5, "您要修改的课程的编号为：7"));
    EXPECT_EQ(q.attr(23, 5), 11);
    EXPECT_EQ(q.attr(16, 2), 14);
    EXPECT_TRUE(q.has_text(13, 9, "*课程名称：C语言  -->>"));
    EXPECT_TRUE(q.has_text(13, 13, "*授课学时：32  -->>"));
    EXPECT_TRUE(q.has_text(13, 17, "*实验或上机学时：16  -->>"));
    EXPECT_TRUE(q.has_text(13, 21, "*课程学分：3  -->>"));
    EXPECT_TRUE(q.has_text(13, 25, "*开课日期：2024.09  -->>"));
    EXPECT_EQ(q.attr(13, 9), 10);
    EXPECT_EQ(q.attr(19, 29), 14);
    for (const char *l : {"算法", "40", "8", "5"}) q.line(l);
    q.send("2025.3");
    ASSERT_TRUE(q.wait_text(47, 25, "2025.3"));
    EXPECT_TRUE(q.has_text(47, 9, "算法"));
    EXPECT_EQ(q.attr(47, 9), 14);
    q.send(keys::Enter);
    ASSERT_TRUE(q.wait_text(23, 8, "格式错误，按任意键返回管理员界面"));
    EXPECT_EQ(q.file("class.txt"), catalogue);
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));

    fill(q, "2", {"7", "算法", "40", "8", "5", "2025.03"}, 24, "修改成功，按任意键返回管理员界面");
    EXPECT_EQ(q.file("class.txt"),
              gbk("7\n算法\n选修课\n48\n40\n8\n5\n2025.03\n10\n高等数学\n必修课\n64\n48\n16\n4\n2024.09\n"));
}

TEST(ChangeCourse, Refusals) {
    struct Case {
        std::vector<std::string> inputs;
        int blanks;
        std::string message;
    } cases[] = {
        {{"x7"}, 23, "编号错误，按任意键返回管理员界面"},
        {{"99"}, 22, "编号不存在，按任意键返回管理员界面"},
        {{"10", ""}, 23, "输入错误，按任意键返回管理员界面"},
        {{"10", "a b"}, 23, "输入错误，按任意键返回管理员界面"},
        {{"10", "数", ""}, 23, "输入错误，按任意键返回管理员界面"},
        {{"10", "数", "1", "x"}, 23, "输入错误，按任意键返回管理员界面"},
        {{"10", "数", "1", "1", "1.5"}, 23, "输入错误，按任意键返回管理员界面"},
    };
    Qxm q(admin_options());
    to_admin_menu(q);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.inputs.back());
        fill(q, "2", c.inputs, c.blanks, c.message);
        EXPECT_EQ(q.file("class.txt"), catalogue);
    }
    Qxm none(admin_options("<none>"));
    to_admin_menu(none);
    fill(none, "2", {"7"}, 22, "编号不存在，按任意键返回管理员界面");
}

TEST(SaveFailure, CatalogueIsNeverCut) {
    const std::vector<std::string> add = {"0", "课", keys::Enter, "1", "1", "0", "0", "2020.12"};
    const std::vector<std::string> change = {"10", "数", "1", "1", "1", "2020.12"};
    {
        Options o = admin_options();
        o.file_size_limit = (long)catalogue.size();
        Qxm q(o);
        to_admin_menu(q);
        fill(q, "1", add, 22, "课程未能保存，按任意键返回管理员界面");
        EXPECT_EQ(q.file("class.txt"), catalogue);
    }
    {
        Options o = admin_options();
        o.file_size_limit = 10;
        Qxm q(o);
        to_admin_menu(q);
        fill(q, "2", change, 22, "课程未能保存，按任意键返回管理员界面");
        EXPECT_EQ(q.file("class.txt"), catalogue);
        EXPECT_EQ(q.file("class.txt.tmp"), "<missing>");
    }
    {
        const std::string bad = catalogue + gbk("11\n残缺\n");
        Qxm q(admin_options(bad));
        to_admin_menu(q);
        fill(q, "1", add, 22, "课程未能保存，按任意键返回管理员界面");
        fill(q, "2", change, 22, "课程未能保存，按任意键返回管理员界面");
        EXPECT_EQ(q.file("class.txt"), bad);
    }
}

// A resize in the middle of a form, or a stop and a continue with a resize
// meanwhile, draws it anew as the same form drawn at the new size: every
// label on its row, the typed text and the cursor in its field. Growing
// back gives the screen of a session never resized; a session that began
// small (its form scrolled up) and grew puts the later values by their
// labels too.
TEST(Forms, AResizeOrAStopKeepsEveryLabelAndTheCursorInItsField) {
    struct Case {
        std::string item;
        std::vector<std::string> before;  // lines typed before, then keys of a field half typed
        std::string half;
        int x;                            // where the fields begin
        std::string label;                // the half typed field's, at column 13
        
        std::vector<std::string> after;  // the rest of the field, then the lines after
        std::string last;                // the last field, typed but not yet entered
        std::string saved;
    } cases[] = {
        {"2", {"007", "算法"}, "4", 47, "*授课学时：32  -->>", {"0", "8", "5"}, "2025.03",
         gbk("7\n算法\n选修课\n48\n40\n8\n5\n2025.03\n10\n高等数学\n必修课\n64\n48\n16\n4\n2024.09\n")},
        {"1", {"909", "物理", keys::Right + keys::Enter, "64"}, "4", 43, "|                  授课学时：",
         {"8", "16", "4"}, "2024.09",
         catalogue + gbk("909\n物理\n必修课\n64\n48\n16\n4\n2024.09\n")},
    };
    auto type = [](Qxm &q, const std::vector<std::string> &lines) {
        for (const auto &l : lines) {
            if (l[0] == '\x1b')
                q.send(l);
            else
                q.line(l);
        }
    };
    auto same = [](Qxm &q, const std::string &screen, const std::string &when) {
        return q.wait_until([&] { return q.dump() == screen; }, when + ", the screen\n" + screen);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("item " + c.item);
        Options big = admin_options(), small = admin_options();
        big.cols = 100;
        small.cols = 80;
        small.rows = 24;
        Qxm plain(big), resized(big), grown(small), plain_small(small);
        std::string at_big, at_small;
        for (Qxm *q : {&plain, &resized, &grown, &plain_small}) {
            if (q == &grown || q == &plain_small) {  // the size warning first
                ASSERT_TRUE(q->wait_text(0, 4, "Press any key to go on."));
                q->send("x");
                ASSERT_TRUE(q->wait_text(25, 23, "（系统制作人："));
                q->send(keys::Enter);
                ASSERT_TRUE(q->wait_text(15, 4, "----------------QXM学生选课系统----------------"));
                login(*q, "123456", "s3cret!");
                ASSERT_TRUE(q->wait_text(27, 8, "登录成功，按任意键进入管理界面"));
                q->send("x");
                ASSERT_TRUE(q->wait_text(32, 15, "5、返回主界面"));
            } else {
                to_admin_menu(*q);
            }
            q->send(c.item);
            type(*q, c.before);
            q->send(c.half);
            ASSERT_TRUE(q->wait_until([&] {
                return q->cursor_x() == c.x + 1 && q->has_text(13, q->cursor_y(), c.label) &&
                       q->has_text(c.x, q->cursor_y(), c.half);
            }, "the half typed field by its label"));
        }
        at_big = plain.dump();
        at_small = plain_small.dump();

        resized.resize(80, 24);
        ASSERT_TRUE(same(resized, at_small, "shrunk"));
        resized.resize(100, 32);
        ASSERT_TRUE(same(resized, at_big, "grown back"));
        grown.resize(100, 32);
        ASSERT_TRUE(same(grown, at_big, "begun small and grown"));

        // Stopped, resized meanwhile, continued.
        kill(resized.pid(), SIGSTOP);
        resized.set_cooked();
        resized.resize(80, 24);
        resized.blank();
        kill(resized.pid(), SIGCONT);
        ASSERT_TRUE(same(resized, at_small, "continued after a resize"));
        EXPECT_FALSE(resized.terminal_cooked());
        resized.resize(100, 32);
        ASSERT_TRUE(same(resized, at_big, "grown after the stop"));

        // The rest typed where it belongs, the same on every screen.
        for (Qxm *q : {&plain, &resized, &grown}) {
            type(*q, c.after);
            q->send(c.last);
            ASSERT_TRUE(q->wait_text(c.x, 25, c.last));
        }
        std::string filled = plain.dump();
        EXPECT_EQ(resized.dump(), filled);
        EXPECT_EQ(grown.dump(), filled);
        for (Qxm *q : {&plain, &resized, &grown}) {
            q->send(keys::Enter);
            ASSERT_TRUE(q->wait_text(24, 8, c.item == "2" ? "修改成功，按任意键返回管理员界面" : "增添成功，按任意键返回管理员界面"));
            EXPECT_EQ(q->file("class.txt"), c.saved);
        }
    }
}
