// --import-courses FILE: the registrar's spreadsheet into the catalogue. A
// CSV file (UTF-8 with or without a byte-order mark, or GBK) or a workbook
// (.xlsx: its first sheet) whose first row names the columns, as --export
// heads its course list, in any order, plus an optional 名额 (seats);
// columns it does not know are passed over. Every row is checked as the
// add-course form checks its fields before anything is written; one fault
// anywhere and nothing is, and every fault is listed as FILE:row:column.
// Otherwise one step under the store's exclusive lock adds the courses of
// new numbers and changes those of numbers there in place.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/report.h"
#include "files/load.h"
#include "store/fields.h"
#include "store/records.h"
#include "store/store.h"
#include "text/gbk.h"
#include "text/marked.h"

#ifdef QXM_XLSX_READ
#include <dlfcn.h>
#include <expat.h>
#include <minizip/unzip.h>
#endif

namespace {

// One cell: its text (UTF-8 or GBK, as `gbk` says), or a kind of value that
// is refused with a word of its own.
struct Cell {
    std::string text;
    int column = 0;  // 1-based
    const char *refused = nullptr;  // a date, a truth value, an error value
};
struct Row {
    int number = 0;  // 1-based, as the spreadsheet counts
    std::vector<Cell> cells;
};
struct Table {
    std::vector<Row> rows;
    bool gbk = false;  // the cells are GBK already (a CSV file in GBK)
};

const int name_limit = 19;  // bytes of a course name that the record holds, as the form allows
const char *const natures[3] = {"公共课", "必修课", "选修课"};

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0, n; i < s.size(); i += n)
        if ((n = utf8_sequence(s.substr(i))) == 0) return false;
    return true;
}

// ---- CSV ---------------------------------------------------------------

// RFC 4180: fields by commas, records by CR LF or LF, quotes doubled inside
// a quoted field, which may hold both. False when a quote is left open.
bool read_csv(std::string_view s, Table &out) {
    Row row{1, {}};
    std::string field;
    bool quoted = false, any = false;
    auto end_field = [&] {
        row.cells.push_back({field, (int)row.cells.size() + 1, nullptr});
        field.clear();
    };
    auto end_row = [&] {
        end_field();
        out.rows.push_back(std::move(row));
        row = {(int)out.rows.size() + 1, {}};
        any = false;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
            continue;
        }
        any = true;
        if (c == '"' && field.empty()) {
            quoted = true;
        } else if (c == ',') {
            end_field();
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            end_row();
        } else {
            field += c;
        }
    }
    if (quoted) return false;
    if (any || !field.empty() || !row.cells.empty()) end_row();
    return true;
}

// ---- the workbook ------------------------------------------------------

#ifdef QXM_XLSX_READ
// minizip and expat, loaded for an import of a workbook alone, as
// libxlsxwriter is for an export (see CMakeLists.txt).
#define QXM_UNZIP_FUNCTIONS(X) \
    X(unzOpen64) X(unzClose) X(unzLocateFile) X(unzGetCurrentFileInfo64) X(unzOpenCurrentFile) X(unzReadCurrentFile) X(unzCloseCurrentFile)
#define QXM_EXPAT_FUNCTIONS(X)                                                                                 \
    X(XML_ParserCreate) X(XML_ParserFree) X(XML_SetUserData) X(XML_SetElementHandler)                          \
    X(XML_SetCharacterDataHandler) X(XML_Parse) X(XML_GetErrorCode) X(XML_ErrorString) X(XML_GetCurrentLineNumber)
struct Libraries {
#define QXM_POINTER(f) decltype(&::f) f;
    QXM_UNZIP_FUNCTIONS(QXM_POINTER)
    QXM_EXPAT_FUNCTIONS(QXM_POINTER)
#undef QXM_POINTER
};

const Libraries *libraries(std::string &error) {
    static Libraries functions;
    static std::string failed;
    static bool tried = false;
    if (!tried) {
        tried = true;
        void *unzip = dlopen(QXM_MINIZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
        void *expat = unzip ? dlopen(QXM_EXPAT_SONAME, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!unzip || !expat) failed = dlerror();
#define QXM_LOAD_FROM(lib, soname) \
    [&](auto &into, const char *name) { \
        if (failed.empty() && !(into = (std::remove_reference_t<decltype(into)>)dlsym(lib, name))) \
            failed = std::string("no ") + name + " in " soname; \
    }
        auto from_unzip = QXM_LOAD_FROM(unzip, QXM_MINIZIP_SONAME);
        auto from_expat = QXM_LOAD_FROM(expat, QXM_EXPAT_SONAME);
#undef QXM_LOAD_FROM
#define QXM_UNZIP_LOAD(f) from_unzip(functions.f, #f);
#define QXM_EXPAT_LOAD(f) from_expat(functions.f, #f);
        QXM_UNZIP_FUNCTIONS(QXM_UNZIP_LOAD)
        QXM_EXPAT_FUNCTIONS(QXM_EXPAT_LOAD)
#undef QXM_UNZIP_LOAD
#undef QXM_EXPAT_LOAD
    }
    if (failed.empty()) return &functions;
    error = "the workbook libraries (" QXM_MINIZIP_SONAME ", " QXM_EXPAT_SONAME ") cannot be loaded: " + failed;
    return nullptr;
}

// The most a part of the workbook may unpack to: far beyond any catalogue,
// short of a file made to fill the memory.
const unsigned long long part_limit = 256ULL << 20;

// One part of the zip, unpacked; nothing when it is not there.
std::optional<std::string> part(const Libraries &z, unzFile zip, const std::string &name, std::string &error) {
    if (z.unzLocateFile(zip, name.c_str(), 1) != UNZ_OK) return std::nullopt;
    unz_file_info64 info;
    if (z.unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
        z.unzOpenCurrentFile(zip) != UNZ_OK) {
        error = name + " cannot be unpacked";
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    int n;
    while ((n = z.unzReadCurrentFile(zip, buf, sizeof buf)) > 0) {
        out.append(buf, (std::size_t)n);
        if (out.size() > part_limit) {
            n = -1;
            break;
        }
    }
    // Closing checks the part's CRC once it was read to its end.
    if (z.unzCloseCurrentFile(zip) != UNZ_OK || n < 0) {
        error = name + " cannot be unpacked (damaged, or larger than " + std::to_string(part_limit >> 20) + " MB)";
        return std::nullopt;
    }
    return out;
}

// An element's name without its namespace prefix.
std::string_view local(const char *name) {
    const char *colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}
const char *attribute(const char **attrs, std::string_view name) {
    for (; *attrs; attrs += 2)
        if (local(attrs[0]) == name) return attrs[1];
    return nullptr;
}

// Parses an XML part, calling the handler's open(name, attributes),
// close(name) and text(bytes); false with `error` on malformed XML.
template <class Handler>
bool parse_xml(const Libraries &x, const std::string &xml, Handler &h, const std::string &name, std::string &error) {
    XML_Parser p = x.XML_ParserCreate(nullptr);
    if (!p) return false;
    x.XML_SetUserData(p, &h);
    x.XML_SetElementHandler(
        p, [](void *u, const XML_Char *n, const XML_Char **a) { static_cast<Handler *>(u)->open(local(n), a); },
        [](void *u, const XML_Char *n) { static_cast<Handler *>(u)->close(local(n)); });
    x.XML_SetCharacterDataHandler(p, [](void *u, const XML_Char *s, int len) { static_cast<Handler *>(u)->text(s, len); });
    bool ok = x.XML_Parse(p, xml.data(), (int)xml.size(), 1) == XML_STATUS_OK;
    if (!ok)
        error = name + " line " + std::to_string(x.XML_GetCurrentLineNumber(p)) + ": " + x.XML_ErrorString(x.XML_GetErrorCode(p));
    x.XML_ParserFree(p);
    return ok;
}

// A number format that shows a date or a time: a built-in one of those,
// or one whose code holds a day, month, year, hour or second outside its
// quoted texts and colour words.
bool date_format(int id, const std::string &code) {
    if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58)) return true;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        std::size_t skip_to = i;
        if (c == '"') skip_to = code.find('"', i + 1);          // a quoted text
        else if (c == '\\' || c == '_' || c == '*') skip_to = i + 1;  // an escaped or spacing character
        else if (c == '[' && code.compare(i, 2, "[h") != 0 && code.compare(i, 2, "[m") != 0 && code.compare(i, 2, "[s") != 0)
            skip_to = code.find(']', i);  // a colour or a condition; [h], [mm], [ss] are elapsed times
        else if (code.compare(i, 7, "General") == 0) skip_to = i + 6;
        else if (std::strchr("dDmMyYhHsS", c)) return true;
        if (skip_to == std::string::npos) return false;
        i = skip_to;
    }
    return false;
}

struct Strings {  // xl/sharedStrings.xml: <si> with <t> runs, phonetic runs left out
    std::vector<std::string> all;
    int in_si = 0, in_t = 0, in_phonetic = 0;
    void open(std::string_view n, const char **) {
        if (n == "si") all.emplace_back(), in_si = 1;
        else if (n == "t") in_t = 1;
        else if (n == "rPh") in_phonetic = 1;
    }
    void close(std::string_view n) {
        if (n == "si") in_si = 0;
        else if (n == "t") in_t = 0;
        else if (n == "rPh") in_phonetic = 0;
    }
    void text(const char *s, int len) {
        if (in_si && in_t && !in_phonetic) all.back().append(s, (std::size_t)len);
    }
};

struct Styles {  // xl/styles.xml: which cell formats show dates
    std::map<int, std::string> codes;
    std::vector<bool> dates;
    int in_cell_xfs = 0;
    void open(std::string_view n, const char **a) {
        if (n == "numFmt") {
            const char *id = attribute(a, "numFmtId"), *code = attribute(a, "formatCode");
            if (id && code) codes[std::atoi(id)] = code;
        } else if (n == "cellXfs") {
            in_cell_xfs = 1;
        } else if (n == "xf" && in_cell_xfs) {
            const char *id = attribute(a, "numFmtId");
            int v = id ? std::atoi(id) : 0;
            dates.push_back(date_format(v, codes.count(v) ? codes[v] : ""));
        }
    }
    void close(std::string_view n) {
        if (n == "cellXfs") in_cell_xfs = 0;
    }
    void text(const char *, int) {}
};

struct FirstSheet {  // xl/workbook.xml: the relation of the first sheet
    std::string id;
    void open(std::string_view n, const char **a) {
        if (n == "sheet" && id.empty())
            for (const char **p = a; *p; p += 2)
                if (local(p[0]) == "id" && std::strchr(p[0], ':')) id = p[1];
    }
    void close(std::string_view) {}
    void text(const char *, int) {}
};

struct Relations {  // xl/_rels/workbook.xml.rels
    std::map<std::string, std::string> target;
    void open(std::string_view n, const char **a) {
        const char *id = attribute(a, "Id"), *to = attribute(a, "Target");
        if (n == "Relationship" && id && to) target[id] = to;
    }
    void close(std::string_view) {}
    void text(const char *, int) {}
};

// "BC12": column 55, row 12; 0s where it is not one.
void reference(const char *r, int &column, int &row) {
    column = row = 0;
    for (; *r >= 'A' && *r <= 'Z' && column < 100000; ++r) column = column * 26 + (*r - 'A' + 1);
    for (; *r >= '0' && *r <= '9' && row < 10000000; ++r) row = row * 10 + (*r - '0');
}

struct Sheet {  // the first sheet's cells
    const Strings &strings;
    const Styles &styles;
    std::vector<Row> rows;
    Cell cell;
    std::string type, value;
    int style = 0, in_v = 0, in_is_t = 0, in_is = 0, next_row = 1;
    bool in_cell = false;
    void open(std::string_view n, const char **a) {
        if (n == "row") {
            const char *r = attribute(a, "r");
            rows.push_back({r ? std::atoi(r) : next_row, {}});
            next_row = rows.back().number + 1;
        } else if (n == "c" && !rows.empty()) {
            in_cell = true;
            const char *r = attribute(a, "r"), *t = attribute(a, "t"), *s = attribute(a, "s");
            int column = 0, row = 0;
            if (r) reference(r, column, row);
            cell = {"", column ? column : (rows.back().cells.empty() ? 1 : rows.back().cells.back().column + 1), nullptr};
            type = t ? t : "n";
            style = s ? std::atoi(s) : 0;
            value.clear();
        } else if (n == "v" && in_cell) {
            in_v = 1;
        } else if (n == "is" && in_cell) {
            in_is = 1;
        } else if (n == "t" && in_is) {
            in_is_t = 1;
        }
    }
    void close(std::string_view n) {
        if (n == "v") in_v = 0;
        else if (n == "t") in_is_t = 0;
        else if (n == "is") in_is = 0;
        else if (n == "c" && in_cell) {
            in_cell = false;
            if (type == "s") {
                std::size_t i = (std::size_t)std::atol(value.c_str());
                if (value.empty() || i >= strings.all.size()) cell.refused = "a shared text that the workbook does not hold";
                else cell.text = strings.all[i];
            } else if (type == "b") {
                cell.refused = "a true-or-false cell";
            } else if (type == "e") {
                cell.refused = "an error cell (such as #N/A)";
            } else if (type == "d" ||
                       (type == "n" && style >= 0 && (std::size_t)style < styles.dates.size() && styles.dates[(std::size_t)style])) {
                cell.refused = "a date cell; type the date as text, such as 2024.09";
            } else {
                cell.text = value;  // a number as the sheet stores it (3, not "3"), an inline or formula's text
            }
            if (!cell.text.empty() || cell.refused) rows.back().cells.push_back(cell);
        }
    }
    void text(const char *s, int len) {
        if (in_v || in_is_t) value.append(s, (std::size_t)len);
    }
};

// The first sheet of the workbook at `path`; false with `error` when it
// cannot be read as one.
bool read_xlsx(const std::string &path, Table &out, std::string &error) {
    const Libraries *z = libraries(error);
    if (!z) return false;
    unzFile zip = z->unzOpen64(path.c_str());
    if (!zip) {
        error = "not a zip file, as a workbook is";
        return false;
    }
    struct Closer {
        const Libraries *z;
        unzFile f;
        ~Closer() { z->unzClose(f); }
    } closer{z, zip};
    Strings strings;
    Styles styles;
    FirstSheet first;
    Relations relations;
    std::string sheet_name = "xl/worksheets/sheet1.xml";
    std::optional<std::string> xml;
    if ((xml = part(*z, zip, "xl/workbook.xml", error))) {
        if (!parse_xml(*z, *xml, first, "xl/workbook.xml", error)) return false;
        if ((xml = part(*z, zip, "xl/_rels/workbook.xml.rels", error))) {
            if (!parse_xml(*z, *xml, relations, "xl/_rels/workbook.xml.rels", error)) return false;
            auto t = relations.target.find(first.id);
            if (t != relations.target.end())
                sheet_name = t->second[0] == '/' ? t->second.substr(1) : "xl/" + t->second;
        }
    }
    if (!error.empty()) return false;
    if ((xml = part(*z, zip, "xl/sharedStrings.xml", error)) && !parse_xml(*z, *xml, strings, "xl/sharedStrings.xml", error))
        return false;
    if ((xml = part(*z, zip, "xl/styles.xml", error)) && !parse_xml(*z, *xml, styles, "xl/styles.xml", error)) return false;
    if (!error.empty()) return false;
    xml = part(*z, zip, sheet_name, error);
    if (!xml) {
        if (error.empty()) error = "the workbook has no sheet " + sheet_name;
        return false;
    }
    Sheet sheet{strings, styles, {}, {}, {}, {}};
    if (!parse_xml(*z, *xml, sheet, sheet_name, error)) return false;
    out.rows = std::move(sheet.rows);
    return true;
}
#endif

// ---- the rows, checked -------------------------------------------------

std::string trim(const std::string &s) {
    std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A text that --export defused for a spreadsheet (a ' before a formula's
// first character) comes back as the files hold it.
std::string undefused(const std::string &s) {
    return s.size() > 1 && s[0] == '\'' && std::strchr("=+-@", s[1]) ? s.substr(1) : s;
}

struct Fault {
    int row, column;
    std::string what;
};

// The columns by heading: the course's eight, in the record's order, and the seats.
enum Column { Num, Name, Nature, Total, Lecture, Lab, Credit, Date, Seats, Columns };

}  // namespace

int import_courses(const std::string &file) {
    const std::string named = from_system(file);
    Text bytes;
    Load l = load_file(file.c_str(), bytes);
    if (l == Load::Missing) return fail(named + ": no such file", 2);
    if (l != Load::Whole) return fail(named + ": " + unreadable_by_reader(), 2);
    Table table;
    std::string_view text = bytes.view();
    // A workbook by its bytes (a zip's), or by its name, whatever it holds.
    std::string ending = file.size() >= 5 ? file.substr(file.size() - 5) : "";
    for (char &ch : ending) ch = (char)std::tolower((unsigned char)ch);
    const bool workbook = text.substr(0, 4) == "PK\x03\x04" || ending == ".xlsx";
    if (workbook) {
#ifdef QXM_XLSX_READ
        std::string error;
        if (!read_xlsx(file, table, error)) return fail(named + ": cannot be read as a workbook: " + error, 2);
#else
        return fail(named + ": a workbook, and this build reads CSV files alone (save it as CSV UTF-8)", 2);
#endif
    } else {
        if (utf16_marked(text)) return fail(named + ": the file is UTF-16; save it as CSV UTF-8", 2);
        if (marked(text)) text.remove_prefix(utf8_mark.size());
        else table.gbk = !valid_utf8(text);
        if (!read_csv(text, table)) return fail(named + ": a quoted field is not closed", 2);
    }

    std::vector<Fault> faults;
    auto say = [&](int row, int column, const std::string &what) { faults.push_back({row, column, what}); };
    // Every cell as GBK, trimmed; a text that GBK cannot hold is a fault.
    for (Row &r : table.rows)
        for (Cell &c : r.cells) {
            std::string gbk = trim(c.text);
            if (!table.gbk && !utf8_to_gbk(trim(c.text), gbk)) {
                say(r.number, c.column, "holds a character that GBK cannot show");
                c.refused = "";
            } else if (table.gbk && !gbk_text(gbk)) {
                say(r.number, c.column, "is neither UTF-8 nor GBK");
                c.refused = "";
            }
            c.text = undefused(gbk);
        }
    // Rows with nothing in them are passed over.
    std::erase_if(table.rows, [](const Row &r) {
        return std::all_of(r.cells.begin(), r.cells.end(), [](const Cell &c) { return c.text.empty() && !c.refused; });
    });

    // The headings.
    // The course's fields in their order, as the export heads them, then the seats.
    std::vector<const char *> headings;
    course_layout.each([&](const auto &f) { headings.push_back(f.heading); });
    headings.push_back(std::get<1>(seats_layout.fields).heading);
    int at[Columns] = {};  // each heading's column, 0 for none
    const int heading_row = table.rows.empty() ? 1 : table.rows.front().number;
    if (!table.rows.empty())
        for (const Cell &c : table.rows.front().cells)
            for (int k = 0; k < Columns; ++k) {
                if (c.text != headings[k]) continue;
                if (at[k])
                    say(heading_row, c.column, "a second column headed " + shown(headings[k]) + " (the first is column " + std::to_string(at[k]) + ")");
                else
                    at[k] = c.column;
            }
    for (int k = 0; k < Seats; ++k)
        if (!at[k]) say(heading_row, 0, "no column headed " + shown(headings[k]));
    const bool seats_column = at[Seats] != 0;

    std::vector<ImportedCourse> list;
    std::map<int, int> first_row;  // number -> the row that gave it
    if (faults.empty())
        for (std::size_t i = 1; i < table.rows.size(); ++i) {
            const Row &r = table.rows[i];
            std::string v[Columns];
            bool ok = true;
            auto cell = [&](int k) {
                for (const Cell &c : r.cells)
                    if (c.column == at[k]) {
                        if (c.refused) {
                            if (*c.refused) say(r.number, c.column, shown(headings[k]) + ": " + c.refused);
                            ok = false;
                            return false;
                        }
                        v[k] = c.text;
                    }
                return true;
            };
            auto fault = [&](int k, const std::string &why) {
                say(r.number, at[k], shown(headings[k]) + " " + (v[k].empty() ? "is empty" : "'" + shown(v[k]) + "' " + why));
                ok = false;
            };
            auto number = [&](int k) {
                if (!cell(k)) return false;
                if (number_field(v[k])) return true;
                fault(k, "is not a number of 1 to 9 digits");
                return false;
            };
            if (number(Num)) {
                auto [first, fresh] = first_row.emplace(bianhua(v[Num]), r.number);
                if (!fresh) fault(Num, "is there again (first on row " + std::to_string(first->second) + ")");
            }
            if (cell(Name)) {
                if (v[Name].empty()) fault(Name, "");
                else if (!one_token(v[Name])) fault(Name, "holds a blank");
                else if ((int)v[Name].size() > name_limit) fault(Name, "is longer than " + std::to_string(name_limit) + " bytes");
            }
            if (cell(Nature) && std::none_of(natures, natures + 3, [&](const char *n) { return v[Nature] == n; }))
                fault(Nature, shown("is not 公共课, 必修课 or 选修课"));
            bool hours = number(Total);
            hours = number(Lecture) && hours;
            hours = number(Lab) && hours;
            if (hours && bianhua(v[Lecture]) + bianhua(v[Lab]) != bianhua(v[Total])) {
                say(r.number, at[Total], shown(headings[Total]) + " " + v[Total] + " is not " + shown(headings[Lecture]) + " " +
                                              v[Lecture] + " plus " + shown(headings[Lab]) + " " + v[Lab]);
                ok = false;
            }
            number(Credit);
            // A spreadsheet keeps 2027.10 typed into a cell of numbers as the number 2027.1.
            if (cell(Date) && !date_field(v[Date]))
                fault(Date, "is not a date such as 2024.09 (a month up to 12)" +
                                (date_field(v[Date] + "0") ? "; a cell of numbers keeps " + v[Date] + "0 as " + v[Date] +
                                                                        ": store the column as text and type the dates again"
                                                                  : std::string()));
            std::optional<int> seats;
            if (seats_column && cell(Seats) && !v[Seats].empty()) {
                if (number_field(v[Seats])) seats = bianhua(v[Seats]);
                else fault(Seats, "is not a number of 1 to 9 digits (or empty, for no limit)");
            }
            if (ok) list.push_back({{v[Num], v[Name], v[Nature], v[Total], v[Lecture], v[Lab], v[Credit], v[Date]}, seats});
        }
    if (!faults.empty()) {
        std::stable_sort(faults.begin(), faults.end(),
                         [](const Fault &a, const Fault &b) { return a.row != b.row ? a.row < b.row : a.column < b.column; });
        for (const Fault &f : faults) {
            if (f.column)
                report("%s:%d:%d: %s\n", named.c_str(), f.row, f.column, f.what.c_str());
            else
                report("%s:%d: %s\n", named.c_str(), f.row, f.what.c_str());
        }
        report("%s: nothing imported\n", named.c_str());
        return 1;
    }

    Imported done;
    Saved s = backend().import_courses(list, seats_column, done);
    if (s == Saved::Busy) return fail("the catalogue is kept locked by another session; nothing imported, try again", 2);
    if (s != Saved::Done)
        return fail("the catalogue could not be read whole or written; nothing imported (qxm --check says more)", 2);
    std::map<int, const ImportedCourse *> by_number;
    for (const ImportedCourse &c : list) by_number.emplace(bianhua(c.course.num), &c);
    for (int n : done.added) report("added %s %s\n", by_number[n]->course.num.c_str(), shown(by_number[n]->course.name).c_str());
    for (int n : done.changed)
        report("changed %s %s\n", by_number[n]->course.num.c_str(), shown(by_number[n]->course.name).c_str());
    const std::size_t same = list.size() - done.added.size() - done.changed.size();
    report("%s: %s added, %s changed, %s as they were\n", named.c_str(), std::to_string(done.added.size()).c_str(),
           std::to_string(done.changed.size()).c_str(), std::to_string(same).c_str());
    return 0;
}
