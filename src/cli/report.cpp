// What the command line's reports share.
#include "cli/report.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include "files/platform.h"
#include "text/gbk.h"
#include "text/marked.h"

namespace {

#ifndef _WIN32
// Text from one encoding to another, a character it cannot hold as '?'
// (skipped as one UTF-8 sequence when `from` is UTF-8, else as one byte).
std::string recode(iconv_t cd, bool from_utf8, const std::string &in) {
    if (cd == (iconv_t)-1) return in;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    char buf[256];
    char *src = const_cast<char *>(in.data());
    std::size_t left = in.size();
    while (left) {
        char *dst = buf;
        std::size_t room = sizeof buf;
        std::size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buf, (std::size_t)(dst - buf));
        if (r == (std::size_t)-1 && errno != E2BIG) {  // EILSEQ or EINVAL: a character it cannot take
            std::size_t skip = from_utf8 ? std::max<std::size_t>(1, utf8_sequence({src, left})) : 1;
            src += std::min(skip, left);
            left -= std::min(skip, left);
            out += '?';
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}
const std::string &locale_name() {
    static const std::string name = locale_encoding();
    return name;
}
#endif

}  // namespace

void put(std::FILE *to, const std::string &utf8) {
#ifdef _WIN32
    HANDLE console = GetStdHandle(to == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode, written;
    if (GetConsoleMode(console, &mode)) {
        std::fflush(to);
        // In pieces: older consoles refuse one write of more than 64 KB. A
        // piece never ends between the two halves of a surrogate pair.
        std::wstring wide = utf16_of(utf8);
        for (std::size_t at = 0; at < wide.size();) {
            std::size_t n = std::min<std::size_t>(8192, wide.size() - at);
            if (at + n < wide.size() && wide[at + n - 1] >= 0xD800 && wide[at + n - 1] <= 0xDBFF) --n;
            if (!WriteConsoleW(console, wide.data() + at, (DWORD)n, &written, nullptr)) break;
            at += n;
        }
        return;
    }
    std::fwrite(utf8.data(), 1, utf8.size(), to);
#else
    if (locale_name() == "UTF-8") {
        std::fwrite(utf8.data(), 1, utf8.size(), to);
        return;
    }
    static iconv_t cd = iconv_open(locale_name().c_str(), "UTF-8");
    std::string out = recode(cd, true, utf8);
    std::fwrite(out.data(), 1, out.size(), to);
#endif
}

void report(const char *format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> text(n > 0 ? (std::size_t)n + 1 : 1);
    if (n > 0) std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    put(stdout, std::string(text.data(), n > 0 ? (std::size_t)n : 0));
}

int fail(const std::string &message, int status) {
    std::string lines;  // a message of several lines: each its own "qxm: "
    for (std::size_t at = 0, end; at <= message.size(); at = end + 1) {
        end = std::min(message.find('\n', at), message.size());
        lines += "qxm: " + message.substr(at, end - at) + "\n";
    }
    put(stderr, lines);
    return status;
}

std::string unreadable_by_reader() {
    return "cannot be read (not a regular file that the account '" + from_system(platform::reading_account()) +
           "' may read, or over 1 GiB)";
}

std::string from_system(const std::string &arg) {
#ifdef _WIN32
    return arg;
#else
    if (locale_name() == "UTF-8") return arg;
    static iconv_t cd = iconv_open("UTF-8", locale_name().c_str());
    return recode(cd, false, arg);
#endif
}


int finish(int status) {
    bool out = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!out) {
        int e = errno;
        put(stderr, std::string("qxm: the report could not be written: ") + std::strerror(e) + "\n");
    }
    bool err = std::fflush(stderr) == 0 && !std::ferror(stderr);
    return out && err ? status : 2;
}

std::string as_utf8(std::string_view gbk, bool escape) {
    std::string out;
    auto control = [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; };
    if (gbk_to_utf8(std::string(gbk), out) && !(escape && std::any_of(gbk.begin(), gbk.end(), control)))
        return out;  // the common case, in one call
    out.clear();
    for (std::size_t i = 0; i < gbk.size();) {
        unsigned char c = (unsigned char)gbk[i];
        std::size_t n = gbk_lead(c) && i + 1 < gbk.size() ? 2 : 1;
        std::string utf8;
        if (c < 0x80 && (!escape || (c >= 0x20 && c < 0x7F))) {
            out += (char)c;
        } else if ((n == 2 || c == 0x80) && gbk_to_utf8(std::string(gbk.substr(i, n)), utf8)) {
            out += utf8;
        } else if (escape) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            n = 1;
        } else {
            out += "\xef\xbf\xbd";
            n = 1;
        }
        i += n;
    }
    return out;
}
std::string shown(std::string_view gbk) { return as_utf8(gbk, true); }

std::string table(const std::vector<std::vector<std::string>> &rows) {
    std::vector<std::size_t> width;
    for (const auto &row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (width.size() <= c) width.push_back(0);
            width[c] = std::max(width[c], row[c].size());
        }
    std::string out;
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line.append(width[c] - row[c].size() + 2, ' ');
        }
        out += shown(line) + "\n";
    }
    return out;
}

int not_changed(bool busy, const std::string &nothing) {
    if (busy) return fail("the data are kept locked by another session; " + nothing + ", try again", 2);
    return fail("the data could not be read whole or written; " + nothing + " (qxm --check says more)", 2);
}
