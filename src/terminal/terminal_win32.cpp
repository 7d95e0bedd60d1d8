// Windows console backend: the console API for colour, cursor and clearing,
// console input events for keys. The session runs in code page 936, so GBK
// text goes to the console as it stands; the code pages are put back at exit.
#include "terminal/terminal.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "terminal/key_decoder.h"
#include "terminal/keys.h"
#include "text/gbk.h"

namespace terminal {
namespace {

HANDLE out_handle() { return GetStdHandle(STD_OUTPUT_HANDLE); }
HANDLE in_handle() { return GetStdHandle(STD_INPUT_HANDLE); }

std::string out;  // gathered text, written before any console call
Written total;
UINT saved_out_cp = 0, saved_in_cp = 0;
WORD saved_attr = 7;
bool console_in = false;  // keys from the console; otherwise bytes from stdin

// Where the cursor is, in rows counted from the last clear; `top` is the row
// at the top of the screen buffer (more than 0 once output has scrolled it,
// as it does when the buffer is no taller than the window).
int cur_x = 0, cur_y = 0, top = 0;
int width = 82, height = 0;  // the screen buffer's; height 0: not a console

void query_size() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_handle(), &info)) return;
    width = info.dwSize.X;
    height = info.dwSize.Y;
}

void restore() {
    flush();
    CONSOLE_CURSOR_INFO ci{1, TRUE};
    SetConsoleCursorInfo(out_handle(), &ci);
    SetConsoleTextAttribute(out_handle(), saved_attr);
    if (saved_out_cp) SetConsoleOutputCP(saved_out_cp);
    if (saved_in_cp) SetConsoleCP(saved_in_cp);
}

// Ctrl-C, Ctrl-Break, a closed window: the console as it was, and a status
// that says the program did not end by its own way out.
BOOL WINAPI on_event(DWORD) {
    restore();
    ExitProcess(130);
    return TRUE;
}


[[noreturn]] void input_ended() { std::exit(1); }

void line_down() {
    ++cur_y;
    if (height && cur_y - top > height - 1) top = cur_y - (height - 1);
}

void write_now(const char *data, std::size_t n) {
    DWORD done = 0;
    for (std::size_t at = 0; at < n; at += done) {
        if (!WriteFile(out_handle(), data + at, (DWORD)(n - at), &done, nullptr) || !done) return;
        total.bytes += done;
        ++total.calls;
    }
}

// ---- keys ----

std::deque<Key> pending;  // keys read and not yet given: an event that repeats, bytes that made two
bool drop_low_surrogate = false;

Key special(int prefix, int code) { return Key{Key::Special, {}, code, prefix}; }

// The console runtime's two codes for a key that gives no character.
int special_code(WORD vk, int &prefix) {
    prefix = KEY_EXTENDED;
    switch (vk) {
    case VK_HOME: return KEY_HOME;
    case VK_UP: return KEY_UP;
    case VK_PRIOR: return KEY_PAGE_UP;
    case VK_LEFT: return KEY_LEFT;
    case VK_RIGHT: return KEY_RIGHT;
    case VK_END: return KEY_END;
    case VK_DOWN: return KEY_DOWN;
    case VK_NEXT: return KEY_PAGE_DOWN;
    case VK_INSERT: return KEY_INSERT;
    case VK_DELETE: return KEY_DELETE;
    case VK_F11: return KEY_F11;
    case VK_F12: return KEY_F12;
    }
    prefix = KEY_FUNCTION;
    if (vk >= VK_F1 && vk <= VK_F10) return KEY_F1 + (vk - VK_F1);
    return 0;
}

// The key of one key-down event; false for an event that is no key (a
// modifier alone, the second half of a character beyond GBK).
bool event_key(const KEY_EVENT_RECORD &e, Key &k) {
    int prefix;
    if (int code = special_code(e.wVirtualKeyCode, prefix)) {
        k = special(prefix, code);
        return true;
    }
    wchar_t w = e.uChar.UnicodeChar;
    if (w >= 0xDC00 && w <= 0xDFFF && drop_low_surrogate) {
        drop_low_surrogate = false;
        return false;
    }
    if (!w) return false;
    if (w == '\r' || w == '\n') {
        k = Key{Key::Control, {}, KEY_ENTER, 0};
    } else if (w == 8 || w == 0x7F) {
        k = Key{Key::Control, {}, KEY_BACKSPACE, 0};
    } else if (w < 0x20) {
        k = Key{Key::Control, {}, (int)w, 0};
    } else {
        // As GBK; what code page 936 cannot hold comes as '?', as the
        // console itself would give it.
        char buf[4];
        BOOL lost = FALSE;
        int n = w >= 0xD800 && w <= 0xDBFF ? 0 : WideCharToMultiByte(936, 0, &w, 1, buf, sizeof buf, nullptr, &lost);
        drop_low_surrogate = w >= 0xD800 && w <= 0xDBFF;
        k = Key{Key::Text, n > 0 && !lost ? std::string(buf, n) : std::string("?"), 0, 0};
    }
    return true;
}

Key console_key() {
    for (;;) {
        if (!pending.empty()) {
            Key k = pending.front();
            pending.pop_front();
            return k;
        }
        INPUT_RECORD r;
        DWORD got = 0;
        if (!ReadConsoleInputW(in_handle(), &r, 1, &got) || got == 0) input_ended();
        if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
        Key k;
        if (!event_key(r.Event.KeyEvent, k)) continue;
        for (WORD i = 0; i < r.Event.KeyEvent.wRepeatCount; ++i) pending.push_back(k);
    }
}

// A byte of redirected input.
int next_byte() {
    unsigned char c;
    DWORD got = 0;
    if (!ReadFile(in_handle(), &c, 1, &got, nullptr) || got == 0) input_ended();
    return c;
}

KeyDecoder file_keys{Encoding::Gbk};  // redirected input is GBK bytes

}  // namespace

bool window_size(int &columns, int &rows) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_handle(), &info)) return false;
    columns = info.srWindow.Right - info.srWindow.Left + 1;
    rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return true;
}

void open() {
    saved_out_cp = GetConsoleOutputCP();
    saved_in_cp = GetConsoleCP();
    SetConsoleOutputCP(936);
    SetConsoleCP(936);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(out_handle(), &info)) saved_attr = info.wAttributes;
    DWORD mode;
    console_in = GetConsoleMode(in_handle(), &mode) != 0;
    query_size();
    std::atexit(restore);
    SetConsoleCtrlHandler(on_event, TRUE);
}

void write(const char *gbk, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        unsigned char c = (unsigned char)gbk[i];
        if (c == '\n') {
            out += '\n';
            cur_x = 0;
            line_down();
            ++i;
            continue;
        }
        const std::size_t room = cur_x < width ? (std::size_t)(width - cur_x) : 0;
        if (std::size_t run = printable_run(gbk + i, std::min(n - i, room))) {
            out.append(gbk + i, run);
            cur_x += (int)run;
            i += run;
            continue;
        }
        std::size_t len = gbk_lead(c) && i + 1 < n && gbk_trail((unsigned char)gbk[i + 1]) ? 2 : 1;
        if (cur_x + (int)len > width) {  // the console wraps before this character
            cur_x = 0;
            line_down();
        }
        if (c < 0x20 || c == 0x7F || (len == 1 && c >= 0x80))
            out += '?';  // never send control bytes or stray bytes from data files
        else
            out.append(gbk + i, len);
        cur_x += (int)len;
        i += len;
    }
}

void attribute(int attr) {
    flush();
    SetConsoleTextAttribute(out_handle(), (WORD)attr);
}

void cursor_visible(bool visible) {
    flush();
    CONSOLE_CURSOR_INFO ci{1, visible ? TRUE : FALSE};
    SetConsoleCursorInfo(out_handle(), &ci);
}

void move(int x, int y) {
    flush();
    if (x < 0) x = 0;
    if (x > width - 1) x = width - 1;
    if (y < 0) y = 0;
    cur_x = x;
    cur_y = y;
    int row = y - top;
    if (row < 0) row = 0;  // scrolled away; the nearest row still there
    if (height && row > height - 1) {
        // Below the buffer's last row: line feeds from there scroll it up.
        COORD last{0, (SHORT)(height - 1)};
        SetConsoleCursorPosition(out_handle(), last);
        std::string feeds(row - (height - 1), '\n');
        write_now(feeds.data(), feeds.size());
        top = y - (height - 1);
        row = height - 1;
    }
    COORD c{(SHORT)x, (SHORT)row};
    SetConsoleCursorPosition(out_handle(), c);
}

void clear() {
    flush();
    cur_x = cur_y = top = 0;
    query_size();
    HANDLE h = out_handle();
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(h, &info)) return;
    DWORD cells = (DWORD)info.dwSize.X * (DWORD)info.dwSize.Y, done;
    COORD home{0, 0};
    FillConsoleOutputCharacterA(h, ' ', cells, home, &done);
    FillConsoleOutputAttribute(h, info.wAttributes, cells, home, &done);
    SMALL_RECT window{0, 0, (SHORT)(info.srWindow.Right - info.srWindow.Left),
                      (SHORT)(info.srWindow.Bottom - info.srWindow.Top)};
    SetConsoleWindowInfo(h, TRUE, &window);
    SetConsoleCursorPosition(h, home);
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
    if (out.empty()) return;
    write_now(out.data(), out.size());
    out.clear();
}

const Written &written() { return total; }

Key key() {
    flush();
    if (console_in) return console_key();
    while (pending.empty()) {
        std::vector<Key> keys;
        file_keys.feed((unsigned char)next_byte(), keys);
        // Bytes from a file or a pipe come with no pause to time: an Esc
        // among them is the Esc key.
        if (file_keys.in_escape()) file_keys.pause(keys);
        pending.insert(pending.end(), keys.begin(), keys.end());
    }
    Key k = pending.front();
    pending.pop_front();
    return k;
}

}  // namespace terminal
