// The command line around the screens: help, version, the data folder, a
// check of the files and the class lists exported as CSV. Everything here
// runs before the terminal is touched, and nothing here writes a data file.
#include "cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "files/datafile.h"
#include "text/gbk.h"
#include "settings/settings.h"
#include "store/store.h"
#include "text/words.h"

#ifndef QXM_VERSION
#define QXM_VERSION "unknown"
#endif

namespace {

#ifdef _WIN32
int make_folder(const char *path) { return _mkdir(path); }
bool absolute(const std::string &p) { return p.size() > 1 && (p[1] == ':' || p[0] == '\\' || p[0] == '/'); }
const int searchable = 0;
#else
int make_folder(const char *path) { return mkdir(path, 0755); }
bool absolute(const std::string &p) { return !p.empty() && p[0] == '/'; }
const int searchable = X_OK;
#endif

const char usage[] =
    "usage: qxm [-C DIR] [--check | --export DIR]\n"
    "  the course selection system on the terminal, on the data files in the current folder\n"
    "  -C, --data DIR   work on the data files and qxm.conf in DIR\n"
    "      --check      report every problem in qxm.conf and the data files, and write nothing\n"
    "      --export DIR write the class lists to DIR/courses.csv and DIR/selections.csv\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n"
    "exit status: 0 fine; 1 a file does not load whole; 2 a file or folder cannot be read, or a bad option\n";

int fail(const std::string &message, int status) {
    std::fprintf(stderr, "qxm: %s\n", message.c_str());
    return status;
}

// A data file's GBK text as UTF-8, a character at a time. For the report
// (`escape`) a control byte or a byte that is not GBK is written as \xNN;
// otherwise such a byte becomes U+FFFD and control bytes stay.
std::string as_utf8(std::string_view gbk, bool escape) {
    std::string out;
    auto control = [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; };
    if (gbk_to_utf8(std::string(gbk), out) && !(escape && std::any_of(gbk.begin(), gbk.end(), control)))
        return out;  // the common case, in one call
    out.clear();
    for (std::size_t i = 0; i < gbk.size();) {
        unsigned char c = (unsigned char)gbk[i];
        std::size_t n = gbk_lead(c) && i + 1 < gbk.size() ? 2 : 1;
        std::string utf8;
        if (c < 0x80 && (!escape || (c >= 0x20 && c < 0x7F))) {
            out += (char)c;
        } else if (n == 2 && gbk_to_utf8(std::string(gbk.substr(i, 2)), utf8)) {
            out += utf8;
        } else if (escape) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            n = 1;
        } else {
            out += "\xef\xbf\xbd";
            n = 1;
        }
        i += n;
    }
    return out;
}
std::string shown(std::string_view gbk) { return as_utf8(gbk, true); }

// ---- the check ---------------------------------------------------------

struct Token {
    std::string_view text;
    int line;
};

// The words of a file, split as the loaders split them, with their lines.
std::vector<Token> tokens(std::string_view text) {
    std::vector<Token> out;
    int line = 1;
    for (std::size_t i = 0; i < text.size();) {
        if (Words::white(text[i])) {
            line += text[i++] == '\n';
            continue;
        }
        std::size_t s = i;
        while (i < text.size() && !Words::white(text[i])) ++i;
        out.push_back({text.substr(s, i - s), line});
    }
    return out;
}

// Whether the line is GBK throughout: single bytes below 0x80, and pairs.
bool gbk_bytes(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = (unsigned char)line[i];
        if (c < 0x80) continue;
        if (!gbk_lead(c) || i + 1 == line.size() || !gbk_trail((unsigned char)line[++i])) return false;
    }
    return true;
}

// A file's problems, printed in line order.
struct Report {
    const char *file;
    std::vector<std::pair<int, std::string>> problems;
    void say(int line, const std::string &what) { problems.emplace_back(line, what); }
    void print() {
        std::stable_sort(problems.begin(), problems.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[line, what] : problems) std::printf("%s:%d: %s\n", file, line, what.c_str());
        if (problems.empty()) std::printf("%s: fine\n", file);
    }
};

// What any text file can get wrong: its line ends and its bytes.
void check_lines(Report &r, std::string_view text) {
    int line = 1, crlf_seen = 0, lf_seen = 0;
    bool mixed = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        bool cr = i > start && text[i - 1] == '\r';
        int &seen = cr ? crlf_seen : lf_seen;  // the first line with this kind of end
        if (!seen) seen = line;
        if (!mixed && crlf_seen && lf_seen) {
            mixed = true;
            r.say(line, std::string(cr ? "a CR LF line end among LF ones" : "an LF line end among CR LF ones") +
                            " (the first on line " + std::to_string(cr ? lf_seen : crlf_seen) + ")");
        }
        if (!gbk_bytes(text.substr(start, i - start))) r.say(line, "bytes that are not GBK");
        start = i + 1;
        ++line;
    }
    if (start < text.size()) {
        if (!gbk_bytes(text.substr(start))) r.say(line, "bytes that are not GBK");
        r.say(line, "the last line has no line end");
    }
}

// The fields of one kind of record: a name each, and whether it is a number.
struct Field {
    const char *name;
    bool number;
};

// Walks the records as the loader does, saying what is wrong with each
// field; the first fault that stops the loader is marked. Calls `record`
// with each whole record's tokens.
void check_records(Report &r, const std::vector<Token> &words, const std::vector<Field> &fields,
                   const std::function<void(const Token *)> &record) {
    bool stopped = false;
    auto stop = [&](int line, const std::string &what) {
        r.say(line, stopped ? what : what + "; the screens read no further");
        stopped = true;
    };
    const std::size_t n = fields.size();
    std::size_t i = 0;
    for (; i + n <= words.size(); i += n) {
        bool whole = true;
        for (std::size_t k = 0; k < n; ++k) {
            int v;
            Words w{words[i + k].text};
            if (fields[k].number && !w.number(v)) {
                stop(words[i + k].line, std::string(fields[k].name) + " \"" + shown(words[i + k].text) + "\" is not a number");
                whole = false;
            }
        }
        if (whole) record(&words[i]);
    }
    if (i < words.size())
        stop(words[i].line, "record cut short: " + std::to_string(words.size() - i) + " of its " + std::to_string(n) +
                                " lines");
}

int number(std::string_view text) {
    int v = 0;
    Words w{text};
    w.number(v);
    return v;
}

enum class Outcome { Whole, Partial, Unreadable };

// Loads one store's file and checks it; `check` goes through its text.
Outcome check_file(const char *file, bool (*load)(), bool (*unreadable)(), std::string_view (*loaded)(),
                   const std::function<void(Report &, std::string_view)> &check) {
    bool whole = load();
    if (unreadable()) {
        std::printf("%s: cannot be read (not a regular file this user may read, or over 1 GiB)\n", file);
        return Outcome::Unreadable;
    }
    Report r{file, {}};
    std::string_view text = loaded();
    check_lines(r, text);
    check(r, text);
    r.print();
    return whole ? Outcome::Whole : Outcome::Partial;
}

int check_all() {
    int status = 0;
    auto worst = [&](Outcome o) {
        int s = o == Outcome::Unreadable ? 2 : o == Outcome::Partial ? 1 : 0;
        if (s > status) status = s;
    };
    std::string error;
    if (!load_settings("qxm.conf", error)) {
        // "qxm.conf: line N: what" as "qxm.conf:N: what"
        const std::string prefix = "qxm.conf: line ";
        if (error.compare(0, prefix.size(), prefix) == 0) {
            std::size_t colon = error.find(':', prefix.size());
            std::printf("qxm.conf:%s:%s\n", error.substr(prefix.size(), colon - prefix.size()).c_str(),
                        error.substr(colon + 1).c_str());
            worst(Outcome::Partial);
        } else {
            std::printf("%s\n", error.c_str());
            worst(Outcome::Unreadable);
        }
    }

    std::map<int, int> courses, accounts;  // number -> the line of its first record
    // A record's first field, a number that no other record may hold.
    auto held_once = [](Report &r, std::map<int, int> &first, const char *what) {
        return [&r, &first, what](const Token *t) {
            int num = number(t[0].text);
            if (!first.emplace(num, t[0].line).second)
                r.say(t[0].line, std::string(what) + " " + std::to_string(num) + " held twice (first on line " +
                                     std::to_string(first[num]) + ")");
        };
    };
    worst(check_file("class.txt", read, class_unreadable, class_loaded, [&](Report &r, std::string_view text) {
        check_records(r, tokens(text),
                      {{"course number", true}, {"course name", false}, {"nature", false}, {"total hours", true},
                       {"lecture hours", true}, {"lab hours", true}, {"credit", true}, {"start date", false}},
                      held_once(r, courses, "course number"));
    }));
    worst(check_file("user.txt", Read, user_unreadable, user_loaded, [&](Report &r, std::string_view text) {
        check_records(r, tokens(text), {{"account number", true}, {"password", false}, {"full name", false}},
                      held_once(r, accounts, "account number"));
    }));
    worst(check_file("choise.txt", READ, choise_unreadable, choise_loaded, [&](Report &r, std::string_view text) {
        check_records(r, tokens(text), {{"account number", true}, {"course number", true}}, [&](const Token *t) {
            int account = number(t[0].text), course = number(t[1].text);
            if (!accounts.count(account))
                r.say(t[0].line, "account " + std::to_string(account) + " is not in user.txt");
            if (!courses.count(course)) r.say(t[1].line, "course " + std::to_string(course) + " is not in class.txt");
        });
    }));
    return status;
}

// ---- the export --------------------------------------------------------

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
    std::string courses = bom + csv_row({csv("课程编号"), csv("课程名称"), csv("课程性质"), csv("总学时"),
                                         csv("授课学时"), csv("实验或上机学时"), csv("学分"), csv("开课日期"),
                                         csv("选课人数")});
    for (const CLASS *c = h; c; c = c->n)
        courses += csv_row({csv_number(c->num), csv(c->name), csv(c->nature), csv_number(c->alltime),
                            csv_number(c->classtime), csv_number(c->practicetime), csv_number(c->score),
                            csv(c->time), csv_number(taken[c->num])});
    std::string selections = bom + csv_row({csv("课程编号"), csv("课程名称"), csv("账号"), csv("真实姓名")});
    for (const CHOISE *s = H; s; s = s->N) {
        auto c = course.find(s->num);
        auto u = account.find(s->zhanghao);
        selections += csv_row({csv_number(s->num), c == course.end() ? "" : csv(c->second->name),
                               csv_number(s->zhanghao), u == account.end() ? "" : csv(u->second->name)});
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 && make_folder(dir.c_str()) != 0)
        return fail("cannot make the folder '" + dir + "': " + std::strerror(errno), 2);
    for (const auto &[name, text] : {std::pair{"/courses.csv", &courses}, std::pair{"/selections.csv", &selections}})
        if (!replace_file((dir + name).c_str(), *text)) return fail("cannot write " + dir + name, 2);
    return 0;
}

}  // namespace

int command_line(int argc, char **argv) {
    std::string data, export_dir;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        bool has_value = false;
        if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
            value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            has_value = true;
        }
        auto takes_value = [&](std::string &into) {
            if (has_value) {
                into = value;
            } else if (i + 1 < argc) {
                into = argv[++i];
            } else {
                return false;
            }
            return true;
        };
        if (!has_value && (a == "-h" || a == "--help")) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (!has_value && (a == "-V" || a == "--version")) {
            std::printf("qxm %s\n", QXM_VERSION);
            return 0;
        }
        if (a.size() > 2 && a.compare(0, 2, "-C") == 0 && a[2] != '-') {
            data = a.substr(2);
        } else if (a == "-C" || a == "--data") {
            if (!takes_value(data)) return fail("option '" + a + "' needs a folder; see qxm --help", 2);
        } else if (a == "--export") {
            if (!takes_value(export_dir) || export_dir.empty())
                return fail("option '--export' needs a folder; see qxm --help", 2);
        } else if (a == "--check" && !has_value) {
            check = true;
        } else if (a.compare(0, 1, "-") == 0) {
            return fail("unknown option '" + std::string(argv[i]) + "'; see qxm --help", 2);
        } else {
            return fail("unexpected argument '" + a + "'; see qxm --help", 2);
        }
    }
    if (check && !export_dir.empty()) return fail("--check and --export go one at a time", 2);
    // The export folder is named from where the command was given.
    if (!export_dir.empty() && !absolute(export_dir) && !data.empty()) {
        char here[4096];
        if (getcwd(here, sizeof here)) export_dir = std::string(here) + "/" + export_dir;
    }
    if (!data.empty()) {
        struct stat st;
        if (stat(data.c_str(), &st) != 0) return fail("data folder '" + data + "': " + std::strerror(errno), 2);
        if (!S_ISDIR(st.st_mode)) return fail("data folder '" + data + "' is not a folder", 2);
        if (access(data.c_str(), R_OK | searchable) != 0 || chdir(data.c_str()) != 0)
            return fail("data folder '" + data + "': " + std::strerror(errno), 2);
    }
    if (check) return check_all();
    if (!export_dir.empty()) return export_lists(export_dir);
    return -1;
}
