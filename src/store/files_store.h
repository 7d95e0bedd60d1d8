// The skeleton of the file backend's stores: each data file is a store on
// it, and the three stores (files_courses.cpp, files_accounts.cpp,
// files_selections.cpp) fill it in with their parsers, scans and changes.
// The records view the text that the store loaded; a new load replaces text
// and records at once. Many processes may share the folder: a load runs
// under the store's shared lock, and a change takes the exclusive lock,
// loads the file again, repeats the lookup and writes before it lets go. A
// load reads a file only when it changed since the last; a student's
// screens load only the records they show, scanned from the file a piece at
// a time.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "files/load.h"
#include "files/lock.h"
#include "files/pool.h"
#include "files/write.h"
#include "settings/settings.h"
#include "store/fields.h"
#include "store/files_index.h"
#include "store/journal.h"
#include "store/records.h"
#include "store/store.h"
#include "text/marked.h"
#include "text/words.h"

namespace data_files {

// The keys a list was loaded for (none: every record).
using Keys = std::optional<std::vector<int>>;
inline const Keys every_record;  // a list of every record

// Each store's byte of the lock file, the sign-in limit's count's, and the
// journal's (past the slots of the stores' syncs, lock.h).
enum Slot { class_slot, user_slot, choise_slot, failures_slot, journal_slot = 8 };

// The data files, by name: what the stores of courses, seats and
// selections share, so that none of them reaches into another's store.
inline constexpr char class_file[] = "class.txt", user_file[] = "user.txt", choise_file[] = "choise.txt",
                      seats_file[] = "seats.txt", failures_file[] = "failures.txt",
                      overrides_file[] = "overrides.txt",  // the administrator's enrolments, as choise.txt's records
                      journal_file[] = "journal.txt";

// Every data file the program keeps in the folder, with the slot of the
// lock its writes take: what a dump copies as one moment's (files_backend.h).
// A file that a feature adds goes here, and the dump takes it along.
struct DataFile {
    const char *name;
    Slot slot;
};
inline constexpr DataFile data_file_list[] = {{class_file, class_slot},         {user_file, user_slot},
                                              {choise_file, choise_slot},       {seats_file, class_slot},
                                              {failures_file, failures_slot},   {overrides_file, choise_slot},
                                              {journal_file, journal_slot}};

// The line end of every write to a file: its own, as its first line ends,
// so that no file ever mixes two; for a file without one yet, the
// platform's (CR LF on Windows, where Notepad edits the files).
#ifdef _WIN32
inline constexpr bool platform_crlf = true;
#else
inline constexpr bool platform_crlf = false;
#endif
bool crlf_file(std::string_view text);
// The same for a file read a piece at a time, from its start.
struct FirstLineEnd {
    bool seen = false, crlf = platform_crlf;
    void see(std::string_view piece);

private:
    bool cr_last = false;  // the piece before ended in CR
};
// The same for the file open at `fd`, read from its start up to its first LF.
bool crlf_of(int fd);

extern Text piece_buffer;  // the pieces of a scan, kept for the next

// What a store's list stands for.
enum class Held {
    Nothing,  // nothing to know the file by: the next load reads it
    Text,     // the records parsed from `text`, the file's bytes as read
    Scan,     // the records a scan of the file found: `text` holds none, or only theirs
};

// What every store has: its file, the text it loaded, storage for its
// records, the parser that turns the text into its list, its cursor, and
// what the list stands for. That state changes in the functions below the
// line in the struct, and nowhere else.
template <class R>
struct Store {
    // Fills the list with the records of some keys straight from the file,
    // without holding it: Whole when it did, nothing when the file cannot be
    // read that way (the caller loads it whole and parses it).
    using Scanner = std::optional<Load> (*)(const std::vector<int> &keys, FileStamp &stamp, const FileStamp *unless);
    Store(const char *f, Slot s, bool (*parser)(), Scanner sc, R *&c, bool merge = false)
        : file(f), slot(s), parse(parser), scan(sc), cursor(c), merge_keys(merge) {}
    const char *const file;
    const Slot slot;
    bool (*const parse)();
    const Scanner scan;
    R *&cursor;
    const bool merge_keys;  // a new scan looks for the keys of the last as well
    Text text;
    Pool<R> records;
    bool crlf = platform_crlf;  // the file's line end
    bool marked = false;        // the file is UTF-8 behind a byte-order mark; `text` holds it as GBK
    bool index_wanted = false;  // a keyed load found the index unusable: build it (files_index.h)
    bool appended = false;      // the write under way appended without a sync (locked_write)
    Version unindexed;          // the file's version that could have no index
    Refusal refusal;            // why a marked file could not be read as GBK

    Held holds() const { return state; }
    Loaded outcome() const { return last; }
    bool whole() const { return last == Loaded::Whole; }
    // Whether the list read at `stamp` may stand for the file now: nothing
    // was counted in the lock file since, and it holds the keys asked for.
    bool still(std::uint64_t count, const Keys &want) const {
        return state != Held::Nothing && count == changes && covers(only, want);
    }
    const Keys &keys() const { return only; }
    const FileStamp &stamp() const { return at; }

    // ---- the state's transitions
    // The list parsed from `text` (whether it parsed whole).
    void parsed(bool whole) { settle(Held::Text, whole ? Loaded::Whole : Loaded::Partial); }
    // The list a scan found.
    void scanned(bool whole) { settle(Held::Scan, whole ? Loaded::Whole : Loaded::Partial); }
    // What is read now stands for the file at `stamp`, as counted, for the keys `want`.
    void read_as(const FileStamp &stamp, std::uint64_t count, const Keys &want) {
        at = stamp;
        changes = count;
        only = want;
    }
    // The file could not be read (Unreadable, Busy): the list is empty and
    // there is nothing to know the next load by.
    void failed(Loaded why) { settle(Held::Nothing, why); }
    // The list was changed here and no longer stands for the file.
    void edited() { state = Held::Nothing; }
    // The list is the file as this process's write left it, at `stamp` and
    // counted `count` (a scanned list stays scanned).
    void kept(const FileStamp &stamp, std::uint64_t count) {
        at = stamp;
        changes = count;
    }
    void forget() { state = Held::Nothing; }

private:
    static bool covers(const Keys &have, const Keys &want) {
        if (!have) return true;
        if (!want) return false;
        for (int k : *want)
            if (std::find(have->begin(), have->end(), k) == have->end()) return false;
        return true;
    }
    void settle(Held h, Loaded l) {
        state = h;
        last = l;
    }
    Held state = Held::Nothing;
    Loaded last = Loaded::Whole;
    FileStamp at;             // the file's, when it was read
    std::uint64_t changes = 0;  // the lock file's count of changes then
    Keys only;                  // the list holds only the records of these keys
};

// The three stores, each defined with its parser and scan in its own file.
extern Store<CLASS> courses;
extern Store<USER> users;
extern Store<CHOISE> selections;

// A marked file's text as GBK (text/marked.h): a character that GBK cannot
// hold makes the file unreadable, at its line, and so does a UTF-16 mark.
template <class R>
Load unmark(Store<R> &s, Load l) {
    if (l == Load::Unchanged) return l;
    s.refusal = {};
    s.marked = l == Load::Whole && marked(s.text);
    if (l == Load::Whole && utf16_marked(s.text)) {
        s.refusal = {Refusal::Utf16, 1};
        s.text.clear();
        return Load::Unreadable;
    }
    if (!s.marked) return l;
    std::string gbk;
    s.refusal = from_marked(s.text, gbk);
    s.text.assign(gbk);
    return s.refusal.why == Refusal::None ? l : Load::Unreadable;
}

// Parses the store's text into its list.
template <class R>
bool parse_text(Store<R> &s) {
    s.crlf = crlf_file(s.text);
    bool whole = s.parse();
    s.parsed(whole);
    return whole;
}

// Loads the store's file under its shared lock (held already when a write
// reloads). A file whose stamp and count of changes are as when the list
// was loaded is not read at all: every writer of this program counts its
// change under the lock, and an edit by hand changes the stamp. Otherwise
// the file is read afresh, so the screen sees what a fresh load would give.
// With `only`, the list holds the records of those keys alone (see scan), or
// more: a list that holds them already is kept, and the courses, which a
// screen asks for a few at a time, are scanned for the keys before as well.
template <class R>
Loaded load(Store<R> &s, Keys only = std::nullopt) {
    FileLock lock(s.slot, FileLock::Shared);
    const std::uint64_t changes = lock.changes();
    const bool keep = lock.held() && s.still(changes, only);
    const FileStamp *unless = keep ? &s.stamp() : nullptr;
    if (!keep && s.merge_keys && s.holds() != Held::Nothing && s.keys() && only)
        for (int k : *s.keys())
            if (std::find(only->begin(), only->end(), k) == only->end()) only->push_back(k);
    FileStamp stamp;
    Load l = Load::Unreadable;
    bool filled = false;  // a scan filled the list
    if (lock.held() || lock.unavailable()) {
        std::optional<Load> scanned;
        // A keyed load looks in the index first, if it can: for a list not
        // kept, and for one whose stamp is too new to say "unchanged" (a file
        // just written, say), whose file a scan would read again.
        if (only && s.scan && lock.held() && settings.index && (!keep || s.stamp().racy)) {
            scanned = index_load(s, *only, changes, stamp);
            s.index_wanted = !scanned && !(s.unindexed.stamp == stamp && s.unindexed.changes == changes);
        }
        if (only && s.scan && !scanned) scanned = s.scan(*only, stamp, unless);
        filled = scanned == Load::Whole;
        l = scanned ? *scanned : Load::Whole;
        if (!scanned || (l != Load::Whole && l != Load::Unchanged)) l = load_file(s.file, s.text, &stamp, unless);
    } else {
        s.text.clear();  // another process kept the lock too long
    }
    l = unmark(s, l);  // a scan's records are never marked: a marked file is not scanned
    if (l != Load::Unchanged) {
        s.read_as(stamp, changes, only);
        if (!filled) parse_text(s);
        if (!lock.held() && !lock.unavailable())
            s.failed(Loaded::Busy);
        else if (l == Load::Unreadable)
            s.failed(Loaded::Unreadable);
        else if (!lock.held())
            s.forget();  // nothing to know the next load by
    }
    s.cursor = nullptr;  // whether parsed or kept, as after a parse
    return s.outcome();
}

// ---- the journal (files_journal.cpp) ----------------------------------

// A change's journal line: its event, account and course, and the outcome
// its Refused stands for.
struct Journaled {
    journal::Event event;
    std::string account, course;
    journal::Outcome refused = journal::Outcome::NotHeld;
};
// The journal's part of a locked step (locked_write), with the journal on:
// begin() settles what a killed holder of the lock left and notes the
// step's line; done() appends it, called by done(lock, true) between the
// change and its count; end() writes the line of an outcome that changed
// nothing and clears the note. Without the journal, or without a line, it
// does nothing.
class JournalStep {
public:
    JournalStep(const char *file, const Journaled *j);
    ~JournalStep();
    JournalStep(const JournalStep &) = delete;
    JournalStep &operator=(const JournalStep &) = delete;
    void begin(FileLock &lock);
    // The lines of a step that makes several changes at once, in place of
    // its one, and the file whose change shows they stand: called before
    // that file is written.
    void expect(const std::vector<journal::Entry> &entries, const char *first_written);
    void done();
    Saved end(Saved r);
    bool wrote() const { return written; }

private:
    void note();
    const char *file;
    Journaled journaled{};
    bool on = false, noted = false, changed = false, written = false;
    FileLock *lock = nullptr;
    std::string lines;
};
// Appends whole lines (with their line ends) under the journal's lock;
// whether they were written. Not synced: the next sync of a store's turn
// (sync_after) syncs the journal too.
bool journal_append(const std::string &lines);
// With the journal on, an entry's line now (a refusal that no change goes with).
void journal_note(const journal::Entry &e);
// Called by done(): the lines of the locked step under way.
void journal_step_done();
// JournalStep::expect for the locked step under way.
void journal_step_expect(const std::vector<journal::Entry> &entries, const char *first_written);
// The journal's text with the lines that a killed session's step left
// noted and that stand (their change was written) after it, as the next
// change will append them: for the readers, writing nothing.
std::string with_lines_due(std::string text);

// A change that depends on a lookup: under the exclusive lock the file is
// loaded again, and `write` repeats the lookup and writes, counting its
// change in the lock file (done()). A file that does not load whole is never
// written to. An append is synced once the lock is let go, together with
// those of the sessions that appended meanwhile (sync_after), and said to
// be saved only then; a rewrite syncs its copy before the rename, under
// the lock. With `j` and the journal on, the step writes its line
// (JournalStep), synced with the group.
template <class R, class Write>
Saved locked_write(Store<R> &s, Write write, Keys only = std::nullopt, const Journaled *j = nullptr) {
    std::uint64_t change;
    JournalStep step(s.file, j);
    {
        FileLock lock(s.slot, FileLock::Exclusive);
        if (!lock.held()) return step.end(lock.timed_out() ? Saved::Busy : Saved::Failed);
        step.begin(lock);
        if (load(s, only) != Loaded::Whole) return step.end(Saved::Failed);
        s.appended = false;
        const Saved r = step.end(write(lock));
        if (r != Saved::Done || (!s.appended && !step.wrote())) return r;
        change = lock.changes();
#ifdef _WIN32
        // There a file open for its sync makes another session's rewrite of
        // it fail to rename (the C runtime opens files without
        // FILE_SHARE_DELETE), and the sync's open fails during that rename:
        // synced before the lock is let go.
        return sync_after(s.slot, change, s.file, step.wrote() ? journal_file : nullptr) ? Saved::Done : Saved::Failed;
#endif
    }
    return sync_after(s.slot, change, s.file, step.wrote() ? journal_file : nullptr) ? Saved::Done : Saved::Failed;
}

// A write that went through is counted, so that every other session reads
// the file again.
Saved done(FileLock &lock, bool ok);

std::string_view line_end(bool crlf);


// Writes that keep the file's encoding: a marked file takes UTF-8, and a
// rewrite keeps the mark.
// An append is left for locked_write to sync.
template <class R>
bool append_to(Store<R> &s, const std::string &record) {
    std::string utf8;
    if (s.marked && !to_marked(record, utf8)) return false;
    // The mark alone (Notepad's empty "UTF-8" file): the record right after it.
    if (s.marked && s.text.empty()) return replace_file(s.file, {utf8_mark, utf8});
    return s.appended = append_file(s.file, s.marked ? utf8 : record, line_end(s.crlf), false);
}
template <class R>
bool rewrite(const Store<R> &s, std::initializer_list<std::string_view> parts) {
    if (!s.marked) return replace_file(s.file, parts);
    std::string gbk, utf8;
    for (std::string_view part : parts) gbk.append(part);
    return to_marked(gbk, utf8) && replace_file(s.file, {utf8_mark, utf8});
}

// One line of a file: a number in plain decimal, or a text.
char *line(char *out, int v, bool crlf);
void line(std::string &s, int v, bool crlf);
void line(std::string &s, std::string_view v, bool crlf);
// Appends one record, its fields a line each, in the file's line end (with
// `bytes`, sets it to the record's length). With `added`, sets it to the
// bytes that the file grew by (a text that the store holds is the file: the
// write loaded it under the lock; after a scan of the selections it holds
// none, and the record is all that is added to the list).
template <class R, std::size_t N>
bool append_record(Store<R> &s, const std::string_view (&fields)[N], std::string *added = nullptr,
                   std::size_t *bytes = nullptr) {
    static_assert(N == layout_of<R>.size, "a record has its layout's fields");
    bool crlf = s.crlf;
    std::string record;
    for (std::string_view f : fields) line(record, f, crlf);
    if (!append_to(s, record)) return false;
    if (bytes) *bytes = record.size();  // the record's own, at the file's end
    if (added) *added = (!s.text.empty() && s.text.back() != '\n' ? std::string(line_end(crlf)) : "") + record;
    return true;
}

// Links a record behind the list's `last` (`first` when it is empty),
// through `next`.
template <class R>
void chain_record(Store<R> &s, const R &record, R *&first, R *&last, R *R::*next) {
    R *r = s.records.make(record);
    (last ? last->*next : first) = r;
    last = r;
}

struct Every {
    template <class R>
    bool operator()(const R &) const { return true; }
};

// Parses `text` into records linked behind the list, the ones that `keep`
// wants; `fields` reads one record. A fault ends the list where it stands.
template <class R, class Fields, class Keep = Every>
bool link_records(Store<R> &s, std::string_view text, R *&first, R *&last, R *R::*next, Fields fields, Keep keep = {}) {
    Words w{text};
    while (w.more()) {
        R record;
        if (!fields(w, record)) return false;  // the records before the fault stay loaded
        if (keep(record)) chain_record(s, record, first, last, next);
    }
    return true;
}

// Parses the store's text into a new list.
template <class R, class Fields, class Keep = Every>
bool parse_records(Store<R> &s, R *&first, R *&last, R *R::*next, Fields fields, Keep keep = {}) {
    s.records.clear();
    first = last = nullptr;
    return link_records(s, s.text, first, last, next, fields, keep);
}

// The numbers of a plain text of pairs (see Isa::numbers), read a span of
// blocks at a time and handed to `run` a run of whole pairs at a time (2n
// numbers, and n); nothing when the text is not plain. As for the parser,
// a number left alone at the end is a fault (false).
template <class Run>
std::optional<bool> pair_runs(const Text &text, Run run) {
    constexpr std::size_t span = 256;  // blocks of 64 bytes
    int numbers[span * 32 + 1];        // and a first number from the span before
    PairsScan scan;
    long left = 0;
    const std::size_t blocks = (text.size() + 63) / 64;
    for (std::size_t b = 0; b < blocks; b += span) {
        long n = isa().numbers(text.data() + 64 * b, std::min(span, blocks - b), scan, numbers + left);
        if (n < 0) return std::nullopt;
        n += left;
        left = n & 1;
        if (n - left > 0) run((const int *)numbers, (std::size_t)(n - left) / 2);
        if (left) numbers[0] = numbers[n - 1];
    }
    return left == 0;
}

// Reads a piece of a scan record by record with `fields`, handing each to
// `found` with its bytes, until `found` says stop (false) or a fault ends
// the file as it would end the list (false). A record that runs on into
// the next piece is left to it.
template <class R, class Fields, class Found>
bool each_record(std::string_view piece, bool last, std::size_t &used, Fields fields, Found found) {
    Words w{piece};
    for (R record; w.more();) {
        std::size_t from = w.at();
        if (!fields(w, record)) {
            if (last || w.more()) return false;
            used = from;
            return true;
        }
        if (!found(record, piece.substr(from, w.at() - from))) return false;
    }
    return true;
}

// Reads the file a piece at a time, as scan_file does, unless it begins with
// a byte-order mark (`mark`): such a file is loaded whole, to be converted
// (UTF-8) or refused (UTF-16).
Load scan_unmarked(const char *file, const Piece &piece, FileStamp &stamp, const FileStamp *unless, bool &mark);

// A scan's records, kept as the store's text and parsed into its list; the
// file's line end is `crlf` (the records' own may differ, and there may be none).
template <class R>
std::optional<Load> kept_records(Store<R> &s, Load l, const std::string &records, bool crlf) {
    if (l != Load::Whole) return l;  // the caller loads the file as it is
    s.text.assign(records);
    s.crlf = crlf;
    s.scanned(s.parse());
    return l;
}

// ---- the small files, read whole ---------------------------------------

// A file's text as GBK, for the loaders' words: behind a UTF-8 mark it is
// converted; a UTF-16 one, or a character GBK cannot hold, is unreadable.
bool as_gbk(Text &text);

template <class R>
bool parse_all(const Text &text, std::vector<R> &out) {
    Words w{text};
    while (w.more()) {
        R r;
        if (!layout_of<R>(w, r)) return false;
        out.push_back(r);
    }
    return true;
}

// Every record of a file, under the lock its caller holds (or of a file only
// ever replaced whole); with `kept`, its text as GBK.
template <class R>
Loaded load_all(const char *file, std::vector<R> &out, Text *kept = nullptr) {
    Text text;
    Load l = load_file(file, text);
    if (l == Load::Unreadable || !as_gbk(text)) return Loaded::Unreadable;
    bool whole = parse_all(text, out);
    if (kept) *kept = std::move(text);
    return whole ? Loaded::Whole : Loaded::Partial;
}

// A small file read whole as GBK, and whether it was UTF-8 behind a mark
// (written back so).
struct Small {
    Text text;
    bool marked = false;
    bool crlf = platform_crlf;
};
Loaded load_small(const char *file, Small &s);
// The file replaced by `gbk` (in UTF-8 behind its mark, if it was so),
// unless that is what it holds; whether it holds it now.
bool replace_small(const char *file, const Small &s, std::string_view gbk);

// The first record of account x and course v, once (for `without`).
struct FirstOf {
    int x, v;
    bool gone = false;
    bool operator()(const CHOISE &c) {
        if (gone || c.zhanghao != x || c.num != v) return false;
        return gone = true;
    }
};

// A whole text (a Text's, padded as Words reads it) without the records that
// `drop` picks: the bytes of every other record, and of what lies between,
// as they were. Nothing at a fault.
template <class R, class Drop>
std::optional<std::string> without(std::string_view text, Drop drop) {
    Words w{text};
    std::string out;
    std::size_t kept_from = 0;
    while (w.more()) {
        const std::size_t at = w.at();
        R r;
        if (!layout_of<R>(w, r)) return std::nullopt;
        if (!drop(r)) continue;
        out.append(text.substr(kept_from, at - kept_from));
        kept_from = w.at();  // the next record's start, or the end: the dropped one's line ends go with it
    }
    out.append(text.substr(kept_from));
    return out;
}

// ---- the index (files_index.h) ------------------------------------------

inline int key_of(const CLASS &c) { return c.num; }
inline int key_of(const USER &u) { return u.zhanghao; }
inline int key_of(const CHOISE &c) { return c.zhanghao; }

// The records of those keys through the index (every selection of the
// account, every course of each number, the first account of the number),
// each read from the file and checked to be a whole record of its key that
// starts and ends where the index says; nothing, for the caller to scan,
// when the index does not stand for the file or any record is not what it
// says. `crlf` is set to the file's line end. With `tally`, the takers of
// its course as the selections' index counts them, for the same file.
template <class R>
std::optional<std::string> indexed_records(const char *file, const std::vector<int> &keys, std::uint64_t changes, FileStamp &stamp,
                                           bool &crlf, Tally *tally = nullptr) {
    struct stat st;
    const int fd = platform::open_regular(file, O_RDONLY, st);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    random_reads(fd);
    stamp = platform::stamp_of(fd, st);
    std::vector<int> distinct = keys;  // a number asked twice (a selection made twice) is looked up once
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<Keyed> found;
    if (st.st_size > max_file_bytes || !index_find(file, {stamp, changes}, distinct, found, tally)) return std::nullopt;
    std::stable_sort(found.begin(), found.end(), [](const Keyed &a, const Keyed &b) { return a.span.at < b.span.at; });
    std::vector<int> taken;
    std::string records, bytes;
    for (const Keyed &k : found) {
        if (std::is_same_v<R, USER> && std::find(taken.begin(), taken.end(), k.key) != taken.end()) continue;
        taken.push_back(k.key);
        // With the byte before and the byte after, where there are such.
        const std::uint64_t from = k.span.at ? k.span.at - 1 : 0, to = std::min<std::uint64_t>(k.span.at + k.span.size + 1, (std::uint64_t)st.st_size);
        bytes.resize((std::size_t)(to - from));
        if (platform::read_at(fd, bytes.data(), bytes.size(), (long long)from) != (int)bytes.size()) return std::nullopt;
        const std::string_view span = std::string_view(bytes).substr((std::size_t)(k.span.at - from), k.span.size);
        const bool starts = k.span.at == 0 || Words::white(bytes[0]);
        const bool ends = Words::white(span.back()) || k.span.at + k.span.size == (std::uint64_t)st.st_size || Words::white(bytes.back());
        Words w{span};
        R r;
        if (!starts || !ends || !layout_of<R>(w, r) || key_of(r) != k.key || w.more()) return std::nullopt;
        records.append(span);
        if (!Words::white(span.back())) records.push_back('\n');
    }
    crlf = crlf_of(fd);
    return records;
}

// A keyed load through the index, as a scan would have filled the list.
template <class R>
std::optional<Load> index_load(Store<R> &s, const std::vector<int> &keys, std::uint64_t changes, FileStamp &stamp) {
    bool crlf;
    std::optional<std::string> records = indexed_records<R>(s.file, keys, changes, stamp, crlf);
    if (!records) return std::nullopt;
    if constexpr (!std::is_same_v<R, CHOISE>) {
        return kept_records(s, Load::Whole, *records, crlf);
    } else {
        s.text.clear();
        s.crlf = crlf;
        s.records.clear();
        H = Q = T = nullptr;
        link_records(s, *records, H, Q, &CHOISE::N, selection_layout);
        s.scanned(true);
        return Load::Whole;
    }
}

// The spans of a whole text's records, in file order; false at a fault.
template <class R>
bool spans_of(std::string_view text, std::vector<Keyed> &out) {
    Words w{text};
    while (w.more()) {
        const std::size_t at = w.at();
        R r;
        if (!layout_of<R>(w, r)) return false;
        if (!out.empty()) out.back().span.size = (std::uint32_t)(at - out.back().span.at);
        out.push_back({key_of(r), {(std::uint32_t)at, 0}});
    }
    if (!out.empty()) out.back().span.size = (std::uint32_t)(text.size() - out.back().span.at);
    return true;
}

// The takers of each course in a whole text of selections (an account that
// holds a course twice, by hand, counted once); false at a fault.
bool tallies_of(std::string_view text, std::vector<Tally> &out);

// Builds the index of a store whose last keyed load could not use it, under
// the exclusive lock, from the file read afresh (the list stays as it is). A
// file with a fault, or one behind a byte-order mark, has none. While
// another session holds the lock, it is left for a later load: the scan has
// served this one, and no student waits for an index.
template <class R>
void refresh_index(Store<R> &s) {
    if (!s.index_wanted) return;
    s.index_wanted = false;
    FileLock lock(s.slot, FileLock::Exclusive, FileLock::AtOnce);
    if (!lock.held()) return;
    Text text;
    Version v{{}, lock.changes()};
    if (load_file(s.file, text, &v.stamp) != Load::Whole || marked(text)) return;
    // A version that cannot have one (a fault, a folder this user may not
    // write) is not tried again by this session.
    std::vector<Keyed> records;
    std::vector<Tally> tallies;
    bool tallied = true;
    if constexpr (std::is_same_v<R, CHOISE>) tallied = tallies_of(text, tallies);
    if (!tallied || !spans_of<R>(text, records) ||
        !index_build(s.file, v, std::move(records), std::is_same_v<R, CHOISE> ? &tallies : nullptr))
        s.unindexed = v;
}

// After the program's own append of `bytes` to an unmarked file, under the
// exclusive lock: the index follows, when it stood for the file before
// (and, for a selection, the course's takers with it: `change`).
template <class R>
void index_append(const Store<R> &s, std::uint64_t changes_before, const FileLock &lock, int key, std::size_t bytes,
                  TallyChange change = {}) {
    FileStamp now;
    if (!settings.index) return;  // an index left from before is stale now
    if (s.marked || !file_stamp(s.file, now)) return index_remove(s.file);
    index_appended(s.file, {s.stamp(), changes_before}, {now, lock.changes()}, key,
                   {(std::uint32_t)(now.key[2] - bytes), (std::uint32_t)bytes}, change);
}

// ---- each store's changes, for the backend ----------------------------

Saved add_course(const NewCourse &c);
Saved change_course(const std::string &num, const CourseChange &c);
extern bool class_read_kept;  // the course scan keeps the catalogue it read
// Under the selections' exclusive lock: whether course v, which the last load
// of the catalogue held, is still there (a removal may have come since).
bool course_stands(int v);
Saved add_account(const std::string &account, const std::string &password, const std::string &name);
Saved add_selection(int x, const std::string &b);
Saved remove_selection(int x, const std::string &b);
Saved set_passwords(const std::vector<PasswordChange> &changes, int &count, const journal::Entry *line);

// ---- failures.txt, the sign-in limit's count (files_failures.cpp) -------

Saved count_attempt(int key, const std::string &address, int limit, long long window_s);
Saved clear_attempts(int key, const std::string &address);
// Every count of `key`, from every address (a reset's, under the accounts' lock).
Saved clear_every_attempt(int key);

// ---- seats.txt, under the catalogue's lock (files_seats.cpp) -----------

// Every record of seats.txt under the lock the caller holds; with `text`, its bytes (as GBK).
Loaded load_seats(std::vector<SEATS> &out, Text *text = nullptr);
// seats.txt as `old` (loaded with `text`) with an import's seats: a course
// it lists keeps its place and takes its new seats (or leaves, for no
// limit), the others follow in the list's order; in the file's own line end,
// or `crlf` for a new file; under the catalogue's exclusive lock.
bool write_seats(const std::vector<SEATS> &old, const Text &text, const std::vector<ImportedCourse> &list, bool crlf);
Loaded seats(std::vector<SEATS> &out);  // under the shared lock
// Under the selections' exclusive lock, counted `changes`: Done, or why
// account x may not take course v.
Saved rules_allow(int x, int v, std::uint64_t changes);
// Before a select's exclusive lock: Full when course v, judged under the
// shared lock (where no select appends; taken only for a course with seats),
// has every seat taken by others; Busy when that lock was not had in the
// whole wait; nothing otherwise, for the exclusive lock to decide. A full
// course is so refused without a turn in the queue of changes.
std::optional<Saved> plainly_full(int x, int v);
Saved import_courses(const std::vector<ImportedCourse> &list, bool seats_column, Imported &out);

// ---- the registrar's desk (files_desk.cpp) -----------------------------

Saved remove_course(int num, Removed &out);
Saved enroll(int x, int v, Missing &missing);
Saved unenroll(int x, int v);
Loaded overrides(std::vector<CHOISE> &out);

}  // namespace data_files
