// The console primitives the screens draw and read with, over the terminal.
#include <cstdint>
#include <optional>

#include "screens/console.h"
#include "settings/settings.h"
#include "terminal/terminal.h"
#include "text/gbk.h"

namespace {

int pending_code = -1;  // the second code of a special key, for the next getch

// The next key; a session left alone for the idle limit ends here, with its
// farewell. No change to the store is ever under way while a key is read.
terminal::Key next_key() {
    std::optional<terminal::Key> k = terminal::key(settings.idle_ms);
    if (!k) left_alone();
    return *k;
}

}  // namespace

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
    terminal::Key k = next_key();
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
        terminal::Key k = next_key();
        if (k.kind == terminal::Key::Control && k.code == KEY_ENTER) return line;
        if (k.kind == terminal::Key::Control && k.code == KEY_BACKSPACE) {
            if (line.empty()) continue;
            std::size_t n = last_char_size(line);
            line.resize(line.size() - n);
            if (echo) terminal::erase_back((int)n);
            continue;
        }
        // A key that is no whole GBK character (a lead byte cut off by the
        // next key, a byte GBK does not use) is dropped, as Backspace would
        // drop it: a line holds only what the check takes.
        if (k.kind != terminal::Key::Text || !gbk_text(k.text) || line.size() + k.text.size() > line_limit)
            continue;
        line += k.text;
        if (echo) print(k.text);
    }
}

}  // namespace

void any_key() { next_key(); }
std::string read_line() { return read_text(true); }
std::string read_hidden() { return read_text(false); }

void print(const std::string &s) { terminal::write(s.data(), s.size()); }
void print_line(const std::string &s) {
    print(s);
    print("\n");
}

