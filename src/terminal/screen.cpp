// The screen model, above both backends: where the cursor is, which row is
// at the top once output has scrolled, how text wraps, the colours as
// sequences, the cells shown since the last clear (to draw the screen again
// at whatever size the window has after a stop or a resize), and the keys
// decoded from what the backend reads. Output is gathered here and written
// once per key read.
#include "terminal/terminal.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <vector>

#include "terminal/backend.h"
#include "terminal/key_decoder.h"
#include "text/gbk.h"

namespace terminal {
namespace {

Encoding encoding = Encoding::Utf8;
std::string out;  // gathered output, in the terminal's encoding

// Where the cursor is, in rows counted from the last clear; `bottom` is the
// lowest row it has been on, and `top` the row shown on the terminal's first
// line: bottom - (height - 1) once output has scrolled, else 0.
int cur_x = 0, cur_y = 0, top = 0, bottom = 0;
int width = 82, height = 0;  // height 0: not a terminal, no scrolling known
int pen = 7;                 // the attribute that text is written in
bool cursor_on = true;
bool size_moved = false;     // the window changed size since the screen was drawn

// What each cell shows, rows counted from the last clear. A screen that
// runs longer than the rows kept (a list of thousands of courses) keeps its
// last rows: those above were in the scrollback only.
enum CellKind : unsigned char { Blank, Single, Double, RightHalf };
struct Cell {  // all zero when blank, so that rows are made as memset makes them
    char bytes[2] = {0, 0};  // GBK, as written to the terminal ('?' for a byte it is not sent)
    CellKind kind = Blank;
    unsigned char attr = 0;  // a blank's is the default, 7
};
std::deque<std::vector<Cell>> cells;
int first_row = 0;  // the row of cells.front()
const std::size_t rows_kept = 5000;

const char clear_seq[] = "\x1b[H\x1b[2J\x1b[3J";

const int escape_wait_ms = 50;  // the bytes of a key's escape sequence come together
KeyDecoder decoder{Encoding::Utf8};
std::vector<Key> decoded;  // keys decoded and not yet given
std::size_t decoded_next = 0;

// A new size moves the top row to where a screen drawn at that size has it;
// the screen itself is drawn anew before the next key.
void query_size() {
    int w, h;
    if (!backend::screen_size(w, h) || (w == width && h == height)) return;
    width = w;
    height = h;
    top = std::max(0, bottom - (height - 1));
    size_moved = true;
}

void line_down() {
    ++cur_y;
    bottom = std::max(bottom, cur_y);
    if (height && cur_y - top > height - 1) top = cur_y - (height - 1);
}

void cup(std::string &to, int x, int row) {
    char buf[32] = "\x1b[";  // room for two ints and their marks
    char *p = std::to_chars(buf + 2, buf + 14, row + 1).ptr;
    *p++ = ';';
    p = std::to_chars(p, p + 12, x + 1).ptr;
    *p++ = 'H';
    to.append(buf, p);
}

void attribute_seq(std::string &to, int attr) {
    static const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // console bits BGR -> ANSI RGB
    if (attr == 7) {
        to += "\x1b[0m";
        return;
    }
    int fg = attr & 15, bg = (attr >> 4) & 15;
    to += "\x1b[0;" + std::to_string((fg & 8 ? 90 : 30) + ansi[fg & 7]);
    if (bg) to += ';' + std::to_string((bg & 8 ? 100 : 40) + ansi[bg & 7]);
    to += 'm';
}

const char *cursor_seq(bool visible) { return visible ? "\x1b[?25h" : "\x1b[?25l"; }

// One character (GBK, 1 or 2 bytes) in the terminal's encoding.
void append_shown(std::string &to, const char *gbk, std::size_t n) {
    if (n == 1 && (unsigned char)gbk[0] < 0x80)
        to += gbk[0];
    else if (encoding == Encoding::Gbk)
        to.append(gbk, n);
    else
        backend::append_char(to, gbk, n);
}

// The cells of row y, made as needed; past the rows kept, the oldest row's
// storage is taken for the new one.
std::vector<Cell> *row_of(int y) {
    if (y < first_row) return nullptr;
    while (first_row + (int)cells.size() <= y) {
        if (cells.size() < rows_kept) {
            cells.emplace_back().reserve((std::size_t)width);
            continue;
        }
        std::vector<Cell> oldest = std::move(cells.front());
        cells.pop_front();
        ++first_row;
        oldest.clear();
        cells.push_back(std::move(oldest));
    }
    return &cells[(std::size_t)(y - first_row)];
}

// The cells from the cursor on that `columns` columns of text will take,
// as the terminal takes them: a wide character they cover half of is gone.
Cell *cells_at_cursor(std::size_t columns) {
    std::vector<Cell> *row = row_of(cur_y);
    if (!row) return nullptr;
    std::size_t x = (std::size_t)cur_x, end = x + columns;
    if (row->size() < end) row->resize(end);
    Cell *c = row->data();
    if (c[x].kind == RightHalf && x > 0) c[x - 1] = Cell{};
    if (end < row->size() && c[end].kind == RightHalf) c[end] = Cell{};
    return c + x;
}

// One character (1 or 2 GBK bytes) at the cursor.
void put_cell(const char *gbk, std::size_t n) {
    Cell *c = cells_at_cursor(n);
    if (!c) return;
    const unsigned char attr = (unsigned char)pen;
    if (n == 2) {
        c[0] = Cell{{gbk[0], gbk[1]}, Double, attr};
        c[1] = Cell{{0, 0}, RightHalf, attr};
    } else {
        c[0] = Cell{{gbk[0], 0}, Single, attr};
    }
}

// A run of printable ASCII at the cursor, a cell a byte.
void put_run(const char *s, std::size_t n) {
    Cell *c = cells_at_cursor(n);
    if (!c) return;
    const unsigned char attr = (unsigned char)pen;
    for (std::size_t k = 0; k < n; ++k) c[k] = Cell{{s[k], 0}, Single, attr};
}

// The screen drawn anew from its cells at the window's size: back from a
// stop, or after a resize. The rows down to the lowest the cursor has been
// on are written one after another, so that those above the window go to
// the scrollback and every row lands where a screen drawn at this size puts
// it; then the cursor, its colour and its visibility as they were.
void redraw() {
    query_size();
    size_moved = false;
    std::string again = "\x1b[0m";
    again += clear_seq;
    int attr = 7;
    const int start = std::min(first_row, top);
    for (int y = start; y <= bottom; ++y) {
        if (y > start) again += "\r\n";
        if (y < first_row || y - first_row >= (int)cells.size()) continue;
        const std::vector<Cell> &row = cells[(std::size_t)(y - first_row)];
        const int end = std::min((int)row.size(), width);
        for (int x = 0; x < end; ++x) {
            const Cell &c = row[(std::size_t)x];
            if (c.kind == Double && x + 1 >= width) break;  // cut by a narrower window
            if (c.kind == RightHalf) continue;
            const int a = c.kind == Blank ? 7 : c.attr;
            if (a != attr) attribute_seq(again, attr = a);
            if (c.kind == Blank)
                again += ' ';
            else
                append_shown(again, c.bytes, c.kind == Double ? 2 : 1);
            if (c.kind == Double) ++x;
        }
    }
    cur_x = std::min(cur_x, width - 1);
    cup(again, cur_x, cur_y - top);
    if (attr != pen) attribute_seq(again, pen);
    again += cursor_seq(cursor_on);
    backend::write(again.data(), again.size());
}

}  // namespace

bool window_size(int &columns, int &rows) { return backend::window_size(columns, rows); }
bool keyboard() { return backend::keyboard(); }

void open() {
    encoding = backend::open(flush);
    decoder = KeyDecoder(encoding);
    query_size();
    size_moved = false;
}

void close() {
    flush();
    backend::close();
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
            put_run(s + i, run);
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
        // Never send control bytes or stray bytes from data files; 0x80
        // is a character (the euro sign of code page 936).
        const char *shown = s + i;
        if (c < 0x20 || c == 0x7F || (len == 1 && c > 0x80)) shown = "?";
        append_shown(out, shown, len);
        put_cell(shown, len);
        cur_x += w;
        i += len;
    }
}

void attribute(int attr) {
    pen = attr & 0xFF;
    attribute_seq(out, pen);
}

void cursor_visible(bool visible) {
    cursor_on = visible;
    out += cursor_seq(visible);
}

void move(int x, int y) {
    if (backend::size_changed()) query_size();
    if (x < 0) x = 0;
    if (x > width - 1) x = width - 1;
    if (y < top) y = top;  // scrolled away: the terminal goes to the nearest row still shown
    cur_x = x;
    cur_y = y;
    bottom = std::max(bottom, y);
    if (!height) {
        cup(out, x, y);
        return;
    }
    int row = y - top;
    if (row > height - 1) {
        // Below the last row: line feeds from there scroll the terminal up,
        // keeping what scrolls off in its scrollback.
        cup(out, 0, height - 1);
        for (int k = row - (height - 1); k > 0; --k) out += "\r\n";
        top = y - (height - 1);
        row = height - 1;
    }
    cup(out, x, row);
}

void clear() {
    cells.clear();
    first_row = 0;
    out += clear_seq;
    cur_x = cur_y = top = bottom = 0;
    query_size();
    size_moved = false;  // what follows is drawn at the size the window has now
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
    backend::write(out.data(), out.size());
    out.clear();
}

const Written &written() { return backend::written(); }

std::optional<Key> key(int idle_ms) {
    flush();  // everything printed is on the screen before the key is read
    if (size_moved) redraw();
    if (!backend::keyboard()) idle_ms = -1;
    const long long given_up = backend::clock_ms() + idle_ms;
    while (decoded_next == decoded.size()) {
        decoded.clear();
        decoded_next = 0;
        int wait = -1;
        if (decoder.in_escape()) {
            wait = escape_wait_ms;
        } else if (idle_ms >= 0) {
            const long long left = given_up - backend::clock_ms();
            if (left <= 0) return std::nullopt;
            wait = (int)left;
        }
        backend::Input in = backend::read(wait);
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
