// The journal ("journal = on" in qxm.conf): a line for every change, and
// every refusal, that a student could dispute, written by the backend in the
// same locked step (or transaction) as the change, so that a stored change
// always has its line and no line claims a change that was not stored. The
// files keep it in journal.txt beside the data, a database in a table; the
// program only ever adds to it.
//
// A line is UTF-8, its fields separated by tabs, for grep, awk and a
// spreadsheet: the UTC time to the microsecond, the event, the account, the
// course, the outcome, where the session came from (SSH_CONNECTION's client
// address and port, else its terminal) and the system's user. A field
// without a value is "-". No line ever holds a password.
#pragma once
#include <string>
#include <string_view>
#include <vector>

enum class Saved;  // store.h

namespace journal {

// What happened. The names are the journal's, in the order of this list.
enum class Event {
    Register,       // a student registered an account
    SignIn,         // a student's sign-in
    Recover,        // password recovery
    Select,         // a course selected
    Drop,           // a course dropped
    AdminSignIn,    // the administrator's sign-in
    AddCourse,      // the administrator added a course
    ChangeCourse,   // ... changed one
    ImportCourses,  // --import-courses: the course of each line added or changed
    ResetPassword,  // --reset-password
    HashPasswords,  // --hash-passwords
    RemoveCourse,   // --remove-course
    Enroll,         // --enroll: a selection made for a student
    Unenroll,       // --unenroll
    Import,         // --import: the files moved into the database
};
// What it came to.
enum class Outcome {
    Done,
    Full,           // the course's seats are taken
    Closed,         // outside the selection period
    OverCeiling,    // the student's credits would pass max_credits
    Held,           // the course is selected already (a select), the number is taken (an add)
    NotHeld,        // the course is not selected (a drop), no such course or account
    NotSaved,       // nothing was written: a store that did not load whole, a write that failed, a lock kept too long
    WrongPassword,  // a sign-in or a recovery refused
    LockedOut,      // too many failed sign-ins
};
std::string_view name(Event e);
std::string_view name(Outcome o);
// What a change's outcome is in the journal: Refused as `refused` says.
Outcome outcome_of(Saved s, Outcome refused);

// A field as a line holds it: UTF-8, controls and tabs replaced, "-" for none.
std::string field(std::string_view gbk);

// One line, as the backends are given it. Account and course are as typed
// (GBK; anything but a number is written with its controls replaced).
struct Entry {
    Event event;
    std::string account;  // empty: none (a course added by the administrator)
    std::string course;   // empty: none
    Outcome outcome = Outcome::Done;
};

// Where this session came from and who runs it, taken once at the start,
// before the service forgets the caller's environment and ids (cli.cpp).
void note_origin();
struct Origin {
    std::string from;  // "203.0.113.7:52144", "[2001:db8::7]:52144", "/dev/pts/3", or "-"
    std::string user;  // the system's user who started the program, or "-"
    std::string address;  // the client's address alone ("203.0.113.7"), or empty: the sign-in limit counts by it
};
const Origin &origin();

// A line as the readers take it. `at` is as written, "2027-01-10T09:00:00.123456Z".
struct Line {
    std::string at, event, account, course, outcome, from, user;
    std::size_t line = 0;  // its line in the text read
};
// The line of an entry made now (with its line end).
std::string line_of(const Entry &e);
// The same at a given time, in microseconds since 1970 (UTC).
std::string line_at(const Entry &e, long long micros);
// The time now, in microseconds since 1970 (UTC).
long long now_micros();
// A time in microseconds since 1970 as a line holds it, in UTC
// ("2027-01-10T09:00:00.123456Z"), or in local time as --journal's table
// shows it ("2027-01-10 17:00:00.123456").
std::string time_text(long long micros, bool utc);
// A line's time as written, "2027-01-10T09:00:00.123456Z", as microseconds
// since 1970; LLONG_MIN when it is not one.
long long micros_of(const std::string &at);
// The first line of a new journal: the fields' names.
extern const char header[];
// A line read back: false for anything that is not a whole line of seven
// fields (a torn last line, the header).
bool parse_line(std::string_view text, Line &out);

// Every line of a journal's text in order, past the header; `torn` is the
// number of its last line when that was cut short (no line end), and so
// passed over; `bad` holds the numbers of the whole lines that are not the
// journal's.
struct Read {
    std::vector<Line> lines;
    std::size_t torn = 0;
    std::vector<std::size_t> bad;
};
Read read_text(std::string_view text);

}  // namespace journal
