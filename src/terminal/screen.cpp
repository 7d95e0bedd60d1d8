// The screen model, above both backends: where the cursor is, which row is
// at the top once output has scrolled, how text wraps, the colours as
// sequences, the log that draws the screen again after a stop, and the keys
// decoded from what the backend reads. Output is gathered here and written
// once per key read.
#include "terminal/terminal.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "terminal/backend.h"
#include "terminal/key_decoder.h"
#include "text/gbk.h"

namespace terminal {
namespace {

Encoding encoding = Encoding::Utf8;
std::string out;  // gathered output, in the terminal's encoding

// Where the cursor is, in rows counted from the last clear; `top` is the row
// shown on the terminal's first line (more than 0 once output has scrolled).
int cur_x = 0, cur_y = 0, top = 0;
int width = 82, height = 0;  // height 0: not a terminal, no scrolling known

// What has been sent since the last clear, to draw the screen again when
// the program comes back from a stop; given up for a screen that grows
// past the limit (a menu redrawn after a million wrong keys).
std::string shown;
std::size_t shown_mark = 0;  // where in `out` the current screen's bytes begin
bool shown_whole = true;
const std::size_t shown_limit = 8 << 20;

const char clear_seq[] = "\x1b[H\x1b[2J\x1b[3J";

const int escape_wait_ms = 50;  // the bytes of a key's escape sequence come together
KeyDecoder decoder{Encoding::Utf8};
std::vector<Key> decoded;  // keys decoded and not yet given
std::size_t decoded_next = 0;

void query_size() {
    int w, h;
    if (backend::screen_size(w, h)) {
        width = w;
        height = h;
    }
}

void line_down() {
    ++cur_y;
    if (height && cur_y - top > height - 1) top = cur_y - (height - 1);
}

void cup(int x, int row) {
    char buf[32] = "\x1b[";  // room for two ints and their marks
    char *p = std::to_chars(buf + 2, buf + 14, row + 1).ptr;
    *p++ = ';';
    p = std::to_chars(p, p + 12, x + 1).ptr;
    *p++ = 'H';
    out.append(buf, p);
}

// Back from a stop: the screen as it was.
void redraw() {
    if (!shown_whole) return;
    std::string again = "\x1b[H\x1b[2J" + shown;
    backend::write(again.data(), again.size());
}

}  // namespace

bool window_size(int &columns, int &rows) { return backend::window_size(columns, rows); }

void open() {
    encoding = backend::open(flush);
    decoder = KeyDecoder(encoding);
    query_size();
}

void write(const char *s, std::size_t n) {
    if (backend::size_changed()) query_size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = (unsigned char)s[i];
        if (c == '\n') {
            out += "\r\n";
            cur_x = 0;
            line_down();
            ++i;
            continue;
        }
        const std::size_t room = cur_x < width ? (std::size_t)(width - cur_x) : 0;
        if (std::size_t run = printable_run(s + i, std::min(n - i, room))) {
            out.append(s + i, run);
            cur_x += (int)run;
            i += run;
            continue;
        }
        std::size_t len = gbk_lead(c) && i + 1 < n && gbk_trail((unsigned char)s[i + 1]) ? 2 : 1;
        int w = (int)len;
        if (cur_x + w > width) {  // the terminal wraps before this character
            cur_x = 0;
            line_down();
        }
        if (c < 0x20 || c == 0x7F || (len == 1 && c >= 0x80))
            out += '?';  // never send control bytes or stray bytes from data files
        else if (len == 1)
            out += (char)c;
        else if (encoding == Encoding::Gbk)
            out.append(s + i, len);
        else
            backend::append_char(out, s + i, len);
        cur_x += w;
        i += len;
    }
}

void attribute(int attr) {
    static const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // console bits BGR -> ANSI RGB
    attr &= 0xFFFF;
    if (attr == 7) {
        out += "\x1b[0m";
        return;
    }
    int fg = attr & 15, bg = (attr >> 4) & 15;
    out += "\x1b[0;" + std::to_string((fg & 8 ? 90 : 30) + ansi[fg & 7]);
    if (bg) out += ';' + std::to_string((bg & 8 ? 100 : 40) + ansi[bg & 7]);
    out += 'm';
}

void cursor_visible(bool visible) { out += visible ? "\x1b[?25h" : "\x1b[?25l"; }

void move(int x, int y) {
    if (backend::size_changed()) query_size();
    if (x < 0) x = 0;
    if (x > width - 1) x = width - 1;
    if (y < 0) y = 0;
    cur_x = x;
    cur_y = y;
    if (!height) {
        cup(x, y);
        return;
    }
    int row = y - top;
    if (row < 0) row = 0;  // scrolled away; the nearest row still shown
    if (row > height - 1) {
        // Below the last row: line feeds from there scroll the terminal up,
        // keeping what scrolls off in its scrollback.
        cup(0, height - 1);
        for (int k = row - (height - 1); k > 0; --k) out += "\r\n";
        top = y - (height - 1);
        row = height - 1;
    }
    cup(x, row);
}

void clear() {
    shown.clear();
    shown_whole = true;
    shown_mark = out.size();
    out += clear_seq;
    cur_x = cur_y = top = 0;
    query_size();
}

void erase_back(int columns) {
    int x = cur_x - columns, y = cur_y;
    if (x < 0) {
        x += width;
        --y;
    }
    move(x, y);
    write(std::string(columns, ' ').data(), columns);
    move(x, y);
}

void flush() {
    if (shown_whole && shown.size() + out.size() - shown_mark <= shown_limit) {
        shown.append(out, shown_mark, std::string::npos);
    } else {
        shown_whole = false;
        std::string().swap(shown);
    }
    shown_mark = 0;
    backend::write(out.data(), out.size());
    out.clear();
}

const Written &written() { return backend::written(); }

Key key() {
    flush();  // everything printed is on the screen before the key is read
    while (decoded_next == decoded.size()) {
        decoded.clear();
        decoded_next = 0;
        backend::Input in = backend::read(decoder.in_escape() ? escape_wait_ms : -1);
        switch (in.kind) {
        case backend::Input::Byte:
            decoder.feed(in.byte, decoded);
            break;
        case backend::Input::Pause:
            decoder.pause(decoded);
            break;
        case backend::Input::ConsoleKey:
            return in.key;
        case backend::Input::ScreenLost:
            redraw();
            break;
        }
    }
    Key k = decoded[decoded_next++];
    if (k.kind == Key::Text && encoding != Encoding::Gbk && (unsigned char)k.text[0] >= 0x80)
        k.text = backend::to_gbk(k.text);
    return k;
}

}  // namespace terminal
