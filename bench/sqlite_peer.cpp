// The peer that the session benchmarks measure the program against: the same
// three tables in SQLite, with indexes, and the same student session, one
// process per session.
//   qxm_sqlite_peer make DIR [wal]   builds DIR/qxm.db from DIR's three files
//       (and its seats.txt, when there is one); wal: in WAL mode
//   qxm_sqlite_peer session DB ACCOUNT PASSWORD COURSE
//       signs in, lists my courses, selects COURSE, lists them again
//   qxm_sqlite_peer rush DB ACCOUNT PASSWORD COURSE...
//       signs in, selects each COURSE (the seats checked in the same
//       transaction as the insert), lists my courses; each outcome printed
//       as the program's notice says it
//   qxm_sqlite_peer rush-signed-in DB ACCOUNT PASSWORD COURSE...
//       the same, signed in before a line on standard input starts the selects
//   qxm_sqlite_peer dump DB          prints every selection, "ACCOUNT COURSE"
// The database runs with synchronous=FULL, as durable as the program's files.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "store/files_backend.h"
#include "store/store.h"

namespace {

sqlite3 *db = nullptr;

void fail(const char *what) {
    std::fprintf(stderr, "qxm_sqlite_peer: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
    std::exit(2);
}

void run(const char *sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
}

struct Statement {
    sqlite3_stmt *s = nullptr;
    explicit Statement(const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(sql);
    }
    ~Statement() { sqlite3_finalize(s); }
    Statement &bind(int i, int v) {
        sqlite3_bind_int(s, i, v);
        return *this;
    }
    Statement &bind(int i, std::string_view v) {
        sqlite3_bind_text(s, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
        return *this;
    }
    bool row() {
        int r = sqlite3_step(s);
        if (r != SQLITE_ROW && r != SQLITE_DONE) fail("step");
        return r == SQLITE_ROW;
    }
    void again() { sqlite3_reset(s); }
    const char *text(int i) { return (const char *)sqlite3_column_text(s, i); }
    int number(int i) { return sqlite3_column_int(s, i); }
};

void open(const char *path) {
    if (sqlite3_open(path, &db) != SQLITE_OK) fail(path);
    sqlite3_busy_timeout(db, 5000);  // as the program waits for a lock (a crowd opening at once too)
    run("PRAGMA synchronous=FULL");
}

int make(const char *dir, bool wal) {
    if (chdir(dir) != 0) fail(dir);
    std::remove("qxm.db");
    if (!read() || !Read() || !READ()) fail("the data files do not load whole");
    open("qxm.db");
    if (wal) run("PRAGMA journal_mode=WAL");
    run("CREATE TABLE class(num INTEGER, name TEXT, nature TEXT, alltime INTEGER, classtime INTEGER,"
        " practicetime INTEGER, score INTEGER, time TEXT);"
        "CREATE TABLE user(zhanghao INTEGER, mima TEXT, name TEXT);"
        "CREATE TABLE choise(zhanghao INTEGER, num INTEGER);"
        "BEGIN");
    {
        Statement c("INSERT INTO class VALUES(?,?,?,?,?,?,?,?)");
        for (const CLASS *x = h; x; x = x->n) {
            c.bind(1, x->num).bind(2, x->name).bind(3, x->nature).bind(4, x->alltime).bind(5, x->classtime);
            c.bind(6, x->practicetime).bind(7, x->score).bind(8, x->time).row();
            c.again();
        }
        Statement u("INSERT INTO user VALUES(?,?,?)");
        for (const USER *x = head; x; x = x->next) {
            u.bind(1, x->zhanghao).bind(2, x->mima).bind(3, x->name).row();
            u.again();
        }
        Statement s("INSERT INTO choise VALUES(?,?)");
        for (const CHOISE *x = H; x; x = x->N) {
            s.bind(1, x->zhanghao).bind(2, x->num).row();
            s.again();
        }
    }
    // Seats: two lines a record, the course number and its seats.
    run("CREATE TABLE seats(num INTEGER PRIMARY KEY, seats INTEGER)");
    {
        std::ifstream in("seats.txt");
        Statement s("INSERT OR REPLACE INTO seats VALUES(?,?)");
        for (std::string num, seats; std::getline(in, num) && std::getline(in, seats);) {
            s.bind(1, std::atoi(num.c_str())).bind(2, std::atoi(seats.c_str())).row();
            s.again();
        }
    }
    run("COMMIT;"
        "CREATE INDEX choise_num ON choise(num);"
        "CREATE INDEX class_num ON class(num);"
        "CREATE INDEX user_zhanghao ON user(zhanghao);"
        "CREATE INDEX choise_zhanghao ON choise(zhanghao, num)");
    sqlite3_close(db);
    return 0;
}

// The student's courses in selection order, each the first course of its
// number, printed as the table's rows.
void my_courses(int account) {
    Statement q("SELECT c.num, c.name, c.nature, c.alltime, c.classtime, c.practicetime, c.score, c.time"
                " FROM choise s JOIN class c ON c.rowid = (SELECT min(rowid) FROM class WHERE num = s.num)"
                " WHERE s.zhanghao = ? ORDER BY s.rowid");
    q.bind(1, account);
    while (q.row())
        std::printf("%d %s %s %d %d %d %d %s\n", q.number(0), q.text(1), q.text(2), q.number(3), q.number(4),
                    q.number(5), q.number(6), q.text(7));
}

int session(const char *path, int account, const char *password, int course) {
    open(path);
    Statement who("SELECT mima FROM user WHERE zhanghao = ? ORDER BY rowid LIMIT 1");
    who.bind(1, account);
    if (!who.row() || std::string(who.text(0)) != password) return 1;
    who.again();
    my_courses(account);
    run("BEGIN IMMEDIATE");
    Statement exists("SELECT 1 FROM class WHERE num = ?"), held("SELECT 1 FROM choise WHERE zhanghao = ? AND num = ?");
    exists.bind(1, course);
    held.bind(1, account).bind(2, course);
    if (exists.row() && !held.row()) {
        Statement add("INSERT INTO choise VALUES(?,?)");
        add.bind(1, account).bind(2, course).row();
    }
    exists.again();
    held.again();
    run("COMMIT");
    my_courses(account);
    return 0;
}

// The morning rush: each select one transaction that checks the course, the
// student's own selections and the seats left before it inserts. A lock not
// had within the program's lock wait (5 s) is its "not saved".
int rush(const char *path, int account, const char *password, char **courses, int count, bool signed_in) {
    open(path);
    sqlite3_busy_timeout(db, 5000);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each outcome shown as it happens
    Statement who("SELECT mima FROM user WHERE zhanghao = ? ORDER BY rowid LIMIT 1");
    who.bind(1, account);
    if (!who.row() || std::string(who.text(0)) != password) return 1;
    who.again();
    std::puts("登录成功");
    if (signed_in) {  // at the selection menu, as the program shows it, until the gate
        std::puts("4、退订课程");
        char line[16];
        if (!std::fgets(line, sizeof line, stdin)) return 1;
    }
    Statement exists("SELECT 1 FROM class WHERE num = ?"), held("SELECT 1 FROM choise WHERE zhanghao = ? AND num = ?"),
        full("SELECT count(DISTINCT zhanghao) >= seats FROM seats JOIN choise USING (num) WHERE num = ?"),
        add("INSERT INTO choise VALUES(?,?)");
    for (int i = 0; i < count; ++i) {
        const int course = std::atoi(courses[i]);
        std::printf("请输入您要选修的课程的编号：%d\n", course);
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::puts("选课未能保存");
            continue;
        }
        const char *said = "选修成功";
        exists.bind(1, course);
        held.bind(1, account).bind(2, course);
        full.bind(1, course);
        if (!exists.row())
            said = "编号不存在";
        else if (held.row())
            said = "这门课程您已选修";
        else if (full.row() && full.number(0))
            said = "该课程名额已满";
        else {
            add.bind(1, account).bind(2, course).row();
            add.again();
        }
        exists.again(), held.again(), full.again();
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            run("ROLLBACK");
            said = "选课未能保存";
        }
        std::puts(said);
    }
    my_courses(account);
    return 0;
}

int dump(const char *path) {
    open(path);
    Statement all("SELECT zhanghao, num FROM choise");
    while (all.row()) std::printf("%d %d\n", all.number(0), all.number(1));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    use_backend(file_backend());
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "make" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "wal")))
        return make(argv[2], argc == 4);
    if ((what == "rush" || what == "rush-signed-in") && argc >= 6)
        return rush(argv[2], std::atoi(argv[3]), argv[4], argv + 5, argc - 5, what == "rush-signed-in");
    if (what == "dump" && argc == 3) return dump(argv[2]);
    if (what == "session" && argc == 6) return session(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
    std::fprintf(stderr, "usage: qxm_sqlite_peer make DIR [wal] | session DB ACCOUNT PASSWORD COURSE |"
                         " rush[-signed-in] DB ACCOUNT PASSWORD COURSE... | dump DB\n");
    return 2;
}
