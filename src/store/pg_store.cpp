// The PostgreSQL backend: the lists as tables of one database (pg_db.h),
// each load and each change one round trip, and a connection lost made again
// by the next action.
#include "store/pg_store.h"

#include <map>
#include <set>

#include "settings/settings.h"
#include "store/pg_db.h"
#include "text/marked.h"

namespace pg {
namespace {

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
        return add<CLASS>({c.num, c.name, c.nature, c.total, c.lecture, c.lab, c.credit, c.date},
                          {journal::Event::AddCourse, settings.admin_account, c.num});
    }
    Saved change_course(const std::string &num, const CourseChange &c) override {
        Params ps;
        ps.number(bianhua(num)).bytes(c.name).number(c.classtime).number(c.practicetime);
        ps.number(c.classtime + c.practicetime).number(c.score).bytes(c.time);
        return change(change_course_sql, ps, {journal::Event::ChangeCourse, settings.admin_account, num}, journal::Outcome::NotHeld);
    }
    // The file keeps an account's number in decimal, so its layout is plain.
    Saved add_account(const std::string &account, const std::string &password, const std::string &name) override {
        return add<USER>({to_decimal(bianhua(account)), password, name}, {journal::Event::Register, account, ""});
    }
    // The drop takes an enrolment of the pair along (drop_sql).
    Saved remove_selection(int account, const std::string &course) override {
        Params ps;
        ps.number(account).number(bianhua(course));
        const journal::Entry line{journal::Event::Drop, to_decimal(account), course, journal::Outcome::NotHeld};
        if (!selection_open()) return closed(line);  // the period as qxm.conf holds it now
        if (settings.journal) journal_params(ps, line);
        const std::string &sql = settings.journal ? journaled_drop : drop_sql;
        Result r;
        Outcome o = run(sql, ps, r, true);
        if (o != Outcome::Ok && state == "42P01") {  // a database without the enrolments' table (or the journal's): made now, and again
            if (make_tables(overrides_made + ";" + (settings.journal ? journal_made : "")) != Outcome::Ok) return Saved::Failed;
            o = run(sql, ps, r, true);
        }
        if (o != Outcome::Ok) return not_saved(o, line);
        return pq->PQntuples(r.get()) == 1 && int4(r.get(), 0, 0) > 0 ? Saved::Done : Saved::Refused;
    }

    void journal(const journal::Entry &e) override {
        Params ps;
        journal_params(ps, e);
        Result r;
        if (run(journal_add_sql, ps, r, true) != Outcome::Ok && state == "42P01" && make_tables() == Outcome::Ok)
            run(journal_add_sql, ps, r, true);
    }
    Loaded journal_text(std::string &text, bool &there) override {
        Result r;
        text.clear();
        there = false;
        Outcome o = read_rows(journal_lines_sql, Params(), r);
        if (o != Outcome::Ok) return state == "42P01" ? Loaded::Whole : o == Outcome::Busy ? Loaded::Busy : Loaded::Unreadable;
        there = pq->PQntuples(r.get()) > 0;
        if (there) text.append(journal::header).push_back('\n');  // as the file begins
        for (int i = 0, n = pq->PQntuples(r.get()); i < n; ++i) text.append(bytes(r.get(), i, 0));
        return Loaded::Whole;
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
        Outcome o;
        const journal::Entry line{journal::Event::Select, to_decimal(account), course, journal::Outcome::Held};
        const std::string &sql = settings.journal ? journaled_select : select_under_rules;
        Result r;
        // A row that another select holds: this one lets go of its server
        // connection and tries again a few milliseconds later, within the
        // lock wait, rather than keep one of a pooler's few connections
        // waiting (and every session queued behind it).
        const long long until = now_ms() + lock_wait_ms;
        unsigned seed = (unsigned)getpid() ^ (unsigned)until;
        for (;;) {
            // Each try under the rules as qxm.conf holds them then.
            if (!selection_open()) return closed(line);
            Params ps;
            if ((o = parameters<CHOISE>(typed, ps)) != Outcome::Ok) return saved(o);
            ps.number(settings.max_credits);
            if (settings.journal) journal_params(ps, line);
            Params lock;
            lock.number(account).number(bianhua(course)).number(settings.max_credits);
            o = run(sql, ps, r, true, &lock);
            if (o != Outcome::Ok && state == "42P01") {  // a database made before the seats (the journal): made now, and again
                if (make_tables() != Outcome::Ok) return Saved::Failed;
                o = run(sql, ps, r, true, &lock);
            }
            if (o != Outcome::Busy || state != "55P03" || now_ms() >= until) break;
            usleep(1000 + rand_r(&seed) % 4000);
        }
        if (o != Outcome::Ok) return not_saved(o, line);
        if (pq->PQntuples(r.get()) != 1) return Saved::Failed;
        auto yes = [&](int col) { return *pq->PQgetvalue(r.get(), 0, col) == 1; };
        if (yes(3)) return Saved::Done;
        if (!yes(4)) return Saved::Failed;  // the course was removed meanwhile
        return yes(1) ? Saved::Full : yes(2) ? Saved::OverCeiling : Saved::Refused;
    }

    // The sign-in limit's count, in a table of its own: made by the first
    // attempt in a database made before it.
    Saved count_attempt(int key, const std::string &address, int limit, long long window_s) override {
        Params ps, lock;
        ps.number(key).text(address).number(limit).text(std::to_string(window_s)).number(all_addresses);
        lock.number(key);
        Result r;
        Outcome o = run(attempt_sql, ps, r, true, &lock, lock_for_attempt);
        if (o != Outcome::Ok && state == "42P01") {  // the first attempt counted makes the table
            if (make_tables("SELECT pg_advisory_xact_lock(4242424242);" + made_apart(failures_table)) != Outcome::Ok)
                return Saved::Failed;
            o = run(attempt_sql, ps, r, true, &lock, lock_for_attempt);
        }
        if (o != Outcome::Ok) return saved(o);
        if (pq->PQntuples(r.get()) != 1) return Saved::Failed;
        return *pq->PQgetvalue(r.get(), 0, 0) == 1 ? Saved::Done : Saved::Refused;
    }
    Saved clear_attempts(int key, const std::string &address) override {
        Params ps;
        ps.number(key).text(address).text(std::to_string(settings.sign_in_window * 60LL));
        Result r;
        const Outcome o = run(clear_attempts_sql, ps, r, true);
        return o == Outcome::Ok || state == "42P01" ? Saved::Done : saved(o);
    }
    // Every change in one transaction.
    Saved set_passwords(const std::vector<PasswordChange> &changes, int &count, const journal::Entry *line) override {
        count = 0;
        bool none;
        if (tables_there(true, none) != Outcome::Ok || !connected()) return Saved::Failed;
        auto give_up = [&](const Result &fault) {
            Saved s = fault && outcome(fault) == Outcome::Busy ? Saved::Busy : Saved::Failed;
            own(pq->PQexec(conn, "ROLLBACK"));
            count = 0;
            return s;
        };
        Result r = own(pq->PQexec(conn, ("BEGIN;" + std::string(lock_wait)).c_str()));
        if (!ok(r)) return give_up(r);
        for (const PasswordChange &c : changes) {
            Params ps;
            ps.number(c.account);
            if (c.was)
                ps.bytes(*c.was);
            else
                ps.none();
            ps.bytes(c.now);
            r = own(pq->PQexecParams(conn, set_password_sql.c_str(), ps.size(), nullptr, ps.value(), ps.length(), ps.format(), 1));
            if (!ok(r)) return give_up(r);
            count += std::atoi(pq->PQcmdTuples(r.get()));
            if (c.unlock) {  // in the same transaction
                if (!ok(r = exec(failures_there_sql, Params()))) return give_up(r);
                if (*pq->PQgetvalue(r.get(), 0, 0) == 1 && !ok(r = exec(clear_every_attempt_sql, Params().number(c.account))))
                    return give_up(r);
            }
        }
        if (line && settings.journal) {  // in the same transaction
            journal::Entry e = *line;
            if (count) e.outcome = journal::Outcome::Done;
            Params ps;
            journal_params(ps, e);
            r = own(pq->PQexecParams(conn, journal_add_sql.c_str(), ps.size(), nullptr, ps.value(), ps.length(), ps.format(), 1));
            if (!ok(r) && sqlstate(r) == "42P01") {  // a database made before the journal: its table made in this transaction
                own(pq->PQexec(conn, "ROLLBACK"));
                if (make_tables() != Outcome::Ok) return Saved::Failed;
                return set_passwords(changes, count, line);
            }
            if (!ok(r)) return give_up(r);
        }
        r = own(pq->PQexec(conn, "COMMIT"));
        if (!ok(r)) return give_up(r);
        return count ? Saved::Done : Saved::Refused;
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
        // With the journal on, a line for each course added or changed, in the same transaction.
        if (settings.journal) {
            if (!ok(r = own(pq->PQexec(conn, journal_made.c_str())))) return give_up(r);
            std::vector<std::string> nums;  // none: the import changed nothing, and is journaled so
            for (const std::vector<int> *some : {&out.added, &out.changed})
                for (int num : *some) nums.push_back(to_decimal(num));
            if (nums.empty()) nums.push_back("");
            for (const std::string &num : nums) {
                Params p;
                journal_params(p, {journal::Event::ImportCourses, settings.admin_account, num});
                if (!ok(r = exec(journal_add_sql, p))) return give_up(r);
            }
        }
        r = own(pq->PQexec(conn, "COMMIT"));
        return ok(r) ? Saved::Done : give_up(r);
    }

    // The registrar's desk: each change one transaction that waits for the
    // rows and tables it changes as a select does (the lock wait).
    Saved remove_course(int num, Removed &out) override {
        out = {};
        const journal::Entry line{journal::Event::RemoveCourse, settings.admin_account, to_decimal(num)};
        Result r;
        if (!begin(remove_locks, r)) return give_up(r, line);
        if (!ok(r = exec(course_name_sql, Params().number(num)))) return give_up(r, line);
        if (pq->PQntuples(r.get()) != 1) return refused(line, journal::Outcome::NotHeld);
        out.name = bytes(r.get(), 0, 0);
        if (!ok(r = exec(remove_selections_sql, Params().number(num)))) return give_up(r, line);
        out.selections = int4(r.get(), 0, 0);
        for (const std::string &sql : remove_rest_sql)
            if (!ok(r = exec(sql, Params().number(num)))) return give_up(r, line);
        return commit(line);
    }
    Saved enroll(int account, int course, Missing &missing) override {
        missing = Missing::Nothing;
        const journal::Entry line{journal::Event::Enroll, to_decimal(account), to_decimal(course)};
        Result r;
        if (!begin("", r)) return give_up(r, line);
        if (!ok(r = exec(enrol_lookup_sql, Params().number(account).number(course)))) return give_up(r, line);
        missing = *pq->PQgetvalue(r.get(), 0, 0) != 1 ? Missing::Account : *pq->PQgetvalue(r.get(), 0, 1) != 1 ? Missing::Course : Missing::Nothing;
        if (missing != Missing::Nothing) return refused(line, journal::Outcome::NotHeld);
        if (!ok(r = exec(enrol_sql, Params().number(account).number(course)))) return give_up(r, line);
        if (int4(r.get(), 0, 0) == 0) return refused(line, journal::Outcome::Held);
        return commit(line);
    }
    Saved unenroll(int account, int course) override {
        const journal::Entry line{journal::Event::Unenroll, to_decimal(account), to_decimal(course)};
        Result r;
        if (!begin("", r)) return give_up(r, line);
        if (!ok(r = exec(unenrol_sql, Params().number(account).number(course)))) return give_up(r, line);
        if (int4(r.get(), 0, 0) == 0) return refused(line, journal::Outcome::NotHeld);
        return commit(line);
    }
    // The program's connections to this database but this one's: a session
    // holds one for as long as it runs (through a pooler, its server
    // connections instead), and the server ends a killed session's at once.
    int sessions() override {
        Result r;
        if (read_rows(sessions_sql, Params(), r) != Outcome::Ok || pq->PQntuples(r.get()) != 1) return -1;
        return int4(r.get(), 0, 0);
    }
    Loaded overrides(std::vector<CHOISE> &out) override {
        out.clear();
        Result r;
        Outcome o = read_rows(overrides_sql, Params(), r);
        if (o != Outcome::Ok) return state == "42P01" ? Loaded::Whole : o == Outcome::Busy ? Loaded::Busy : Loaded::Unreadable;
        for (int i = 0, n = pq->PQntuples(r.get()); i < n; ++i) out.push_back({int4(r.get(), i, 0), int4(r.get(), i, 1), nullptr});
        return Loaded::Whole;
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

    // A statement of a transaction under way, on its connection.
    Result exec(const std::string &sql, const Params &p) {
        return own(pq->PQexecParams(conn, sql.c_str(), p.size(), nullptr, p.value(), p.length(), p.format(), 1));
    }
    // The transaction ended without its changes; Busy when `fault` was a wait given up.
    Saved give_up(const Result &fault) {
        Saved s = fault && outcome(fault) == Outcome::Busy ? Saved::Busy : Saved::Failed;
        own(pq->PQexec(conn, "ROLLBACK"));
        return s;
    }
    // The same, a desk's change that had a journal line: the line of a
    // change not saved, on its own, when the connection holds.
    Saved give_up(const Result &fault, const journal::Entry &line) {
        Saved s = give_up(fault);
        return s == Saved::Busy ? not_saved(Outcome::Busy, line) : connected() ? not_saved(Outcome::Failed, line) : s;
    }
    // A desk's transaction begun with the lock wait, the enrolments' table
    // (and with the journal on, the journal's) made where it is missing, and
    // then `locks` (none when empty) taken, in the order a select takes them
    // (the seats before the selections); a database made before the seats
    // gets their table first.
    bool begin(const std::string &locks, Result &r) {
        bool none;
        r = nullptr;
        if (tables_there(true, none) != Outcome::Ok || !connected()) return false;
        const std::string sql = "BEGIN;" + std::string(lock_wait) + ";" + overrides_made + ";" + (settings.journal ? journal_made : "") +
                                (locks.empty() ? "" : locks);
        r = own(pq->PQexec(conn, sql.c_str()));
        if (!ok(r) && sqlstate(r) == "42P01") {
            own(pq->PQexec(conn, "ROLLBACK"));
            if (make_tables() != Outcome::Ok) return false;
            r = own(pq->PQexec(conn, sql.c_str()));
        }
        return ok(r);
    }
    // Refused: nothing changed, and with the journal on, the line says why.
    Saved refused(journal::Entry line, journal::Outcome because) {
        give_up(nullptr);
        line.outcome = because;
        if (settings.journal) journal(line);
        return Saved::Refused;
    }
    // The change committed with its journal line, in its transaction.
    Saved commit(const journal::Entry &line) {
        Result r;
        if (settings.journal) {
            Params ps;
            journal_params(ps, line);
            if (!ok(r = exec(journal_add_sql, ps))) return give_up(r, line);
        }
        r = own(pq->PQexec(conn, "COMMIT"));
        return ok(r) ? Saved::Done : give_up(r, line);
    }

    // The tables made where they are missing (the seats', in a database made before it).
    Outcome make_tables(const std::string &which = "") {
        const std::string sql = which.empty() ? tables + (settings.journal ? journal_made : "") : which;
        Result r = own(pq->PQexec(conn, ("BEGIN;" + sql + "COMMIT;").c_str()));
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
    // With `lock`, the parameters of `before` (a select's locks), run first in the same transaction.
    Outcome run(const std::string &sql, const Params &ps, Result &out, bool making, const Params *lock = nullptr,
                const std::string &before = lock_for_select) {
        bool none;
        if (Outcome o = tables_there(making, none); o != Outcome::Ok) return o;
        if (none) {  // read as a result of no rows
            out = own(pq->PQmakeEmptyPGresult(conn, PGRES_TUPLES_OK));
            return Outcome::Ok;
        }
        if (!connected()) return error = one_line(pq->PQerrorMessage(conn)), Outcome::Lost;
        out = lock ? pipelined(conn, sql, ps, &before, lock) : pipelined(conn, sql, ps);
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
    // not have been done, and the screen says it was not saved. With the
    // journal on, its line goes in the same statement (a database made
    // before the journal's table gets it then); one that was not saved has
    // its line on its own, when the connection holds.
    Saved change(const std::string &sql, Params &ps, journal::Entry line, journal::Outcome refused) {
        Result r;
        if (!settings.journal) {
            Outcome o = run(sql, ps, r, true);
            if (o != Outcome::Ok) return saved(o);
            return std::strcmp(pq->PQcmdTuples(r.get()), "0") == 0 ? Saved::Refused : Saved::Done;
        }
        const int own_params = ps.size();
        line.outcome = refused;
        journal_params(ps, line);
        const std::string both = journaled_change(sql, own_params);
        Outcome o = run(both, ps, r, true);
        if (o != Outcome::Ok && state == "42P01") {
            if (make_tables() != Outcome::Ok) return Saved::Failed;
            o = run(both, ps, r, true);
        }
        if (o != Outcome::Ok) return not_saved(o, line);
        return pq->PQntuples(r.get()) == 1 && int4(r.get(), 0, 0) > 0 ? Saved::Done : Saved::Refused;
    }
    static Saved saved(Outcome o) { return o == Outcome::Busy ? Saved::Busy : Saved::Failed; }
    // A select or drop outside the period, with the journal on: its line.
    Saved closed(journal::Entry line) {
        line.outcome = journal::Outcome::Closed;
        if (settings.journal) journal(line);
        return Saved::Closed;
    }
    // A change not saved, with the journal on: its line on its own, when the connection holds.
    Saved not_saved(Outcome o, journal::Entry line) {
        if (settings.journal && o != Outcome::Lost) {
            line.outcome = journal::Outcome::NotSaved;
            journal(line);
        }
        return saved(o);
    }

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
    Saved add(const std::string (&typed)[N], const journal::Entry &line) {
        Params ps;
        Outcome o = parameters<R>(typed, ps);
        return o == Outcome::Ok ? change(sql_of<R>().add, ps, line, journal::Outcome::Held) : saved(o);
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

}  // namespace
}  // namespace pg

std::unique_ptr<Backend> pg_backend(const std::string &conninfo, std::string &error, void (*waiting)(Waiting)) {
    using namespace pg;
    if (!(pq = libpq(error))) return nullptr;
    PGconn *c = open(conninfo, waiting);
    if (!c) return error = "out of memory", nullptr;
    std::unique_ptr<PGconn, void (*)(PGconn *)> hold(c, pq->PQfinish);
    if (pq->PQstatus(c) != CONNECTION_OK) return error = unreachable(c, conninfo), nullptr;
    Found f = found(c);
    if (pq->PQstatus(c) != CONNECTION_OK) return error = unreachable(c, conninfo), nullptr;
    if (f.what == Found::Other) return error = not_ours(c, f), nullptr;
    return std::make_unique<PgBackend>(hold.release(), conninfo, f.what == Found::None);
}
