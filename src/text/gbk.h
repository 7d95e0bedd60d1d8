// Converting text between GBK and UTF-8.
#pragma once
#include <string>
#include <string_view>

// A byte that begins a two-byte GBK character, and one that can end it.
inline bool gbk_lead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
inline bool gbk_trail(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }
// Whether a text is GBK throughout, as a typed line is stored and the check
// takes a data file's line: bytes below 0x80, 0x80 itself (the euro sign, as
// code page 936 and iconv's GBK have it), and lead bytes each with its trail.
inline bool gbk_text(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = (unsigned char)s[i];
        if (c <= 0x80) continue;
        if (!gbk_lead(c) || i + 1 == s.size() || !gbk_trail((unsigned char)s[++i])) return false;
    }
    return true;
}
// How many of the first `most` bytes of s are printable ASCII, in a row
// (the terminals send such a run at once).
inline std::size_t printable_run(const char *s, std::size_t most) {
    std::size_t i = 0;
    while (i < most && (unsigned char)(s[i] - 0x20) < 0x5F) ++i;
    return i;
}

// False when a character has no place in the other encoding (or the input
// is not valid in its own); `out` then holds what could be converted.
bool gbk_to_utf8(const std::string &gbk, std::string &utf8);
bool utf8_to_gbk(const std::string &utf8, std::string &gbk);

#ifdef _WIN32
// UTF-8 and the UTF-16 of Windows' wide calls (an invalid sequence as U+FFFD).
std::wstring utf16_of(std::string_view utf8);
std::string utf8_of(const wchar_t *utf16);
#else
// The encoding of the locale's LC_CTYPE, as iconv names it: "GBK" for GBK
// and its kin, "UTF-8" for UTF-8 and for plain ASCII (or none set), else the
// locale's own name; for a locale the system lacks, the encoding its name
// gives. The locale is left as it was.
std::string locale_encoding();
#endif
