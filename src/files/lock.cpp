#include "files/lock.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/time.h>
#endif
#ifdef __linux__
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include "files/platform.h"

using namespace platform;

int lock_patience_ms = 5000;
long long last_lock_wait_ns = 0;
bool lock_gave_up = false;
long lock_holder = 0;

namespace {

// Each store's count of changes: 8 bytes in the lock file, past the bytes
// that are locked.
long long counter_at(int slot) { return 64 + 8LL * slot; }

std::uint64_t count_of(int fd, int slot) {
    std::uint64_t n = 0;
    return read_at(fd, &n, sizeof n, counter_at(slot)) == (int)sizeof n ? n : 0;
}

// What a wait watches: who holds the lock, and whether that holder is
// getting on.
struct Progress {
    long holder = 0;         // a process id, or anything that changes as the queue moves on
    bool running = false;    // running or waiting for the disk now
    std::uint64_t cpu = 0;   // the CPU time it has used
    bool free = false;       // nobody held it when looked at (where the system names holders)
};

#ifdef _WIN32
// 1 locked, 0 held by another process, -1 the system refuses.
int try_lock(int fd, int slot, bool exclusive) {
    OVERLAPPED at{};
    at.Offset = (DWORD)slot;
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx((HANDLE)_get_osfhandle(fd), flags, 0, 1, 0, &at)) return 1;
    return GetLastError() == ERROR_LOCK_VIOLATION ? 0 : -1;
}
void unlock(int fd, int slot) {
    OVERLAPPED at{};
    at.Offset = (DWORD)slot;
    UnlockFileEx((HANDLE)_get_osfhandle(fd), 0, 1, 0, &at);
}
// Windows names no lock's holder: a change counted in the lock file stands
// for the queue moving on.
Progress progress(int fd, int slot, bool) { return {(long)count_of(fd, slot)}; }
#else
struct flock byte(int slot, short type) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = slot;
    fl.l_len = 1;
    return fl;
}

int try_lock(int fd, int slot, bool exclusive) {
    struct flock fl = byte(slot, exclusive ? F_WRLCK : F_RDLCK);
    if (fcntl(fd, F_SETLK, &fl) == 0) return 1;
    return errno == EACCES || errno == EAGAIN || errno == EINTR ? 0 : -1;
}
void unlock(int fd, int slot) {
    struct flock fl = byte(slot, F_UNLCK);
    fcntl(fd, F_SETLK, &fl);
}
// The process whose lock keeps this request waiting: 0 when none does now,
// -1 when the system cannot say.
long holder_of(int fd, int slot, bool exclusive) {
    struct flock fl = byte(slot, exclusive ? F_WRLCK : F_RDLCK);
    if (fcntl(fd, F_GETLK, &fl) != 0) return -1;
    return fl.l_type == F_UNLCK ? 0 : (long)fl.l_pid;
}
// The holder, and, where /proc says (Linux), whether it is getting on: a
// process stopped (SIGSTOP, a debugger) or asleep without using the CPU is
// not.
Progress progress(int fd, int slot, bool exclusive) {
    Progress p{holder_of(fd, slot, exclusive)};
    p.free = p.holder == 0;
#ifdef __linux__
    if (p.holder <= 0) return p;
    char path[32], stat[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", p.holder);
    int f = ::open(path, O_RDONLY | O_CLOEXEC);
    if (f < 0) return p;
    ssize_t n = ::read(f, stat, sizeof stat - 1);
    ::close(f);
    if (n <= 0) return p;
    stat[n] = 0;
    // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime ..."
    const char *after = std::strrchr(stat, ')');
    if (!after) return p;
    char state = 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(after + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &utime, &stime) != 3) return p;
    p.running = state == 'R' || state == 'D';
    p.cpu = utime + stime;
#endif
    return p;
}
#endif

// How long a lock is waited for: for as long as the lock passes from one
// holder to the next, and while its holder is getting on (for up to twelve
// times the patience: a holder that runs on and on without letting go
// hangs too); a holder that has made no progress for the patience (stopped,
// or asleep) is given up on. A lock seen free is no holder's lack of
// progress: a wait at a door sees the lock free whenever the one ahead of
// it, woken to take it, still waits for a CPU (on a busy machine, most of
// the time between two holders), so only the twelve times bound that.
class Patience {
public:
    Patience(int ms, const Progress &p) : patience(ms), since(clock::now()), held_since(since), seen(p) {}
    bool over(const Progress &p) {
        auto now = clock::now();
        if (p.holder != seen.holder)
            since = held_since = now;
        else if (p.running || p.cpu != seen.cpu || p.free)
            since = now;
        seen = p;
        return now - since >= patience || now - held_since >= 12 * patience;
    }

private:
    using clock = std::chrono::steady_clock;
    std::chrono::milliseconds patience;
    clock::time_point since, held_since;
    Progress seen;
};

#ifdef _WIN32
// 1 locked, 0 given up, -1 the system refuses. It gives up at once when
// `stop` says so, and when the patience is over; lock_holder then says who
// held it. The wait polls: pauses grow from a tenth of a millisecond to
// two, each drawn at random from its upper half so that waiters do not try
// in step.
template <class Stop = bool (*)()>
int wait_lock(int fd, int slot, bool exclusive, int patience_ms, Stop stop = [] { return false; }) {
    using namespace std::chrono;
    int r = try_lock(fd, slot, exclusive);
    if (r != 0 || patience_ms <= 0) return r;
    static std::minstd_rand random((unsigned)process_id());
    Patience patience(patience_ms, progress(fd, slot, exclusive));
    microseconds pause(100);
    for (;;) {
        std::this_thread::sleep_for(microseconds(pause.count() / 2 + (long)(random() % (pause.count() / 2 + 1))));
        pause = std::min(pause * 2, microseconds(2000));
        if ((r = try_lock(fd, slot, exclusive)) != 0) return r;
        if (stop()) return 0;
        if (patience.over(progress(fd, slot, exclusive))) {
            lock_holder = 0;
            lock_gave_up = true;
            return 0;
        }
    }
}
#else
// While one stands, a timer interrupts a blocking wait every `every`, so
// that the wait can look at the holder: SIGALRM, caught for that time alone
// by a handler that does nothing and restarts no call.
class Ticks {
public:
    explicit Ticks(std::chrono::microseconds every) {
        struct sigaction on{};
        on.sa_handler = [](int) {};
        sigemptyset(&on.sa_mask);
        sigaction(SIGALRM, &on, &before);
        itimerval t{};
        t.it_value.tv_sec = t.it_interval.tv_sec = (time_t)(every.count() / 1000000);
        t.it_value.tv_usec = t.it_interval.tv_usec = (suseconds_t)(every.count() % 1000000);
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~Ticks() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &before, nullptr);  // a tick still on its way was taken by the handler above
    }
    Ticks(const Ticks &) = delete;
    Ticks &operator=(const Ticks &) = delete;

private:
    struct sigaction before{};
};

// 1 locked, 0 given up, -1 the system refuses. The wait is in the system's
// queue of the lock (F_SETLKW), so a freed lock goes to a waiter at once and
// no waiter spins; twice in each patience it looks whether `stop` says to
// give up or the patience is over (lock_holder then says who held it). Not
// more often: a wait interrupted leaves the queue and joins it again at its
// end, which costs the system a walk along the queue.
//
// The patience watches the holder of `watched` (the slot itself unless
// said): a wait at a door (below) watches the slot that the door leads to.
template <class Stop = bool (*)()>
int wait_lock(int fd, int slot, bool exclusive, int patience_ms, Stop stop = [] { return false; }, int watched = -1) {
    int r = try_lock(fd, slot, exclusive);
    if (r != 0 || patience_ms <= 0) return r;
    if (watched < 0) watched = slot;
    Patience patience(patience_ms, progress(fd, watched, exclusive));
    Ticks ticks(std::chrono::milliseconds(std::max(patience_ms / 2, 10)));
    for (;;) {
        struct flock fl = byte(slot, exclusive ? F_WRLCK : F_RDLCK);
        if (fcntl(fd, F_SETLKW, &fl) == 0) return 1;
        if (errno == EDEADLK)  // the holder waits for a lock this process holds: try again shortly
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else if (errno != EINTR)
            return -1;
        if (stop()) return 0;
        Progress now = progress(fd, watched, exclusive);
        if (patience.over(now)) {
            lock_holder = std::max(0L, now.holder);
            lock_gave_up = true;
            return 0;
        }
    }
}

// A crowd waiting for one slot: the system keeps the waiters of a byte in
// a chain that each new waiter walks to its end, under a spin lock of the
// whole file that every lock and release of it takes too, so thousands of
// waiters spend their time, and the holder its release, spinning there. So
// a wait that cannot have the slot at once queues first at one of the
// slot's doors (a byte of its own, chosen by process id), and only a door's
// holder waits for the slot itself: no chain is longer than the crowd over
// the doors. The wait at a door watches the slot's holder for progress.
// Shared waits (loads, which a lock file opened for reading also takes) go
// straight to the slot: they wait only while a change is made, and are let
// in together. A door had is let go after the slot (`door` says which, -1
// none), outside the locked step: a release costs a turn at the file's
// spin lock against the crowd, and the next at the door would find the
// other doors' holders ahead of it at the slot anyway.
int door_of(int slot) { return 1024 + slot * lock_doors + process_id() % lock_doors; }

int wait_at_door(int fd, int slot, bool exclusive, int patience_ms, int &door) {
    door = -1;
    if (!exclusive) return wait_lock(fd, slot, false, patience_ms);
    int r = try_lock(fd, slot, true);
    if (r != 0 || patience_ms <= 0) return r;
    const int at = door_of(slot);
    if ((r = wait_lock(fd, at, true, patience_ms, [] { return false; }, slot)) <= 0) return r;
    r = wait_lock(fd, slot, true, patience_ms);
    if (r > 0)
        door = at;
    else
        unlock(fd, at);
    return r;
}
#endif

const char lock_file[] = "qxm.lock";
const int slots = 16;
int lock_fd = -1;
int depth[slots];       // how often this process holds each slot
#ifndef _WIN32
int door_held[slots];  // and the door it came through (-1: none)
#endif
bool exclusive[slots];  // and whether it holds it exclusively
int held_slots = 0;
int owner = 0;  // the process the state above belongs to: a forked child holds nothing
bool only_look = false, missing = false;
std::unique_ptr<SignalsWait> quiet;  // while anything is held

void forget_inherited_locks() {
    if (owner == process_id()) return;
    owner = process_id();
    if (lock_fd >= 0) ::close(lock_fd);  // drops none of the parent's locks
    lock_fd = -1;
    held_slots = 0;
    for (int &d : depth) d = 0;
    (void)quiet.release();  // the parent's wait: the child keeps the mask it was forked with
}

#ifndef _WIN32
// The second names of the lock file: "qxm.lock.held-SLOT-PID-RANDOM", one
// for each exclusive holder, made by that holder alone.
const char held_prefix[] = "qxm.lock.held-";
std::string slot_prefix(int slot) { return held_prefix + std::to_string(slot) + "-"; }
// This process's, for each slot it holds exclusively (a step may hold two,
// and the journal's inside either).
std::string held_names[slots];

// The second names in the folder that begin with `prefix`.
std::vector<std::string> names_held(const std::string &prefix) {
    std::vector<std::string> names;
    for (std::string &name : names_in("."))
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(std::move(name));
    return names;
}
#endif

// Opens the lock file. Where it is missing, it is put back from the second
// name of a file that an exclusive holder has locked, or else made afresh,
// with the folder's rights. Without write access it is opened for reading,
// which still takes shared locks.
int open_lock_file() {
    const int follow = no_follow;  // a symlink planted as qxm.lock is never locked through
    for (int attempt = 0; attempt < 64; ++attempt) {
        struct stat st;
        int fd = open_regular(lock_file, (only_look ? O_RDONLY : O_RDWR) | follow, st);
        if (fd < 0 && errno == EACCES && !only_look) fd = open_regular(lock_file, O_RDONLY | follow, st);
        missing = fd < 0 && errno == ENOENT;
        if (fd >= 0 || !missing || only_look) return fd;
#ifndef _WIN32
        bool put_back = false;
        for (const std::string &name : names_held(held_prefix))
            if ((put_back = ::link(name.c_str(), lock_file) == 0 || errno == EEXIST)) break;
        if (put_back) continue;
#endif
        fd = open_regular(lock_file, O_RDWR | O_CREAT | O_EXCL | follow, st, 0600);
        if (fd >= 0) {
            new_file_rights(fd, lock_file);
            return fd;
        }
        if (errno != EEXIST) return -1;  // made by another session just now: opened as it stands
    }
    return -1;
}

#ifndef _WIN32
// Gives the exclusively locked lock file (`fd`, just found at the path) a
// second name of this process's own, so that it is put back if qxm.lock is
// deleted. Then any other holder of the slot is waited for: one that took
// it on a lock file since deleted, before this one was made (its second
// name was not there yet when this one's maker looked). A second name whose
// holder has let go, or died, is removed. False when the lock is to be
// taken anew: qxm.lock is no longer the file locked, or that other holder
// kept it too long (`busy`).
bool name_held_file(int fd, int slot, int patience_ms, bool &busy) {
    static std::minstd_rand random((unsigned)process_id() * 7919u);
    const std::string prefix = slot_prefix(slot);
    std::string &held_name = held_names[slot];
    held_name = prefix + std::to_string(process_id()) + "-" + std::to_string(random());
    if (::link(lock_file, held_name.c_str()) != 0) {
        // ENOENT: qxm.lock was deleted meanwhile. Any other (a folder this
        // user may not add a name to, a file system without hard links):
        // the check at the path stands alone.
        const bool gone = errno == ENOENT || errno == EEXIST;
        held_name.clear();
        return !gone;
    }
    auto let_go = [&] {
        ::unlink(held_name.c_str());
        held_name.clear();
        return false;
    };
    if (!same_file(fd, held_name.c_str())) return let_go();  // qxm.lock was replaced meanwhile
    for (const std::string &name : names_held(prefix)) {
        if (name == held_name) continue;
        if (same_file(fd, name.c_str())) {  // left by a killed holder of this file: the slot is ours
            ::unlink(name.c_str());
            continue;
        }
        if (!same_file(fd, lock_file)) return let_go();  // this one is the lock file that went
        struct stat st;
        int other = open_regular(name.c_str(), O_RDWR | no_follow, st);
        if (other < 0) continue;  // let go meanwhile
        // Waited for while this one stays the lock file at the path: the
        // other holder, seeing this one there, lets go.
        bool went = false;
        int got = wait_lock(other, slot, true, patience_ms, [&] { return went = !same_file(fd, lock_file); });
        if (got > 0 && same_file(other, name.c_str())) ::unlink(name.c_str());
        ::close(other);  // drops the lock on that other file
        if (got <= 0) {
            busy = !went;
            return let_go();
        }
    }
    return true;
}
#endif

void close_lock_file() {
    ::close(lock_fd);
    lock_fd = -1;
}

// The byte of the sessions' locks. They are held on the data folder
// itself, not on qxm.lock: the system keeps every lock of a file in one
// list that each lock, release and wait of that file walks, so a morning's
// thousands of sessions each holding one on qxm.lock made every change of
// the crowd walk thousands (at 4,000 signed in, 18-30 s to the last and
// "not saved" notices, against 4 s without). A lock of the open folder
// itself (Linux's, where they are counted), which the listings of the
// folder, closing folders of their own, do not let go as they would a
// process's lock.
const long long session_byte = 4096;
bool session_kept = false;  // this process is a session of the screens
#ifdef __linux__
int folder_fd = -1;  // the data folder, open for the session's lock
#endif

// The session's lock, taken once on the folder it works in.
void hold_session() {
#ifdef __linux__
    if (!session_kept || folder_fd >= 0 || only_look) return;
    if ((folder_fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) return;
    struct flock fl{};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = session_byte;
    fl.l_len = 1;
    fcntl(folder_fd, F_OFD_SETLK, &fl);  // a file system without locks counts no sessions
#endif
}

}  // namespace

namespace {
// The turns of a slot's syncs have a slot of their own (sync_turns_from),
// whose count is how far the slot's changes are synced.

// The lock file, by device and file, so that counts of two lock files are
// never compared.
std::uint64_t lock_file_id() {
    struct stat st;
    return lock_fd >= 0 && fstat(lock_fd, &st) == 0 ? ((std::uint64_t)st.st_dev << 40) ^ (std::uint64_t)st.st_ino : 0;
}
std::uint64_t counted_in = 0;  // the lock file of the last change counted

bool sync_path(const char *path) {
    struct stat st;
#ifdef _WIN32
    const int access = O_RDWR | binary;  // Windows flushes only a file opened to write
#else
    const int access = O_RDONLY;
#endif
    int fd = open_regular(path, access | no_follow, st);
    if (fd < 0) return false;
    const bool ok = sync_file(fd) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

namespace {
long long copy_mark_at(int slot) { return 512 + slot; }
}  // namespace

void mark_copies(bool on) {
    const char mark = on ? 1 : 0;
    for (int s = 0; s < slots; ++s)
        if (depth[s] > 0 && exclusive[s] && owner == process_id() && !only_look && write_at(lock_fd, &mark, 1, copy_mark_at(s)) != 1) {
            // a lock file that takes no mark: the copies are looked for by the next rewrite
        }
}

bool copies_marked() {
    for (int s = 0; s < slots; ++s) {
        char mark = 0;
        if (depth[s] > 0 && exclusive[s] && owner == process_id() && read_at(lock_fd, &mark, 1, copy_mark_at(s)) == 1 && mark)
            return true;
    }
    return false;
}

bool exclusive_lock_held() {
    for (int s = 0; s < slots; ++s)
        if (depth[s] > 0 && exclusive[s] && owner == process_id()) return true;
    return false;
}
void locks_only_look() {
    only_look = true;
    if (lock_fd >= 0 && held_slots == 0) close_lock_file();  // opened to write before
}
bool lock_file_missing() { return missing; }

void keep_session_open() {
    forget_inherited_locks();
    session_kept = true;
    // The lock file as it is: a folder without one gets it from the first load.
    struct stat st;
    if (lock_fd < 0 && !only_look) lock_fd = open_regular(lock_file, O_RDWR | no_follow, st);
    hold_session();
}

int sessions_open() {
#ifdef __linux__
    struct stat lock_st, folder;  // the sessions' locks are on the folder (hold_session)
    if (::stat(lock_file, &lock_st) != 0) return 0;  // no lock file: no session has started here
    if (::stat(".", &folder) != 0) return 0;
    std::FILE *f = std::fopen("/proc/locks", "r");
    if (!f) return -1;
    // "1: POSIX  ADVISORY  READ  1234 08:01:5678 4096 4096"
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(folder.st_dev), minor(folder.st_dev), (unsigned long long)folder.st_ino);
    const std::string range = " " + std::string(id) + " " + std::to_string(session_byte) + " " + std::to_string(session_byte);
    int n = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (!std::strstr(line, "->") && std::strstr(line, " READ ") && std::strstr(line, range.c_str())) ++n;
    std::fclose(f);
    return n;
#else
    return -1;
#endif
}

FileLock::FileLock(int s, Kind kind, Wait wait) : slot(s) {
    using namespace std::chrono;
    forget_inherited_locks();
    if (depth[slot] > 0) {
        ++depth[slot];
        state = Nested;
        return;
    }
    const bool alone = kind == Exclusive;
    const int patience = wait == AtOnce ? 0 : lock_patience_ms;
    auto start = steady_clock::now();
    [[maybe_unused]] int door = -1;  // the door come through (none on Windows)
    for (;;) {
#ifndef _WIN32
        // The lock file stays open from one lock to the next, for as long as
        // it is the one at the path (not deleted, replaced, or left behind
        // by a change of folder).
        if (lock_fd >= 0 && held_slots == 0 && !same_file(lock_fd, lock_file)) close_lock_file();
#endif
        if (lock_fd < 0) {
            if ((lock_fd = open_lock_file()) < 0) {
                state = NoLockFile;
                return;
            }
            hold_session();
        }
#ifdef _WIN32
        int got = wait_lock(lock_fd, slot, alone, patience);
#else
        int got = wait_at_door(lock_fd, slot, alone, patience, door);
#endif
        if (got <= 0) {
            state = got == 0 ? TimedOut : Refused;
#ifdef _WIN32
            if (held_slots == 0) close_lock_file();
#endif
            return;
        }
#ifndef _WIN32
        // The file locked must be the one at the path, now and, for an
        // exclusive lock, for as long as it is held. A turn to sync needs no
        // second name: two turns at once on two lock files cost a sync more,
        // never a change (sync_after compares counts of one lock file).
        bool busy = false;
        const bool named = alone && !only_look && slot < sync_turns_from;
        bool kept = same_file(lock_fd, lock_file) && (!named || name_held_file(lock_fd, slot, patience, busy));
        if (!kept) {
            unlock(lock_fd, slot);
            if (door >= 0) unlock(lock_fd, door);
            if (held_slots > 0) {  // other slots are held on the file that went
                state = Refused;
                return;
            }
            if (busy || steady_clock::now() - start > 12 * milliseconds(patience)) {
                state = TimedOut;  // qxm.lock deleted under every wait, for as long as a wait may take
                return;
            }
            close_lock_file();
            continue;
        }
#endif
        break;
    }
    last_lock_wait_ns = duration_cast<nanoseconds>(steady_clock::now() - start).count();
    state = Held;
    depth[slot] = 1;
#ifndef _WIN32
    door_held[slot] = door;
#endif
    exclusive[slot] = alone;
    if (held_slots++ == 0) quiet = std::make_unique<SignalsWait>();
}

std::uint64_t FileLock::changes() const { return held() ? count_of(lock_fd, slot) : 0; }

// Each slot's note: a length, then its bytes, in a region of its own far
// past the counters (the file is sparse there).
long long note_at(int slot) { return (1LL + slot) << 20; }
const std::uint32_t most_noted = (1u << 20) - 4;

bool FileLock::note(std::string_view bytes) {
    if (!held() || only_look || !exclusive[slot] || bytes.size() > most_noted) return false;
    std::string out(4 + bytes.size(), '\0');
    const std::uint32_t n = (std::uint32_t)bytes.size();
    std::memcpy(out.data(), &n, 4);
    if (!bytes.empty()) std::memcpy(out.data() + 4, bytes.data(), bytes.size());  // a note cleared has no bytes to copy
    return write_at(lock_fd, out.data(), out.size(), note_at(slot)) == (int)out.size();
}

std::string FileLock::noted() const {
    std::uint32_t n = 0;
    if (!held() || read_at(lock_fd, &n, 4, note_at(slot)) != 4 || n == 0 || n > most_noted) return {};
    std::string bytes(n, '\0');
    if (read_at(lock_fd, bytes.data(), n, note_at(slot) + 4) != (int)n) return {};
    return bytes;
}

void FileLock::changed() {
    if (!held() || only_look) return;
    std::uint64_t n = changes() + 1;
    counted_in = lock_file_id();
    if (write_at(lock_fd, &n, sizeof n, counter_at(slot)) != (int)sizeof n) {
        // a lock file that takes no count: readers then see no change by it,
        // and the byte comparison under the exclusive lock still holds
    }
}


bool sync_after(int slot, std::uint64_t change, const char *path, const char *also) {
    const std::uint64_t counted = counted_in;
    auto sync_both = [&] {
        const bool file = sync_path(path), other = !also || sync_path(also);  // both, whatever the first did
        return file && other;
    };
    FileLock turn(sync_turns_from + slot, FileLock::Exclusive);
    if (!turn.held() || only_look || lock_file_id() != counted) return sync_both();
    if (turn.changes() >= change) return true;  // synced by another's turn
    const std::uint64_t upto = count_of(lock_fd, slot);  // every change counted so far is written
    if (!sync_both()) return false;
    if (write_at(lock_fd, &upto, sizeof upto, counter_at(sync_turns_from + slot)) != (int)sizeof upto) {
        // the next turn syncs again
    }
    return true;
}

FileLock::~FileLock() {
    if (!held() || owner != process_id()) return;
    if (--depth[slot] > 0) return;
#ifndef _WIN32
    if (exclusive[slot] && !held_names[slot].empty()) {
        ::unlink(held_names[slot].c_str());
        held_names[slot].clear();
    }
#endif
    unlock(lock_fd, slot);
#ifndef _WIN32
    if (door_held[slot] >= 0) unlock(lock_fd, door_held[slot]);
#endif
    if (--held_slots == 0) {
#ifdef _WIN32
        close_lock_file();  // so that a process that changes folder locks the new one
#endif
        quiet.reset();
    }
}
