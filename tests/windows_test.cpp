// The Windows build driven end to end in a pseudo-terminal through Wine's
// console. QXM_WINDOWS_PROGRAM names a script that runs qxm.exe under Wine;
// without it the test is skipped. Wine's console gives a Chinese character
// one cell where the Windows console gives it two, so only texts that stand
// before any Chinese text on their row are compared by column.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qxm_screen.h"

using namespace qxm_test;

TEST(WindowsBuild, MainMenuScenario) {
    const char *program = std::getenv("QXM_WINDOWS_PROGRAM");
    if (!program || !*program) GTEST_SKIP() << "QXM_WINDOWS_PROGRAM is not set";
    Qxm q({.program = program});
    ASSERT_TRUE(q.wait_until([&] { return q.row(3) == "  " + std::string(80, '*'); }, "the welcome banner"));
    ASSERT_TRUE(q.wait_until([&] { return q.row(21).find("（系统制作人：QXM开发组）") != std::string::npos; },
                             "the credits line"));
    EXPECT_EQ(q.attr(2, 3), 11);
    q.send(keys::Enter);
    ASSERT_TRUE(q.wait_text(15, 4, "----------------QXM学生选课系统"));
    EXPECT_TRUE(q.has_text(14, 7, "|                 1、学生界面"));
    EXPECT_TRUE(q.has_text(14, 15, "|                 5、退出系统"));
    EXPECT_EQ(q.attr(14, 7), 11);
    q.send(keys::Left);  // two wrong keys
    ASSERT_TRUE(q.wait_text(18, 19, "（抱歉，您的输入有误，请输入1-5之间的数字）"));
    EXPECT_EQ(q.attr(18, 19), 14);
    q.send("5");
    ASSERT_TRUE(q.wait_until([&] { return q.row(11).find("感谢您的使用") != std::string::npos; }, "the farewell"));
    EXPECT_EQ(q.wait_exit(), 0);
}
