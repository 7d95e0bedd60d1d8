// The three stores on one skeleton. The records view the text that the store
// loaded; a new load replaces text and records at once.
#include "stores.h"

#include <sys/stat.h>

#include <charconv>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "datafile.h"
#include "fields.h"
#include "words.h"

CLASS *h = nullptr, *t = nullptr, *p = nullptr;
USER *head = nullptr, *temp = nullptr, *P = nullptr;
CHOISE *H = nullptr, *T = nullptr, *Q = nullptr;

namespace {

// Each store's byte of the lock file.
enum Slot { class_slot, user_slot, choise_slot };

// The line end of every write to a file: its own, as its first line ends,
// so that no file ever mixes two; for a file without one yet, the
// platform's (CR LF on Windows, where Notepad edits the files).
#ifdef _WIN32
const bool platform_crlf = true;
#else
const bool platform_crlf = false;
#endif
Text piece_buffer;  // the pieces of a scan, kept for the next

bool crlf_file(std::string_view text) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return platform_crlf;
    return nl > 0 && text[nl - 1] == '\r';
}
// What every store has: its file, the text it loaded, storage for its
// records, the parser that turns the text into its list, its cursor, and
// whether the last load read the file whole.
template <class R>
struct Store {
    Store(const char *f, Slot s, bool (*p)(), Load (*sc)(int, FileStamp &, const FileStamp *), R *&c)
        : file(f), slot(s), parse(p), scan(sc), cursor(c) {}
    const char *file;
    Slot slot;
    bool (*parse)();
    // Fills the list with one key's records straight from the file, without
    // holding it, and marks the store scanned; a file it cannot read that way
    // is loaded whole and parsed.
    Load (*scan)(int key, FileStamp &stamp, const FileStamp *unless);
    R *&cursor;
    Text text;
    Pool<R> records;
    bool parsed = true;       // what the parser said of `text`
    bool fresh = false;       // the list is `text` parsed, with nothing edited since
    FileStamp stamp;          // the file's, when `text` was read
    std::uint64_t changes = 0;  // the lock file's count of changes then
    bool kept = false;          // a write added its record to the list as well as to the file
    std::optional<int> only;    // the list holds only this account's records (selections)
    bool scanned = false;       // the list came from a scan of the file: `text` holds none of it
    bool crlf = platform_crlf;  // the file's line end
    bool whole = true;
    bool unreadable = false;  // the file is there but the last load could not read it
};

bool class_parse();
bool user_parse();
bool choise_parse();

Load user_scan(int account, FileStamp &stamp, const FileStamp *unless);
Load choise_scan(int account, FileStamp &stamp, const FileStamp *unless);

Store<CLASS> courses{"class.txt", class_slot, class_parse, nullptr, t};
Store<USER> users{"user.txt", user_slot, user_parse, user_scan, temp};
Store<CHOISE> selections{"choise.txt", choise_slot, choise_parse, choise_scan, T};

template <class R>
bool parse_text(Store<R> &s) {
    s.scanned = false;
    s.crlf = crlf_file(s.text);
    s.parsed = s.parse();
    s.fresh = true;
    return s.parsed;
}

// Loads the store's file under its shared lock (held already when a write
// reloads). A file whose stamp and count of changes are as when the list
// was parsed is not read at all: every writer of this program counts its
// change under the lock, and an edit by hand changes the stamp. Otherwise
// the file is read and parsed afresh, so the screen sees what a fresh
// parse would give.
// With `only`, the list holds the records of that key alone (see scan).
template <class R>
bool load(Store<R> &s, std::optional<int> only = std::nullopt) {
    FileLock lock(s.slot, FileLock::Shared);
    std::uint64_t changes = lock.changes();
    const FileStamp *unless = s.fresh && s.only == only && lock.held() && changes == s.changes ? &s.stamp : nullptr;
    FileStamp stamp;
    Load l = Load::Unreadable;
    bool scanned = false;
    if (lock.held() || lock.unavailable()) {
        if (only && s.scan) {
            l = s.scan(*only, stamp, unless);
            scanned = s.scanned;
        }
        if (!scanned && l != Load::Unchanged) l = load_file(s.file, s.text, &stamp, unless);
    } else {
        s.text.clear();  // another process kept the lock too long
    }
    if (l != Load::Unchanged) {
        s.unreadable = l == Load::Unreadable;
        s.only = only;
        if (!scanned) parse_text(s);
        s.stamp = stamp;
        s.changes = changes;
        if (s.unreadable || !lock.held()) s.fresh = false;  // nothing to know the next load by
    }
    s.cursor = nullptr;  // whether parsed or kept, as after a parse
    s.whole = s.parsed && !s.unreadable;
    return s.whole;
}

// A write that depends on a lookup: under the exclusive lock the file is
// loaded again, and `write` repeats the lookup and writes. A file that does
// not load whole is never written to.
template <class R, class Write>
Saved locked_write(Store<R> &s, Write write, std::optional<int> only = std::nullopt) {
    FileLock lock(s.slot, FileLock::Exclusive);
    if (!lock.held() || !load(s, only)) return Saved::Failed;
    Saved r = write();
    if (r == Saved::Done) lock.changed();
    if (s.kept) s.changes = lock.changes();  // the list is the file as this write left it
    s.kept = false;
    return r;
}

Saved saved(bool ok) { return ok ? Saved::Done : Saved::Failed; }

std::string_view line_end(bool crlf) { return crlf ? "\r\n" : "\n"; }

// One line of a file: a number in plain decimal, or a text.
char *line(char *out, int v, bool crlf) {
    out = std::to_chars(out, out + 11, v).ptr;
    if (crlf) *out++ = '\r';
    *out++ = '\n';
    return out;
}
void line(std::string &s, int v, bool crlf) {
    char buf[13];
    s.append(buf, line(buf, v, crlf));
}
void line(std::string &s, std::string_view v, bool crlf) { s.append(v).append(line_end(crlf)); }

// Appends one record, its fields a line each, in the file's line end. With
// `added`, sets it to the bytes that the file grew by (the write loaded the
// file exactly, so its text is the file).
template <class R>
bool append_record(const Store<R> &s, std::initializer_list<std::string_view> fields, std::string *added = nullptr) {
    bool crlf = s.crlf;
    std::string record;
    for (std::string_view f : fields) line(record, f, crlf);
    if (!append_file(s.file, record, line_end(crlf))) return false;
    if (added) *added = (!s.text.empty() && s.text.back() != '\n' ? std::string(line_end(crlf)) : "") + record;
    return true;
}

// Links a record behind the list's `last` (`first` when it is empty),
// through `next`.
template <class R>
void link(Store<R> &s, const R &record, R *&first, R *&last, R *R::*next) {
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
        if (keep(record)) link(s, record, first, last, next);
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

}  // namespace

// ---- course store ------------------------------------------------------

namespace {

std::deque<std::string> class_edits;  // texts of records changed since the load (stable)

bool class_parse() {
    class_edits.clear();
    t = nullptr;
    return parse_records(courses, h, p, &CLASS::n, [](Words &w, CLASS &c) {
        return w.number(c.num) && w.word(c.name) && w.word(c.nature) && w.number(c.alltime) &&
               w.number(c.classtime) && w.number(c.practicetime) && w.number(c.score) && w.word(c.time);
    });
}

std::string_view keep(const std::string &text) { return class_edits.emplace_back(text); }

std::string class_file_text() {
    bool crlf = courses.crlf;
    std::string s;
    s.reserve(courses.text.size() + 64);
    for (const CLASS *c = h; c; c = c->n) {
        line(s, c->num, crlf);
        line(s, c->name, crlf);
        line(s, c->nature, crlf);
        line(s, c->alltime, crlf);
        line(s, c->classtime, crlf);
        line(s, c->practicetime, crlf);
        line(s, c->score, crlf);
        line(s, c->time, crlf);
    }
    return s;
}

}  // namespace

bool class_load_text(std::string_view text) {
    courses.text.assign(text);
    return parse_text(courses);
}

bool read() { return load(courses); }
bool class_unreadable() { return courses.unreadable; }
std::string_view class_loaded() { return courses.text; }

int bianhaocmp(const std::string &a) {
    int v = bianhua(a);
    for (t = h; t; t = t->n)
        if (t->num == v) return 1;
    return 0;
}

bool class_file_empty() {
    struct stat st;
    return stat(courses.file, &st) != 0 || st.st_size == 0;
}

Saved class_add(const NewCourse &c) {
    return locked_write(courses, [&] {
        if (bianhaocmp(c.num)) return Saved::Refused;
        return saved(append_record(courses, {c.num, c.name, c.nature, c.total, c.lecture, c.lab, c.credit, c.date}));
    });
}

Saved class_change(const std::string &num, const CourseChange &c) {
    return locked_write(courses, [&] {
        if (!bianhaocmp(num)) return Saved::Refused;
        courses.fresh = false;  // the list no longer stands for the text
        t->name = keep(c.name);
        t->classtime = c.classtime;
        t->practicetime = c.practicetime;
        t->alltime = c.classtime + c.practicetime;
        t->score = c.score;
        t->time = keep(c.time);
        return saved(replace_file(courses.file, class_file_text()));
    });
}

// ---- user store --------------------------------------------------------

namespace {

bool user_parse() {
    temp = nullptr;
    return parse_records(users, head, P, &USER::next, [](Words &w, USER &u) {
        return w.number(u.zhanghao) && w.word(u.mima) && w.word(u.name);
    });
}

// The first account of that number, reading the file no further than it
// and stopping, as the parser does, at a fault. The list holds that account
// alone (or none), its texts kept in the store's text.
Load user_scan(int account, FileStamp &stamp, const FileStamp *unless) {
    int field = 0;  // of the record the next word belongs to
    bool mine = false, found = false;
    USER u;
    std::string words;  // the texts of the account found
    Load l = scan_file(
        users.file, piece_buffer,
        [&](std::string_view piece) {
            Words w{piece};
            for (std::string_view word; w.more(); field = (field + 1) % 3) {
                if (field == 0) {
                    if (!w.number(u.zhanghao)) return false;  // the list ends at a fault
                    mine = u.zhanghao == account;
                    continue;
                }
                w.word(word);
                if (!mine) continue;
                words.append(word).push_back(' ');
                if (field == 2) {
                    found = true;
                    return false;  // read no further
                }
            }
            return true;
        },
        &stamp, unless);
    if (l == Load::Unchanged) return l;
    users.scanned = l == Load::Whole;
    if (!users.scanned) return l;
    users.records.clear();
    head = P = temp = nullptr;
    users.text.assign(words);
    users.crlf = platform_crlf;  // (the scan looks up; it never writes)
    if (found) {
        std::string_view t = users.text;
        std::size_t gap = t.find(' ');
        u.mima = t.substr(0, gap);
        u.name = t.substr(gap + 1, t.size() - gap - 2);
        link(users, u, head, P, &USER::next);
    }
    users.parsed = users.fresh = true;
    return l;
}

int find_account(const std::string &a) {
    int v = bianhua(a);
    for (temp = head; temp; temp = temp->next)
        if (temp->zhanghao == v) return 1;
    return 0;
}

}  // namespace

bool user_load_text(std::string_view text) {
    users.text.assign(text);
    return parse_text(users);
}

bool Read() { return load(users); }
bool user_unreadable() { return users.unreadable; }
std::string_view user_loaded() { return users.text; }

int zhanghaocmp(const std::string &a) {
    load(users, bianhua(a));
    return find_account(a);
}

Saved user_add(const std::string &account, const std::string &password, const std::string &name) {
    return locked_write(users, [&] {
        if (find_account(account)) return Saved::Refused;
        return saved(append_record(users, {to_decimal(bianhua(account)), password, name}));
    });
}

// ---- selection store ---------------------------------------------------

namespace {

// (An object rather than a function, so that the parser's loop takes it in.)
struct {
    bool operator()(Words &w, CHOISE &c) const { return w.number(c.zhanghao) && w.number(c.num); }
} const selection_fields;

// Every selection, or one account's (a text that the scan below could not
// read).
bool choise_parse() {
    T = nullptr;
    const std::optional<int> only = selections.only;
    return parse_records(selections, H, Q, &CHOISE::N, selection_fields,
                         [&](const CHOISE &c) { return !only || c.zhanghao == *only; });
}


// One account's selections straight from the file, a piece at a time,
// when it is plain (see pairs_of): the list holds them and the store is
// marked scanned. Otherwise the caller loads the file whole and parses it.
Load choise_scan(int x, FileStamp &stamp, const FileStamp *unless) {
    std::vector<int> nums;
    PairsScan scan;
    bool plain = true, line_end_seen = false, crlf = platform_crlf;
    Load l = scan_file(
        selections.file, piece_buffer,
        [&](std::string_view piece) {
            if (!line_end_seen) {
                std::size_t nl = piece.find('\n');
                if ((line_end_seen = nl != std::string_view::npos)) crlf = nl > 0 && piece[nl - 1] == '\r';
            }
            return plain = isa().pairs_of(piece.data(), piece.size(), x, nums, scan);
        },
        &stamp, unless);
    if (l == Load::Unchanged) return l;  // the list stays as it is
    selections.scanned = l == Load::Whole && plain && !scan.odd;
    if (!selections.scanned) return l;
    selections.text.clear();
    selections.crlf = crlf;
    selections.records.clear();
    H = Q = T = nullptr;
    for (int n : nums) link(selections, CHOISE{x, n, nullptr}, H, Q, &CHOISE::N);
    selections.parsed = selections.fresh = true;
    return l;
}

}  // namespace

bool choise_load_text(std::string_view text) {
    selections.text.assign(text);
    selections.only.reset();
    return parse_text(selections);
}

bool READ() { return load(selections); }
bool selections_of(int x) { return load(selections, x); }
bool choise_unreadable() { return selections.unreadable; }
std::string_view choise_loaded() { return selections.text; }

int classcmp(int x, const std::string &b) {
    int v = bianhua(b);
    for (T = H; T; T = T->N)
        if (T->zhanghao == x && T->num == v) return 1;
    return 0;
}

Saved choise_add(int x, const std::string &b) {
    const std::optional<int> only = selections.only;  // the list stays as the screen loaded it
    return locked_write(selections, [&] {
        if (classcmp(x, b)) return Saved::Refused;
        std::string added;
        if (!append_record(selections, {to_decimal(x), b}, &added)) return Saved::Failed;
        // The list takes the new record too, and the next load finds the
        // file as the list stands: "my courses" right after needs no parse.
        FileStamp now;
        if (selections.fresh && selections.parsed && file_stamp(selections.file, now) &&
            link_records(selections, added, H, Q, &CHOISE::N, selection_fields,
                         [&](const CHOISE &c) { return !only || c.zhanghao == *only; })) {
            if (!selections.scanned) selections.text.append(added);  // the text stays the file
            selections.stamp = now;
            selections.kept = true;
        } else {
            selections.fresh = false;
        }
        return Saved::Done;
    }, only);
}

Saved choise_remove(int x, const std::string &b) {
    return locked_write(selections, [&] {
        if (!classcmp(x, b)) return Saved::Refused;
        selections.fresh = false;  // the list no longer stands for the text
        const int v = T->num;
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
        // The file again from its text, without the first such selection
        // and every number in plain decimal. After a scan the text is read
        // now, still under the lock; a text that does not read whole as
        // pairs is not written.
        if (selections.scanned) {
            selections.scanned = false;
            if (load_file(selections.file, selections.text) != Load::Whole) return Saved::Failed;
        }
        bool crlf = selections.crlf, dropped = false;
        std::string out;
        out.reserve(selections.text.size() + 32);
        Words w{selections.text};
        char rec[26];
        for (int a, c; w.number(a) && w.number(c);) {
            if (!dropped && a == x && c == v) {
                dropped = true;
                continue;
            }
            out.append(rec, line(line(rec, a, crlf), c, crlf));
        }
        if (w.more() || !dropped) return Saved::Failed;
        return saved(replace_file(selections.file, out));
    }, selections.only);
}

void forget_loads() { courses.fresh = users.fresh = selections.fresh = false; }
