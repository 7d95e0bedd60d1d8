// The key decoder: the bytes a terminal sends for keys go in one at a time,
// keys come out as the console gives them. It takes what xterm, Windows
// Terminal, PuTTY, rxvt, screen, tmux and the Linux console send, whatever
// their modes. It only counts and compares bytes; the backend reads them,
// times the escape wait and converts a character to GBK.
#pragma once
#include <string>
#include <vector>

#include "terminal/terminal.h"

namespace terminal {

// The terminal's encoding. Other: one byte a character, as iconv names it.
enum class Encoding { Utf8, Gbk, Other };

class KeyDecoder {
public:
    explicit KeyDecoder(Encoding encoding) : encoding_(encoding) {}

    // Takes the next byte; appends each key it completes (none, one, or two:
    // Esc and the key after it, a lone byte and the one that broke it off).
    // A character comes as Text in the terminal's encoding; one that cannot
    // be told (a stray UTF-8 byte, a sequence cut short) as "?".
    void feed(unsigned char c, std::vector<Key> &keys);
    // No byte came within the escape wait: a lone Esc is the Esc key; a
    // sequence cut short is dropped. A character waits on.
    void pause(std::vector<Key> &keys);
    // Inside an escape sequence: the next byte is waited for only briefly.
    bool in_escape() const { return stage_ != Stage::Start && stage_ != Stage::Character; }

private:
    enum class Stage { Start, Escape, EscapeO, Csi, LinuxFunctionKey, Character };
    void start(unsigned char c, std::vector<Key> &keys);

    Encoding encoding_;
    Stage stage_ = Stage::Start;
    bool after_cr_ = false;       // the last key began with CR: an LF now is part of it
    int first_ = -1, param_ = -1;  // a CSI sequence's first and current number; -1: none
    std::string char_;            // a character's bytes so far
    int char_more_ = 0;           // and how many more it needs
};

}  // namespace terminal
