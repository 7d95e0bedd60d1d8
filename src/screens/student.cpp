// The account screens: account menu, user manual, registration, sign-in and
// password recovery.
#include "screens/console.h"
#include "store/m.h"
#include "screens/screens.h"
#include "settings/settings.h"
#include "store/store.h"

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

const char wrong_input[] = "输入错误，按任意键返回用户管理界面";
void unreadable() { notice(20, "账号文件无法读取，按任意键返回用户管理界面", User); }

// The hint line and the title bar that the three account forms begin with.
void form_top(const char *hint) {
    hide();
    color(YELLOW);
    print_line(sp(1) + hint);
    print_line("\n\n");  // three line ends: rows 1 to 3 stay empty
    color(LIGHT_CYAN);
    print_line(account_bar());
}

// A password or full name must load back as one field of the record.
bool password_fits(const std::string &s) { return one_token(s) && (int)s.size() <= password_limit; }
bool name_fits(const std::string &s) { return one_token(s) && (int)s.size() <= name_limit; }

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
    color(YELLOW);
    print_line(sp(9) + "（提示：这里是学生管理界面，你可以在此进行登录、注册或找回密码）");
    color(LIGHT_CYAN);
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
    color(YELLOW);
    print_line(sp(14) + "（提示：抱歉，您的输入有误!请输入1、2、3、4中的一个）");
    go(User);
}

void txt() {
    clear_screen();
    hide();
    color(YELLOW);
    print_line("学生使用手册");
    color(LIGHT_CYAN);
    print_line(nl(2) + "首先进入学生选课系统，根据你学生的身份登录系统或注册一个新的账号。" + nl(2) +
               "账号注册要求：" + nl(1) + "1.账号在9位数字以内" + nl(1) +
               "2.密码在20位数以内，尽量复杂" + nl(1) + "3.填写真实姓名" + nl(2) +
               "若有账号丢失现象，可真实姓名和账号找回密码");
    color(YELLOW);
    print(nl(2) + "按任意键返回用户管理界面");
    getch();
    clear_screen();
    go(User);
}

void Register() {
    form_top("（提示：这里是用户注册界面，你可以在此进行注册，请确认好您要填的信息再按回车）");
    print_line(box_line(21, "账号：", 26));
    color(YELLOW);
    print_line(sp(14) + "（提示：账号在九位数及以内，纯数字，以方便记忆为主）\n");
    color(LIGHT_CYAN);
    print_line(box_line(21, "密码：", 26));
    color(YELLOW);
    print_line(sp(13) + "（提示：密码在二十位数之内，尽量复杂，以免被他人窃取）\n");
    color(LIGHT_CYAN);
    print_line(box_line(20, "真实姓名：", 23));
    color(YELLOW);
    print_line(sp(17) + "（提示：真实姓名不会外泄，仅作为找回密码的方式）\n");
    color(LIGHT_CYAN);

    See();
    std::string account, password, name;
    if (!field(41, 6, account, number_field, 21, "用户名错误，按任意键返回用户管理界面", User)) return;
    bool taken = zhanghaocmp(account);
    if (user_unreadable()) return unreadable();
    if (taken) {
        journal_note({journal::Event::Register, account, "", journal::Outcome::Held});
        return notice(17, "用户名已被注册，按任意键返回用户管理界面", User);
    }
    if (!hidden_field(41, 10, password, password_fits, 23, wrong_input, User) ||
        !field(44, 14, name, name_fits, 23, wrong_input, User))
        return;
    // Hashed before the locked step: crypt's cost is paid outside it.
    const std::string kept = settings.hashed_passwords ? password_hash(password) : password;
    if (kept.empty()) return notice(21, "账号未能保存，按任意键返回用户管理界面", User);
    Saved s = user_add(account, kept, name);
    if (s == Saved::Refused) return notice(17, "用户名已被注册，按任意键返回用户管理界面", User);
    if (s != Saved::Done) return notice(21, "账号未能保存，按任意键返回用户管理界面", User);
    clear_screen();
    hide();
    notice(24, "注册成功，按任意键返回用户管理界面", User);
}

void Signin() {
    hide();
    if (denglu != NOBODY) return notice(24, "您已登录，按任意键返回用户管理界面", User);
    form_top("（提示：这里是用户登录界面，你可以在此进行登录，请确认好您要填的信息再按回车）");
    print_line(box_line(21, "账号：", 26));
    print_line(box_line(21, "密码：", 26));
    color(YELLOW);
    See();
    std::string account, password;
    if (!field(41, 6, account, number_field, 20, "用户名格式错误，按任意键返回用户管理界面", User) ||
        !hidden_field(41, 8, password, not_empty, 23, wrong_input, User))
        return;
    const SignIn r = sign_in(account, password);
    if (r == SignIn::Unreadable) return unreadable();
    if (r == SignIn::TooMany) return too_many(User);
    if (r == SignIn::Busy) return notice(16, "系统繁忙，请稍后再试，按任意键返回用户管理界面", User);
    if (r != SignIn::Done) return notice(16, "用户名或密码错误错误，按任意键返回用户管理界面", User);
    denglu = STUDENT;
    zhanghao = bianhua(account);
    clear_screen();
    hide();
    notice(27, "登录成功，按任意键返回主界面", menu);
}

void Find() {
    form_top("（提示：这里是找回密码界面，你可以在此找回密码，请确认好您要填的信息再按回车）");
    print_line(box_line(21, "账号：", 26));
    print_line(box_line(21, "真实姓名：", 22));
    See();
    color(YELLOW);
    std::string account, name;
    if (!field(41, 6, account, number_field, 21, "账号格式错误，按任意键返回用户管理界面", User) ||
        !field(45, 8, name, not_empty, 23, wrong_input, User))
        return;
    hide();
    bool found = zhanghaocmp(account);
    if (user_unreadable()) return unreadable();
    const bool matched = found && temp->name == name;
    const bool hashed = matched && password_hashed(temp->mima);
    const std::string password = matched ? std::string(temp->mima) : "";
    recovery_tried(account, matched);
    if (!matched) return notice(19, "账号或名字错误，按任意键返回用户管理界面", User);
    clear_screen();
    color(LIGHT_RED);
    // A password recovered at the registrar's desk, never on a screen; a
    // hash is never shown either.
    if (settings.recovery_by_administrator || hashed) {
        print(nl(8) + sp(26) + "请持学生证到教务处重置密码" + nl(2) + sp(25) + "按任意键返回用户管理界面" + nl(6));
        getch();
        clear_screen();
        return go(User);
    }
    print(nl(8) + sp(22) + "您的密码是" + password + ",请妥善保存" + nl(2) + sp(25) +
          "按任意键返回用户管理界面" + nl(6));
    getch();
    clear_screen();
    go(User);
}
