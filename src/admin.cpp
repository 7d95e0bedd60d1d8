// The administrator's screens: login, menu, add course, change course, and
// the log-out screen shared with the students.
#include "m.h"
#include "settings.h"
#include "stores.h"

namespace {
const char *const NATURES[3] = {"公共课", "必修课", "选修课"};
const int name_limit = 19;  // bytes of a course name that the record holds
}  // namespace

// ---- log-out -----------------------------------------------------------

void zhuxiao() {
    hide();
    if (denglu == 0) {
        notice(23, "您还未登录，按任意键返回用户管理界面", User);
        return;
    }
    denglu = 0;
    notice(28, "注销成功，按任意键返回主界面", menu);
}

// ---- administrator login and menu --------------------------------------

namespace {
std::string form_line(int lead, const std::string &label, int trail) {
    return sp(lead) + "|" + sp(21) + label + sp(trail) + "|";
}
}  // namespace

void Admin() {
    if (denglu == 1) {
        notice(27, "已有用户登录，按任意键返回主界面", menu);
        return;
    }
    if (denglu == 2) {
        go(Adminstration);
        return;
    }
    color(14);
    print_line("（提示：这里是管理员登录界面，你可以在此进行登录，请确认好您要填的信息再按回车）" + nl(3));
    color(11);
    Move(0, 4);
    print(sp(16) + rep('-', 19) + TITLE + rep('-', 19) + nl(2));
    Move(0, 7);
    print(form_line(15, "账号：", 26) + nl(2));
    Move(0, 9);
    print(form_line(15, "密码：", 26) + nl(2));
    See();
    color(14);
    Move(43, 7);
    std::string account = read_line();
    if (account.empty()) {
        notice(26, "输入错误，按任意键返回主界面", menu);
        return;
    }
    Move(43, 9);
    std::string password = read_hidden();
    if (password.empty()) {
        notice(26, "输入错误，按任意键返回主界面", menu);
        return;
    }
    bool ok = admin_matches(account, password);
    password.assign(password.size(), '\0');
    if (!ok) {
        notice(19, "用户名或密码错误错误，按任意键返回主界面", menu);
        return;
    }
    denglu = 2;
    notice(27, "登录成功，按任意键进入管理界面", Adminstration);
}

void Adminstration() {
    static const char *const labels[5] = {"1、增加选课", "2、修改选课", "3、查阅课程",
                                          "4、注销管理员", "5、返回主界面"};
    static const Screen targets[5] = {Add, Change, Look, zhuxiao, menu};
    hide();
    color(10);
    Move(0, 0);
    print_line(sp(11) + "（提示：这里是管理员界面，你可以在此进行管理选课等操作）");
    menubox(labels, targets, Admin);
}

// ---- add course --------------------------------------------------------

namespace {

void back_with(int blanks, const char *message) { notice(blanks, message, Adminstration); }
void wrong_input() { back_with(23, "输入错误，按任意键返回管理员界面"); }
void not_saved() { back_with(22, "课程未能保存，按任意键返回管理员界面"); }
void unreadable() { back_with(21, "课程文件无法读取，按任意键返回管理员界面"); }

// A course name must load back as one field of the record.
bool course_name(const std::string &s) { return one_token(s) && (int)s.size() <= name_limit; }

void draw_natures(int choice) {
    Move(42, 15);
    for (int i = 0; i < 3; ++i) {
        if (i == choice)
            COLOR(0, 14);
        else
            color(11);
        print(std::string(" ") + NATURES[i] + " ");
    }
    color(11);
}

// The nature selector: the chosen nature's index, or -1 for a key it does
// not take. A special key is read whole, so its second code goes nowhere.
int nature_selector() {
    hide();
    int choice = 0;
    draw_natures(choice);
    for (;;) {
        int c = getch();
        if (c == 13) return choice;
        if (c != 224 && c != 0) return -1;
        int d = getch();
        if (c == 0 || (d != 75 && d != 77)) return -1;
        choice = (choice + (d == 75 ? 2 : 1)) % 3;
        draw_natures(choice);
    }
}

std::string label_line(const std::string &label) {
    return pad(sp(13) + "|" + sp(18) + label, 67) + "|";
}

// Reads a number field at (x, y); false (after the notice) when it is not one.
bool number_at(int x, int y, std::string &out) {
    Move(x, y);
    out = read_line();
    if (number_field(out)) return true;
    wrong_input();
    return false;
}

}  // namespace

void Add() {
    hide();
    color(14);
    print_line(sp(2) + "（提示：这里是增添课程界面，你可以在此增添课程，请确认好您要填的信息再按回车）" + nl(4));
    color(11);
    print(form_title() + nl(3));
    Move(0, 9);
    print(label_line("课程编号：") + nl(2));
    color(14);
    print(sp(14) + "（提示：编号在九位数及以内，纯数字，以方便记忆为主）" + nl(2));
    color(11);
    const char *labels[] = {"课程名称：", "课程性质：", "总学时：", "授课学时：",
                            "实验或上机学时：", "学分：", "开课日期："};
    for (int i = 0; i < 7; ++i) {
        Move(0, 13 + 2 * i);
        print(label_line(labels[i]) + nl(2));
    }
    color(14);
    print(sp(26) + "（提示：日期格式为XXXX.XX）" + nl(2));

    See();
    color(14);
    Move(43, 9);
    std::string num = read_line();
    if (!number_field(num)) {
        back_with(23, "编号错误，按任意键返回管理员界面");
        return;
    }
    read();
    if (class_unreadable()) return unreadable();
    if (bianhaocmp(num)) {
        back_with(21, "编号已被使用，按任意键返回管理员界面");
        return;
    }
    Move(43, 13);
    std::string name = read_line();
    if (!course_name(name)) return wrong_input();
    int nature = nature_selector();
    if (nature < 0) return wrong_input();
    See();
    color(14);
    std::string total, lecture, lab, credit;
    if (!number_at(41, 17, total) || !number_at(43, 19, lecture) || !number_at(49, 21, lab)) return;
    if ((long long)bianhua(lecture) + bianhua(lab) != bianhua(total)) {
        back_with(20, "学时计算异常，按任意键返回管理员界面");
        return;
    }
    if (!number_at(39, 23, credit)) return;
    Move(43, 25);
    std::string date = read_line();
    if (!date_field(date)) {
        back_with(23, "格式错误，按任意键返回管理员界面");
        return;
    }
    Saved s = class_add({num, name, NATURES[nature], total, lecture, lab, credit, date});
    if (s == Saved::Refused) return back_with(21, "编号已被使用，按任意键返回管理员界面");
    if (s == Saved::Failed) return not_saved();
    hide();
    back_with(24, "增添成功，按任意键返回管理员界面");
}

// ---- change course -----------------------------------------------------

void Change() {
    read();
    if (class_unreadable()) return unreadable();
    hide();
    color(11);
    print(nl(2) + form_title() + nl(2));
    print("\n" + sp(13) + "|" + sp(13) + "请输入您要修改的课程的编号：" + sp(12) + "|" + nl(3));
    print("\n" + sp(13) + "|" + sp(53) + "|" + nl(3));
    See();
    color(14);
    Move(38, 9);
    std::string num = read_line();
    if (!number_field(num)) {
        back_with(23, "编号错误，按任意键返回管理员界面");
        return;
    }
    if (!bianhaocmp(num)) {
        back_with(22, "编号不存在，按任意键返回管理员界面");
        return;
    }

    clear_screen();
    hide();
    color(14);
    print(nl(2) + form_title() + nl(2));
    color(11);
    print("\n" + sp(23) + "您要修改的课程的编号为：" + to_decimal(t->num) + nl(3));
    color(10);
    const std::string shown[5][2] = {{"*课程名称：", std::string(t->name)},
                                     {"*授课学时：", to_decimal(t->classtime)},
                                     {"*实验或上机学时：", to_decimal(t->practicetime)},
                                     {"*课程学分：", to_decimal(t->score)},
                                     {"*开课日期：", std::string(t->time)}};
    for (const auto &s : shown) print("\n" + sp(13) + s[0] + s[1] + "  -->>" + sp(3) + nl(3) + " ");
    color(14);
    print("\n" + sp(19) + "课程性质不可改变，总学时会自动根据修改而改变");

    See();
    Move(47, 9);
    std::string name = read_line();
    if (!course_name(name)) return wrong_input();
    std::string lecture, lab, credit;
    if (!number_at(47, 13, lecture) || !number_at(47, 17, lab) || !number_at(47, 21, credit)) return;
    Move(47, 25);
    std::string date = read_line();
    if (!date_field(date)) {
        back_with(23, "格式错误，按任意键返回管理员界面");
        return;
    }
    Saved s = class_change(num, {name, bianhua(lecture), bianhua(lab), bianhua(credit), date});
    if (s == Saved::Refused) return back_with(22, "编号不存在，按任意键返回管理员界面");
    if (s == Saved::Failed) return not_saved();
    clear_screen();
    hide();
    back_with(24, "修改成功，按任意键返回管理员界面");
}
