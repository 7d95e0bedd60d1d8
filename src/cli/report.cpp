// What the command line's reports share.
#include "cli/report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>

#include "text/gbk.h"

int fail(const std::string &message, int status) {
    std::fprintf(stderr, "qxm: %s\n", message.c_str());
    return status;
}

int finish(int status) {
    bool out = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!out) {
        int e = errno;
        std::fprintf(stderr, "qxm: the report could not be written: %s\n", std::strerror(e));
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
        } else if (n == 2 && gbk_to_utf8(std::string(gbk.substr(i, 2)), utf8)) {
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
