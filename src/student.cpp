// The account screens: account menu, user manual, registration, sign-in and
// password recovery.
#include "m.h"
#include "stores.h"

namespace {
const int password_limit = 19;  // bytes of text that the record's fields hold
const int name_limit = 14;
}  // namespace

// ---- account screens ---------------------------------------------------

namespace {

std::string account_bar() { return form_title() + "\n"; }

std::string box_line(int before, const std::string &label, int after) {
    return sp(13) + "|" + sp(before) + label + sp(after) + "|" + "\n";
}

void back_with(int blanks, const char *message) { notice(blanks, message, User); }
void wrong_input() { back_with(23, "输入错误，按任意键返回用户管理界面"); }
void unreadable() { back_with(20, "账号文件无法读取，按任意键返回用户管理界面"); }

// The hint line and the title bar that the three account forms begin with.
void form_top(const char *hint) {
    hide();
    color(14);
    print_line(sp(1) + hint);
    print_line("\n\n");  // three line ends: rows 1 to 3 stay empty
    color(11);
    print_line(account_bar());
}

// A password or full name must load back as one field of the record.
bool field_fits(const std::string &s, int limit) { return one_token(s) && (int)s.size() <= limit; }

}  // namespace

void User() {
    static const struct {
        const char *label;
        int after;
        Screen target;
    } items[6] = {{"1、登录", 24, Signin},   {"2、注册", 24, Register},
                  {"3、注销", 24, zhuxiao},  {"4、找回密码", 20, Find},
                  {"5、用户手册", 20, txt},  {"6、返回主界面", 18, menu}};
    hide();
    Move(0, 0);
    color(14);
    print_line(sp(9) + "（提示：这里是学生管理界面，你可以在此进行登录、注册或找回密码）");
    color(11);
    print_line("\n\n");  // three line ends: rows 1 to 3 stay empty
    print_line(account_bar());
    for (const auto &item : items) print_line(box_line(22, item.label, item.after));
    print_line(account_bar());
    int c = getch() & 0xFF;
    if (c >= '1' && c <= '6') {
        clear_screen();
        go(items[c - '1'].target);
        return;
    }
    // Every other code, 0 included, is a wrong key.
    color(14);
    print_line(sp(14) + "（提示：抱歉，您的输入有误!请输入1、2、3、4中的一个）");
    go(User);
}

void txt() {
    clear_screen();
    hide();
    color(14);
    print_line("学生使用手册");
    color(11);
    print_line(nl(2) + "首先进入学生选课系统，根据你学生的身份登录系统或注册一个新的账号。" + nl(2) +
               "账号注册要求：" + nl(1) + "1.账号在9位数字以内" + nl(1) +
               "2.密码在20位数以内，尽量复杂" + nl(1) + "3.填写真实姓名" + nl(2) +
               "若有账号丢失现象，可真实姓名和账号找回密码");
    color(14);
    print(nl(2) + "按任意键返回用户管理界面");
    getch();
    clear_screen();
    go(User);
}

void Register() {
    form_top("（提示：这里是用户注册界面，你可以在此进行注册，请确认好您要填的信息再按回车）");
    print_line(box_line(21, "账号：", 26));
    color(14);
    print_line(sp(14) + "（提示：账号在九位数及以内，纯数字，以方便记忆为主）\n");
    color(11);
    print_line(box_line(21, "密码：", 26));
    color(14);
    print_line(sp(13) + "（提示：密码在二十位数之内，尽量复杂，以免被他人窃取）\n");
    color(11);
    print_line(box_line(20, "真实姓名：", 23));
    color(14);
    print_line(sp(17) + "（提示：真实姓名不会外泄，仅作为找回密码的方式）\n");
    color(11);

    See();
    Move(41, 6);
    std::string account = read_line();
    bool ok = number_field(account);
    hide();
    if (!ok) return back_with(21, "用户名错误，按任意键返回用户管理界面");
    bool taken = zhanghaocmp(account);
    if (user_unreadable()) return unreadable();
    if (taken) return back_with(17, "用户名已被注册，按任意键返回用户管理界面");
    See();
    Move(41, 10);
    std::string password = read_hidden();
    if (!field_fits(password, password_limit)) return wrong_input();
    Move(44, 14);
    std::string name = read_line();
    if (!field_fits(name, name_limit)) return wrong_input();
    Saved s = user_add(account, password, name);
    if (s == Saved::Refused) return back_with(17, "用户名已被注册，按任意键返回用户管理界面");
    if (s == Saved::Failed) return back_with(21, "账号未能保存，按任意键返回用户管理界面");
    clear_screen();
    hide();
    back_with(24, "注册成功，按任意键返回用户管理界面");
}

void Signin() {
    hide();
    if (denglu == 1 || denglu == 2) return back_with(24, "您已登录，按任意键返回用户管理界面");
    form_top("（提示：这里是用户登录界面，你可以在此进行登录，请确认好您要填的信息再按回车）");
    print_line(box_line(21, "账号：", 26));
    print_line(box_line(21, "密码：", 26));
    color(14);
    See();
    Move(41, 6);
    std::string account = read_line();
    hide();
    if (!number_field(account)) return back_with(20, "用户名格式错误，按任意键返回用户管理界面");
    Move(41, 8);
    See();
    std::string password = read_hidden();
    if (password.empty()) return wrong_input();
    bool found = zhanghaocmp(account);
    if (user_unreadable()) return unreadable();
    if (!found || temp->mima != password)
        return back_with(16, "用户名或密码错误错误，按任意键返回用户管理界面");
    denglu = 1;
    zhanghao = bianhua(account);
    clear_screen();
    hide();
    notice(27, "登录成功，按任意键返回主界面", menu);
}

void Find() {
    form_top("（提示：这里是找回密码界面，你可以在此找回密码，请确认好您要填的信息再按回车）");
    print_line(box_line(21, "账号：", 26));
    print_line(box_line(21, "真实姓名：", 22));
    Move(41, 6);
    See();
    color(14);
    std::string account = read_line();
    hide();
    if (!number_field(account)) return back_with(21, "账号格式错误，按任意键返回用户管理界面");
    Move(45, 8);
    See();
    std::string name = read_line();
    if (name.empty()) return wrong_input();
    hide();
    bool found = zhanghaocmp(account);
    if (user_unreadable()) return unreadable();
    if (!found || temp->name != name)
        return back_with(19, "账号或名字错误，按任意键返回用户管理界面");
    clear_screen();
    color(12);
    print(nl(8) + sp(22) + "您的密码是" + std::string(temp->mima) + ",请妥善保存" + nl(2) + sp(25) +
          "按任意键返回用户管理界面" + nl(6));
    getch();
    clear_screen();
    go(User);
}
