// --export DIR: the class lists for a registrar's spreadsheet: the courses,
// the selections, and the students with their courses, hours and credits.
// Each list is a CSV file (UTF-8 with a byte-order mark, CR LF, RFC 4180
// quoting) and a sheet of one workbook, DIR/lists.xlsx, whose cells are all
// text, so that 007 or 2020.10 shows as the files hold it.
#include <sys/stat.h>
#ifdef QXM_XLSX
#include <dlfcn.h>
#include <xlsxwriter.h>

#include <filesystem>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/report.h"
#include "files/load.h"
#include "files/platform.h"
#include "files/service.h"
#include "files/write.h"
#include "store/records.h"
#include "store/store.h"

namespace {

// One cell of a list: a text (GBK, as the files hold it) or a number.
struct Cell {
    std::string text;
    bool number = false;
};
Cell number_cell(int v) { return {std::to_string(v), true}; }
Cell text_cell(std::string_view gbk) { return {std::string(gbk)}; }

// One list: its file, its sheet's name, its heading and its rows (GBK).
struct Sheet {
    const char *file, *sheet;
    std::vector<std::string> heading;
    std::vector<std::vector<Cell>> rows;
};

// A text that a spreadsheet would take for a formula: it begins with one of
// the characters that start one (OWASP's list for CSV injection).
bool formula_like(std::string_view utf8) { return !utf8.empty() && std::strchr("=+-@\t\r", utf8[0]); }

// One CSV field, UTF-8, quoted where RFC 4180 asks for it. A formula-like
// text is defused as OWASP says: a ' before it, and the field quoted.
std::string csv(const Cell &cell) {
    if (cell.number) return cell.text;
    std::string utf8 = as_utf8(cell.text, false);
    bool defuse = formula_like(utf8);
    if (defuse) utf8.insert(0, "'");
    if (!defuse && utf8.find_first_of(",\"\r\n") == std::string::npos) return utf8;
    std::string quoted = "\"";
    for (char ch : utf8) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return quoted + "\"";
}

std::string csv_file(const Sheet &list) {
    std::string out = "\xef\xbb\xbf";
    auto row = [&](const std::vector<Cell> &cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + csv(cells[i]);
        out += "\r\n";
    };
    std::vector<Cell> heading;
    for (const auto &h : list.heading) heading.push_back(text_cell(h));
    row(heading);
    for (const auto &r : list.rows) row(r);
    return out;
}

#ifdef QXM_XLSX
// libxlsxwriter, loaded for an export alone (see CMakeLists.txt).
#define QXM_XLSX_FUNCTIONS(X)                                                                                  \
    X(workbook_new_opt) X(workbook_add_format) X(format_set_bold) X(format_set_num_format)                     \
    X(workbook_add_worksheet) X(worksheet_write_string) X(worksheet_set_column) X(worksheet_freeze_panes)      \
    X(worksheet_autofilter) X(workbook_close)
struct Xlsx {
#define QXM_XLSX_POINTER(f) decltype(&::f) f;
    QXM_XLSX_FUNCTIONS(QXM_XLSX_POINTER)
#undef QXM_XLSX_POINTER
};

// The functions; null with `error` saying why when the library is not there.
const Xlsx *xlsx(std::string &error) {
    static Xlsx functions;
    static std::string failed;
    static bool tried = false;
    if (!tried) {
        tried = true;
        void *lib = dlopen(QXM_XLSXWRITER_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!lib) failed = dlerror();
#define QXM_XLSX_LOAD(f) \
        if (lib && failed.empty() && !(functions.f = (decltype(&::f))dlsym(lib, #f))) failed = "no " #f " in " QXM_XLSXWRITER_SONAME;
        QXM_XLSX_FUNCTIONS(QXM_XLSX_LOAD)
#undef QXM_XLSX_LOAD
    }
    if (failed.empty()) return &functions;
    error = "the workbook library " QXM_XLSXWRITER_SONAME " cannot be loaded: " + failed;
    return nullptr;
}

// The workbook's bytes: a sheet a list, every cell text, the heading bold
// and frozen, filters on it, each column as wide as its widest text (a GBK
// byte is a column on screen, as a Chinese character is two). False when
// libxlsxwriter could not write it, with `error` when it is not there.
bool workbook(const std::vector<Sheet> &lists, std::string &bytes, std::string &error) {
    const Xlsx *x = xlsx(error);
    if (!x) return false;
    const char *base = std::getenv("TMPDIR");
    std::string tmp = (base && *base ? std::string(base) : std::string("/tmp")) + "/qxm-export-XXXXXX";
    if (!mkdtemp(tmp.data())) return false;  // a folder of our own: nobody else's link is followed
    const std::string path = tmp + "/lists.xlsx";
    lxw_workbook_options options{};
    options.tmpdir = tmp.data();
    lxw_workbook *book = x->workbook_new_opt(path.c_str(), &options);
    bool ok = book != nullptr;
    if (ok) {
        lxw_format *bold = x->workbook_add_format(book);
        x->format_set_bold(bold);
        lxw_format *text = x->workbook_add_format(book);
        x->format_set_num_format(text, "@");  // text, should a user type into the cell
        for (const Sheet &list : lists) {
            lxw_worksheet *sheet = x->workbook_add_worksheet(book, as_utf8(list.sheet, false).c_str());
            if (!sheet) {
                ok = false;
                break;
            }
            std::vector<std::size_t> width(list.heading.size(), 0);
            auto put = [&](lxw_row_t r, lxw_col_t c, const std::string &gbk, lxw_format *f) {
                width[c] = std::max(width[c], gbk.size());
                ok = x->worksheet_write_string(sheet, r, c, as_utf8(gbk, false).c_str(), f) == LXW_NO_ERROR && ok;
            };
            for (std::size_t c = 0; c < list.heading.size(); ++c) put(0, (lxw_col_t)c, list.heading[c], bold);
            for (std::size_t r = 0; r < list.rows.size(); ++r)
                for (std::size_t c = 0; c < list.rows[r].size(); ++c)
                    put((lxw_row_t)(r + 1), (lxw_col_t)c, list.rows[r][c].text, text);
            for (std::size_t c = 0; c < width.size(); ++c)
                x->worksheet_set_column(sheet, (lxw_col_t)c, (lxw_col_t)c, (double)std::min<std::size_t>(width[c] + 2, 80),
                                     nullptr);
            x->worksheet_freeze_panes(sheet, 1, 0);
            x->worksheet_autofilter(sheet, 0, 0, (lxw_row_t)list.rows.size(), (lxw_col_t)(list.heading.size() - 1));
        }
        ok = x->workbook_close(book) == LXW_NO_ERROR && ok;
    }
    Text read_back;
    ok = ok && load_file(path.c_str(), read_back) == Load::Whole;
    if (ok) bytes.assign(read_back.view());
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    return ok;
}
#endif

}  // namespace

int export_lists(const std::string &dir) {
    bool courses_whole = read(), users_whole = Read(), selections_whole = READ();  // each one loads
    bool whole = courses_whole && users_whole && selections_whole;
    if (class_unreadable() || user_unreadable() || choise_unreadable())
        return fail("a data file cannot be read; run qxm --check", 2);
    if (!whole) return fail("a data file does not load whole; run qxm --check", 1);

    // Each selection once, in file order: a repeat is counted once, and said.
    std::vector<const CHOISE *> chosen;
    std::set<std::pair<int, int>> seen;
    for (const CHOISE *s = H; s; s = s->N) {
        if (seen.emplace(s->zhanghao, s->num).second) {
            chosen.push_back(s);
        } else {
            fail("choise.txt: account " + std::to_string(s->zhanghao) + " selected course " + std::to_string(s->num) +
                     " more than once; counted once (qxm --check gives the lines)",
                 0);
        }
    }
    std::map<int, int> taken;
    std::multimap<int, const CLASS *> courses_of_number;  // in catalogue order within a number
    std::map<int, const USER *> account;
    for (const CHOISE *s : chosen) ++taken[s->num];
    for (const CLASS *c = h; c; c = c->n) courses_of_number.emplace(c->num, c);
    for (const USER *u = head; u; u = u->next) account.emplace(u->zhanghao, u);
    auto first_course = [&](int num) {
        auto c = courses_of_number.find(num);
        return c == courses_of_number.end() ? nullptr : c->second;
    };

    // Where seats are set, each course's seats and the seats left (none for
    // a course without a limit); the import reads the seats back.
    std::vector<SEATS> limits;
    Loaded seats_loaded = seats(limits);
    if (seats_loaded == Loaded::Unreadable || seats_loaded == Loaded::Busy) return fail("seats.txt cannot be read; run qxm --check", 2);
    if (seats_loaded != Loaded::Whole) return fail("seats.txt does not load whole; run qxm --check", 1);
    std::map<int, int> seats_of;
    for (const SEATS &s : limits) seats_of.emplace(s.num, s.seats);
    Sheet courses{"courses.csv", "课程", {}, {}};
    course_layout.each([&](const auto &f) { courses.heading.push_back(f.heading); });
    courses.heading.push_back("选课人数");
    if (!limits.empty()) courses.heading.insert(courses.heading.end(), {std::get<1>(seats_layout.fields).heading, "剩余名额"});
    for (const CLASS *c = h; c; c = c->n) {
        std::vector<Cell> row;
        course_layout.each([&](const auto &f) {
            if constexpr (std::decay_t<decltype(f)>::number)
                row.push_back(number_cell(c->*f.member));
            else
                row.push_back(text_cell(c->*f.member));
        });
        row.push_back(number_cell(taken[c->num]));
        if (!limits.empty()) {
            auto limit = seats_of.find(c->num);
            if (limit == seats_of.end()) {
                row.insert(row.end(), {text_cell(""), text_cell("")});
            } else {
                row.push_back(number_cell(limit->second));
                row.push_back(number_cell(std::max(0, limit->second - taken[c->num])));
            }
        }
        courses.rows.push_back(row);
    }

    Sheet selections{"selections.csv", "选课", {"课程编号", "课程名称", "账号", "真实姓名"}, {}};
    for (const CHOISE *s : chosen) {
        const CLASS *c = first_course(s->num);
        auto u = account.find(s->zhanghao);
        selections.rows.push_back({number_cell(s->num), text_cell(c ? c->name : ""), number_cell(s->zhanghao),
                                   text_cell(u == account.end() ? "" : u->second->name)});
    }

    // Every account in user.txt order, then any account that selected
    // courses without being there; a student's courses as "my courses"
    // lists them (every course of each number selected, in selection order).
    Sheet students{"students.csv", "学生", {"账号", "真实姓名", "所选课程", "课程门数", "总学时", "总学分"}, {}};
    std::vector<int> order;
    std::map<int, std::vector<int>> mine;
    for (const USER *u = head; u; u = u->next)
        if (mine.emplace(u->zhanghao, std::vector<int>{}).second) order.push_back(u->zhanghao);
    for (const CHOISE *s : chosen) {
        if (!mine.count(s->zhanghao)) order.push_back(s->zhanghao);
        mine[s->zhanghao].push_back(s->num);
    }
    for (int x : order) {
        std::string list;
        int count = 0, hours = 0, credit = 0;
        for (int num : mine[x]) {
            auto [from, to] = courses_of_number.equal_range(num);
            if (from == to) {
                list += (list.empty() ? "" : "、") + std::to_string(num);  // not in the catalogue
                continue;
            }
            for (auto c = from; c != to; ++c) {
                list += (list.empty() ? "" : "、") + std::to_string(num) + " " + std::string(c->second->name);
                ++count;
                hours += c->second->alltime;
                credit += c->second->score;
            }
        }
        auto u = account.find(x);
        students.rows.push_back({number_cell(x), text_cell(u == account.end() ? "" : u->second->name), text_cell(list),
                                 number_cell(count), number_cell(hours), number_cell(credit)});
    }

    const std::vector<Sheet> lists = {courses, selections, students};
    service::AsCaller as_root;  // root's lists are root's, where root asked for them
    struct stat st;
    if (!platform::stat_path(dir.c_str(), st) && !platform::make_folder(dir.c_str()))
        return fail("cannot make the folder '" + from_system(dir) + "': " + std::strerror(errno), 2);
    for (const Sheet &list : lists) {
        std::string path = dir + "/" + list.file;
        if (!replace_file(path.c_str(), csv_file(list))) return fail("cannot write " + from_system(path), 2);
        const std::size_t rows = list.rows.size();
        report("wrote %s (%s row%s)\n", from_system(path).c_str(), std::to_string(rows).c_str(), rows == 1 ? "" : "s");
    }
#ifdef QXM_XLSX
    std::string book, path = dir + "/lists.xlsx";
    std::string error;
    if (!workbook(lists, book, error))
        return fail("cannot make the workbook " + from_system(path) + (error.empty() ? "" : ": " + error), 2);
    if (!replace_file(path.c_str(), book)) return fail("cannot write " + from_system(path), 2);
    report("wrote %s (the three lists as its sheets)\n", from_system(path).c_str());
#else
    fail("this build writes no workbook (it was built without libxlsxwriter): the CSV files only", 0);
#endif
    return 0;
}
