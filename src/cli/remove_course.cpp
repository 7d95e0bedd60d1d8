// --remove-course N: a course taken out of the catalogue while students
// work, with its seats, its selections and its enrolments, in one step.
#include <string>

#include "cli/report.h"
#include "store/store.h"

int remove_course(int num) {
    Removed gone;
    Saved s = course_remove(num, gone);
    if (s == Saved::Refused) return fail("no course " + std::to_string(num) + " in the catalogue; nothing removed", 1);
    if (s != Saved::Done) return not_changed(s == Saved::Busy, "nothing removed");
    report("removed %d %s with %d selection%s\n", num, shown(gone.name).c_str(), gone.selections,
           gone.selections == 1 ? "" : "s");
    return 0;
}
