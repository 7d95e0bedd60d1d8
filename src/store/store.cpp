// The store as the screens see it: the lists, their lookups, and each load
// and change handed to the backend in use.
#include "store/store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>  // sleep_for (<chrono> itself holds a literal that GBK cannot spell)
#include <utility>

#include "settings/settings.h"
#include "store/fields.h"

// Passes loads and changes to a single backend and answers lookups by walking global linked lists
// that the loads fill. A load records its outcome per list and returns true only when it was
// whole; the unreadable queries consult that record later. Lookups leave their result in the
// list's global cursor, so the next lookup on the same list overwrites it. Changes return the
// backend's verdict without touching the recorded outcomes.
CLASS *h = nullptr, *t = nullptr, *p = nullptr;
USER *head = nullptr, *temp = nullptr, *P = nullptr;
CHOISE *H = nullptr, *T = nullptr, *Q = nullptr;

namespace {

std::unique_ptr<Backend> in_use;
// Indexed by List's enumerator order; starting as Whole keeps the unreadable queries false before
// any load.
Loaded last[3] = {Loaded::Whole, Loaded::Whole, Loaded::Whole};  // each list's last load

bool loaded(List which, Loaded outcome) {
    last[(int)which] = outcome;
    return outcome == Loaded::Whole;
}
// Partial is left out because the records before the fault are in the list and can be shown.
bool unreadable(List which) { return last[(int)which] == Loaded::Unreadable || last[(int)which] == Loaded::Busy; }

}  // namespace

Backend &backend() {
    if (!in_use) {  // a program that chose none: a fault of its own
        std::fputs("qxm: no store was chosen\n", stderr);
        std::abort();
    }
    return *in_use;
}
void use_backend(std::unique_ptr<Backend> b) { in_use = std::move(b); }

int find_course(int num) {
    for (t = h; t; t = t->n)
        if (t->num == num) return 1;
    return 0;
}
int find_account(int account) {
    for (temp = head; temp; temp = temp->next)
        if (temp->zhanghao == account) return 1;
    return 0;
}
int find_selection(int account, int num) {
    for (T = H; T; T = T->N)
        if (T->zhanghao == account && T->num == num) return 1;
    return 0;
}

// ---- course store ------------------------------------------------------

bool read() { return loaded(List::Courses, backend().courses(nullptr)); }
// An empty `nums` still passes a non-null pointer, so it does not ask for every course as read()
// does.
bool courses_of(const std::vector<int> &nums) { return loaded(List::Courses, backend().courses(&nums)); }
bool class_unreadable() { return unreadable(List::Courses); }
// Searches only what is loaded: after courses_of({3}), a 0 for course 5 does not prove the
// catalogue lacks it.
int bianhaocmp(const std::string &a) { return find_course(bianhua(a)); }
bool class_file_empty() { return backend().catalogue_empty(); }
Saved class_add(const NewCourse &c) { return backend().add_course(c); }
Saved class_change(const std::string &num, const CourseChange &c) { return backend().change_course(num, c); }

// ---- user store --------------------------------------------------------

bool Read() { return loaded(List::Accounts, backend().accounts(nullptr)); }
bool user_unreadable() { return unreadable(List::Accounts); }
int zhanghaocmp(const std::string &a) {
    const int v = bianhua(a);
    // The outcome is dropped here, so a 0 may also follow a failed load; user_unreadable() tells
    // an unreadable or busy store apart.
    loaded(List::Accounts, backend().accounts(&v));
    return find_account(v);
}
Saved user_add(const std::string &account, const std::string &password, const std::string &name) {
    return backend().add_account(account, password, name);
}

// ---- signing in --------------------------------------------------------

namespace {

// A failed sign-in costs the session a pause that doubles with each, so
// that one session cannot hammer at the count's lock.
SignIn paused(SignIn r) {
    static int failures = 0;
    const int seconds = 1 << std::min(failures++, 3);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return r;
}

// A sign-in of `key` under the limit, when one is set: the attempt counted
// before `check` runs, so that no more than the limit reach a check in a
// window however many sessions guess at once; a success forgets the count.
template <class Check>
SignIn limited(int key, Check check) {
    const int limit = settings.sign_in_limit;
    if (limit <= 0) return check();
    const std::string where = journal::origin().address;
    const Saved s = backend().count_attempt(key, where, limit, settings.sign_in_window * 60LL);
    if (s == Saved::Refused) return SignIn::TooMany;
    if (s != Saved::Done) return SignIn::Busy;
    const SignIn r = check();
    if (r == SignIn::Done) backend().clear_attempts(key, where);
    return r;
}

// With the journal on, the sign-in's line; then a failure's pause.
SignIn journaled(journal::Event event, const std::string &account, SignIn r) {
    if (settings.journal) {
        using O = journal::Outcome;
        const O o = r == SignIn::Done ? O::Done : r == SignIn::Wrong ? O::WrongPassword : r == SignIn::TooMany ? O::LockedOut : O::NotSaved;
        backend().journal({event, account, "", o});
    }
    const bool failed = r == SignIn::Wrong || r == SignIn::TooMany;
    return failed && settings.sign_in_limit > 0 ? paused(r) : r;
}

}  // namespace

SignIn sign_in(const std::string &account, const std::string &password) {
    const int key = bianhua(account);
    return journaled(journal::Event::SignIn, to_decimal(key), limited(key, [&] {
        const bool found = zhanghaocmp(account);
        if (user_unreadable()) return SignIn::Unreadable;
        if (!found) return SignIn::Wrong;
        const std::string field(temp->mima);
        if (!password_matches(field, password)) return SignIn::Wrong;
        // The first good sign-in of a plain password keeps its hash instead,
        // if the field is still that password.
        if (settings.hashed_passwords && !password_hashed(field)) {
            const std::string hash = password_hash(password);
            int count;
            if (!hash.empty()) backend().set_passwords({{key, field, hash}}, count, nullptr);
        }
        return SignIn::Done;
    }));
}

SignIn admin_sign_in(const std::string &account, const std::string &password) {
    if (!admin_configured()) return SignIn::Wrong;  // nobody can sign in: nothing to count
    return journaled(journal::Event::AdminSignIn, account,
                     limited(-1, [&] { return admin_matches(account, password) ? SignIn::Done : SignIn::Wrong; }));
}

void recovery_tried(const std::string &account, bool matched) {
    if (settings.journal)
        backend().journal({journal::Event::Recover, to_decimal(bianhua(account)), "",
                           matched ? journal::Outcome::Done : journal::Outcome::WrongPassword});
}

Saved reset_password(int account, const std::string &password) {
    const std::string now = settings.hashed_passwords ? password_hash(password) : password;
    if (now.empty()) return Saved::Failed;
    int count;
    const journal::Entry line{journal::Event::ResetPassword, to_decimal(account), "", journal::Outcome::NotHeld};
    return backend().set_passwords({{account, std::nullopt, now, true}}, count, &line);
}

Saved hash_passwords(int &count) {
    count = 0;
    if (!Read()) return user_unreadable() && last[(int)List::Accounts] == Loaded::Busy ? Saved::Busy : Saved::Failed;
    // Hashed before the locked step, which only puts them in.
    std::vector<PasswordChange> changes;
    std::set<std::pair<int, std::string_view>> seen;
    for (const USER *u = head; u; u = u->next) {
        if (password_hashed(u->mima) || !seen.insert({u->zhanghao, u->mima}).second) continue;
        const std::string plain(u->mima), hash = password_hash(plain);
        if (hash.empty()) return Saved::Failed;
        changes.push_back({u->zhanghao, plain, hash});
    }
    const journal::Entry line{journal::Event::HashPasswords, "", "", journal::Outcome::NotHeld};
    const Saved s = changes.empty() ? Saved::Refused : backend().set_passwords(changes, count, &line);
    return s == Saved::Refused ? Saved::Done : s;  // none left to hash
}

// ---- selection store ---------------------------------------------------

bool READ() { return loaded(List::Selections, backend().selections(nullptr)); }
bool selections_of(int x) { return loaded(List::Selections, backend().selections(&x)); }
bool choise_unreadable() { return unreadable(List::Selections); }
int classcmp(int x, const std::string &b) { return find_selection(x, bianhua(b)); }
// The period is looked at before the backend's step too, which looks again
// inside it (the rules may change while a session waits for its turn).
Saved choise_add(int x, const std::string &b) {
    if (selection_open()) return backend().add_selection(x, b);
    journal_note({journal::Event::Select, to_decimal(x), b, journal::Outcome::Closed});
    return Saved::Closed;
}
Saved choise_remove(int x, const std::string &b) {
    if (selection_open()) return backend().remove_selection(x, b);
    journal_note({journal::Event::Drop, to_decimal(x), b, journal::Outcome::Closed});
    return Saved::Closed;
}
void journal_note(const journal::Entry &e) {
    if (settings.journal) backend().journal(e);
}
Loaded journal_text_of(std::string &text, bool &there) { return backend().journal_text(text, there); }
Loaded seats(std::vector<SEATS> &out) { return backend().seats(out); }
Loaded seats_file(std::string &text, bool &there) { return backend().seats_file(text, there); }

// ---- the registrar's desk ----------------------------------------------

Saved course_remove(int num, Removed &out) { return backend().remove_course(num, out); }
Saved enroll(int x, int v, Missing &missing) { return backend().enroll(x, v, missing); }
Saved unenroll(int x, int v) { return backend().unenroll(x, v); }
Loaded overrides(std::vector<CHOISE> &out) { return backend().overrides(out); }

// ---- what the check and the benchmarks ask -----------------------------

std::string_view class_loaded() { return backend().text(List::Courses); }
std::string_view user_loaded() { return backend().text(List::Accounts); }
std::string_view choise_loaded() { return backend().text(List::Selections); }
FileEncoding encoding_of(List which) { return backend().encoding(which); }
void forget_loads() { backend().forget(); }
