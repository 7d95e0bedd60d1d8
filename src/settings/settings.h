// The settings file qxm.conf: administrator credentials, the credits text,
// the store (the data files, or a PostgreSQL database), the rules of a
// registration day and the idle limit.
#pragma once
#include <string>
#include <string_view>

struct Settings {
    std::string admin_account;   // six digits, or empty when not configured
    std::string admin_password;  // a SHA-512 crypt hash ("$6$..."), or empty
    std::string credits;         // GBK
    std::string store = "";      // a libpq connection string naming the database, or empty for the files
    bool index = true;           // the data files' indexes are kept and used ("index = off": never)
    // The rules of a registration day, each absent unless set: the selection
    // period in local time, as yyyymmddhhmm (opens inclusive, closes
    // exclusive), and the most credits a student may select.
    long long opens = 0, closes = 0;
    int max_credits = -1;
    int idle_ms = -1;            // a key read left alone this long ends the session ("idle = 15", minutes); -1: never
    bool journal = false;        // every change and refusal a student could dispute is journaled ("journal = on")
    // Guessing limited: at most sign_in_limit failed sign-ins of an account
    // from one client address in sign_in_window minutes (0: no limit).
    int sign_in_limit = 0, sign_in_window = 15;
    bool recovery_by_administrator = false;  // "recovery = administrator": 找回密码 shows no password
    bool hashed_passwords = false;           // "passwords = hashed": user.txt keeps crypt hashes
    bool found = false;          // the settings file was there
};

extern Settings settings;

// Parses the text of a settings file. On a fault returns false and sets
// `error` to "line N: what is wrong", a line for each line at fault.
bool parse_settings(const std::string &text, Settings &out, std::string &error);

// parse_settings' faults, each line as "path: line N: what".
std::string faults_named(const std::string &path, const std::string &faults);

// Loads `path` into `settings`; a missing file keeps the defaults. On a fault
// returns false with a message naming the file and the line, a line each.
bool load_settings(const char *path, std::string &error);

// The rules of a registration day (opens, closes, max_credits) as the file
// that load_settings loaded holds them now: read again when its stamp says
// it changed. A file that does not parse, or cannot be read, leaves the last
// good rules in force; a file gone, none. The select and the drop call it
// inside their locked step (or transaction), through selection_open.
void refresh_rules();

// Whether selections may be made and dropped now, under the rules as
// qxm.conf holds them now (refresh_rules) and the clock, both read at every call.
bool selection_open();
// A time of the period (yyyymmddhhmm, local time) on the system's clock.
long long period_seconds(long long at);

// The settings' text with the line `key = value`: in place of the line that
// sets the key, else of its commented-out example ("#key = ..."), else at
// the end; in the text's own line end.
std::string with_setting(const std::string &text, const std::string &key, const std::string &value);

// Whether the typed account and password (GBK) are the administrator's.
bool admin_matches(const std::string &account, const std::string &password);
// Whether an administrator can sign in at all: both are set.
bool admin_configured();
// Whether a password field holds a crypt hash rather than the password:
// longer than any typed one (the form's 19 bytes) and of crypt's form.
bool password_hashed(std::string_view field);
// Whether the typed password (GBK) is the one a field keeps: the same bytes
// for a plain field, for a hashed one the same hash (compared in constant time).
bool password_matches(std::string_view field, const std::string &typed);
// The field that keeps a password hashed: libxcrypt's preferred method at
// the cost of password_cost (the Windows build: SHA-512 crypt); empty when
// the system cannot make one.
std::string password_hash(const std::string &typed);
// A new password for a student: ten letters and digits, none that reads as
// another, from the system's random source; empty when it has none.
std::string random_password();
// A SHA-512 crypt hash ("$6$", a random salt) of a password's UTF-8 text, as
// admin_password holds it; empty when the system cannot make one.
std::string admin_hash(const std::string &utf8_password);
