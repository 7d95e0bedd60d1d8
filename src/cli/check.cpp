// --check: every problem in qxm.conf and the data files, as file:line: what,
// in line order. It reads a file's values a line each, as the program
// writes them, with the loaders' own white space and number rule, so the
// first fault it marks is where the screens stop reading.
// Every problem is a warning (status 1); a file that cannot be read is an
// error (status 2). A new kind of problem is one more `say` in the check of
// a file's text (check_text) or of its records (check_records and the
// record callbacks in check_all).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/report.h"
#include "files/load.h"
#include "files/lock.h"
#include "files/platform.h"
#include "settings/settings.h"
#include "store/fields.h"
#include "store/records.h"
#include "store/store.h"
#include "text/gbk.h"
#include "text/marked.h"
#include "text/words.h"

namespace {

// A value of a file: a line's text without the white space around it.
struct Token {
    std::string_view text;
    int line;
    int words;  // more than one: a blank inside, which the loader takes for several values
};

// The values of a file, one a line as the program writes them; lines of
// white space alone hold none, as the loaders skip them.
std::vector<Token> tokens(std::string_view text) {
    std::vector<Token> out;
    int line = 1;
    for (std::size_t i = 0; i < text.size(); ++line) {
        std::size_t end = text.find('\n', i);
        if (end == std::string_view::npos) end = text.size();
        Token t{{}, line, 0};
        std::size_t first = end, last = i;
        for (std::size_t k = i; k < end; ++k) {
            if (Words::white(text[k])) continue;
            if (k == i || Words::white(text[k - 1])) ++t.words;
            first = std::min(first, k);
            last = k + 1;
        }
        if (t.words) {
            t.text = text.substr(first, last - first);
            out.push_back(t);
        }
        i = end + 1;
    }
    return out;
}

// A control byte that is not white space (a NUL among them): the screens
// would show the text cut short or garbled.
bool control_byte(std::string_view word) {
    return std::any_of(word.begin(), word.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
}

// What the check found in one file, printed in line order; line 0 is the
// file as a whole.
struct Report {
    const char *file;
    std::vector<std::pair<int, std::string>> problems;
    bool utf8_named = false;  // the file was named UTF-8: its bytes are not blamed line by line
    std::vector<std::pair<int, std::string>> notes = {};  // what is so by design: named, not counted
    void say(int line, const std::string &what) { problems.emplace_back(line, what); }
    void note(int line, const std::string &what) { notes.emplace_back(line, what); }
    // Returns whether there was anything wrong.
    bool print() {
        const bool wrong = !problems.empty();
        problems.insert(problems.end(), notes.begin(), notes.end());
        std::stable_sort(problems.begin(), problems.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[line, what] : problems) {
            if (line)
                report("%s:%d: %s\n", file, line, what.c_str());
            else
                report("%s: %s\n", file, what.c_str());
        }
        if (problems.empty()) report("%s: fine\n", file);
        return wrong;
    }
};

// What any text file can get wrong: its line ends and its bytes. UTF-8
// without a mark is named once (the screens read it as GBK, and every
// Chinese name comes out as other characters).
void check_text(Report &r, std::string_view text, const FileEncoding &encoding) {
    if (int first = encoding.marked ? 0 : looks_like_utf8(text)) {
        r.say(first, "looks like UTF-8; save it as GBK (or with a UTF-8 mark)");
        r.utf8_named = true;
    }
    int line = 1, crlf_seen = 0, lf_seen = 0;
    bool mixed = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        bool cr = i > start && text[i - 1] == '\r';
        int &seen = cr ? crlf_seen : lf_seen;  // the first line with this kind of end
        if (!seen) seen = line;
        if (!mixed && crlf_seen && lf_seen) {
            mixed = true;
            r.say(line, std::string(cr ? "a CR LF line end among LF ones" : "an LF line end among CR LF ones") +
                            " (the first on line " + std::to_string(cr ? lf_seen : crlf_seen) + ")");
        }
        if (!r.utf8_named && !gbk_text(text.substr(start, i - start))) r.say(line, "bytes that are not GBK");
        start = i + 1;
        ++line;
    }
    if (start < text.size()) {
        if (!r.utf8_named && !gbk_text(text.substr(start))) r.say(line, "bytes that are not GBK");
        r.say(line, "the last line has no line end");
    }
}

// The fields of one kind of record, as its layout describes them: a name
// each, and whether it is a number.
struct Field {
    const char *name;
    bool number;
};
template <class Layout>
std::vector<Field> fields_of(const Layout &layout) {
    std::vector<Field> fields;
    layout.each([&](const auto &f) { fields.push_back({f.name, f.number}); });
    return fields;
}

// Walks the records as the loader does, saying what is wrong with each
// field; the first fault that stops the loader is marked. Calls `record`
// with each whole record's tokens.
void check_records(Report &r, const std::vector<Token> &words, const std::vector<Field> &fields,
                   const std::function<void(const Token *)> &record) {
    bool stopped = false;
    auto stop = [&](int line, const std::string &what) {
        r.say(line, stopped ? what : what + "; the screens read no further");
        stopped = true;
    };
    const std::size_t n = fields.size();
    std::size_t i = 0;
    for (; i + n <= words.size(); i += n) {
        bool whole = true;
        for (std::size_t k = 0; k < n; ++k) {
            const Token &w = words[i + k];
            const std::string what = std::string(fields[k].name) + " \"" + shown(w.text) + "\"";
            int v;
            Words word{w.text};
            if (w.words > 1) {
                // Named on its own line: the loader goes wrong on the lines after.
                stop(w.line, what + " holds a blank: the screens read it as " + std::to_string(w.words) + " values");
                whole = whole && !fields[k].number;
            } else if (fields[k].number && !word.number(v)) {
                stop(w.line, what + " is not a number");
                whole = false;
            } else if (!fields[k].number && control_byte(w.text)) {
                r.say(w.line, what + " holds a control byte: the screens show it cut short or garbled");
            }
        }
        if (whole) record(&words[i]);
    }
    if (i < words.size())
        stop(words[i].line, "record cut short: " + std::to_string(words.size() - i) + " of its " + std::to_string(n) +
                                " lines");
}

int number(std::string_view text) {
    int v = 0;
    Words w{text};
    w.number(v);
    return v;
}

bool present(const char *file) {
    if (!settings.store.empty()) return true;  // on a database, whose lists are always there
    struct stat st;
    return stat(file, &st) == 0 || errno != ENOENT;
}

enum class Outcome { Fine, Warned, Unreadable };

// Loads one store's file and checks it; `check` goes through its text.
// `missing` says what a missing file means; `required`, that it is a
// problem.
Outcome check_file(const char *file, List which, bool (*load)(), bool (*unreadable)(), std::string_view (*loaded)(),
                   const char *missing, bool required, const std::function<void(Report &, std::string_view)> &check) {
    if (!present(file)) {
        report("%s: missing: %s\n", file, missing);
        return required ? Outcome::Warned : Outcome::Fine;
    }
    lock_gave_up = false;
    load();
    if (lock_gave_up) {
        std::string who = lock_holder > 0 ? "process " + std::to_string(lock_holder) : "another session";
        report("%s: not read: qxm.lock is held by %s, which kept it for the whole wait; try again\n", file, who.c_str());
        return Outcome::Unreadable;
    }
    const FileEncoding encoding = encoding_of(which);
    if (Refusal no = encoding.refusal; no.why != Refusal::None) {
        const char *why = no.why == Refusal::NotGbk  ? "a character that GBK cannot hold (the file is UTF-8, with a mark)"
                          : no.why == Refusal::NotUtf8 ? "bytes that are not UTF-8, though the file begins with a UTF-8 mark"
                                                       : "saved as UTF-16 (Notepad's \"Unicode\"); save it as GBK, or as UTF-8";
        report("%s:%d: %s; the screens cannot read this file\n", file, no.line, why);
        return Outcome::Unreadable;
    }
    if (unreadable()) {
        std::string why = backend().why_not_loaded(which);
        if (why.empty()) why = "cannot be read (not a regular file this user may read, or over 1 GiB)";
        report("%s: %s\n", file, why.c_str());
        return Outcome::Unreadable;
    }
    Report r{file, {}};
    std::string_view text = loaded();
    check_text(r, text, encoding);
    check(r, text);
    return r.print() ? Outcome::Warned : Outcome::Fine;
}

bool no_store = false;  // qxm.conf's store line is at fault

// seats.txt, where there is one (a database's seats as their file): its records as the others', each course once and in class.txt,
// and no course with more selections than seats (possible only by hand).
// Selections and courses as the checks before loaded them.
Outcome check_seats(const std::map<int, int> &courses, bool courses_read) {
    const char *file = "seats.txt";
    std::string bytes, text;
    bool there = false;
    if (seats_file(bytes, there) != Loaded::Whole) {
        report("%s: cannot be read (not a regular file this user may read, or over 1 GiB)\n", file);
        return Outcome::Unreadable;
    }
    if (!there) return Outcome::Fine;  // no limits: nothing to say
    FileEncoding encoding;
    text = bytes;
    if (utf16_marked(bytes)) encoding.refusal = {Refusal::Utf16, 1};
    else if ((encoding.marked = marked(bytes))) encoding.refusal = from_marked(bytes, text);
    if (Refusal no = encoding.refusal; no.why != Refusal::None) {
        report("%s:%d: %s; no select can be saved while it is so\n", file, no.line,
               no.why == Refusal::Utf16 ? "saved as UTF-16; save it as GBK" : "not readable as GBK behind its UTF-8 mark");
        return Outcome::Unreadable;
    }
    std::map<int, std::set<int>> takers;  // course -> the accounts that selected it, each once
    for (const CHOISE *c = H; c; c = c->N) takers[c->num].insert(c->zhanghao);
    // The administrator's enrolments that stand (the account holds the
    // course): a course may be over its seats through them, by design.
    std::vector<CHOISE> enrolled;
    const Loaded enrolments = overrides(enrolled);
    if (enrolments == Loaded::Unreadable || enrolments == Loaded::Busy) {
        report("overrides.txt: cannot be read, so neither can the enrolments past the seats\n");
        return Outcome::Unreadable;
    }
    std::map<int, std::set<int>> placed;  // course -> the accounts the administrator placed in it
    for (const CHOISE &e : enrolled)
        if (takers.count(e.num) && takers[e.num].count(e.zhanghao)) placed[e.num].insert(e.zhanghao);
    Report r{file, {}};
    if (enrolments == Loaded::Partial) r.say(0, "overrides.txt does not load whole: the enrolments after its fault are taken for selections");
    check_text(r, text, encoding);
    std::map<int, int> first;
    check_records(r, tokens(text), fields_of(seats_layout), [&](const Token *rec) {
        int num = number(rec[0].text), limit = number(rec[1].text);
        if (!first.emplace(num, rec[0].line).second) {
            r.say(rec[0].line, "course number " + std::to_string(num) + " held twice (first on line " +
                                   std::to_string(first[num]) + "); the first counts");
            return;
        }
        if (courses_read && !courses.count(num)) r.say(rec[0].line, "course " + std::to_string(num) + " is not in class.txt");
        if (!number_field(std::string(rec[1].text)))
            r.say(rec[1].line, "seats \"" + shown(rec[1].text) + "\" is not a number of 1 to 9 digits, as the forms take numbers");
        std::size_t taken = takers.count(num) ? takers.at(num).size() : 0;
        const std::set<int> &by_hand = placed[num];
        const std::string over = "course " + std::to_string(num) + " is selected by " + std::to_string(taken) + ", over its " +
                                 std::to_string(limit) + " seats";
        std::string who;
        for (int x : by_hand) who += (who.empty() ? "" : ", ") + std::to_string(x);
        if ((long long)taken > limit && (long long)(taken - by_hand.size()) <= limit)
            r.note(rec[1].line, over + " through the administrator's enrolment" + (by_hand.size() == 1 ? " of " : "s of ") + who);
        else if ((long long)taken > limit)
            r.say(rec[1].line, over + (by_hand.empty() ? "" : " (the administrator enrolled " + who + ")"));
    });
    Text loadable(text);
    Words w{loadable};
    for (SEATS rec; w.more();)
        if (!seats_layout(w, rec)) {
            r.say(0, "does not load whole: no select can be saved until it does");
            break;
        }
    return r.print() ? Outcome::Warned : Outcome::Fine;
}

// The journal, where there is one: every line whole, and each pair of
// account and course that it covers as the selections hold it.
Outcome check_journal(bool selections_read) {
    const char *file = "journal.txt";
    std::string text;
    bool there = false;
    if (journal_text_of(text, there) != Loaded::Whole) {
        report("%s: cannot be read (not a regular file this user may read, or over 1 GiB)\n", file);
        return Outcome::Unreadable;
    }
    if (!there) {
        if (settings.journal) report("%s: missing: nothing journaled yet\n", file);
        return Outcome::Fine;
    }
    Report r{file, {}};
    for (auto &[line, what] : journal_faults(text))
        if (selections_read || what.compare(0, 8, "account ") != 0) r.say(line, what);
    return r.print() ? Outcome::Warned : Outcome::Fine;
}

// qxm.conf: whether it is there, reads, and lets an administrator sign in.
Outcome check_settings() {
    const char *file = settings_file().c_str();
    if (!present(file)) {
        report("%s: missing: no administrator can sign in (the banners show the default credits)\n", file);
        return Outcome::Warned;
    }
    std::string error;
    if (!load_settings(file, error)) {
        // "qxm.conf: line N: what" as "qxm.conf:N: what", a line at fault each
        const std::string prefix = std::string(file) + ": line ";
        if (error.compare(0, prefix.size(), prefix) != 0) {
            report("%s\n", error.c_str());
            return Outcome::Unreadable;
        }
        for (std::size_t at = 0, end; at < error.size(); at = end + 1) {
            end = std::min(error.find('\n', at), error.size());
            const std::string fault = error.substr(at + prefix.size(), end - at - prefix.size());
            const std::size_t colon = fault.find(':');
            report("%s:%s:%s\n", file, fault.substr(0, colon).c_str(), fault.substr(colon + 1).c_str());
            // A store line that names no store the program can open: the
            // screens refuse to start, and there are no records to check.
            no_store = no_store || fault.compare(colon + 1, 7, " store ") == 0;
        }
        return no_store ? Outcome::Unreadable : Outcome::Warned;
    }
    Report r{file, {}};
    for (const auto &[value, name] : {std::pair{&settings.admin_account, "admin_account"},
                                      std::pair{&settings.admin_password, "admin_password"}})
        if (value->empty()) r.say(0, std::string("no ") + name + ": no administrator can sign in");
    return r.print() ? Outcome::Warned : Outcome::Fine;
}

}  // namespace

int check_all() {
    int status = 0;
    locks_only_look();  // the check makes no lock file and writes none
    auto worst = [&](Outcome o) { status = std::max(status, o == Outcome::Unreadable ? 2 : o == Outcome::Warned ? 1 : 0); };
    worst(check_settings());  // first: qxm.conf may name a database, whose lists are always there
    if (no_store) return status;
    if (!present("class.txt") && !present("user.txt") && !present("choise.txt")) {
        report("%s: no data files (class.txt, user.txt, choise.txt): the wrong folder, or one not used yet; "
               "qxm -C DIR --check checks the folder DIR\n",
               platform::current_folder().empty() ? "." : from_system(platform::current_folder()).c_str());
    }

    std::map<int, int> courses, accounts;  // number -> the line of its first record
    bool courses_read = false, accounts_read = false;  // a selection is looked up in them only when they were read
    // A record's first field, a number that no other record may hold.
    auto held_once = [](Report &r, std::map<int, int> &first, const char *what) {
        return [&r, &first, what](const Token *rec) {
            int num = number(rec[0].text);
            if (!first.emplace(num, rec[0].line).second)
                r.say(rec[0].line, std::string(what) + " " + std::to_string(num) + " held twice (first on line " +
                                     std::to_string(first[num]) + ")");
        };
    };
    auto catalogue = [&](Report &r, std::string_view text) {
        if (text.empty()) r.say(0, "empty: no courses to choose from (the administrator adds them)");
        check_records(r, tokens(text), fields_of(course_layout), held_once(r, courses, "course number"));
    };
    auto accounts_file = [&](Report &r, std::string_view text) {
        check_records(r, tokens(text), fields_of(account_layout), held_once(r, accounts, "account number"));
    };
    auto selections_file = [&](Report &r, std::string_view text) {
        std::map<std::pair<int, int>, int> first;  // (account, course) -> the line of its first selection
        check_records(r, tokens(text), fields_of(selection_layout), [&](const Token *rec) {
            int account = number(rec[0].text), course = number(rec[1].text);
            if (accounts_read && !accounts.count(account))
                r.say(rec[0].line, "account " + std::to_string(account) + " is not in user.txt");
            if (courses_read && !courses.count(course))
                r.say(rec[1].line, "course " + std::to_string(course) + " is not in class.txt");
            auto [at, fresh] = first.emplace(std::pair{account, course}, rec[0].line);
            if (!fresh)
                r.say(rec[0].line, "account " + std::to_string(account) + " selected course " + std::to_string(course) +
                                     " again (first on line " + std::to_string(at->second) + ")");
        });
    };
    Outcome o = check_file("class.txt", List::Courses, read, class_unreadable, class_loaded,
                           "no courses to choose from (the administrator adds them)", true, catalogue);
    courses_read = o != Outcome::Unreadable;
    worst(o);
    o = check_file("user.txt", List::Accounts, Read, user_unreadable, user_loaded,
                   "no accounts yet (students register on the screens)", false, accounts_file);
    accounts_read = o != Outcome::Unreadable;
    worst(o);
    o = check_file("choise.txt", List::Selections, READ, choise_unreadable, choise_loaded, "no selections yet", false, selections_file);
    const bool selections_read = o != Outcome::Unreadable;
    worst(o);
    worst(check_seats(courses, courses_read));
    worst(check_journal(selections_read));
    if (lock_file_missing())
        report("qxm.lock: missing: the files were read without the lock (no session has changed them here yet, "
               "or it was deleted)\n");
    return status;
}
