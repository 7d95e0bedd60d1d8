// --enroll and --unenroll ACCOUNT COURSE: the administrator's override,
// which places a student in a course past its seats, the selection period
// and the credit ceiling (never in a course or for an account that is not
// there), and takes one out again. An enrolment is recorded as one, so that
// --check tells a course filled past its seats so from a fault.
#include <string>
#include <vector>

#include "cli/report.h"
#include "store/store.h"

namespace {

// "105 数据结构", or the number alone for a course not in the catalogue.
std::string course_named(int course) {
    if (courses_of({course}) && find_course(course)) return std::to_string(course) + " " + shown(t->name);
    return std::to_string(course);
}

}  // namespace

int enroll_student(int account, int course) {
    Missing missing;
    Saved s = enroll(account, course, missing);
    const std::string who = std::to_string(account), what = std::to_string(course);
    if (s == Saved::Refused && missing == Missing::Account) return fail("no account " + who + "; nobody enrolled", 1);
    if (s == Saved::Refused && missing == Missing::Course)
        return fail("no course " + what + " in the catalogue; nobody enrolled", 1);
    if (s == Saved::Refused) return fail("account " + who + " has selected course " + what + " already", 1);
    if (s != Saved::Done) return not_changed(s == Saved::Busy, "nobody enrolled");
    // What it came to: the course's selections against its seats.
    std::string taken;
    std::vector<SEATS> limits;
    if (seats(limits) == Loaded::Whole && READ())
        for (const SEATS &l : limits)
            if (l.num == course) {
                int n = 0;
                for (const CHOISE *c = H; c; c = c->N) n += c->num == course;
                taken = ": " + std::to_string(n) + " selection" + (n == 1 ? "" : "s") + " for its " + std::to_string(l.seats) + " seat" +
                        (l.seats == 1 ? "" : "s");
                break;
            }
    report("enrolled %s in %s%s\n", who.c_str(), course_named(course).c_str(), taken.c_str());
    return 0;
}

int unenroll_student(int account, int course) {
    Saved s = unenroll(account, course);
    const std::string who = std::to_string(account);
    if (s == Saved::Refused) return fail("account " + who + " has not selected course " + std::to_string(course), 1);
    if (s != Saved::Done) return not_changed(s == Saved::Busy, "nothing removed");
    report("unenrolled %s from %s\n", who.c_str(), course_named(course).c_str());
    return 0;
}
