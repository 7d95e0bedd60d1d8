// The selection screens: the selection menu, my courses, select and drop.
#include <algorithm>
#include <vector>

#include "screens/console.h"
#include "screens/look.h"
#include "store/m.h"
#include "screens/screens.h"
#include "settings/settings.h"
#include "store/fields.h"
#include "store/store.h"

void Choise() {
    static const char *const labels[5] = {"1、查阅课程", "2、已选课程", "3、选修课程",
                                          "4、退订课程", "5、返回主界面"};
    static const Screen targets[5] = {Look, had, choise, quit, menu};
    if (denglu == NOBODY) return notice(21, "抱歉，您尚未登录，按任意键返回", menu);
    if (denglu == ADMINISTRATOR) return notice(15, "抱歉，您的身份为管理员，无法进行选课，按任意键返回", menu);
    hide();
    menubox(labels, targets, Choise);
}

void had() {
    selections_of(zhanghao);
    std::vector<int> mine;
    for (const CHOISE *c = H; c; c = c->N)
        if (c->zhanghao == zhanghao) mine.push_back(c->num);
    courses_of(mine);
    if (choise_unreadable()) return notice(20, "选课文件无法读取，按任意键返回课程查询界面", Look);
    if (class_unreadable()) return notice(20, "课程文件无法读取，按任意键返回课程查询界面", Look);
    if (mine.empty()) return notice(18, "您还未选修任何课程，按任意键返回课程查询界面", Look);
    // For each selection, in its order, every course of its number, in
    // catalogue order (a hand-edited catalogue may hold a number twice).
    std::vector<const CLASS *> rows;
    for (int num : mine)
        for (const CLASS *c = h; c; c = c->n)
            if (c->num == num) rows.push_back(c);
    clear_screen();
    hide();
    course_table(rows, "按任意键返回选择课程界面");
    // With a credit ceiling, the credits selected against it, as the select
    // counts them: each course once, by its number, the first in the catalogue.
    if (settings.max_credits >= 0) {
        int credits = 0;
        std::vector<int> counted;
        for (const CLASS *c : rows)
            if (std::find(counted.begin(), counted.end(), c->num) == counted.end()) {
                counted.push_back(c->num);
                credits += c->score;
            }
        color(LIGHT_CYAN);
        print_line(sp(10) + "已选学分：" + to_decimal(credits) + "　学分上限：" + to_decimal(settings.max_credits));
    }
    getch();
    clear_screen();
    go(Choise);
}

namespace {

bool catalogue_unreadable() {
    notice(22, "课程文件无法读取，按任意键返回选课界面", Choise);
    return false;
}

// The start of both screens: the lists loaded, the prompt box, and the
// course number typed and checked; false after the notice that ends it.
bool course_typed(const char *prompt, std::string &b) {
    courses_of({});  // whether the file can be read, before anything is typed
    selections_of(zhanghao);
    if (class_unreadable()) return catalogue_unreadable();
    if (choise_unreadable()) {
        notice(22, "选课文件无法读取，按任意键返回选课界面", Choise);
        return false;
    }
    b = prompt_box(2, 13, prompt);
    if (!number_field(b)) {
        notice(24, "编号错误，按任意键返回选课界面", Choise);
        return false;
    }
    courses_of({bianhua(b)});
    if (class_unreadable()) return catalogue_unreadable();  // since the prompt: not "no such course"
    if (!bianhaocmp(b)) {
        notice(23, "编号不存在，按任意键返回选课界面", Choise);
        return false;
    }
    return true;
}

// The refusals of a registration day's rules (none unless configured).
bool refused_by_rule(Saved s) {
    if (s == Saved::Closed) notice(20, "现在不是选课时间，按任意键返回选课界面", Choise);
    else if (s == Saved::Full) notice(21, "该课程名额已满，按任意键返回选课界面", Choise);
    else if (s == Saved::OverCeiling) notice(20, "所选学分超过上限，按任意键返回选课界面", Choise);
    else return false;
    return true;
}

}  // namespace

void choise() {
    std::string b;
    if (!course_typed("请输入您要选修的课程的编号：", b)) return;
    if (classcmp(zhanghao, b)) {
        journal_note({journal::Event::Select, to_decimal(zhanghao), b, journal::Outcome::Held});
        return notice(20, "这门课程您已选修，按任意键返回选课界面", Choise);
    }
    Saved s = choise_add(zhanghao, b);
    if (s == Saved::Refused) return notice(20, "这门课程您已选修，按任意键返回选课界面", Choise);
    if (refused_by_rule(s)) return;
    if (s != Saved::Done) return notice(22, "选课未能保存，按任意键返回选课界面", Choise);
    notice(24, "选修成功，按任意键返回选课界面", Choise);
}

void quit() {
    std::string b;
    if (!course_typed("请输入您要退选的课程的编号：", b)) return;
    if (!classcmp(zhanghao, b)) {
        journal_note({journal::Event::Drop, to_decimal(zhanghao), b, journal::Outcome::NotHeld});
        return notice(20, "这门课程您未选修，按任意键返回选课界面", Choise);
    }
    Saved s = choise_remove(zhanghao, b);
    if (s == Saved::Refused) return notice(20, "这门课程您未选修，按任意键返回选课界面", Choise);
    if (refused_by_rule(s)) return;
    if (s != Saved::Done) return notice(22, "退订未能保存，按任意键返回选课界面", Choise);
    notice(24, "退订成功，按任意键返回选课界面", Choise);
}
