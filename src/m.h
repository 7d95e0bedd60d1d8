// Shared declarations: the three records and their lists, the login state,
// the screen transfer, the console primitives and the screen idioms. The
// stores that fill the lists are declared in stores.h.
// Every string in the program is GBK (the build sets -fexec-charset=GBK).
#pragma once
#include <string>
#include <string_view>

// ---- records and lists -------------------------------------------------

// The texts of a record are views into its store's copy of the file (or
// into texts that the store keeps for edits), valid until the next load.
struct CLASS {
    int num = 0;
    std::string_view name, nature;
    int alltime = 0, classtime = 0, practicetime = 0, score = 0;
    std::string_view time;
    CLASS *n = nullptr;
};

struct USER {
    int zhanghao = 0;
    std::string_view mima, name;
    USER *next = nullptr;
};

struct CHOISE {
    int zhanghao = 0;
    int num = 0;
    CHOISE *N = nullptr;
};

extern CLASS *h, *t, *p;        // course list: head, cursor, tail
extern USER *head, *temp, *P;   // user list
extern CHOISE *H, *T, *Q;       // selection list

extern int denglu;    // 0 nobody, 1 a student, 2 the administrator
extern int zhanghao;  // the signed-in student's account number

// ---- screens -----------------------------------------------------------

using Screen = void (*)();
void go(Screen next);  // names the screen that runs when this one returns

void menu();
void farewell();
void User();
void zhuxiao();
void txt();
void Register();
void Signin();
void Find();
void Admin();
void Adminstration();
void Add();
void Change();
void Look();
void look();
void bianhao();
void natrue();
void score();
void Choise();
void had();
void choise();
void quit();

// ---- console primitives ------------------------------------------------

void hide();
void See();
void color(int x);
void COLOR(unsigned ForeColor, unsigned BackGroundColor);
void Move(int x, int y);
void clear_screen();                // empties the console, cursor at (0, 0)
int getch();                        // one key code, 0..255
std::string read_line();            // one typed line, echoed
std::string read_hidden();          // one typed line, not echoed
void print(const std::string &s);   // the text as it stands
void print_line(const std::string &s);  // the text and one newline

// ---- screen idioms -----------------------------------------------------

extern const char *const TITLE;           // the system's title
std::string sp(int n);                    // n blanks
std::string rep(char c, int n);           // n copies of c
std::string nl(int n);                    // n newlines
std::string pad(const std::string &s, int width);  // s and blanks up to width
std::string title_bar();                  // the menu box's title bar
std::string form_title();                 // the wider title of forms, prompts and the account menu
std::string blank_box_line();

void notice(int blanks, const std::string &message, Screen target);
void menubox(const char *const labels[5], const Screen targets[5], Screen wrong);
bool number_field(const std::string &a);
int bianhua(const std::string &a);
bool date_field(const std::string &a);
bool one_token(const std::string &a);     // non-empty, no blank or tab
std::string to_decimal(int v);
