// The administrator's screens: login, menu, add course, change course, and
// the log-out screen shared with the students.
#include "screens/console.h"
#include "store/m.h"
#include "screens/screens.h"
#include "settings/settings.h"
#include "store/store.h"

namespace {
const char *const NATURES[3] = {"公共课", "必修课", "选修课"};
const int name_limit = 19;  // bytes of a course name that the record holds
}  // namespace

// ---- log-out -----------------------------------------------------------

void zhuxiao() {
    hide();
    if (denglu == NOBODY) return notice(23, "您还未登录，按任意键返回用户管理界面", User);
    denglu = NOBODY;
    notice(28, "注销成功，按任意键返回主界面", menu);
}

// ---- administrator login and menu --------------------------------------

namespace {
std::string form_line(int lead, const std::string &label, int trail) {
    return sp(lead) + "|" + sp(21) + label + sp(trail) + "|";
}
const char wrong_login[] = "输入错误，按任意键返回主界面";
}  // namespace

void Admin() {
    if (denglu == STUDENT) return notice(27, "已有用户登录，按任意键返回主界面", menu);
    if (denglu == ADMINISTRATOR) return go(Adminstration);
    color(YELLOW);
    print_line("（提示：这里是管理员登录界面，你可以在此进行登录，请确认好您要填的信息再按回车）" + nl(3));
    color(LIGHT_CYAN);
    Move(0, 4);
    print(bar(16, 19, TITLE) + nl(2));
    Move(0, 7);
    print(form_line(15, "账号：", 26) + nl(2));
    Move(0, 9);
    print(form_line(15, "密码：", 26) + nl(2));
    See();
    color(YELLOW);
    std::string account, password;
    if (!field(43, 7, account, not_empty, 26, wrong_login, menu)) return;
    if (!hidden_field(43, 9, password, not_empty, 26, wrong_login, menu)) return;
    const SignIn r = admin_sign_in(account, password);
    password.assign(password.size(), '\0');
    if (r == SignIn::TooMany) return too_many(menu);
    if (r == SignIn::Busy) return notice(19, "系统繁忙，请稍后再试，按任意键返回主界面", menu);
    const bool ok = r == SignIn::Done;
    // A folder that nobody has set up yet says so, rather than that the
    // password was wrong.
    if (!ok && !settings.found) return notice(6, "找不到 qxm.conf，尚未设置管理员（qxm --set-admin），按任意键返回主界面", menu);
    if (!ok && !admin_configured())
        return notice(9, "qxm.conf 中尚未设置管理员（qxm --set-admin），按任意键返回主界面", menu);
    if (!ok) return notice(19, "用户名或密码错误错误，按任意键返回主界面", menu);
    denglu = ADMINISTRATOR;
    notice(27, "登录成功，按任意键进入管理界面", Adminstration);
}

void Adminstration() {
    static const char *const labels[5] = {"1、增加选课", "2、修改选课", "3、查阅课程",
                                          "4、注销管理员", "5、返回主界面"};
    static const Screen targets[5] = {Add, Change, Look, zhuxiao, menu};
    hide();
    color(GREEN);
    Move(0, 0);
    print_line(sp(11) + "（提示：这里是管理员界面，你可以在此进行管理选课等操作）");
    menubox(labels, targets, Admin);
}

// ---- add course --------------------------------------------------------

namespace {

const char wrong_input[] = "输入错误，按任意键返回管理员界面";
const char wrong_number[] = "编号错误，按任意键返回管理员界面";
const char wrong_date[] = "格式错误，按任意键返回管理员界面";

void not_saved() { notice(22, "课程未能保存，按任意键返回管理员界面", Adminstration); }
void unreadable() { notice(21, "课程文件无法读取，按任意键返回管理员界面", Adminstration); }

// A course name must load back as one field of the record.
bool course_name(const std::string &s) { return one_token(s) && (int)s.size() <= name_limit; }

// A field of the forms that refuses with "输入错误".
bool form_field(int x, int y, std::string &out, bool (*check)(const std::string &)) {
    return field(x, y, out, check, 23, wrong_input, Adminstration);
}

void draw_natures(int choice) {
    Move(42, 15);
    for (int i = 0; i < 3; ++i) {
        if (i == choice)
            COLOR(BLACK, YELLOW);
        else
            color(LIGHT_CYAN);
        print(std::string(" ") + NATURES[i] + " ");
    }
    color(LIGHT_CYAN);
}

// The nature selector: the chosen nature's index, or -1 for a key it does
// not take. A special key is read whole, so its second code goes nowhere.
int nature_selector() {
    hide();
    int choice = 0;
    draw_natures(choice);
    for (;;) {
        int c = getch();
        if (c == KEY_ENTER) return choice;
        if (c != KEY_EXTENDED && c != KEY_FUNCTION) return -1;
        int d = getch();
        if (c == KEY_FUNCTION || (d != KEY_LEFT && d != KEY_RIGHT)) return -1;
        choice = (choice + (d == KEY_LEFT ? 2 : 1)) % 3;
        draw_natures(choice);
    }
}

std::string label_line(const std::string &label) {
    return pad(sp(13) + "|" + sp(18) + label, 67) + "|";
}

}  // namespace

void Add() {
    hide();
    color(YELLOW);
    print_line(sp(2) + "（提示：这里是增添课程界面，你可以在此增添课程，请确认好您要填的信息再按回车）" + nl(4));
    color(LIGHT_CYAN);
    print(form_title() + nl(3));
    Move(0, 9);
    print(label_line("课程编号：") + nl(2));
    color(YELLOW);
    print(sp(14) + "（提示：编号在九位数及以内，纯数字，以方便记忆为主）" + nl(2));
    color(LIGHT_CYAN);
    const char *labels[] = {"课程名称：", "课程性质：", "总学时：", "授课学时：",
                            "实验或上机学时：", "学分：", "开课日期："};
    for (int i = 0; i < 7; ++i) {
        Move(0, 13 + 2 * i);
        print(label_line(labels[i]) + nl(2));
    }
    color(YELLOW);
    print(sp(26) + "（提示：日期格式为XXXX.XX）" + nl(2));

    See();
    color(YELLOW);
    NewCourse c;
    if (!field(43, 9, c.num, number_field, 23, wrong_number, Adminstration)) return;
    read();
    if (class_unreadable()) return unreadable();
    if (bianhaocmp(c.num)) return notice(21, "编号已被使用，按任意键返回管理员界面", Adminstration);
    if (!form_field(43, 13, c.name, course_name)) return;
    int nature = nature_selector();
    if (nature < 0) return notice(23, wrong_input, Adminstration);
    c.nature = NATURES[nature];
    See();
    color(YELLOW);
    if (!form_field(41, 17, c.total, number_field) || !form_field(43, 19, c.lecture, number_field) ||
        !form_field(49, 21, c.lab, number_field))
        return;
    if ((long long)bianhua(c.lecture) + bianhua(c.lab) != bianhua(c.total))
        return notice(20, "学时计算异常，按任意键返回管理员界面", Adminstration);
    if (!form_field(39, 23, c.credit, number_field)) return;
    if (!field(43, 25, c.date, date_field, 23, wrong_date, Adminstration)) return;
    Saved s = class_add(c);
    if (s == Saved::Refused) return notice(21, "编号已被使用，按任意键返回管理员界面", Adminstration);
    if (s != Saved::Done) return not_saved();
    hide();
    notice(24, "增添成功，按任意键返回管理员界面", Adminstration);
}

// ---- change course -----------------------------------------------------

void Change() {
    read();
    if (class_unreadable()) return unreadable();
    std::string num = prompt_box(2, 13, "请输入您要修改的课程的编号：");
    if (!number_field(num)) return notice(23, wrong_number, Adminstration);
    if (!bianhaocmp(num)) return notice(22, "编号不存在，按任意键返回管理员界面", Adminstration);

    clear_screen();
    hide();
    color(YELLOW);
    print(nl(2) + form_title() + nl(2));
    color(LIGHT_CYAN);
    print("\n" + sp(23) + "您要修改的课程的编号为：" + to_decimal(t->num) + nl(3));
    color(GREEN);
    const std::string shown[5][2] = {{"*课程名称：", std::string(t->name)},
                                     {"*授课学时：", to_decimal(t->classtime)},
                                     {"*实验或上机学时：", to_decimal(t->practicetime)},
                                     {"*课程学分：", to_decimal(t->score)},
                                     {"*开课日期：", std::string(t->time)}};
    for (const auto &s : shown) print("\n" + sp(13) + s[0] + s[1] + "  -->>" + sp(3) + nl(3) + " ");
    color(YELLOW);
    print("\n" + sp(19) + "课程性质不可改变，总学时会自动根据修改而改变");

    See();
    std::string name, lecture, lab, credit, date;
    if (!form_field(47, 9, name, course_name) || !form_field(47, 13, lecture, number_field) ||
        !form_field(47, 17, lab, number_field) || !form_field(47, 21, credit, number_field))
        return;
    if (!field(47, 25, date, date_field, 23, wrong_date, Adminstration)) return;
    Saved s = class_change(num, {name, bianhua(lecture), bianhua(lab), bianhua(credit), date});
    if (s == Saved::Refused) return notice(22, "编号不存在，按任意键返回管理员界面", Adminstration);
    if (s != Saved::Done) return not_saved();
    clear_screen();
    hide();
    notice(24, "修改成功，按任意键返回管理员界面", Adminstration);
}
