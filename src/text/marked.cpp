/*
 * Converts file text between GBK and UTF-8 behind a byte-order mark, and tells whether unmarked
 * text looks like UTF-8. Pure ASCII is copied as it stands; other text goes through the converters
 * of text/gbk.h. Those say only that a conversion failed, so reading then goes line by line to
 * find the line and the reason. One strict check of a single UTF-8 sequence serves both that
 * search and the guess about unmarked text.
 */
#include "text/marked.h"

#include <algorithm>

#include "text/gbk.h"

namespace {

int line_of(std::string_view text, std::size_t at) {
    return 1 + (int)std::count(text.begin(), text.begin() + (std::ptrdiff_t)at, '\n');
}

bool well_formed(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if ((unsigned char)s[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8_sequence(s.substr(i));
        if (!n) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::size_t utf8_sequence(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = (unsigned char)s[0];
    if (c < 0x80) return 1;
    // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2.
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (!n || s.size() < n) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if (((unsigned char)s[k] & 0xC0) != 0x80) return 0;
    unsigned char d = (unsigned char)s[1];
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
        return 0;
    return n;
}

Refusal from_marked(std::string_view bytes, std::string &gbk) {
    // The caller has checked marked(): the first three bytes are dropped unseen.
    std::string_view text = bytes.substr(utf8_mark.size());
    gbk.clear();
    if (std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; })) {
        gbk.assign(text);  // ASCII is both
        return {};
    }
    if (utf8_to_gbk(std::string(text), gbk)) return {};
    // Line by line, to say where.
    gbk.clear();
    std::string converted;
    for (std::size_t start = 0; start < text.size();) {
        // The byte '\n' is never inside a UTF-8 sequence, so no character is cut. The last line
        // may have no line end.
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        // Checked first, since utf8_to_gbk() returns false for invalid input and for a character
        // GBK lacks alike.
        if (!well_formed(line)) {
            gbk.clear();
            return {Refusal::NotUtf8, line_of(text, start)};
        }
        if (!utf8_to_gbk(std::string(line), converted)) {
            gbk.clear();
            return {Refusal::NotGbk, line_of(text, start)};
        }
        gbk.append(converted);
        if (end < text.size()) gbk.push_back('\n');
        start = end + 1;
    }
    return {};
}

bool to_marked(std::string_view gbk, std::string &utf8) {
    if (std::all_of(gbk.begin(), gbk.end(), [](char c) { return (unsigned char)c < 0x80; })) {
        utf8.assign(gbk);
        return true;
    }
    return gbk_to_utf8(std::string(gbk), utf8);
}

int looks_like_utf8(std::string_view text) {
    std::size_t first = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        if ((unsigned char)text[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8_sequence(text.substr(i));
        // One bad sequence settles it: in the GBK pair D6 D0, D6 asks for a continuation byte and
        // D0 is none.
        if (!n) return 0;
        if (first == std::string_view::npos) first = i;
        i += n;
    }
    return first == std::string_view::npos ? 0 : line_of(text, first);
}
