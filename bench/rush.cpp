// The morning rush: N students, each one process (sign in, select three
// popular courses and two others, look at "my courses", leave), on the
// program's files, on SQLite, on PostgreSQL directly and through PgBouncer;
// pgbench runs the same seat-checked insert beside them. Two mornings: cold,
// every session started behind a gate; and signed in, every session signed
// in and waiting at the selection menu before the gate, which releases the
// rest of their keys at once (the latency from a session's keys to its
// exit). Then on the 100x files (1,000,000 selections there already) the
// same signed-in crowd selecting three courses, without and with a drop.
// One student in twenty is killed with SIGKILL at a random moment of its
// session (after the gate). Afterwards the stored records are checked
// against what the sessions showed: nothing shown as selected may be
// missing, no course may hold more than its seats, no selection may be
// stored twice. At the end the table of targets and whether each holds
// (the exit status says too), and the locked steps of one session alone
// before the files' largest signed-in crowd, traced with strace.
//
// Environment: QXM_RUSH_N (the crowds, "1000 4000" unless given),
// QXM_RUSH_10000=1 (adds 10,000), QXM_RUSH_ROWS (a subset of "files sqlite
// pg pgbouncer pgbouncer1 pgbench"), QXM_RUSH_KINDS (a subset of "signed
// cold hashed journal large"; hashed: the cold crowd with the package's safe
// settings, every password a crypt hash and each sign-in counted by the
// limit; journal: the signed-in and cold crowds again with journal = on;
// watch, not among them unless given: the signed-in crowd with `qxm --watch`
// on its folder, beside it without, twice each), QXM_RUSH_LARGE_N (the crowd on the 100x files, 1000),
// QXM_RUSH_LIMIT (seconds a row may take before its sessions are killed and
// counted as not through; 180), QXM_BENCH_PG (the cluster's superuser, a
// libpq connection string), QXM_RUSH_PGBOUNCER (the same through
// QXM_RUSH_POOLERS PgBouncers sharing a port), QXM_RUSH_PGBOUNCER1 (through
// one), QXM_PG_BIN (where pgbench and psql are).
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "generate.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the morning's data --------------------------------------------------

const int course_count = 2000, popular = 20, popular_seats = 60, other_seats = 200, account_count = 20000;
int seats_of(int course) { return course <= popular ? popular_seats : other_seats; }

// The folders the crowds run on: the morning's (2,000 courses with their
// seats, 20,000 accounts, no selection yet), and the large one of the drops
// (the 100x files: 20,000 courses, 100,000 accounts, 1,000,000 selections
// already there, no seats).
struct Folder {
    std::string name;
    Sizes sizes;
    bool seats;
};
const Folder morning{"morning", {course_count, account_count, 0}, true};
const Folder large{"100x", {20000, 100000, 1000000}, false};
// The last accounts of a folder are the sessions alone, one after another,
// before each crowd (the one-session floor); no crowd has them.
const int lone_sessions = 5;

std::string env(const char *name, const std::string &otherwise = "") {
    const char *v = std::getenv(name);
    return v && *v ? v : otherwise;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a shell command quietly; whether it succeeded.
bool sh(const std::string &command, const std::string &log = "/dev/null") {
    return std::system(("(" + command + ") >>'" + log + "' 2>&1 </dev/null").c_str()) == 0;
}

struct Student {
    int account;             // the index of its account (account_number gives the number)
    std::vector<int> picks;  // the morning: three popular courses, then two others; the large folder: three
    int drop = 0;            // the course dropped after the selects (0: none)
};

// The courses that the generator gave account k.
bool held_before(const Folder &f, int k, int course) {
    const int per = f.sizes.accounts ? f.sizes.selections / f.sizes.accounts : 0;
    for (int j = 0; j < per; ++j)
        if (1 + (k * 31 + j * 97) % f.sizes.courses == course) return true;
    return false;
}

// The picks of account k: on the morning three popular courses and two
// others, on the large folder three courses it does not hold yet.
Student student(const Folder &f, int k, std::mt19937 &rng) {
    Student s{k, {}};
    auto pick = [&](int from, int to, int count) {
        std::uniform_int_distribution<int> d(from, to);
        while (count > 0) {
            int c = d(rng);
            if (std::find(s.picks.begin(), s.picks.end(), c) == s.picks.end() && !held_before(f, k, c))
                s.picks.push_back(c), --count;
        }
    };
    if (f.seats) {
        pick(1, popular, 3);
        pick(popular + 1, f.sizes.courses, 2);
    } else {
        pick(1, f.sizes.courses, 3);
    }
    return s;
}

// The same students and picks for every backend at one size; with `drops`,
// each drops its first pick after the selects.
std::vector<Student> students(const Folder &f, int n, bool drops) {
    std::mt19937 rng(20270110u + (unsigned)n + (unsigned)f.sizes.accounts);
    std::vector<int> accounts(f.sizes.accounts - lone_sessions);
    for (int i = 0; i < (int)accounts.size(); ++i) accounts[i] = i;
    std::shuffle(accounts.begin(), accounts.end(), rng);
    std::vector<Student> all;
    for (int i = 0; i < n; ++i) {
        all.push_back(student(f, accounts[i], rng));
        if (drops) all.back().drop = all.back().picks.front();
    }
    return all;
}

std::vector<Student> lone_students(const Folder &f, bool drops) {
    std::mt19937 rng(7u);
    std::vector<Student> all;
    for (int k = f.sizes.accounts - lone_sessions; k < f.sizes.accounts; ++k) {
        all.push_back(student(f, k, rng));
        if (drops) all.back().drop = all.back().picks.front();
    }
    return all;
}

// The keys of a piped session: sign in and open the selection menu (what a
// signed-in student did before the gate), then each select, the drop, my
// courses, back to the main menu and out.
std::string sign_in_keys(const Student &s) {
    return "x11" + std::to_string(account_number(s.account)) + "\rpw" + std::to_string(s.account) + "\rx4";
}
std::string selection_keys(const Student &s) {
    std::string k;
    for (int c : s.picks) k += "3" + std::to_string(c) + "\rx";
    if (s.drop) k += "4" + std::to_string(s.drop) + "\rx";
    return k + "2x55";
}
// What shows that a session is at the selection menu, waiting for a key
// (the output is flushed before each read).
const std::string at_menu = "4、退订课程";

// ---- what a session showed -----------------------------------------------

const std::string selected = "选修成功", already = "这门课程您已选修", full = "该课程名额已满",
                  closed = "现在不是选课时间", ceiling = "所选学分超过上限", not_saved = "未能保存",
                  unreadable = "无法读取", no_such = "编号不存在", bad_number = "编号错误";

const std::string select_prompt = "请输入您要选修的课程的编号", drop_prompt = "请输入您要退选的课程的编号",
                  dropped = "退订成功", not_held = "这门课程您未选修", signed_in_notice = "登录成功";

// The screen's text without its escape sequences.
std::string plain(const std::string &out) {
    std::string text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != '\x1b') {
            text += out[i];
            continue;
        }
        while (++i < out.size() && !std::isalpha((unsigned char)out[i])) {
        }
    }
    return text;
}

struct Outcome {
    bool select;  // or a drop
    int course;   // as typed (echoed after the prompt); 0 when none was
    std::string said;  // the first notice after the prompt; "" for none
};

// Each select and drop the session reached, in order, with the number typed
// and the notice that ended it: what the student was shown.
std::vector<Outcome> outcomes(const std::string &out) {
    static const std::vector<std::string> known = {selected,   already, full,       closed,  ceiling, not_saved,
                                                   unreadable, no_such, bad_number, dropped, not_held};
    std::vector<Outcome> seen;
    const std::string text = plain(out);
    if (text.find(signed_in_notice) == std::string::npos) return seen;
    auto next_prompt = [&](std::size_t from) {
        return std::min(text.find(select_prompt, from), text.find(drop_prompt, from));
    };
    for (std::size_t at = next_prompt(0); at != std::string::npos;) {
        Outcome o{text.compare(at, select_prompt.size(), select_prompt) == 0, 0, ""};
        const std::size_t next = next_prompt(at + select_prompt.size());
        std::size_t d = text.find_first_of("0123456789", at);
        if (d < next) o.course = std::atoi(text.c_str() + d);
        std::size_t best = next;
        for (const auto &k : known) {
            std::size_t f = text.find(k, at);
            if (f < best) best = f, o.said = k;
        }
        seen.push_back(o);
        at = next;
    }
    return seen;
}

int selects_shown(const std::vector<Outcome> &seen, const std::string &said) {
    return (int)std::count_if(seen.begin(), seen.end(), [&](const Outcome &o) { return o.select && o.said == said; });
}

// The selects answered: a success or a refusal (not "not saved", not "cannot be read").
int answered(const std::vector<Outcome> &seen) {
    return (int)std::count_if(seen.begin(), seen.end(), [](const Outcome &o) {
        return o.select && !o.said.empty() && o.said != not_saved && o.said != unreadable;
    });
}

int count_of(const std::string &out, const std::string &what) {
    int n = 0;
    for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + what.size())) ++n;
    return n;
}

// The last line of text a session wrote, without the screen's escapes: what
// it said when it failed.
// What a session said when it failed: its first line of a fault, or else
// its last line.
std::string last_words(const std::string &out) {
    std::istringstream lines(plain(out));
    std::string line, last;
    while (std::getline(lines, line)) {
        line.erase(0, line.find_first_not_of(" \r\t"));
        for (const char *fault : {"无法", "未能", "错误", "rror", "ould not", "FATAL"})
            if (line.find(fault) != std::string::npos) return line.substr(0, 400);
        if (!line.empty()) last = line;
    }
    return last.substr(0, 400);
}

// ---- a crowd behind a gate -----------------------------------------------

struct Session {
    std::vector<std::string> argv;
    std::string keys_file;  // its standard input ("" for none); signed in, the keys before the gate
    std::string gate_file;  // signed in: the keys released at the gate ("" for a cold session)
    std::string out_file;   // its output, unless it is a victim
    long kill_after = -1;   // a victim: killed once it has written this many bytes (after the gate)
    // after the run
    pid_t pid = -1;
    std::string output;
    int status = 0;
    double seconds = 0;   // from the gate to its end
    double released = 0;  // from the gate to its keys (signed in)
    long peak_kb = 0;
    double cpu_ms = 0;  // user and system time
    bool killed = false, cut = false;
};

// Starts every session at once and waits for all of them, killing each
// victim when its output passes its mark and every session still running
// after `limit` seconds. Cold, the sessions start together behind a gate;
// signed in, each is started with the keys before the gate and left at the
// selection menu, and once every one waits there the gate releases the rest
// of their keys, one session after another as fast as they can be written.
// The seconds from the gate to the last end.
double crowd(const std::string &dir, std::vector<Session> &sessions, double limit) {
    const bool signed_in = !sessions.empty() && !sessions[0].gate_file.empty();
    int ready[2], gate[2];
    if (pipe2(ready, O_CLOEXEC) || pipe2(gate, O_CLOEXEC)) std::abort();
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    const int sfd = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    std::map<pid_t, std::size_t> by_pid;
    std::vector<int> victim_fd(sessions.size(), -1), keys_fd(sessions.size(), -1);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        Session &s = sessions[i];
        int out[2] = {-1, -1}, in[2] = {-1, -1};
        if (s.kill_after >= 0 && pipe2(out, O_CLOEXEC)) std::abort();
        if (signed_in && pipe2(in, O_CLOEXEC)) std::abort();
        if (s.kill_after >= 0) std::ofstream(s.out_file, std::ios::binary | std::ios::trunc);
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            std::abort();
        }
        if (pid == 0) {
            sigprocmask(SIG_UNBLOCK, &child, nullptr);
            signal(SIGPIPE, SIG_DFL);
            int from = signed_in ? in[0] : open(s.keys_file.empty() ? "/dev/null" : s.keys_file.c_str(), O_RDONLY);
            int to = out[1] >= 0 ? out[1] : open(s.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (from < 0 || to < 0 || chdir(dir.c_str()) != 0) _exit(120);
            dup2(from, 0), dup2(to, 1), dup2(to, 2);
            if (!signed_in) {
                close(gate[1]);  // the gate opens when the driver closes the last write end
                char go = 0;
                if (write(ready[1], &go, 1) != 1) _exit(120);
                while (read(gate[0], &go, 1) > 0) {
                }
            }
            std::vector<char *> argv;
            for (auto &a : s.argv) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(121);
        }
        s.pid = pid;
        by_pid[pid] = i;
        if (out[1] >= 0) close(out[1]), victim_fd[i] = out[0];
        if (signed_in) {
            close(in[0]);
            keys_fd[i] = in[1];
            const std::string before = slurp(s.keys_file);
            if (write(in[1], before.data(), before.size()) != (ssize_t)before.size()) std::abort();
        }
    }
    auto begun = Clock::now();
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - begun).count(); };
    std::size_t alive = sessions.size();
    std::vector<long> written(sessions.size(), 0);
    bool gated = !signed_in, cut_off = false;
    // Signed in: how far each session's output was looked at for the menu,
    // and the sessions that wait there.
    std::vector<long> looked(sessions.size(), 0);
    std::vector<bool> waiting(sessions.size(), false);
    std::size_t at_gate = 0;
    if (!signed_in) {
        char c;
        for (std::size_t i = 0; i < sessions.size(); ++i)
            if (read(ready[0], &c, 1) != 1) std::abort();
        begun = Clock::now();
        close(gate[1]);  // all go
    }
    auto release = [&] {
        begun = Clock::now();
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            if (keys_fd[i] < 0) continue;
            const std::string keys = slurp(sessions[i].gate_file);
            sessions[i].released = since();
            if (write(keys_fd[i], keys.data(), keys.size()) != (ssize_t)keys.size()) {
                // ended before the gate: counted as failed
            }
            close(keys_fd[i]), keys_fd[i] = -1;
        }
        gated = true;
    };
    while (alive > 0) {
        std::vector<pollfd> fds{{sfd, POLLIN, 0}};
        std::vector<std::size_t> of;
        for (std::size_t i = 0; i < sessions.size(); ++i)
            if (victim_fd[i] >= 0) fds.push_back({victim_fd[i], POLLIN, 0}), of.push_back(i);
        poll(fds.data(), fds.size(), gated ? 100 : 20);
        for (std::size_t k = 1; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
            Session &s = sessions[of[k - 1]];
            char buf[65536];
            ssize_t r = read(fds[k].fd, buf, sizeof buf);
            if (r <= 0) {
                close(fds[k].fd), victim_fd[of[k - 1]] = -1;
                continue;
            }
            std::ofstream(s.out_file, std::ios::binary | std::ios::app).write(buf, r);
            written[of[k - 1]] += r;
            if (gated && !s.killed && written[of[k - 1]] >= s.kill_after) kill(s.pid, SIGKILL), s.killed = true;
        }
        signalfd_siginfo info;
        while (read(sfd, &info, sizeof info) == sizeof info) {
        }
        for (;;) {
            int status = 0;
            rusage usage{};
            pid_t pid = wait4(-1, &status, WNOHANG, &usage);
            if (pid <= 0) break;
            const std::size_t i = by_pid[pid];
            Session &s = sessions[i];
            s.status = status, s.seconds = gated ? since() : -1, s.peak_kb = usage.ru_maxrss;
            s.cpu_ms = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                       (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
            if (!gated && !waiting[i]) waiting[i] = true, ++at_gate;  // ended before the gate: not waited for
            --alive;
        }
        if (!gated) {
            for (std::size_t i = 0; i < sessions.size(); ++i) {
                if (waiting[i]) continue;
                std::ifstream in(sessions[i].out_file, std::ios::binary);
                in.seekg(std::max(0L, looked[i] - (long)at_menu.size()));
                std::string seen{std::istreambuf_iterator<char>(in), {}};
                looked[i] = std::max(0L, looked[i] - (long)at_menu.size()) + (long)seen.size();
                if (seen.find(at_menu) != std::string::npos) waiting[i] = true, ++at_gate;
            }
            if (at_gate == sessions.size()) release();
        }
        if (!cut_off && since() > limit) {  // (before the gate too: sessions that never reached the menu)
            cut_off = true;
            for (auto &s : sessions)
                if (s.seconds == 0 && !s.killed) kill(s.pid, SIGKILL), s.cut = true;
            if (!gated) release();
        }
    }
    const double took = since();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        Session &s = sessions[i];
        if (victim_fd[i] >= 0) {
            char buf[65536];
            for (ssize_t r; (r = read(victim_fd[i], buf, sizeof buf)) > 0;)
                std::ofstream(s.out_file, std::ios::binary | std::ios::app).write(buf, r);
            close(victim_fd[i]);
        }
        if (keys_fd[i] >= 0) close(keys_fd[i]);
        // A victim that ended before its mark was not killed after all.
        s.killed = s.killed && WIFSIGNALED(s.status) && WTERMSIG(s.status) == SIGKILL;
    }
    close(sfd), close(ready[0]), close(ready[1]), close(gate[0]);
    if (signed_in) close(gate[1]);
    sigprocmask(SIG_UNBLOCK, &child, nullptr);
    return took;
}

// The crowds start from a small process forked before the driver holds
// anything: a process's peak resident set counts the one it was forked from,
// so the sessions of a large driver would each report the driver's.
struct Spawner {
    int ask = -1, answer = -1;
    void start() {
        int a[2], b[2];
        if (pipe2(a, O_CLOEXEC) || pipe2(b, O_CLOEXEC)) std::abort();
        if (fork() == 0) {
            close(a[1]), close(b[0]);
            serve(a[0], b[1]);
            _exit(0);
        }
        close(a[0]), close(b[1]);
        ask = a[1], answer = b[0];
    }
    // One crowd: the sessions written to a file, run by the spawner, their
    // figures read back (their output from their files).
    double run(const std::string &dir, std::vector<Session> &sessions, double limit, const std::string &crowd_file) {
        {
            std::ofstream out(crowd_file, std::ios::binary);
            out << dir << "\n" << limit << "\n";
            for (const Session &s : sessions) {
                out << s.kill_after << "\t" << s.keys_file << "\t" << s.gate_file << "\t" << s.out_file;
                for (const auto &a : s.argv) out << "\t" << a;
                out << "\n";
            }
        }
        char c = 0;
        if (write(ask, crowd_file.c_str(), crowd_file.size() + 1) != (ssize_t)crowd_file.size() + 1 || read(answer, &c, 1) != 1) std::abort();
        std::ifstream in(crowd_file + ".done");
        double took = 0;
        in >> took;
        for (Session &s : sessions) {
            in >> s.status >> s.seconds >> s.released >> s.peak_kb >> s.killed >> s.cut >> s.cpu_ms;
            s.output = slurp(s.out_file);
            fs::remove(s.out_file);
        }
        fs::remove(crowd_file), fs::remove(crowd_file + ".done");
        return took;
    }
    static void serve(int from, int to) {
        signal(SIGPIPE, SIG_IGN);  // the keys for a session that ended before the gate go nowhere
        for (std::string crowd_file;;) {
            crowd_file.clear();
            for (char c; read(from, &c, 1) == 1 && c;) crowd_file += c;
            if (crowd_file.empty()) return;
            std::vector<Session> sessions;
            std::string dir, line;
            double limit = 0;
            {
                std::ifstream in(crowd_file, std::ios::binary);
                std::getline(in, dir);
                std::getline(in, line);
                limit = std::atof(line.c_str());
                while (std::getline(in, line)) {
                    Session s;
                    std::istringstream fields(line);
                    std::string f;
                    std::getline(fields, f, '\t'), s.kill_after = std::atol(f.c_str());
                    std::getline(fields, s.keys_file, '\t');
                    std::getline(fields, s.gate_file, '\t');
                    std::getline(fields, s.out_file, '\t');
                    while (std::getline(fields, f, '\t')) s.argv.push_back(f);
                    sessions.push_back(s);
                }
            }
            const double took = crowd(dir, sessions, limit);
            {
                std::ofstream out(crowd_file + ".done");
                out << took << "\n";
                for (const Session &s : sessions)
                    out << s.status << " " << s.seconds << " " << s.released << " " << s.peak_kb << " " << s.killed << " " << s.cut << " "
                        << s.cpu_ms << "\n";
            }
            sessions = {};
            malloc_trim(0);
            if (write(to, "", 1) != 1) return;
        }
    }
} spawner;

// ---- one row of the table ------------------------------------------------

struct Row {
    std::string name;
    int n = 0;
    std::string how;  // "cold", "signed in", or on the large folder "100x" and "100x drop" (signed in)
    double seconds = 0, per_s = 0, p50 = 0, p99 = 0, max = 0, lone_ms = 0, memory_mb = 0, cpu_ms = 0;
    double lone_cpu_ms = 0;  // a session's processor time alone (the median of the lone sessions)
    std::string trace;       // the locked steps of a traced session
    long busy = 0, failed = 0, killed = 0, lost = 0, oversold = 0, duplicates = 0, unshown = 0, full = 0;
    long selected = 0;
    bool checked = false, ran = false;
    std::string note;
};

using Pairs = std::vector<std::pair<int, int>>;

// A selection file's records (account, course).
Pairs from_choise(const std::string &text) {
    Pairs p;
    std::istringstream in(text);
    for (std::string a, c; std::getline(in, a) && std::getline(in, c);) p.push_back({std::atoi(a.c_str()), std::atoi(c.c_str())});
    return p;
}

// Lines of "account course".
Pairs from_lines(const std::string &text) {
    Pairs p;
    std::istringstream in(text);
    for (int a, c; in >> a >> c;) p.push_back({a, c});
    return p;
}

// Oversold seats (where the courses have seats) and selections stored twice.
void check_seats(const Pairs &stored, Row &row, bool seats = true) {
    Pairs sorted = stored;
    std::sort(sorted.begin(), sorted.end());
    std::map<int, int> holders;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0 && sorted[i] == sorted[i - 1]) {
            ++row.duplicates;
            continue;
        }
        ++holders[sorted[i].second];
    }
    if (seats)
        for (const auto &[course, n] : holders) row.oversold += std::max(0, n - seats_of(course));
    row.checked = true;
}

// Everything a session showed against what was stored, on a folder that
// held `before` (sorted) when the crowd came.
void check(const std::vector<Session> &sessions, const std::vector<Student> &plan, const Pairs &stored, const Pairs &before,
           bool seats, Row &row) {
    check_seats(stored, row, seats);
    Pairs kept = stored;
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    auto in = [](const Pairs &v, const std::pair<int, int> &p) { return std::binary_search(v.begin(), v.end(), p); };
    std::set<std::pair<int, int>> shown;
    std::set<int> victims;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const int account = account_number(plan[i].account);
        for (const Outcome &o : outcomes(sessions[i].output)) {
            if (o.select && o.said == selected) shown.insert({account, o.course});
            if (!o.select && o.said == dropped) shown.erase({account, o.course});
        }
        if (sessions[i].killed || sessions[i].cut) victims.insert(account);
    }
    auto lose = [&](const std::pair<int, int> &p) {
        if (++row.lost <= 3) row.note += " lost: " + std::to_string(p.first) + " " + std::to_string(p.second) + ";";
    };
    // A victim's drop may have been made, and not shown.
    std::set<std::pair<int, int>> may_go;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        if (plan[i].drop && (sessions[i].killed || sessions[i].cut)) may_go.insert({account_number(plan[i].account), plan[i].drop});
    for (const auto &p : shown)
        if (!in(kept, p) && !may_go.count(p)) lose(p);
    for (const auto &p : before)  // no one drops what was there before
        if (!in(kept, p)) lose(p);
    // A killed student's selection (one of the victims, or one still running
    // at the limit) may be stored though never shown; no one else's, and a
    // drop shown is gone.
    for (const auto &p : kept) row.unshown += !shown.count(p) && !in(before, p) && !victims.count(p.first);
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (std::size_t)(q * (double)v.size()))];
}

// A backend: how to lay out its data for a crowd, run one student, and read
// back what it stored.
struct Backend {
    std::string name;
    std::string dir;  // where the sessions run
    std::vector<std::string> (*argv)(const Backend &, const Student &, bool signed_in);
    Pairs (*stored)(const Backend &);
    std::string store_conf;  // PostgreSQL: the dump's folder's qxm.conf names the database directly
};

std::string scratch;  // this run's folder
std::string pg_bin, cluster, bouncer, bouncer1, poolers;
std::string period;   // the selection period's settings, when the program knows them

std::vector<std::string> program_argv(const Backend &, const Student &, bool) { return {QXM_BINARY}; }
// Signed in, the peer signs in, shows the menu and waits for a line before its selects.
std::vector<std::string> sqlite_argv(const Backend &, const Student &s, bool signed_in) {
    std::vector<std::string> a = {QXM_SQLITE_PEER, signed_in ? "rush-signed-in" : "rush", "qxm.db",
                                  std::to_string(account_number(s.account)), "pw" + std::to_string(s.account)};
    for (int c : s.picks) a.push_back(std::to_string(c));
    return a;
}
Pairs files_stored(const Backend &b) { return from_choise(slurp(b.dir + "/choise.txt")); }
Pairs sqlite_stored(const Backend &b) {
    const std::string out = scratch + "/sqlite-dump";
    sh("cd '" + b.dir + "' && '" QXM_SQLITE_PEER "' dump qxm.db >'" + out + "'");
    Pairs p = from_lines(slurp(out));
    fs::remove(out);
    return p;
}
// Through a direct connection; a crowd beyond the server's connection
// limit may still hold every slot for a moment after its end (killed
// sessions' server processes), so the dump is tried again for a while.
Pairs pg_stored(const Backend &b) {
    const std::string out = scratch + "/dump-" + b.name, log = scratch + "/dump.log";
    for (int tries = 0; tries < 60; ++tries) {
        fs::remove_all(out);
        if (sh("cd '" + b.store_conf + "' && '" QXM_BINARY "' --dump '" + out + "'", log)) {
            Pairs p = from_choise(slurp(out + "/choise.txt"));
            fs::remove_all(out);
            return p;
        }
        sleep(1);
    }
    throw std::runtime_error("the database could not be dumped: " + last_words(slurp(log)));
}

std::string psql(const std::string &conninfo, const std::string &statement) {
    const std::string out = scratch + "/psql-out";
    sh("'" + pg_bin + "/psql' -X -q -At -F ' ' -v ON_ERROR_STOP=1 '" + conninfo + "' -c \"" + statement + "\" >'" + out + "'",
       scratch + "/psql.log");
    std::string r = slurp(out);
    fs::remove(out);
    return r;
}

// One kind of crowd: cold (each session started at the gate) or signed in,
// on a folder, with or without a drop.
struct Morning {
    std::string how;  // as the rows name it
    const Folder *folder;
    bool signed_in, drops;
    bool hashed = false;  // the package's sign-in settings, every password hashed first
    bool journaled = false;  // journal = on
    bool watched = false;    // `qxm --watch` on the folder for the row's whole run
};
// The settings of a networked deployment that a sign-in pays for.
const char safe_sign_in[] = "sign_in_limit = 5\nsign_in_window = 15\nrecovery = administrator\npasswords = hashed\n";
const Morning cold{"cold", &morning, false, false}, cold_hashed{"cold hashed", &morning, false, false, true},
    signed_in_morning{"signed in", &morning, true, false},
    large_selects{"100x", &large, true, false}, large_drops{"100x drop", &large, true, true},
    signed_journal{"signed in+j", &morning, true, false, false, true}, cold_journal{"cold+j", &morning, false, false, false, true},
    signed_watched{"signed in+w", &morning, true, false, false, false, true};

// `qxm --watch` beside a crowd: the view in a pseudo-terminal on the row's
// folder, its screen read (and dropped) as it draws, then q. A small process
// of its own reads the screen, so that the view never waits on a full
// terminal while the driver waits on the crowd.
struct Watch {
    pid_t pid = -1;
    int stop_fd = -1;  // closed to end the view
    explicit Watch(const std::string &dir) {
        int p[2];
        if (pipe2(p, O_CLOEXEC)) std::abort();
        pid = fork();
        if (pid == 0) {
            close(p[1]);
            _exit(view(dir, p[0]));
        }
        close(p[0]);
        stop_fd = p[1];
    }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch() { stop(); }
    // 0 when the view drew and ended on q.
    static int view(const std::string &dir, int stop) {
        winsize size{};
        size.ws_row = 40, size.ws_col = 120;
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
        if (pid < 0) return 1;
        if (pid == 0) {
            setenv("TERM", "xterm-256color", 1);
            execl(QXM_BINARY, QXM_BINARY, "--watch", "--data", dir.c_str(), (char *)nullptr);
            _exit(127);
        }
        long drawn = 0;
        char buf[4096];
        for (bool asked = false;;) {
            pollfd fds[2] = {{master, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(fds, asked ? 1 : 2, -1) < 0) continue;
            if (!asked && fds[1].revents) {
                asked = true;
                if (write(master, "q", 1) != 1) break;
            }
            if (fds[0].revents) {
                const ssize_t k = read(master, buf, sizeof buf);
                if (k <= 0) break;  // the view has ended
                drawn += k;
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && drawn > 0 ? 0 : 1;
    }
    // Whether the view ran and ended on q.
    bool stop() {
        if (pid < 0) return false;
        close(stop_fd);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// Lays out the data of one crowd for a backend: the files copied from the
// seed (fresh, no selections yet), or imported into a fresh database.
bool lay_out(Backend &b, const std::string &seed, const std::string &base, bool hashed, bool journaled) {
    const std::string conf = period + (hashed ? safe_sign_in : "") + (journaled ? "journal = on\n" : "");
    fs::remove_all(base);
    fs::create_directories(base + "/data");
    b.dir = base + "/data";
    const std::string log = base + "/setup.log";
    if (b.name == "files" || b.name == "sqlite") {
        for (const char *f : {"class.txt", "user.txt", "choise.txt", "seats.txt"})
            if (fs::exists(seed + "/" + f)) fs::copy_file(seed + "/" + f, b.dir + "/" + f);
        std::ofstream(b.dir + "/qxm.conf") << conf;
        if (hashed) return sh("cd '" + b.dir + "' && '" QXM_BINARY "' --hash-passwords", log);
        if (b.name == "sqlite") return sh("'" QXM_SQLITE_PEER "' make '" + b.dir + "' wal", log);
        return true;
    }
    // PostgreSQL: a database of its own, imported from the seed; the
    // sessions reach it directly or through PgBouncer.
    std::string db = "qxm_rush_" + std::to_string(getpid()) + "_" + fs::path(base).filename().string();
    std::replace(db.begin(), db.end(), '-', '_');
    psql(cluster, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
    psql(cluster, "CREATE DATABASE " + db);
    b.store_conf = base + "/direct";
    fs::create_directories(b.store_conf);
    std::ofstream(b.store_conf + "/qxm.conf") << conf << "store = " << cluster << " dbname=" << db << "\n";
    std::ofstream(b.dir + "/qxm.conf") << conf << "store = "
                                       << (b.name == "pgbouncer" ? bouncer : b.name == "pgbouncer1" ? bouncer1 : cluster)
                                       << " dbname=" << db << "\n";
    if (!sh("cd '" + b.store_conf + "' && '" QXM_BINARY "' --import '" + seed + "'", log)) return false;
    if (hashed && !sh("cd '" + b.store_conf + "' && '" QXM_BINARY "' --hash-passwords", log)) return false;
    psql(cluster + " dbname=" + db, "VACUUM ANALYZE");
    return true;
}

void drop_database(const Backend &b) {
    if (b.store_conf.empty() || !env("QXM_RUSH_KEEP").empty()) return;
    const std::string conf = slurp(b.store_conf + "/qxm.conf");
    const std::size_t at = conf.rfind("dbname=");
    std::string db = conf.substr(at + 7);
    db.erase(db.find_last_not_of("\n") + 1);
    psql(cluster, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}

// The system calls of one session traced (strace -f -tt -T) between each
// exclusive lock of the selections (byte 2 of qxm.lock) and its release:
// how many of each, and the time held, per locked step.
std::string locked_steps(const std::string &trace_file) {
    std::ifstream in(trace_file);
    std::map<std::string, long> calls;
    long steps = 0, held_us = 0;
    bool inside = false;
    double since = 0;
    auto seconds_of = [](const std::string &line) {  // "PID HH:MM:SS.micro call(..."
        std::size_t at = line.find(' ');
        if (at == std::string::npos) return 0.0;
        int h = 0, m = 0;
        double sec = 0;
        std::sscanf(line.c_str() + at + 1, "%d:%d:%lf", &h, &m, &sec);
        return h * 3600.0 + m * 60 + sec;
    };
    bool asked = false;  // a wait for the exclusive lock not finished yet ("<unfinished ...>")
    for (std::string line; std::getline(in, line);) {
        std::size_t at = line.find(' ');
        if (at == std::string::npos || (at = line.find(' ', at + 1)) == std::string::npos) continue;
        const bool resumed = line.compare(at + 1, 4, "<...") == 0;
        const std::string call = resumed ? line.substr(at + 6, line.find(' ', at + 6) - at - 6)
                                         : line.substr(at + 1, line.find('(', at) - at - 1);
        const bool byte2 = line.find("l_start=2,") != std::string::npos, got = line.find(") = 0") != std::string::npos;
        const bool exclusive = call == "fcntl" && byte2 && line.find("F_WRLCK") != std::string::npos;
        if (!inside && ((exclusive && got) || (resumed && asked && call == "fcntl" && got))) {
            inside = true, asked = false, ++steps, since = seconds_of(line);
            continue;
        }
        if (!inside && call == "fcntl") asked = exclusive && line.find("<unfinished") != std::string::npos;
        if (!inside) continue;
        if (call == "fcntl" && byte2 && line.find("F_UNLCK") != std::string::npos) {
            inside = false;
            held_us += (long)((seconds_of(line) - since) * 1e6);
            continue;
        }
        if (call.empty() || call[0] == '+' || call[0] == '-' || call.find(' ') != std::string::npos) continue;
        ++calls[call];
    }
    if (!steps) return "no exclusive step traced";
    std::ostringstream out;
    long all = 0;
    for (const auto &[c, k] : calls) all += k;
    out << steps << " exclusive steps traced, " << std::fixed << std::setprecision(1) << (double)all / (double)steps
        << " calls each (";
    std::vector<std::pair<long, std::string>> order;
    for (const auto &[c, k] : calls) order.push_back({-k, c});
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i < order.size(); ++i)
        out << (i ? ", " : "") << order[i].second << " " << (double)-order[i].first / (double)steps;
    out << "), held " << held_us / steps << " us each under strace";
    return out.str();
}

// One crowd of `n` students on a backend: the lone sessions first, one after
// another, then the crowd, then the stored records checked against what
// every session showed.
Row run_crowd(Backend &b, const std::string &seed, const Morning &m, int n, double limit, bool traced) {
    Row row;
    row.name = b.name, row.how = m.how, row.n = n, row.ran = true;
    std::string tag = m.how;
    std::replace(tag.begin(), tag.end(), ' ', '-');
    const std::string base = scratch + "/" + b.name + "-" + tag + "-" + std::to_string(n);
    std::cerr << "rush: " << b.name << ", " << m.how << ", at " << n << "\n";
    if (!lay_out(b, seed, base, m.hashed, m.journaled)) {
        row.note = "data not laid out: " + last_words(slurp(base + "/setup.log"));
        return row;
    }
    // A morning finds the catalogue, the seats and the settings as they have
    // been for hours: files just copied would be read again at every look for
    // the first two seconds (a stamp that new never says "unchanged").
    if (b.name == "files") std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    std::optional<Watch> watch;
    if (m.watched) watch.emplace(b.dir);
    const Pairs before = [&] {
        Pairs p = from_choise(slurp(seed + "/choise.txt"));
        std::sort(p.begin(), p.end());
        return p;
    }();
    fs::create_directories(base + "/keys");
    fs::create_directories(base + "/out");
    // The lone sessions first, one after another, each its own students'
    // session with all its keys piped: they make what a first session makes
    // (the index), show that a session runs at all, measure one session's
    // processor time alone, and tell how much a session writes, for the
    // victims' random moments.
    const std::vector<Student> lone = lone_students(*m.folder, m.drops);
    std::vector<Session> alone(lone.size());
    std::vector<double> lone_cpu, lone_wall;
    long written = 0, before_gate = 0;
    // The last of them traced (strace: it counts the locked steps' system
    // calls; a session traced in the crowd would hold every other up while
    // it holds the lock), and left out of the figures.
    const std::string trace_file = base + "/trace";
    for (std::size_t i = 0; i < lone.size(); ++i) {
        std::vector<Session> one(1);
        one[0].argv = b.argv(b, lone[i], false);
        const bool tracing = traced && i + 1 == lone.size();
        if (tracing) one[0].argv.insert(one[0].argv.begin(), {"/usr/bin/strace", "-f", "-tt", "-T", "-o", trace_file});
        one[0].keys_file = base + "/keys/lone";
        one[0].out_file = base + "/out/lone";
        std::ofstream(one[0].keys_file, std::ios::binary) << sign_in_keys(lone[i]) << selection_keys(lone[i]);
        spawner.run(b.dir, one, 60, base + "/crowd");
        alone[i] = one[0];
        if (!tracing) lone_cpu.push_back(one[0].cpu_ms), lone_wall.push_back(one[0].seconds * 1000);
        const auto seen = outcomes(one[0].output);
        if (seen.size() != lone[i].picks.size() + (lone[i].drop ? 1 : 0) ||
            !std::all_of(seen.begin(), seen.end(), [](const Outcome &o) { return !o.said.empty() && o.said != not_saved; })) {
            row.note = "a lone session did not run: " + last_words(one[0].output);
            drop_database(b);
            return row;
        }
        written = (long)one[0].output.size();
        const std::size_t menu = one[0].output.find(at_menu);
        before_gate = menu == std::string::npos ? 0 : (long)(menu + at_menu.size());
    }
    std::sort(lone_cpu.begin(), lone_cpu.end()), std::sort(lone_wall.begin(), lone_wall.end());
    row.lone_cpu_ms = lone_cpu[lone_cpu.size() / 2], row.lone_ms = lone_wall[lone_wall.size() / 2];

    const std::vector<Student> plan = students(*m.folder, n, m.drops);
    std::mt19937 rng(7u + (unsigned)n);
    std::vector<Session> sessions(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        Session &s = sessions[i];
        s.argv = b.argv(b, plan[i], m.signed_in);
        s.keys_file = base + "/keys/" + std::to_string(i);
        s.out_file = base + "/out/" + std::to_string(i);
        if (m.signed_in) {
            s.gate_file = base + "/keys/" + std::to_string(i) + "-gate";
            std::ofstream(s.keys_file, std::ios::binary) << (b.name == "sqlite" ? "" : sign_in_keys(plan[i]));
            std::ofstream(s.gate_file, std::ios::binary) << (b.name == "sqlite" ? "go\n" : selection_keys(plan[i]));
        } else {
            std::ofstream(s.keys_file, std::ios::binary) << sign_in_keys(plan[i]) << selection_keys(plan[i]);
        }
        // Signed in, a victim is killed after the gate.
        const long from = m.signed_in ? before_gate : 0;
        if (rng() % 20 == 0) s.kill_after = from + (long)(rng() % (unsigned long)(written - from + 1));
    }
    row.seconds = spawner.run(b.dir, sessions, limit, base + "/crowd");
    if (watch && !watch->stop()) row.note = "the watch did not run;";
    std::vector<double> through;
    std::map<std::string, std::pair<int, std::string>> failures;  // how many said each, and the first that did
    long answers = 0;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const Session &s = sessions[i];
        row.memory_mb += (double)s.peak_kb / 1024;
        row.busy += count_of(s.output, not_saved) + count_of(s.output, unreadable);
        const auto seen = outcomes(s.output);
        row.full += selects_shown(seen, full);
        row.selected += selects_shown(seen, selected);
        answers += answered(seen);
        if (s.killed) {
            ++row.killed;
            continue;
        }
        // Through: every select and drop ended by a notice, and the way out.
        const std::size_t steps = plan[i].picks.size() + (plan[i].drop ? 1 : 0);
        const bool ok = !s.cut && WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0 && seen.size() == steps &&
                        std::all_of(seen.begin(), seen.end(), [](const Outcome &o) { return !o.said.empty(); });
        if (!ok) {
            ++row.failed;
            std::string why = s.cut ? "still running after the limit"
                              : plain(s.output).find(signed_in_notice) == std::string::npos ? "not signed in: " + last_words(s.output)
                                                                                            : last_words(s.output);
            // Told apart by their words, not their numbers (ports, folders, databases).
            std::string kind;
            for (char ch : why) kind += std::isdigit((unsigned char)ch) ? '#' : ch;
            if (failures.count(kind) == 0) failures[kind].second = why;
            ++failures[kind].first;
            continue;
        }
        through.push_back(s.seconds - s.released);
        row.cpu_ms += s.cpu_ms;
    }
    if (!through.empty()) row.cpu_ms /= (double)through.size();
    row.per_s = row.seconds > 0 ? (double)answers / row.seconds : 0;
    row.p50 = quantile(through, 0.5), row.p99 = quantile(through, 0.99), row.max = quantile(through, 1.0);
    for (const auto &[kind, f] : failures) row.note += (row.note.empty() ? "failed: " : "; ") + std::to_string(f.first) + "x " + f.second;
    if (traced) row.trace = locked_steps(trace_file);
    try {
        std::vector<Session> all = alone;
        all.insert(all.end(), sessions.begin(), sessions.end());
        std::vector<Student> who = lone;
        who.insert(who.end(), plan.begin(), plan.end());
        check(all, who, b.stored(b), before, m.folder->seats, row);
    } catch (const std::exception &e) {
        row.note += std::string(row.note.empty() ? "" : "; ") + e.what();
    }
    drop_database(b);
    if (env("QXM_RUSH_KEEP").empty()) fs::remove_all(base);
    return row;
}

// ---- pgbench --------------------------------------------------------------

// The same seat-checked insert: the course's row locked, the seats counted
// and the selection inserted in one transaction, three popular picks in five.
const char pgbench_script[] = R"(\set account random(100000, 119998)
\set kind random(1, 5)
\if :kind <= 3
\set course random(1, 20)
\else
\set course random(21, 2000)
\endif
BEGIN;
SELECT seats FROM rush_seats WHERE num = :course FOR UPDATE;
INSERT INTO rush_selections (zhanghao, num) SELECT :account, :course
    WHERE (SELECT count(*) FROM rush_selections WHERE num = :course) < (SELECT seats FROM rush_seats WHERE num = :course)
    ON CONFLICT DO NOTHING;
COMMIT;
)";

Row pgbench(bool connect_each, double seconds) {
    Row row;
    row.name = connect_each ? "pgbench -c 64 -C" : "pgbench -c 64";
    row.ran = true;
    std::cerr << "rush: " << row.name << "\n";
    const std::string db = "qxm_rush_" + std::to_string(getpid()) + "_pgbench";
    psql(cluster, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
    psql(cluster, "CREATE DATABASE " + db);
    const std::string conn = cluster + " dbname=" + db;
    psql(conn, "CREATE TABLE rush_seats (num integer PRIMARY KEY, seats integer NOT NULL);"
               "CREATE TABLE rush_selections (seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
               " zhanghao integer NOT NULL, num integer NOT NULL, UNIQUE (zhanghao, num));"
               "CREATE INDEX ON rush_selections (num);"
               "INSERT INTO rush_seats SELECT n, CASE WHEN n <= 20 THEN 60 ELSE 200 END FROM generate_series(1, 2000) n");
    psql(conn, "VACUUM ANALYZE");
    const std::string script = scratch + "/pgbench.sql", out = scratch + "/pgbench.out";
    std::ofstream(script) << pgbench_script;
    std::ostringstream command;
    command << "'" << pg_bin << "/pgbench' -n -f '" << script << "' -c 64 -j 8 -T " << (int)seconds << " -M "
            << (connect_each ? "simple -C" : "prepared") << " '" << conn << "' >'" << out << "'";
    sh(command.str(), scratch + "/pgbench.log");
    const std::string text = slurp(out);
    const std::size_t at = text.find("tps = ");
    row.per_s = at == std::string::npos ? 0 : std::atof(text.c_str() + at + 6);
    if (row.per_s == 0) row.note = "pgbench did not run: " + last_words(slurp(scratch + "/pgbench.log"));
    const std::size_t latency = text.find("latency average = ");
    if (latency != std::string::npos) row.p50 = std::atof(text.c_str() + latency + 18) / 1000;  // its mean
    check_seats(from_lines(psql(conn, "SELECT zhanghao, num FROM rush_selections")), row);
    row.selected = std::atol(psql(conn, "SELECT count(*) FROM rush_selections").c_str());
    psql(cluster, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
    fs::remove(out);
    return row;
}

// ---- the report -----------------------------------------------------------

std::string shown(const std::string &name) {
    const std::map<std::string, std::string> names = {{"files", "files"},
                                                      {"sqlite", "SQLite WAL"},
                                                      {"pg", "PostgreSQL"},
                                                      {"pgbouncer", "PgBouncer x" + poolers},
                                                      {"pgbouncer1", "PgBouncer x1"}};
    return names.count(name) ? names.at(name) : name;
}

void print(const std::vector<Row> &rows) {
    std::cout << "\nthe morning rush: 2,000 courses (20 of 60 seats, the rest 200), 20,000 accounts; each student\n"
                 "signs in, selects 3 popular and 2 other courses, looks at my courses and leaves; one in twenty\n"
                 "killed (SIGKILL) at a random moment after the gate. Cold: every session starts at the gate;\n"
                 "signed in: every session waits at the selection menu and the gate releases its keys. 100x: the\n"
                 "100x files (1,000,000 selections there already), each student signed in selects 3 courses\n"
                 "(and with drop, drops one). +j: the same morning with journal = on; +w: with qxm --watch on its\n"
                 "folder. Figures from this one run; the machine is shared.\n\n";
    std::cout << std::left << std::setw(13) << "backend" << std::setw(12) << "morning" << std::right << std::setw(6) << "N"
              << std::setw(8) << "to last" << std::setw(8) << "sel/s" << std::setw(7) << "p50" << std::setw(7) << "p99"
              << std::setw(7) << "max" << std::setw(6) << "busy" << std::setw(7) << "failed" << std::setw(8) << "mem MB"
              << std::setw(7) << "killed" << std::setw(5) << "lost" << std::setw(5) << "over" << std::setw(5) << "dup"
              << std::setw(8) << "unshown" << std::setw(7) << "chosen" << std::setw(6) << "full" << std::setw(6) << "lone"
              << std::setw(9) << "lone cpu" << std::setw(7) << "cpu" << "\n";
    for (const Row &r : rows) {
        std::cout << std::left << std::setw(13) << shown(r.name) << std::setw(12) << (r.n ? r.how : "") << std::right
                  << std::fixed;
        if (r.n)
            std::cout << std::setw(6) << r.n << std::setprecision(2) << std::setw(7) << r.seconds << "s";
        else
            std::cout << std::setw(6) << "-" << std::setw(8) << "-";
        std::cout << std::setprecision(0) << std::setw(8) << r.per_s << std::setprecision(2);
        if (r.n)
            std::cout << std::setw(7) << r.p50 << std::setw(7) << r.p99 << std::setw(7) << r.max << std::setw(6) << r.busy
                      << std::setw(7) << r.failed << std::setprecision(0) << std::setw(8) << r.memory_mb << std::setw(7)
                      << r.killed;
        else
            std::cout << std::setw(7) << r.p50 << std::setw(7) << "-" << std::setw(7) << "-" << std::setw(6) << "-"
                      << std::setw(7) << "-" << std::setw(8) << "-" << std::setw(7) << "-";
        if (r.checked)
            std::cout << std::setw(5) << (r.n ? std::to_string(r.lost) : "-") << std::setw(5) << r.oversold << std::setw(5)
                      << r.duplicates << std::setw(8) << (r.n ? std::to_string(r.unshown) : "-");
        else
            std::cout << std::setw(5) << "?" << std::setw(5) << "?" << std::setw(5) << "?" << std::setw(8) << "?";
        std::cout << std::setw(7) << r.selected << std::setw(6) << (r.n ? std::to_string(r.full) : "-") << std::setprecision(0)
                  << std::setw(6) << (r.n ? r.lone_ms : 0) << std::setprecision(1) << std::setw(9) << r.lone_cpu_ms
                  << std::setw(7) << r.cpu_ms << "\n";
        if (!r.note.empty()) std::cout << "    " << r.note << "\n";
        if (!r.trace.empty()) std::cout << "    the locked steps of a session alone before the crowd: " << r.trace << "\n";
    }
    std::cout << "  to last: from the gate to the last session's end; sel/s: selects answered (a success or a\n"
                 "  refusal) a second over that time (pgbench: its tps); p50/p99/max: seconds from a session's keys\n"
                 "  (cold: the gate) to its end, of those not killed (pgbench p50: its mean latency); busy: \"not\n"
                 "  saved\" and \"cannot be read\" notices; failed: sessions not killed that did not answer every\n"
                 "  select and drop and end well; mem MB: the sessions' peak resident sets added up; lost: shown as\n"
                 "  selected (or there before) and not stored; over: seats oversold; dup: selections stored twice;\n"
                 "  unshown: stored for a student not killed but never shown (or shown dropped); chosen: selections\n"
                 "  shown (pgbench: stored); full: \"no seats left\" notices; lone: ms of one session alone, and its\n"
                 "  processor time (the median of five, one after another, before the crowd); cpu: a session's\n"
                 "  processor time in the crowd (user and system, ms), on average, of those through.\n";
}

bool targets(const std::vector<Row> &rows, const std::vector<int> &crowds) {
    auto find = [&](const std::string &name, const std::string &how, int n) -> const Row * {
        for (const Row &r : rows)
            if (r.name == name && r.n == n && (n == 0 || r.how == how)) return &r;
        return nullptr;
    };
    bool all = true;
    std::cout << "\ntargets (ratios from this one run)\n";
    auto line = [&](const std::string &what, bool measured, bool ok, const std::string &figures) {
        all = all && measured && ok;
        std::cout << "  " << std::left << std::setw(80) << what << std::setw(34) << figures << " "
                  << (!measured ? "NOT MEASURED" : ok ? "ok" : "MISSED") << "\n";
    };
    auto fmt = [](double v, int digits = 2) {
        std::ostringstream o;
        o << std::fixed << std::setprecision(digits) << v;
        return o.str();
    };
    for (const Row &r : rows) {
        if (!r.ran) continue;
        const std::string who = shown(r.name) + (r.n ? ", " + r.how + " at " + std::to_string(r.n) : "");
        if (r.n && r.name == "sqlite") {  // the peer: its busy timeout may refuse, but nothing goes
            line(who + ": nothing lost, oversold or twice", r.checked, r.lost + r.oversold + r.duplicates + r.unshown == 0,
                 "lost " + std::to_string(r.lost) + " over " + std::to_string(r.oversold) + " busy " + std::to_string(r.busy));
            continue;
        }
        const bool clean = r.checked && r.lost == 0 && r.oversold == 0 && r.duplicates == 0 && r.unshown == 0 &&
                           r.busy == 0 && r.failed == 0 && r.note.empty();
        line(who + ": 0 lost, oversold, twice, unshown" + (r.n ? ", busy, failed" : ""), r.checked, clean,
             "lost " + std::to_string(r.lost) + " over " + std::to_string(r.oversold) + " busy " + std::to_string(r.busy) +
                 " failed " + std::to_string(r.failed));
    }
    const double cores = (double)sysconf(_SC_NPROCESSORS_ONLN);
    for (int n : crowds) {
        const Row *f = find("files", "signed in", n), *d = find("pg", "signed in", n);
        line("files signed in at " + std::to_string(n) + ": time to the last <= PostgreSQL's directly", f && d,
             f && d && f->seconds <= d->seconds && f->failed == 0,
             f && d ? fmt(f->seconds) + " s vs " + fmt(d->seconds) + " s: " + fmt(f->seconds / d->seconds) + "x" : "");
    }
    if (const Row *f = find("files", "signed in", 4000); f || std::find(crowds.begin(), crowds.end(), 4000) != crowds.end())
        line("files signed in at 4000: p99 <= 1 s", f, f && f->p99 <= 1.0 && f->failed == 0,
             f ? fmt(f->p99) + " s (" + fmt(f->per_s, 0) + " answered selects/s)" : "");
    for (int n : crowds)
        if (const Row *f = find("files", "cold", n)) {
            const double floor = (double)n * f->lone_cpu_ms / 1000 / cores;
            line("files cold at " + std::to_string(n) + ": time to the last <= 2x floor (N x lone cpu / cores)", true,
                 f->seconds <= 2 * floor, fmt(f->seconds) + " s vs " + fmt(floor) + " s: " + fmt(f->seconds / floor) + "x");
        }
    {
        const Row *with = nullptr, *without = nullptr;
        for (const Row &r : rows)
            if (r.name == "files" && r.how == "100x drop") with = &r;
            else if (r.name == "files" && r.how == "100x") without = &r;
        if (with || without)
            line("files 100x, signed in: with a drop <= 2x without", with && without,
                 with && without && with->seconds <= 2 * without->seconds,
                 with && without ? fmt(with->seconds) + " s vs " + fmt(without->seconds) + " s: " +
                                       fmt(with->seconds / without->seconds) + "x"
                                 : "");
    }
    // The journal costs a line in each locked step and a second file in each
    // group's sync; the watch only reads, once a second.
    for (const Row &j : rows) {
        if (j.how.size() < 2 || (j.how.compare(j.how.size() - 2, 2, "+j") != 0 && j.how.compare(j.how.size() - 2, 2, "+w") != 0))
            continue;
        const Row *without = find(j.name, j.how.substr(0, j.how.size() - 2), j.n);
        line(shown(j.name) + " " + j.how + " at " + std::to_string(j.n) + ": time to the last <= 1.1x without the " +
                 (j.how.back() == 'j' ? "journal" : "watch"),
             without != nullptr, without && j.seconds <= 1.1 * without->seconds,
             without ? fmt(j.seconds) + " s vs " + fmt(without->seconds) + " s: " + fmt(j.seconds / without->seconds) + "x" : "");
    }
    const Row *bench = find("pgbench -c 64", "", 0), *bench_c = find("pgbench -c 64 -C", "", 0);
    for (int n : crowds) {
        const Row *b = find("pgbouncer", "cold", n), *d = find("pg", "cold", n);
        if (b && bench)
            line(shown("pgbouncer") + " cold at " + std::to_string(n) + ": selects/s >= 0.5x pgbench -c 64", true,
                 b->per_s >= 0.5 * bench->per_s, fmt(b->per_s, 0) + " vs 0.5x " + fmt(bench->per_s, 0));
        if (d && bench_c)
            line("PostgreSQL directly, cold at " + std::to_string(n) + ": selects/s >= pgbench -C", true,
                 d->per_s >= bench_c->per_s && d->failed == 0,
                 fmt(d->per_s, 0) + " vs " + fmt(bench_c->per_s, 0) + (d->failed ? " (failed " + std::to_string(d->failed) + ")" : ""));
    }
    std::cout << "  (the lone drop at 1000x beside its floor of reading, writing and syncing the file once:\n"
                 "  QXM_BENCH_1000X=1 scripts/bench --benchmark_filter='drop')\n";
    return all;
}

}  // namespace

int main() {
    spawner.start();  // before anything is held
    // As many processes and open files as the crowd needs (scripts/bench raises the hard limits).
    for (int what : {RLIMIT_NOFILE, RLIMIT_NPROC}) {
        rlimit l{};
        getrlimit(what, &l);
        l.rlim_cur = l.rlim_max;
        setrlimit(what, &l);
    }
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    cluster = env("QXM_BENCH_PG"), bouncer = env("QXM_RUSH_PGBOUNCER"), bouncer1 = env("QXM_RUSH_PGBOUNCER1");
    pg_bin = env("QXM_PG_BIN", "/usr/bin"), poolers = env("QXM_RUSH_POOLERS", "4");
    std::vector<int> crowds;
    std::istringstream ns(env("QXM_RUSH_N", "1000 4000"));
    for (int n; ns >> n;) crowds.push_back(n);
    if (!env("QXM_RUSH_10000").empty()) crowds.push_back(10000);
    const double limit = std::atof(env("QXM_RUSH_LIMIT", "180").c_str());
    std::set<std::string> wanted;
    std::istringstream rs(env("QXM_RUSH_ROWS", "files sqlite pg pgbouncer1 pgbouncer pgbench"));
    for (std::string r; rs >> r;) wanted.insert(r);
    if (cluster.empty()) wanted.erase("pg"), wanted.erase("pgbench");
    if (cluster.empty() || bouncer.empty()) wanted.erase("pgbouncer");
    if (cluster.empty() || bouncer1.empty()) wanted.erase("pgbouncer1");

    std::string t = env("TMPDIR", "/tmp") + "/qxm-rush-XXXXXX";
    if (!mkdtemp(t.data())) return 2;
    scratch = t;
    fs::permissions(scratch, fs::perms(0755));  // the database's owner reads the seed through it

    // The seed: the catalogue, the accounts, no selections, the seats.
    const std::string seed = scratch + "/seed";
    fs::create_directories(seed);
    generate(seed, {course_count, account_count, 0});
    {
        std::ofstream seats(seed + "/seats.txt", std::ios::binary);
        for (int c = 1; c <= course_count; ++c) seats << c << "\n" << seats_of(c) << "\n";
    }
    // The period opens at the gate (this minute) and closes tomorrow, when
    // the program knows the settings.
    {
        const std::time_t now = std::time(nullptr), later = now + 24 * 3600;
        char opens[32], closes[32];
        std::strftime(opens, sizeof opens, "%Y-%m-%d %H:%M", std::localtime(&now));
        std::strftime(closes, sizeof closes, "%Y-%m-%d %H:%M", std::localtime(&later));
        const std::string probe = scratch + "/probe";
        fs::create_directories(probe);
        for (const char *f : {"class.txt", "user.txt", "choise.txt"}) std::ofstream(probe + "/" + f);
        std::string settings = std::string("opens = ") + opens + "\ncloses = " + closes + "\n";
        std::ofstream(probe + "/qxm.conf") << settings;
        sh("cd '" + probe + "' && '" QXM_BINARY "' --check", probe + "/said");
        if (slurp(probe + "/said").find("unknown setting") == std::string::npos)
            period = settings;
        else
            std::cerr << "rush: this program has no selection period yet; the crowds run without one\n";
        fs::remove_all(probe);
    }

    std::set<std::string> kinds;
    std::istringstream ks(env("QXM_RUSH_KINDS", "signed cold hashed journal large"));
    for (std::string k; ks >> k;) kinds.insert(k);
    std::vector<Row> rows;
    for (int n : crowds) {
        std::vector<Backend> backends;
        if (wanted.count("files")) backends.push_back({"files", "", program_argv, files_stored, ""});
        if (wanted.count("sqlite")) backends.push_back({"sqlite", "", sqlite_argv, sqlite_stored, ""});
        if (wanted.count("pg")) backends.push_back({"pg", "", program_argv, pg_stored, ""});
        if (wanted.count("pgbouncer1")) backends.push_back({"pgbouncer1", "", program_argv, pg_stored, ""});
        if (wanted.count("pgbouncer")) backends.push_back({"pgbouncer", "", program_argv, pg_stored, ""});
        for (Backend &b : backends) {
            // The locked steps of a session alone before the largest crowd of files signed in, traced.
            const bool traced = b.name == "files" && n == crowds.back() && fs::exists("/usr/bin/strace");
            if (kinds.count("signed")) rows.push_back(run_crowd(b, seed, signed_in_morning, n, limit, traced));
            if (kinds.count("cold")) rows.push_back(run_crowd(b, seed, cold, n, limit, false));
            // The peer keeps no hashes: the program's rows alone.
            if (kinds.count("hashed") && b.name != "sqlite") rows.push_back(run_crowd(b, seed, cold_hashed, n, limit, false));
            // The same mornings with the journal on (+j), beside them.
            if (kinds.count("journal") && b.name != "sqlite") {
                if (kinds.count("signed")) rows.push_back(run_crowd(b, seed, signed_journal, n, limit, false));
                if (kinds.count("cold")) rows.push_back(run_crowd(b, seed, cold_journal, n, limit, false));
            }
            // The signed-in morning with the watch (+w) and without, in turn,
            // twice each: the difference beside the run-to-run noise.
            if (kinds.count("watch") && kinds.count("signed") && b.name != "sqlite") {
                rows.push_back(run_crowd(b, seed, signed_watched, n, limit, false));
                rows.push_back(run_crowd(b, seed, signed_in_morning, n, limit, false));
                rows.push_back(run_crowd(b, seed, signed_watched, n, limit, false));
            }
        }
    }
    // The drops on the large folder: the same signed-in crowd without and with a drop.
    if (kinds.count("large") && wanted.count("files")) {
        const std::string big = scratch + "/seed-100x";
        fs::create_directories(big);
        generate(big, large.sizes);
        const int n = std::atoi(env("QXM_RUSH_LARGE_N", "1000").c_str());
        Backend files{"files", "", program_argv, files_stored, ""};
        rows.push_back(run_crowd(files, big, large_selects, n, limit, false));
        rows.push_back(run_crowd(files, big, large_drops, n, limit, false));
    }
    if (wanted.count("pgbench")) {
        const double seconds = std::atof(env("QXM_RUSH_PGBENCH_SECONDS", "10").c_str());
        rows.push_back(pgbench(false, seconds));
        rows.push_back(pgbench(true, seconds));
    }
    print(rows);
    const bool ok = targets(rows, crowds);
    std::cout << std::flush;
    if (env("QXM_RUSH_KEEP").empty()) fs::remove_all(scratch);
    return ok ? 0 : 1;
}
