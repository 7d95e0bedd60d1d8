// --import into the database: a folder's data files checked whole, then
// copied into the tables in one transaction, each record's bytes kept where
// they are not the plain form, so that --dump gives the files back.
#include <map>

#include "store/pg_db.h"
#include "store/pg_store.h"
#include "text/marked.h"

namespace pg {
namespace {

// ---- import ------------------------------------------------------------

// Where each word of a file starts, as the loaders split them.
std::vector<std::size_t> word_starts(std::string_view text) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!Words::white(text[i]) && (i == 0 || Words::white(text[i - 1]))) at.push_back(i);
    return at;
}
// The line of each place of a text, asked in order.
struct Lines {
    std::string_view text;
    std::size_t at = 0;
    int line = 1;
    int of(std::size_t to) {
        for (; at < to; ++at) line += text[at] == '\n';
        return line;
    }
};

// The file backend's line-end rule: the first line's end, LF without one.
bool crlf_file(std::string_view text) {
    std::size_t nl = text.find('\n');
    return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r';
}

// COPY's text format: tab-separated, bytea as escaped hex, \N for null.
void copy_number(std::string &s, int v) { s += std::to_string(v), s += '\t'; }
void copy_bytes(std::string &s, std::string_view b) {
    static const char hex[] = "0123456789abcdef";
    s += "\\\\x";
    for (unsigned char c : b) s += hex[c >> 4], s += hex[c & 15];
    s += '\t';
}
void copy_row_end(std::string &s, const std::string *layout) {
    if (layout)
        copy_bytes(s, *layout);
    else
        s += "\\N\t";
    s.back() = '\n';
}
template <class R>
void copy_fields(std::string &s, const R &r) {
    layout_of<R>.each([&](const auto &f) {
        if constexpr (is_number<decltype(f)>)
            copy_number(s, r.*f.member);
        else
            copy_bytes(s, r.*f.member);
    });
}

// A record's key, its first fields (numbers all), the rest of it zero.
template <class R>
std::array<int, 2> key(const R &r) {
    std::array<int, 2> k{};
    std::size_t i = 0;
    layout_of<R>.each([&](const auto &f) {
        if constexpr (is_number<decltype(f)>)
            if (i < Table<R>::key) k[i] = r.*f.member;
        ++i;
    });
    static_assert(Table<R>::key <= 2);
    return k;
}

// One file's rows for COPY, from the list its parse left (first..), each
// record's bytes beside it when they are not the plain form. False with
// `message` at the record the database cannot keep.
template <class R>
bool copy_rows(const ImportFile &f, const R *first, bool crlf, std::string &out, std::string &lead, std::string &message) {
    const std::size_t words_per_record = layout_of<R>.size;
    std::vector<std::size_t> at = word_starts(f.text);
    std::vector<const R *> records;
    for (const R *r = first; r; r = r->*Table<R>::link) records.push_back(r);
    if (at.size() != records.size() * words_per_record) {
        message = f.name + ": the records could not be told apart";
        return false;
    }
    lead = f.text.substr(0, at.empty() ? f.text.size() : at[0]);
    std::map<std::array<int, 2>, int> seen;  // key -> the line of its first record
    std::string p;
    Lines lines{f.text};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const R &r = *records[i];
        std::size_t begin = at[i * words_per_record], end = i + 1 < records.size() ? at[(i + 1) * words_per_record] : f.text.size();
        int line = lines.of(begin);
        auto [first_seen, fresh] = seen.emplace(key(r), line);
        if (!fresh) {
            char what[200];
            std::snprintf(what, sizeof what, Table<R>::again, key(r)[Table<R>::key - 1], first_seen->second);
            message = f.name + ":" + std::to_string(line) + ": " + what;
            return false;
        }
        std::string bytes_there(f.text.substr(begin, end - begin));
        p.clear();
        plain(p, r, crlf);
        copy_fields(out, r);
        copy_row_end(out, p == bytes_there ? nullptr : &bytes_there);
    }
    return true;
}

// Rows in COPY's text form into the table and columns that `copy` names.
bool copy_rows_in(PGconn *c, const std::string &copy, const std::string &rows, std::string &error) {
    Result r = own(pq->PQexec(c, copy.c_str()));
    if (pq->PQresultStatus(r.get()) != PGRES_COPY_IN) return error = pq->PQerrorMessage(c), false;
    const std::size_t piece = 1 << 20;
    for (std::size_t at = 0; at < rows.size(); at += piece)
        if (pq->PQputCopyData(c, rows.data() + at, (int)std::min(piece, rows.size() - at)) != 1)
            return error = pq->PQerrorMessage(c), false;
    if (pq->PQputCopyEnd(c, nullptr) != 1) return error = pq->PQerrorMessage(c), false;
    r = own(pq->PQgetResult(c));
    if (!ok(r)) return error = pq->PQerrorMessage(c), false;
    while (PGresult *more = pq->PQgetResult(c)) pq->PQclear(more);
    return true;
}
template <class R>
bool copy_in(PGconn *c, const std::string &rows, std::string &error) {
    return copy_rows_in(c, std::string("COPY ") + Table<R>::name + " (" + joined<R>(column) + ", layout) FROM STDIN", rows, error);
}

// journal.txt's whole lines as COPY takes them (a backslash doubled); the
// lines passed over (torn, or not the journal's) are counted.
std::string journal_rows(std::string_view text, std::size_t &lines, std::size_t &passed) {
    journal::Read r = journal::read_text(text);
    std::string rows;
    for (const journal::Line &l : r.lines)
        for (const std::string *f : {&l.at, &l.event, &l.account, &l.course, &l.outcome, &l.from, &l.user}) {
            for (char ch : *f) rows += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
            rows += f == &l.user ? '\n' : '\t';
        }
    lines = r.lines.size();
    passed = r.bad.size() + (r.torn ? 1 : 0);
    return rows;
}

}  // namespace
}  // namespace pg

int pg_import(const std::string &conninfo, const ImportFile (&files)[3], const ImportFile *seats, const ImportFile *journal_file,
              const std::vector<std::pair<int, int>> &enrolled, std::string &message) {
    using namespace pg;
    // The files first, so that a fault in one touches no database. The
    // seats, where there are any, are the fourth.
    std::string rows[4], heads[4];
    bool crlf[4];
    std::size_t counts[4] = {};
    std::string unmarked[4];  // a file in UTF-8 behind a mark, as GBK: the database keeps GBK
    bool mark[4] = {};
    int status = 0;
    auto prepare = [&](auto rec, int k) {
        using R = decltype(rec);
        if (status) return;
        ImportFile f = k < 3 ? files[k] : *seats;
        if ((mark[k] = marked(f.text))) {
            Refusal no = from_marked(f.text, unmarked[k]);
            if (no.why != Refusal::None) {
                message = f.name + ":" + std::to_string(no.line) + ": " +
                          (no.why == Refusal::NotGbk ? "a character that GBK cannot hold" : "bytes that are not UTF-8") +
                          ", though the file begins with a UTF-8 mark";
                status = 1;
                return;
            }
            f.text = unmarked[k];
        }
        if (!Table<R>::parse(f.text)) {
            message = f.name + " does not load whole; qxm --check in its folder says where";
            status = 1;
            return;
        }
        crlf[k] = crlf_file(f.text);
        if (!copy_rows<R>(f, Table<R>::parsed(), crlf[k], rows[k], heads[k], message)) {
            status = 1;
            return;
        }
        if (mark[k]) heads[k].insert(0, utf8_mark);  // kept with the bytes before the first record
        counts[k] = (std::size_t)std::count(rows[k].begin(), rows[k].end(), '\n');
    };
    each_list([&](auto rec) { prepare(rec, (int)Table<decltype(rec)>::which); });
    if (seats) prepare(SEATS{}, 3);
    if (status) return status;

    if (!(pq = libpq(message))) return 2;
    PGconn *c = open(conninfo);
    std::unique_ptr<PGconn, void (*)(PGconn *)> hold(c, pq->PQfinish);
    if (!c || pq->PQstatus(c) != CONNECTION_OK) {
        message = c ? unreachable(c, conninfo) : "out of memory";
        return 2;
    }
    if (Found f = found(c); f.what == Found::Other) {
        message = not_ours(c, f);
        return 2;
    }
    auto failed = [&](const std::string &what) {
        message = "the import failed, and nothing was imported: " + what;
        own(pq->PQexec(c, "ROLLBACK"));
        return 2;
    };
    // One transaction: the tables made if missing, and locked against every
    // other writer while the check that they are empty holds.
    std::string names, any;
    each_list([&](auto rec) {
        const std::string name = Table<decltype(rec)>::name;
        names += name + ", ";
        any += (any.empty() ? "" : " OR ") + ("EXISTS (SELECT FROM " + name + ")");
    });
    names += std::string(Table<SEATS>::name) + ", ";
    any += std::string(" OR EXISTS (SELECT FROM ") + Table<SEATS>::name + ")";
    Result r = own(pq->PQexec(
        c, ("BEGIN;" + std::string(lock_wait) + ";" + tables + "LOCK TABLE " + names + "qxm_lists IN EXCLUSIVE MODE;SELECT " + any + ";").c_str()));
    if (!ok(r)) return failed(pq->PQerrorMessage(c));
    if (std::strcmp(pq->PQgetvalue(r.get(), 0, 0), "t") == 0) {
        own(pq->PQexec(c, "ROLLBACK"));
        message = std::string("the database \"") + pq->PQdb(c) +
                  "\" holds records already, and nothing was imported: --import fills an empty store";
        return 1;
    }
    std::string error;
    bool copied = true;
    auto copy = [&](auto rec, int k) {
        using R = decltype(rec);
        if (!copied || !(copied = copy_in<R>(c, rows[k], error))) return;
        Params ps;
        ps.text(crlf[k] ? "true" : "false").bytes(heads[k]).text(Table<R>::list);
        r = own(pq->PQexecParams(c, "INSERT INTO qxm_lists VALUES ($3::text, $1::boolean, $2::bytea) ON CONFLICT (list)"
                                    " DO UPDATE SET crlf = EXCLUDED.crlf, head = EXCLUDED.head", ps.size(),
                                 nullptr, ps.value(), ps.length(), ps.format(), 0));
        if (!ok(r)) copied = false, error = pq->PQerrorMessage(c);
    };
    each_list([&](auto rec) { copy(rec, (int)Table<decltype(rec)>::which); });
    if (seats) copy(SEATS{}, 3);
    // The journal's lines, in their order, into its table made now.
    std::size_t journal_lines = 0, passed = 0;
    if (copied && journal_file) {
        const std::string lines = journal_rows(journal_file->text, journal_lines, passed);
        r = own(pq->PQexec(c, journal_made.c_str()));
        copied = ok(r) && copy_rows_in(c, std::string("COPY ") + journal_table + " (at, event, account, course, outcome, origin, os_user) FROM STDIN",
                                       lines, error);
        if (!ok(r)) error = pq->PQerrorMessage(c);
    }
    if (!copied) return failed(error);
    if (!enrolled.empty()) {
        std::string accounts = "{", courses = "{";
        for (const auto &[account, course] : enrolled) {
            accounts += (accounts.size() > 1 ? "," : "") + std::to_string(account);
            courses += (courses.size() > 1 ? "," : "") + std::to_string(course);
        }
        Params ps;
        ps.text(accounts + "}").text(courses + "}");
        const std::string sql = "INSERT INTO " + std::string(overrides_table) + " (" + column_of<&CHOISE::zhanghao>() + ", " +
                                column_of<&CHOISE::num>() + ") SELECT * FROM unnest($1::int4[], $2::int4[]) ON CONFLICT DO NOTHING";
        if (!ok(r = own(pq->PQexec(c, overrides_made.c_str()))) ||
            !ok(r = own(pq->PQexecParams(c, sql.c_str(), ps.size(), nullptr, ps.value(), ps.length(), ps.format(), 0))))
            return failed(pq->PQerrorMessage(c));
    }
    r = own(pq->PQexec(c, "COMMIT"));
    if (!ok(r)) return failed(pq->PQerrorMessage(c));
    message = "imported " + std::to_string(counts[0]) + " courses, " + std::to_string(counts[1]) + " accounts and " +
              std::to_string(counts[2]) + " selections" + (seats ? " (and " + std::to_string(counts[3]) + " courses' seats)" : "") +
              (enrolled.empty() ? "" : " (" + std::to_string(enrolled.size()) + " of them the administrator's enrolments)") +
              (journal_file ? ", and " + std::to_string(journal_lines) + " lines of the journal" +
                                  (passed ? " (" + std::to_string(passed) + " not whole, passed over)" : "")
                            : "") +
              " into the database \"" + pq->PQdb(c) + "\"";
    return 0;
}
