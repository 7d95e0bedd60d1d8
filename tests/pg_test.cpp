// The store on PostgreSQL: the files moved into a database and out again
// byte for byte, the screens that change records on both backends, and the
// faults of a database (a server out of reach, a connection lost). Each test
// has a database of its own in the cluster that the test command started
// (QXM_TEST_PG, the connection string of its superuser).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pg_cluster.h"
#include "qxm_screen.h"
#include "settings/settings.h"
#include "store/journal.h"
#include "store/store.h"
#include "temp_dir.h"

using namespace qxm_test;

namespace {

struct Outcome {
    std::string out, err;
    int status = -1;
    double seconds = 0;
};

// The program with these arguments in `dir`, input from /dev/null.
Outcome run(const std::string &dir, const std::string &args) {
    std::string cmd = "cd '" + dir + "' && '" QXM_BINARY "' " + args + " </dev/null >out.txt 2>err.txt";
    auto t0 = std::chrono::steady_clock::now();
    int status = std::system(cmd.c_str());
    Outcome r{slurp(dir + "/out.txt"), slurp(dir + "/err.txt"), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
    std::filesystem::remove(dir + "/out.txt");
    std::filesystem::remove(dir + "/err.txt");
    return r;
}

// A folder of its own under the test's temporary folder.
std::string folder(const std::string &name, const std::vector<std::pair<std::string, std::string>> &files = {}) {
    std::string dir = (std::filesystem::current_path() / name).string();
    std::filesystem::create_directories(dir);
    for (const auto &[file, bytes] : files) spit(dir + "/" + file, bytes);
    return dir;
}

// What every test here starts from: a temporary folder and a database.
class Pg : public ::testing::Test {
protected:
    TempDir temp;
    std::unique_ptr<TestDatabase> db;
    std::string conf_dir;  // holds the qxm.conf that names the database
    void SetUp() override {
        ASSERT_TRUE(cluster_given()) << no_cluster;
        db = std::make_unique<TestDatabase>();
        conf_dir = folder("conf", {{"qxm.conf", "store = " + db->conninfo + "\n"}});
    }
    Outcome qxm(const std::string &args) { return run(conf_dir, args); }
    std::string dumped(const std::string &name) {
        static int n = 0;
        std::string to = (std::filesystem::current_path() / ("dump" + std::to_string(n++))).string();
        Outcome r = qxm("--dump '" + to + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        return slurp(to + "/" + name);
    }
};

// Chinese names; one file with CR LF line ends, one with leading zeros,
// blank lines before and between records, a last line left unterminated:
// what a folder of files may hold and still load whole.
const std::vector<std::pair<std::string, std::string>> fixture = {
    {"class.txt", with_crlf(course("101", "高等数学", "必修课", "64", "48", "16", "4", "2024.09") +
                            course("007", "C语言", "选修课", "048", "32", "16", "03", "2024.09") +
                            course("20", "体育", "公共课", "32", "0", "32", "1", "2025.02"))},
    {"user.txt", gbk("\n20240001\npass123\n王小明\n\n7\npw\n李四\n\n\n20240003\nx\n张三丰\n")},
    {"choise.txt", "20240001\n101\n7\n007\n20240001\n20"},
};

}  // namespace

TEST_F(Pg, ImportThenDumpGivesTheSameBytesAndASecondImportChangesNothing) {
    std::string from = folder("from", fixture);
    Outcome r = qxm("--import '" + from + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "imported 3 courses, 3 accounts and 3 selections into the database \"" + db->name + "\"\n");
    for (const auto &[name, bytes] : fixture) EXPECT_EQ(dumped(name), bytes) << name;
    // A dump holds the passwords: the owner's alone, as the service's files are.
    std::string to = (std::filesystem::current_path() / "private").string();
    ASSERT_EQ(qxm("--dump '" + to + "'").status, 0);
    auto mode = [](const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    };
    EXPECT_EQ(mode(to), 0700);
    for (const auto &[name, bytes] : fixture) EXPECT_EQ(mode(to + "/" + name), 0600) << name;

    Outcome again = qxm("--import '" + from + "'");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("holds records already, and nothing was imported"), std::string::npos) << again.err;
    EXPECT_EQ(db->value("SELECT count(*) FROM qxm_courses") + db->value("SELECT count(*) FROM qxm_accounts") +
                  db->value("SELECT count(*) FROM qxm_selections"),
              "333");
    for (const auto &[name, bytes] : fixture) EXPECT_EQ(dumped(name), bytes) << name;

    // The check reads the database as it reads the files.
    auto data_lines = [](const std::string &report) {
        std::string kept, line;
        for (std::istringstream in(report); std::getline(in, line);)
            if (line.rfind("qxm.", 0) != 0) kept += line + "\n";  // qxm.conf and qxm.lock are the folder's
        return kept;
    };
    Outcome check = qxm("--check"), of_files = run(from, "--check");
    EXPECT_EQ(data_lines(check.out), data_lines(of_files.out));
    EXPECT_NE(check.out.find("choise.txt:6: the last line has no line end"), std::string::npos) << check.out;
}

TEST_F(Pg, ExportIsTheSameFromTheDatabaseAsFromTheFiles) {
    std::string from = folder("from", fixture);
    ASSERT_EQ(qxm("--import '" + from + "'").status, 0);
    std::string a = (std::filesystem::current_path() / "a").string(), b = (std::filesystem::current_path() / "b").string();
    ASSERT_EQ(qxm("--export '" + a + "'").status, 0);
    ASSERT_EQ(run(from, "--export '" + b + "'").status, 0);
    for (const char *csv : {"/courses.csv", "/selections.csv"}) EXPECT_EQ(slurp(a + csv), slurp(b + csv)) << csv;
    EXPECT_NE(slurp(a + "/courses.csv").find("\r\n7,C语言,选修课,48,32,16,3,2024.09,1\r\n"), std::string::npos);
    EXPECT_NE(slurp(a + "/selections.csv").find("\r\n101,高等数学,20240001,王小明\r\n"), std::string::npos);
}

TEST_F(Pg, ImportAndDumpRefuseAndChangeNothing) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string message;
    } cases[] = {
        {"a file that does not load whole", {{"class.txt", gbk("7\nC语言\n选修课\n")}}, "/class.txt does not load whole"},
        {"an account held twice", {{"user.txt", "501\npw\na\n502\npw\nb\n501\nqq\nc\n"}},
         "/user.txt:7: account 501 again (first on line 1): the database keeps one account per number"},
        {"a selection held twice", {{"choise.txt", "501\n7\n502\n7\n501\n007\n"}},
         "/choise.txt:5: selection of course 7 again (first on line 1)"},
        {"a course number held twice",
         {{"class.txt", course("7", "a", "选修课", "1", "1", "0", "1", "2024.09") +
                            course("07", "b", "选修课", "1", "1", "0", "1", "2024.09")}},
         "/class.txt:9: course number 7 again (first on line 1)"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string from = folder("from" + std::to_string(n++), c.files);
        Outcome r = qxm("--import '" + from + "'");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(dumped("class.txt") + dumped("user.txt") + dumped("choise.txt"), "");
    }

    // A dump writes new files only: one already there, and none is written.
    std::string to = folder("to", {{"user.txt", "mine"}});
    Outcome r = qxm("--dump '" + to + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/user.txt is there already"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(to + "/class.txt"), "<missing>");
    EXPECT_EQ(slurp(to + "/user.txt"), "mine");

    // Without a store line there is no database to move records to.
    std::string plain = folder("plain", {{"qxm.conf", "credits = x\n"}});
    Outcome none = run(plain, "--import '" + to + "'");
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("names no database"), std::string::npos) << none.err;
}

// The tables of the database, by name ("" for none).
std::string tables_of(const TestDatabase &d) {
    return d.value("SELECT coalesce(string_agg(relname, ' ' ORDER BY relname), '') FROM pg_class"
                   " WHERE relkind = 'r' AND relnamespace = 'public'::regnamespace");
}

// A database not used yet is read as empty and left as it is: no read
// makes a table; the first change makes them all.
TEST_F(Pg, ReadsOfADatabaseNotUsedYetMakeNothing) {
    Outcome check = qxm("--check");
    EXPECT_EQ(check.status, 1) << check.err;  // a catalogue with no course
    EXPECT_NE(check.out.find("class.txt: empty: no courses to choose from"), std::string::npos) << check.out;
    for (const char *name : {"class.txt", "user.txt", "choise.txt"}) EXPECT_EQ(dumped(name), "") << name;
    EXPECT_EQ(tables_of(*db), "");

    Options o;
    o.conf = "store = " + db->conninfo + "\n";
    Qxm q(o);
    ASSERT_TRUE(q.to_register());
    q.line("9");
    q.line("pw");
    q.line("张三");
    ASSERT_TRUE(q.wait_text(24, 8, "注册成功，按任意键返回用户管理界面"));
    EXPECT_EQ(tables_of(*db), "qxm_accounts qxm_courses qxm_lists qxm_seats qxm_selections");
    EXPECT_EQ(dumped("user.txt"), gbk("9\npw\n张三\n"));
}

// A database made before the seats' table is this program's still: it has
// no limits, and the first select makes the table.
TEST_F(Pg, ADatabaseMadeBeforeTheSeatsHasNoLimits) {
    std::string from = folder("from", {{"class.txt", course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09")},
                                       {"user.txt", gbk("501\npw\n甲\n")}, {"seats.txt", "7\n0\n"}});
    ASSERT_EQ(qxm("--import '" + from + "'").status, 0);
    EXPECT_EQ(db->value("DROP TABLE qxm_seats; DELETE FROM qxm_lists WHERE list = 'seats'"), "");
    EXPECT_EQ(dumped("seats.txt"), "<missing>");
    Options o;
    o.conf = "store = " + db->conninfo + "\n";
    Qxm q(o);
    ASSERT_TRUE(q.to_menu());
    ASSERT_TRUE(q.sign_in("501", "pw"));
    q.send("4");
    ASSERT_TRUE(q.wait_text(32, 15, "5、返回主界面"));
    q.send("3");
    ASSERT_TRUE(q.wait_text(13, 9, "|" + std::string(53, ' ') + "|"));
    q.line("7");
    ASSERT_TRUE(q.wait_text(24, 8, "选修成功，按任意键返回选课界面"));
    EXPECT_EQ(db->value("SELECT count(*) FROM qxm_seats"), "0");
    EXPECT_EQ(dumped("choise.txt"), "501\n7\n");
}

// Tables this program did not make, or that were changed by hand, are
// refused at the start of every command, naming what is wrong, and nothing
// is read, made or changed.
TEST_F(Pg, ADatabaseItDidNotMakeOrThatWasChangedIsRefused) {
    struct Case {
        const char *what;
        bool imported;
        std::string sql, message;
    } cases[] = {
        {"a column's type changed", true, "ALTER TABLE qxm_accounts ALTER zhanghao TYPE bigint",
         "the column qxm_accounts.zhanghao is bigint, where this program keeps integer"},
        {"a table renamed away", true, "ALTER TABLE qxm_courses RENAME TO courses_before",
         "the table qxm_courses is missing, though qxm_accounts is there"},
        {"another version's tables", true, "COMMENT ON TABLE qxm_lists IS 'qxm layout 99'",
         "qxm_lists is marked 'qxm layout 99', not 'qxm layout 1'"},
        {"another program's table of the name", false, "CREATE TABLE qxm_courses (id integer, title text)",
         "qxm_courses has the column id where this program keeps seq"},
        {"a view in a table's place", false, "CREATE VIEW qxm_accounts AS SELECT 1 AS seq",
         "qxm_accounts is not a table"},
    };
    std::string from = folder("from", fixture);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestDatabase d;
        std::string dir = folder(std::string("conf_") + std::to_string(&c - cases), {{"qxm.conf", "store = " + d.conninfo + "\n"}});
        if (c.imported) {
            ASSERT_EQ(run(dir, "--import '" + from + "'").status, 0);
        }
        ASSERT_EQ(d.value(c.sql), "");
        const std::string before = tables_of(d);
        for (std::string args : {std::string(), std::string("--check"), "--dump '" + dir + "/out'", "--export '" + dir + "/lists'", "--import '" + from + "'"}) {
            SCOPED_TRACE(args);
            Outcome r = run(dir, args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err.rfind("qxm: the database \"" + d.name +
                                      "\" holds tables this program did not make, or that were changed by hand: " + c.message,
                                  0),
                      0u)
                << r.err;
            EXPECT_NE(r.err.find("; nothing was read or changed"), std::string::npos) << r.err;
        }
        EXPECT_EQ(tables_of(d), before);
        EXPECT_FALSE(std::filesystem::exists(dir + "/out"));
    }
}

// A table another session keeps locked: the check waits its five seconds,
// names the lock, and reports no problem that the unread table would make.
TEST_F(Pg, TheCheckNamesATableLockedElsewhere) {
    ASSERT_EQ(qxm("--import '" + folder("from", fixture) + "'").status, 0);
    std::unique_ptr<PGconn, void (*)(PGconn *)> other(PQconnectdb(db->conninfo.c_str()), PQfinish);
    PQclear(PQexec(other.get(), "BEGIN; LOCK TABLE qxm_accounts"));
    Outcome r = qxm("--check");
    PQclear(PQexec(other.get(), "ROLLBACK"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("user.txt: not read: the table qxm_accounts is locked by another session, which kept it for the"
                         " whole 5 s wait; try again\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("not a regular file"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("is not in user.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("choise.txt:6: the last line has no line end"), std::string::npos) << r.out;
}

// A store line libpq cannot read stops the check as it stops the screens:
// there is no store to check, least of all the folder's files.
TEST_F(Pg, AMalformedStoreLineStopsTheCheckAsItStopsTheScreens) {
    std::string dir = folder("bad", {{"qxm.conf", "store = host='never closed\n"}, {"class.txt", "x\n"}});
    for (const char *args : {"", "--check"}) {
        SCOPED_TRACE(args);
        Outcome r = run(dir, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE((r.out + r.err).find("store is not a libpq connection string"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("class.txt"), std::string::npos) << r.out;
    }
}

// A server out of reach at start: exit status 2, within ten seconds, the host
// and the database named, the password never.
TEST_F(Pg, UnreachableServerStopsTheProgramAndNamesHostAndDatabase) {
    const std::string secret = "Sekr1t-pw";
    std::string gone = folder("gone");  // a socket folder where no server listens
    struct Case {
        std::string store, host;
    } cases[] = {
        {"host=" + gone + " port=5432 dbname=qxm user=qxm password=" + secret, "the socket folder " + gone},
        {"postgresql://qxm:" + secret + "@127.0.0.1:" + std::to_string(free_port()) + "/qxm", "host 127.0.0.1"},
    };
    for (const Case &c : cases) {
        std::string dir = folder("unreachable", {{"qxm.conf", "store = " + c.store + "\n"}});
        for (const char *args : {"", "--check", "--export out", "--dump out"}) {
            SCOPED_TRACE(c.store + " " + args);
            Outcome r = run(dir, args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err.rfind("qxm: cannot reach the database \"qxm\" on " + c.host, 0), 0u) << r.err;
            EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.err;
            EXPECT_LT(r.seconds, 10.0);
        }
    }

    // A server that answers and turns the password down.
    std::string role = db->name + "_pw";
    db->value("CREATE ROLE " + role + " LOGIN PASSWORD 'right-one'");
    std::string dir = folder("refused", {{"qxm.conf", "store = host=127.0.0.1 port=" + cluster_port() + " dbname=" +
                                                          db->name + " user=" + role + " password=" + secret + "\n"}});
    Outcome r = run(dir, "");
    db->value("DROP ROLE " + role);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;

    // A server that takes no more connections for the sessions says what to set.
    db->value("CREATE ROLE " + role + " LOGIN PASSWORD '" + secret + "' CONNECTION LIMIT 0");
    Outcome full = run(dir, "");
    db->value("DROP ROLE " + role);
    EXPECT_EQ(full.status, 2);
    EXPECT_NE(full.err.find("too many connections for role"), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("raise its CONNECTION LIMIT, or put PgBouncer in transaction mode between the sessions and the server"),
              std::string::npos)
        << full.err;

    // A store line libpq cannot read names its line, and not what it holds.
    std::string bad = folder("bad", {{"qxm.conf", "credits = x\nstore = host=x password=" + secret + " nonsense\n"}});
    Outcome b = run(bad, "");
    EXPECT_EQ(b.status, 2);
    EXPECT_EQ(b.err.rfind("qxm: qxm.conf: line 2: store is not a libpq connection string", 0), 0u) << b.err;
    EXPECT_EQ(b.err.find(secret), std::string::npos) << b.err;
}

// ---- the screens on both backends ----------------------------------------

namespace {

const std::string catalogue = course("7", "C语言", "选修课", "48", "32", "16", "3", "2024.09") +
                              course("10", "高等数学", "必修课", "64", "48", "16", "4", "2024.09");
const std::string accounts = gbk("501\npw\n甲\n502\npw\n乙\n");

// One session's folder: the files themselves, or a qxm.conf that names a
// database the files were imported into. Either way `file` is a store's
// file as it stands.
class Backends : public ::testing::TestWithParam<bool> {
protected:
    TempDir temp;
    std::unique_ptr<TestDatabase> db;
    std::string rules;  // qxm.conf's rules of a registration day, for the next session
    bool pg() const { return GetParam(); }
    void SetUp() override {
        if (pg()) {
            ASSERT_TRUE(cluster_given()) << no_cluster;
        }
    }
    std::unique_ptr<Qxm> session(const std::vector<std::pair<std::string, std::string>> &files, int rows = 32) {
        Options o;
        o.rows = rows;
        o.conf = admin_conf("123456", "s3cret!") + rules;
        o.start = false;
        if (!pg()) {
            for (const auto &[name, bytes] : files) o.files[name] = bytes;
        } else {
            db = std::make_unique<TestDatabase>();
            o.conf += "store = " + db->conninfo + "\n";
        }
        auto q = std::make_unique<Qxm>(o);
        if (pg()) {
            Outcome r = run(q->dir(), "--import '" + folder("seed", files) + "'");
            EXPECT_EQ(r.status, 0) << r.err;
        }
        q->start();
        return q;
    }
    std::string file(Qxm &q, const std::string &name) {
        if (!pg()) return q.file(name);
        static int n = 0;
        std::string to = folder("dump" + std::to_string(n++));
        std::filesystem::remove(to);
        Outcome r = run(q.dir(), "--dump '" + to + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        return slurp(to + "/" + name);
    }
};

// The journal's lines as "event account course outcome", in order; each
// line's origin is this test's terminal and its user this test's.
std::vector<std::string> events_of(const std::string &text) {
    std::vector<std::string> events;
    const journal::Read r = journal::read_text(text);
    EXPECT_EQ(r.torn, 0u);
    EXPECT_TRUE(r.bad.empty());
    EXPECT_EQ(text.substr(0, text.find('\n')), journal::header);
    for (const journal::Line &l : r.lines) {
        events.push_back(l.event + " " + l.account + " " + l.course + " " + l.outcome);
        EXPECT_EQ(l.from.compare(0, 9, "/dev/pts/"), 0) << l.from;
        EXPECT_EQ(l.user, getpwuid(getuid())->pw_name);
    }
    return events;
}

// The notice at row 8 that a screen ends on, and the key that leaves it.
void notice(Qxm &q, int x, const std::string &message) {
    ASSERT_TRUE(q.wait_text(x, 8, message));
    q.send("x");
}

}  // namespace

TEST_P(Backends, SelectMyCoursesAndDrop) {
    auto q = session({{"class.txt", catalogue}, {"user.txt", accounts}, {"choise.txt", "502\n7\n"}});
    ASSERT_TRUE(q->to_choise());
    ASSERT_TRUE(q->pick("3", "007", 24, "选修成功，按任意键返回选课界面"));
    ASSERT_TRUE(q->pick("3", "7", 20, "这门课程您已选修，按任意键返回选课界面"));
    ASSERT_TRUE(q->pick("3", "10", 24, "选修成功，按任意键返回选课界面"));
    ASSERT_TRUE(q->pick("3", "99", 23, "编号不存在，按任意键返回选课界面"));
    q->send("2");
    ASSERT_TRUE(q->wait_text(10, 12, "-----------------按任意键返回选择课程界面-----------------"));
    EXPECT_TRUE(q->has_text(2, 7, "7 "));
    EXPECT_TRUE(q->has_text(15, 7, "C语言"));
    EXPECT_TRUE(q->has_text(2, 9, "10 "));
    EXPECT_TRUE(q->has_text(15, 9, "高等数学"));
    q->send("x");
    ASSERT_TRUE(q->wait_text(32, 13, "4、退订课程"));
    ASSERT_TRUE(q->pick("4", "7", 24, "退订成功，按任意键返回选课界面"));
    ASSERT_TRUE(q->pick("4", "7", 20, "这门课程您未选修，按任意键返回选课界面"));
    ASSERT_TRUE(choise_load_text(file(*q, "choise.txt")));
    std::vector<std::pair<int, int>> left;
    for (CHOISE *c = H; c; c = c->N) left.emplace_back(c->zhanghao, c->num);
    EXPECT_EQ(left, (std::vector<std::pair<int, int>>{{502, 7}, {501, 10}}));
}

TEST_P(Backends, RegisterThenSignIn) {
    auto q = session({{"user.txt", accounts}});
    ASSERT_TRUE(q->to_menu());
    q->send("1");
    ASSERT_TRUE(q->wait_text(36, 16, "6、返回主界面"));
    for (const char *num : {"0502", "0007"}) {
        q->send("2");
        ASSERT_TRUE(q->wait_text(1, 0, "（提示：这里是用户注册界面"));
        q->line(num);  // a number taken is refused at once
        if (std::string(num) == "0502") {
            notice(*q, 17, "用户名已被注册，按任意键返回用户管理界面");
        } else {
            q->line("Pw1");
            q->line("张三");
            notice(*q, 24, "注册成功，按任意键返回用户管理界面");
        }
        ASSERT_TRUE(q->wait_text(36, 16, "6、返回主界面"));
    }
    EXPECT_EQ(file(*q, "user.txt"), accounts + gbk("7\nPw1\n张三\n"));
    q->send("6");
    ASSERT_TRUE(q->wait_text(32, 15, "5、退出系统"));
    ASSERT_TRUE(q->sign_in("7", "Pw1"));
}

namespace {

// A sign-in typed on a session of its own (its pauses begin afresh) on the
// same folder, and the notice it ends on.
void signing_in(Qxm &first, const std::string &account, const std::string &password, int x, const std::string &message) {
    Options o;
    o.dir = first.dir();
    Qxm q(o);
    ASSERT_TRUE(q.to_menu());
    if (account == "admin") {  // the administrator's form
        q.send("2");
        q.line("123456");
    } else {
        q.send("1");
        ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));
        q.send("1");
        q.line(account);
    }
    q.line(password);
    EXPECT_TRUE(q.wait_text(x, 8, message)) << account << " " << password << "\n" << q.dump();
}

// The journal's lines as "event account outcome", in order.
std::string journal_of(Qxm &q, TestDatabase *db) {
    if (db)
        return sql_value(db->conninfo, "SELECT string_agg(event || ' ' || account || ' ' || outcome, ', ' ORDER BY seq) FROM qxm_journal");
    std::istringstream lines(q.file("journal.txt"));
    std::string out, l;
    std::getline(lines, l);  // the header
    while (std::getline(lines, l)) {
        std::vector<std::string> f;
        std::istringstream fields(l);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        if (f.size() == 7) out += (out.empty() ? "" : ", ") + f[1] + " " + f[2] + " " + f[4];
    }
    return out;
}

// Each account's password field as the store keeps it.
std::map<int, std::string> password_fields(const std::string &users) {
    std::map<int, std::string> out;
    EXPECT_TRUE(user_load_text(users));
    for (const USER *u = head; u; u = u->next) out.emplace(u->zhanghao, std::string(u->mima));
    return out;
}

}  // namespace

// Past the limit an account is refused for the rest of the window, even with
// its password; a success clears the count; the administrator's alike.
TEST_P(Backends, TheSignInLimit) {
    rules = "sign_in_limit = 2\nsign_in_window = 15\njournal = on\n";
    auto q = session({{"user.txt", accounts}});
    const std::string wrong = "用户名或密码错误错误，按任意键返回用户管理界面", ok = "登录成功，按任意键返回主界面",
                      locked = "尝试次数过多，请15分钟后再试，按任意键返回用户管理界面";
    struct Try {
        std::string account, password;
        int x;
        std::string message;
    } tries[] = {
        {"501", "nope", 16, wrong}, {"501", "pw", 27, ok},  // the success forgets the failure
        {"501", "nope", 16, wrong}, {"0501", "nope", 16, wrong}, {"501", "pw", 12, locked}, {"501", "nope", 12, locked},
        {"502", "pw", 27, ok},  // another account is not locked out
        {"admin", "wrong!", 19, "用户名或密码错误错误，按任意键返回主界面"},
        {"admin", "wrong!", 19, "用户名或密码错误错误，按任意键返回主界面"},
        {"admin", "s3cret!", 15, "尝试次数过多，请15分钟后再试，按任意键返回主界面"},
    };
    for (const Try &a : tries) signing_in(*q, a.account, a.password, a.x, a.message);
    // Each count: the account (-1 the administrator), the address ("-" for
    // none in the file, empty in the table), its failures.
    auto counts = [&] {
        if (pg())
            return sql_value(db->conninfo, "SELECT string_agg(zhanghao || ' ' || address || ' ' || failures, ',' ORDER BY zhanghao)"
                                           " FROM qxm_failures");
        std::istringstream lines(q->file("failures.txt"));  // four lines a count, the last since when
        std::string said;
        int n = 0;
        for (std::string l; std::getline(lines, l);) said += ++n % 4 ? l + " " : "| ";
        return said;
    };
    EXPECT_EQ(counts(), pg() ? "-1  2,501  2" : "501 - 2 | -1 - 2 | ");
    if (!pg()) {
        EXPECT_EQ(run(q->dir(), "--dump dumped").status, 0);  // a backup takes the count along
        EXPECT_EQ(slurp(q->dir() + "/dumped/failures.txt"), q->file("failures.txt"));
    }
    EXPECT_EQ(journal_of(*q, db.get()),
              "sign-in 501 wrong-password, sign-in 501 done, sign-in 501 wrong-password, sign-in 501 wrong-password, "
              "sign-in 501 locked-out, sign-in 501 locked-out, sign-in 502 done, admin-sign-in 123456 wrong-password, "
              "admin-sign-in 123456 wrong-password, admin-sign-in 123456 locked-out");

    // A reset ends the account's lock-out at once: the registrar hands the
    // new password over and the student signs in with it; the
    // administrator's count stays.
    Outcome reset = run(q->dir(), "--reset-password 501");
    ASSERT_EQ(reset.status, 0) << reset.err;
    ASSERT_EQ(reset.out.rfind("account 501: new password ", 0), 0u) << reset.out;
    const std::string fresh = reset.out.substr(26, reset.out.size() - 27);
    EXPECT_EQ(counts(), pg() ? "-1  2" : "-1 - 2 | ");
    signing_in(*q, "501", fresh, 27, ok);
    const std::string lines = journal_of(*q, db.get());
    EXPECT_EQ(lines.substr(lines.rfind("admin-sign-in")), "admin-sign-in 123456 locked-out, reset-password 501 done, sign-in 501 done");
}

// With passwords = hashed: a registration keeps the hash, a plain password
// becomes its hash at its first good sign-in, --hash-passwords does the rest,
// recovery shows none, a reset gives a new one once; no list shows any.
TEST_P(Backends, HashedPasswords) {
    rules = "recovery = administrator\npasswords = hashed\njournal = on\n";
    auto q = session({{"user.txt", accounts}});
    ASSERT_TRUE(q->to_register());
    q->line("7");
    q->line("Pw1");
    q->line("张三");
    notice(*q, 24, "注册成功，按任意键返回用户管理界面");
    q->send("6");
    ASSERT_TRUE(q->wait_text(32, 15, "5、退出系统"));
    ASSERT_TRUE(q->sign_in("7", "Pw1"));
    auto fields = password_fields(file(*q, "user.txt"));
    EXPECT_TRUE(password_hashed(fields[7]) && password_matches(fields[7], "Pw1")) << fields[7];
    EXPECT_EQ(fields[501], "pw");
    signing_in(*q, "501", "pw", 27, "登录成功，按任意键返回主界面");
    fields = password_fields(file(*q, "user.txt"));
    EXPECT_TRUE(password_hashed(fields[501]) && password_matches(fields[501], "pw")) << fields[501];
    EXPECT_EQ(fields[502], "pw");
    // Recovery: the account and the name, and no password.
    {
        Options o;
        o.dir = q->dir();
        Qxm r(o);
        ASSERT_TRUE(r.to_menu());
        r.send("1");
        ASSERT_TRUE(r.wait_text(36, 16, "6、返回主界面"));
        r.send("4");
        r.line("502");
        r.line("乙");
        ASSERT_TRUE(r.wait_text(26, 8, "请持学生证到教务处重置密码"));
        EXPECT_TRUE(r.has_text(25, 10, "按任意键返回用户管理界面"));
        EXPECT_EQ(r.dump().find("pw"), std::string::npos) << r.dump();
    }
    Outcome hashing = run(q->dir(), "--hash-passwords");
    EXPECT_EQ(hashing.status, 0) << hashing.err;
    EXPECT_EQ(hashing.out, "1 passwords hashed\n");
    for (const auto &[account, field] : password_fields(file(*q, "user.txt"))) EXPECT_TRUE(password_hashed(field)) << account;
    signing_in(*q, "502", "pw", 27, "登录成功，按任意键返回主界面");
    const Outcome check = run(q->dir(), "--check");
    EXPECT_NE(check.out.find("user.txt: fine"), std::string::npos) << check.out << check.err;
    // A reset: a new password printed once, the old one gone.
    Outcome reset = run(q->dir(), "--reset-password 0502");
    ASSERT_EQ(reset.status, 0) << reset.err;
    ASSERT_EQ(reset.out.rfind("account 502: new password ", 0), 0u) << reset.out;
    const std::string fresh = reset.out.substr(26, reset.out.size() - 27);
    EXPECT_EQ(fresh.size(), 10u) << reset.out;
    signing_in(*q, "502", "pw", 16, "用户名或密码错误错误，按任意键返回用户管理界面");
    signing_in(*q, "502", fresh, 27, "登录成功，按任意键返回主界面");
    EXPECT_EQ(run(q->dir(), "--reset-password 503").status, 1);
    // The lists name no password and no hash.
    Outcome e = run(q->dir(), "--export lists");
    EXPECT_EQ(e.status, 0) << e.err;
    for (const auto &f : std::filesystem::directory_iterator(q->dir() + "/lists"))
        EXPECT_EQ(slurp(f.path().string()).find("$y$"), std::string::npos) << f.path();
    // Each in the journal, and no password or hash there.
    const std::string said = journal_of(*q, db.get());
    EXPECT_EQ(said, "register 7 done, sign-in 7 done, sign-in 501 done, recover 502 done, hash-passwords - done, sign-in 502 done, "
                    "reset-password 502 done, sign-in 502 wrong-password, sign-in 502 done, reset-password 503 not-held");
    EXPECT_EQ(said.find(fresh), std::string::npos);
    if (!pg()) {
        EXPECT_EQ(q->file("journal.txt").find("$y$"), std::string::npos);
    }
}

// A file Notepad saved as UTF-8 stays UTF-8 behind its mark after a
// registration, whichever backend keeps it.
TEST_P(Backends, ANotepadFileStaysUtf8) {
    const std::string notepad = "\xEF\xBB\xBF" + with_crlf("501\npw\n甲\n");
    auto q = session({{"user.txt", notepad}});
    ASSERT_TRUE(q->to_register());
    q->line("7");
    q->line("Pw1");
    q->line("张三");
    notice(*q, 24, "注册成功，按任意键返回用户管理界面");
    EXPECT_EQ(file(*q, "user.txt"), notepad + with_crlf("7\nPw1\n张三\n"));
}

TEST_P(Backends, AddAndChangeACourse) {
    rules = "journal = on\n";
    auto q = session({{"class.txt", catalogue}});
    ASSERT_TRUE(q->to_menu());
    q->send("2");
    ASSERT_TRUE(q->wait_text(15, 7, "|"));
    q->line("123456");
    q->line("s3cret!");
    notice(*q, 27, "登录成功，按任意键进入管理界面");
    ASSERT_TRUE(q->wait_text(32, 15, "5、返回主界面"));
    for (const char *num : {"10", "030"}) {
        q->send("1");
        ASSERT_TRUE(q->wait_text(13, 9, "|"));
        q->line(num);  // a number taken is refused at once
        if (std::string(num) == "10") {
            notice(*q, 21, "编号已被使用，按任意键返回管理员界面");
        } else {
            q->line("数据结构");
            q->send(keys::Enter);  // 公共课
            for (const char *v : {"048", "32", "16", "03", "2025.09"}) q->line(v);
            notice(*q, 24, "增添成功，按任意键返回管理员界面");
        }
        ASSERT_TRUE(q->wait_text(32, 15, "5、返回主界面"));
    }
    const std::string added = gbk("030\n数据结构\n公共课\n048\n32\n16\n03\n2025.09\n");
    EXPECT_EQ(file(*q, "class.txt"), catalogue + added);
    q->send("2");
    ASSERT_TRUE(q->wait_text(13, 9, "|"));
    for (const char *v : {"30", "算法", "40", "8", "4", "2026.02"}) q->line(v);
    notice(*q, 24, "修改成功，按任意键返回管理员界面");
    ASSERT_TRUE(q->wait_text(32, 15, "5、返回主界面"));
    EXPECT_EQ(file(*q, "class.txt"), catalogue + gbk("30\n算法\n公共课\n48\n40\n8\n4\n2026.02\n"));
    EXPECT_EQ(events_of(file(*q, "journal.txt")),
              (std::vector<std::string>{"admin-sign-in 123456 - done", "add-course 123456 030 done", "change-course 123456 30 done"}));
}

// Through PgBouncer in transaction mode each statement may meet another
// server connection: here the one the session used is taken by another
// client's open transaction, and the session goes on on a second one.
TEST_F(Pg, ASessionGoesOnThroughPgBouncerInTransactionMode) {
    const char *bouncer = std::getenv("QXM_TEST_PGBOUNCER");
    if (!bouncer || !*bouncer) GTEST_SKIP() << "QXM_TEST_PGBOUNCER names no PgBouncer: scripts/test starts one";
    const std::string via = std::string(bouncer) + " dbname=" + db->name;
    Options o;
    o.conf = "store = " + via + "\n";
    o.start = false;
    Qxm q(o);
    Outcome r = run(q.dir(), "--import '" + folder("seed", {{"class.txt", catalogue}, {"user.txt", accounts}}) + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    q.start();
    ASSERT_TRUE(q.to_choise());
    ASSERT_TRUE(q.pick("3", "7", 24, "选修成功，按任意键返回选课界面"));
    std::unique_ptr<PGconn, void (*)(PGconn *)> other(PQconnectdb(via.c_str()), PQfinish);
    PQclear(PQexec(other.get(), "BEGIN; SELECT 1"));
    ASSERT_TRUE(q.pick("3", "10", 24, "选修成功，按任意键返回选课界面"));
    ASSERT_TRUE(q.pick("3", "7", 20, "这门课程您已选修，按任意键返回选课界面"));
    ASSERT_TRUE(q.pick("4", "7", 24, "退订成功，按任意键返回选课界面"));
    PQclear(PQexec(other.get(), "ROLLBACK"));
    EXPECT_EQ(db->value("SELECT string_agg(zhanghao || ':' || num, ' ' ORDER BY seq) FROM qxm_selections"), "501:10");
}

// Seats and the credit ceiling, on both backends; the seats go into the
// database and out of it with the other files, byte for byte, and the
// registrar's list changes them in place.
TEST_P(Backends, SeatsTheCeilingAndTheRegistrarsList) {
    rules = "max_credits = 4\n";
    const std::string seats = with_crlf("07\n1\n");  // as a hand in Notepad wrote it
    auto q = session({{"class.txt", catalogue + course("20", "体育", "公共课", "32", "0", "32", "1", "2024.09")},
                      {"user.txt", accounts}, {"choise.txt", "502\n7\n"}, {"seats.txt", seats}});
    ASSERT_TRUE(q->to_choise());
    ASSERT_TRUE(q->pick("3", "7", 21, "该课程名额已满，按任意键返回选课界面"));
    ASSERT_TRUE(q->pick("3", "10", 24, "选修成功，按任意键返回选课界面"));
    ASSERT_TRUE(q->pick("3", "20", 20, "所选学分超过上限，按任意键返回选课界面"));
    EXPECT_EQ(file(*q, "choise.txt"), "502\n7\n501\n10\n");
    EXPECT_EQ(file(*q, "seats.txt"), seats);

    // Course 7 gets a second seat, 20 a limit of its own, 10 keeps none.
    spit(q->dir() + "/list.csv", "课程编号,课程名称,课程性质,总学时,授课学时,实验或上机学时,学分,开课日期,名额\n"
                                 "7,C语言,选修课,48,32,16,3,2024.09,2\n10,高等数学,必修课,64,48,16,4,2024.09,\n"
                                 "20,体育课,公共课,32,0,32,0,2024.09,5\n030,线性代数,必修课,048,48,0,3,2025.02,\n");
    Outcome r = run(q->dir(), "--import-courses list.csv");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "added 030 线性代数\nchanged 7 C语言\nchanged 20 体育课\nlist.csv: 1 added, 2 changed, 1 as they were\n");
    EXPECT_EQ(file(*q, "seats.txt"), with_crlf("7\n2\n20\n5\n"));
    EXPECT_EQ(file(*q, "class.txt"), catalogue + course("20", "体育课", "公共课", "32", "0", "32", "0", "2024.09") +
                                         course("030", "线性代数", "必修课", "048", "48", "0", "3", "2025.02"));
    ASSERT_TRUE(q->pick("3", "7", 20, "所选学分超过上限，按任意键返回选课界面"));  // a seat now; 4 + 3 credits
    ASSERT_TRUE(q->pick("3", "20", 24, "选修成功，按任意键返回选课界面"));           // 0 credits now
    EXPECT_EQ(file(*q, "choise.txt"), "502\n7\n501\n10\n501\n20\n");
}

// qxm.conf changed while a session is open: its next select and drop follow
// the file as it stands then; an edit that does not parse leaves the last
// good rules in force.
TEST_P(Backends, AnOpenSessionFollowsTheRulesAsQxmConfHoldsThem) {
    const std::string selected = "选修成功，按任意键返回选课界面", closed = "现在不是选课时间，按任意键返回选课界面";
    auto q = session({{"class.txt", catalogue}, {"user.txt", accounts}});
    const std::string conf = q->file("qxm.conf");
    ASSERT_TRUE(q->to_choise());
    ASSERT_TRUE(q->pick("3", "7", 24, selected));
    q->write_file("qxm.conf", conf + "closes = 2000-01-01 00:00\n");
    ASSERT_TRUE(q->pick("3", "10", 20, closed));
    ASSERT_TRUE(q->pick("4", "7", 20, closed));
    q->write_file("qxm.conf", conf + "max_credits = 6\nopens = 2000-01-01 00:00\ncloses =\n");
    ASSERT_TRUE(q->pick("3", "10", 20, closed));
    q->write_file("qxm.conf", conf + "max_credits = 6\n");
    ASSERT_TRUE(q->pick("3", "10", 20, "所选学分超过上限，按任意键返回选课界面"));
    q->write_file("qxm.conf", conf);
    ASSERT_TRUE(q->pick("3", "10", 24, selected));
    ASSERT_TRUE(q->pick("4", "7", 24, "退订成功，按任意键返回选课界面"));
    EXPECT_EQ(file(*q, "choise.txt"), "501\n10\n");
}

// The journal: a line for every outcome of a select, a drop and a
// registration, whether the store or the screen's own lookup decided it;
// --journal finds a student's events by account and course (by value) and
// time; --check finds the journal and the selections agree.
TEST_P(Backends, TheJournalAnswersWhoDroppedMyCourse) {
    const std::string selected = "选修成功，按任意键返回选课界面", dropped = "退订成功，按任意键返回选课界面";
    rules = "journal = on\n";
    auto q = session({{"class.txt", catalogue}, {"user.txt", accounts}, {"choise.txt", "502\n7\n"}, {"seats.txt", "7\n1\n"}});
    const std::string conf = q->file("qxm.conf");
    ASSERT_TRUE(q->to_choise());
    ASSERT_TRUE(q->pick("3", "7", 21, "该课程名额已满，按任意键返回选课界面"));
    ASSERT_TRUE(q->pick("3", "010", 24, selected));
    ASSERT_TRUE(q->pick("3", "10", 20, "这门课程您已选修，按任意键返回选课界面"));
    ASSERT_TRUE(q->pick("4", "10", 24, dropped));
    ASSERT_TRUE(q->pick("4", "10", 20, "这门课程您未选修，按任意键返回选课界面"));
    q->write_file("qxm.conf", conf + "max_credits = 3\n");
    ASSERT_TRUE(q->pick("3", "10", 20, "所选学分超过上限，按任意键返回选课界面"));
    q->write_file("qxm.conf", conf + "closes = 2000-01-01 00:00\n");
    ASSERT_TRUE(q->pick("3", "10", 20, "现在不是选课时间，按任意键返回选课界面"));
    q->write_file("qxm.conf", conf);
    ASSERT_TRUE(q->pick("3", "10", 24, selected));
    q->send("5");
    ASSERT_TRUE(q->wait_text(32, 15, "5、退出系统"));
    q->send("1");
    ASSERT_TRUE(q->wait_text(36, 16, "6、返回主界面"));
    q->send("2");
    ASSERT_TRUE(q->wait_text(1, 0, "（提示：这里是用户注册界面"));
    q->line("0502");
    notice(*q, 17, "用户名已被注册，按任意键返回用户管理界面");
    const std::vector<std::string> events = {"sign-in 501 - done", "select 501 7 full",      "select 501 010 done",         "select 501 10 held",
                                             "drop 501 10 done",       "drop 501 10 not-held",        "select 501 10 over-ceiling",
                                             "select 501 10 closed",   "select 501 10 done",          "register 0502 - held"};
    const std::string journal = file(*q, "journal.txt");
    EXPECT_EQ(events_of(journal), events);

    // The table: the header, then the student's events with course 10 in
    // order, the time in local time (here UTC, so as the line has it).
    setenv("TZ", "UTC", 1);
    Outcome r = run(q->dir(), "--journal --account 0501 --course 10");
    unsetenv("TZ");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows;
    for (std::istringstream in(r.out); std::getline(in, rows.emplace_back());) {
    }
    rows.pop_back();
    ASSERT_EQ(rows.size(), 8u) << r.out;
    EXPECT_EQ(rows[0].rfind("time (local)                event   account  course  outcome  ", 0), 0u) << rows[0];
    const journal::Line drop = journal::read_text(journal).lines[4];
    std::string shown = drop.at.substr(0, 26);
    shown[10] = ' ';
    std::istringstream row(rows[3]);
    std::vector<std::string> cells(8);
    for (std::string &c : cells) row >> c;
    EXPECT_EQ(cells, (std::vector<std::string>{shown.substr(0, 10), shown.substr(11), "drop", "501", "10", "done", drop.from, drop.user}));
    r = run(q->dir(), "--journal --account 502");  // by value: the registration refused, typed 0502
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  register  0502 "), std::string::npos) << r.out;
    r = run(q->dir(), "--journal --since 2999-01-01");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qxm: no event of the journal matches\n");
    EXPECT_EQ(run(q->dir(), "--journal --until 2000-01-01").status, 1);
    EXPECT_EQ(run(q->dir(), "--journal --since 2000-01-01 --until 2999-01-01").out.size(), run(q->dir(), "--journal").out.size());
    r = run(q->dir(), "--check");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("journal.txt: fine\n"), std::string::npos) << r.out;
}

// A course's seats row held by another session: a select tries again until
// it is let go, within the five seconds, and then takes the seat; held for
// the whole wait, the select is not saved, and nothing is written.
TEST_F(Pg, ASelectWaitsForACourseHeldElsewhereThenGivesUp) {
    Options o;
    o.conf = "store = " + db->conninfo + "\n";
    o.start = false;
    Qxm q(o);
    Outcome r = run(q.dir(), "--import '" +
                                 folder("seed", {{"class.txt", catalogue}, {"user.txt", accounts}, {"seats.txt", "7\n30\n10\n30\n"}}) +
                                 "'");
    ASSERT_EQ(r.status, 0) << r.err;
    q.start();
    ASSERT_TRUE(q.to_choise());
    std::unique_ptr<PGconn, void (*)(PGconn *)> other(PQconnectdb(db->conninfo.c_str()), PQfinish);
    auto hold = [&](int num) {
        PQclear(PQexec(other.get(), ("BEGIN; SELECT FROM qxm_seats WHERE num = " + std::to_string(num) + " FOR UPDATE").c_str()));
    };
    hold(7);
    std::thread let_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        PQclear(PQexec(other.get(), "ROLLBACK"));
    });
    ASSERT_TRUE(q.pick("3", "7", 24, "选修成功，按任意键返回选课界面"));
    let_go.join();
    hold(10);
    ASSERT_TRUE(q.pick("3", "10", 22, "选课未能保存，按任意键返回选课界面"));
    PQclear(PQexec(other.get(), "ROLLBACK"));
    EXPECT_EQ(db->value("SELECT string_agg(zhanghao || ':' || num, ' ' ORDER BY seq) FROM qxm_selections"), "501:7");
}

// The transaction ends after its statements' results were made: a commit
// that fails then (here a check deferred to the commit; as well a backend
// stopped while it waits for its standby, which sends the results with a
// warning and ends) is not saved, and the select is not called done. With
// the check gone, the same select goes through.
TEST_F(Pg, ASelectWhoseCommitFailsIsNotCalledDone) {
    Options o;
    o.conf = "store = " + db->conninfo + "\n";
    o.start = false;
    Qxm q(o);
    Outcome r = run(q.dir(), "--import '" + folder("seed", {{"class.txt", catalogue}, {"user.txt", accounts}}) + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(db->value("CREATE FUNCTION refused_at_commit() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN RAISE EXCEPTION 'refused at commit'; END$$;"
                        "CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT ON qxm_selections DEFERRABLE INITIALLY DEFERRED "
                        "FOR EACH ROW EXECUTE FUNCTION refused_at_commit()"),
              "");
    q.start();
    ASSERT_TRUE(q.to_choise());
    ASSERT_TRUE(q.pick("3", "7", 22, "选课未能保存，按任意键返回选课界面"));
    EXPECT_EQ(db->value("SELECT count(*) FROM qxm_selections"), "0");
    ASSERT_EQ(db->value("DROP TRIGGER at_commit ON qxm_selections"), "");
    ASSERT_TRUE(q.pick("3", "7", 24, "选修成功，按任意键返回选课界面"));
    EXPECT_EQ(db->value("SELECT string_agg(zhanghao || ':' || num, ' ' ORDER BY seq) FROM qxm_selections"), "501:7");
}

INSTANTIATE_TEST_SUITE_P(OnFilesAndOnPostgreSQL, Backends, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &on) { return on.param ? "PostgreSQL" : "Files"; });

namespace {

sockaddr_un socket_address(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// Passes every connection made to `listener` on to the socket at `to`,
// byte for byte both ways, until `done`.
void relay(int listener, const std::string &to, const std::atomic<bool> &done) {
    std::vector<std::pair<int, int>> pairs;
    while (!done) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (auto [a, b] : pairs) fds.push_back({a, POLLIN, 0}), fds.push_back({b, POLLIN, 0});
        poll(fds.data(), fds.size(), 50);
        std::vector<std::pair<int, int>> kept;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            bool open = true;
            for (int side = 0; side < 2 && open; ++side) {
                if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = side ? pairs[i].second : pairs[i].first, to_fd = side ? pairs[i].first : pairs[i].second;
                char buf[8192];
                ssize_t n = read(from, buf, sizeof buf);
                open = n > 0 && write(to_fd, buf, (std::size_t)n) == n;
            }
            if (open)
                kept.push_back(pairs[i]);
            else
                close(pairs[i].first), close(pairs[i].second);
        }
        pairs = kept;
        if (fds[0].revents & POLLIN) {
            int a = accept(listener, nullptr, nullptr), b = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un server = socket_address(to);
            if (a >= 0 && connect(b, (sockaddr *)&server, sizeof server) == 0)
                pairs.push_back({a, b});
            else
                close(a), close(b);
        }
    }
    for (auto [a, b] : pairs) close(a), close(b);
}

}  // namespace

// Thousands of sessions starting at once fill the server's queue of
// connections waiting to be taken, and its socket then refuses at once
// ("Resource temporarily unavailable"). A session waits and gets in when the
// queue moves: here a socket in front of the server is kept full for five
// seconds (longer than a session waits for a server that does not answer),
// then passes every connection on.
TEST_F(Pg, ASessionWaitsWhileTheServersQueueIsFullAndGetsIn) {
    const std::string host = cluster_option("host");
    if (host.empty() || host[0] != '/') GTEST_SKIP() << "the cluster is not reached through a socket folder";
    const Outcome direct = qxm("--check");
    const std::string door = folder("door"), path = door + "/.s.PGSQL.5432";
    ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path));
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un at = socket_address(path);
    ASSERT_EQ(bind(listener, (const sockaddr *)&at, sizeof at), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> queued;  // connections that fill the queue, until the socket refuses
    for (;;) {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(c, (const sockaddr *)&at, sizeof at) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            close(c);
            break;
        }
        queued.push_back(c);
    }
    const std::string dir = folder("queued", {{"qxm.conf", "store = " + db->conninfo + " host=" + door + " port=5432\n"}});
    std::atomic<bool> finished{false};
    Outcome r;
    std::thread session([&] {
        r = run(dir, "--check");
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (int c : queued) close(c);
    relay(listener, host + "/.s.PGSQL." + cluster_port(), finished);
    session.join();
    close(listener);
    EXPECT_EQ(r.err.find("cannot reach"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, direct.status) << r.err;
    EXPECT_EQ(r.out, direct.out);
}

// A server that takes the connection and does not let the session in: after
// a moment the screen says so, in a notice's place and colour. Let in, the
// welcome follows on a cleared screen; turned away (the connection closed),
// the screen is cleared, the terminal put back and the fault said on
// standard error. A server that does not answer at all is said so too.
TEST_F(Pg, AStartThatWaitsForTheServerSaysSoOnTheScreen) {
    const std::string host = cluster_option("host");
    if (host.empty() || host[0] != '/') GTEST_SKIP() << "the cluster is not reached through a socket folder";
    const std::string door = folder("door"), path = door + "/.s.PGSQL.5432";
    ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path));
    const sockaddr_un at = socket_address(path);
    auto open_door = [&] {  // takes connections, and answers none of them
        std::filesystem::remove(path);
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(bind(listener, (const sockaddr *)&at, sizeof at), 0);
        EXPECT_EQ(listen(listener, 4), 0);
        return listener;
    };
    Options o;
    o.conf = "store = " + db->conninfo + " host=" + door + " port=5432\n";
    const std::string waiting = "正在等待数据库服务器接纳本次会话，请稍候";
    {
        const int listener = open_door();
        Qxm q(o);
        ASSERT_TRUE(q.wait_text(19, 8, waiting));
        EXPECT_EQ(q.attr(19, 8), 12);
        EXPECT_FALSE(q.cursor_visible());
        std::atomic<bool> done{false};
        std::thread let_in([&] { relay(listener, host + "/.s.PGSQL." + cluster_port(), done); });
        const bool menu = q.to_menu();
        q.send("5");
        const int status = q.wait_exit();
        done = true;
        let_in.join();
        close(listener);
        ASSERT_TRUE(menu);
        EXPECT_EQ(status, 0);
    }
    const int listener = open_door();
    Qxm q(o);
    ASSERT_TRUE(q.wait_text(19, 8, waiting));
    close(accept(listener, nullptr, nullptr));
    close(listener);
    EXPECT_EQ(q.wait_exit(), 2);
    EXPECT_EQ(q.row(8), "");
    EXPECT_TRUE(q.terminal_cooked());
    EXPECT_EQ(q.stderr_text().rfind("qxm: cannot reach the database \"" + db->name + "\" on the socket folder " + door, 0), 0u)
        << q.stderr_text();

    // A server that does not answer at all: a port whose queue of connections is full.
    const int full = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(full, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(full, 0), 0);
    ASSERT_EQ(getsockname(full, (sockaddr *)&a, &n), 0);
    std::vector<int> queued;
    for (int k = 0; k < 3; ++k) {
        queued.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(queued.back(), (sockaddr *)&a, sizeof a);
    }
    Options silent;
    silent.conf = "store = host=127.0.0.1 port=" + std::to_string(ntohs(a.sin_port)) + " dbname=qxm user=qxm\n";
    Qxm s(silent);
    EXPECT_TRUE(s.wait_text(25, 8, "正在连接数据库服务器，请稍候"));
    EXPECT_EQ(s.wait_exit(), 2);
    EXPECT_NE(s.stderr_text().find("timeout expired"), std::string::npos) << s.stderr_text();
    for (int c : queued) close(c);
    close(full);
}

// A connection lost while a form is filled in: the change is not saved, and
// nothing of it is written; the next action connects again and saves.
TEST_F(Pg, ALostConnectionIsNotSavedAndTheNextActionReconnects) {
    Options o;
    o.conf = "store = " + db->conninfo + "\n";
    Qxm q(o);
    ASSERT_TRUE(q.to_menu());
    q.send("1");
    ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        q.send("2");
        ASSERT_TRUE(q.wait_text(1, 0, "（提示：这里是用户注册界面"));
        q.line("9");
        q.line("pw");
        ASSERT_TRUE(q.wait_until([&] { return q.cursor_x() == 44 && q.cursor_y() == 14; }, "the name field"));
        if (attempt == 0) {  // the session's connection ends, as when the server restarts
            EXPECT_EQ(db->value("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                                " WHERE datname = current_database() AND pid <> pg_backend_pid()"),
                      "1");
        }
        q.line("张三");
        notice(q, attempt == 0 ? 21 : 24, attempt == 0 ? "账号未能保存，按任意键返回用户管理界面" : "注册成功，按任意键返回用户管理界面");
        ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));
    }
    EXPECT_EQ(db->value("SELECT count(*) FROM qxm_accounts"), "1");
}

// A row another session holds too long (its transaction open on the same
// account number): the change gives up after its five seconds, not saved,
// and nothing is written; once the other lets go, the number is free again.
TEST_F(Pg, ARowHeldElsewhereTooLongIsNotSaved) {
    ASSERT_EQ(qxm("--import '" + folder("none") + "'").status, 0);  // the tables, and no record
    Options o;
    o.conf = "store = " + db->conninfo + "\n";
    Qxm q(o);
    ASSERT_TRUE(q.to_menu());
    std::unique_ptr<PGconn, void (*)(PGconn *)> other(PQconnectdb(db->conninfo.c_str()), PQfinish);
    PQclear(PQexec(other.get(), "BEGIN; INSERT INTO qxm_accounts (zhanghao, mima, name) VALUES (9, 'x', 'y')"));
    q.send("1");
    ASSERT_TRUE(q.wait_text(36, 16, "6、返回主界面"));
    q.send("2");
    ASSERT_TRUE(q.wait_text(1, 0, "（提示：这里是用户注册界面"));
    q.line("9");
    q.line("pw");
    q.line("张三");
    notice(q, 21, "账号未能保存，按任意键返回用户管理界面");
    PQclear(PQexec(other.get(), "ROLLBACK"));
    EXPECT_EQ(db->value("SELECT count(*) FROM qxm_accounts"), "0");
}
