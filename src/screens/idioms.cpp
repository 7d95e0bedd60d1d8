// The screen idioms: notices, menu boxes, prompt boxes and checked fields.
#include "screens/console.h"

#include "screens/screens.h"
#include "settings/settings.h"

// ---- screen idioms -----------------------------------------------------

const char *const TITLE = "QXM学生选课系统";

std::string sp(int n) { return std::string(n > 0 ? n : 0, ' '); }
std::string rep(char c, int n) { return std::string(n > 0 ? n : 0, c); }
std::string nl(int n) { return rep('\n', n); }
std::string pad(const std::string &s, int width) { return s + sp(width - (int)s.size()); }

std::string bar(int indent, int dashes, const std::string &text) {
    return sp(indent) + rep('-', dashes) + text + rep('-', dashes);
}
std::string title_bar() { return bar(15, 16, TITLE); }
std::string form_title() { return bar(16, 17, TITLE); }
std::string blank_box_line() { return sp(14) + "|" + sp(47) + "|"; }

void notice(int blanks, const std::string &message, Screen target) {
    clear_screen();
    hide();
    color(LIGHT_RED);
    print_line(nl(8) + sp(blanks) + message + nl(5));
    getch();
    clear_screen();
    go(target);
}

void too_many(Screen back) {
    // Centred where "用户名或密码错误错误，..." is: at column 39 (16 blanks
    // before 46 bytes, or 19 before 40 on the main menu's form).
    const std::string to = back == User ? "按任意键返回用户管理界面" : "按任意键返回主界面";
    const std::string message = "尝试次数过多，请" + std::to_string(settings.sign_in_window) + "分钟后再试，" + to;
    notice((78 - (int)message.size()) / 2, message, back);
}

void menubox(const char *const labels[5], const Screen targets[5], Screen wrong) {
    Move(0, 4);
    color(LIGHT_CYAN);
    std::string box = title_bar() + "\n" + blank_box_line() + "\n" + blank_box_line() + "\n";
    for (int i = 0; i < 5; ++i) {
        box += sp(14) + "|" + pad(sp(17) + labels[i], 47) + "|\n";
        box += blank_box_line() + "\n";
    }
    box += blank_box_line() + "\n" + title_bar() + "\n";
    print(box);
    int c = getch();
    if (c >= '1' && c <= '5') {
        clear_screen();
        go(targets[c - '1']);
        return;
    }
    color(YELLOW);
    print(sp(18) + "（抱歉，您的输入有误，请输入1-5之间的数字）");
    go(wrong);
}

std::string prompt_box(int title_row, int indent, const std::string &prompt) {
    hide();
    color(LIGHT_CYAN);
    Move(0, title_row);
    print(form_title());
    Move(0, 5);
    print(pad(sp(13) + "|" + sp(indent) + prompt, 67) + "|");
    Move(0, 9);
    print(sp(13) + "|" + sp(53) + "|");
    See();
    color(YELLOW);
    Move(38, 9);
    return read_line();
}

namespace {
bool checked(std::string typed, std::string &out, bool (*check)(const std::string &), int blanks,
             const char *message, Screen back) {
    out = std::move(typed);
    if (check(out)) return true;
    notice(blanks, message, back);
    return false;
}
}  // namespace

bool field(int x, int y, std::string &out, bool (*check)(const std::string &), int blanks,
           const char *message, Screen back) {
    Move(x, y);
    return checked(read_line(), out, check, blanks, message, back);
}

bool hidden_field(int x, int y, std::string &out, bool (*check)(const std::string &), int blanks,
                  const char *message, Screen back) {
    Move(x, y);
    return checked(read_hidden(), out, check, blanks, message, back);
}

