// Text between GBK and UTF-8, for the files that are UTF-8 (qxm.conf, the
// exported class lists).
#include "text/gbk.h"

#include <cstring>
#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#include <langinfo.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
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

#ifdef _WIN32
std::wstring utf16_of(std::string_view utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), nullptr, 0);
    std::wstring w(n > 0 ? (std::size_t)n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), w.data(), n);
    return w;
}
std::string utf8_of(const wchar_t *utf16) {
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 1 ? (std::size_t)n : 1, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, utf16, -1, s.data(), n, nullptr, nullptr);
    s.resize(s.size() - 1);  // the terminating NUL
    return s;
}
#else
std::string locale_encoding() {
    std::string was = std::setlocale(LC_CTYPE, nullptr);
    std::string name;
    if (std::setlocale(LC_CTYPE, "")) {
        name = nl_langinfo(CODESET);
    } else {
        // A locale this system lacks (one an SSH client sent, say): the
        // encoding its name gives ("zh_CN.GBK", "en_US.UTF-8@euro").
        const char *locale = nullptr;
        for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"})
            if (const char *v = std::getenv(variable); v && *v && !locale) locale = v;
        std::string l = locale ? locale : "";
        const auto dot = l.find('.');
        name = dot == std::string::npos ? "" : l.substr(dot + 1, l.find('@', dot) - dot - 1);
    }
    std::setlocale(LC_CTYPE, was.c_str());
    std::string key;  // "gb2312", "GB-2312" and "gb_2312" alike
    for (char c : name)
        if (std::isalnum((unsigned char)c)) key += (char)std::toupper((unsigned char)c);
    if (key == "GBK" || key == "GB2312" || key == "GB18030" || key == "CP936" || key == "EUCCN") return "GBK";
    if (key == "UTF8" || key == "ANSIX341968" || key == "ASCII" || key == "USASCII" || key.empty()) return "UTF-8";
    return name;
}
#endif
