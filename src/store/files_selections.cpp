// The selection store: choise.txt, every selection made.
#include "store/files_store.h"

namespace data_files {

namespace {
bool choise_parse();
std::optional<Load> choise_scan(const std::vector<int> &account, FileStamp &stamp, const FileStamp *unless);
}  // namespace

Store<CHOISE> selections{choise_file, choise_slot, choise_parse, choise_scan, T};

namespace {

// Whether a selection belongs to the list as it was loaded.
struct {
    bool operator()(const CHOISE &c) const { return !selections.keys() || c.zhanghao == selections.keys()->front(); }
} const mine;

// The selections of a plain text (pair_runs); nothing when the text is not
// plain, for the parser to read it.
std::optional<bool> link_pairs(const Text &text) {
    selections.records.clear();
    H = Q = nullptr;
    return pair_runs(text, [](const int *numbers, std::size_t many) {
        if (selections.keys()) {  // one account's
            for (std::size_t j = 0; j < many; ++j) {
                CHOISE c{numbers[2 * j], numbers[2 * j + 1], nullptr};
                if (mine(c)) chain_record(selections, c, H, Q, &CHOISE::N);
            }
            return;
        }
        // Records in a row, each linked to the next; the pool hands out what
        // is left of its block, so a run may take several.
        for (std::size_t done = 0; done < many;) {
            std::size_t k = many - done;
            CHOISE *r = selections.records.run(k);
            for (std::size_t j = 0; j < k; ++j, ++done)
                new (r + j) CHOISE{numbers[2 * done], numbers[2 * done + 1], r + j + 1};
            r[k - 1].N = nullptr;
            (Q ? Q->N : H) = r;
            Q = r + k - 1;
        }
    });
}

// Every selection, or one account's (a text that the scan below could not
// read).
bool choise_parse() {
    T = nullptr;
    if (std::optional<bool> whole = link_pairs(selections.text)) return *whole;
    return parse_records(selections, H, Q, &CHOISE::N, selection_layout, mine);
}


// One account's selections straight from the file, a piece at a time,
// when it is plain (see pairs_of): the list holds them and the store is
// marked scanned. Otherwise the caller loads the file whole and parses it.
std::optional<Load> choise_scan(const std::vector<int> &account, FileStamp &stamp, const FileStamp *unless) {
    const int x = account.front();
    std::vector<int> nums;
    PairsScan scan;
    bool plain = true;
    FirstLineEnd end;
    Load l = scan_file(
        selections.file, piece_buffer,
        [&](std::string_view piece, bool, std::size_t &) {
            end.see(piece);
            return plain = isa().pairs_of(piece.data(), piece.size(), x, nums, scan, nullptr);
        },
        &stamp, unless);
    if (l != Load::Whole) return l;
    if (!plain || scan.odd) return std::nullopt;
    selections.text.clear();
    selections.crlf = end.crlf;
    selections.records.clear();
    H = Q = T = nullptr;
    for (int n : nums) chain_record(selections, CHOISE{x, n, nullptr}, H, Q, &CHOISE::N);
    selections.scanned(true);
    return l;
}

}  // namespace

Saved add_selection(int x, const std::string &b) {
    const Journaled journaled{journal::Event::Select, to_decimal(x), b, journal::Outcome::Held};
    if (std::optional<Saved> full = plainly_full(x, bianhua(b))) {
        journal_note({journaled.event, journaled.account, b, journal::outcome_of(*full, journaled.refused)});
        return *full;
    }
    return locked_write(selections, [&](FileLock &lock) {
        if (find_selection(x, bianhua(b))) return Saved::Refused;
        if (!course_stands(bianhua(b))) return Saved::Failed;  // removed since the screen looked it up
        if (Saved rule = rules_allow(x, bianhua(b), lock.changes()); rule != Saved::Done) return rule;
        const std::uint64_t before = lock.changes();
        std::string added;
        std::size_t bytes;
        if (!append_record(selections, {to_decimal(x), b}, &added, &bytes)) return Saved::Failed;
        done(lock, true);
        index_append(selections, before, lock, x, bytes, {bianhua(b), 1});  // x held it not: one taker more
        // The list takes the new record too, and the next load finds the
        // file as the list stands: "my courses" right after needs no parse.
        FileStamp now;
        if (selections.holds() != Held::Nothing && selections.whole() && file_stamp(selections.file, now) &&
            link_records(selections, added, H, Q, &CHOISE::N, selection_layout, mine)) {
            if (selections.holds() == Held::Text) selections.text.append(added);  // the text stays the file
            selections.kept(now, lock.changes());
        } else {
            selections.edited();
        }
        return Saved::Done;
    }, selections.keys(), &journaled);  // the list stays as the screen loaded it
}

Saved remove_selection(int x, const std::string &b) {
    const Journaled journaled{journal::Event::Drop, to_decimal(x), b, journal::Outcome::NotHeld};
    return locked_write(selections, [&](FileLock &lock) {
        if (!find_selection(x, bianhua(b))) return Saved::Refused;
        if (!selection_open()) return Saved::Closed;  // the period as qxm.conf holds it now
        const int v = T->num;
        // An administrator's enrolment in the course goes with it, as with
        // --unenroll, and after it: a record left (killed between the two, or
        // its write failed) names no selection, and the drop stands.
        // overrides.txt is under this lock too.
        Small enrolled;
        std::optional<std::string> enrolled_left;
        if (load_small(overrides_file, enrolled) != Loaded::Whole ||
            !(enrolled_left = without<CHOISE>(enrolled.text.view(), FirstOf{x, v})))
            return Saved::Failed;
        auto unenrolled = [&](Saved r) {
            if (r == Saved::Done) replace_small(overrides_file, enrolled, *enrolled_left);
            return r;
        };
        const bool scanned = selections.holds() == Held::Scan;
        selections.edited();
        // Q becomes T's predecessor, or none when T is the first.
        if (T == H) {
            H = T->N;
            Q = nullptr;
        } else {
            for (Q = H; Q->N != T; Q = Q->N) {
            }
            Q->N = T->N;
        }
        T = nullptr;  // its storage goes with the next load
        // A course held twice (by hand) keeps its taker.
        bool still = false;
        for (const CHOISE *c = H; c && !still; c = c->N) still = c->zhanghao == x && c->num == v;
        // The file again from its text, without the first such selection.
        // After a scan the text is read now, still under the lock.
        FileStamp read_stamp = selections.stamp();
        const std::uint64_t before = lock.changes();
        if (scanned) {
            if (unmark(selections, load_file(selections.file, selections.text, &read_stamp)) != Load::Whole) return Saved::Failed;
        }
        const Text &text = selections.text;
        const bool crlf = selections.crlf;
        // A file just as the program writes it loses the record's lines and
        // nothing else: the bytes before and after them are written as they are.
        std::vector<int> seconds;
        std::vector<std::size_t> at;
        PairsScan scan;
        if (isa().pairs_of(text.data(), text.size(), x, seconds, scan, &at) && !scan.odd &&
            isa().as_written(text.data(), text.size(), crlf)) {
            std::size_t i = (std::size_t)(std::find(seconds.begin(), seconds.end(), v) - seconds.begin());
            if (i == seconds.size()) return Saved::Failed;
            std::size_t from = at[i], to = from;
            for (int lines = 0; lines < 2; ++lines) to = text.view().find('\n', to) + 1;
            if (!rewrite(selections, {text.view().substr(0, from), text.view().substr(to)})) return Saved::Failed;
            done(lock, true);
            FileStamp now;
            const bool stamped = file_stamp(selections.file, now);
            if (!settings.index)
                ;  // an index left from before is stale now
            else if (stamped && !selections.marked)
                index_cut(selections.file, {read_stamp, before}, {now, lock.changes()}, {(std::uint32_t)from, (std::uint32_t)(to - from)},
                          {v, still ? 0 : -1});
            else
                index_remove(selections.file);
            // The account's list, less the record, is the file as the drop
            // left it: the next screen needs no scan.
            if (scanned && stamped) {
                for (Q = H; Q && Q->N; Q = Q->N) {
                }
                selections.scanned(true);
                selections.kept(now, lock.changes());
            }
            return unenrolled(Saved::Done);
        }
        // Any other file is written again pair by pair in plain decimal;
        // one that does not read whole as pairs is not written.
        bool dropped = false;
        std::string out;
        out.reserve(text.size() + 32);
        Words w{text};
        char rec[26];
        for (int a, c; w.number(a) && w.number(c);) {
            if (!dropped && a == x && c == v) {
                dropped = true;
                continue;
            }
            out.append(rec, line(line(rec, a, crlf), c, crlf));
        }
        if (w.more() || !dropped) return Saved::Failed;
        Saved r = done(lock, rewrite(selections, {out}));
        index_remove(selections.file);  // built afresh by the next look-up
        return unenrolled(r);
    }, selections.keys(), &journaled);
}


}  // namespace data_files
