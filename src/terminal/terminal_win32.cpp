// Windows console backend: the console API for colour, cursor and clearing,
// console input events for keys. The session runs in code page 936, so GBK
// text goes to the console as it stands; the code pages are put back at exit.
// The console takes no escape sequences: the screen model's few become
// console calls here, in the order written.
#include "terminal/backend.h"

#include <windows.h>

#include <cstdlib>
#include <deque>
#include <string>

#include "terminal/keys.h"

namespace terminal::backend {
namespace {

HANDLE out_handle() { return GetStdHandle(STD_OUTPUT_HANDLE); }
HANDLE in_handle() { return GetStdHandle(STD_INPUT_HANDLE); }

Written total;
void (*last_output)() = nullptr;  // the model's gathered output, written at exit
UINT saved_out_cp = 0, saved_in_cp = 0;
WORD saved_attr = 7;
bool console_in = false;  // keys from the console; otherwise bytes from stdin
DWORD saved_in_mode = 0;
bool buffer_resized = false;  // the screen buffer's size changed since screen_size

void restore() {
    last_output();
    CONSOLE_CURSOR_INFO ci{1, TRUE};
    SetConsoleCursorInfo(out_handle(), &ci);
    SetConsoleTextAttribute(out_handle(), saved_attr);
    if (saved_out_cp) SetConsoleOutputCP(saved_out_cp);
    if (saved_in_cp) SetConsoleCP(saved_in_cp);
    if (console_in) SetConsoleMode(in_handle(), saved_in_mode);
}

// Ctrl-C, Ctrl-Break, a closed window: the console as it was, and a status
// that says the program did not end by its own way out.
BOOL WINAPI on_event(DWORD) {
    restore();
    ExitProcess(130);
    return TRUE;
}

[[noreturn]] void input_ended() { std::exit(1); }

void write_now(const char *data, std::size_t n) {
    DWORD done = 0;
    for (std::size_t at = 0; at < n; at += done) {
        if (!WriteFile(out_handle(), data + at, (DWORD)(n - at), &done, nullptr) || !done) return;
        total.bytes += done;
        ++total.calls;
    }
}

// ---- the model's sequences as console calls ----

// The console's attribute for the colours of "ESC[0;<fg>;<bg>m".
WORD console_attribute(const int *p, int n) {
    static const int bits[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // ANSI RGB -> console BGR
    if (n < 2) return 7;  // "ESC[0m"
    WORD attr = p[1] >= 90 ? 8 | bits[(p[1] - 90) & 7] : bits[(p[1] - 30) & 7];
    if (n > 2) attr |= (p[2] >= 100 ? 8 | bits[(p[2] - 100) & 7] : bits[(p[2] - 40) & 7]) << 4;
    return attr;
}

void clear_console() {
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

// One sequence "ESC [ [?] n;n;n final" at `s`; returns where it ends.
std::size_t run_sequence(const char *s, std::size_t n) {
    std::size_t i = 2;  // after ESC [
    bool mode = i < n && s[i] == '?';
    if (mode) ++i;
    const std::size_t numbers = i;
    int p[3] = {0, 0, 0}, count = 0;
    for (; i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';'); ++i) {
        if (s[i] == ';') {
            ++count;
        } else if (count < 3) {
            p[count] = p[count] * 10 + (s[i] - '0');
        }
    }
    if (i >= n) return n;
    if (i > numbers) ++count;  // how many numbers were given
    switch (s[i]) {
    case 'm':
        SetConsoleTextAttribute(out_handle(), console_attribute(p, count));
        break;
    case 'h':
    case 'l': {
        CONSOLE_CURSOR_INFO ci{1, s[i] == 'h' ? TRUE : FALSE};  // "ESC[?25h", "ESC[?25l"
        if (mode && p[0] == 25) SetConsoleCursorInfo(out_handle(), &ci);
        break;
    }
    case 'H': {
        COORD c{(SHORT)(count ? p[1] - 1 : 0), (SHORT)(count ? p[0] - 1 : 0)};
        SetConsoleCursorPosition(out_handle(), c);
        break;
    }
    case 'J':
        if (p[0] == 2) clear_console();  // the console has no scrollback apart ("ESC[3J")
        break;
    }
    return i + 1;
}

// ---- keys ----

std::deque<Key> pending;  // keys of an event that repeats
bool drop_low_surrogate = false;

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
        k = special_key(prefix, code);
        return true;
    }
    wchar_t w = e.uChar.UnicodeChar;
    if (w >= 0xDC00 && w <= 0xDFFF && drop_low_surrogate) {
        drop_low_surrogate = false;
        return false;
    }
    if (!w) return false;
    if (w == '\r' || w == '\n') {
        k = control_key(KEY_ENTER);
    } else if (w == 8 || w == 0x7F) {
        k = control_key(KEY_BACKSPACE);
    } else if (w < 0x20) {
        k = control_key((int)w);
    } else {
        // As GBK; what code page 936 cannot hold comes as '?', as the
        // console itself would give it.
        char buf[4];
        BOOL lost = FALSE;
        int n = w >= 0xD800 && w <= 0xDBFF ? 0 : WideCharToMultiByte(936, 0, &w, 1, buf, sizeof buf, nullptr, &lost);
        drop_low_surrogate = w >= 0xD800 && w <= 0xDBFF;
        k = text_key(n > 0 && !lost ? std::string(buf, n) : std::string("?"));
    }
    return true;
}

// The next key from the console within `wait_ms` (-1: however long it
// takes); or the screen buffer changed size first (the window was resized),
// for the model to draw the screen anew; or no key came in time.
enum class ConsoleRead { Key, Resized, TimedOut };
ConsoleRead console_key(Key &key, int wait_ms) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (!pending.empty()) {
            key = pending.front();
            pending.pop_front();
            return ConsoleRead::Key;
        }
        // Events that are no key (a key let go, the mouse, the focus) use up
        // the wait as well.
        if (wait_ms >= 0) {
            const ULONGLONG waited = GetTickCount64() - start;
            if (waited >= (ULONGLONG)wait_ms ||
                WaitForSingleObject(in_handle(), (DWORD)(wait_ms - waited)) == WAIT_TIMEOUT)
                return ConsoleRead::TimedOut;
        }
        INPUT_RECORD r;
        DWORD got = 0;
        if (!ReadConsoleInputW(in_handle(), &r, 1, &got) || got == 0) input_ended();
        if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) {
            buffer_resized = true;
            return ConsoleRead::Resized;
        }
        if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
        Key k;
        if (!event_key(r.Event.KeyEvent, k)) continue;
        for (WORD i = 0; i < r.Event.KeyEvent.wRepeatCount; ++i) pending.push_back(k);
    }
}

}  // namespace

bool window_size(int &columns, int &rows) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_handle(), &info)) return false;
    columns = info.srWindow.Right - info.srWindow.Left + 1;
    rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return true;
}

// The screen buffer: output scrolls it once it reaches its last row.
bool screen_size(int &columns, int &rows) {
    buffer_resized = false;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_handle(), &info)) return false;
    columns = info.dwSize.X;
    rows = info.dwSize.Y;
    return true;
}

bool size_changed() { return buffer_resized; }

bool keyboard() { return console_in; }

void close() { restore(); }

Encoding open(void (*flush_last)()) {
    last_output = flush_last;
    saved_out_cp = GetConsoleOutputCP();
    saved_in_cp = GetConsoleCP();
    SetConsoleOutputCP(936);
    SetConsoleCP(936);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(out_handle(), &info)) saved_attr = info.wAttributes;
    DWORD mode;
    console_in = GetConsoleMode(in_handle(), &mode) != 0;
    if (console_in) {
        saved_in_mode = mode;
        SetConsoleMode(in_handle(), mode | ENABLE_WINDOW_INPUT);  // the buffer's size events
    }
    std::atexit(restore);
    SetConsoleCtrlHandler(on_event, TRUE);
    return Encoding::Gbk;
}

// Text as it stands, the model's "\r\n" as the console's "\n"; each
// sequence as its console call.
void write(const char *bytes, std::size_t n) {
    auto sequence_at = [&](std::size_t i) { return bytes[i] == '\x1b' && i + 1 < n && bytes[i + 1] == '['; };
    std::string text;
    for (std::size_t i = 0; i < n;) {
        if (sequence_at(i)) {
            i += run_sequence(bytes + i, n - i);
            continue;
        }
        text.clear();
        for (; i < n && !sequence_at(i); ++i)
            if (bytes[i] != '\r') text += bytes[i];
        write_now(text.data(), text.size());
    }
}

const Written &written() { return total; }

void append_char(std::string &out, const char *gbk, std::size_t n) { out.append(gbk, n); }
std::string to_gbk(const std::string &text) { return text; }

// Bytes from a file or a pipe come with no pause to time: an Esc among them
// is the Esc key, and a wait for them ends at once.
Input read(int wait_ms) {
    if (console_in) {
        Key k;
        switch (console_key(k, wait_ms)) {
        case ConsoleRead::Key: return Input{Input::ConsoleKey, 0, k};
        case ConsoleRead::Resized: return Input{Input::ScreenLost};
        case ConsoleRead::TimedOut: return Input{Input::Pause};
        }
    }
    if (wait_ms >= 0) return Input{Input::Pause};
    unsigned char c;
    DWORD got = 0;
    if (!ReadFile(in_handle(), &c, 1, &got, nullptr) || got == 0) input_ended();
    return Input{Input::Byte, c};
}

long long clock_ms() { return (long long)GetTickCount64(); }

}  // namespace terminal::backend
