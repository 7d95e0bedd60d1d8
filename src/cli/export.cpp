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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
#include "settings/settings.h"
#include "store/journal.h"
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
// The workbook's charts, on a sheet of their own after the lists, each
// over a table of numbers there: for each course with seats, its selections
// and its seats; with the journal on, the selects of each hour of the
// period. No seats and no journal: no such sheet.
struct Charts {
    std::vector<std::string> courses;  // "105 数据结构" (GBK)
    std::vector<int> taken, seats;
    bool journal = false;
    std::vector<std::string> hours;    // "01-10 09:00", local time
    std::vector<int> selects;
    bool any() const { return !courses.empty() || journal; }
};

// libxlsxwriter, loaded for an export alone (see CMakeLists.txt).
#define QXM_XLSX_FUNCTIONS(X)                                                                                  \
    X(workbook_new_opt) X(workbook_add_format) X(format_set_bold) X(format_set_num_format)                     \
    X(workbook_add_worksheet) X(worksheet_write_string) X(worksheet_set_column) X(worksheet_freeze_panes)      \
    X(worksheet_autofilter) X(workbook_close) X(worksheet_write_number) X(workbook_add_chart) X(chart_add_series)   \
    X(chart_series_set_categories) X(chart_series_set_values) X(chart_series_set_name_range) X(chart_title_set_name) \
    X(chart_axis_set_name) X(worksheet_insert_chart_opt)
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
// The charts' sheet: its tables from A1 (the seats) and E1 (the hours),
// and the charts beside them.
bool chart_sheet(const Xlsx *x, lxw_workbook *book, lxw_format *bold, const Charts &charts) {
    const std::string name = as_utf8("图表", false);
    lxw_worksheet *sheet = x->workbook_add_worksheet(book, name.c_str());
    if (!sheet) return false;
    bool ok = true;
    auto text = [&](lxw_row_t r, lxw_col_t c, const std::string &gbk, lxw_format *f = nullptr) {
        ok = x->worksheet_write_string(sheet, r, c, as_utf8(gbk, false).c_str(), f) == LXW_NO_ERROR && ok;
    };
    auto number = [&](lxw_row_t r, lxw_col_t c, int v) { ok = x->worksheet_write_number(sheet, r, c, v, nullptr) == LXW_NO_ERROR && ok; };
    // A column chart of the table's columns `first`..`last` over the labels in `labels`, rows 1..n.
    auto chart = [&](const char *title, lxw_col_t labels, lxw_col_t first, lxw_col_t last, std::size_t n, const char *axis,
                     lxw_row_t at_row, lxw_col_t at_col) {
        lxw_chart *c = x->workbook_add_chart(book, LXW_CHART_COLUMN);
        if (!c) return false;
        for (lxw_col_t col = first; col <= last; ++col) {
            lxw_chart_series *series = x->chart_add_series(c, nullptr, nullptr);
            if (!series) return false;
            x->chart_series_set_categories(series, name.c_str(), 1, labels, (lxw_row_t)n, labels);
            x->chart_series_set_values(series, name.c_str(), 1, col, (lxw_row_t)n, col);
            x->chart_series_set_name_range(series, name.c_str(), 0, col);
        }
        x->chart_title_set_name(c, as_utf8(title, false).c_str());
        x->chart_axis_set_name(c->y_axis, as_utf8(axis, false).c_str());
        lxw_chart_options place{};
        place.x_scale = std::max(1.0, (double)n / 8);
        place.y_scale = 1.5;
        return x->worksheet_insert_chart_opt(sheet, at_row, at_col, c, &place) == LXW_NO_ERROR;
    };
    lxw_row_t next_chart = 0;
    if (!charts.courses.empty()) {
        text(0, 0, "课程", bold), text(0, 1, "选课人数", bold), text(0, 2, "名额", bold);
        for (std::size_t i = 0; i < charts.courses.size(); ++i) {
            text((lxw_row_t)(i + 1), 0, charts.courses[i]);
            number((lxw_row_t)(i + 1), 1, charts.taken[i]);
            number((lxw_row_t)(i + 1), 2, charts.seats[i]);
        }
        ok = chart("各课程名额", 0, 1, 2, charts.courses.size(), "人数", 0, 8) && ok;
        next_chart = 24;
    }
    if (charts.journal) {
        text(0, 4, "时段", bold), text(0, 5, "选课次数", bold);
        for (std::size_t i = 0; i < charts.hours.size(); ++i) {
            text((lxw_row_t)(i + 1), 4, charts.hours[i]);
            number((lxw_row_t)(i + 1), 5, charts.selects[i]);
        }
        ok = chart("每小时选课次数", 4, 5, 5, charts.hours.size(), "次数", next_chart, 8) && ok;
    }
    x->worksheet_set_column(sheet, 0, 0, 24, nullptr);
    x->worksheet_set_column(sheet, 4, 4, 14, nullptr);
    return ok;
}

bool workbook(const std::vector<Sheet> &lists, const Charts &charts, std::string &bytes, std::string &error) {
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
        if (ok && charts.any()) ok = chart_sheet(x, book, bold, charts);
        ok = x->workbook_close(book) == LXW_NO_ERROR && ok;
    }
    Text read_back;
    ok = ok && load_file(path.c_str(), read_back) == Load::Whole;
    if (ok) bytes.assign(read_back.view());
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    return ok;
}

// The selects done in each hour of the period (from the hour it opens to
// the one it closes in; without them, from the first select's to the
// last's), hours in local time.
void hourly_selects(const std::vector<journal::Line> &lines, Charts &charts) {
    charts.journal = true;
    std::vector<long long> at;
    for (const journal::Line &l : lines) {
        if (l.event != journal::name(journal::Event::Select) || l.outcome != journal::name(journal::Outcome::Done)) continue;
        if (const long long micros = journal::micros_of(l.at); micros != LLONG_MIN) at.push_back(micros / 1000000);
    }
    std::sort(at.begin(), at.end());
    const long long now = (long long)std::time(nullptr);
    long long from = settings.opens ? period_seconds(settings.opens) : at.empty() ? now : at.front();
    long long to = settings.closes ? period_seconds(settings.closes) - 1 : at.empty() ? now : at.back();
    from -= from % 3600;  // to the hour (the zones of a school are whole hours from UTC)
    to = std::max(to, from);  // one hour at least
    const long long hours = std::min<long long>((to - from) / 3600 + 1, 24 * 31);  // a month at most
    for (long long k = 0; k < hours; ++k) {
        const long long start = from + 3600 * k;
        const std::tm local = platform::calendar_of(start, false);
        char label[32];
        std::snprintf(label, sizeof label, "%02d-%02d %02d:00", local.tm_mon + 1, local.tm_mday, local.tm_hour);
        charts.hours.push_back(label);
        charts.selects.push_back((int)(std::lower_bound(at.begin(), at.end(), start + 3600) - std::lower_bound(at.begin(), at.end(), start)));
    }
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

#ifdef QXM_XLSX
    // The charts: the courses with seats in catalogue order (each number
    // once), and with the journal on, its selects by the hour.
    Charts charts;
    std::set<int> charted;
    for (const CLASS *c = h; c; c = c->n) {
        auto limit = seats_of.find(c->num);
        if (limit == seats_of.end() || !charted.insert(c->num).second) continue;
        charts.courses.push_back(std::to_string(c->num) + " " + std::string(c->name));
        charts.taken.push_back(taken[c->num]);
        charts.seats.push_back(limit->second);
    }
    if (settings.journal) {
        std::string text;
        bool there = false;
        if (backend().journal_text(text, there) != Loaded::Whole) return fail("the journal cannot be read; run qxm --check", 2);
        hourly_selects(journal::read_text(text).lines, charts);
    }
#endif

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
    if (!workbook(lists, charts, book, error))
        return fail("cannot make the workbook " + from_system(path) + (error.empty() ? "" : ": " + error), 2);
    if (!replace_file(path.c_str(), book)) return fail("cannot write " + from_system(path), 2);
    report("wrote %s (the three lists as its sheets%s)\n", from_system(path).c_str(),
           !charts.any() ? "" : charts.journal ? ", and the charts of the seats and of the selects by the hour" : ", and the chart of the seats");
#else
    fail("this build writes no workbook (it was built without libxlsxwriter): the CSV files only", 0);
#endif
    return 0;
}
