// The journal's lines: what they say, how they are written and read back.
#include "store/journal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>  // std::chrono (<chrono> itself holds a literal that GBK cannot spell)
#ifdef _WIN32
#include <io.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include "files/platform.h"
#include "store/store.h"
#include "text/gbk.h"

namespace journal {

namespace {

const char *const event_names[] = {"register",       "sign-in",        "recover",       "select",        "drop",
                                   "admin-sign-in",  "add-course",     "change-course", "import-courses", "reset-password",
                                   "hash-passwords", "remove-course",  "enroll",        "unenroll",      "import"};
const char *const outcome_names[] = {"done", "full", "closed", "over-ceiling", "held", "not-held", "not-saved", "wrong-password", "locked-out"};

Origin here{"-", "-", ""};

std::string plain_field(const std::string &utf8);

}  // namespace

std::string field(std::string_view gbk) {
    if (gbk.empty()) return "-";
    std::string utf8;
    if (!gbk_to_utf8(std::string(gbk), utf8)) utf8 += "?";  // what could not be converted is marked
    for (char &c : utf8)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
    return utf8 == "-" ? "?" : utf8;
}

namespace {

std::string plain_field(const std::string &utf8) {
    std::string s = utf8.empty() ? "-" : utf8;
    for (char &c : s)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
    return s;
}

}  // namespace

std::string_view name(Event e) { return event_names[(int)e]; }
std::string_view name(Outcome o) { return outcome_names[(int)o]; }

Outcome outcome_of(Saved s, Outcome refused) {
    switch (s) {
    case Saved::Done: return Outcome::Done;
    case Saved::Refused: return refused;
    case Saved::Closed: return Outcome::Closed;
    case Saved::Full: return Outcome::Full;
    case Saved::OverCeiling: return Outcome::OverCeiling;
    case Saved::Busy:
    case Saved::Failed: break;
    }
    return Outcome::NotSaved;
}

void note_origin() {
    // "client-address client-port server-address server-port"
    const char *ssh = std::getenv("SSH_CONNECTION");
    char address[64] = "", port[16] = "";
    if (ssh && std::sscanf(ssh, "%63s %15s", address, port) == 2) {
        const bool v6 = std::strchr(address, ':') != nullptr;
        here.from = plain_field(v6 ? "[" + std::string(address) + "]:" + port : std::string(address) + ":" + port);
        const std::string a = address;
        if (a.find_first_not_of("0123456789abcdefABCDEF.:%") == std::string::npos) here.address = a;  // nothing but an address
    } else {
#ifndef _WIN32
        for (int fd = 0; fd < 3; ++fd)
            if (const char *tty = ttyname(fd)) {
                here.from = plain_field(tty);
                break;
            }
#else
        if (_isatty(0)) here.from = "console";
#endif
    }
#ifdef _WIN32
    if (const char *u = std::getenv("USERNAME")) here.user = plain_field(u);
#else
    if (const passwd *pw = getpwuid(getuid()))
        here.user = plain_field(pw->pw_name);
    else
        here.user = std::to_string(getuid());
#endif
}
const Origin &origin() { return here; }

long long now_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

const char header[] = "time\tevent\taccount\tcourse\toutcome\tfrom\tuser";

std::string time_text(long long micros, bool utc) {
    const std::tm tm = platform::calendar_of(micros / 1000000, utc);
    char at[96];
    std::snprintf(at, sizeof at, "%04d-%02d-%02d%c%02d:%02d:%02d.%06lld%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  utc ? 'T' : ' ', tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000, utc ? "Z" : "");
    return at;
}

long long micros_of(const std::string &at) {
    int y, mo, d, hour, mi, s;
    long long us;
    char t, z;
    if (std::sscanf(at.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d.%6lld%c", &y, &mo, &d, &t, &hour, &mi, &s, &us, &z) != 9) return LLONG_MIN;
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = hour, tm.tm_min = mi, tm.tm_sec = s;
    return platform::utc_seconds(tm) * 1000000 + us;
}

std::string line_at(const Entry &e, long long micros) {
    std::string s = time_text(micros, true);
    s.append("\t").append(name(e.event));
    s.append("\t").append(field(e.account));
    s.append("\t").append(field(e.course));
    s.append("\t").append(name(e.outcome));
    s.append("\t").append(here.from);
    s.append("\t").append(here.user);
    s.append("\n");
    return s;
}
std::string line_of(const Entry &e) { return line_at(e, now_micros()); }

bool parse_line(std::string_view text, Line &out) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    std::string *fields[] = {&out.at, &out.event, &out.account, &out.course, &out.outcome, &out.from, &out.user};
    std::size_t i = 0;
    for (std::string *f : fields) {
        const std::size_t tab = text.find('\t', i);
        const bool last = f == fields[6];
        if (last != (tab == std::string_view::npos)) return false;
        f->assign(text.substr(i, last ? std::string_view::npos : tab - i));
        if (f->empty()) return false;
        i = tab + 1;
    }
    // The time as written: "YYYY-MM-DDTHH:MM:SS.uuuuuuZ".
    if (out.at.size() != 27 || out.at[10] != 'T' || out.at[19] != '.' || out.at[26] != 'Z') return false;
    return true;
}

Read read_text(std::string_view text) {
    Read r;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        ++number;
        if (end == std::string_view::npos) {  // cut short: the write of the last line did not end
            r.torn = number;
            break;
        }
        std::string_view one = text.substr(at, end - at);
        at = end + 1;
        Line l;
        l.line = number;
        if (parse_line(one, l))
            r.lines.push_back(std::move(l));
        else if (!(number == 1 && (one == header || one == std::string(header) + "\r")))
            r.bad.push_back(number);
    }
    return r;
}

}  // namespace journal
