// The selection screens: the selection menu, my courses, select and drop.
#include <unordered_map>
#include <vector>

#include "look.h"
#include "m.h"
#include "stores.h"

// ---- selection screens -------------------------------------------------

void Choise() {
    static const char *const labels[5] = {"1、查阅课程", "2、已选课程", "3、选修课程",
                                          "4、退订课程", "5、返回主界面"};
    static const Screen targets[5] = {Look, had, choise, quit, menu};
    if (denglu == 0) return notice(21, "抱歉，您尚未登录，按任意键返回", menu);
    if (denglu == 2) return notice(15, "抱歉，您的身份为管理员，无法进行选课，按任意键返回", menu);
    hide();
    menubox(labels, targets, Choise);
}

void had() {
    READ();
    read();
    if (choise_unreadable()) return notice(20, "选课文件无法读取，按任意键返回课程查询界面", Look);
    if (class_unreadable()) return notice(20, "课程文件无法读取，按任意键返回课程查询界面", Look);
    bool any = false;
    for (T = H; T && !any; T = T->N) any = T->zhanghao == zhanghao;
    if (!any) return notice(18, "您还未选修任何课程，按任意键返回课程查询界面", Look);
    // One pass over each list: the first course in file order for a number.
    std::unordered_map<int, const CLASS *> by_num;
    for (const CLASS *c = h; c; c = c->n) by_num.emplace(c->num, c);
    std::vector<const CLASS *> rows;
    for (T = H; T; T = T->N) {
        if (T->zhanghao != zhanghao) continue;
        auto it = by_num.find(T->num);
        if (it != by_num.end()) rows.push_back(it->second);
    }
    clear_screen();
    hide();
    course_table(rows, "按任意键返回选择课程界面");
    getch();
    clear_screen();
    go(Choise);
}

namespace {

void back_with(int blanks, const char *message) { notice(blanks, message, Choise); }

// The prompt box of both screens and the course number typed at (38, 9);
// false (after the notice) when a file cannot be read.
bool prompt_box(const char *prompt, std::string &typed) {
    read();
    READ();
    if (class_unreadable()) {
        back_with(22, "课程文件无法读取，按任意键返回选课界面");
        return false;
    }
    if (choise_unreadable()) {
        back_with(22, "选课文件无法读取，按任意键返回选课界面");
        return false;
    }
    hide();
    color(11);
    print_line(nl(2) + form_title() + "\n");
    print_line("\n" + sp(13) + "|" + sp(13) + prompt + sp(12) + "|" + nl(2));
    print_line("\n" + sp(13) + "|" + sp(53) + "|" + nl(2));
    See();
    color(14);
    Move(38, 9);
    typed = read_line();
    return true;
}

// The first two checks of both screens; false after their notice.
bool known_course(const std::string &b) {
    if (!number_field(b)) {
        back_with(24, "编号错误，按任意键返回选课界面");
        return false;
    }
    if (!bianhaocmp(b)) {
        back_with(23, "编号不存在，按任意键返回选课界面");
        return false;
    }
    return true;
}

}  // namespace

void choise() {
    std::string b;
    if (!prompt_box("请输入您要选修的课程的编号：", b) || !known_course(b)) return;
    if (classcmp(zhanghao, b)) return back_with(20, "这门课程您已选修，按任意键返回选课界面");
    Saved s = choise_add(zhanghao, b);
    if (s == Saved::Refused) return back_with(20, "这门课程您已选修，按任意键返回选课界面");
    if (s == Saved::Failed) return back_with(22, "选课未能保存，按任意键返回选课界面");
    back_with(24, "选修成功，按任意键返回选课界面");
}

void quit() {
    std::string b;
    if (!prompt_box("请输入您要退选的课程的编号：", b) || !known_course(b)) return;
    if (!classcmp(zhanghao, b)) return back_with(20, "这门课程您未选修，按任意键返回选课界面");
    Saved s = choise_remove(zhanghao, b);
    if (s == Saved::Refused) return back_with(20, "这门课程您未选修，按任意键返回选课界面");
    if (s == Saved::Failed) return back_with(22, "退订未能保存，按任意键返回选课界面");
    back_with(24, "退订成功，按任意键返回选课界面");
}
