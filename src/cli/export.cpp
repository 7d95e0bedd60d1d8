// --export DIR: the class lists as CSV for a spreadsheet (UTF-8 with a
// byte-order mark, CR LF, RFC 4180 quoting).
#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#endif

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli/report.h"
#include "files/write.h"
#include "store/records.h"
#include "store/store.h"

namespace {

#ifdef _WIN32
int make_folder(const char *path) { return _mkdir(path); }
#else
int make_folder(const char *path) { return mkdir(path, 0755); }
#endif

// One CSV field, UTF-8, quoted where RFC 4180 asks for it.
std::string csv(std::string_view gbk) {
    std::string utf8 = as_utf8(gbk, false);
    if (utf8.find_first_of(",\"\r\n") == std::string::npos) return utf8;
    std::string quoted = "\"";
    for (char ch : utf8) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return quoted + "\"";
}

std::string csv_row(const std::vector<std::string> &fields) {
    std::string row;
    for (std::size_t i = 0; i < fields.size(); ++i) row += (i ? "," : "") + fields[i];
    return row + "\r\n";
}

std::string csv_number(int v) { return std::to_string(v); }

}  // namespace

int export_lists(const std::string &dir) {
    bool courses_whole = read(), users_whole = Read(), selections_whole = READ();  // each one loads
    bool whole = courses_whole && users_whole && selections_whole;
    if (class_unreadable() || user_unreadable() || choise_unreadable())
        return fail("a data file cannot be read; run qxm --check", 2);
    if (!whole) return fail("a data file does not load whole; run qxm --check", 1);
    std::map<int, int> taken;
    std::map<int, const CLASS *> course;
    std::map<int, const USER *> account;
    for (const CHOISE *c = H; c; c = c->N) ++taken[c->num];
    for (const CLASS *c = h; c; c = c->n) course.emplace(c->num, c);
    for (const USER *u = head; u; u = u->next) account.emplace(u->zhanghao, u);

    const std::string bom = "\xef\xbb\xbf";
    std::vector<std::string> heading;
    course_layout.each([&](const auto &f) { heading.push_back(csv(f.heading)); });
    heading.push_back(csv("选课人数"));
    std::string courses = bom + csv_row(heading);
    for (const CLASS *c = h; c; c = c->n) {
        std::vector<std::string> row;
        course_layout.each([&](const auto &f) {
            if constexpr (std::decay_t<decltype(f)>::number)
                row.push_back(csv_number(c->*f.member));
            else
                row.push_back(csv(c->*f.member));
        });
        row.push_back(csv_number(taken[c->num]));
        courses += csv_row(row);
    }
    std::string selections = bom + csv_row({csv("课程编号"), csv("课程名称"), csv("账号"), csv("真实姓名")});
    for (const CHOISE *s = H; s; s = s->N) {
        auto c = course.find(s->num);
        auto u = account.find(s->zhanghao);
        selections += csv_row({csv_number(s->num), c == course.end() ? "" : csv(c->second->name),
                               csv_number(s->zhanghao), u == account.end() ? "" : csv(u->second->name)});
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 && make_folder(dir.c_str()) != 0)
        return fail("cannot make the folder '" + from_system(dir) + "': " + std::strerror(errno), 2);
    for (const auto &[name, text] : {std::pair{"/courses.csv", &courses}, std::pair{"/selections.csv", &selections}})
        if (!replace_file((dir + name).c_str(), *text)) return fail("cannot write " + from_system(dir + name), 2);
    return 0;
}

