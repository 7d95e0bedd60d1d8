// The data files are GBK. One that begins with a UTF-8 byte-order mark (as
// Notepad saves "UTF-8") is UTF-8 instead: it is read as GBK, line for line,
// and written back as UTF-8 behind its mark, so it keeps working in the
// editor that made it.
#pragma once
#include <string>
#include <string_view>

inline constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";
inline bool marked(std::string_view bytes) { return bytes.substr(0, utf8_mark.size()) == utf8_mark; }
// A UTF-16 mark (Notepad's "Unicode"), either byte order: no GBK text
// begins so, and such a file is not read at all.
inline bool utf16_marked(std::string_view bytes) {
    std::string_view two = bytes.substr(0, 2);
    return two == "\xFF\xFE" || two == "\xFE\xFF";
}

// Why a file with a mark cannot be read as GBK, and where.
struct Refusal {
    enum Why { None, NotUtf8, NotGbk, Utf16 } why = None;
    int line = 0;  // 1-based; 0 with None
};

// A marked file's bytes as GBK, without the mark, line for line (the line
// ends stay as they are). On a refusal `gbk` is left empty: a character is
// never dropped or replaced.
Refusal from_marked(std::string_view bytes, std::string &gbk);
// GBK text as a marked file holds it after the mark; false when it is not
// GBK throughout.
bool to_marked(std::string_view gbk, std::string &utf8);

// The length of the well-formed UTF-8 sequence at the start of s (1 to 4),
// or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s);
// When every byte of `text` above 0x7F is part of well-formed UTF-8 and
// there is at least one such byte: the line of the first; otherwise 0. GBK
// text with Chinese in it almost never passes.
int looks_like_utf8(std::string_view text);
