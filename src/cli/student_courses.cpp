// --student ACCOUNT: a student's courses in the order selected, as "my
// courses" lists them, with their hours and credits and the totals, as a
// table in the locale's encoding.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/report.h"
#include "store/records.h"
#include "store/store.h"

int student_courses(int account) {
    const bool whole = read() && Read() && READ();
    if (class_unreadable() || user_unreadable() || choise_unreadable()) return fail("a data file cannot be read; run qxm --check", 2);
    if (!whole) return fail("a data file does not load whole; run qxm --check", 1);
    if (!find_account(account)) return fail("no account " + std::to_string(account), 1);
    const std::string name(temp->name);
    auto heading = [](const auto &field) { return std::string(field.heading); };
    std::vector<std::vector<std::string>> rows{{heading(std::get<0>(course_layout.fields)), heading(std::get<1>(course_layout.fields)),
                                                heading(std::get<3>(course_layout.fields)), heading(std::get<6>(course_layout.fields))}};
    // Every course of each number selected, each selection once, as
    // --export's list of students counts them.
    int count = 0, hours = 0, credits = 0;
    std::set<int> seen;
    for (const CHOISE *s = H; s; s = s->N) {
        if (s->zhanghao != account || !seen.insert(s->num).second) continue;
        bool found = false;
        for (const CLASS *c = h; c; c = c->n) {
            if (c->num != s->num) continue;
            found = true;
            rows.push_back({std::to_string(c->num), std::string(c->name), std::to_string(c->alltime), std::to_string(c->score)});
            ++count;
            hours += c->alltime;
            credits += c->score;
        }
        if (!found) rows.push_back({std::to_string(s->num), "（不在课程表中）", "", ""});
    }
    rows.push_back({"", "合计", std::to_string(hours), std::to_string(credits)});
    report("%d %s: %d course%s, %d credit%s\n", account, shown(name).c_str(), count, count == 1 ? "" : "s", credits,
           credits == 1 ? "" : "s");
    put(stdout, table(rows));
    return 0;
}
