// What the PostgreSQL backend (pg_store.cpp) and its import (pg_import.cpp)
// share: each list's table, made from its record's one description, and the
// check of the tables a database holds; the statements; results and
// parameters; the records as their files hold them; the connection.
//
// Each list is a table whose rows keep the order of the file they came from
// (a sequence), whose key is what the file backend looks up under its lock
// (a course number, an account number, a pair), and whose texts are bytea:
// the GBK bytes of the fields, never converted, so a file goes into the
// database and comes out again byte for byte. A record whose bytes are not
// what the plain writer would write from its values (a number typed with
// leading zeros, a file laid out with blanks) keeps its bytes beside the
// values (`layout`). Every text goes in as a parameter; no statement leaves
// anything in its server connection, so a pooler in transaction mode may
// hand each one to another.
#pragma once
#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "files/pg_library.h"
#include "files/text.h"
#include "store/fields.h"
#include "store/journal.h"
#include "store/m.h"
#include "store/records.h"
#include "store/store.h"
#include "text/words.h"

extern char **environ;

namespace pg {

inline const Libpq *pq;  // loaded by the first connection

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
inline bool seats_parse(std::string_view text);
inline SEATS *seats_parsed();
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
inline void each_list(F f) {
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
inline std::string joined(Piece piece, const char *between = ", ", std::size_t count = layout_of<R>.size) {
    std::string s;
    std::size_t i = 0;
    layout_of<R>.each([&](const auto &f) {
        if (i < count) s.append(i ? between : "").append(piece(i, '"' + std::string(f.column) + '"', f.number));
        ++i;
    });
    return s;
}
inline std::string column(std::size_t, const std::string &c, bool) { return c; }
inline std::string parameter(std::size_t i, bool number) { return "$" + std::to_string(i + 1) + (number ? "::int4" : "::bytea"); }
inline std::string parameter_of(std::size_t i, const std::string &, bool number) { return parameter(i, number); }
inline std::string column_is_parameter(std::size_t i, const std::string &c, bool number) { return c + " = " + parameter(i, number); }

// The column of a field, by its member.
template <auto member>
inline std::string column_of() {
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
    bool apart = false;  // made by the first action that needs it alone, never with the others
};
template <class R>
Shape shape_of() {
    Shape s{Table<R>::name, {{"seq", "bigint", true, " GENERATED ALWAYS AS IDENTITY PRIMARY KEY"}}, joined<R>(column, ", ", Table<R>::key)};
    layout_of<R>.each([&](const auto &f) { s.columns.push_back({f.column, f.number ? "integer" : "bytea", true}); });
    s.columns.push_back({"layout", "bytea", false});
    return s;
}
// Each list's line end and the bytes before its first record.
inline const char lists_table[] = "qxm_lists";
// The sign-in limit's count.
inline const char failures_table[] = "qxm_failures";
inline const std::vector<Shape> shapes = [] {
    std::vector<Shape> all;
    each_list([&](auto r) { all.push_back(shape_of<decltype(r)>()); });
    all.push_back(shape_of<SEATS>());
    all.back().later = true;
    all.push_back({lists_table, {{"list", "text", true, " PRIMARY KEY"}, {"crlf", "boolean", true}, {"head", "bytea", true}}, ""});
    // The journal (store/journal.h): a row a line, in the order written;
    // made by the first change with the journal on.
    all.push_back({"qxm_journal",
                   {{"seq", "bigint", true, " GENERATED ALWAYS AS IDENTITY PRIMARY KEY"},
                    {"at", "timestamp with time zone", true},
                    {"event", "text", true},
                    {"account", "text", true},
                    {"course", "text", true},
                    {"outcome", "text", true},
                    {"origin", "text", true},
                    {"os_user", "text", true}},
                   "",
                   true, true});
    // The sign-in limit's count, as failures.txt keeps it beside the files.
    all.push_back({failures_table,
                   {{"zhanghao", "integer", true}, {"address", "text", true}, {"failures", "integer", true}, {"since", "bigint", true}},
                   "zhanghao, address", true, true});
    return all;
}();
// The layout of the tables, marked on qxm_lists when they are made. A
// database made before the mark has the same tables without it.
inline const char layout_mark[] = "qxm layout 1";

// The statement that makes a table where it is missing.
inline std::string made_sql(const Shape &t) {
    std::string s = "CREATE TABLE IF NOT EXISTS " + t.name + " (";
    for (const Column &c : t.columns)
        s += (&c == &t.columns[0] ? "\n    \"" : ",\n    \"") + c.name + "\" " + c.type + (c.not_null ? " NOT NULL" : "") + c.more;
    return s + (t.key.empty() ? ");\n" : ",\n    UNIQUE (" + t.key + "));\n");
}
// A table made apart from the others, by the first action that needs it.
inline std::string made_apart(const std::string &name) {
    for (const Shape &t : shapes)
        if (t.name == name) return made_sql(t);
    return "";
}
// Made on a first change, by one session at a time (the advisory lock: two
// sessions creating a table at once would collide in the catalogue); the
// journal's, with the journal on, after them.
inline const std::string journal_made = made_apart("qxm_journal");
inline const std::string tables = [] {
    std::string s = "SELECT pg_advisory_xact_lock(4242424242);\n", lists;
    for (const Shape &t : shapes)
        if (!t.apart) s += made_sql(t);
    // A course's selections, counted by a select of a course with seats.
    s += std::string("CREATE INDEX IF NOT EXISTS ") + Table<CHOISE>::name + "_num ON " + Table<CHOISE>::name + " (" +
         column_of<&CHOISE::num>() + ");\n";
    each_list([&](auto r) { lists.append(lists.empty() ? "" : ", ").append("('").append(Table<decltype(r)>::list).append("', false, '')"); });
    return s + "INSERT INTO " + lists_table + " VALUES " + lists + " ON CONFLICT DO NOTHING;\nCOMMENT ON TABLE " + lists_table +
           " IS '" + layout_mark + "';\n";
}();

// The tables as the catalogue has them, a row a column, in order: those the
// names of the statements find (the search path's), whatever they are.
inline const std::string catalogue_sql = [] {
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
inline Found found_in(const PGresult *r) {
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
inline const Statements list_statements[3] = {statements_of<CLASS>(), statements_of<USER>(), statements_of<CHOISE>()};
template <class R>
inline const Statements &sql_of() {
    return list_statements[(int)Table<R>::which];
}


// A changed course: what the change form changes, by its number.
inline const std::string change_course_sql{
    std::string("UPDATE ") + Table<CLASS>::name + " SET " + column_of<&CLASS::name>() + " = $2::bytea, " +
                         column_of<&CLASS::classtime>() + " = $3::int4, " + column_of<&CLASS::practicetime>() +
                         " = $4::int4, " + column_of<&CLASS::alltime>() + " = $5::int4, " + column_of<&CLASS::score>() +
                         " = $6::int4, " + column_of<&CLASS::time>() + " = $7::bytea, layout = NULL WHERE " +
                         column_of<&CLASS::num>() + " = $1::int4"};
inline const std::string no_courses = std::string("SELECT NOT EXISTS (SELECT FROM ") + Table<CLASS>::name + ")",
                  list_layout = std::string("SELECT crlf, head FROM ") + lists_table + " WHERE list = $1::text";

// ---- the journal -------------------------------------------------------

inline const char journal_table[] = "qxm_journal";
// A line's insert, its parameters from $first on: the event, the account,
// the course, the outcome, where from, the user (journal_params). With a
// change (a statement that the insert goes with, in a WITH of its own
// named `change`), the outcome is "done" when the change took a row, else
// the outcome parameter.
// The outcome is the outcome parameter, or the expression `outcome`, which
// may name it as OUTCOME; `from` is what the expression reads.
inline std::string journal_insert(int first, std::string outcome = "OUTCOME", const std::string &from = "") {
    auto p = [&](int k) { return "$" + std::to_string(first + k) + "::text"; };
    outcome.replace(outcome.find("OUTCOME"), 7, p(3));
    return std::string("INSERT INTO ") + journal_table + " (at, event, account, course, outcome, origin, os_user) SELECT clock_timestamp(), " +
           p(0) + ", " + p(1) + ", " + p(2) + ", " + outcome + ", " + p(4) + ", " + p(5) + (from.empty() ? "" : " FROM " + from);
}
inline const std::string journal_add_sql = journal_insert(1);
// A change of `params` parameters that takes its line along, in one
// statement: "done" when it changed a row, else the outcome parameter. It
// gives the rows it changed, as one int4. `also`: more of the statement's
// WITH (", name AS (...)"), which may look at `change`.
inline std::string journaled_change(const std::string &sql, int params, const std::string &also = "") {
    return "WITH change AS (" + sql + " RETURNING 1)" + also + ", line AS (" +
           journal_insert(params + 1, "CASE WHEN EXISTS (SELECT FROM change) THEN 'done' ELSE OUTCOME END") +
           ") SELECT count(*)::int4 FROM change";
}
// Every line as the journal's file holds it, in order.
inline const std::string journal_lines_sql =
    std::string("SELECT to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') || E'\\t' || event || E'\\t' || account"
                " || E'\\t' || course || E'\\t' || outcome || E'\\t' || origin || E'\\t' || os_user || E'\\n' FROM ") +
    journal_table + " ORDER BY seq";

// A line's parameters, as journal_insert takes them.
template <class Ps>
inline void journal_params(Ps &ps, const journal::Entry &e) {
    ps.text(std::string(journal::name(e.event))).text(journal::field(e.account)).text(journal::field(e.course));
    ps.text(std::string(journal::name(e.outcome))).text(journal::origin().from).text(journal::origin().user);
}

// ---- the rules of a registration day -----------------------------------

inline const std::string seats_sql = "SELECT " + joined<SEATS>(column) + ", layout FROM " + Table<SEATS>::name + " ORDER BY seq";

// A select's first statement: the course's seats row locked (none, for a
// course without a limit), and with a ceiling ($3 not negative) the
// student's account row, always in that order. A course already full is
// not locked: on a morning most selects of a popular course find it so, and
// each would otherwise wait its turn behind the others' commits. Whether
// the seats row is held goes to the next statement in a setting of this
// transaction alone (`qxm.seat`): without it, no seat is taken. A row
// another select holds is not waited for here (NOWAIT): the select lets go
// of its server connection and tries again (pg_store.cpp).
inline const std::string lock_for_select =
    std::string("SELECT set_config('qxm.seat', CASE WHEN EXISTS (SELECT FROM ") + Table<SEATS>::name + " WHERE " +
    column_of<&SEATS::num>() + " = $2::int4 AND " + column_of<&SEATS::seats>() + " > (SELECT count(*) FROM " +
    Table<CHOISE>::name + " WHERE " + column_of<&CHOISE::num>() + " = $2::int4) FOR UPDATE NOWAIT) THEN 'held' ELSE '' END, true),"
    " (SELECT count(*) FROM (SELECT FROM " + Table<USER>::name + " WHERE " + column_of<&USER::zhanghao>() +
    " = $1::int4 AND $3::int4 >= 0 FOR UPDATE NOWAIT) a)";

// Then, in a statement of its own (so on what was committed when the locks
// were had), the checks and the insert: whether the course is still there
// (a removal may have come between the screen's look-up and the select),
// whether the student had the course,
// whether its seats are taken, whether the credits (each course once)
// would pass the ceiling $4, and whether the selection was added.
inline const std::string select_full = "NOT had AND seats IS NOT NULL AND NOT (held AND taken < seats)",
                         select_over = "$4::int4 >= 0 AND credits > $4::int4";
inline const std::string select_under_rules = [] {
    const std::string sel = Table<CHOISE>::name, who = column_of<&CHOISE::zhanghao>(), num = column_of<&CHOISE::num>();
    return "WITH facts AS (SELECT EXISTS (SELECT FROM " + sel + " WHERE " + who + " = $1::int4 AND " + num +
           " = $2::int4) AS had, (SELECT count(*) FROM " + sel + " WHERE " + num + " = $2::int4) AS taken, (SELECT " +
           column_of<&SEATS::seats>() + " FROM " + Table<SEATS>::name + " WHERE " + column_of<&SEATS::num>() +
           " = $2::int4) AS seats, EXISTS (SELECT FROM " + Table<CLASS>::name + " WHERE " + column_of<&CLASS::num>() +
           " = $2::int4) AS there, current_setting('qxm.seat', true) = 'held' AS held, CASE WHEN $4::int4 < 0 THEN 0 ELSE (SELECT coalesce(sum(" + column_of<&CLASS::score>() +
           "), 0) FROM " + Table<CLASS>::name + " WHERE " + column_of<&CLASS::num>() + " IN (SELECT " + num + " FROM " + sel +
           " WHERE " + who + " = $1::int4 UNION SELECT $2::int4)) END AS credits), added AS (INSERT INTO " + sel + " (" + who +
           ", " + num + ", layout) SELECT $1::int4, $2::int4, $3::bytea FROM facts WHERE NOT had AND there AND (seats IS NULL OR (held AND taken < seats))"
           " AND ($4::int4 < 0 OR credits <= $4::int4) ON CONFLICT DO NOTHING RETURNING 1) SELECT had, " +
           select_full + ", " + select_over + ", EXISTS (SELECT FROM added), there FROM facts";
}();
// The same with its journal line ($5 on, journal_params), whose outcome is the select's.
inline const std::string journaled_select = [] {
    std::string s = select_under_rules;
    const std::string line = ", line AS (" +
                             journal_insert(5, "CASE WHEN EXISTS (SELECT FROM added) THEN 'done' WHEN had THEN 'held' WHEN " + select_full +
                                                   " THEN 'full' WHEN " + select_over + " THEN 'over-ceiling' ELSE OUTCOME END", "facts") + ")";
    return s.insert(s.rfind(" SELECT had, "), line);
}();

// ---- the sign-in limit ---------------------------------------------------

// The attempts of one key are counted one session at a time (a lock of
// this transaction alone, taken by the statement before), so that the sum
// over its addresses and the count that follows it are one step.
inline const std::string lock_for_attempt = "SELECT pg_advisory_xact_lock(7243, $1::int4)";
// One more attempt of key $1 from address $2, unless it has $3 failures
// from there in the last $4 seconds, or $3 times $5 from everywhere;
// whether it was counted. A record older than the window begins again.
inline const std::string attempt_sql =
    "WITH now AS (SELECT extract(epoch FROM clock_timestamp())::bigint AS s),"
    " live AS (SELECT coalesce(sum(failures) FILTER (WHERE address = $2::text), 0) AS mine, coalesce(sum(failures), 0) AS every"
    " FROM " + std::string(failures_table) + ", now WHERE zhanghao = $1::int4 AND since > now.s - $4::int8 AND since <= now.s),"
    " counted AS (INSERT INTO " + failures_table + " AS f SELECT $1::int4, $2::text, 1, now.s FROM now, live"
    " WHERE live.mine < $3::int4 AND live.every < $3::int4 * $5::int4 ON CONFLICT (zhanghao, address) DO UPDATE SET"
    " failures = CASE WHEN f.since > EXCLUDED.since - $4::int8 AND f.since <= EXCLUDED.since THEN f.failures + 1 ELSE 1 END,"
    " since = CASE WHEN f.since > EXCLUDED.since - $4::int8 AND f.since <= EXCLUDED.since THEN f.since ELSE EXCLUDED.since END"
    " RETURNING 1)"
    " SELECT EXISTS (SELECT FROM counted)";
// A success: the key's count from that address forgotten, and every record
// past its window with it.
inline const std::string clear_attempts_sql =
    "DELETE FROM " + std::string(failures_table) + " WHERE (zhanghao = $1::int4 AND address = $2::text)"
    " OR since <= extract(epoch FROM clock_timestamp())::bigint - $3::int8";
// A reset: the account's count from every address forgotten, where the
// count's table is there (made by the first attempt counted).
inline const std::string failures_there_sql = std::string("SELECT to_regclass('") + failures_table + "') IS NOT NULL";
inline const std::string clear_every_attempt_sql = "DELETE FROM " + std::string(failures_table) + " WHERE zhanghao = $1::int4";
// An account's password set where it is still $2 (null: whatever it is).
inline const std::string set_password_sql = std::string("UPDATE ") + Table<USER>::name + " SET " +
                                            column_of<&USER::mima>() + " = $3::bytea, layout = NULL WHERE " +
                                            column_of<&USER::zhanghao>() + " = $1::int4 AND ($2::bytea IS NULL OR " +
                                            column_of<&USER::mima>() + " = $2::bytea)";

// The import's change of a course: every field but the number, by it.
inline const std::string import_change_sql =
    std::string("UPDATE ") + Table<CLASS>::name + " SET " + column_of<&CLASS::name>() + " = $2::bytea, " +
    column_of<&CLASS::nature>() + " = $3::bytea, " + column_of<&CLASS::classtime>() + " = $4::int4, " +
    column_of<&CLASS::practicetime>() + " = $5::int4, " + column_of<&CLASS::alltime>() + " = $6::int4, " +
    column_of<&CLASS::score>() + " = $7::int4, " + column_of<&CLASS::time>() + " = $8::bytea, layout = NULL WHERE " +
    column_of<&CLASS::num>() + " = $1::int4";
// A course's seats set (its row keeps its place), or lifted.
inline const std::string seats_set_sql = std::string("INSERT INTO ") + Table<SEATS>::name + " (" + joined<SEATS>(column) +
                                  ", layout) VALUES ($1::int4, $2::int4, NULL) ON CONFLICT (" + column_of<&SEATS::num>() +
                                  ") DO UPDATE SET " + column_of<&SEATS::seats>() + " = EXCLUDED." +
                                  column_of<&SEATS::seats>() + ", layout = NULL";
inline const std::string seats_lift_sql =
    std::string("DELETE FROM ") + Table<SEATS>::name + " WHERE " + column_of<&SEATS::num>() + " = $1::int4";
// seats.txt's line end (the catalogue's) once seats are set, unless it has one.
inline const std::string seats_list_sql =
    std::string("INSERT INTO ") + lists_table + " VALUES ($2::text, $1::boolean, ''::bytea) ON CONFLICT DO NOTHING";

// ---- the registrar's desk ----------------------------------------------

// The administrator's enrolments (overrides.txt's records): a table made by
// the first change of the desk, by one session at a time as the others are.
inline const char overrides_table[] = "qxm_overrides";
inline const std::string overrides_made =
    std::string("SELECT pg_advisory_xact_lock(4242424242);CREATE TABLE IF NOT EXISTS ") + overrides_table +
    " (seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, " + column_of<&CHOISE::zhanghao>() + " integer NOT NULL, " +
    column_of<&CHOISE::num>() + " integer NOT NULL, UNIQUE (" + column_of<&CHOISE::zhanghao>() + ", " +
    column_of<&CHOISE::num>() + "))";
inline const std::string overrides_sql = "SELECT " + column_of<&CHOISE::zhanghao>() + ", " + column_of<&CHOISE::num>() +
                                         " FROM " + overrides_table + " ORDER BY seq";
// A removal holds every table it changes against every writer; a select
// waits for it (its seats row, then its insert) and then finds the course gone.
inline const std::string remove_locks = std::string("LOCK TABLE ") + Table<CLASS>::name + ", " + Table<SEATS>::name + ", " +
                                        Table<CHOISE>::name + ", " + overrides_table + " IN EXCLUSIVE MODE";
inline const std::string course_name_sql = "SELECT " + column_of<&CLASS::name>() + " FROM " + Table<CLASS>::name +
                                           " WHERE " + column_of<&CLASS::num>() + " = $1::int4 ORDER BY seq LIMIT 1";
// The deletes of a removal, the selections' counted.
inline const std::string remove_selections_sql = "WITH gone AS (DELETE FROM " + std::string(Table<CHOISE>::name) + " WHERE " +
                                                 column_of<&CHOISE::num>() + " = $1::int4 RETURNING 1) SELECT count(*)::int4 FROM gone";
inline const std::string remove_rest_sql[] = {
    "DELETE FROM " + std::string(overrides_table) + " WHERE " + column_of<&CHOISE::num>() + " = $1::int4",
    "DELETE FROM " + std::string(Table<SEATS>::name) + " WHERE " + column_of<&SEATS::num>() + " = $1::int4",
    "DELETE FROM " + std::string(Table<CLASS>::name) + " WHERE " + column_of<&CLASS::num>() + " = $1::int4"};
// An enrolment's lookups: the account, and the course's row held (FOR
// SHARE) so that a removal under way is waited for and then seen.
inline const std::string enrol_lookup_sql =
    "SELECT EXISTS (SELECT FROM " + std::string(Table<USER>::name) + " WHERE " + column_of<&USER::zhanghao>() +
    " = $1::int4), EXISTS (SELECT FROM " + Table<CLASS>::name + " WHERE " + column_of<&CLASS::num>() + " = $2::int4 FOR SHARE)";
inline const std::string enrol_sql =
    "WITH added AS (INSERT INTO " + std::string(Table<CHOISE>::name) + " (" + column_of<&CHOISE::zhanghao>() + ", " +
    column_of<&CHOISE::num>() + ", layout) VALUES ($1::int4, $2::int4, NULL) ON CONFLICT DO NOTHING RETURNING 1), marked AS (INSERT INTO " +
    overrides_table + " (" + column_of<&CHOISE::zhanghao>() + ", " + column_of<&CHOISE::num>() +
    ") SELECT $1::int4, $2::int4 FROM added ON CONFLICT DO NOTHING) SELECT count(*)::int4 FROM added";
// The first selection of the pair, and its enrolment.
inline const std::string unenrol_sql =
    "WITH gone AS (DELETE FROM " + std::string(Table<CHOISE>::name) + " WHERE seq = (SELECT min(seq) FROM " + Table<CHOISE>::name +
    " WHERE " + column_of<&CHOISE::zhanghao>() + " = $1::int4 AND " + column_of<&CHOISE::num>() +
    " = $2::int4) RETURNING 1), unmarked AS (DELETE FROM " + overrides_table + " WHERE " + column_of<&CHOISE::zhanghao>() +
    " = $1::int4 AND " + column_of<&CHOISE::num>() + " = $2::int4 AND EXISTS (SELECT FROM gone)) SELECT count(*)::int4 FROM gone";

// A student's drop ($1 the account, $2 the course): the selection, and
// the administrator's enrolment of the pair with it, as --unenroll takes
// both; the rows it dropped, as one int4. With its journal line from $3.
inline const std::string drop_unenrols = ", unenrolled AS (DELETE FROM " + std::string(overrides_table) + " WHERE " +
                                         column_of<&CHOISE::zhanghao>() + " = $1::int4 AND " + column_of<&CHOISE::num>() +
                                         " = $2::int4 AND EXISTS (SELECT FROM change))";
inline const std::string drop_sql =
    "WITH change AS (" + sql_of<CHOISE>().remove + " RETURNING 1)" + drop_unenrols + " SELECT count(*)::int4 FROM change";
inline const std::string journaled_drop = journaled_change(sql_of<CHOISE>().remove, 2, drop_unenrols);

inline const std::string sessions_sql =
    "SELECT count(*)::int4 FROM pg_stat_activity WHERE datname = current_database() AND application_name = 'qxm'"
    " AND pid <> pg_backend_pid()";

// seats.txt parsed for the import, its records linked in file order.
inline std::vector<SEATS> seats_list;
inline bool seats_parse(std::string_view text) {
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
inline SEATS *seats_parsed() { return seats_list.empty() ? nullptr : &seats_list.front(); }

// ---- results and parameters --------------------------------------------

// A result lives as long as the records that view its texts.
using Result = std::shared_ptr<PGresult>;
inline Result own(PGresult *r) { return Result(r, pq->PQclear); }

inline bool ok(const Result &r) {
    ExecStatusType s = pq->PQresultStatus(r.get());
    return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK;
}
inline std::string sqlstate(const Result &r) {
    const char *s = pq->PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    return s ? s : "";
}

// Columns come back in binary: integers in network order, bytea as its bytes.
inline int int4(const PGresult *r, int row, int col) {
    std::uint32_t v;
    std::memcpy(&v, pq->PQgetvalue(r, row, col), 4);
    return (int)ntohl(v);
}
inline std::string_view bytes(const PGresult *r, int row, int col) {
    return {pq->PQgetvalue(r, row, col), (std::size_t)pq->PQgetlength(r, row, col)};
}
inline bool null(const PGresult *r, int row, int col) { return pq->PQgetisnull(r, row, col); }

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

inline std::string_view line_end(bool crlf) { return crlf ? "\r\n" : "\n"; }
inline void put(std::string &s, std::string_view v, bool crlf) { s.append(v).append(line_end(crlf)); }
inline void put(std::string &s, int v, bool crlf) { put(s, std::to_string(v), crlf); }

// A record as the plain writer writes it: a field a line, numbers in decimal.
template <class R>
inline void plain(std::string &s, const R &r, bool crlf) {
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
inline void join(std::string &s, std::string_view record, bool crlf) {
    if (!s.empty() && !Words::white(s.back())) s.append(line_end(crlf));
    s.append(record);
}

// The rows of a result written out as their file: the bytes before the first
// record, then each record as kept or as the plain writer writes it.
template <class R>
inline std::string written_out(const PGresult *r, bool crlf, std::string_view lead) {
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
inline void forget_environment() {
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

// One word of a connection string ("" when it has none).
inline std::string option_in(const std::string &conninfo, const char *key) {
    std::string v;
    if (PQconninfoOption *o = pq->PQconninfoParse(conninfo.c_str(), nullptr)) {
        for (PQconninfoOption *i = o; i->keyword; ++i)
            if (std::strcmp(i->keyword, key) == 0 && i->val) v = i->val;
        pq->PQconninfoFree(o);
    }
    return v;
}
// The connection string's password, to keep it out of every message.
inline std::string password_in(const std::string &conninfo) { return option_in(conninfo, "password"); }

// How long a connection may take: to reach an address of the server (a
// dead one costs no more, and a start against it ends within ten seconds),
// and then, the server there, to be let in: thousands of sessions starting
// at once queue at the server's (or PgBouncer's) door, and each is served.
inline const int reach_seconds = 4, let_in_seconds = 60;

inline long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Connects, waiting as above; a connection whose time ran out is left in
// the step it reached. A socket whose queue is full refuses at once
// ("Resource temporarily unavailable"): the server is there, behind the
// sessions queued before this one (thousands starting at once fill
// PostgreSQL's queue, twice its max_connections, faster than it takes
// them), so it is tried again for as long as a server that took the
// connection is waited for.
// With `waiting`, what it waits for is told once it has waited waiting_after_ms.
inline PGconn *connect_within(const char *const *keys, const char *const *values, void (*waiting)(Waiting) = nullptr) {
    const long long start = now_ms(), give_up = start + 1000LL * let_in_seconds;
    long long tell_at = waiting ? start + waiting_after_ms : give_up;
    auto tell = [&](Waiting what) {
        if (now_ms() < tell_at || tell_at == give_up) return;
        tell_at = give_up;
        waiting(what);
    };
    for (int attempt = 0;; ++attempt) {
        PGconn *c = pq->PQconnectStartParams(keys, values, 1);
        if (!c) return c;
        long long deadline = now_ms() + 1000LL * reach_seconds;
        // (A socket's refusal may come at the start already.)
        PostgresPollingStatusType s = pq->PQstatus(c) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
        while (s != PGRES_POLLING_OK && s != PGRES_POLLING_FAILED) {
            // Past its first step the server has taken the connection.
            if (pq->PQstatus(c) != CONNECTION_STARTED) deadline = std::max(deadline, give_up);
            const long long left = deadline - now_ms();
            pollfd p{pq->PQsocket(c), (short)(s == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
            const int ready = left <= 0 ? 0 : poll(&p, 1, (int)std::min(left, std::max(0LL, tell_at - now_ms())));
            tell(pq->PQstatus(c) == CONNECTION_STARTED ? Waiting::Answer : Waiting::LetIn);
            if (left <= 0 || (ready == 0 && now_ms() >= deadline)) break;
            if (ready == 0) continue;
            s = pq->PQconnectPoll(c);
        }
        if (s != PGRES_POLLING_FAILED) return c;
        const bool full = std::strstr(pq->PQerrorMessage(c), "Resource temporarily unavailable") != nullptr;
        if (!full || now_ms() >= give_up) return c;
        pq->PQfinish(c);
        usleep((useconds_t)(1000 * (5 + attempt % 20) + getpid() % 1000));
        tell(Waiting::LetIn);  // the server is there, its queue full
    }
}

// The hosts of a string that names several (host=db1,db2, a primary and
// its standby), each with its address and port; empty for one host, or for
// lists that do not pair up (libpq then says what is wrong).
struct Host {
    std::string host, hostaddr, port;
};
inline std::vector<Host> hosts_in(const std::string &conninfo) {
    auto split = [](const std::string &list) {
        std::vector<std::string> items;
        for (std::size_t from = 0;;) {
            const std::size_t comma = list.find(',', from);
            items.push_back(list.substr(from, comma - from));
            if (comma == std::string::npos) return items;
            from = comma + 1;
        }
    };
    const std::vector<std::string> hosts = split(option_in(conninfo, "host")),
                                   addresses = split(option_in(conninfo, "hostaddr")),
                                   ports = split(option_in(conninfo, "port"));
    const std::size_t n = std::max(hosts.size(), addresses.size());
    std::vector<Host> each;
    if (n < 2 || (hosts.size() != n && hosts.size() != 1) || (addresses.size() != n && addresses.size() != 1) ||
        (ports.size() != n && ports.size() != 1))
        return each;
    auto at = [](const std::vector<std::string> &v, std::size_t i) { return v.size() == 1 ? v[0] : v[i]; };
    for (std::size_t i = 0; i < n; ++i) each.push_back({at(hosts, i), at(addresses, i), at(ports, i)});
    return each;
}

// Before the string's own words, so that it may change them: the password
// file of the account the program runs as (not $HOME's). A string of
// several hosts has them tried one by one, each within the limits above
// (its words after the string's, so that each names one host): libpq's own
// walk through the list would spend the whole limit on a host gone silent
// (its power or its cable lost) and never try the next. A connection whose
// server goes silent breaks once what was sent has gone unanswered by the
// server's machine for 10 seconds (TCP_USER_TIMEOUT; a statement that runs
// long is answered at once all the same): a statement sent to it says it
// was not saved, where it would wait for minutes of TCP's own retries. A
// statement the server's machine took before it went silent leaves nothing
// unanswered to time out, so an idle connection is probed after 5 seconds,
// every 2 (keepalives, whose probes the same 10 seconds bound): a commit
// met by the cut is told not saved, where it would wait for its answer for
// good. The probes are answered by the server's machine, never by the
// server, so a long statement is not cut.
inline const char silent_ms[] = "10000";
inline const char probe_after_s[] = "5";
inline const char probe_every_s[] = "2";
inline PGconn *open(const std::string &conninfo, void (*waiting)(Waiting) = nullptr) {
    forget_environment();
    std::string passfile;
    if (const passwd *pw = getpwuid(geteuid())) passfile = std::string(pw->pw_dir) + "/.pgpass";
    PGconn *c = nullptr;
    std::vector<Host> each = hosts_in(conninfo);
    if (each.empty()) each.push_back({});  // the string's own host (or list, for libpq to refuse)
    for (const Host &h : each) {
        if (c) pq->PQfinish(c);
        // An empty word is left out by libpq: the string's own stands.
        const char *keys[] = {"passfile", "fallback_application_name", "tcp_user_timeout", "keepalives_idle",
                              "keepalives_interval", "dbname", "host", "hostaddr", "port", nullptr};
        const char *values[] = {passfile.c_str(), "qxm", silent_ms, probe_after_s, probe_every_s, conninfo.c_str(),
                                h.host.c_str(), h.hostaddr.c_str(), h.port.c_str(), nullptr};
        c = connect_within(keys, values, waiting);
        if (c && pq->PQstatus(c) == CONNECTION_OK) break;
    }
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
inline const char lock_wait[] = "SELECT set_config('lock_timeout', '5s', true)";
inline const char lock_wait_seconds[] = "5 s";
inline const int lock_wait_ms = 5000;

// Runs `sql` after the lock wait in one pipeline, one transaction, one
// round trip: the statement's result (binary), or null when the connection
// failed. Every statement is unnamed, parsed where it runs: a statement
// prepared by name lives in one server connection, which a pooler in
// transaction mode does not keep for the session. The transaction commits
// at the pipeline's sync, after the statements' results were made, and a
// server may send those before its commit has ended (with a warning, as
// when a backend waiting for its standby is stopped), so only the sync's
// own result says that the commit was made: an error in its place is the
// result, and a connection lost before it is null.
inline Result pipelined(PGconn *c, const std::string &sql, const Params &ps, const std::string *before = nullptr,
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
    Result end;  // the commit's: the sync, or what came in its place (an error, then the sync)
    for (int gaps = 0; sent && gaps < 2;)
        if (PGresult *r = pq->PQgetResult(c)) {
            const bool sync = pq->PQresultStatus(r) == PGRES_PIPELINE_SYNC;
            if (!end) end = own(r);
            else pq->PQclear(r);
            if (sync) break;
        } else if (pq->PQstatus(c) != CONNECTION_OK) {
            break;
        } else {
            ++gaps;
        }
    pq->PQexitPipelineMode(c);
    if (!sent) return nullptr;
    // A statement refused, the ones after it skipped: the first error.
    for (int k = 0; k < count; ++k)
        if (!results[k] || !ok(results[k])) return results[k];
    if (!end || pq->PQresultStatus(end.get()) != PGRES_PIPELINE_SYNC) return end;
    return results[count - 1];
}

// libpq's message on one line.
inline std::string one_line(const std::string &said) {
    std::string s;
    for (char ch : said) s += ch == '\n' || ch == '\t' ? ' ' : ch;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// What the tables of the database are, asked of the catalogue.
inline Found found(PGconn *c) {
    Result r = own(pq->PQexec(c, catalogue_sql.c_str()));
    if (!ok(r)) return {Found::Other, "the catalogue cannot be read: " + one_line(pq->PQerrorMessage(c))};
    return found_in(r.get());
}

// What to set when the server (or PgBouncer) takes no more connections:
// each session of the program holds one for as long as it runs.
inline std::string too_many(const std::string &why) {
    const char *pooler = "put PgBouncer in transaction mode between the sessions and the server, and name it in qxm.conf's store line";
    if (why.find("too many clients already") != std::string::npos ||
        why.find("remaining connection slots are reserved") != std::string::npos)
        return std::string("; the server takes no more connections, one for each session: raise max_connections in its "
                           "postgresql.conf, or ") + pooler;
    if (why.find("too many connections for") != std::string::npos)
        return std::string("; the role or the database takes no more connections, one for each session: raise its "
                           "CONNECTION LIMIT, or ") + pooler;
    if (why.find("Resource temporarily unavailable") != std::string::npos)
        return "; the server's queue of connections waiting to be taken stayed full for " + std::to_string(let_in_seconds) +
               " s (PostgreSQL queues twice its max_connections, at most the kernel's net.core.somaxconn): raise those, or " +
               pooler;
    if (why.find("no more connections allowed (max_client_conn)") != std::string::npos)
        return "; PgBouncer takes no more clients, one for each session: raise its max_client_conn (and the open files "
               "it may hold)";
    return "";
}

// "the database D on host H port N: what libpq said", without the password.
inline std::string unreachable(PGconn *c, const std::string &conninfo) {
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
inline std::string not_ours(PGconn *c, const Found &f) {
    return std::string("the database \"") + pq->PQdb(c) + "\" holds tables this program did not make, or that were changed by hand: " +
           f.why + "; nothing was read or changed (restore the database from a dump with --import, into an empty one, or name another database in qxm.conf)";
}

}  // namespace pg
