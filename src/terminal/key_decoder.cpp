#include "terminal/key_decoder.h"

#include <algorithm>

#include "terminal/keys.h"
#include "text/gbk.h"

namespace terminal {
namespace {

// What a code-page-936 console delivers for a character it cannot hold: the
// line then never equals a text that the user did not type.
const char unknown[] = "?";

// A sequence for no key of the console's keyboard: dropped.
const Key no_key = control_key(-1);

void add(std::vector<Key> &keys, const Key &k) {
    if (k.kind != Key::Control || k.code >= 0) keys.push_back(k);
}

// The console's codes for the keys of "ESC [ n ~" and "ESC [ 1 ; m X". A
// key with Shift, Ctrl or Alt held gives the key itself.
Key tilde_key(int n) {
    switch (n) {
    case 1: case 7: return special_key(KEY_EXTENDED, KEY_HOME);
    case 2: return special_key(KEY_EXTENDED, KEY_INSERT);
    case 3: return special_key(KEY_EXTENDED, KEY_DELETE);
    case 4: case 8: return special_key(KEY_EXTENDED, KEY_END);
    case 5: return special_key(KEY_EXTENDED, KEY_PAGE_UP);
    case 6: return special_key(KEY_EXTENDED, KEY_PAGE_DOWN);
    case 11: case 12: case 13: case 14: case 15: return special_key(KEY_FUNCTION, KEY_F1 + n - 11);  // F1-F5
    case 17: case 18: case 19: case 20: case 21: return special_key(KEY_FUNCTION, KEY_F1 + 5 + n - 17);  // F6-F10
    case 23: return special_key(KEY_EXTENDED, KEY_F11);
    case 24: return special_key(KEY_EXTENDED, KEY_F12);
    }
    return no_key;
}

Key final_key(int c) {
    switch (c) {
    case 'A': return special_key(KEY_EXTENDED, KEY_UP);
    case 'B': return special_key(KEY_EXTENDED, KEY_DOWN);
    case 'C': return special_key(KEY_EXTENDED, KEY_RIGHT);
    case 'D': return special_key(KEY_EXTENDED, KEY_LEFT);
    case 'H': return special_key(KEY_EXTENDED, KEY_HOME);
    case 'F': return special_key(KEY_EXTENDED, KEY_END);
    case 'P': case 'Q': case 'R': case 'S': return special_key(KEY_FUNCTION, KEY_F1 + (c - 'P'));  // F1-F4
    // rxvt's arrows with Shift ("ESC [ a") or Ctrl ("ESC O a")
    case 'a': return special_key(KEY_EXTENDED, KEY_UP);
    case 'b': return special_key(KEY_EXTENDED, KEY_DOWN);
    case 'c': return special_key(KEY_EXTENDED, KEY_RIGHT);
    case 'd': return special_key(KEY_EXTENDED, KEY_LEFT);
    }
    return no_key;
}

// rxvt ends "ESC [ n ~" in '$' with Shift, '^' with Ctrl, '@' with both.
bool tilde_final(int c) { return c == '~' || c == '$' || c == '^' || c == '@'; }

}  // namespace

// The first byte of a key.
void KeyDecoder::start(unsigned char c, std::vector<Key> &keys) {
    bool lf_of_cr = c == '\n' && after_cr_;  // CR LF from a script is one Enter
    after_cr_ = c == '\r';
    if (lf_of_cr) return;
    if (c == '\r' || c == '\n') return keys.push_back(control_key(KEY_ENTER));
    if (c == 0x7F || c == 8) return keys.push_back(control_key(KEY_BACKSPACE));
    if (c == KEY_ESCAPE) {
        stage_ = Stage::Escape;
        return;
    }
    if (c < 0x20) return keys.push_back(control_key(c));
    if (c < 0x80) return keys.push_back(text_key(std::string(1, (char)c)));
    char_.assign(1, (char)c);
    switch (encoding_) {
    case Encoding::Gbk:
        char_more_ = gbk_lead(c) ? 1 : 0;
        break;
    case Encoding::Utf8:
        char_more_ = c >= 0xF8 ? -1 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
        if (char_more_ < 0) return keys.push_back(text_key(unknown));
        break;
    case Encoding::Other:
        char_more_ = 0;
        break;
    }
    if (char_more_ == 0) return keys.push_back(text_key(char_));
    stage_ = Stage::Character;
}

void KeyDecoder::feed(unsigned char c, std::vector<Key> &keys) {
    switch (stage_) {
    case Stage::Start:
        return start(c, keys);
    case Stage::Escape:
        if (c == 'O') {
            stage_ = Stage::EscapeO;
            return;
        }
        if (c == '[') {
            stage_ = Stage::Csi;
            first_ = param_ = -1;
            return;
        }
        stage_ = Stage::Start;  // Alt+key: Esc, then the key on its own
        keys.push_back(control_key(KEY_ESCAPE));
        return start(c, keys);
    case Stage::EscapeO:
        // A modifier before the final byte, as older xterms send F1-F4
        // with Shift or Ctrl ("ESC O 2 P"): the key itself.
        if (c >= 0x20 && c < 0x40) return;
        stage_ = Stage::Start;
        return add(keys, final_key(c));
    case Stage::Csi:
        if (c == '[' && first_ < 0 && param_ < 0) {  // the Linux console's F1-F5: "ESC [ [ A" to "ESC [ [ E"
            stage_ = Stage::LinuxFunctionKey;
            return;
        }
        if (c >= 0x20 && c < 0x40 && c != '$') {  // parameters, up to the final byte (rxvt's '$' is one)
            if (c >= '0' && c <= '9') param_ = std::min((param_ < 0 ? 0 : param_ * 10) + (c - '0'), 9999);  // no key needs more
            if (c == ';' && first_ < 0) first_ = param_, param_ = -1;
            return;
        }
        stage_ = Stage::Start;
        if (first_ < 0) first_ = param_;
        return add(keys, tilde_final(c) ? tilde_key(first_) : final_key(c));
    case Stage::LinuxFunctionKey:
        stage_ = Stage::Start;
        return add(keys, c >= 'A' && c <= 'E' ? special_key(KEY_FUNCTION, KEY_F1 + (c - 'A')) : no_key);
    case Stage::Character:
        if (encoding_ == Encoding::Gbk ? !gbk_trail(c) : (c & 0xC0) != 0x80) {
            // Broken off: a lone GBK lead byte stands on its own, a cut UTF-8
            // sequence cannot be told; the byte that broke it starts a key
            // (Enter, say).
            stage_ = Stage::Start;
            keys.push_back(text_key(encoding_ == Encoding::Gbk ? char_ : std::string(unknown)));
            return start(c, keys);
        }
        char_ += (char)c;
        if (--char_more_ == 0) {
            stage_ = Stage::Start;
            keys.push_back(text_key(char_));
        }
        return;
    }
}

void KeyDecoder::pause(std::vector<Key> &keys) {
    if (stage_ == Stage::Escape) keys.push_back(control_key(KEY_ESCAPE));
    if (in_escape()) stage_ = Stage::Start;
}

}  // namespace terminal
