// --journal: the journal's events that match, as a table; and what --check
// says of the journal against the selections.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cli/report.h"
#include "store/journal.h"
#include "store/m.h"
#include "store/store.h"
#include "text/gbk.h"
#include "text/words.h"

namespace {

// Account and course numbers compare by value, as the forms take them (007 is 7).
bool same_key(const std::string &typed, const std::string &field) {
    std::string a = typed, b = field;
    auto value = [](std::string &s) {
        if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return;
        s = std::to_string(std::stol(s));
    };
    value(a), value(b);
    return a == b;
}

// A line's time in local time, as the table shows it: "2027-01-10 17:00:00.123456".
std::string local_of(const std::string &at) {
    const long long us = journal::micros_of(at);
    return us == LLONG_MIN ? at : journal::time_text(us, false);
}

// The columns a cell takes on a terminal: its GBK bytes (two for a Chinese character).
std::size_t width_of(const std::string &utf8) {
    std::string gbk;
    utf8_to_gbk(utf8, gbk);
    return gbk.size();
}

}  // namespace

bool journal_time(const std::string &text, long long &micros) {
    // The journal's own form, in UTC.
    if (!text.empty() && text.back() == 'Z') {
        micros = journal::micros_of(text);
        return micros != LLONG_MIN;
    }
    // Local time: a day, or a day and a time to the minute or the second.
    int y, mo, d, hour = 0, mi = 0, s = 0;
    char end;
    const int n = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &hour, &mi, &s, &end);
    if (n != 3 && n != 5 && n != 6) return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || hour > 23 || mi > 59 || s > 60 || hour < 0 || mi < 0 || s < 0) return false;
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = hour, tm.tm_min = mi, tm.tm_sec = s;
    tm.tm_isdst = -1;
    const std::time_t secs = std::mktime(&tm);
    if (secs == (std::time_t)-1) return false;
    micros = (long long)secs * 1000000;
    return true;
}

int journal_report(const JournalFilter &f) {
    std::string text;
    bool there = false;
    if (journal_text_of(text, there) != Loaded::Whole) return fail("the journal cannot be read", 2);
    journal::Read r = journal::read_text(text);
    std::vector<std::vector<std::string>> rows;
    for (const journal::Line &l : r.lines) {
        if (!f.account.empty() && !same_key(f.account, l.account)) continue;
        if (!f.course.empty() && !same_key(f.course, l.course)) continue;
        const long long at = journal::micros_of(l.at);
        if (at < f.since || at >= f.until) continue;
        rows.push_back({local_of(l.at), l.event, l.account, l.course, l.outcome, l.from, l.user});
    }
    if (!there) return fail("no journal here yet (journal = on in qxm.conf starts one)", 1);
    if (rows.empty()) return fail("no event of the journal matches", 1);
    // In the order of the time: lines that a killed session left are
    // written by the next, after others'.
    std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a[0] < b[0]; });
    std::vector<std::string> heads = {"time (local)", "event", "account", "course", "outcome", "from", "user"};
    std::vector<std::size_t> width(heads.size());
    for (std::size_t c = 0; c < heads.size(); ++c) width[c] = heads[c].size();
    for (const auto &row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], width_of(row[c]));
    auto print = [&](const std::vector<std::string> &row) {
        std::string out;
        for (std::size_t c = 0; c < row.size(); ++c) {
            out += row[c];
            if (c + 1 < row.size()) out += std::string(width[c] - width_of(row[c]) + 2, ' ');
        }
        report("%s\n", out.c_str());
    };
    print(heads);
    for (const auto &row : rows) print(row);
    return 0;
}

std::vector<std::pair<int, std::string>> journal_faults(std::string_view text) {
    std::vector<std::pair<int, std::string>> faults;
    journal::Read r = journal::read_text(text);
    for (std::size_t n : r.bad) faults.emplace_back((int)n, "not a line of the journal (seven fields, a tab between, the time first); passed over");
    if (r.torn)
        faults.emplace_back((int)r.torn, "the last line is cut short (a session ended while writing it, or the disk filled); passed over");
    // Each pair of account and course that a select or a drop changed, from
    // the first such line on: selected after a select, not after a drop, as
    // the selections must hold it now. A course removed drops every pair of it.
    struct Pair {
        bool held;
        std::size_t line;
    };
    std::map<std::pair<std::string, std::string>, Pair> pairs;
    std::map<std::string, std::size_t> removed;  // a course -> the line that removed it last
    auto key = [](const std::string &s) {
        Words w{s};
        int v;
        return s.size() <= 9 && w.number(v) && !w.more() ? std::to_string(v) : s;
    };
    for (const journal::Line &l : r.lines) {
        if (l.outcome != "done") continue;
        const bool adds = l.event == "select" || l.event == "enroll", drops = l.event == "drop" || l.event == "unenroll";
        if (adds || drops) pairs[{key(l.account), key(l.course)}] = {adds, l.line};
        if (l.event == "remove-course") {
            removed[key(l.course)] = l.line;
            for (auto &[pair, state] : pairs)
                if (pair.second == key(l.course)) state = {false, l.line};
        }
    }
    std::map<std::pair<std::string, std::string>, bool> stored;
    for (const CHOISE *c = H; c; c = c->N) {
        const std::pair<std::string, std::string> pair{std::to_string(c->zhanghao), std::to_string(c->num)};
        stored[pair] = true;
        if (auto gone = removed.find(pair.second); gone != removed.end() && !pairs.count(pair))  // held since before the journal
            pairs[pair] = {false, gone->second};
    }
    for (const auto &[pair, state] : pairs) {
        const bool is = stored.count(pair) > 0;
        if (is == state.held) continue;
        faults.emplace_back((int)state.line, "account " + pair.first + " course " + pair.second + ": the journal has it " +
                                                 (state.held ? "selected" : "dropped") + " here and after, but choise.txt " +
                                                 (is ? "holds it" : "does not hold it"));
    }
    return faults;
}
