// The console primitives, the screen idioms, start-up, the main menu, the
// farewell and the loop that runs one screen after another.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "console.h"
#include "gbk.h"
#include "m.h"
#include "screens.h"
#include "settings.h"
#include "terminal.h"

int denglu = NOBODY;
int zhanghao = 0;

namespace {
Screen next_screen = nullptr;
int pending_code = -1;  // the second code of a special key, for the next getch
}  // namespace

void go(Screen next) { next_screen = next; }

void end_program() {}

int run_screens(Screen first) {
    go(first);
    while (next_screen != end_program) {
        Screen s = next_screen;
        if (!s) {
            // A screen that names none would end the program with status 0,
            // as if the user had left: never quietly.
            clear_screen();
            terminal::flush();
            std::fprintf(stderr, "qxm: internal error: a screen named no screen to go on to\n");
            std::exit(70);
        }
        next_screen = nullptr;
        s();
    }
    return 0;
}

// ---- console primitives ------------------------------------------------

void hide() { terminal::cursor_visible(false); }
void See() { terminal::cursor_visible(true); }

void color(int x) {
    int16_t v = (int16_t)x;
    terminal::attribute(v < 0 || v > 15 ? 7 : v);
}

void COLOR(unsigned ForeColor, unsigned BackGroundColor) {
    terminal::attribute((int)((ForeColor + BackGroundColor * 16) & 0xFFFF));
}

void Move(int x, int y) { terminal::move((int16_t)x, (int16_t)y); }
void clear_screen() { terminal::clear(); }

int getch() {
    if (pending_code >= 0) {
        int c = pending_code;
        pending_code = -1;
        return c;
    }
    terminal::Key k = terminal::key();
    switch (k.kind) {
    case terminal::Key::Special:
        pending_code = k.code;
        return k.prefix;
    case terminal::Key::Control:
        return k.code;
    case terminal::Key::Text:
        if (k.text.size() == 2) pending_code = (unsigned char)k.text[1];
        return (unsigned char)k.text[0];
    }
    return 0;
}

namespace {

const std::size_t line_limit = 999;  // bytes of text in any typed line

// Length of the last character of a GBK text: 2 for a lead byte and its trail.
std::size_t last_char_size(const std::string &s) {
    std::size_t i = 0, last = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        last = gbk_lead(c) && i + 1 < s.size() ? 2 : 1;
        i += last;
    }
    return last;
}

std::string read_text(bool echo) {
    std::string line;
    for (;;) {
        terminal::Key k = terminal::key();
        if (k.kind == terminal::Key::Control && k.code == KEY_ENTER) return line;
        if (k.kind == terminal::Key::Control && k.code == KEY_BACKSPACE) {
            if (line.empty()) continue;
            std::size_t n = last_char_size(line);
            line.resize(line.size() - n);
            if (echo) terminal::erase_back((int)n);
            continue;
        }
        if (k.kind != terminal::Key::Text || line.size() + k.text.size() > line_limit) continue;
        line += k.text;
        if (echo) print(k.text);
    }
}

}  // namespace

std::string read_line() { return read_text(true); }
std::string read_hidden() { return read_text(false); }

void print(const std::string &s) { terminal::write(s.data(), s.size()); }
void print_line(const std::string &s) {
    print(s);
    print("\n");
}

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

bool number_field(const std::string &a) {
    if (a.empty() || a.size() > 9) return false;
    for (char c : a)
        if (c < '0' || c > '9') return false;
    return true;
}

int bianhua(const std::string &a) {
    int weight = 1, sum = 0;
    for (std::size_t i = 1; i < a.size(); ++i) weight *= 10;
    for (std::size_t i = 0; i < 9; ++i) {
        if (i < a.size()) sum += (a[i] - '0') * weight;
        weight /= 10;
    }
    return sum;
}

bool date_field(const std::string &a) {
    if (a.size() != 7) return false;
    auto digit = [&](int i) { return a[i] >= '0' && a[i] <= '9'; };
    if (!digit(0) || !digit(1) || !digit(2) || !digit(3) || a[4] != '.' || !digit(5) || !digit(6))
        return false;
    return (a[5] - '0') * 10 + (a[6] - '0') <= 12;
}

bool not_empty(const std::string &a) { return !a.empty(); }

bool one_token(const std::string &a) {
    return !a.empty() && a.find_first_of(" \t\n\v\f\r") == std::string::npos;
}

std::string to_decimal(int v) { return std::to_string(v); }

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

}  // namespace

void menu() {
    static const char *const labels[5] = {"1、学生界面", "2、管理员界面", "3、查阅课程",
                                          "4、选择课程", "5、退出系统"};
    static const Screen targets[5] = {User, Admin, Look, Choise, farewell};
    menubox(labels, targets, menu);
}

void farewell() {
    color(LIGHT_CYAN);
    std::string thanks = sp(2) + "**" + bars(5) + sp(26) + "感谢您的使用" + sp(28) + bars(5) + "**";
    print(banner(title_line(), thanks));
    color(YELLOW);
    print_line(credits_line() + nl(2));
    go(end_program);  // exit status 0
}

int start(int argc, char **argv) {
    int status = command_line(argc, argv);
    if (status >= 0) return status;
    std::string error;
    if (!load_settings("qxm.conf", error)) {
        std::fprintf(stderr, "qxm: %s\n", error.c_str());
        return 2;
    }
    int columns, rows;
    if (terminal::window_size(columns, rows) && (columns < 82 || rows < 30))
        std::fprintf(stderr, "qxm: this window is %dx%d; the screens need 82 columns, and 30 rows for the longer forms\n",
                     columns, rows);
    terminal::open();
    hide();
    denglu = NOBODY;
    color(LIGHT_CYAN);
    std::string welcome = sp(2) + "**" + bars(5) + sp(27) + "欢迎来到" + sp(31) + bars(5) + "**";
    print(banner(welcome, title_line()));
    color(YELLOW);
    print(credits_line());
    getch();
    clear_screen();
    return run_screens(menu);
}
