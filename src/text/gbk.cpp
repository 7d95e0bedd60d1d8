// Text between GBK and UTF-8, for the files that are UTF-8 (qxm.conf, the
// exported class lists).
#include "text/gbk.h"

#include <cstring>
#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace {
#ifdef _WIN32
bool convert(const char *to, const char *from, const std::string &in, std::string &out) {
    auto page = [](const char *name) { return std::strcmp(name, "GBK") == 0 ? 936u : (unsigned)CP_UTF8; };
    out.clear();
    if (in.empty()) return true;
    int n = MultiByteToWideChar(page(from), MB_ERR_INVALID_CHARS, in.data(), (int)in.size(), nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(n, L'\0');
    MultiByteToWideChar(page(from), MB_ERR_INVALID_CHARS, in.data(), (int)in.size(), wide.data(), n);
    BOOL lost = FALSE;
    BOOL *lost_p = page(to) == CP_UTF8 ? nullptr : &lost;
    int m = WideCharToMultiByte(page(to), 0, wide.data(), n, nullptr, 0, nullptr, lost_p);
    out.assign(m, '\0');
    WideCharToMultiByte(page(to), 0, wide.data(), n, out.data(), m, nullptr, lost_p);
    return m > 0 && !lost;
}
#else
bool convert(const char *to, const char *from, const std::string &in, std::string &out) {
    // Each direction opened once: the export converts every field it writes.
    static iconv_t to_utf8 = iconv_open("UTF-8", "GBK"), to_gbk = iconv_open("GBK", "UTF-8");
    iconv_t cd = std::strcmp(to, "UTF-8") == 0 ? to_utf8 : to_gbk;
    (void)from;
    if (cd == (iconv_t)-1) return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out.assign(in.size() * 2 + 8, '\0');
    char *src = const_cast<char *>(in.data()), *dst = out.data();
    std::size_t inleft = in.size(), outleft = out.size();
    bool ok = iconv(cd, &src, &inleft, &dst, &outleft) != (std::size_t)-1 && inleft == 0;
    out.resize(out.size() - outleft);
    return ok;
}
#endif

}  // namespace

bool gbk_to_utf8(const std::string &gbk, std::string &utf8) { return convert("UTF-8", "GBK", gbk, utf8); }
bool utf8_to_gbk(const std::string &utf8, std::string &gbk) { return convert("GBK", "UTF-8", utf8, gbk); }
