// The loop that runs one screen after another, and the login state.
#include <cstdio>
#include <cstdlib>

#include "screens/console.h"
#include "screens/screens.h"
#include "store/m.h"
#include "terminal/terminal.h"

int denglu = NOBODY;
int zhanghao = 0;

namespace {
Screen next_screen = nullptr;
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

