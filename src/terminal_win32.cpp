// Windows console backend: the console API for colour, cursor and clearing,
// _getch for keys. The session runs in code page 936, so GBK text goes to
// the console as it stands; the code pages are put back at exit.
#include "terminal.h"

#include <conio.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "keys.h"

namespace terminal {
namespace {

// Asked for at each use and not kept; the handle belongs to the process and is never closed here.
HANDLE out_handle() { return GetStdHandle(STD_OUTPUT_HANDLE); }

std::string out;  // gathered text, written before any console call
Written total;
UINT saved_out_cp = 0, saved_in_cp = 0;
// Stays 7 when open() cannot read the console's attribute.
WORD saved_attr = 7;
bool console_in = false;  // keys from the console; otherwise bytes from stdin

void restore() {
    // Goes first, while code page 936 is still set, since the gathered text is GBK.
    flush();
    CONSOLE_CURSOR_INFO ci{1, TRUE};
    SetConsoleCursorInfo(out_handle(), &ci);
    SetConsoleTextAttribute(out_handle(), saved_attr);
    if (saved_out_cp) SetConsoleOutputCP(saved_out_cp);
    if (saved_in_cp) SetConsoleCP(saved_in_cp);
}

BOOL WINAPI on_event(DWORD) {
    restore();
    return FALSE;  // the default handler then ends the process
}

bool gbk_lead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// std::exit runs restore(), which open() registered, so gathered text is written and the console
// put back on this way out too.
[[noreturn]] void input_ended() { std::exit(1); }

// One code: from the console (_getch), or a byte of redirected input.
int next_code() {
    if (console_in) return _getch();
    unsigned char c;
    DWORD got = 0;
    // A read that succeeds with no bytes is the end of the input, and ends the program as a failed
    // read does.
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) || got == 0) input_ended();
    return c;
}

// Kept between calls of key(), because the two bytes of a CR LF are read by different calls.
bool last_cr = false;

}  // namespace

bool window_size(int &columns, int &rows) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_handle(), &info)) return false;
    // The window's edges are inclusive: columns 0 to 79 make 80.
    columns = info.srWindow.Right - info.srWindow.Left + 1;
    rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return true;
}

// To be called once: a second call would save 936 as the code page to go back to. The old state is
// saved before restore() is registered.
void open() {
    saved_out_cp = GetConsoleOutputCP();
    saved_in_cp = GetConsoleCP();
    SetConsoleOutputCP(936);
    SetConsoleCP(936);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(out_handle(), &info)) saved_attr = info.wAttributes;
    DWORD mode;
    // Succeeds only on a console handle, so a file or a pipe selects the byte reads in
    // next_code().
    console_in = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    std::atexit(restore);
    SetConsoleCtrlHandler(on_event, TRUE);
}

// Only gathers. Whatever changes the console's state flushes first, so text keeps the colour and
// place it was written under.
void write(const char *gbk, std::size_t n) { out.append(gbk, n); }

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
    COORD c{(SHORT)x, (SHORT)y};
    SetConsoleCursorPosition(out_handle(), c);
}

// Blanks the whole buffer, not just the visible window, in the attribute now set.
void clear() {
    flush();
    HANDLE h = out_handle();
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(h, &info)) return;
    DWORD cells = (DWORD)info.dwSize.X * (DWORD)info.dwSize.Y, done;
    COORD home{0, 0};
    FillConsoleOutputCharacterA(h, ' ', cells, home, &done);
    FillConsoleOutputAttribute(h, info.wAttributes, cells, home, &done);
    // The window keeps its size and goes to the top: rows 100 to 124 become 0 to 24.
    SMALL_RECT window{0, 0, (SHORT)(info.srWindow.Right - info.srWindow.Left),
                      (SHORT)(info.srWindow.Bottom - info.srWindow.Top)};
    SetConsoleWindowInfo(h, TRUE, &window);
    SetConsoleCursorPosition(h, home);
}

void erase_back(int columns) {
    flush();
    HANDLE h = out_handle();
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(h, &info)) return;
    int x = info.dwCursorPosition.X - columns, y = info.dwCursorPosition.Y;
    // Steps back over one row end at most: 2 columns back from x = 1 in a buffer 80 wide is x = 79
    // on the row above.
    if (x < 0) {
        x += info.dwSize.X;
        --y;
    }
    move(x, y);
    write(std::string(columns, ' ').data(), columns);
    // move() flushes, so the spaces are written before the cursor goes back over them.
    move(x, y);
}

void flush() {
    if (out.empty()) return;
    DWORD done = 0;
    std::size_t at = 0;
    while (at < out.size()) {
        // WriteFile may take only a part, so the loop goes on from `at`. A failure or no progress
        // ends it, and the text left is dropped below.
        if (!WriteFile(out_handle(), out.data() + at, (DWORD)(out.size() - at), &done, nullptr) || !done) break;
        at += done;
        total.bytes += done;
        ++total.calls;
    }
    out.clear();
}

const Written &written() { return total; }

Key key() {
    flush();
    for (;;) {
        int c = next_code();
        // The console gives such a key as two codes, a prefix and then the key. In redirected
        // input the same value is an ordinary byte.
        if (console_in && (c == KEY_FUNCTION || c == KEY_EXTENDED)) return Key{Key::Special, {}, _getch(), c};
        // The bytes 13, 10 make one Enter: 13 returns it, and the next call skips the 10. An LF
        // with no CR before it is an Enter itself.
        if (c == '\n' && last_cr) {
            last_cr = false;
            continue;
        }
        last_cr = c == '\r';
        if (c == '\r' || c == '\n') return Key{Key::Control, {}, KEY_ENTER, 0};
        if (c == 8 || c == 0x7F) return Key{Key::Control, {}, KEY_BACKSPACE, 0};
        if (c < 0x20) return Key{Key::Control, {}, c, 0};
        std::string text(1, (char)c);
        if (gbk_lead((unsigned char)c)) text += (char)next_code();
        return Key{Key::Text, text, 0, 0};
    }
}

}  // namespace terminal
