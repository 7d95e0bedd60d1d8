#include "settings/settings.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>

#include "files/load.h"
#include "files/platform.h"
#include "text/gbk.h"
#ifdef QXM_POSTGRES
#include "files/pg_library.h"
#endif
#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#include "settings/sha512crypt.h"
#else
#include <crypt.h>
#include <sys/random.h>
#endif

Settings settings{"", "", "QXM开发组", ""};

namespace {

std::string trim(const std::string &s) {
    std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The length of the UTF-8 character at s[i]; 0 where none begins.
std::size_t utf8_char(const std::string &s, std::size_t i) {
    unsigned char c = (unsigned char)s[i];
    std::size_t more = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2
                     : c >= 0xF0 && c <= 0xF4 ? 3 : 4;
    if (more == 4 || i + more >= s.size()) return 0;
    for (std::size_t k = 1; k <= more; ++k)
        if (((unsigned char)s[i + k] & 0xC0) != 0x80) return 0;
    return more + 1;
}

bool valid_utf8(const std::string &s) {
    for (std::size_t i = 0, n; i < s.size(); i += n)
        if ((n = utf8_char(s, i)) == 0) return false;
    return true;
}

bool six_digits(const std::string &s) {
    if (s.size() != 6) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool crypt_alphabet(const std::string &s) {
    for (char c : s)
        if (!(c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

// "$6$" [ "rounds=N$" ] salt "$" hash: a salt of 1 to 16 and a hash of 86
// characters of the crypt alphabet, N digits. Anything else crypt would
// never reproduce, and nobody could sign in.
bool sha512_crypt_hash(const std::string &s) {
    if (s.compare(0, 3, "$6$") != 0) return false;
    std::size_t at = 3;
    if (s.compare(at, 7, "rounds=") == 0) {
        std::size_t end = s.find('$', at);
        std::string n = end == std::string::npos ? "" : s.substr(at + 7, end - at - 7);
        if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) return false;
        at = end + 1;
    }
    std::size_t end = s.find('$', at);
    if (end == std::string::npos) return false;
    std::string salt = s.substr(at, end - at), hash = s.substr(end + 1);
    return !salt.empty() && salt.size() <= 16 && crypt_alphabet(salt) && hash.size() == 86 && crypt_alphabet(hash);
}

// The text with every byte that could steer a terminal (control bytes, and
// anything that is not a printable UTF-8 character) written as \xNN.
std::string escaped(const std::string &s) {
    std::string r;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        std::size_t n = utf8_char(s, i);
        bool c1 = c == 0xC2 && n == 2 && (unsigned char)s[i + 1] < 0xA0;
        if (n > 1 && !c1) {
            r.append(s, i, n);
            i += n;
            continue;
        }
        if (c >= 0x20 && c < 0x7F) {
            r += (char)c;
        } else {
            static const char hex[] = "0123456789abcdef";
            r += "\\x";
            r += hex[c >> 4];
            r += hex[c & 15];
        }
        ++i;
    }
    return r;
}

// Why a store line is not a connection string libpq reads, or empty when it
// is one. libpq quotes pieces of the string in its messages, and a piece may
// hold the password: only a quoted option name is shown.
std::string store_fault(const std::string &conninfo) {
#ifdef QXM_POSTGRES
    std::string why;
    const Libpq *pq = libpq(why);
    if (!pq) return why;
    char *message = nullptr;
    PQconninfoOption *options = pq->PQconninfoParse(conninfo.c_str(), &message);
    if (options) {
        pq->PQconninfoFree(options);
        return "";
    }
    why = message ? message : "out of memory";
    pq->PQfreemem(message);
    std::string shown;
    for (std::size_t i = 0; i < why.size(); ++i) {
        std::size_t close = why[i] == '"' ? why.find('"', i + 1) : std::string::npos;
        if (close == std::string::npos) {
            if (why[i] != '\n') shown += why[i];
            continue;
        }
        std::string quoted = why.substr(i + 1, close - i - 1);
        bool name = !quoted.empty() && quoted.size() <= 40 &&
                    quoted.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
        shown += "\"" + (name ? quoted : "...") + "\"";
        i = close;
    }
    return "store is not a libpq connection string (" + shown + ")";
#else
    (void)conninfo;
    return "store names a PostgreSQL database, and this build has no PostgreSQL backend (use the data files)";
#endif
}

// "2027-01-10 09:00" as 202701100900: a real day of the calendar, a time of
// the day; -1 for anything else.
long long local_time(const std::string &s) {
    int y, mo, d, hh, mm;
    char rest;
    if (s.size() != 16 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':') return -1;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15})
        if (s[i] < '0' || s[i] > '9') return -1;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d%c", &y, &mo, &d, &hh, &mm, &rest) != 5) return -1;
    static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] || (mo == 2 && d == 29 && !leap) || hh > 23 || mm > 59)
        return -1;
    return (((y * 100LL + mo) * 100 + d) * 100 + hh) * 100 + mm;
}

// A count of at most nine digits, as the forms read numbers.
bool count(const std::string &s, int &out) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoi(s);
    return true;
}

// Minutes as "15" or "0.05", more than none and at most a day (1440), in
// milliseconds, rounded to the nearest but at least one; -1 for anything else.
int minutes_ms(const std::string &s) {
    const std::size_t point = s.find('.');
    const std::string whole = s.substr(0, point), part = point == std::string::npos ? "" : s.substr(point + 1);
    int minutes;
    if (!count(whole, minutes)) return -1;
    if (point != std::string::npos && (part.empty() || part.find_first_not_of("0123456789") != std::string::npos)) return -1;
    const bool fraction = part.find_first_not_of('0') != std::string::npos;
    if ((minutes == 0 && !fraction) || minutes > 1440 || (minutes == 1440 && fraction)) return -1;
    // Nine digits of the fraction are finer than a millisecond already.
    const long long nine = std::stoll((part + "000000000").substr(0, 9));
    return (int)std::max(1LL, minutes * 60000 + (nine * 60000 + 500000000) / 1000000000);
}

}  // namespace

bool selection_open() {
    refresh_rules();
    if (!settings.opens && !settings.closes) return true;
    const std::tm local = platform::calendar_of((long long)std::time(nullptr), false);
    long long at = ((((local.tm_year + 1900) * 100LL + local.tm_mon + 1) * 100 + local.tm_mday) * 100 + local.tm_hour) * 100 +
                   local.tm_min;
    return (!settings.opens || at >= settings.opens) && (!settings.closes || at < settings.closes);
}

long long period_seconds(long long at) {
    std::tm t{};
    t.tm_min = (int)(at % 100);
    t.tm_hour = (int)(at / 100 % 100);
    t.tm_mday = (int)(at / 10000 % 100);
    t.tm_mon = (int)(at / 1000000 % 100) - 1;
    t.tm_year = (int)(at / 100000000) - 1900;
    t.tm_isdst = -1;
    return (long long)std::mktime(&t);
}

bool parse_settings(const std::string &file, Settings &out, std::string &error) {
    if (file.compare(0, 2, "\xff\xfe") == 0 || file.compare(0, 2, "\xfe\xff") == 0) {
        error = "line 1: the file is UTF-16; save it as UTF-8";
        return false;
    }
    // A byte-order mark, as Notepad writes one, says UTF-8 and nothing more.
    std::istringstream in(file.compare(0, 3, "\xef\xbb\xbf") == 0 ? file.substr(3) : file);
    std::map<std::string, int> seen;  // key -> the line that set it
    // What is wrong with one setting's value, or nothing when it is taken.
    auto judge = [&](const std::string &key, const std::string &value) -> std::string {
        if (key == "admin_account") {
            if (!six_digits(value)) return "admin_account must be six digits";
            out.admin_account = value;
        } else if (key == "admin_password") {
            if (!sha512_crypt_hash(value)) return "admin_password must be a SHA-512 crypt hash ($6$...)";
            out.admin_password = value;
        } else if (key == "credits") {
            std::string gbk;
            if (!valid_utf8(value))
                gbk = value;  // not UTF-8: taken as GBK already
            else if (!utf8_to_gbk(value, gbk))
                return "credits holds a character that GBK cannot show";
            out.credits = gbk;
        } else if (key == "store") {
            std::string fault = value.empty() ? "store needs a connection string (a postgresql:// URI or key=value words)"
                                              : store_fault(value);
            if (!fault.empty()) return fault;
            out.store = value;
        } else if (key == "index") {
            if (value != "on" && value != "off") return "index must be on or off";
            out.index = value == "on";
        } else if (key == "opens" || key == "closes") {
            long long at = local_time(value);
            if (at < 0) return key + " must be a local time such as 2027-01-10 09:00";
            (key == "opens" ? out.opens : out.closes) = at;
            if (out.opens && out.closes && out.closes <= out.opens)
                return "closes must come after opens (line " + std::to_string(seen[key == "opens" ? "closes" : "opens"]) + ")";
        } else if (key == "max_credits") {
            if (!count(value, out.max_credits)) return "max_credits must be a number of 1 to 9 digits";
        } else if (key == "journal") {
            if (value != "on" && value != "off") return "journal must be on or off";
            out.journal = value == "on";
        } else if (key == "idle") {
            out.idle_ms = minutes_ms(value);
            if (out.idle_ms < 0) return "idle must be a number of minutes above 0 and at most 1440, such as 15 or 0.5";
        } else if (key == "sign_in_limit") {
            if (!count(value, out.sign_in_limit) || out.sign_in_limit == 0)
                return "sign_in_limit must be a number of failed sign-ins from 1 to 999999999, such as 5";
        } else if (key == "sign_in_window") {
            if (!count(value, out.sign_in_window) || out.sign_in_window == 0 || out.sign_in_window > 1440)
                return "sign_in_window must be a number of minutes from 1 to 1440, such as 15";
        } else if (key == "recovery") {
            if (value != "shown" && value != "administrator") return "recovery must be shown or administrator";
            out.recovery_by_administrator = value == "administrator";
        } else if (key == "passwords") {
            if (value != "plain" && value != "hashed") return "passwords must be plain or hashed";
            out.hashed_passwords = value == "hashed";
        } else {
            return "unknown setting '" + escaped(key) + "'";
        }
        return "";
    };
    // Every line at fault is named, a line each, in line order.
    error.clear();
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string body = trim(line);
        if (body.empty() || body[0] == '#') continue;
        std::size_t eq = body.find('=');
        std::string why;
        if (eq == std::string::npos) {
            why = "expected 'name = value'";
        } else if (std::string key = trim(body.substr(0, eq)); seen.count(key)) {
            why = "'" + escaped(key) + "' is set again (first on line " + std::to_string(seen[key]) + ")";
        } else {
            seen[key] = number;
            why = judge(key, trim(body.substr(eq + 1)));
        }
        if (!why.empty()) error += (error.empty() ? "" : "\n") + ("line " + std::to_string(number) + ": ") + why;
    }
    // A hashed password cannot be shown to whoever recovers it.
    if (out.hashed_passwords && !out.recovery_by_administrator)
        error += (error.empty() ? "" : "\n") + ("line " + std::to_string(seen["passwords"]) +
                 ": passwords = hashed needs recovery = administrator (a hashed password cannot be shown)");
    return error.empty();
}

namespace {
// Whether a line's text, blanks cut, sets `key`.
bool sets(const std::string &body, const std::string &key) {
    return body.compare(0, key.size(), key) == 0 && trim(body.substr(key.size())).compare(0, 1, "=") == 0;
}
}  // namespace

std::string with_setting(const std::string &text, const std::string &key, const std::string &value) {
    const std::string line_end = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::size_t found = std::string::npos, example = std::string::npos, found_end = 0, example_end = 0;
    for (std::size_t at = 0; at < text.size() && found == std::string::npos;) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        std::size_t cut = end > at && text[end - 1] == '\r' ? end - 1 : end;  // the line without its end
        std::string body = trim(text.substr(at, cut - at));
        if (sets(body, key)) {
            found = at, found_end = cut;
        } else if (example == std::string::npos && !body.empty() && body[0] == '#' && sets(trim(body.substr(1)), key)) {
            example = at, example_end = cut;
        }
        at = end + 1;
    }
    if (found == std::string::npos) found = example, found_end = example_end;
    if (found != std::string::npos) return text.substr(0, found) + key + " = " + value + text.substr(found_end);
    std::string r = text;
    if (!r.empty() && r.back() != '\n') r += line_end;
    return r + key + " = " + value + line_end;
}

std::string faults_named(const std::string &path, const std::string &faults) {
    std::string named;
    for (std::size_t at = 0, end; at < faults.size(); at = end + 1) {
        end = std::min(faults.find('\n', at), faults.size());
        named += (at ? "\n" : "") + path + ": " + faults.substr(at, end - at);
    }
    return named;
}

namespace {
// The settings file the program loaded, and its stamp when the rules were
// last read from it, for the rules to follow it (refresh_rules).
std::string loaded_path;
FileStamp rules_stamp;  // racy until read: the first look reads it
}  // namespace

bool load_settings(const char *path, std::string &error) {
    Text text;
    FileStamp stamp;
    Load l = load_file(path, text, &stamp);
    loaded_path = path;
    rules_stamp = l == Load::Whole ? stamp : FileStamp{};
    if (l == Load::Missing) return true;
    if (l == Load::Unreadable) {
        error = std::string(path) + ": cannot be read (not a regular file this user may read)";
        return false;
    }
    Settings s = settings;
    if (!parse_settings(std::string(text.view()), s, error)) {
        error = faults_named(path, error);
        return false;
    }
    settings = s;
    settings.found = true;
    return true;
}

void refresh_rules() {
    if (loaded_path.empty()) return;  // no settings file: nothing to follow
    Text text;
    FileStamp now;
    const Load l = load_file(loaded_path.c_str(), text, &now, &rules_stamp);
    if (l == Load::Unchanged || l == Load::Unreadable) return;
    rules_stamp = l == Load::Whole ? now : FileStamp{};
    Settings fresh;  // a file gone: no rules, as for a session started without one
    std::string error;
    if (l == Load::Whole && !parse_settings(std::string(text.view()), fresh, error)) return;  // the last good ones stay
    settings.opens = fresh.opens;
    settings.closes = fresh.closes;
    settings.max_credits = fresh.max_credits;
}

bool admin_configured() { return !settings.admin_account.empty() && !settings.admin_password.empty(); }

namespace {

// Whether crypt gives `hash` back for `key` (compared in constant time).
bool crypt_gives(const std::string &key, std::string_view hash) {
    const std::string setting(hash);
#ifdef _WIN32
    std::string result = sha512_crypt(key, setting);
    const char *hashed = result.c_str();
#else
    auto data = std::make_unique<crypt_data>();
    const char *hashed = crypt_r(key.c_str(), setting.c_str(), data.get());
#endif
    if (!hashed) return false;
    std::size_t n = std::strlen(hashed);
    unsigned diff = n != hash.size();
    for (std::size_t i = 0; i < hash.size() && i < n; ++i) diff |= (unsigned char)(hashed[i] ^ hash[i]);
    return diff == 0;
}

// What libxcrypt's preferred method (yescrypt on Debian 12) is given as its
// cost: 3 takes 3.3 ms of one core here, so 4,000 sign-ins take 13 s of the
// 15 cores' time, under a second of the machine (4 would take twice that).
const unsigned long password_cost = 3;

}  // namespace

namespace {
// n bytes from the system's random source.
bool random_bytes(unsigned char *out, std::size_t n) {
#ifdef _WIN32
    return BCryptGenRandom(nullptr, out, (ULONG)n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
    for (std::size_t got = 0; got < n;) {
        const ssize_t r = getrandom(out + got, n - got, 0);
        if (r <= 0) return false;
        got += (std::size_t)r;
    }
    return true;
#endif
}
}  // namespace

std::string random_password() {
    static const char letters[] = "23456789abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
    const unsigned n = sizeof letters - 1;
    std::string p;
    while (p.size() < 10) {
        unsigned char b[16];
        if (!random_bytes(b, sizeof b)) return "";
        for (unsigned char c : b)
            if (c < 256 / n * n && p.size() < 10) p += letters[c % n];  // no letter drawn more often than another
    }
    return p;
}

bool admin_matches(const std::string &account, const std::string &password) {
    if (!admin_configured()) return false;
    // The hash is made from the password's UTF-8 text, as qxm.conf is UTF-8.
    std::string utf8;
    if (!gbk_to_utf8(password, utf8)) utf8 = password;
    bool same = crypt_gives(utf8, settings.admin_password);
    std::memset(utf8.data(), 0, utf8.size());
    return (account == settings.admin_account) & same;
}

bool password_hashed(std::string_view field) {
    if (field.size() <= 19 || field[0] != '$') return false;
    for (char c : field)
        if (!(c == '.' || c == '/' || c == '$' || c == '=' || c == ',' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
              (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

bool password_matches(std::string_view field, const std::string &typed) {
    if (!password_hashed(field)) return field == typed;
    return crypt_gives(typed, field);
}

std::string password_hash(const std::string &typed) {
#ifdef _WIN32
    return admin_hash(typed);
#else
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(nullptr, password_cost, nullptr, 0, setting, sizeof setting)) return "";
    auto data = std::make_unique<crypt_data>();
    const char *hashed = crypt_r(typed.c_str(), setting, data.get());
    std::string hash = hashed && password_hashed(hashed) ? hashed : "";
    std::memset(data.get(), 0, sizeof *data);
    return hash;
#endif
}

std::string admin_hash(const std::string &utf8_password) {
#ifdef _WIN32
    // 16 characters of the crypt alphabet, the longest salt "$6$" takes.
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char random[16];
    if (!random_bytes(random, sizeof random)) return "";
    std::string setting = "$6$";
    for (unsigned char c : random) setting += alphabet[c % 64];
    std::string hash = sha512_crypt(utf8_password, setting);
#else
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting)) return "";
    auto data = std::make_unique<crypt_data>();
    const char *hashed = crypt_r(utf8_password.c_str(), setting, data.get());
    std::string hash = hashed ? hashed : "";
#endif
    return sha512_crypt_hash(hash) ? hash : "";
}
