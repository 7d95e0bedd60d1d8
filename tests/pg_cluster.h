// The PostgreSQL cluster that the test command starts for the tests
// (QXM_TEST_PG, the connection string of its superuser), and a database of
// its own for each test, dropped afterwards.
#pragma once
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

inline const char *cluster() {
    const char *c = std::getenv("QXM_TEST_PG");
    return c && *c ? c : nullptr;
}
inline bool cluster_given() { return cluster() != nullptr; }
inline const char no_cluster[] =
    "QXM_TEST_PG names no PostgreSQL cluster: run the tests through scripts/test, which starts one";

// One option of the cluster's connection string ("port", "host").
inline std::string cluster_option(const char *key) {
    std::string v;
    if (PQconninfoOption *o = cluster() ? PQconninfoParse(cluster(), nullptr) : nullptr) {
        for (PQconninfoOption *i = o; i->keyword; ++i)
            if (std::strcmp(i->keyword, key) == 0 && i->val) v = i->val;
        PQconninfoFree(o);
    }
    return v;
}
inline std::string cluster_port() { return cluster_option("port"); }

// A TCP port of 127.0.0.1 where nothing listens (the system's pick, let go).
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(s, (sockaddr *)&a, sizeof a);
    getsockname(s, (sockaddr *)&a, &n);
    close(s);
    return ntohs(a.sin_port);
}

// The first value that `sql` gives on the database `conninfo` names ("" for
// none); "error: ..." when it fails.
inline std::string sql_value(const std::string &conninfo, const std::string &sql) {
    PGconn *c = PQconnectdb(conninfo.c_str());
    std::string v;
    if (PQstatus(c) != CONNECTION_OK) {
        v = std::string("error: ") + PQerrorMessage(c);
    } else {
        PGresult *r = PQexec(c, sql.c_str());
        ExecStatusType s = PQresultStatus(r);
        if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK)
            v = std::string("error: ") + PQerrorMessage(c);
        else if (PQntuples(r) > 0 && PQnfields(r) > 0)
            v = PQgetvalue(r, 0, 0);
        PQclear(r);
    }
    PQfinish(c);
    return v;
}

struct TestDatabase {
    std::string name, conninfo;
    TestDatabase() {
        static std::atomic<int> count{0};
        name = "qxm_test_" + std::to_string(getpid()) + "_" + std::to_string(count++) + "_" +
               std::to_string(std::random_device{}() % 100000);
        sql_value(cluster(), "CREATE DATABASE " + name);
        conninfo = std::string(cluster()) + " dbname=" + name;
    }
    ~TestDatabase() { sql_value(cluster(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;
    std::string value(const std::string &sql) const { return sql_value(conninfo, sql); }
};
