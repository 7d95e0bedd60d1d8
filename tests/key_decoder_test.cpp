// The key decoder, byte by byte: what a terminal sends for each key, and the
// keys the program reads from it. String literals here are GBK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/key_decoder.h"
#include "terminal/keys.h"

using terminal::Encoding;
using terminal::Key;

namespace {

Key T(const std::string &bytes) { return Key{Key::Text, bytes, 0, 0}; }
Key C(int code) { return Key{Key::Control, {}, code, 0}; }
Key S(int prefix, int code) { return Key{Key::Special, {}, code, prefix}; }

const Key Enter = C(KEY_ENTER), Esc = C(KEY_ESCAPE), Backspace = C(KEY_BACKSPACE);
const Key Up = S(KEY_EXTENDED, KEY_UP), Down = S(KEY_EXTENDED, KEY_DOWN), Left = S(KEY_EXTENDED, KEY_LEFT),
          Right = S(KEY_EXTENDED, KEY_RIGHT), Home = S(KEY_EXTENDED, KEY_HOME), End = S(KEY_EXTENDED, KEY_END),
          Insert = S(KEY_EXTENDED, KEY_INSERT), Delete = S(KEY_EXTENDED, KEY_DELETE),
          PageUp = S(KEY_EXTENDED, KEY_PAGE_UP), PageDown = S(KEY_EXTENDED, KEY_PAGE_DOWN),
          F11 = S(KEY_EXTENDED, KEY_F11), F12 = S(KEY_EXTENDED, KEY_F12);
Key F(int n) { return S(KEY_FUNCTION, KEY_F1 + n - 1); }  // F1-F10

std::string describe(const std::vector<Key> &keys) {
    std::string s;
    for (const Key &k : keys) {
        if (!s.empty()) s += ' ';
        if (k.kind == Key::Text) {
            s += "text";
            for (unsigned char c : k.text) s += ':' + std::to_string(c);
        } else {
            s += (k.kind == Key::Control ? "control:" : "special:" + std::to_string(k.prefix) + ":") +
                 std::to_string(k.code);
        }
    }
    return s;
}

// The keys of `chunks`, with a pause longer than the escape wait after each.
std::vector<Key> decode(Encoding encoding, const std::vector<std::string> &chunks) {
    terminal::KeyDecoder decoder(encoding);
    std::vector<Key> keys;
    for (const std::string &chunk : chunks) {
        for (char c : chunk) decoder.feed((unsigned char)c, keys);
        decoder.pause(keys);
    }
    return keys;
}

struct Case {
    const char *what;
    std::vector<std::string> chunks;
    std::vector<Key> keys;
    Encoding encoding = Encoding::Utf8;
};

}  // namespace

TEST(KeyDecoder, BytesToKeys) {
    const Case cases[] = {
        {"text and controls", {"a1 ~\t\x01"}, {T("a"), T("1"), T(" "), T("~"), C(9), C(1)}},
        {"Enter: CR, LF, and CR LF as one", {"\r\n\r\r\n\n"}, {Enter, Enter, Enter, Enter}},
        {"CR LF across a pause", {"\r", "\n"}, {Enter}},
        {"LF after another key is an Enter", {"\r\x1b[A\n"}, {Enter, Up, Enter}},
        {"Backspace as DEL or BS", {"\x7f\b"}, {Backspace, Backspace}},
        {"a lone Esc", {"\x1b"}, {Esc}},
        {"Esc twice", {"\x1b\x1b"}, {Esc, Esc}},
        {"Alt+key: Esc, then the key", {"\x1bx\x1b\r"}, {Esc, T("x"), Esc, Enter}},
        {"arrows, Home, End", {"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F"}, {Up, Down, Right, Left, Home, End}},
        {"application mode", {"\x1bOA\x1bOD\x1bOH\x1bOF"}, {Up, Left, Home, End}},
        {"F1-F4 as SS3", {"\x1bOP\x1bOQ\x1bOR\x1bOS"}, {F(1), F(2), F(3), F(4)}},
        {"F1-F12 as tilde sequences",
         {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~"},
         {F(1), F(2), F(3), F(4), F(5), F(6), F(7), F(8), F(9), F(10), F11, F12}},
        {"the editing keys", {"\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~\x1b[7~\x1b[8~"},
         {Home, Insert, Delete, End, PageUp, PageDown, Home, End}},
        {"with modifiers: the key itself", {"\x1b[1;5A\x1b[3;2~\x1b[1;2P"}, {Up, Delete, F(1)}},
        {"sequences of no key are dropped", {"\x1b[Z\x1b[25~\x1b[~\x1b[x\x1bOx" "3"}, {T("3")}},
        {"a number too long for any key", {"\x1b[99999999999999999999~3"}, {T("3")}},
        {"zeros before a number", {"\x1b[0003~"}, {Delete}},
        {"sequences cut short by a pause", {"\x1b[", "\x1bO", "\x1b[1;", "A"}, {T("A")}},
        {"UTF-8 characters", {"\xe4\xbd\xa0\xc3\xa9\xf0\x9f\x98\x80"},
         {T("\xe4\xbd\xa0"), T("\xc3\xa9"), T("\xf0\x9f\x98\x80")}},
        {"a UTF-8 character waits on", {"\xe4\xbd", "\xa0"}, {T("\xe4\xbd\xa0")}},
        {"stray and cut UTF-8 bytes", {"\x80\xf8\xe4" "A\xe4\xbd\r"}, {T("?"), T("?"), T("?"), T("A"), T("?"), Enter}},
        {"GBK characters", {"你好\x80\xff"}, {T("你"), T("好"), T("\x80"), T("\xff")}, Encoding::Gbk},
        {"a GBK character waits on", {"\xc4", "\xe3"}, {T("你")}, Encoding::Gbk},
        {"a lone GBK lead byte, then Enter", {"\x81\r"}, {T("\x81"), Enter}, Encoding::Gbk},
        {"a one-byte encoding", {"\xe9\xff"}, {T("\xe9"), T("\xff")}, Encoding::Other},

        // The keys as each terminal sends them (its terminfo entry, its manual).
        // The Linux console (TERM=linux): F1-F5 apart, the rest as the tilde
        // keys; the arrows in either cursor mode.
        {"the Linux console: F1-F5", {"\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E"}, {F(1), F(2), F(3), F(4), F(5)}},
        {"the Linux console: F6-F12, the editing keys, the arrows",
         {"\x1b[17~\x1b[21~\x1b[23~\x1b[24~\x1b[1~\x1b[4~\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[A\x1b[D\x1bOB\x1bOC"},
         {F(6), F(10), F11, F12, Home, End, Insert, Delete, PageUp, PageDown, Up, Left, Down, Right}},
        {"the Linux console: the key after F1 is a key of its own", {"\x1b[[A" "5\x1b[[E\r"}, {F(1), T("5"), F(5), Enter}},
        {"the Linux console: keypad 5 and ESC [ [ with no F key", {"\x1b[G\x1b[[Z\x1b[[1" "3"}, {T("3")}},
        {"the Linux console: F1 cut short by a pause", {"\x1b[[", "A"}, {T("A")}},
        // PuTTY as installed: function keys "ESC[n~", Home and End "Standard".
        {"PuTTY: F1-F12", {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~"},
         {F(1), F(2), F(3), F(4), F(5), F(6), F(10), F11, F12}},
        {"PuTTY: Home, End, and the arrows in either cursor mode", {"\x1b[1~\x1b[4~\x1b[A\x1b[B\x1bOC\x1bOD"},
         {Home, End, Up, Down, Right, Left}},
        // Windows Terminal sends what xterm sends.
        {"Windows Terminal: Home, End, F1, F5, in either cursor mode", {"\x1b[H\x1b[F\x1bOH\x1bOF\x1bOP\x1b[15~"},
         {Home, End, Home, End, F(1), F(5)}},
        {"Windows Terminal: with Ctrl or Shift, the key itself", {"\x1b[1;5C\x1b[1;5D\x1b[5;5~\x1b[15;2~\x1b[1;2S"},
         {Right, Left, PageUp, F(5), F(4)}},
        // xterm: F1-F4 with a modifier as its older releases (and Konsole)
        // still send them, SS3 with the modifier before the final byte.
        {"xterm: SS3 with a modifier", {"\x1bO2P\x1bO5S\x1bO6Q"}, {F(1), F(4), F(2)}},
        // rxvt: Home and End as ESC [ 7 ~ and 8 ~; Shift, Ctrl or both end a
        // tilde key in '$', '^' or '@'; the arrows with Shift as ESC [ a-d,
        // with Ctrl as ESC O a-d.
        {"rxvt: Home, End, F1", {"\x1b[7~\x1b[8~\x1b[11~"}, {Home, End, F(1)}},
        {"rxvt: Shift, Ctrl, both on the tilde keys", {"\x1b[7$\x1b[8^\x1b[3$\x1b[2@\x1b[11^\x1b[6$"},
         {Home, End, Delete, Insert, F(1), PageDown}},
        {"rxvt: a shifted key ends at its '$'", {"\x1b[3$x"}, {Delete, T("x")}},
        {"rxvt: the arrows with Shift or Ctrl", {"\x1b[a\x1b[b\x1b[c\x1b[d\x1bOa\x1bOb\x1bOc\x1bOd"},
         {Up, Down, Right, Left, Up, Down, Right, Left}},
        // screen and tmux (TERM=screen, tmux): F1-F4 as SS3, Home and End as
        // ESC [ 1 ~ and 4 ~, the arrows in either cursor mode.
        {"screen and tmux", {"\x1bOP\x1bOS\x1b[15~\x1b[1~\x1b[4~\x1bOA\x1b[B\x1b[1;5D"},
         {F(1), F(4), F(5), Home, End, Up, Down, Left}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(describe(decode(c.encoding, c.chunks)), describe(c.keys));
    }
}

// Where the backend waits only briefly for the next byte: inside an escape
// sequence, never inside a character.
TEST(KeyDecoder, WaitsBrieflyOnlyInsideAnEscapeSequence) {
    terminal::KeyDecoder decoder(Encoding::Utf8);
    std::vector<Key> keys;
    std::vector<bool> brief;
    for (unsigned char c : std::string("\x1b[1;5A" "\xe4\xbd\xa0" "\x1b[[A" "\x1bO2")) {
        decoder.feed(c, keys);
        brief.push_back(decoder.in_escape());
    }
    EXPECT_EQ(brief, (std::vector<bool>{true, true, true, true, true, false, false, false, false, true, true, true,
                                        false, true, true, true}));
    EXPECT_EQ(describe(keys), describe({Up, T("\xe4\xbd\xa0"), F(1)}));
}
