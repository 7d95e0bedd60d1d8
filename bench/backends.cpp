// The two backends side by side, on the same data at 10x and 100x: the whole
// student session as one process (the program on piped keys, start to
// exit), and a rush of 64 sessions at once, each registering an account,
// selecting a course and dropping it again, with operations per second and
// the slowest wait. The database is a cluster that scripts/bench starts
// (QXM_BENCH_PG, the connection string of its superuser); the data are
// imported into it with --import, as a school would move its files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <vector>

#include "at_once.h"
#include "generate.h"
#include "store/files_backend.h"
#include "store/pg_store.h"
#include "store/store.h"

namespace {

const Sizes base{200, 1000, 10000};
Sizes at(int scale) { return {base.courses * scale, base.accounts * scale, base.selections * scale}; }
const char *cluster() { return std::getenv("QXM_BENCH_PG"); }

void sql(const std::string &conninfo, const std::string &statement) {
    PGconn *c = PQconnectdb(conninfo.c_str());
    PQclear(PQexec(c, statement.c_str()));
    PQfinish(c);
}

// The data of one scale: the files' folder, and a folder whose qxm.conf
// names a database the files were imported into.
struct Data {
    std::string files, db_conf, conninfo, db;
};
std::map<int, Data> data;

const Data &use(int scale) {
    Data &d = data[scale];
    if (!d.files.empty()) return d;
    std::string root = (std::filesystem::temp_directory_path() / ("qxm-backends-" + std::to_string(getpid()) + "-" +
                                                                 std::to_string(scale)))
                           .string();
    d.files = root + "/files", d.db_conf = root + "/db";
    std::filesystem::create_directories(d.files);
    std::filesystem::create_directories(d.db_conf);
    generate(d.files, at(scale));
    d.db = "qxm_bench_" + std::to_string(getpid()) + "_" + std::to_string(scale);
    sql(cluster(), "CREATE DATABASE " + d.db);
    d.conninfo = std::string(cluster()) + " dbname=" + d.db;
    std::ofstream(d.db_conf + "/qxm.conf") << "store = " << d.conninfo << "\n";
    std::string import = "cd '" + d.db_conf + "' && '" QXM_BINARY "' --import '" + d.files + "' >/dev/null";
    if (std::system(import.c_str()) != 0) std::abort();
    sql(d.conninfo, "VACUUM ANALYZE");
    ::sync();
    return d;
}

// Runs the program in `dir` on the keys in `keys`; its exit status.
int program(const std::string &dir, const std::string &keys) {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(keys.c_str(), O_RDONLY), out = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(120);
        dup2(in, 0), dup2(out, 1), dup2(out, 2);
        execl(QXM_BINARY, QXM_BINARY, (char *)nullptr);
        _exit(121);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The student session of the main benchmarks: sign in, my courses, select a
// course the student does not hold, my courses again, leave.
void session(benchmark::State &state, bool database) {
    const int scale = (int)state.range(0);
    const Data &d = use(scale);
    const Sizes n = at(scale);
    const int per = n.selections / n.accounts;
    const std::string dir = database ? d.db_conf : d.files, keys = dir + "/../keys";
    int k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int who = (int)((k++ * 7919LL + 13) % n.accounts);
        std::string course = std::to_string(1 + (who * 31 + per * 97) % n.courses);
        std::ofstream(keys, std::ios::binary) << "x11" << account_number(who) << "\rpw" << who << "\rx42x3" << course
                                              << "\rx2x55";
        state.ResumeTiming();
        if (program(dir, keys) != 0) state.SkipWithError("the session did not end by its way out");
    }
}

// 64 sessions at once, each `rounds` times registering a new account,
// selecting a course it does not hold and dropping it: every change waits
// for the others (the lock, or the database's row locks and commits).
void rush(benchmark::State &state, bool database) {
    const int scale = (int)state.range(0), sessions = 64, rounds = 3;
    const Data &d = use(scale);
    static int next_account = 900000000;
    struct Sample {
        long long ns;
        int saved;
    };
    std::vector<Sample> samples;
    double seconds = 0;
    for (auto _ : state) {
        const int first_account = next_account;
        next_account += sessions * rounds;
        double took = at_once(sessions, [&](int i, auto start, auto send) {
            if (chdir((database ? d.db_conf : d.files).c_str()) != 0) _exit(1);
            std::string error;
            if (database) use_backend(pg_backend(d.conninfo, error));
            int x = account_number(i * (at(scale).accounts / sessions)), c = 1;
            selections_of(x);
            while (classcmp(x, std::to_string(c))) ++c;
            start();
            auto timed = [&](auto op) {
                auto t0 = std::chrono::steady_clock::now();
                Saved s = op();
                send(Sample{(std::chrono::steady_clock::now() - t0).count(), s == Saved::Done});
            };
            for (int r = 0; r < rounds; ++r) {
                timed([&] { return user_add(std::to_string(first_account + i * rounds + r), "pw", "rush"); });
                timed([&] { return choise_add(x, std::to_string(c)); });
                timed([&] { return choise_remove(x, std::to_string(c)); });
            }
        }, samples);
        state.SetIterationTime(took);
        seconds += took;
    }
    std::vector<long long> ns;
    for (const Sample &s : samples) ns.push_back(s.ns);
    std::sort(ns.begin(), ns.end());
    state.counters["ops_per_s"] = (double)samples.size() / seconds;
    state.counters["wait_median_ms"] = ns.empty() ? 0 : (double)ns[ns.size() / 2] / 1e6;
    state.counters["wait_max_ms"] = ns.empty() ? 0 : (double)ns.back() / 1e6;
    state.counters["not_saved"] = (double)std::count_if(samples.begin(), samples.end(), [](const Sample &s) { return !s.saved; });
}

// Keeps each benchmark's fastest repetition (the least disturbed).
struct Collector : benchmark::ConsoleReporter {
    std::map<std::string, double> ms;
    std::map<std::string, std::map<std::string, double>> counters;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            std::string name = r.benchmark_name();  // "rush64/files/10/iterations:1/manual_time": "rush64/files/10"
            std::size_t cut = name.find('/', name.find('/', name.find('/') + 1) + 1);
            name = name.substr(0, cut);
            double t = r.GetAdjustedRealTime();
            if (ms.count(name) && ms[name] <= t) continue;
            ms[name] = t;
            for (const auto &[k, v] : r.counters) counters[name][k] = v.value;
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    use_backend(file_backend());  // the data files, unless a benchmark names the database
    if (!cluster()) {
        std::fprintf(stderr, "QXM_BENCH_PG names no PostgreSQL cluster: scripts/bench starts one\n");
        return 2;
    }
    setenv("LC_ALL", "C.UTF-8", 1);
    benchmark::Initialize(&argc, argv);
    for (bool db : {false, true}) {
        std::string on = db ? "postgresql" : "files";
        benchmark::RegisterBenchmark(("session/" + on).c_str(), session, db)
            ->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("rush64/" + on).c_str(), rush, db)
            ->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    std::cout << "\nfiles and PostgreSQL side by side (the fastest of each benchmark's repetitions)\n";
    for (int scale : {10, 100}) {
        std::string s = "/" + std::to_string(scale);
        auto ratio = [&](const std::string &what, double files, double pg, const char *unit) {
            std::cout << "  " << std::left << std::setw(44) << what + " " + std::to_string(scale) + "x" << std::right
                      << std::fixed << std::setprecision(2) << std::setw(10) << files << std::setw(10) << pg << " "
                      << unit << "   PostgreSQL / files " << (files > 0 ? pg / files : 0) << "\n";
        };
        ratio("session, start to exit (ms)", c.ms["session/files" + s], c.ms["session/postgresql" + s], "ms");
        for (const char *k : {"ops_per_s", "wait_median_ms", "wait_max_ms"})
            ratio(std::string("rush of 64, ") + k, c.counters["rush64/files" + s][k], c.counters["rush64/postgresql" + s][k],
                  "");
    }
    if (chdir("/") != 0) return 1;
    for (const auto &[scale, d] : data) {
        sql(cluster(), "DROP DATABASE IF EXISTS " + d.db + " WITH (FORCE)");
        std::filesystem::remove_all(std::filesystem::path(d.files).parent_path());
    }
    benchmark::Shutdown();
    return 0;
}
