// The account menu, log-out, the user manual, registration, sign-in and
// password recovery.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "qxm_screen.h"

using namespace qxm_test;

namespace {

// The frame line of the account screens. The menu draws it on rows 4 and 18, and form() looks for
// it on row 4 before typing.
const std::string account_bar = "-----------------QXM学生选课系统-----------------";
// One record is three lines: number, password, name. It is kept as GBK bytes because the tests
// compare the file byte for byte.
const std::string one_account = gbk("5\nabc\n李四\n");

// Goes from the start to the account menu. Waiting for item 6, the lowest one, means that the
// items above it can be checked or chosen next. A failed ASSERT leaves only this helper, not the
// test that called it.
void to_user(Qxm &q) {
    ASSERT_TRUE(q.to_menu());
    q.send("1");
    ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));
}

// From the account menu: item `key`, then the typed lines, ending on the
// notice at (blanks, 8).
void form(Qxm &q, const std::string &key, const std::vector<std::string> &lines, int blanks,
          const std::string &message) {
    // The account menu must already be on screen, since the key is taken as a menu choice.
    q.send(key);
    ASSERT_TRUE(q.wait_text(16, 4, account_bar));
    // An empty list types nothing, which suits items that answer at once, such as signing in while
    // already signed in.
    for (const auto &l : lines) q.line(l);
    ASSERT_TRUE(q.wait_text(blanks, 8, message));
    EXPECT_EQ(q.attr(blanks, 8), 12);
    // The x is the "any key" that closes the notice. The wait after it requires a return to the
    // account menu, so a successful sign-in or log-out, which goes to the main menu, can't be
    // checked with this helper.
    q.send("x");
    ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));
}

}  // namespace

TEST(AccountMenu, DrawsItsBoxAndAnswersWrongKeys) {
    Qxm q;
    to_user(q);
    EXPECT_TRUE(q.has_text(9, 0, "（提示：这里是学生管理界面，你可以在此进行登录、注册或找回密码）"));
    EXPECT_EQ(q.attr(9, 0), 14);
    EXPECT_TRUE(q.has_text(16, 4, account_bar));
    EXPECT_TRUE(q.has_text(16, 18, account_bar));
    EXPECT_EQ(q.attr(16, 4), 11);
    const char *items[] = {"1、登录", "2、注册", "3、注销", "4、找回密码", "5、用户手册", "6、返回主界面"};
    // Items stand on every second row, from 6 to 6 + 2 * 5 = 16. The frame at column 13 and 22
    // blanks put their text at column 36, the place where to_user() waits for item 6.
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(q.has_text(13, 6 + 2 * i, "|" + std::string(22, ' ') + items[i])) << i;
        EXPECT_TRUE(q.has_text(67, 6 + 2 * i, "|")) << i;
    }
    const std::string hint = "（提示：抱歉，您的输入有误!请输入1、2、3、4中的一个）";
    // 7 and 0 lie just outside the valid choices, and the arrow and function keys are not digits
    // at all. None of them may leave the menu.
    for (const std::string &key : std::vector<std::string>{"7", "0", keys::Left, keys::F1}) {
        SCOPED_TRACE(key);
        q.send(key);
        ASSERT_TRUE(q.wait_text(14, 20, hint));
        EXPECT_EQ(q.attr(14, 20), 14);
        EXPECT_TRUE(q.has_text(36, 6, "1、登录"));
    }
    q.send("6");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    q.send("5");
    EXPECT_EQ(q.wait_exit(), 0);
}

TEST(Accounts, RegisterSignInWithLeadingZerosAndSignOut) {
    Qxm q;
    to_user(q);
    q.send("2");
    ASSERT_TRUE(q.wait_text(1, 0, "（提示：这里是用户注册界面"));
    // The label starts at column 13 + 1 + 21 = 35 and is six columns wide, so typing begins at 41.
    // The 26 blanks then reach the right edge at 67.
    EXPECT_TRUE(q.has_text(13, 6, "|" + std::string(21, ' ') + "账号：" + std::string(26, ' ') + "|"));
    EXPECT_TRUE(q.has_text(14, 8, "（提示：账号在九位数及以内，纯数字，以方便记忆为主）"));
    EXPECT_TRUE(q.has_text(13, 10, "|" + std::string(21, ' ') + "密码："));
    EXPECT_TRUE(q.has_text(13, 12, "（提示：密码在二十位数之内，尽量复杂，以免被他人窃取）"));
    // This label is ten columns wide and starts at 34, so the name is typed from column 44.
    EXPECT_TRUE(q.has_text(13, 14, "|" + std::string(20, ' ') + "真实姓名：" + std::string(23, ' ') + "|"));
    EXPECT_TRUE(q.has_text(17, 16, "（提示：真实姓名不会外泄，仅作为找回密码的方式）"));
    EXPECT_EQ(q.attr(14, 8), 14);
    EXPECT_EQ(q.attr(13, 10), 11);
    q.line("007");
    // Sent without Enter, so that the field can be examined while the password is still being
    // typed.
    q.send("Pw1");
    ASSERT_TRUE(q.wait_until([&] { return q.cursor_x() == 41 && q.cursor_y() == 10; }, "the password field"));
    EXPECT_TRUE(q.cursor_visible());
    EXPECT_TRUE(q.has_text(41, 10, std::string(26, ' ') + "|"));  // nothing echoed
    q.send(keys::Enter);
    q.send("张三");
    ASSERT_TRUE(q.wait_text(44, 14, "张三"));
    EXPECT_EQ(q.attr(44, 14), 11);
    EXPECT_TRUE(q.has_text(41, 6, "007"));
    q.send(keys::Enter);
    ASSERT_TRUE(q.wait_text(24, 8, "注册成功，按任意键返回用户管理界面"));
    // The number is stored by value: 007 is written as 7. The password and the name are stored as
    // typed.
    EXPECT_EQ(q.file("user.txt"), gbk("7\nPw1\n张三\n"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));

    q.send("1");
    ASSERT_TRUE(q.wait_text(1, 0, "（提示：这里是用户登录界面"));
    EXPECT_TRUE(q.has_text(13, 8, "|" + std::string(21, ' ') + "密码：" + std::string(26, ' ') + "|"));
    // 0007 must find the account stored as 7, as the lookup compares values, not digits.
    q.line("0007");
    q.line("Pw1");
    ASSERT_TRUE(q.wait_text(27, 8, "登录成功，按任意键返回主界面"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    q.send("1");
    ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));
    // The notice comes before any field is asked for, so no lines are passed.
    form(q, "1", {}, 24, "您已登录，按任意键返回用户管理界面");
    q.send("3");
    ASSERT_TRUE(q.wait_text(28, 8, "注销成功，按任意键返回主界面"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(32, 15, "5、退出系统"));
    q.send("1");
    ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));
    // A second log-out finds nobody signed in and returns to the account menu, unlike the first,
    // which went to the main menu.
    q.send("3");
    ASSERT_TRUE(q.wait_text(23, 8, "您还未登录，按任意键返回用户管理界面"));
    q.send("x");
    ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));
}

TEST(Registration, EveryRefusalLeavesTheFileAsItWas) {
    // The lines stop at the first refused field, because the form ends there and later input would
    // reach the notice or the menu. blanks is the column of the notice, which differs with the
    // message. The number 005 is refused as a duplicate of 5, a password of 20 bytes is one too
    // long, and so is a name of seven Chinese characters and a letter, 7 * 2 + 1 = 15 bytes.
    struct Case {
        std::vector<std::string> lines;
        int blanks;
        std::string message;
    } cases[] = {
        {{""}, 21, "用户名错误，按任意键返回用户管理界面"},
        {{"1234567890"}, 21, "用户名错误，按任意键返回用户管理界面"},
        {{"12a"}, 21, "用户名错误，按任意键返回用户管理界面"},
        {{" 12"}, 21, "用户名错误，按任意键返回用户管理界面"},
        {{"中"}, 21, "用户名错误，按任意键返回用户管理界面"},
        {{"005"}, 17, "用户名已被注册，按任意键返回用户管理界面"},
        {{"6", ""}, 23, "输入错误，按任意键返回用户管理界面"},
        {{"6", std::string(20, 'p')}, 23, "输入错误，按任意键返回用户管理界面"},
        {{"6", "a b"}, 23, "输入错误，按任意键返回用户管理界面"},
        {{"6", "pw", ""}, 23, "输入错误，按任意键返回用户管理界面"},
        {{"6", "pw", "张三李四王五赵a"}, 23, "输入错误，按任意键返回用户管理界面"},
        {{"6", "pw", "张 三"}, 23, "输入错误，按任意键返回用户管理界面"},
    };
    // One session runs all the cases, so each refusal must also leave the program ready for the
    // next form.
    Qxm q({.files = {{"user.txt", one_account}}});
    to_user(q);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines[0] + (c.lines.size() > 1 ? " / " + c.lines[1] : ""));
        form(q, "2", c.lines, c.blanks, c.message);
        EXPECT_EQ(q.file("user.txt"), one_account);
    }
    // The longest values that fit: nine digits, 19 bytes, 14 bytes.
    form(q, "2", {"999999999", std::string(19, 'p'), "张三李四王五赵"}, 24,
         "注册成功，按任意键返回用户管理界面");
    EXPECT_EQ(q.file("user.txt"), one_account + gbk("999999999\n" + std::string(19, 'p') + "\n张三李四王五赵\n"));
}

TEST(Registration, MalformedOrUnwritableFileIsNotAppendedTo) {
    {
        // The fourth line should begin a record but is no number. Number 6 still passes the
        // lookup, and the refusal comes only when the record is to be saved.
        std::string bad = one_account + "xyz\n";
        Qxm q({.files = {{"user.txt", bad}}});
        to_user(q);
        form(q, "2", {"6", "pw", "王五"}, 21, "账号未能保存，按任意键返回用户管理界面");
        EXPECT_EQ(q.file("user.txt"), bad);
        q.send("1");
        q.line("5");
        q.line("abc");  // the account before the fault signs in
        ASSERT_TRUE(q.wait_text(27, 8, "登录成功，按任意键返回主界面"));
    }
    {
        // The program is started by hand so that a directory named user.txt is in place first; it
        // exists but can't be read as a file.
        Qxm q({.start = false});
        mkdir(q.path("user.txt").c_str(), 0755);
        q.start();
        to_user(q);
        // Only the number is typed: the lookup right after it already needs the file.
        form(q, "2", {"6"}, 20, "账号文件无法读取，按任意键返回用户管理界面");
    }
    {
        // The file cannot grow: the append fails and is undone.
        Qxm q({.files = {{"user.txt", one_account}}, .file_size_limit = (long)one_account.size()});
        to_user(q);
        form(q, "2", {"6", "pw", "王五"}, 21, "账号未能保存，按任意键返回用户管理界面");
        EXPECT_EQ(q.file("user.txt"), one_account);
    }
    {
        // The append must first end the open line, or the new number would run into the last name.
        Qxm q({.files = {{"user.txt", gbk("5\nabc\n李四")}}});  // no line break at the end
        to_user(q);
        form(q, "2", {"6", "pw", "王五"}, 24, "注册成功，按任意键返回用户管理界面");
        EXPECT_EQ(q.file("user.txt"), gbk("5\nabc\n李四\n6\npw\n王五\n"));
    }
}

// Another terminal registers the same number while this one is typing the
// password: the number is looked up again as the record is written.
TEST(Registration, ANumberTakenMeanwhileIsRefused) {
    Qxm q({.files = {{"user.txt", one_account}}});
    to_user(q);
    q.send("2");
    ASSERT_TRUE(q.wait_text(16, 4, account_bar));
    q.line("0006");
    q.line("pw");
    // The cursor in the name field shows that 6 was free at the first lookup. The file must not
    // change before that, or the early check would refuse the number and the later one would go
    // untested.
    ASSERT_TRUE(q.wait_until([&] { return q.cursor_x() == 44 && q.cursor_y() == 14; }, "the name field"));
    const std::string other = one_account + gbk("6\nxyz\n王五\n");
    q.write_file("user.txt", other);
    q.line("赵六");
    ASSERT_TRUE(q.wait_text(17, 8, "用户名已被注册，按任意键返回用户管理界面"));
    // The other terminal's record stays as it is, with nothing added behind it.
    EXPECT_EQ(q.file("user.txt"), other);
}

TEST(SignIn, Refusals) {
    // An empty password is refused as bad input even for the unknown account 8. An unknown account
    // and a wrong password share one message, so the screen doesn't tell which it was. Letter case
    // and a trailing space both count in the password.
    struct Case {
        std::vector<std::string> lines;
        int blanks;
        std::string message;
    } cases[] = {
        {{""}, 20, "用户名格式错误，按任意键返回用户管理界面"},
        {{"1234567890"}, 20, "用户名格式错误，按任意键返回用户管理界面"},
        {{"5x"}, 20, "用户名格式错误，按任意键返回用户管理界面"},
        {{"8", ""}, 23, "输入错误，按任意键返回用户管理界面"},
        {{"8", "abc"}, 16, "用户名或密码错误错误，按任意键返回用户管理界面"},
        {{"5", "ABC"}, 16, "用户名或密码错误错误，按任意键返回用户管理界面"},
        {{"5", "abc "}, 16, "用户名或密码错误错误，按任意键返回用户管理界面"},
        // a character GBK cannot hold stays in the hidden line, as '?'
        {{"5", "abc😀"}, 16, "用户名或密码错误错误，按任意键返回用户管理界面"},
        {{"5", "😀abc"}, 16, "用户名或密码错误错误，按任意键返回用户管理界面"},
    };
    Qxm q({.files = {{"user.txt", one_account}}});
    to_user(q);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines[0] + (c.lines.size() > 1 ? " / " + c.lines[1] : ""));
        form(q, "1", c.lines, c.blanks, c.message);
    }
    form(q, "3", {}, 23, "您还未登录，按任意键返回用户管理界面");  // still nobody signed in
}

TEST(SignIn, UnreadableAccountsAreSaidToBe) {
    Qxm q({.start = false});
    ASSERT_EQ(mkdir(q.path("user.txt").c_str(), 0755), 0);
    q.start();
    to_user(q);
    // Here the notice comes after both fields, while registration reports an unreadable file right
    // after the number.
    form(q, "1", {"5", "abc"}, 20, "账号文件无法读取，按任意键返回用户管理界面");
    form(q, "4", {"5", "李四"}, 20, "账号文件无法读取，按任意键返回用户管理界面");
    // A UTF-8 file (it has the mark) with a character that GBK cannot hold
    // is not read at all, rather than read without it; nor is a UTF-16 one.
    for (const std::string &bytes : {std::string("\xef\xbb\xbf" "5\nabc\n李四\n6\nabc\n😀\n"),
                                     std::string("\xff\xfe" "5\0\n\0a\0b\0c\0\n\0" "N\0\n\0", 18)}) {
        // The second text holds zero bytes, so it is built with its length, 2 + 12 + 4 = 18;
        // without it the string would end after the first digit. Each text gets its own program
        // and folder.
        Qxm marked({.files = {{"user.txt", bytes}}});
        to_user(marked);
        form(marked, "1", {"5", "abc"}, 20, "账号文件无法读取，按任意键返回用户管理界面");
        form(marked, "2", {"7"}, 20, "账号文件无法读取，按任意键返回用户管理界面");
        EXPECT_EQ(marked.file("user.txt"), bytes);
    }
}

// A user.txt that Notepad saved as "UTF-8" (a mark, CR LF, Chinese names):
// a registration keeps it so, and every account in it signs in and is found.
TEST(Accounts, ANotepadUtf8FileStaysAsNotepadLeftIt) {
    // The mark is a literal of its own because a hex escape would take the digits 501 after it as
    // part of itself. The text skips gbk(), as the file holds UTF-8.
    const std::string notepad = "\xef\xbb\xbf" "501\r\npw\r\n张三\r\n";
    Qxm q({.files = {{"user.txt", notepad}}});
    to_user(q);
    form(q, "2", {"502", "pw2", "李四"}, 24, "注册成功，按任意键返回用户管理界面");
    EXPECT_EQ(q.file("user.txt"), notepad + "502\r\npw2\r\n李四\r\n");
    // Recovery reads back both the new record and the old one, so the names typed here must match
    // what was decoded from UTF-8.
    form(q, "4", {"502", "李四"}, 22, "您的密码是pw2,请妥善保存");
    form(q, "4", {"501", "张三"}, 22, "您的密码是pw,请妥善保存");
    q.send("1");
    q.line("501");
    q.line("pw");
    ASSERT_TRUE(q.wait_text(27, 8, "登录成功，按任意键返回主界面"));
}

TEST(Recovery, ShowsTheStoredPasswordForTheRightName) {
    Qxm q({.files = {{"user.txt", one_account}}});
    to_user(q);
    q.send("4");
    ASSERT_TRUE(q.wait_text(1, 0, "（提示：这里是找回密码界面"));
    EXPECT_TRUE(q.has_text(13, 8, "|" + std::string(21, ' ') + "真实姓名：" + std::string(22, ' ') + "|"));
    // Leading zeros are ignored here too: 005 finds account 5.
    q.line("005");
    q.line("李四");
    ASSERT_TRUE(q.wait_text(22, 8, "您的密码是abc,请妥善保存"));
    EXPECT_TRUE(q.has_text(25, 10, "按任意键返回用户管理界面"));
    // The password and the return prompt are separate notices, on rows 8 and 10 with an empty row
    // between them.
    EXPECT_EQ(q.row(9), "");
    EXPECT_EQ(q.attr(22, 8), 12);
    EXPECT_EQ(q.attr(25, 10), 12);
    q.send("x");
    ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));
    // The name must match whole; its first character alone is refused. A wrong name and an unknown
    // account give the same message.
    form(q, "4", {"5", "李"}, 19, "账号或名字错误，按任意键返回用户管理界面");
    form(q, "4", {"6", "李四"}, 19, "账号或名字错误，按任意键返回用户管理界面");
    form(q, "4", {"1234567890"}, 21, "账号格式错误，按任意键返回用户管理界面");
    form(q, "4", {"5", ""}, 23, "输入错误，按任意键返回用户管理界面");
}

TEST(Manual, ShowsTheTextAndReturns) {
    Qxm q;
    to_user(q);
    q.send("5");
    // The prompt on row 13 is the lowest line, so the rows above are read only after it has
    // appeared.
    ASSERT_TRUE(q.wait_text(0, 13, "按任意键返回用户管理界面"));
    EXPECT_EQ(q.row(0), "学生使用手册");
    EXPECT_EQ(q.attr(0, 0), 14);
    EXPECT_EQ(q.row(3), "首先进入学生选课系统，根据你学生的身份登录系统或注册一个新的账号。");
    EXPECT_EQ(q.attr(0, 3), 11);
    EXPECT_EQ(q.row(5), "账号注册要求：");
    EXPECT_EQ(q.row(6), "1.账号在9位数字以内");
    EXPECT_EQ(q.row(7), "2.密码在20位数以内，尽量复杂");
    EXPECT_EQ(q.row(8), "3.填写真实姓名");
    EXPECT_EQ(q.row(10), "若有账号丢失现象，可真实姓名和账号找回密码");
    EXPECT_EQ(q.attr(0, 13), 14);
    q.send(keys::Right);  // its second code reaches the account menu: a wrong key
    ASSERT_TRUE(q.wait_text(14, 20, "（提示：抱歉，您的输入有误!请输入1、2、3、4中的一个）"));
}
