// What the terminal offers the console primitives: the screen model
// (screen.cpp) over one backend per platform. Text crosses this boundary as
// GBK; the backend converts to and from its terminal's encoding. Output is
// gathered and written out before every key read (and at exit).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace terminal {

void open();   // raw keys, no echo; restores everything on any way out
void close();  // the output written and everything restored now, before the program's last words
bool keyboard();  // keys come from a terminal or a console, not a file or a pipe
// The window's size, where the terminal reports one (callable before open).
bool window_size(int &columns, int &rows);
void write(const char *gbk, std::size_t n);
void attribute(int attr);       // console text attribute: fg bits 0-3, bg 4-7
void cursor_visible(bool visible);
void move(int x, int y);        // 0-based column and row of the cleared screen
void clear();                   // screen and scrollback, cursor home
void erase_back(int columns);   // blanks the columns left of the cursor, stays there
void flush();

// What has gone to the terminal so far, for measuring screens.
struct Written {
    std::size_t bytes = 0, calls = 0;
};
const Written &written();

// One key as the keyboard gave it: a character (1 or 2 GBK bytes), a control
// code, or a special key given as the console's two codes.
struct Key {
    enum Kind { Text, Control, Special } kind;
    std::string text;  // Text: the GBK bytes
    int code;          // Control: the code; Special: the second code
    int prefix;        // Special: 0 or 224
};
inline Key text_key(std::string bytes) { return Key{Key::Text, std::move(bytes), 0, 0}; }
inline Key control_key(int code) { return Key{Key::Control, {}, code, 0}; }
inline Key special_key(int prefix, int code) { return Key{Key::Special, {}, code, prefix}; }

// The next key; none when `idle_ms` pass without one from the keyboard
// (-1: waits for ever). A redraw after a resize or a stop is no key: it
// does not start the wait again. Keys from a file or a pipe are never
// waited for so: they come, or the input ends. At the end of input the
// program ends, with the terminal restored and exit status 1.
std::optional<Key> key(int idle_ms);

}  // namespace terminal
