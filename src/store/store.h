// The store: the course catalogue, the accounts and the selections, as the
// screens see them. Loads fill the lists of m.h; lookups walk them and leave
// the list's cursor on what they found; changes succeed or say why not.
// Behind these functions one backend keeps the records (the three files of
// the data folder unless qxm.conf names another); the screens do not know
// which. Every change that depends on a lookup is one step in the backend:
// the lookup repeated and the write done so that no other session comes
// between them.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/journal.h"
#include "store/m.h"
#include "text/marked.h"

// What a change came to.
enum class Saved {
    Done,
    Refused,  // the lookup, repeated inside the change, said no
    Busy,     // another session kept the store locked too long: nothing written
    Failed,   // nothing was written: the records did not load whole, or the write failed
    // The rules of a registration day, each absent unless configured:
    Closed,       // outside the selection period (qxm.conf's opens and closes)
    Full,         // the course's selections fill its seats (seats.txt)
    OverCeiling,  // the student's credits would pass max_credits
};

// What a load came to.
enum class Loaded {
    Whole,       // every record there is (none, when there are none)
    Partial,     // a fault stopped the load: the records before it
    Unreadable,  // the records are there but cannot be read: none
    Busy,        // another session kept the store locked too long: none
};

// ---- course store ------------------------------------------------------

// Loads every course into the course list (h, p); whether it loaded whole.
bool read();
// Loads into the list at least every course of each of those numbers (a
// hand-edited catalogue may hold a number twice), in catalogue order: what a
// student's screens need. Whether the courses it read loaded whole.
bool courses_of(const std::vector<int> &nums);
// Whether the last load of the courses could not read them (not a regular
// file, no permission, far too large, or kept locked by a session that
// hangs): screens say so rather than show an empty list.
bool class_unreadable();
// 1 with t on the first course of that number, else 0 with t null.
int bianhaocmp(const std::string &a);
// Whether the catalogue holds nothing at all.
bool class_file_empty();

// A new course as the administrator typed it, kept as typed.
struct NewCourse {
    std::string num, name, nature, total, lecture, lab, credit, date;
};
// Refused: the number is taken.
Saved class_add(const NewCourse &c);

// The new values of a changed course; the total follows from the hours.
struct CourseChange {
    std::string name;
    int classtime = 0, practicetime = 0, score = 0;
    std::string time;
};
// Refused: no course has that number. The course is kept in plain decimal.
Saved class_change(const std::string &num, const CourseChange &c);

// ---- user store --------------------------------------------------------

bool Read();  // every account into the user list (head, P)
bool user_unreadable();
// Loads the account of that number; 1 with temp on it, else 0 with temp null.
int zhanghaocmp(const std::string &a);
// Refused: the number is taken.
Saved user_add(const std::string &account, const std::string &password, const std::string &name);

// ---- signing in --------------------------------------------------------

// What a sign-in came to.
enum class SignIn {
    Done,        // the password is the account's
    Wrong,       // no such account, or another password
    TooMany,     // past the sign-in limit: refused, whatever the password, for the rest of the window
    Unreadable,  // the accounts could not be read
    Busy,        // the count of failures could not be had: nothing was checked
};
// A student's sign-in: the password checked (a hashed field with crypt);
// with sign_in_limit, counted per account and client address, and each
// failure in the session paused for (1 s, 2 s, 4 s, up to 8 s); with
// passwords = hashed, a plain field becomes its hash.
SignIn sign_in(const std::string &account, const std::string &password);
// The administrator's, limited the same way. With the journal on, each
// sign-in has its line (after its count's step: a sign-in changes no record).
SignIn admin_sign_in(const std::string &account, const std::string &password);
// With the journal on, a recovery's line: whether the account and name matched.
void recovery_tried(const std::string &account, bool matched);
// Account's password set to `password` (its hash, with passwords = hashed),
// and its sign-in failures forgotten, so that a lock-out ends with it;
// Refused: there is no such account.
Saved reset_password(int account, const std::string &password);
// Every plain password replaced by its hash; `count` how many.
Saved hash_passwords(int &count);

// ---- selection store ---------------------------------------------------

bool READ();  // every selection into the selection list (H, Q)
// Loads at least account x's selections into the list, in their order.
bool selections_of(int x);
bool choise_unreadable();
// 1 with T on the first selection of account x and course b, else 0 with T null.
int classcmp(int x, const std::string &b);
// Refused: account x has selected course b already; then Closed, Full,
// OverCeiling, in that order. Kept as typed.
Saved choise_add(int x, const std::string &b);
// Refused: account x has not selected course b; then Closed. Removes the
// first such selection, and an enrolment of the pair with it (as unenroll).
Saved choise_remove(int x, const std::string &b);

// With the journal on, a line for an outcome that the screens decided on
// their own lookup (a course selected already, say): nothing changed.
void journal_note(const journal::Entry &e);
// The journal as its file holds it (Backend::journal_text).
Loaded journal_text_of(std::string &text, bool &there);

// ---- seats and the imported catalogue ----------------------------------

// Every course's seats, in the order of seats.txt (none: no limits);
// Partial with the records before a fault.
Loaded seats(std::vector<SEATS> &out);
// seats.txt's bytes (for the dump); `there` false when there is none.
Loaded seats_file(std::string &text, bool &there);

// A course of a list imported from a spreadsheet: its texts as the add-course
// form takes them, checked as it checks them, and its seats (nullopt: no
// limit), taken only when the list has a seats column.
struct ImportedCourse {
    NewCourse course;
    std::optional<int> seats;
};
// What an import did: the numbers added and changed, in the list's order.
struct Imported {
    std::vector<int> added, changed;
};

// ---- the registrar's desk ----------------------------------------------

// What a course's removal took with it.
struct Removed {
    std::string name;    // the course's name (GBK), the first of its number
    int selections = 0;  // the selections that went with it
};
// Refused: no course has that number. Else every course of the number, its
// seats, its selections and its enrolments go, in one step.
Saved course_remove(int num, Removed &out);
// What an enrolment's lookup did not find.
enum class Missing { Nothing, Account, Course };
// The administrator's enrolment of account x in course v, past its seats,
// the period and the ceiling, recorded as an enrolment (overrides.txt) in
// the same step. Refused: x has selected v already, or `missing` says what
// is not there.
Saved enroll(int x, int v, Missing &missing);
// The first selection of account x and course v removed, and its record as
// an enrolment with it; outside the period too. Refused: there is none.
Saved unenroll(int x, int v);
// The administrator's enrolments, in the order they were made: a record
// names a selection only while the account holds the course (one left by
// a session killed in its step names none).
Loaded overrides(std::vector<CHOISE> &out);

// ---- opening a store on a server ---------------------------------------

// What a store on a server waits for at its start, said once it has waited
// waiting_after_ms: the server to answer at all, or, the connection taken,
// to let the session in (behind a crowd of sessions starting at once).
enum class Waiting { Answer, LetIn };
inline constexpr int waiting_after_ms = 1500;

// ---- the backend -------------------------------------------------------

// A password field to be changed (the hash of a plain one, a reset).
struct PasswordChange {
    int account = 0;
    std::optional<std::string> was;
    std::string now;
    bool unlock = false;  // a reset's: the account's sign-in failures, from every address, forgotten
};
// How many addresses' worth of failures lock an account out from all of them.
constexpr int all_addresses = 5;

enum class List { Courses, Accounts, Selections };

// A file in GBK, or in UTF-8 behind a byte-order mark; a refusal made it unreadable.
struct FileEncoding {
    bool marked = false;
    Refusal refusal;
};

// What keeps the records. A load fills its list (courses h..p, accounts
// head..P, selections H..Q) with records whose texts stay valid until the
// backend's next load of that list. `only` null: every record; else at
// least the first record of each of those keys, in store order.
struct Backend {
    virtual ~Backend() = default;
    virtual Loaded courses(const std::vector<int> *only) = 0;
    virtual Loaded accounts(const int *only) = 0;
    virtual Loaded selections(const int *only) = 0;
    virtual bool catalogue_empty() = 0;
    virtual Saved add_course(const NewCourse &c) = 0;
    virtual Saved change_course(const std::string &num, const CourseChange &c) = 0;
    virtual Saved add_account(const std::string &account, const std::string &password, const std::string &name) = 0;
    virtual Saved add_selection(int account, const std::string &course) = 0;
    virtual Saved remove_selection(int account, const std::string &course) = 0;
    virtual Loaded seats(std::vector<SEATS> &out) = 0;
    // seats.txt as its file holds it (`there` false: there is none).
    virtual Loaded seats_file(std::string &text, bool &there) = 0;
    // One step under the store's exclusive lock: a course of a new number is
    // added as given, one of a number there is changed in place (the first
    // of that number), and with `seats_column` each one's seats are set.
    virtual Saved import_courses(const std::vector<ImportedCourse> &list, bool seats_column, Imported &out) = 0;
    // The registrar's desk (course_remove, enroll, unenroll, overrides above),
    // each change one step under the locks it needs, or one transaction.
    virtual Saved remove_course(int num, Removed &out) = 0;
    virtual Saved enroll(int account, int course, Missing &missing) = 0;
    virtual Saved unenroll(int account, int course) = 0;
    virtual Loaded overrides(std::vector<CHOISE> &out) = 0;
    // The sign-in limit: one more attempt of `key` (an account number, or
    // -1 for the administrator) from `address` counted, in one locked step
    // with the lookup of the count: Refused, counting nothing, when the key
    // has `limit` failures from that address in the last `window_s`
    // seconds, or `limit` times all_addresses from every address.
    virtual Saved count_attempt(int key, const std::string &address, int limit, long long window_s) = 0;
    // The attempts of `key` from `address` forgotten (it signed in).
    virtual Saved clear_attempts(int key, const std::string &address) = 0;
    // In one locked step, each change's account's password field set to
    // `now` where it is still `was` (every record of the number), or, with
    // no `was`, on the first record of the number; `count` how many were
    // set, Refused when none was. With `line` and the journal on, its line in
    // the same step (its outcome: what Refused stands for); with `unlock`,
    // the account's count of failures goes in that step too.
    virtual Saved set_passwords(const std::vector<PasswordChange> &changes, int &count, const journal::Entry *line) = 0;
    // How many sessions are open now, a session killed no longer among
    // them; -1 where the backend cannot say.
    virtual int sessions() { return -1; }
    // The records of the last whole load of a list as its file holds them:
    // the file's own bytes, faults and all, for the files (as GBK, for a
    // file in UTF-8 behind a mark); the records written out in the file's
    // format for another backend. The check reads it.
    virtual std::string_view text(List which) = 0;
    // How the last load found the list's file written (text/marked.h); a
    // backend without files has nothing to say.
    virtual FileEncoding encoding(List) { return {}; }
    // The next loads read the records afresh, changed or not.
    virtual void forget() = 0;
    // Why the last load of a list was not whole, in the backend's own words;
    // empty when the check's words for a file say it.
    virtual std::string why_not_loaded(List) { return {}; }
    // With the journal on (store/journal.h): a line on its own, for an
    // outcome that no change of the backend's goes with. Every change of the
    // backend writes its own line, in its step.
    virtual void journal(const journal::Entry &e) = 0;
    // The journal's lines as its file holds them (journal.txt's bytes, or
    // the table's rows written out so), `there` false when there is none.
    virtual Loaded journal_text(std::string &text, bool &there) = 0;
};

// The walks of the lookups, on the lists as loaded (the backends repeat a
// lookup inside a change with them): 1 with the list's cursor on the first
// record of that key, else 0 with the cursor null.
int find_course(int num);
int find_account(int account);
int find_selection(int account, int num);

// The backend in use, as chosen by whoever started the program (the files:
// store/files_backend.h).
Backend &backend();
void use_backend(std::unique_ptr<Backend> b);

// The records of the last load of a list as its file holds them.
std::string_view class_loaded();
std::string_view user_loaded();
std::string_view choise_loaded();
FileEncoding encoding_of(List which);
// The next loads read the records afresh (the benchmarks measure the parsers with it).
void forget_loads();

// The file backend's parsers on a text of their own (tests and fuzzers):
// the list as a load of that file's bytes would give it; whether it loaded whole.
bool class_load_text(std::string_view text);
bool user_load_text(std::string_view text);
bool choise_load_text(std::string_view text);
