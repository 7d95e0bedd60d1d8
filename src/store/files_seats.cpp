// The seats of the courses: seats.txt, two lines a course (its number, its
// seats), beside the catalogue and under the catalogue's lock, since an
// import changes both in one step. It is small and read whole. And the
// seats and the credit ceiling, checked inside a select's locked step. It
// reads the catalogue and the selections by their files' names alone: the
// stores of courses and selections call down into it, never it into them.
#include <map>
#include <set>

#include "store/files_store.h"

namespace data_files {

Loaded load_seats(std::vector<SEATS> &out, Text *text) { return load_all(seats_file, out, text); }

bool write_seats(const std::vector<SEATS> &old, const Text &text, const std::vector<ImportedCourse> &list, bool crlf_new) {
    std::map<int, std::optional<int>> wanted;
    for (const ImportedCourse &c : list) wanted.emplace(bianhua(c.course.num), c.seats);
    const bool crlf = text.empty() ? crlf_new : crlf_file(text);
    std::string out;
    auto put = [&](int num, int seats) {
        line(out, num, crlf);
        line(out, seats, crlf);
    };
    std::set<int> written;
    for (const SEATS &s : old) {
        auto w = wanted.find(s.num);
        if (w == wanted.end()) put(s.num, s.seats);
        else if (written.insert(s.num).second && w->second) put(s.num, *w->second);
    }
    for (const ImportedCourse &c : list)
        if (c.seats && written.insert(bianhua(c.course.num)).second) put(bianhua(c.course.num), *c.seats);
    if (marked(text)) {
        std::string utf8;
        return to_marked(out, utf8) && replace_file(seats_file, {utf8_mark, utf8});
    }
    return replace_file(seats_file, out);
}

Loaded seats(std::vector<SEATS> &out) {
    FileLock lock(class_slot, FileLock::Shared);
    if (!lock.held() && !lock.unavailable()) return Loaded::Busy;
    return load_seats(out);
}

namespace {

// The seats of course v (none when it has no limit) through `limit`; false
// when seats.txt cannot be read whole: an unreadable limit is never taken
// for none. The seats as last read whole are kept while their stamp says
// unchanged (never a racy one): a session's next selects need not parse
// them again.
bool seat_limit(int v, const SEATS *&limit) {
    static std::vector<SEATS> limits;
    static FileStamp limits_stamp;
    static bool limits_kept = false;
    Text text;
    FileStamp now;
    Load l = load_file(seats_file, text, &now, limits_kept ? &limits_stamp : nullptr);
    if (l != Load::Unchanged) {
        limits.clear();
        limits_kept = false;
        if (l == Load::Unreadable || !as_gbk(text) || !parse_all(text, limits)) return false;
        limits_kept = l == Load::Whole;
        limits_stamp = now;
    }
    limit = nullptr;
    for (const SEATS &s : limits)
        if (s.num == v) {
            limit = &s;
            break;
        }
    return true;
}

// The accounts that took course v, and the courses of account x with v
// among them, as choise.txt holds them; false when it does not read whole.
// A selection made twice by hand is counted once.
bool takers_of(int x, int v, std::set<int> &takers, std::set<int> &mine) {
    takers.clear();
    mine = {v};
    auto count = [&](int account, int num) {
        if (num == v) takers.insert(account);
        if (account == x) mine.insert(num);
    };
    // A plain file (as the program writes it) is counted as it is read, in
    // runs; any other is read record by record.
    Text text;
    std::optional<bool> plain;
    if (load_file(choise_file, text) == Load::Whole && !marked(text) && !utf16_marked(text))
        plain = pair_runs(text, [&](const int *numbers, std::size_t many) {
            for (std::size_t j = 0; j < many; ++j) count(numbers[2 * j], numbers[2 * j + 1]);
        });
    if (plain) return *plain;
    takers.clear();
    mine = {v};
    std::vector<CHOISE> every;
    if (load_all(choise_file, every) != Loaded::Whole) return false;
    for (const CHOISE &c : every) count(c.zhanghao, c.num);
    return true;
}

// The takers of course v as the selections' index counts them, for
// choise.txt as it is now (counted `changes`), and with `had` whether
// account x is among them; nothing when the index does not stand for the
// file (an edit by hand, a write it does not follow, none built yet), for
// the caller to count them by a scan.
struct Taken {
    std::uint32_t takers;
    bool had;
};
std::optional<Taken> taken_indexed(int x, int v, std::uint64_t changes, bool with_had) {
    if (!settings.index) return std::nullopt;  // an index left from before is stale
    Tally tally{v, 0};
    FileStamp stamp;
    if (!with_had) {
        Version now{{}, changes};
        std::vector<Keyed> none;
        if (!file_stamp(choise_file, now.stamp) || !index_find(choise_file, now, {}, none, &tally)) return std::nullopt;
        return Taken{tally.takers, false};
    }
    bool crlf;
    std::optional<std::string> mine = indexed_records<CHOISE>(choise_file, {x}, changes, stamp, crlf, &tally);
    if (!mine) return std::nullopt;
    Words w{*mine};
    bool had = false;
    for (CHOISE c; w.more() && selection_layout(w, c);) had = had || c.num == v;
    return Taken{tally.takers, had};
}

}  // namespace

bool tallies_of(std::string_view text, std::vector<Tally> &out) {
    std::vector<std::pair<int, int>> pairs;  // course, account
    Words w{text};
    for (CHOISE c; w.more();) {
        if (!selection_layout(w, c)) return false;
        pairs.push_back({c.num, c.zhanghao});
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    out.clear();
    for (const auto &[course, account] : pairs) {
        if (out.empty() || out.back().course != course) out.push_back({course, 0});
        ++out.back().takers;
    }
    return true;
}

std::optional<Saved> plainly_full(int x, int v) {
    // seats.txt is only ever replaced whole, so its limit is read before the
    // lock: a course without one (every course, unconfigured) takes no lock here.
    const SEATS *limit;
    if (!seat_limit(v, limit) || !limit) return std::nullopt;
    FileLock lock(choise_slot, FileLock::Shared);
    if (lock.timed_out()) return Saved::Busy;
    std::set<int> takers, mine;
    if (!lock.held()) return std::nullopt;
    if (std::optional<Taken> seen = taken_indexed(x, v, lock.changes(), true))
        return seen->had || (long long)seen->takers < limit->seats ? std::nullopt : std::optional<Saved>(Saved::Full);
    if (!takers_of(x, v, takers, mine)) return std::nullopt;
    if (takers.count(x) || (long long)takers.size() < limit->seats) return std::nullopt;
    return Saved::Full;
}

// Under the selections' exclusive lock, with account x's selections loaded:
// whether x may take course v as far as the period (as qxm.conf holds it
// now), its seats and the credit ceiling go.
// The selections are counted under that lock, so no other select comes
// between the count and the append. seats.txt and the catalogue are only
// ever replaced whole (renamed over), so each is read as one version without
// a lock of its own: a second lock taken inside this one could be refused
// when qxm.lock is replaced meanwhile, and the select with it.
Saved rules_allow(int x, int v, std::uint64_t changes) {
    if (!selection_open()) return Saved::Closed;
    const SEATS *limit;
    if (!seat_limit(v, limit)) return Saved::Failed;
    if (!limit && settings.max_credits < 0) return Saved::Done;
    // The seats alone: x holds v not (the caller looked), so its takers are
    // all others.
    if (limit && settings.max_credits < 0)
        if (std::optional<Taken> seen = taken_indexed(x, v, changes, false))
            return (long long)seen->takers >= limit->seats ? Saved::Full : Saved::Done;
    std::set<int> takers, mine;
    if (!takers_of(x, v, takers, mine)) return Saved::Failed;
    if (limit && (long long)takers.size() >= limit->seats) return Saved::Full;
    if (settings.max_credits < 0) return Saved::Done;
    // Each course counted once, by its number: the first of it in the catalogue.
    std::vector<CLASS> catalogue;
    if (load_all(class_file, catalogue) != Loaded::Whole) return Saved::Failed;
    long long credits = 0;
    for (int num : mine)
        for (const CLASS &c : catalogue)
            if (c.num == num) {
                credits += c.score;
                break;
            }
    return credits > settings.max_credits ? Saved::OverCeiling : Saved::Done;
}

}  // namespace data_files
