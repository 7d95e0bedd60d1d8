// Benchmarks at school and university scale: the loaders beside a read-only
// baseline, the work behind every screen that lists or looks up (with what it
// writes to the terminal), and the memory a load keeps per record. At the end
// a table shows each target and whether it holds; the exit status says too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "at_once.h"
#include "files/load.h"
#include "files/lock.h"
#include "files/write.h"
#include "generate.h"
#include "screens/screens.h"
#include "store/files_backend.h"
#include "store/store.h"
#include "terminal/terminal.h"
#include "text/words.h"

namespace {

const Sizes base{200, 1000, 10000};  // 1x; 100x is 20,000 courses, 100,000 accounts, 1,000,000 selections
// 1x, 10x and 100x; QXM_BENCH_1000X=1 adds 1000x (200,000 courses, a
// million accounts, ten million selections: 168 MB, generated on demand).
const std::vector<int> scales = std::getenv("QXM_BENCH_1000X") ? std::vector<int>{1, 10, 100, 1000} : std::vector<int>{1, 10, 100};

// The whole sessions, the drop's floor and the table in a terminal: 10x and
// 100x, and 1000x with QXM_BENCH_1000X.
const std::vector<int> session_scales = std::getenv("QXM_BENCH_1000X") ? std::vector<int>{10, 100, 1000} : std::vector<int>{10, 100};

Sizes at(int scale) { return {base.courses * scale, base.accounts * scale, base.selections * scale}; }

std::map<int, std::string> dirs;
int keys_in = -1;  // the write end of the pipe that the screens read their keys from

void use_data(int scale) {
    auto &d = dirs[scale];
    if (d.empty()) {
        char tmpl[] = "/tmp/qxm-bench-XXXXXX";
        d = mkdtemp(tmpl);
        generate(d, at(scale));
    }
    if (chdir(d.c_str()) != 0) std::abort();
}

void type(const std::string &utf8) {
    if (write(keys_in, utf8.data(), utf8.size()) != (ssize_t)utf8.size()) std::abort();
}

// ---- loaders -----------------------------------------------------------

void baseline(benchmark::State &state, const char *file, int records_per_scale) {
    int scale = (int)state.range(0);
    use_data(scale);
    Text text;  // the kind of buffer the loaders read into
    for (auto _ : state) {
        load_file(file, text);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetComplexityN((long)records_per_scale * scale);
    state.SetBytesProcessed((long)state.iterations() * (long)text.size());
}

template <bool (*load)()>
void loader(benchmark::State &state, int records_per_scale) {
    int scale = (int)state.range(0);
    use_data(scale);
    for (auto _ : state) {
        forget_loads();  // the parser at work, not the reuse of an unchanged file
        benchmark::DoNotOptimize(load());
    }
    state.SetComplexityN((long)records_per_scale * scale);
}

// What the student's screens load: one account's selections, found by a
// scan of the file.
bool one_account() { return selections_of(account_number(7)); }

// Bytes that a load keeps per record, beyond the text of its file (the
// records view the loaded file, so its bytes are the records' text).
void memory(benchmark::State &state) {
    use_data(100);
    long held[3], text[3] = {0, 0, 0}, records[3] = {0, 0, 0};
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            long before = (long)mallinfo2().uordblks;
            if (i == 0) read();
            if (i == 1) Read();
            if (i == 2) READ();
            held[i] = (long)mallinfo2().uordblks - before;
        }
    }
    const char *files[3] = {"class.txt", "user.txt", "choise.txt"};
    for (int i = 0; i < 3; ++i) {
        struct stat st;
        stat(files[i], &st);
        text[i] = (long)st.st_size;
    }
    for (CLASS *c = h; c; c = c->n) ++records[0];
    for (USER *u = head; u; u = u->next) ++records[1];
    for (CHOISE *x = H; x; x = x->N) ++records[2];
    const char *names[3] = {"course", "account", "selection"};
    for (int i = 0; i < 3; ++i) {
        state.counters[std::string(names[i]) + "_bytes"] = (double)held[i] / (double)records[i];
        state.counters[std::string(names[i]) + "_beyond_text"] = (double)(held[i] - text[i]) / (double)records[i];
    }
}

// ---- many sessions at once ---------------------------------------------

// `sessions` processes at once on the 100x folder, each `rounds` times
// loading the selections (as the select and drop screens do) and then, when
// `writes`, selecting a course it does not hold or dropping it again. The
// figures: operations per second over all sessions, and how long the
// operations waited for the lock (the exclusive one when writing).
// With `accounts` (as root), each session runs as a throwaway user of its
// own, all of one group that owns a copy of the folder (0770, files 0660),
// as on a server where students share a group's folder.
// The throwaway users and their group's copy of the 100x folder.
struct Accounts {
    std::string group = "qxmbench" + std::to_string(getpid()), dir;
    std::vector<std::pair<uid_t, gid_t>> ids;
    static bool run(const std::string &c) { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; }
    Accounts(int n, const std::string &from) {
        if (geteuid() != 0 || !run("groupadd " + group)) return;
        for (int i = 0; i < n; ++i) {
            std::string u = group + "u" + std::to_string(i);
            if (!run("useradd -M -U -s /usr/sbin/nologin -G " + group + " " + u)) return;
            const passwd *pw = getpwnam(u.c_str());
            ids.push_back({pw->pw_uid, pw->pw_gid});
        }
        dir = from + "-" + group;
        std::filesystem::create_directory(dir);
        const gid_t g = getgrnam(group.c_str())->gr_gid;
        for (const char *f : {"class.txt", "user.txt", "choise.txt"}) {
            std::filesystem::copy_file(from + "/" + f, dir + "/" + f);
            if (chown((dir + "/" + f).c_str(), 0, g) != 0 || chmod((dir + "/" + f).c_str(), 0660) != 0) std::abort();
        }
        if (chown(dir.c_str(), 0, g) != 0 || chmod(dir.c_str(), 0770) != 0) std::abort();
    }
    ~Accounts() {
        for (std::size_t i = 0; i < ids.size(); ++i) run("userdel " + group + "u" + std::to_string(i));
        run("groupdel " + group);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // Becomes user i (in a forked session).
    void become(int i) const {
        const std::string u = group + "u" + std::to_string(i);
        if (chdir(dir.c_str()) != 0 || initgroups(u.c_str(), ids[i].second) != 0 || setgid(ids[i].second) != 0 ||
            setuid(ids[i].first) != 0)
            _exit(1);
    }
};

void contention(benchmark::State &state, bool writes, bool accounts) {
    const int sessions = (int)state.range(0), rounds = 4;
    use_data(100);
    std::unique_ptr<Accounts> users;
    if (accounts) {
        users = std::make_unique<Accounts>(sessions, dirs[100]);
        if ((int)users->ids.size() < sessions) return state.SkipWithError("needs root, to make throwaway accounts");
    }
    struct Sample {
        long long shared_wait, exclusive_wait;
        int saved;
    };
    std::vector<Sample> samples;
    double seconds = 0;
    for (auto _ : state) {
        double took = at_once(sessions, [&](int i, auto start, auto send) {
            if (users) users->become(i);
            int x = account_number(i * (at(100).accounts / sessions));
            READ();
            int c = 1;
            while (classcmp(x, std::to_string(c))) ++c;
            std::string course = std::to_string(c);
            start();
            for (int r = 0; r < rounds; ++r) {
                Sample sm{0, 0, 1};
                READ();
                sm.shared_wait = last_lock_wait_ns;
                if (writes) {
                    Saved saved = r % 2 == 0 ? choise_add(x, course) : choise_remove(x, course);
                    sm.exclusive_wait = last_lock_wait_ns;
                    sm.saved = saved == Saved::Done;
                }
                send(sm);
            }
        }, samples);
        state.SetIterationTime(took);
        seconds += took;
    }
    auto ms = [&](auto member, double q) {
        std::vector<long long> v;
        for (const auto &s : samples) v.push_back(s.*member);
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : (double)v[std::min(v.size() - 1, (std::size_t)(q * (double)v.size()))] / 1e6;
    };
    state.counters["ops_per_s"] = (double)samples.size() / seconds;
    state.counters["failed"] = (double)std::count_if(samples.begin(), samples.end(), [](const Sample &s) { return !s.saved; });
    state.counters["shared_wait_median_ms"] = ms(&Sample::shared_wait, 0.5);
    state.counters["shared_wait_max_ms"] = ms(&Sample::shared_wait, 1.0);
    if (writes) {
        state.counters["lock_wait_median_ms"] = ms(&Sample::exclusive_wait, 0.5);
        state.counters["lock_wait_max_ms"] = ms(&Sample::exclusive_wait, 1.0);
    }
}

// ---- a whole session ----------------------------------------------------

// A whole student session as one process from start to exit, on files (or a
// database) synced to disk beforehand as on a server: a student signs in,
// looks at "my courses", selects a course (a student of its own each time,
// and a course that student does not hold), looks again and leaves. The
// program runs on keys from a file; its peer runs the same session on
// SQLite; the floor reads each of the three files once (cat). Each reports
// the peak resident memory of the process beside the files' total size.
enum class Run { program, unindexed, sqlite, floor };

// The sessions start from a small process forked before any data is loaded:
// a child's peak resident memory counts the process it was forked from, so
// a child of the benchmark itself would report the benchmark's.
struct Launcher {
    int ask = -1, answer = -1;
    struct Result {
        int status;
        long peak_kb;
    };
    void start() {
        int a[2], b[2];
        if (pipe(a) || pipe(b)) std::abort();
        if (fork() == 0) {
            close(a[1]);
            close(b[0]);
            serve(a[0], b[1]);
            _exit(0);
        }
        close(a[0]);
        close(b[1]);
        ask = a[1];
        answer = b[0];
    }
    // Runs argv in `dir` with stdin from `in`, stdout to /dev/null.
    Result run(const std::string &dir, const std::string &in, const std::vector<std::string> &argv) {
        std::string req = dir + '\0' + in + '\0';
        for (const auto &a : argv) req += a + '\0';
        std::uint32_t n = (std::uint32_t)req.size();
        if (write(ask, &n, 4) != 4 || write(ask, req.data(), n) != (ssize_t)n) std::abort();
        Result r{};
        if (read(answer, &r, sizeof r) != (ssize_t)sizeof r) std::abort();
        return r;
    }
    static void serve(int from, int to) {
        for (std::uint32_t n; read(from, &n, 4) == 4;) {
            std::string req(n, '\0');
            if (read(from, req.data(), n) != (ssize_t)n) return;
            std::vector<std::string> parts;
            for (std::size_t i = 0; i < req.size();) {
                std::size_t e = req.find('\0', i);
                parts.push_back(req.substr(i, e - i));
                i = e + 1;
            }
            pid_t pid = fork();
            if (pid == 0) {
                int in = open(parts[1].c_str(), O_RDONLY), out = open("/dev/null", O_WRONLY);
                if (in < 0 || out < 0 || chdir(parts[0].c_str()) != 0) _exit(120);
                dup2(in, 0);
                dup2(out, 1);
                std::vector<char *> argv;
                for (std::size_t i = 2; i < parts.size(); ++i) argv.push_back(parts[i].data());
                argv.push_back(nullptr);
                execvp(argv[0], argv.data());
                _exit(121);
            }
            Result r{};
            struct rusage usage {};
            wait4(pid, &r.status, 0, &usage);
            r.peak_kb = usage.ru_maxrss;
            if (write(to, &r, sizeof r) != (ssize_t)sizeof r) return;
        }
    }
} launcher;

// A whole student session as one process from start to exit, on files (or a
// database) synced to disk beforehand as on a server: a student signs in,
// looks at "my courses", selects a course (a student of its own each time,
// and a course that student does not hold), looks again and leaves. The
// program runs on keys from a file; its peer runs the same session on
// SQLite; the floor reads each of the three files once (cat). Each reports
// the peak resident memory of the process beside the files' total size.
// The program runs with its indexes (made by a session before the timed
// ones) and, as `unindexed`, with "index = off" in qxm.conf.
void session(benchmark::State &state, Run run) {
    const int scale = (int)state.range(0);
    use_data(scale);
    const Sizes n = at(scale);
    const int per = n.selections / n.accounts;
    const std::string dir = dirs[scale], keys_file = dir + ".keys";
    if (run == Run::sqlite && access("qxm.db", F_OK) != 0) {
        std::string make = std::string(QXM_SQLITE_PEER) + " make " + dir;
        if (std::system(make.c_str()) != 0) return state.SkipWithError("the peer's database was not made");
    }
    if (run == Run::unindexed) std::ofstream("qxm.conf") << "index = off\n";
    long peak_kb = 0;
    // Each run and repetition its own students, so that every select is saved.
    static std::map<std::pair<int, int>, int> next;
    int &k = next[{(int)run, scale}];
    if (k == 0) k = 1 + (int)run * 100003;
    bool first = run == Run::program;
    for (auto _ : state) {
        state.PauseTiming();
        if (first) {  // the indexes made, untimed
            std::ofstream(keys_file, std::ios::binary) << "x11" << account_number(0) << "\rpw0\rx42x55";
            launcher.run(dir, keys_file, {QXM_BINARY});
            first = false;
        }
        // Students spread over the file (a sign-in reads the accounts as far as its own).
        const int who = (int)((k * 7919LL + 13) % n.accounts);
        std::string account = std::to_string(account_number(who)), password = "pw" + std::to_string(who);
        std::string course = std::to_string(1 + (who * 31 + per * 97) % n.courses);
        std::ofstream(keys_file, std::ios::binary) << "x11" << account << "\r" << password << "\rx42x3" << course << "\rx2x55";
        std::vector<std::string> argv;
        if (run == Run::program || run == Run::unindexed) argv = {QXM_BINARY};
        if (run == Run::sqlite) argv = {QXM_SQLITE_PEER, "session", "qxm.db", account, password, course};
        if (run == Run::floor) argv = {"cat", "class.txt", "user.txt", "choise.txt"};
        ::sync();
        state.ResumeTiming();
        Launcher::Result r = launcher.run(dir, argv[0] == QXM_BINARY ? keys_file : "/dev/null", argv);
        peak_kb = std::max(peak_kb, r.peak_kb);
        if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) state.SkipWithError("the session did not end by its way out");
        ++k;
    }
    long files = 0;
    for (const char *f : {"class.txt", "user.txt", "choise.txt"}) {
        struct stat st;
        if (stat(f, &st) == 0) files += (long)st.st_size;
    }
    state.counters["peak_rss_mb"] = (double)peak_kb / 1024;
    state.counters["files_mb"] = (double)files / (1024 * 1024);
    std::remove(keys_file.c_str());
    if (run == Run::unindexed) std::remove("qxm.conf");
}

// ---- the drop's floor and the table in a terminal ------------------------

// What a drop cannot do without: read the selection file once, write it
// out again and sync it (a copy of it, so that the file and its index stay
// as the drop benchmark needs them).
void drop_floor(benchmark::State &state) {
    use_data((int)state.range(0));
    Text text;
    load_file("choise.txt", text);
    std::ofstream("floor.txt", std::ios::binary) << text.view();
    for (auto _ : state) {
        load_file("floor.txt", text);
        if (!replace_file("floor.txt", text.view())) state.SkipWithError("the copy was not written");
    }
    std::remove("floor.txt");
}

// Runs argv in a pseudo-terminal of 82x30, keys from `in`, reading all it
// writes until it ends; what it wrote.
std::string in_pty(const std::vector<std::string> &argv, const std::string &in) {
    winsize ws{};
    ws.ws_col = 82;
    ws.ws_row = 30;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        int fd = open(in.c_str(), O_RDONLY);
        if (fd < 0) _exit(120);
        dup2(fd, 0);
        setenv("TERM", "xterm", 1);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(121);
    }
    // The terminal's other end held open here too, so that what a quick
    // program wrote just before it ended is still there to read.
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    std::string out;
    char buf[65536];
    int status = 0;
    for (bool ended = false;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, ended ? 0 : 1) > 0) {
            ssize_t r = read(master, buf, sizeof buf);
            if (r > 0) out.append(buf, (std::size_t)r);
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
        }
        if (ended) break;
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    close(slave);
    close(master);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// The whole catalogue in a terminal: the program from its banner to the
// all-courses table and out again, or `cat` of what the program wrote, in
// the same kind of terminal.
void table_in_pty(benchmark::State &state, bool cat) {
    const int scale = (int)state.range(0);
    use_data(scale);
    const std::string keys = dirs[scale] + ".table-keys", text = dirs[scale] + ".table-text";
    std::ofstream(keys, std::ios::binary) << "x31x55";
    const std::string wrote = in_pty({QXM_BINARY}, keys);
    if (wrote.empty()) return state.SkipWithError("the program did not show the table and end");
    std::ofstream(text, std::ios::binary) << wrote;
    for (auto _ : state)
        if ((cat ? in_pty({"cat", text}, "/dev/null") : in_pty({QXM_BINARY}, keys)).empty())
            state.SkipWithError("did not end well");
    state.counters["terminal_mb"] = (double)wrote.size() / (1024 * 1024);
    std::remove(keys.c_str());
    std::remove(text.c_str());
}

// ---- screens -----------------------------------------------------------

// Runs a screen on `keys`, counting what it writes to the terminal.
template <class Setup>
void screen(benchmark::State &state, Screen s, Setup setup) {
    int scale = (int)state.range(0);
    use_data(scale);
    std::size_t bytes = terminal::written().bytes, calls = terminal::written().calls;
    long long sync_ns = 0;
    for (auto _ : state) {
        std::string keys = setup(state, scale);
        type(keys);
        last_sync_ns = 0;
        s();
        terminal::flush();
        sync_ns += last_sync_ns;
    }
    double n = (double)state.iterations();
    state.counters["sync_and_rename_ms"] = (double)sync_ns / 1e6 / n;
    state.counters["terminal_bytes"] = (double)(terminal::written().bytes - bytes) / n;
    state.counters["terminal_writes"] = (double)(terminal::written().calls - calls) / n;
    state.SetComplexityN((long)at(scale).selections);
}

std::string student_course(int k, int courses) { return std::to_string(1 + (k * 31) % courses); }

void register_all() {
    struct File {
        const char *name;
        int records;
    };
    // First, while the stores hold nothing yet: what a load keeps.
    benchmark::RegisterBenchmark("memory/per-record-at-100x", memory)->Iterations(1)->Repetitions(1);
    for (int sc : scales) {
        benchmark::RegisterBenchmark("baseline/class.txt", baseline, "class.txt", base.courses)->Arg(sc);
        benchmark::RegisterBenchmark("load/class.txt", loader<read>, base.courses)->Arg(sc);
        benchmark::RegisterBenchmark("baseline/user.txt", baseline, "user.txt", base.accounts)->Arg(sc);
        benchmark::RegisterBenchmark("load/user.txt", loader<Read>, base.accounts)->Arg(sc);
        benchmark::RegisterBenchmark("baseline/choise.txt", baseline, "choise.txt", base.selections)->Arg(sc);
        benchmark::RegisterBenchmark("load/choise.txt", loader<READ>, base.selections)->Arg(sc);
        benchmark::RegisterBenchmark("scan/choise.txt", loader<one_account>, base.selections)->Arg(sc);
    }
    auto none = [](benchmark::State &, int) { return std::string("x"); };
    auto reg = [](const char *name, Screen s, auto setup) {
        auto *b = benchmark::RegisterBenchmark(name, [s, setup](benchmark::State &st) { screen(st, s, setup); });
        for (int sc : scales) b->Arg(sc);
        b->Unit(benchmark::kMillisecond);
    };
    reg("screen/all-courses", [] { read(); look(); }, none);
    reg("screen/by-number", bianhao, [](benchmark::State &, int sc) { return std::to_string(at(sc).courses / 2) + "\rx"; });
    reg("screen/by-nature", natrue, [](benchmark::State &, int) { return std::string("必修课\rx"); });
    reg("screen/by-credit", score, [](benchmark::State &, int) { return std::string("3\rx"); });
    reg("screen/sign-in", Signin, [](benchmark::State &, int sc) {
        denglu = NOBODY;
        int k = at(sc).accounts - 1;
        return std::to_string(account_number(k)) + "\rpw" + std::to_string(k) + "\rx";
    });
    reg("screen/my-courses", had, [](benchmark::State &, int sc) {
        zhanghao = account_number(at(sc).accounts / 2);
        return std::string("x");
    });
    reg("screen/select-check", choise, [](benchmark::State &, int sc) {
        int k = at(sc).accounts / 2;
        zhanghao = account_number(k);
        return student_course(k, at(sc).courses) + "\rx";  // already selected: refused, nothing written
    });
    reg("screen/drop", quit, [](benchmark::State &st, int sc) {
        // The course dropped the last time selected again, untimed: the
        // file keeps its size, and its index stands (a copy written over
        // it would make the index stale and time its rebuilding).
        int k = at(sc).accounts / 2;
        zhanghao = account_number(k);
        const std::string course = student_course(k, at(sc).courses);
        st.PauseTiming();
        choise_add(zhanghao, course);
        st.ResumeTiming();
        return course + "\rx";
    });
    for (int sc : scales)
        benchmark::RegisterBenchmark("drop/floor", drop_floor)->Arg(sc)->Unit(benchmark::kMillisecond);
    for (const char *name : {"pty/all-courses", "pty/cat"}) {
        auto *b = benchmark::RegisterBenchmark(name, table_in_pty, name == std::string("pty/cat"));
        for (int sc : session_scales) b->Arg(sc);
        b->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    for (auto [name, run] : {std::pair{"session/piped", Run::program}, {"session/unindexed", Run::unindexed},
                             {"session/sqlite", Run::sqlite}, {"session/floor", Run::floor}}) {
        auto *b = benchmark::RegisterBenchmark(name, session, run);
        for (int sc : session_scales) b->Arg(sc);
        b->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    for (bool writes : {true, false})
        benchmark::RegisterBenchmark(writes ? "sessions/select-and-drop" : "sessions/load-only", contention, writes, false)
            ->Arg(1)
            ->Arg(64)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sessions/select-and-drop-as-accounts", contention, true, true)
        ->Arg(64)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    auto *redraw = benchmark::RegisterBenchmark("screen/menu-redraw", [](benchmark::State &st) {
        screen(st, menu, [](benchmark::State &, int) { return std::string("z"); });
    });
    redraw->Arg(1);
}

// ---- the targets -------------------------------------------------------

// Keeps each benchmark's fastest repetition: on a shared machine the
// fastest run is the one least disturbed by others.
struct Collector : benchmark::ConsoleReporter {
    std::map<std::string, double> ms;                   // name/scale -> ms per iteration
    std::map<std::string, std::map<std::string, double>> counters;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            std::string name = r.benchmark_name();
            double t = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1.0
                                                  : r.time_unit == benchmark::kMicrosecond ? 1e-3 : 1e-6);
            if (ms.count(name) && ms[name] <= t) continue;
            ms[name] = t;
            for (const auto &[k, v] : r.counters) counters[name][k] = v.value;
        }
    }
};

bool report_targets(const Collector &c, std::ostream &out) {
    bool all = true;
    out << "\ntargets (the fastest of each benchmark's repetitions; scans use " << isa().name << ")\n"
        << "  This machine is shared (up to seven engineers build on it): figures move from run to run, and\n"
        << "  only the ratios within this one run mean much.\n";
    auto line = [&](const std::string &what, double value, const std::string &unit, double limit) {
        bool ok = value >= 0 && value <= limit;
        all = all && ok;
        out << "  " << std::left << std::setw(72) << what << std::right << std::setw(10) << std::fixed
            << std::setprecision(2) << value << " " << std::setw(3) << unit << "   limit " << std::setw(7)
            << limit << "   " << (ok ? "ok" : "MISSED") << "\n";
    };
    auto get = [&](const std::string &n) {
        auto it = c.ms.find(n);
        return it == c.ms.end() ? -1.0 : it->second;
    };
    auto counter = [&](const std::string &n, const std::string &k) {
        auto it = c.counters.find(n);
        return it == c.counters.end() || !it->second.count(k) ? -1.0 : it->second.at(k);
    };
    // 1. The whole session at each scale: with and without the indexes,
    // the floor of reading each file once, and SQLite, side by side.
    auto session_ms = [&](const char *run, int sc) { return get("session/" + std::string(run) + "/" + std::to_string(sc) + "/real_time"); };
    auto session_mb = [&](const char *run, int sc) {
        return counter("session/" + std::string(run) + "/" + std::to_string(sc) + "/real_time", "peak_rss_mb");
    };
    out << "  sessions, ms (peak resident MB)    indexed          unindexed        floor (cat)      SQLite"
           "           indexed/SQLite  unindexed/floor\n";
    for (int sc : session_scales) {
        out << "    " << std::left << std::setw(32) << (std::to_string(sc) + "x") << std::right << std::fixed << std::setprecision(2);
        for (const char *run : {"piped", "unindexed", "floor", "sqlite"})
            out << std::setw(8) << session_ms(run, sc) << " (" << std::setw(6) << session_mb(run, sc) << ")";
        out << std::setw(14) << session_ms("piped", sc) / session_ms("sqlite", sc) << "x" << std::setw(15)
            << session_ms("unindexed", sc) / session_ms("floor", sc) << "x\n";
    }
    line("without the index: session at 100x / reading each file once (cat)",
         session_ms("unindexed", 100) / session_ms("floor", 100), "x", 2);
    for (int sc : session_scales)
        line("with the index: session at " + std::to_string(sc) + "x / the same session on SQLite",
             session_ms("piped", sc) / session_ms("sqlite", sc), "x", 1);
    if (session_ms("piped", 1000) > 0)
        line("with the index: session growth 100x -> 1000x", session_ms("piped", 1000) / session_ms("piped", 100), "x", 1.5);
    const int largest = session_scales.back();
    out << "  (peak resident memory of a session at " << largest << "x: " << session_mb("piped", largest)
        << " MB with the index, " << session_mb("unindexed", largest) << " MB without, " << session_mb("sqlite", largest)
        << " MB on SQLite)\n";
    line("session peak resident memory / the files' size, 100x",
         session_mb("piped", 100) / counter("session/piped/100/real_time", "files_mb"), "x", 2);
    // The drop (the whole screen, its sync and rename too) beside reading,
    // writing and syncing the selection file once; the all-courses table in
    // a terminal beside cat of the same text in the same kind of terminal.
    for (int sc : session_scales)
        line("drop at " + std::to_string(sc) + "x / reading, writing and syncing the file once",
             get("screen/drop/" + std::to_string(sc)) / get("drop/floor/" + std::to_string(sc)), "x", 1.5);
    for (int sc : session_scales)
        line("all-courses table in a pty at " + std::to_string(sc) + "x / cat of its text in a pty",
             get("pty/all-courses/" + std::to_string(sc) + "/real_time") / get("pty/cat/" + std::to_string(sc) + "/real_time"),
             "x", 2);
    // 2. Every screen's work within one frame at 100x; the drop without the
    // sync and rename of its rewrite (shown apart).
    std::vector<std::string> screens = {"screen/all-courses", "screen/by-number", "screen/by-nature",
                                        "screen/by-credit", "screen/sign-in", "screen/my-courses",
                                        "screen/select-check", "screen/drop"};
    for (const auto &f : screens)
        line(f + " at 100x, without sync and rename", get(f + "/100") - counter(f + "/100", "sync_and_rename_ms"), "ms", 16);
    out << "  (the drop's sync and rename at 100x: " << counter("screen/drop/100", "sync_and_rename_ms") << " ms)\n";
    // 3. Loaders beside a read-only baseline into the same kind of buffer.
    for (const char *f : {"class.txt", "user.txt", "choise.txt"})
        for (int sc : scales) {
            std::string s = "/" + std::to_string(sc);
            line(std::string("load / read-only baseline, ") + f + " " + std::to_string(sc) + "x",
                 get(std::string("load/") + f + s) / get(std::string("baseline/") + f + s), "x", 5);
        }
    for (int sc : scales) {
        std::string s = "/" + std::to_string(sc);
        line("one account's selections / read-only baseline, " + std::to_string(sc) + "x",
             get("scan/choise.txt" + s) / get("baseline/choise.txt" + s), "x", 5);
    }
    // 4. Growth: linear from each scale to the next.
    std::vector<std::string> families = {"load/class.txt", "load/user.txt", "load/choise.txt", "scan/choise.txt"};
    families.insert(families.end(), screens.begin(), screens.end());
    for (const auto &f : families)
        for (std::size_t i = 1; i < scales.size(); ++i)
            line("growth " + std::to_string(scales[i - 1]) + "x -> " + std::to_string(scales[i]) + "x, " + f,
                 get(f + "/" + std::to_string(scales[i])) / get(f + "/" + std::to_string(scales[i - 1])), "x", 12);
    auto m = c.counters.find("memory/per-record-at-100x/iterations:1/repeats:1");
    if (m != c.counters.end())
        for (const char *r : {"course", "account", "selection"})
            line(std::string("load memory beyond its text, per ") + r, m->second.at(std::string(r) + "_beyond_text"),
                 "B", 100);
    line("write calls per menu redraw", counter("screen/menu-redraw/1", "terminal_writes"), "", 5);
    return all;
}

}  // namespace

int main(int argc, char **argv) {
    setenv("LC_ALL", "C.UTF-8", 1);
    use_backend(file_backend());
    // The screens read keys from a pipe and write to /dev/null; the report
    // goes to the real standard output.
    int keys[2];
    if (pipe(keys) != 0) return 1;
    dup2(keys[0], 0);
    keys_in = keys[1];
    int report_fd = dup(1);
    launcher.start();
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    terminal::open();
    std::ofstream report("/dev/fd/" + std::to_string(report_fd));

    benchmark::Initialize(&argc, argv);
    register_all();
    Collector collector;
    collector.SetOutputStream(&report);
    collector.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&collector);
    bool ok = report_targets(collector, report);
    report.flush();
    if (chdir("/") != 0) std::abort();  // out of the data directories before they go
    for (const auto &[scale, dir] : dirs) std::filesystem::remove_all(dir);
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
