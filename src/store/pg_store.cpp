// The PostgreSQL backend. Each list is a table whose rows keep the order of
// the file they came from (a sequence), whose key is what the file backend
// looks up under its lock (a course number, an account number, a pair), and
// whose texts are bytea: the GBK bytes of the fields, never converted, so a
// file goes into the database and comes out again byte for byte. A record
// whose bytes are not what the plain writer would write from its values (a
// number typed with leading zeros, a file laid out with blanks) keeps its
// bytes beside the values (`layout`). Every text goes in as a parameter;
// no statement leaves anything in its server connection, so a pooler in
// transaction mode may hand each one to another.
#include "store/pg_store.h"
#include "text/marked.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/fields.h"
#include "store/records.h"
#include "files/pg_library.h"
#include "files/text.h"
#include "settings/settings.h"
#include "text/words.h"

extern char **environ;

namespace {

const Libpq *pq;  // loaded by the first connection

// ---- the tables --------------------------------------------------------

// Each list's table: after `seq` (the file's order), the record's fields
// (records.h) as its columns in the record's order, numbers as integer and
// texts as bytea, then `layout`. Its key is the record's first `key` fields.
template <class R>
struct Table;
template <>
struct Table<CLASS> {
    static constexpr List which = List::Courses;
    static constexpr const char *name = "qxm_courses", *list = "courses";
    static constexpr std::size_t key = 1;
    static constexpr CLASS *CLASS::*link = &CLASS::n;
    static CLASS *parsed() { return h; }
    static constexpr bool (*parse)(std::string_view) = class_load_text;
    static constexpr const char *again = "course number %d again (first on line %d): the database keeps one course per number";
};
template <>
struct Table<USER> {
    static constexpr List which = List::Accounts;
    static constexpr const char *name = "qxm_accounts", *list = "accounts";
    static constexpr std::size_t key = 1;
    static constexpr USER *USER::*link = &USER::next;
    static USER *parsed() { return head; }
    static constexpr bool (*parse)(std::string_view) = user_load_text;
    static constexpr const char *again = "account %d again (first on line %d): the database keeps one account per number";
};
template <>
struct Table<CHOISE> {
    static constexpr List which = List::Selections;
    static constexpr const char *name = "qxm_selections", *list = "selections";
    static constexpr std::size_t key = 2;
    static constexpr CHOISE *CHOISE::*link = &CHOISE::N;
    static CHOISE *parsed() { return H; }
    static constexpr bool (*parse)(std::string_view) = choise_load_text;
    static constexpr const char *again =
        "selection of course %d again (first on line %d): the database keeps one selection per account and course";
};

// The courses' seats: no list of the store interface, but a table beside
// the others, imported from seats.txt and dumped to it as those are.
bool seats_parse(std::string_view text);
SEATS *seats_parsed();
template <>
struct Table<SEATS> {
    static constexpr const char *name = "qxm_seats", *list = "seats";
    static constexpr std::size_t key = 1;
    static constexpr SEATS *SEATS::*link = &SEATS::n;
    static SEATS *parsed() { return seats_parsed(); }
    static constexpr bool (*parse)(std::string_view) = seats_parse;
    static constexpr const char *again = "course number %d again (first on line %d): the database keeps one limit per course";
};

// Calls `f` with a record of each list, in the lists' order.
template <class F>
void each_list(F f) {
    f(CLASS{}), f(USER{}), f(CHOISE{});
}
// Calls `f` with a record of the list `which`.
template <class F>
decltype(auto) with_list(List which, F f) {
    return which == List::Courses ? f(CLASS{}) : which == List::Accounts ? f(USER{}) : f(CHOISE{});
}

// A piece for each of a record's first `count` fields (its place, its
// quoted column, whether it is a number), joined by `between`.
template <class R, class Piece>
std::string joined(Piece piece, const char *between = ", ", std::size_t count = layout_of<R>.size) {
    std::string s;
    std::size_t i = 0;
    layout_of<R>.each([&](const auto &f) {
        if (i < count) s.append(i ? between : "").append(piece(i, '"' + std::string(f.column) + '"', f.number));
        ++i;
    });
    return s;
}
std::string column(std::size_t, const std::string &c, bool) { return c; }
std::string parameter(std::size_t i, bool number) { return "$" + std::to_string(i + 1) + (number ? "::int4" : "::bytea"); }
std::string parameter_of(std::size_t i, const std::string &, bool number) { return parameter(i, number); }
std::string column_is_parameter(std::size_t i, const std::string &c, bool number) { return c + " = " + parameter(i, number); }

// The column of a field, by its member.
template <auto member>
std::string column_of() {
    using R = typename Member<decltype(member)>::record;
    std::string c;
    layout_of<R>.each([&](const auto &f) {
        if constexpr (std::is_same_v<std::remove_cv_t<decltype(f.member)>, decltype(member)>)
            if (f.member == member) c = '"' + std::string(f.column) + '"';
    });
    return c;
}

// The columns of a table as this program makes them, and so as it expects
// to find them.
struct Column {
    std::string name, type;
    bool not_null;
    const char *more = "";  // what the making adds
};
struct Shape {
    std::string name;
    std::vector<Column> columns;
    std::string key;     // the columns of the unique key
    bool later = false;  // added since the first tables: made, when missing, by the first change that needs it
};
template <class R>
Shape shape_of() {
    Shape s{Table<R>::name, {{"seq", "bigint", true, " GENERATED ALWAYS AS IDENTITY PRIMARY KEY"}}, joined<R>(column, ", ", Table<R>::key)};
    layout_of<R>.each([&](const auto &f) { s.columns.push_back({f.column, f.number ? "integer" : "bytea", true}); });
    s.columns.push_back({"layout", "bytea", false});
    return s;
}
// Each list's line end and the bytes before its first record.
const char lists_table[] = "qxm_lists";
const std::vector<Shape> shapes = [] {
    std::vector<Shape> all;
    each_list([&](auto r) { all.push_back(shape_of<decltype(r)>()); });
    all.push_back(shape_of<SEATS>());
    all.back().later = true;
    all.push_back({lists_table, {{"list", "text", true, " PRIMARY KEY"}, {"crlf", "boolean", true}, {"head", "bytea", true}}, ""});
    return all;
}();
// The layout of the tables, marked on qxm_lists when they are made. A
// database made before the mark has the same tables without it.
const char layout_mark[] = "qxm layout 1";

// Made on a first change, by one session at a time (the advisory lock: two
// sessions creating a table at once would collide in the catalogue).
const std::string tables = [] {
    std::string s = "SELECT pg_advisory_xact_lock(4242424242);\n", lists;
    for (const Shape &t : shapes) {
        s += "CREATE TABLE IF NOT EXISTS " + t.name + " (";
        for (const Column &c : t.columns)
            s += (&c == &t.columns[0] ? "\n    \"" : ",\n    \"") + c.name + "\" " + c.type + (c.not_null ? " NOT NULL" : "") + c.more;
        s += t.key.empty() ? ");\n" : ",\n    UNIQUE (" + t.key + "));\n";
    }
    // A course's selections, counted by a select of a course with seats.
    s += std::string("CREATE INDEX IF NOT EXISTS ") + Table<CHOISE>::name + "_num ON " + Table<CHOISE>::name + " (" +
         column_of<&CHOISE::num>() + ");\n";
    each_list([&](auto r) { lists.append(lists.empty() ? "" : ", ").append("('").append(Table<decltype(r)>::list).append("', false, '')"); });
    return s + "INSERT INTO " + lists_table + " VALUES " + lists + " ON CONFLICT DO NOTHING;\nCOMMENT ON TABLE " + lists_table +
           " IS '" + layout_mark + "';\n";
}();

// The tables as the catalogue has them, a row a column, in order: those the
// names of the statements find (the search path's), whatever they are.
const std::string catalogue_sql = [] {
    std::string names;
    for (const Shape &t : shapes) names += (names.empty() ? "'" : ", '") + t.name + "'";
    return "SELECT t.name, c.relkind, obj_description(c.oid, 'pg_class'), a.attname, format_type(a.atttypid, a.atttypmod),"
           " a.attnotnull FROM unnest(ARRAY[" + names + "]) WITH ORDINALITY AS t(name, k)"
           " LEFT JOIN pg_class c ON c.oid = to_regclass(t.name)"
           " LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY t.k, a.attnum";
}();

// What the tables found are: this program's, none (a database not used
// yet), or something else, which `why` names for the administrator.
struct Found {
    enum What { Ours, None, Other } what;
    std::string why;
};
Found found_in(const PGresult *r) {
    auto text = [&](int row, int col) { return std::string(pq->PQgetvalue(r, row, col)); };
    std::vector<std::string> there, missing;
    int row = 0;
    const int rows = pq->PQntuples(r);
    for (const Shape &t : shapes) {
        if (row >= rows || text(row, 0) != t.name) return {Found::Other, "the catalogue did not answer as expected"};
        if (pq->PQgetisnull(r, row, 1)) {
            if (!t.later) missing.push_back(t.name);
            ++row;
            continue;
        }
        there.push_back(t.name);
        std::string kind = text(row, 1);
        if (kind != "r" && kind != "p") return {Found::Other, t.name + " is not a table (a view, or another kind of relation)"};
        if (t.name == lists_table && !pq->PQgetisnull(r, row, 2) && text(row, 2) != layout_mark)
            return {Found::Other, t.name + " is marked '" + text(row, 2) + "', not '" + layout_mark +
                                      "': made by another program, or by another version of this one"};
        std::size_t i = 0;
        for (; row < rows && text(row, 0) == t.name; ++row, ++i) {
            std::string name = text(row, 3), type = text(row, 4);
            if (i >= t.columns.size()) return {Found::Other, t.name + " has a column " + name + " that this program does not make"};
            const Column &c = t.columns[i];
            if (name != c.name)
                return {Found::Other, t.name + " has the column " + name + " where this program keeps " + c.name};
            if (type != c.type)
                return {Found::Other, "the column " + t.name + "." + name + " is " + type + ", where this program keeps " + c.type};
            if ((text(row, 5) == "t") != c.not_null)
                return {Found::Other, "the column " + t.name + "." + name + (c.not_null ? " may be null" : " may not be null") +
                                          ", unlike the one this program makes"};
        }
        if (i < t.columns.size()) return {Found::Other, t.name + " has no column " + t.columns[i].name};
    }
    if (there.empty()) return {Found::None, ""};
    if (!missing.empty())
        return {Found::Other, "the table " + missing[0] + " is missing, though " + there[0] +
                                  " is there (renamed or dropped by hand?)"};
    return {Found::Ours, ""};
}

// Each list's statements: every record, those of some keys (the courses of
// some numbers, the accounts and the selections of one), one added (nothing
// when its key is held), one removed by its key.
struct Statements {
    std::string all, some, add, remove;
};
template <class R>
Statements statements_of() {
    const std::string table = Table<R>::name, first = joined<R>(column, "", 1);
    const std::string select = "SELECT " + joined<R>(column) + ", layout FROM " + table;
    const std::string one = Table<R>::which == List::Courses ? " = ANY($1::int4[])" : " = $1::int4";
    return {select + " ORDER BY seq", select + " WHERE " + first + one + " ORDER BY seq",
            "INSERT INTO " + table + " (" + joined<R>(column) + ", layout) VALUES (" + joined<R>(parameter_of) + ", " +
                parameter(layout_of<R>.size, false) + ") ON CONFLICT (" + joined<R>(column, ", ", Table<R>::key) +
                ") DO NOTHING",
            "DELETE FROM " + table + " WHERE " + joined<R>(column_is_parameter, " AND ", Table<R>::key)};
}
const Statements list_statements[3] = {statements_of<CLASS>(), statements_of<USER>(), statements_of<CHOISE>()};
template <class R>
const Statements &sql_of() {
    return list_statements[(int)Table<R>::which];
}


// A changed course: what the change form changes, by its number.
const std::string change_course_sql{
    std::string("UPDATE ") + Table<CLASS>::name + " SET " + column_of<&CLASS::name>() + " = $2::bytea, " +
                         column_of<&CLASS::classtime>() + " = $3::int4, " + column_of<&CLASS::practicetime>() +
                         " = $4::int4, " + column_of<&CLASS::alltime>() + " = $5::int4, " + column_of<&CLASS::score>() +
                         " = $6::int4, " + column_of<&CLASS::time>() + " = $7::bytea, layout = NULL WHERE " +
                         column_of<&CLASS::num>() + " = $1::int4"};
const std::string no_courses = std::string("SELECT NOT EXISTS (SELECT FROM ") + Table<CLASS>::name + ")",
                  list_layout = std::string("SELECT crlf, head FROM ") + lists_table + " WHERE list = $1::text";

// ---- the rules of a registration day -----------------------------------

const std::string seats_sql = "SELECT " + joined<SEATS>(column) + ", layout FROM " + Table<SEATS>::name + " ORDER BY seq";

// A select's first statement: the course's seats row locked (none, for a
// course without a limit), and with a ceiling ($3 not negative) the
// student's account row, always in that order. A course already full is
// not locked: on a morning most selects of a popular course find it so, and
// each would otherwise wait its turn behind the others' commits. Whether
// the seats row is held goes to the next statement in a setting of this
// transaction alone (`qxm.seat`): without it, no seat is taken.
const std::string lock_for_select =
    std::string("SELECT set_config('qxm.seat', CASE WHEN EXISTS (SELECT FROM ") + Table<SEATS>::name + " WHERE " +
    column_of<&SEATS::num>() + " = $2::int4 AND " + column_of<&SEATS::seats>() + " > (SELECT count(*) FROM " +
    Table<CHOISE>::name + " WHERE " + column_of<&CHOISE::num>() + " = $2::int4) FOR UPDATE) THEN 'held' ELSE '' END, true),"
    " (SELECT count(*) FROM (SELECT FROM " + Table<USER>::name + " WHERE " + column_of<&USER::zhanghao>() +
    " = $1::int4 AND $3::int4 >= 0 FOR UPDATE) a)";

// Then, in a statement of its own (so on what was committed when the locks
// were had), the checks and the insert: whether the student had the course,
// whether its seats are taken, whether the credits (each course once)
// would pass the ceiling $4, and whether the selection was added.
const std::string select_under_rules = [] {
    const std::string sel = Table<CHOISE>::name, who = column_of<&CHOISE::zhanghao>(), num = column_of<&CHOISE::num>();
    return "WITH facts AS (SELECT EXISTS (SELECT FROM " + sel + " WHERE " + who + " = $1::int4 AND " + num +
           " = $2::int4) AS had, (SELECT count(*) FROM " + sel + " WHERE " + num + " = $2::int4) AS taken, (SELECT " +
           column_of<&SEATS::seats>() + " FROM " + Table<SEATS>::name + " WHERE " + column_of<&SEATS::num>() +
           " = $2::int4) AS seats, current_setting('qxm.seat', true) = 'held' AS held, CASE WHEN $4::int4 < 0 THEN 0 ELSE (SELECT coalesce(sum(" + column_of<&CLASS::score>() +
           "), 0) FROM " + Table<CLASS>::name + " WHERE " + column_of<&CLASS::num>() + " IN (SELECT " + num + " FROM " + sel +
           " WHERE " + who + " = $1::int4 UNION SELECT $2::int4)) END AS credits), added AS (INSERT INTO " + sel + " (" + who +
           ", " + num + ", layout) SELECT $1::int4, $2::int4, $3::bytea FROM facts WHERE NOT had AND (seats IS NULL OR (held AND taken < seats))"
           " AND ($4::int4 < 0 OR credits <= $4::int4) ON CONFLICT DO NOTHING RETURNING 1) SELECT had,"
           " NOT had AND seats IS NOT NULL AND NOT (held AND taken < seats), $4::int4 >= 0 AND credits > $4::int4, EXISTS (SELECT FROM added)"
           " FROM facts";
}();

// The import's change of a course: every field but the number, by it.
const std::string import_change_sql =
    std::string("UPDATE ") + Table<CLASS>::name + " SET " + column_of<&CLASS::name>() + " = $2::bytea, " +
    column_of<&CLASS::nature>() + " = $3::bytea, " + column_of<&CLASS::classtime>() + " = $4::int4, " +
    column_of<&CLASS::practicetime>() + " = $5::int4, " + column_of<&CLASS::alltime>() + " = $6::int4, " +
    column_of<&CLASS::score>() + " = $7::int4, " + column_of<&CLASS::time>() + " = $8::bytea, layout = NULL WHERE " +
    column_of<&CLASS::num>() + " = $1::int4";
// A course's seats set (its row keeps its place), or lifted.
const std::string seats_set_sql = std::string("INSERT INTO ") + Table<SEATS>::name + " (" + joined<SEATS>(column) +
                                  ", layout) VALUES ($1::int4, $2::int4, NULL) ON CONFLICT (" + column_of<&SEATS::num>() +
                                  ") DO UPDATE SET " + column_of<&SEATS::seats>() + " = EXCLUDED." +
                                  column_of<&SEATS::seats>() + ", layout = NULL";
const std::string seats_lift_sql =
    std::string("DELETE FROM ") + Table<SEATS>::name + " WHERE " + column_of<&SEATS::num>() + " = $1::int4";
// seats.txt's line end (the catalogue's) once seats are set, unless it has one.
const std::string seats_list_sql =
    std::string("INSERT INTO ") + lists_table + " VALUES ($2::text, $1::boolean, ''::bytea) ON CONFLICT DO NOTHING";

// seats.txt parsed for the import, its records linked in file order.
std::vector<SEATS> seats_list;
bool seats_parse(std::string_view text) {
    Text t(text);
    Words w{t};
    seats_list.clear();
    while (w.more()) {
        SEATS r;
        if (!seats_layout(w, r)) return false;
        seats_list.push_back(r);
    }
    for (std::size_t i = 0; i + 1 < seats_list.size(); ++i) seats_list[i].n = &seats_list[i + 1];
    return true;
}
SEATS *seats_parsed() { return seats_list.empty() ? nullptr : &seats_list.front(); }

// ---- results and parameters --------------------------------------------

// A result lives as long as the records that view its texts.
using Result = std::shared_ptr<PGresult>;
Result own(PGresult *r) { return Result(r, pq->PQclear); }

bool ok(const Result &r) {
    ExecStatusType s = pq->PQresultStatus(r.get());
    return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK;
}
std::string sqlstate(const Result &r) {
    const char *s = pq->PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    return s ? s : "";
}

// Columns come back in binary: integers in network order, bytea as its bytes.
int int4(const PGresult *r, int row, int col) {
    std::uint32_t v;
    std::memcpy(&v, pq->PQgetvalue(r, row, col), 4);
    return (int)ntohl(v);
}
std::string_view bytes(const PGresult *r, int row, int col) {
    return {pq->PQgetvalue(r, row, col), (std::size_t)pq->PQgetlength(r, row, col)};
}
bool null(const PGresult *r, int row, int col) { return pq->PQgetisnull(r, row, col); }

// A statement's parameters: numbers as decimal text, texts as bytes.
class Params {
public:
    Params &number(int v) { return text(std::to_string(v)); }
    Params &text(std::string s) {
        keep.push_back(std::move(s));
        return add(keep.back().data(), keep.back().size(), 0);
    }
    Params &bytes(std::string_view b) { return add(b.empty() ? "" : b.data(), b.size(), 1); }
    Params &owned_bytes(std::string b) {
        keep.push_back(std::move(b));
        return bytes(keep.back());
    }
    Params &none() { return add(nullptr, 0, 1); }
    int size() const { return (int)values.size(); }
    const char *const *value() const { return values.data(); }
    const int *length() const { return lengths.data(); }
    const int *format() const { return formats.data(); }

private:
    std::deque<std::string> keep;
    std::vector<const char *> values;
    std::vector<int> lengths, formats;
    Params &add(const char *v, std::size_t n, int f) {
        values.push_back(v);
        lengths.push_back((int)n);
        formats.push_back(f);
        return *this;
    }
};

// ---- the records as their files hold them -----------------------------

std::string_view line_end(bool crlf) { return crlf ? "\r\n" : "\n"; }
void put(std::string &s, std::string_view v, bool crlf) { s.append(v).append(line_end(crlf)); }
void put(std::string &s, int v, bool crlf) { put(s, std::to_string(v), crlf); }

// A record as the plain writer writes it: a field a line, numbers in decimal.
template <class R>
void plain(std::string &s, const R &r, bool crlf) {
    layout_of<R>.each([&](const auto &f) { put(s, r.*f.member, crlf); });
}

template <class F>
constexpr bool is_number = std::decay_t<F>::number;

// A row of a result as its record: the fields' columns come first, in order.
template <class R>
R row(const PGresult *res, int i) {
    R r;
    int col = 0;
    layout_of<R>.each([&](const auto &f) {
        if constexpr (is_number<decltype(f)>)
            r.*f.member = int4(res, i, col++);
        else
            r.*f.member = bytes(res, i, col++);
    });
    return r;
}
// The column that holds the record's bytes when they are not the plain form.
template <class R>
constexpr int layout_column = (int)layout_of<R>.size;

// Joins a record to the text of a file: a record that ran to the end of its
// file unterminated is ended first, as an append to the file would end it.
void join(std::string &s, std::string_view record, bool crlf) {
    if (!s.empty() && !Words::white(s.back())) s.append(line_end(crlf));
    s.append(record);
}

// The rows of a result written out as their file: the bytes before the first
// record, then each record as kept or as the plain writer writes it.
template <class R>
std::string written_out(const PGresult *r, bool crlf, std::string_view lead) {
    std::string s(lead), one;
    for (int i = 0, n = pq->PQntuples(r); i < n; ++i) {
        one.clear();
        if (null(r, i, layout_column<R>))
            plain(one, row<R>(r, i), crlf);
        else
            one = bytes(r, i, layout_column<R>);
        join(s, one, crlf);
    }
    return s;
}

// ---- the connection ----------------------------------------------------

// libpq would take the host, the database, the user, a password and more
// from PG* variables: the program takes its settings from qxm.conf alone.
void forget_environment() {
    std::vector<std::string> names;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "PG", 2) == 0)
            if (const char *eq = std::strchr(*e, '=')) names.emplace_back(*e, eq - *e);
    for (const std::string &n : names) unsetenv(n.c_str());
    // libpq finds its client certificates under $HOME: set-user-ID, that is
    // the student's, so it becomes the home of the account the program runs as.
    if (getuid() != geteuid())
        if (const passwd *pw = getpwuid(geteuid())) setenv("HOME", pw->pw_dir, 1);
}

// The connection string's password, to keep it out of every message.
std::string password_in(const std::string &conninfo) {
    std::string pw;
    if (PQconninfoOption *o = pq->PQconninfoParse(conninfo.c_str(), nullptr)) {
        for (PQconninfoOption *i = o; i->keyword; ++i)
            if (std::strcmp(i->keyword, "password") == 0 && i->val) pw = i->val;
        pq->PQconninfoFree(o);
    }
    return pw;
}

// How long a connection may take: to reach an address of the server (a
// dead one costs no more, and a start against it ends within ten seconds),
// and then, the server there, to be let in: thousands of sessions starting
// at once queue at the server's (or PgBouncer's) door, and each is served.
const int reach_seconds = 4, let_in_seconds = 60;

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Connects, waiting as above; a connection whose time ran out is left in
// the step it reached. A socket whose queue is full refuses at once
// ("Resource temporarily unavailable"): tried again while there is time.
PGconn *connect_within(const char *const *keys, const char *const *values) {
    const long long start = now_ms(), give_up = start + 1000LL * let_in_seconds;
    for (int attempt = 0;; ++attempt) {
        PGconn *c = pq->PQconnectStartParams(keys, values, 1);
        if (!c || pq->PQstatus(c) == CONNECTION_BAD) return c;
        long long deadline = now_ms() + 1000LL * reach_seconds;
        PostgresPollingStatusType s = PGRES_POLLING_WRITING;
        while (s != PGRES_POLLING_OK && s != PGRES_POLLING_FAILED) {
            // Past its first step the server has taken the connection.
            if (pq->PQstatus(c) != CONNECTION_STARTED) deadline = std::max(deadline, give_up);
            const long long left = deadline - now_ms();
            pollfd p{pq->PQsocket(c), (short)(s == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
            if (left <= 0 || (poll(&p, 1, (int)left) == 0 && now_ms() >= deadline)) break;
            s = pq->PQconnectPoll(c);
        }
        if (s != PGRES_POLLING_FAILED) return c;
        const bool full = std::strstr(pq->PQerrorMessage(c), "Resource temporarily unavailable") != nullptr;
        if (!full || now_ms() - start > 1000LL * reach_seconds) return c;
        pq->PQfinish(c);
        usleep((useconds_t)(1000 * (5 + attempt % 20) + getpid() % 1000));
    }
}

// Before the string's own words, so that it may change them: the password
// file of the account the program runs as (not $HOME's).
PGconn *open(const std::string &conninfo) {
    forget_environment();
    std::string passfile;
    if (const passwd *pw = getpwuid(geteuid())) passfile = std::string(pw->pw_dir) + "/.pgpass";
    const char *keys[] = {"passfile", "fallback_application_name", "dbname", nullptr};
    const char *values[] = {passfile.c_str(), "qxm", conninfo.c_str(), nullptr};
    PGconn *c = connect_within(keys, values);
    // The server's notices ("relation ... already exists") are not for the user.
    if (c) pq->PQsetNoticeProcessor(c, [](void *, const char *) {}, nullptr);
    return c;
}

// Each statement waits five seconds at most for a table or a row another
// session holds, as the files wait for a lock kept too long. The setting
// goes with the statement, in its transaction: nothing of the session
// outlives it, so that a pooler in transaction mode may hand each statement
// to another server connection. (Not a SET for the session, nor the
// startup options, which a pooler refuses or ignores.)
const char lock_wait[] = "SELECT set_config('lock_timeout', '5s', true)";
const char lock_wait_seconds[] = "5 s";

// Runs `sql` after the lock wait in one pipeline, one transaction, one
// round trip: the statement's result (binary), or null when the connection
// failed. Every statement is unnamed, parsed where it runs: a statement
// prepared by name lives in one server connection, which a pooler in
// transaction mode does not keep for the session.
Result pipelined(PGconn *c, const std::string &sql, const Params &ps, const std::string *before = nullptr,
                 const Params *before_ps = nullptr) {
    if (pq->PQenterPipelineMode(c) != 1) return nullptr;
    bool sent = pq->PQsendQueryParams(c, lock_wait, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    if (before)
        sent = sent && pq->PQsendQueryParams(c, before->c_str(), before_ps->size(), nullptr, before_ps->value(),
                                             before_ps->length(), before_ps->format(), 1) == 1;
    sent = sent && pq->PQsendQueryParams(c, sql.c_str(), ps.size(), nullptr, ps.value(), ps.length(), ps.format(), 1) == 1 &&
           pq->PQpipelineSync(c) == 1;
    const int count = before ? 3 : 2;
    Result results[3];
    // Each statement's results end with a null; then the sync's.
    for (int k = 0; sent && k < count; ++k)
        while (PGresult *r = pq->PQgetResult(c)) results[k] = own(r);
    if (sent)
        if (PGresult *r = pq->PQgetResult(c)) pq->PQclear(r);
    pq->PQexitPipelineMode(c);
    if (!sent) return nullptr;
    // A statement refused, the ones after it skipped: the first error.
    for (int k = 0; k < count; ++k)
        if (!results[k] || !ok(results[k])) return results[k];
    return results[count - 1];
}

// libpq's message on one line.
std::string one_line(const std::string &said) {
    std::string s;
    for (char ch : said) s += ch == '\n' || ch == '\t' ? ' ' : ch;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// What the tables of the database are, asked of the catalogue.
Found found(PGconn *c) {
    Result r = own(pq->PQexec(c, catalogue_sql.c_str()));
    if (!ok(r)) return {Found::Other, "the catalogue cannot be read: " + one_line(pq->PQerrorMessage(c))};
    return found_in(r.get());
}

// What to set when the server (or PgBouncer) takes no more connections:
// each session of the program holds one for as long as it runs.
std::string too_many(const std::string &why) {
    const char *pooler = "put PgBouncer in transaction mode between the sessions and the server, and name it in qxm.conf's store line";
    if (why.find("too many clients already") != std::string::npos ||
        why.find("remaining connection slots are reserved") != std::string::npos)
        return std::string("; the server takes no more connections, one for each session: raise max_connections in its "
                           "postgresql.conf, or ") + pooler;
    if (why.find("too many connections for") != std::string::npos)
        return std::string("; the role or the database takes no more connections, one for each session: raise its "
                           "CONNECTION LIMIT, or ") + pooler;
    if (why.find("no more connections allowed (max_client_conn)") != std::string::npos)
        return "; PgBouncer takes no more clients, one for each session: raise its max_client_conn (and the open files "
               "it may hold)";
    return "";
}

// "the database D on host H port N: what libpq said", without the password.
std::string unreachable(PGconn *c, const std::string &conninfo) {
    std::string host = pq->PQhost(c) ? pq->PQhost(c) : "", db = pq->PQdb(c) ? pq->PQdb(c) : "", port = pq->PQport(c) ? pq->PQport(c) : "";
    std::string why = pq->PQstatus(c) == CONNECTION_BAD ? one_line(pq->PQerrorMessage(c))
                      : pq->PQstatus(c) == CONNECTION_STARTED
                          ? "timeout expired (no answer within " + std::to_string(reach_seconds) + " s)"
                          : "the server took the connection and did not let the session in within " +
                                std::to_string(let_in_seconds) + " s";
    std::string pw = password_in(conninfo);
    for (std::size_t at; !pw.empty() && (at = why.find(pw)) != std::string::npos;) why.replace(at, pw.size(), "***");
    std::string where = host.empty() || host[0] == '/' ? "the socket folder " + (host.empty() ? "(libpq's default)" : host)
                                                      : "host " + host;
    return "cannot reach the database \"" + db + "\" on " + where + (port.empty() ? "" : " port " + port) + ": " + why +
           too_many(why);
}

// Why the program does not use a database, for its administrator.
std::string not_ours(PGconn *c, const Found &f) {
    return std::string("the database \"") + pq->PQdb(c) + "\" holds tables this program did not make, or that were changed by hand: " +
           f.why + "; nothing was read or changed (restore the database from a dump with --import, into an empty one, or name another database in qxm.conf)";
}

enum class Outcome { Ok, Busy, Lost, Failed };

class PgBackend : public Backend {
public:
    PgBackend(PGconn *c, const std::string &conninfo, bool none) : conn(c), info(conninfo), unused(none) {}
    ~PgBackend() override { pq->PQfinish(conn); }

    Loaded courses(const std::vector<int> *only) override {
        Result r;
        Outcome o;
        if (only) {
            std::string array = "{";
            for (int k : *only) array += (array.size() > 1 ? "," : "") + std::to_string(k);
            o = read_rows(sql_of<CLASS>().some, Params().text(array + "}"), r);
        } else {
            o = read_rows(sql_of<CLASS>().all, Params(), r);
        }
        return fill(o, r, only == nullptr, course_list, h, p, t);
    }
    Loaded accounts(const int *only) override {
        Result r;
        const Statements &s = sql_of<USER>();
        Outcome o = only ? read_rows(s.some, Params().number(*only), r) : read_rows(s.all, Params(), r);
        return fill(o, r, only == nullptr, account_list, head, P, temp);
    }
    Loaded selections(const int *only) override {
        Result r;
        const Statements &s = sql_of<CHOISE>();
        Outcome o = only ? read_rows(s.some, Params().number(*only), r) : read_rows(s.all, Params(), r);
        return fill(o, r, only == nullptr, selection_list, H, Q, T);
    }
    bool catalogue_empty() override {
        Result r;
        return read_rows(no_courses, Params(), r) == Outcome::Ok && pq->PQntuples(r.get()) == 1 &&
               *pq->PQgetvalue(r.get(), 0, 0) == 1;
    }

    Saved add_course(const NewCourse &c) override {
        return add<CLASS>({c.num, c.name, c.nature, c.total, c.lecture, c.lab, c.credit, c.date});
    }
    Saved change_course(const std::string &num, const CourseChange &c) override {
        Params ps;
        ps.number(bianhua(num)).bytes(c.name).number(c.classtime).number(c.practicetime);
        ps.number(c.classtime + c.practicetime).number(c.score).bytes(c.time);
        return change(change_course_sql, ps);
    }
    // The file keeps an account's number in decimal, so its layout is plain.
    Saved add_account(const std::string &account, const std::string &password, const std::string &name) override {
        return add<USER>({to_decimal(bianhua(account)), password, name});
    }
    Saved remove_selection(int account, const std::string &course) override {
        return change(sql_of<CHOISE>().remove, Params().number(account).number(bianhua(course)));
    }

    std::string_view text(List which) override {
        int k = (int)which;
        if (!made[k] && whole[k]) {
            const PGresult *r = whole[k].get();
            // A list imported from a file behind a UTF-8 mark keeps the mark
            // before its first record; its text is GBK, as a marked file's is.
            std::string_view lead = whole_lead[k];
            if ((marks[k] = marked(lead))) lead.remove_prefix(utf8_mark.size());
            texts[k] = with_list(which, [&](auto rec) { return written_out<decltype(rec)>(r, whole_crlf[k], lead); });
            made[k] = true;
        }
        return texts[k];
    }
    FileEncoding encoding(List which) override {
        text(which);
        return {marks[(int)which], {}};
    }
    void forget() override {}  // every load asks the database
    std::string why_not_loaded(List which) override { return why[(int)which]; }

    // The seats, as the files keep them: a table of its own, read whole. A
    // database made before the table has none, and so no limits.
    Loaded seats(std::vector<SEATS> &out) override {
        out.clear();
        Result r;
        Outcome o = read_rows(seats_sql, Params(), r);
        if (o != Outcome::Ok) return state == "42P01" ? Loaded::Whole : o == Outcome::Busy ? Loaded::Busy : Loaded::Unreadable;
        for (int i = 0, n = pq->PQntuples(r.get()); i < n; ++i) out.push_back(row<SEATS>(r.get(), i));
        return Loaded::Whole;
    }
    Loaded seats_file(std::string &text, bool &there) override {
        Result r, list;
        Outcome o = read_rows(seats_sql, Params(), r);
        if (o == Outcome::Ok) o = read_rows(list_layout, Params().text(Table<SEATS>::list), list);
        there = false;
        if (o != Outcome::Ok) return state == "42P01" ? Loaded::Whole : o == Outcome::Busy ? Loaded::Busy : Loaded::Unreadable;
        there = pq->PQntuples(list.get()) == 1 || pq->PQntuples(r.get()) > 0;
        const bool crlf = pq->PQntuples(list.get()) == 1 && *pq->PQgetvalue(list.get(), 0, 0) == 1;
        std::string lead(pq->PQntuples(list.get()) == 1 ? bytes(list.get(), 0, 1) : "");
        const bool mark = marked(lead);
        if (mark) lead.erase(0, utf8_mark.size());
        text = written_out<SEATS>(r.get(), crlf, lead);
        std::string utf8;
        if (mark && to_marked(text, utf8)) text = std::string(utf8_mark) + utf8;
        return Loaded::Whole;
    }

    // A selection under the rules, in one transaction and one round trip:
    // the course's seats row locked first (and, with a ceiling, the
    // student's account row), so that the count and the sum that the insert
    // then makes, in a statement of its own and so on what is committed by
    // then, cannot be overtaken by another session's.
    Saved add_selection(int account, const std::string &course) override {
        const std::string typed[2] = {to_decimal(account), course};
        Params ps;
        Outcome o = parameters<CHOISE>(typed, ps);
        if (o != Outcome::Ok) return saved(o);
        ps.number(settings.max_credits);
        Params lock;
        lock.number(account).number(bianhua(course)).number(settings.max_credits);
        Result r;
        o = run(select_under_rules, ps, r, true, &lock);
        if (o != Outcome::Ok && state == "42P01") {  // a database made before the seats: made now, and again
            if (make_tables() != Outcome::Ok) return Saved::Failed;
            o = run(select_under_rules, ps, r, true, &lock);
        }
        if (o != Outcome::Ok) return saved(o);
        if (pq->PQntuples(r.get()) != 1) return Saved::Failed;
        auto yes = [&](int col) { return *pq->PQgetvalue(r.get(), 0, col) == 1; };
        if (yes(3)) return Saved::Done;
        return yes(1) ? Saved::Full : yes(2) ? Saved::OverCeiling : Saved::Refused;
    }

    // The import in one transaction, the catalogue and the seats locked
    // against every other writer (a select locks its course's seats row).
    Saved import_courses(const std::vector<ImportedCourse> &list, bool seats_column, Imported &out) override {
        out = {};
        bool none;
        if (tables_there(true, none) != Outcome::Ok || !connected()) return Saved::Failed;
        bool crlf = false;
        std::string lead;
        if (crlf_of[(int)List::Courses] < 0 && line_ends(List::Courses, crlf, lead) != Outcome::Ok) return Saved::Failed;
        auto exec = [&](const std::string &sql, const Params &p) {
            return own(pq->PQexecParams(conn, sql.c_str(), p.size(), nullptr, p.value(), p.length(), p.format(), 1));
        };
        auto give_up = [&](const Result &fault) {
            Saved s = fault && outcome(fault) == Outcome::Busy ? Saved::Busy : Saved::Failed;
            own(pq->PQexec(conn, "ROLLBACK"));
            return s;
        };
        Result r = own(pq->PQexec(conn, ("BEGIN;" + tables + lock_wait + ";LOCK TABLE " + Table<CLASS>::name + ", " +
                                         Table<SEATS>::name + " IN EXCLUSIVE MODE").c_str()));
        if (!ok(r)) return give_up(r);
        Result old_courses = exec(sql_of<CLASS>().all, Params()), old_seats = exec(seats_sql, Params());
        if (!ok(old_courses) || !ok(old_seats)) return give_up(ok(old_courses) ? old_seats : old_courses);
        std::map<int, CLASS> there;
        std::map<int, int> limits;
        for (int i = 0, n = pq->PQntuples(old_courses.get()); i < n; ++i) {
            CLASS c = row<CLASS>(old_courses.get(), i);
            there.emplace(c.num, c);
        }
        for (int i = 0, n = pq->PQntuples(old_seats.get()); i < n; ++i) {
            SEATS l = row<SEATS>(old_seats.get(), i);
            limits.emplace(l.num, l.seats);
        }
        for (const ImportedCourse &i : list) {
            const NewCourse &c = i.course;
            const int num = bianhua(c.num), lecture = bianhua(c.lecture), lab = bianhua(c.lab), credit = bianhua(c.credit);
            auto was = there.find(num);
            bool changed = false;
            if (was == there.end()) {
                Params p;
                const std::string typed[8] = {c.num, c.name, c.nature, c.total, c.lecture, c.lab, c.credit, c.date};
                if (parameters<CLASS>(typed, p) != Outcome::Ok) return give_up(nullptr);
                if (!ok(r = exec(sql_of<CLASS>().add, p))) return give_up(r);
                out.added.push_back(num);
            } else {
                const CLASS &o = was->second;
                changed = o.name != c.name || o.nature != c.nature || o.classtime != lecture || o.practicetime != lab ||
                          o.alltime != lecture + lab || o.score != credit || o.time != c.date;
                Params p;
                p.number(num).bytes(c.name).bytes(c.nature).number(lecture).number(lab).number(lecture + lab).number(credit).bytes(c.date);
                if (changed && !ok(r = exec(import_change_sql, p))) return give_up(r);
            }
            if (seats_column) {
                auto limit = limits.find(num);
                const bool same = i.seats ? limit != limits.end() && limit->second == *i.seats : limit == limits.end();
                if (!same) {
                    Params p;
                    p.number(num);
                    if (i.seats) p.number(*i.seats);
                    if (!ok(r = exec(i.seats ? seats_set_sql : seats_lift_sql, p))) return give_up(r);
                    changed = changed || was != there.end();
                }
            }
            if (changed) out.changed.push_back(num);
        }
        if (seats_column) {
            Params p;
            p.text(crlf_of[(int)List::Courses] == 1 ? "true" : "false").text(Table<SEATS>::list);
            if (!ok(r = exec(seats_list_sql, p))) return give_up(r);
        }
        r = own(pq->PQexec(conn, "COMMIT"));
        return ok(r) ? Saved::Done : give_up(r);
    }

private:
    PGconn *conn;
    const std::string info;  // the store line, to connect again
    bool unused;        // the database held none of the tables when last looked at
    std::string error;  // what the server said of the last action that failed
    std::string state;  // and its SQLSTATE
    std::string why[3];  // why each list's last load was not whole
    int crlf_of[3] = {-1, -1, -1};   // each list's line end, once asked
    std::vector<CLASS> course_list;
    std::vector<USER> account_list;
    std::vector<CHOISE> selection_list;
    Result rows[3], whole[3];  // what each list's records view; its last whole load
    bool whole_crlf[3] = {};      // the line end and the bytes before the first record, then
    std::string whole_lead[3];
    std::string texts[3];         // the last whole load written out, once asked
    bool made[3] = {};
    bool marks[3] = {};           // the list's file was UTF-8 behind a mark

    // The tables made where they are missing (the seats', in a database made before it).
    Outcome make_tables() {
        Result r = own(pq->PQexec(conn, ("BEGIN;" + tables + "COMMIT;").c_str()));
        if (ok(r)) return Outcome::Ok;
        Outcome o = outcome(r);
        own(pq->PQexec(conn, "ROLLBACK"));
        return o;
    }

    // A connection that was lost is made again by the next action.
    bool connected() {
        if (pq->PQstatus(conn) == CONNECTION_OK) return true;
        // As at the start, within the same times (PQreset would wait forever).
        PGconn *again = open(info);
        if (!again) return false;
        pq->PQfinish(conn);
        conn = again;
        return pq->PQstatus(conn) == CONNECTION_OK;
    }

    Outcome outcome(const Result &r) {
        if (pq->PQstatus(conn) != CONNECTION_OK) return Outcome::Lost;
        std::string s = sqlstate(r);
        // a lock not had in time, a statement cancelled, a deadlock, a serialization failure
        if (s == "55P03" || s == "57014" || s == "40P01" || s == "40001") return Outcome::Busy;
        return Outcome::Failed;
    }

    // Whether the tables are there: on a database not used yet, a read finds
    // nothing and a change makes them first (another session may have made
    // them since; tables that are not this program's stop every action).
    Outcome tables_there(bool making, bool &none) {
        none = false;
        if (!unused) return Outcome::Ok;
        if (!connected()) return Outcome::Lost;
        Found f = found(conn);
        if (pq->PQstatus(conn) != CONNECTION_OK) return Outcome::Lost;
        if (f.what == Found::None && making) {
            if (Outcome o = make_tables(); o != Outcome::Ok) return o;
            f = found(conn);
        }
        if (f.what == Found::Other) {
            error = f.why;
            return Outcome::Failed;
        }
        unused = f.what == Found::None;
        none = unused;
        return Outcome::Ok;
    }

    // Runs a statement; what the server said of a failure is kept.
    Outcome run(const std::string &sql, const Params &ps, Result &out, bool making, const Params *lock = nullptr) {
        bool none;
        if (Outcome o = tables_there(making, none); o != Outcome::Ok) return o;
        if (none) {  // read as a result of no rows
            out = own(pq->PQmakeEmptyPGresult(conn, PGRES_TUPLES_OK));
            return Outcome::Ok;
        }
        if (!connected()) return error = one_line(pq->PQerrorMessage(conn)), Outcome::Lost;
        out = lock ? pipelined(conn, sql, ps, &lock_for_select, lock) : pipelined(conn, sql, ps);
        if (ok(out)) return Outcome::Ok;
        const char *primary = out ? pq->PQresultErrorField(out.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        error = primary ? primary : one_line(pq->PQerrorMessage(conn));
        state = sqlstate(out);
        return outcome(out);
    }
    // A read is tried again once on a new connection when the old one was
    // lost: it changes nothing, so it cannot be done twice.
    Outcome read_rows(const std::string &sql, const Params &ps, Result &out) {
        Outcome o = run(sql, ps, out, false);
        return o == Outcome::Lost ? run(sql, ps, out, false) : o;
    }
    // A change is never tried again: lost with the connection, it may or may
    // not have been done, and the screen says it was not saved.
    Saved change(const std::string &sql, const Params &ps) {
        Result r;
        Outcome o = run(sql, ps, r, true);
        if (o != Outcome::Ok) return saved(o);
        return std::strcmp(pq->PQcmdTuples(r.get()), "0") == 0 ? Saved::Refused : Saved::Done;
    }
    static Saved saved(Outcome o) { return o == Outcome::Busy ? Saved::Busy : Saved::Failed; }

    // What kept a table from being read, for the administrator.
    std::string failure(Outcome o, const std::string &table) const {
        if (o == Outcome::Busy && state == "55P03")
            return "not read: the table " + table + " is locked by another session, which kept it for the whole " +
                   lock_wait_seconds + " wait; try again";
        if (o == Outcome::Lost) return "not read: the connection to the database was lost (" + error + ")";
        return "the table " + table + " cannot be read: " + error;
    }

    Outcome line_ends(List which, bool &crlf, std::string &lead) {
        Result r;
        Outcome o = read_rows(list_layout, Params().text(with_list(which, [](auto rec) { return Table<decltype(rec)>::list; })), r);
        if (o != Outcome::Ok) return o;
        if (pq->PQntuples(r.get()) == 1) {
            crlf = *pq->PQgetvalue(r.get(), 0, 0) == 1;
            lead = bytes(r.get(), 0, 1);
        }
        crlf_of[(int)which] = crlf;
        return o;
    }

    // A record added as typed, a field each in the record's order: nothing
    // when its key is held.
    template <class R, std::size_t N>
    Saved add(const std::string (&typed)[N]) {
        Params ps;
        Outcome o = parameters<R>(typed, ps);
        return o == Outcome::Ok ? change(sql_of<R>().add, ps) : saved(o);
    }
    // The parameters of an add: the fields, then the layout.
    template <class R, std::size_t N>
    Outcome parameters(const std::string (&typed)[N], Params &ps) {
        static_assert(N == layout_of<R>.size, "a record has its layout's fields");
        R v;
        std::size_t i = 0;
        layout_of<R>.each([&](const auto &f) {
            if constexpr (is_number<decltype(f)>)
                ps.number(v.*f.member = bianhua(typed[i++]));
            else
                ps.bytes(v.*f.member = typed[i++]);
        });
        std::string kept;
        return layout(Table<R>::which, v, typed, kept, ps);
    }

    // The last parameter of an add: null when the record as typed is the
    // plain form, else its bytes in the list's line end.
    template <class R, std::size_t N>
    Outcome layout(List which, const R &values, const std::string (&typed_fields)[N], std::string &typed, Params &ps) {
        std::string p0, p1, lead;
        plain(p0, values, false);
        for (const std::string &f : typed_fields) put(p1, f, false);
        if (p0 == p1) {
            ps.none();
            return Outcome::Ok;
        }
        bool crlf = false;
        if (crlf_of[(int)which] < 0) {
            Outcome o = line_ends(which, crlf, lead);
            if (o != Outcome::Ok) return o;
        }
        crlf = crlf_of[(int)which] == 1;
        for (const std::string &f : typed_fields) put(typed, f, crlf);
        ps.owned_bytes(typed);
        return Outcome::Ok;
    }

    // A whole load takes the list's layout along, so that what it read can
    // always be written out as its file.
    template <class R>
    Loaded fill(Outcome o, const Result &r, bool all, std::vector<R> &records, R *&first, R *&last, R *&cursor) {
        const List which = Table<R>::which;
        const int k = (int)which;
        cursor = first = last = nullptr;
        records.clear();
        rows[k] = r;
        if (o == Outcome::Ok && all) {
            bool crlf = false;
            std::string lead;
            o = line_ends(which, crlf, lead);
            whole_crlf[k] = crlf, whole_lead[k] = lead;
        }
        if (o != Outcome::Ok) {
            rows[k] = nullptr;
            why[k] = failure(o, Table<R>::name);
            return o == Outcome::Busy ? Loaded::Busy : Loaded::Unreadable;
        }
        why[k].clear();
        int n = pq->PQntuples(r.get());
        records.reserve((std::size_t)n);
        for (int i = 0; i < n; ++i) records.push_back(row<R>(r.get(), i));
        for (int i = 0; i + 1 < n; ++i) records[i].*Table<R>::link = &records[i + 1];
        if (n) first = &records.front(), last = &records.back();
        if (all) whole[k] = r, made[k] = false;
        return Loaded::Whole;
    }
};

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

template <class R>
bool copy_in(PGconn *c, const std::string &rows, std::string &error) {
    const std::string copy = std::string("COPY ") + Table<R>::name + " (" + joined<R>(column) + ", layout) FROM STDIN";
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

}  // namespace

std::unique_ptr<Backend> pg_backend(const std::string &conninfo, std::string &error) {
    if (!(pq = libpq(error))) return nullptr;
    PGconn *c = open(conninfo);
    if (!c) return error = "out of memory", nullptr;
    std::unique_ptr<PGconn, void (*)(PGconn *)> hold(c, pq->PQfinish);
    if (pq->PQstatus(c) != CONNECTION_OK) return error = unreachable(c, conninfo), nullptr;
    Found f = found(c);
    if (pq->PQstatus(c) != CONNECTION_OK) return error = unreachable(c, conninfo), nullptr;
    if (f.what == Found::Other) return error = not_ours(c, f), nullptr;
    return std::make_unique<PgBackend>(hold.release(), conninfo, f.what == Found::None);
}

int pg_import(const std::string &conninfo, const ImportFile (&files)[3], const ImportFile *seats, std::string &message) {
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
    if (!copied) return failed(error);
    r = own(pq->PQexec(c, "COMMIT"));
    if (!ok(r)) return failed(pq->PQerrorMessage(c));
    message = "imported " + std::to_string(counts[0]) + " courses, " + std::to_string(counts[1]) + " accounts and " +
              std::to_string(counts[2]) + " selections" + (seats ? " (and " + std::to_string(counts[3]) + " courses' seats)" : "") +
              " into the database \"" + pq->PQdb(c) + "\"";
    return 0;
}
