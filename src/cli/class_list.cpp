// --class COURSE: who is in a course, in the order they selected it: the
// account and the full name, as a table in the locale's encoding.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/report.h"
#include "store/records.h"
#include "store/store.h"

int class_list(int course) {
    const bool whole = read() && Read() && READ();
    if (class_unreadable() || user_unreadable() || choise_unreadable()) return fail("a data file cannot be read; run qxm --check", 2);
    if (!whole) return fail("a data file does not load whole; run qxm --check", 1);
    if (!find_course(course)) return fail("no course " + std::to_string(course) + " in the catalogue", 1);
    const std::string name(t->name);
    std::map<int, const USER *> account;
    for (const USER *u = head; u; u = u->next) account.emplace(u->zhanghao, u);
    // Each account once, as --export counts a selection made twice.
    std::vector<std::vector<std::string>> rows{{std::get<0>(account_layout.fields).heading, std::get<2>(account_layout.fields).heading}};
    std::set<int> seen;
    for (const CHOISE *c = H; c; c = c->N) {
        if (c->num != course || !seen.insert(c->zhanghao).second) continue;
        auto u = account.find(c->zhanghao);
        rows.push_back({std::to_string(c->zhanghao), u == account.end() ? std::string() : std::string(u->second->name)});
    }
    const std::size_t n = rows.size() - 1;
    report("%d %s: %s student%s\n", course, shown(name).c_str(), std::to_string(n).c_str(), n == 1 ? "" : "s");
    put(stdout, table(rows));
    return 0;
}
