// The query menu, the course table, and the queries by number, nature and
// credit.
#include <vector>

#include "screens/console.h"
#include "screens/look.h"
#include "store/m.h"
#include "screens/screens.h"
#include "store/store.h"

namespace {
void closing_line(const std::string &closing) {
    color(YELLOW);
    print_line(nl(3) + bar(10, 17, closing) + nl(2));
}
}  // namespace

void course_table(const std::vector<const CLASS *> &rows, const std::string &closing) {
    color(YELLOW);
    print_line("\n" + bar(15, 17, TITLE) + nl(2));
    color(GREEN);
    print_line("|  课程编号  |  课程名称  |  课程性质  |   总学时   |    学分    |  开课日期  |" + nl(2));
    color(LIGHT_CYAN);
    std::string frame = "|";
    for (int i = 0; i < 6; ++i) frame += sp(12) + "|";
    int r = 7;
    for (const CLASS *c : rows) {
        Move(0, r);
        print_line(frame);
        const std::string cells[6] = {to_decimal(c->num),     std::string(c->name),
                                      std::string(c->nature), to_decimal(c->alltime),
                                      to_decimal(c->score),   std::string(c->time)};
        for (int i = 0; i < 6; ++i) {
            Move(2 + 13 * i, r);
            print(cells[i]);
        }
        r += 2;
    }
    closing_line(closing);
}

namespace {

const char query_closing[] = "按任意键返回课程查询界面";

void back_to_look() {
    getch();
    clear_screen();
    go(Look);
}

// The common beginning of the three queries: the prompt box and the value
// typed at (38, 9); false (after the notice) when the catalogue cannot be read.
bool query_prompt(const std::string &prompt, std::string &typed) {
    read();
    if (class_unreadable()) {
        notice(20, "课程文件无法读取，按任意键返回课程查询界面", Look);
        return false;
    }
    clear_screen();
    typed = prompt_box(1, 14, prompt);
    return true;
}

template <class Match>
std::vector<const CLASS *> courses_where(Match match) {
    std::vector<const CLASS *> rows;
    for (const CLASS *c = h; c; c = c->n)
        if (match(*c)) rows.push_back(c);
    return rows;
}

void show_table(const std::vector<const CLASS *> &rows) {
    clear_screen();
    hide();
    course_table(rows, query_closing);
    back_to_look();
}

}  // namespace

void Look() {
    static const char *const labels[5] = {"1、全部游览", "2、编号查询", "3、性质查询",
                                          "4、学分查询", "5、返回主界面"};
    static const Screen targets[5] = {look, bianhao, natrue, score, menu};
    read();  // the list that `look` shows
    if (class_unreadable()) return notice(23, "课程文件无法读取，按任意键返回主界面", menu);
    hide();
    color(GREEN);
    Move(0, 0);
    print_line(sp(15) + "（提示：这里是查询课程界面，你可以在此查询课程）");
    color(LIGHT_CYAN);
    menubox(labels, targets, Look);
}

void look() {
    hide();
    if (class_file_empty()) return notice(21, "暂无课程信息，按任意键返回课程查询界面", Look);
    show_table(courses_where([](const CLASS &) { return true; }));
}

void bianhao() {
    std::string a;
    if (!query_prompt("请输入您要查询的课程的编号：", a)) return;
    if (!number_field(a)) return notice(22, "编号错误，按任意键返回课程查询界面", Look);
    if (!bianhaocmp(a)) return notice(21, "课程不存在，按任意键返回课程查询界面", Look);
    clear_screen();
    hide();
    Move(0, 4);
    color(LIGHT_CYAN);
    print_line(title_bar());
    print_line(sp(61));
    print_line(blank_box_line());
    const std::string card[5][3] = {{"课程名称：", std::string(t->name), sp(20)},
                                    {"课程性质：", std::string(t->nature), sp(20)},
                                    {"课程总学时：", to_decimal(t->alltime), sp(18)},
                                    {"课程学分：", to_decimal(t->score), sp(20)},
                                    {"开课日期：", std::string(t->time), sp(20)}};
    for (const auto &row : card) {
        print(sp(29) + row[0] + row[1] + row[2] + "\n");
        print_line(blank_box_line());
    }
    print_line(sp(61));
    print_line(title_bar());
    closing_line(query_closing);
    back_to_look();
}

void natrue() {
    std::string a;
    if (!query_prompt("请输入您要查询的课程性质：", a)) return;
    auto rows = courses_where([&](const CLASS &c) { return c.nature == a; });
    if (rows.empty()) return notice(17, "这种性质的课程不存在，按任意键返回课程查询界面", Look);
    show_table(rows);
}

void score() {
    std::string a;
    if (!query_prompt("请输入您要查询的课程的学分：", a)) return;
    if (!number_field(a)) return notice(22, "输入错误，按任意键返回课程查询界面", Look);
    int v = bianhua(a);
    auto rows = courses_where([&](const CLASS &c) { return c.score == v; });
    if (rows.empty()) return notice(15, "此学分的课程不存在，按任意键返回课程查询界面", Look);
    show_table(rows);
}
