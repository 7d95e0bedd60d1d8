#include "settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#ifdef _WIN32
#include <windows.h>

#include "sha512crypt.h"
#else
#include <crypt.h>
#include <iconv.h>
#endif

Settings settings{"", "", "QXM开发组"};

namespace {

std::string trim(const std::string &s) {
    std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool valid_utf8(const std::string &s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        int more = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2
                 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
        if (more < 0 || i + more >= s.size() + (more == 0)) return false;
        for (int k = 1; k <= more; ++k)
            if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

// Converts between "GBK" and "UTF-8"; false when a character has no place.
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
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) return false;
    out.assign(in.size() * 2 + 8, '\0');
    char *src = const_cast<char *>(in.data()), *dst = out.data();
    std::size_t inleft = in.size(), outleft = out.size();
    bool ok = iconv(cd, &src, &inleft, &dst, &outleft) != (std::size_t)-1 && inleft == 0;
    iconv_close(cd);
    out.resize(out.size() - outleft);
    return ok;
}
#endif

bool six_digits(const std::string &s) {
    if (s.size() != 6) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "$6$" [ "rounds=N$" ] salt "$" and 86 characters of the crypt alphabet.
bool sha512_crypt_hash(const std::string &s) {
    if (s.compare(0, 3, "$6$") != 0) return false;
    std::size_t end = s.rfind('$');
    if (end < 3 || s.size() - end - 1 != 86) return false;
    for (std::size_t i = end + 1; i < s.size(); ++i) {
        char c = s[i];
        if (!(c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
              (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

}  // namespace

bool parse_settings(const std::string &text, Settings &out, std::string &error) {
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string body = trim(line);
        if (body.empty() || body[0] == '#') continue;
        std::size_t eq = body.find('=');
        auto fail = [&](const std::string &what) {
            error = "line " + std::to_string(number) + ": " + what;
            return false;
        };
        if (eq == std::string::npos) return fail("expected 'name = value'");
        std::string key = trim(body.substr(0, eq)), value = trim(body.substr(eq + 1));
        if (key == "admin_account") {
            if (!six_digits(value)) return fail("admin_account must be six digits");
            out.admin_account = value;
        } else if (key == "admin_password") {
            if (!sha512_crypt_hash(value))
                return fail("admin_password must be a SHA-512 crypt hash ($6$...)");
            out.admin_password = value;
        } else if (key == "credits") {
            std::string gbk;
            if (!valid_utf8(value))
                gbk = value;  // not UTF-8: taken as GBK already
            else if (!convert("GBK", "UTF-8", value, gbk))
                return fail("credits holds a character that GBK cannot show");
            out.credits = gbk;
        } else {
            return fail("unknown setting '" + key + "'");
        }
    }
    return true;
}

bool load_settings(const char *path, std::string &error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        if (errno == ENOENT) return true;
        error = std::string(path) + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    Settings s = settings;
    if (!parse_settings(ss.str(), s, error)) {
        error = std::string(path) + ": " + error;
        return false;
    }
    settings = s;
    return true;
}

bool admin_matches(const std::string &account, const std::string &password) {
    if (settings.admin_account.empty() || settings.admin_password.empty()) return false;
    // The hash is made from the password's UTF-8 text, as qxm.conf is UTF-8.
    std::string utf8;
    if (!convert("UTF-8", "GBK", password, utf8)) utf8 = password;
#ifdef _WIN32
    std::string result = sha512_crypt(utf8, settings.admin_password);
    const char *hashed = result.c_str();
#else
    auto data = std::make_unique<crypt_data>();
    const char *hashed = crypt_r(utf8.c_str(), settings.admin_password.c_str(), data.get());
#endif
    std::memset(utf8.data(), 0, utf8.size());
    if (!hashed) return false;
    const std::string &want = settings.admin_password;
    std::size_t n = std::strlen(hashed);
    unsigned diff = n != want.size();
    for (std::size_t i = 0; i < want.size() && i < n; ++i) diff |= (unsigned char)(hashed[i] ^ want[i]);
    return (account == settings.admin_account) & (diff == 0);
}
