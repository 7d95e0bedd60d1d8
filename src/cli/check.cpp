// --check: every problem in qxm.conf and the data files, as file:line: what,
// in line order. It reads the files with the loaders' own tokenizer and
// number rule, so the fault it marks is where the screens stop reading.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/report.h"
#include "settings/settings.h"
#include "store/records.h"
#include "store/store.h"
#include "text/gbk.h"
#include "text/words.h"

namespace {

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

// The fields of one kind of record, as its layout describes them: a name
// each, and whether it is a number.
struct Field {
    const char *name;
    bool number;
};
template <class Layout>
std::vector<Field> fields_of(const Layout &layout) {
    std::vector<Field> fields;
    layout.each([&](const auto &f) { fields.push_back({f.name, f.number}); });
    return fields;
}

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

}  // namespace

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
        return [&r, &first, what](const Token *rec) {
            int num = number(rec[0].text);
            if (!first.emplace(num, rec[0].line).second)
                r.say(rec[0].line, std::string(what) + " " + std::to_string(num) + " held twice (first on line " +
                                     std::to_string(first[num]) + ")");
        };
    };
    worst(check_file("class.txt", read, class_unreadable, class_loaded, [&](Report &r, std::string_view text) {
        check_records(r, tokens(text), fields_of(course_layout), held_once(r, courses, "course number"));
    }));
    worst(check_file("user.txt", Read, user_unreadable, user_loaded, [&](Report &r, std::string_view text) {
        check_records(r, tokens(text), fields_of(account_layout), held_once(r, accounts, "account number"));
    }));
    worst(check_file("choise.txt", READ, choise_unreadable, choise_loaded, [&](Report &r, std::string_view text) {
        check_records(r, tokens(text), fields_of(selection_layout), [&](const Token *rec) {
            int account = number(rec[0].text), course = number(rec[1].text);
            if (!accounts.count(account))
                r.say(rec[0].line, "account " + std::to_string(account) + " is not in user.txt");
            if (!courses.count(course)) r.say(rec[1].line, "course " + std::to_string(course) + " is not in class.txt");
        });
    }));
    return status;
}

