// --watch: the morning at a glance, full screen, drawn again every second
// until q: the period, a bar for each course with seats (the fullest
// first, as many as the window holds), the selects, drops and refusals of
// each minute of the last hour, and how many sessions are open now. It only
// reads, a load of each list a second (nothing, where a list is as it was),
// and draws through the terminal's screen model, which restores the
// terminal on the way out, by q or by a signal.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/report.h"
#include "files/platform.h"
#include "settings/settings.h"
#include "store/journal.h"
#include "store/store.h"
#include "terminal/terminal.h"

namespace {

// Colours as console attributes (as the screens name them).
constexpr int plain = 7, green = 10, light_cyan = 11, light_red = 12, yellow = 14;
constexpr int minutes = 60;   // the last hour, a column a minute
constexpr int strip_rows = 3; // the height of each minute chart

// What a second's look found.
struct Look {
    struct Course {
        int num, taken, seats;
        std::string name;  // GBK
    };
    std::vector<Course> courses;  // with seats, the fullest first
    std::map<int, int> taken;     // every course's selections (accounts, each once)
    int sessions = -1;
    bool read = true;             // the lists were read
};

Look look() {
    Look l;
    l.read = read() && READ();
    std::vector<SEATS> limits;
    if (seats(limits) != Loaded::Whole) l.read = false;
    std::map<int, std::set<int>> takers;
    for (const CHOISE *c = H; c; c = c->N) takers[c->num].insert(c->zhanghao);
    for (const auto &[num, who] : takers) l.taken[num] = (int)who.size();
    std::set<int> shown;
    for (const SEATS &s : limits) {
        if (!shown.insert(s.num).second || !find_course(s.num)) continue;
        l.courses.push_back({s.num, l.taken[s.num], s.seats, std::string(t->name)});
    }
    std::stable_sort(l.courses.begin(), l.courses.end(), [](const Look::Course &a, const Look::Course &b) {
        // taken/seats, compared without division; a course of no seats is full
        const long long x = (long long)a.taken * std::max(b.seats, 1), y = (long long)b.taken * std::max(a.seats, 1);
        return x != y ? x > y : a.num < b.num;
    });
    l.sessions = backend().sessions();
    return l;
}

// Each minute's selects, drops and refusals, the newest last.
struct Rates {
    int selects[minutes] = {}, drops[minutes] = {}, refusals[minutes] = {};
    bool refusals_known = false;
};

// From the journal: its lines of the last hour, read from its end.
bool rates_from_journal(Rates &r, long long now) {
    std::string text;
    bool there = false;
    if (backend().journal_text(text, there) != Loaded::Whole) return false;
    r.refusals_known = true;
    const std::string select(journal::name(journal::Event::Select)), drop(journal::name(journal::Event::Drop));
    const std::string done(journal::name(journal::Outcome::Done)), not_saved(journal::name(journal::Outcome::NotSaved));
    // Lines from the last back; a last line without its line end is torn, and passed over.
    for (std::size_t end = text.size(); end > 0;) {
        const std::size_t nl = end >= 2 ? text.rfind('\n', end - 2) : std::string::npos;
        const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
        const bool whole = text[end - 1] == '\n';
        journal::Line l;
        if (whole && journal::parse_line(std::string_view(text).substr(start, end - 1 - start), l)) {
            if (const long long at = journal::micros_of(l.at); at != LLONG_MIN) {
                const long long ago = now - at / 1000000;
                if (ago >= (long long)minutes * 60) break;  // older than the hour: so is every line before
                const int m = minutes - 1 - (int)(std::max(0LL, ago) / 60);
                if (l.event == select || l.event == drop) {
                    if (l.outcome == done) ++(l.event == select ? r.selects : r.drops)[m];
                    else if (l.outcome != not_saved) ++r.refusals[m];
                }
            }
        }
        end = start;
    }
    return true;
}

// Without the journal: what the view saw change from one look to the next
// (a course's selections up: selects; down: drops), kept by the minute.
struct Seen {
    std::map<int, int> before;
    bool first = true;
    std::vector<std::pair<long long, std::pair<int, int>>> by_minute;  // minute -> selects, drops
    void note(const std::map<int, int> &now_taken, long long now) {
        int up = 0, down = 0;
        if (!first) {
            std::set<int> nums;
            for (const auto &[n, k] : before) nums.insert(n);
            for (const auto &[n, k] : now_taken) nums.insert(n);
            for (int n : nums) {
                const int d = (now_taken.count(n) ? now_taken.at(n) : 0) - (before.count(n) ? before.at(n) : 0);
                (d > 0 ? up : down) += std::abs(d);
            }
        }
        first = false;
        before = now_taken;
        const long long minute = now / 60;
        if (by_minute.empty() || by_minute.back().first != minute) by_minute.push_back({minute, {0, 0}});
        by_minute.back().second.first += up;
        by_minute.back().second.second += down;
        while (!by_minute.empty() && by_minute.front().first <= minute - minutes) by_minute.erase(by_minute.begin());
    }
    void fill(Rates &r, long long now) const {
        for (const auto &[minute, counts] : by_minute) {
            const long long ago = now / 60 - minute;
            if (ago < 0 || ago >= minutes) continue;
            r.selects[minutes - 1 - ago] += counts.first;
            r.drops[minutes - 1 - ago] += counts.second;
        }
    }
};

std::string clock_text(long long seconds, bool pad_hours) {
    char s[48];
    std::snprintf(s, sizeof s, pad_hours ? "%02lld:%02lld:%02lld" : "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return s;
}

// "opens in 00:12:03", "open, closes in 3:02:11", "closed", or "open".
std::string period_text(long long now) {
    const long long opens = settings.opens ? period_seconds(settings.opens) : 0;
    const long long closes = settings.closes ? period_seconds(settings.closes) : 0;
    if (opens && now < opens) return "opens in " + clock_text(opens - now, true);
    if (closes && now >= closes) return "closed";
    if (closes) return "open, closes in " + clock_text(closes - now, false);
    return "open";
}

// The first `columns` columns of a GBK text, never half a character.
std::string cut(const std::string &gbk, std::size_t columns) {
    std::size_t i = 0;
    while (i < gbk.size()) {
        const std::size_t n = (unsigned char)gbk[i] >= 0x81 && i + 1 < gbk.size() ? 2 : 1;
        if (i + n > columns) break;
        i += n;
    }
    return gbk.substr(0, i);
}

void put(int x, int y, int attr, const std::string &gbk) {
    terminal::move(x, y);
    terminal::attribute(attr);
    terminal::write(gbk.data(), gbk.size());
}

std::string padded(std::string s, std::size_t columns) {
    s = cut(s, columns);
    return s + std::string(columns - s.size(), ' ');
}

// One minute chart: its label, then a column a minute, each as high as its
// count against the hour's most (a count of one or more shows at least a dot).
void strip(int y, int width, const char *label, const int (&counts)[minutes], bool known) {
    const int most = *std::max_element(counts, counts + minutes);
    char head[64];
    if (known)
        std::snprintf(head, sizeof head, "%-9s%4d", label, counts[minutes - 1]);
    else
        std::snprintf(head, sizeof head, "%-9s%4s", label, "-");
    put(0, y + strip_rows - 1, light_cyan, head);
    if (known) put(0, y, plain, "   most " + std::to_string(most));
    const int shown = std::min(minutes, width - 15);
    for (int row = 0; row < strip_rows; ++row) {
        std::string line;
        for (int m = minutes - shown; m < minutes; ++m) {
            const int c = counts[m];
            const int high = most ? (c * strip_rows + most - 1) / most : 0;  // 0..strip_rows
            line += strip_rows - row <= high ? '#' : row == strip_rows - 1 && c ? '.' : ' ';
        }
        put(15, y + row, green, line);
    }
}

void draw(const Look &l, const Rates &r, long long now, int width, int height) {
    terminal::clear();
    terminal::cursor_visible(false);
    char stamp[32];
    const std::tm local = platform::calendar_of(now, false);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    put(0, 0, yellow, "QXM学生选课系统  registration desk");
    put(std::max(0, width - (int)std::string(stamp).size()), 0, yellow, stamp);
    std::string sessions = l.sessions < 0 ? "sessions open: -" : "sessions open: " + std::to_string(l.sessions);
    put(0, 1, light_cyan, "period: " + period_text(now));
    put(std::max(0, width - (int)sessions.size()), 1, light_cyan, sessions);
    if (!l.read) put(0, 2, light_red, "a list could not be read whole: qxm --check says why");

    // The minute charts at the bottom, the bars above them.
    const int charts_at = height - 1 - 3 * (strip_rows + 1);
    const int first_bar = 3, last_bar = charts_at - 2;  // a row between
    const int bar_width = std::max(4, width - 9 - 1 - 16 - 2 - 1 - 13);
    int y = first_bar;
    for (std::size_t i = 0; i < l.courses.size() && y <= last_bar; ++i, ++y) {
        const Look::Course &c = l.courses[i];
        if (i + 1 < l.courses.size() && y == last_bar) {
            put(0, y, plain, "... " + std::to_string(l.courses.size() - i) + " more");
            break;
        }
        const int filled = c.seats ? (int)std::min<long long>(bar_width, ((long long)c.taken * bar_width + c.seats - 1) / c.seats)
                                   : bar_width;
        put(0, y, plain, padded(std::to_string(c.num), 9) + " " + padded(c.name, 16));
        put(27, y, c.taken >= c.seats ? light_red : green, "[" + std::string((std::size_t)filled, '#'));
        put(28 + filled, y, plain, std::string((std::size_t)(bar_width - filled), '.') + "] " + std::to_string(c.taken) + "/" +
                                       std::to_string(c.seats));
    }
    if (l.courses.empty()) put(0, first_bar, plain, "no course has seats (seats.txt)");
    if (charts_at > first_bar) {
        put(0, charts_at, yellow, std::string("a minute over the last hour, now at the right") +
                                     (r.refusals_known ? " (the journal)" : " (as seen here)"));
        strip(charts_at + 1, width, "selects", r.selects, true);
        strip(charts_at + 1 + (strip_rows + 1), width, "drops", r.drops, true);
        strip(charts_at + 1 + 2 * (strip_rows + 1), width, "refusals", r.refusals, r.refusals_known);
    }
    terminal::attribute(plain);
}

}  // namespace

int watch() {
    int width, height;
    if (!terminal::window_size(width, height)) return fail("--watch needs a terminal", 2);
    terminal::open();
    if (!terminal::keyboard()) return fail("--watch needs a terminal", 2);
    Seen seen;
    for (;;) {
        refresh_rules();  // the period as qxm.conf holds it now
        const long long now = (long long)std::time(nullptr);
        Look l = look();
        Rates r;
        if (!settings.journal || !rates_from_journal(r, now)) {
            r = Rates{};
            seen.note(l.taken, now);
            seen.fill(r, now);
        }
        if (!terminal::window_size(width, height)) width = 82, height = 25;
        draw(l, r, now, width, height);
        // Until the next second, or a key: q ends the view.
        std::optional<terminal::Key> k = terminal::key(1000);
        if (k && k->kind == terminal::Key::Text && (k->text == "q" || k->text == "Q")) break;
    }
    terminal::clear();
    terminal::cursor_visible(true);
    terminal::flush();
    return 0;
}
