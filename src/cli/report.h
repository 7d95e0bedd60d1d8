// What the command line's reports share: how they fail, a data file's GBK
// text as the UTF-8 they are made of, and the way out to the system, in the
// encoding it reads there.
#pragma once
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Prints "qxm: message" on stderr; returns `status`.
int fail(const std::string &message, int status);
// Prints a report's UTF-8 text, formatted as by printf, on stdout. On POSIX
// it goes out in the locale's encoding, as the screens do (GBK in a GBK
// locale; what the locale cannot hold as '?'); on Windows a console takes it
// as UTF-16 (WriteConsoleW), a file or a pipe as UTF-8.
[[gnu::format(printf, 1, 2)]] void report(const char *format, ...);
// The same for any text on stdout or stderr.
void put(std::FILE *to, const std::string &utf8);
// A command-line argument or a folder's name as UTF-8, for a report: on
// POSIX from the locale's encoding; on Windows they are UTF-8 already.
std::string from_system(const std::string &name);
// Why a file given to read cannot be read, naming the account that reads it
// (the service account, under the set-user-ID service): "cannot be read
// (not a regular file that the account 'qxm' may read, or over 1 GiB)".
std::string unreadable_by_reader();
// The status a report ends with: `status`, or 2 when what it wrote did not
// all get out (a full disk, a closed pipe), said on stderr where it can be.
int finish(int status);
// A data file's GBK text as UTF-8, a character at a time. For the report
// (`escape`) a control byte or a byte that is not GBK is written as \xNN;
// otherwise such a byte becomes U+FFFD and control bytes stay.
std::string as_utf8(std::string_view gbk, bool escape);
std::string shown(std::string_view gbk);  // as_utf8 for the report

// A table of GBK cells as a report's UTF-8 text, a line a row: each column
// as wide as its widest cell on screen (a GBK byte is a column), two blanks
// between, nothing after the last.
std::string table(const std::vector<std::vector<std::string>> &rows);
// A change the store could not make (`busy`: kept locked too long; else not
// read whole, or not written), said with what was not done (`nothing`:
// "nothing removed"); status 2.
int not_changed(bool busy, const std::string &nothing);

// --check: every problem in qxm.conf and the data files; the exit status.
int check_all();
// --export DIR: the class lists as CSV; the exit status.
int export_lists(const std::string &dir);
// --import-courses FILE: a spreadsheet's courses into the catalogue; the exit status.
int import_courses(const std::string &file);
// --journal: the journal's events that match every filter given, as a
// table in the order of their times; the exit status (1: none matched).
struct JournalFilter {
    std::string account, course;  // as typed; numbers compare by value
    long long since = LLONG_MIN, until = LLONG_MAX;  // microseconds since 1970, UTC: since <= time < until
};
int journal_report(const JournalFilter &f);
// A time of --since and --until: local time as "2027-01-10", "2027-01-10 09:00"
// or "2027-01-10 09:00:30", or the journal's own UTC form ending in "Z".
bool journal_time(const std::string &text, long long &micros);
// What the check says of the journal's text against the selections loaded
// (H): each fault with its line (0: the file as a whole).
std::vector<std::pair<int, std::string>> journal_faults(std::string_view text);
// --import FROM and --dump TO: the data files into the database, and out.
int import_files(const std::string &from);
int dump_files(const std::string &to);
// The registrar's desk: --remove-course N, --enroll and --unenroll ACCOUNT
// COURSE, --class COURSE, --student ACCOUNT, --watch; the exit status.
int remove_course(int num);
int enroll_student(int account, int course);
int unenroll_student(int account, int course);
int class_list(int course);
int student_courses(int account);
int watch();
// --reset-password ACCOUNT: a new random password, printed once; the exit status.
int reset_password_of(const std::string &account);
// --hash-passwords: every plain password replaced by its hash; the exit status.
int hash_all_passwords();
// --set-admin: asks for the administrator's account and password and writes
// them into the settings file at `path`; the exit status.
int set_administrator(const std::string &path);
