// The console primitives that the screens draw and read with, and the
// screen idioms built on them. Texts are GBK.
#pragma once
#include <string>

#include "store/fields.h"
#include "terminal/keys.h"
#include "screens/screens.h"

// ---- console primitives ------------------------------------------------

// Text colours, as console attributes.
enum Colour { BLACK = 0, GREEN = 10, LIGHT_CYAN = 11, LIGHT_RED = 12, YELLOW = 14 };


void hide();
void See();
void color(int x);
void COLOR(unsigned ForeColor, unsigned BackGroundColor);
void Move(int x, int y);
void clear_screen();                // empties the console, cursor at (0, 0)
int getch();                        // one key code, 0..255
void any_key();                     // one whole key, a special key's two codes both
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
// `text` between two runs of `dashes` dashes, after `indent` blanks.
std::string bar(int indent, int dashes, const std::string &text);
std::string title_bar();                  // the menu box's title bar
std::string form_title();                 // the wider title of forms, prompts and the account menu
std::string blank_box_line();

void notice(int blanks, const std::string &message, Screen target);
// The sign-in limit's refusal, in the layout of the wrong-password notice of
// the form that leads to `back` (the account menu, or the main menu).
void too_many(Screen back);
void menubox(const char *const labels[5], const Screen targets[5], Screen wrong);

// The prompt box of the queries, select, drop and change: the form title on
// row `title_row`, the prompt in its box line on row 5 after `indent` blanks
// inside the frame, the empty box line on row 9; then the line typed at
// (38, 9).
std::string prompt_box(int title_row, int indent, const std::string &prompt);

// Reads a line at (x, y), echoed or hidden, into `out`; when `check` refuses
// it, shows the notice (blanks, message) that leads to `back` and returns
// false.
bool field(int x, int y, std::string &out, bool (*check)(const std::string &), int blanks,
           const char *message, Screen back);
bool hidden_field(int x, int y, std::string &out, bool (*check)(const std::string &), int blanks,
                  const char *message, Screen back);

