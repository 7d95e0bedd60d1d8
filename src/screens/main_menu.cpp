// The welcome banner, the main menu and the farewell.
#include <cstdlib>

#include "screens/console.h"
#include "screens/screens.h"
#include "settings/settings.h"
#include "store/m.h"

// ---- start-up, main menu, farewell -------------------------------------

namespace {

std::string bars(int n) { return rep('|', n); }

// The 16 lines of a banner; line8 and line9 stand between the two rows of
// underscores.
std::string banner(const std::string &line8, const std::string &line9) {
    std::string edge = sp(2) + "**";
    std::string l[17];
    l[2] = edge + sp(36) + bars(1) + sp(39) + "**";
    l[3] = edge + bars(1) + sp(34) + bars(3) + sp(37) + bars(1) + "**";
    l[4] = edge + bars(2) + sp(32) + bars(5) + sp(35) + bars(2) + "**";
    l[5] = edge + bars(3) + sp(30) + bars(7) + sp(33) + bars(3) + "**";
    l[6] = edge + bars(4) + sp(28) + bars(9) + sp(31) + bars(4) + "**";
    l[7] = edge + bars(5) + rep('_', 27) + sp(9) + rep('_', 30) + bars(5) + "**";
    l[8] = line8;
    l[9] = line9;
    std::string s = nl(3) + sp(2) + rep('*', 80) + "\n";
    for (int i = 2; i <= 9; ++i) s += l[i] + "\n";
    for (int i : {7, 6, 5, 4, 3, 2}) s += l[i] + "\n";
    s += sp(2) + rep('*', 80) + nl(2) + "\n";
    return s;
}

std::string title_line() {
    return sp(2) + "**" + bars(5) + sp(24) + TITLE + sp(27) + bars(5) + "**";
}

std::string credits_line() { return sp(25) + "（系统制作人：" + settings.credits + "）"; }

// The farewell banner and the credits line, the cursor after them.
void farewell_banner() {
    color(LIGHT_CYAN);
    std::string thanks = sp(2) + "**" + bars(5) + sp(26) + "感谢您的使用" + sp(28) + bars(5) + "**";
    print(banner(title_line(), thanks));
    color(YELLOW);
    print(credits_line());
}

}  // namespace

void menu() {
    static const char *const labels[5] = {"1、学生界面", "2、管理员界面", "3、查阅课程",
                                          "4、选择课程", "5、退出系统"};
    static const Screen targets[5] = {User, Admin, Look, Choise, farewell};
    menubox(labels, targets, menu);
}

void farewell() {
    farewell_banner();
    print_line(nl(2));
    go(end_program);  // exit status 0
}

// From inside the key read, on a cleared screen: the farewell, and below its
// credits why the session ended, in their colour; the cursor ends on the row
// where the farewell leaves it.
void left_alone() {
    clear_screen();
    farewell_banner();
    print_line("");
    print_line(sp(25) + "（长时间未操作，已自动退出）" + nl(1));
    std::exit(0);  // the terminal is put back at exit, as on every way out
}

void welcome() {
    hide();
    denglu = NOBODY;
    color(LIGHT_CYAN);
    std::string line = sp(2) + "**" + bars(5) + sp(27) + "欢迎来到" + sp(31) + bars(5) + "**";
    print(banner(line, title_line()));
    color(YELLOW);
    print(credits_line());
    getch();
    clear_screen();
    go(menu);
}
