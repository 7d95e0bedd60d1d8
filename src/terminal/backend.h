// What a platform gives the screen model (screen.cpp): raw keys on and off,
// the model's bytes written, input read, the sizes and the encoding, and
// everything restored on any way out. One implementation per platform:
// terminal_posix.cpp, terminal_win32.cpp.
//
// The model writes text in the terminal's encoding and these few VT
// sequences, nothing else: "\r\n"; "ESC[0m" and "ESC[0;<fg>[;<bg>]m";
// "ESC[?25h", "ESC[?25l"; "ESC[<row>;<column>H"; "ESC[H ESC[2J ESC[3J".
#pragma once
#include <cstddef>
#include <string>

#include "terminal/key_decoder.h"
#include "terminal/terminal.h"

namespace terminal::backend {

// Raw keys, no echo; `last_output` is called on the way out, before the
// terminal is put back. Gives the terminal's encoding.
Encoding open(void (*last_output)());
void close();  // the terminal put back now, as on the way out
bool window_size(int &columns, int &rows);  // the window, callable before open
bool keyboard();  // keys from a terminal or a console (after open)
// The rows that output scrolls in: the window; on Windows the screen buffer.
bool screen_size(int &columns, int &rows);
bool size_changed();  // since the last screen_size (a resize: SIGWINCH, the buffer's event)

void write(const char *bytes, std::size_t n);  // now, whole
const Written &written();

// One GBK character in the terminal's encoding, appended to `out`; "?" for
// each byte where the terminal has none.
void append_char(std::string &out, const char *gbk, std::size_t n);
// A character read in the terminal's encoding, as GBK ("?" where GBK has none).
std::string to_gbk(const std::string &text);

// The next input: a byte, a key that the console decoded itself, no byte
// within `wait_ms` (-1: wait for one), or the screen lost to a stop (raw
// keys are on again) or to a resize: the model draws it anew at the size
// screen_size gives. At the end of input the program ends, with status 1.
struct Input {
    enum Kind { Byte, ConsoleKey, Pause, ScreenLost } kind;
    unsigned char byte = 0;
    Key key{};
};
Input read(int wait_ms);
long long clock_ms();  // milliseconds on a clock that never goes back, for the waits

}  // namespace terminal::backend
