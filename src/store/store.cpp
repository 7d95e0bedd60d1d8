// The store as the screens see it: the lists, their lookups, and each load
// and change handed to the backend in use.
#include "store/store.h"

#include <cstdio>
#include <cstdlib>

#include "settings/settings.h"
#include "store/fields.h"

CLASS *h = nullptr, *t = nullptr, *p = nullptr;
USER *head = nullptr, *temp = nullptr, *P = nullptr;
CHOISE *H = nullptr, *T = nullptr, *Q = nullptr;

namespace {

std::unique_ptr<Backend> in_use;
Loaded last[3] = {Loaded::Whole, Loaded::Whole, Loaded::Whole};  // each list's last load

bool loaded(List which, Loaded outcome) {
    last[(int)which] = outcome;
    return outcome == Loaded::Whole;
}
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
bool courses_of(const std::vector<int> &nums) { return loaded(List::Courses, backend().courses(&nums)); }
bool class_unreadable() { return unreadable(List::Courses); }
int bianhaocmp(const std::string &a) { return find_course(bianhua(a)); }
bool class_file_empty() { return backend().catalogue_empty(); }
Saved class_add(const NewCourse &c) { return backend().add_course(c); }
Saved class_change(const std::string &num, const CourseChange &c) { return backend().change_course(num, c); }

// ---- user store --------------------------------------------------------

bool Read() { return loaded(List::Accounts, backend().accounts(nullptr)); }
bool user_unreadable() { return unreadable(List::Accounts); }
int zhanghaocmp(const std::string &a) {
    const int v = bianhua(a);
    loaded(List::Accounts, backend().accounts(&v));
    return find_account(v);
}
Saved user_add(const std::string &account, const std::string &password, const std::string &name) {
    return backend().add_account(account, password, name);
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
