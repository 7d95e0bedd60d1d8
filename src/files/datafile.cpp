#include "files/datafile.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/words.h"
#ifndef _WIN32
#include <sys/time.h>
#endif
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

// The few calls that differ between the platforms.
namespace {

// Each store's count of changes: 8 bytes in the lock file, past the bytes
// that are locked.
long long counter_at(int slot) { return 64 + 8LL * slot; }

// How long a lock is waited for: while what the wait watches (who holds the
// lock, or the count of changes) keeps changing, up to twelve times the
// patience; once it has stayed the same for the patience, no longer.
class Patience {
public:
    Patience(int ms, std::uint64_t watched) : patience(ms), start(clock::now()), since(start), seen(watched) {}
    bool over(std::uint64_t watched) {
        auto now = clock::now();
        if (watched != seen) {
            seen = watched;
            since = now;
        }
        return now - since >= patience || now - start >= 12 * patience;
    }

private:
    using clock = std::chrono::steady_clock;
    std::chrono::milliseconds patience;
    clock::time_point start, since;
    std::uint64_t seen;
};

#ifdef _WIN32
const int binary = O_BINARY;  // bytes as they stand: no line-end translation
const int no_follow = 0;      // the C runtime opens no symlinks
const int no_block = 0;
int sync_file(int fd) { return _commit(fd); }
void keep_mode(int, const struct stat &) {}
bool rename_over(const char *from, const char *to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
int process_id() { return (int)GetCurrentProcessId(); }
// Asked explicitly: where the file system grants the open anyway (Wine run
// as root, some network shares), the attribute still says no.
bool read_only(const char *path) {
    DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

FileStamp stamp_of(int fd, const struct stat &) {
    FileStamp s;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle((HANDLE)_get_osfhandle(fd), &info)) return s;
    auto both = [](DWORD high, DWORD low) { return (std::uint64_t)high << 32 | low; };
    s.key[0] = info.dwVolumeSerialNumber;
    s.key[1] = both(info.nFileIndexHigh, info.nFileIndexLow);
    s.key[2] = both(info.nFileSizeHigh, info.nFileSizeLow);
    s.key[3] = both(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    s.key[4] = both(info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime);
    return s;
}
int read_at(int fd, void *buf, std::size_t n, long long at) {
    return _lseeki64(fd, at, SEEK_SET) < 0 ? -1 : ::read(fd, buf, (unsigned)n);
}
int write_at(int fd, const void *buf, std::size_t n, long long at) {
    return _lseeki64(fd, at, SEEK_SET) < 0 ? -1 : ::write(fd, buf, (unsigned)n);
}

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

// 1 locked, 0 given up, -1 the system refuses. The C runtime's handle
// cannot wait with a bound, so this polls. Windows names no lock's holder:
// a change counted in the lock file stands for the queue moving on. It gives
// up when none has been counted for `patience_ms` (a session that hangs),
// though never after twelve times that.
int wait_lock(int fd, int slot, bool exclusive, int patience_ms) {
    auto count = [&] {
        std::uint64_t n = 0;
        return read_at(fd, &n, sizeof n, counter_at(slot)) == (int)sizeof n ? n : 0;
    };
    Patience patience(patience_ms, count());
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int r = try_lock(fd, slot, exclusive);
        if (r != 0) return r;
        if (patience.over(count())) return 0;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(8));
    }
}
#else
const int binary = 0;
const int no_follow = O_NOFOLLOW;
const int no_block = O_NONBLOCK;  // a FIFO in the folder never hangs an open
int sync_file(int fd) { return fsync(fd); }
void keep_mode(int fd, const struct stat &st) {
    if (fchmod(fd, st.st_mode & 07777) != 0) {
        // the new file keeps the default mode
    }
}
bool rename_over(const char *from, const char *to) { return std::rename(from, to) == 0; }
int process_id() { return (int)getpid(); }
bool read_only(const char *) { return false; }  // open() itself tells

FileStamp stamp_of(int, const struct stat &st) {
    FileStamp s;
#ifdef __APPLE__
    const struct timespec &m = st.st_mtimespec, &c = st.st_ctimespec;
#else
    const struct timespec &m = st.st_mtim, &c = st.st_ctim;
#endif
    s.key[0] = (std::uint64_t)st.st_dev;
    s.key[1] = (std::uint64_t)st.st_ino;
    s.key[2] = (std::uint64_t)st.st_size;
    s.key[3] = (std::uint64_t)m.tv_sec * 1000000000u + (std::uint64_t)m.tv_nsec;
    s.key[4] = (std::uint64_t)c.tv_sec * 1000000000u + (std::uint64_t)c.tv_nsec;
    return s;
}
int read_at(int fd, void *buf, std::size_t n, long long at) { return (int)pread(fd, buf, n, (off_t)at); }
int write_at(int fd, const void *buf, std::size_t n, long long at) { return (int)pwrite(fd, buf, n, (off_t)at); }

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

// The process whose lock keeps this request waiting; 0 when none does now.
long holder(int fd, int slot, bool exclusive) {
    struct flock fl = byte(slot, exclusive ? F_WRLCK : F_RDLCK);
    if (fcntl(fd, F_GETLK, &fl) != 0) return -1;
    return fl.l_type == F_UNLCK ? 0 : (long)fl.l_pid;
}

void on_alarm(int) {}  // only there to interrupt a wait

// 1 locked, 0 given up, -1 the system refuses. The wait blocks in the
// kernel, which hands a freed lock on at once, in slices ended by a timer
// signal. It gives up when one and the same process has kept the lock for
// `patience_ms` (a session that hangs), not while the lock passes from one
// session to the next on a busy day, though never after twelve times that.
int wait_lock(int fd, int slot, bool exclusive, int patience_ms) {
    using namespace std::chrono;
    int r = try_lock(fd, slot, exclusive);
    if (r != 0) return r;
    struct sigaction quiet{}, old{};
    quiet.sa_handler = on_alarm;
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART: the signal ends the wait
    sigaction(SIGALRM, &quiet, &old);
    Patience patience(patience_ms, (std::uint64_t)holder(fd, slot, exclusive));
    struct flock fl = byte(slot, exclusive ? F_WRLCK : F_RDLCK);
    for (;;) {
        auto slice = std::min(milliseconds(patience_ms), milliseconds(200));
        itimerval timer{{0, 0}, {0, (suseconds_t)duration_cast<microseconds>(slice).count()}};
        setitimer(ITIMER_REAL, &timer, nullptr);
        int got = fcntl(fd, F_SETLKW, &fl);
        int error = errno;
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        if (got == 0 || error != EINTR) {
            r = got == 0 ? 1 : -1;
            break;
        }
        if (patience.over((std::uint64_t)holder(fd, slot, exclusive))) {
            r = 0;
            break;
        }
    }
    sigaction(SIGALRM, &old, nullptr);
    return r;
}
#endif

bool write_all(int fd, const char *data, std::size_t n) {
    while (n) {
        ssize_t r = ::write(fd, data, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data += r;
        n -= (std::size_t)r;
    }
    return true;
}

// Opens `path` (`flags` as for open, never blocking on a FIFO) and keeps it
// open only when it is a regular file, whose `st` it fills; -1 otherwise,
// with errno ENOENT for a file that is missing.
int open_regular(const char *path, int flags, struct stat &st, int mode = 0644) {
    int fd = ::open(path, flags | no_block | binary, mode);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

namespace {
constexpr std::array<char, Text::pad> all_spaces() {
    std::array<char, Text::pad> a{};
    for (char &c : a) c = ' ';
    return a;
}
}  // namespace
const std::array<char, Text::pad> Text::spaces = all_spaces();

Text::~Text() { release(); }

void Text::release() {
    std::free(block);
    block = nullptr;
    bytes = nullptr;
    used = room = 0;
}

void Text::swap(Text &o) noexcept {
    std::swap(bytes, o.bytes);
    std::swap(block, o.block);
    std::swap(used, o.used);
    std::swap(room, o.room);
}

bool Text::reserve(std::size_t n) {
    if (n <= room) return true;
    std::size_t want = (n + n / 8 + 4096 + 63) & ~(std::size_t)63;  // headroom for appends
    void *b = std::malloc(want + pad + 63);
    if (!b) return false;
    char *aligned = (char *)(((std::uintptr_t)b + 63) & ~(std::uintptr_t)63);
    if (used) std::memcpy(aligned, bytes, used);
    std::size_t keep = used;
    release();
    block = b;
    bytes = aligned;
    room = want;
    resize(keep);
    return true;
}

void Text::resize(std::size_t n) {
    used = n;
    if (bytes) std::memset(bytes + n, ' ', pad);
}

bool Text::assign(std::string_view s) {
    clear();
    return append(s);
}

bool Text::append(std::string_view s) {
    if (!reserve(used + s.size())) return false;
    if (!s.empty()) std::memcpy(bytes + used, s.data(), s.size());
    resize(used + s.size());
    return true;
}

namespace {

// Opens a data file to load it, with its stamp; -1 with `l` set when there
// is nothing to read.
int open_to_load(const char *path, struct stat &st, Load &l, FileStamp *stamp, const FileStamp *unless) {
    int fd = open_regular(path, O_RDONLY, st);
    if (fd < 0 || st.st_size > max_file_bytes) {
        l = fd < 0 && errno == ENOENT ? Load::Missing : Load::Unreadable;  // a directory, a FIFO, far too large
        if (fd >= 0) ::close(fd);
        return -1;
    }
    if (stamp) {
        *stamp = stamp_of(fd, st);
        if (unless && *unless == *stamp) {
            ::close(fd);
            l = Load::Unchanged;
            return -1;
        }
    }
    return fd;
}

}  // namespace

Load scan_file(const char *path, Text &buffer, const Piece &piece, FileStamp *stamp, const FileStamp *unless) {
    struct stat st;
    Load l = Load::Whole;
    int fd = open_to_load(path, st, l, stamp, unless);
    if (fd < 0) return l;
    const std::size_t piece_bytes = 1 << 18;
    bool ok = buffer.reserve(piece_bytes), more = true;
    std::size_t have = 0;
    std::string after;  // the bytes after a piece's cut
    while (ok && more) {
        if (have == buffer.capacity() && !(ok = buffer.reserve(have * 2))) break;  // a record longer than the buffer
        ssize_t r = ::read(fd, buffer.buffer() + have, buffer.capacity() - have);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ok = false;
            break;
        }
        have += (std::size_t)r;
        const bool end = r == 0;
        std::size_t cut = have;
        if (!end)
            while (cut > 0 && !Words::white(buffer.data()[cut - 1])) --cut;
        if (cut == 0 && !end) {
            buffer.resize(have);
            continue;
        }
        after.assign(buffer.data() + cut, have - cut);
        buffer.resize(cut);  // the piece, followed by spaces
        std::size_t used = cut;
        if (cut > 0 || end) more = piece(buffer.view(), end, used);
        more = more && !end;
        // What the piece left, then what was read after it, start the next.
        std::memmove(buffer.buffer(), buffer.data() + used, cut - used);
        std::memcpy(buffer.buffer() + (cut - used), after.data(), after.size());
        have = cut - used + after.size();
        buffer.resize(have);
    }
    ::close(fd);
    return ok ? Load::Whole : Load::Unreadable;
}

Load load_file(const char *path, Text &text, FileStamp *stamp, const FileStamp *unless) {
    struct stat st;
    Load l = Load::Whole;
    int fd = open_to_load(path, st, l, stamp, unless);
    if (fd < 0) {
        if (l != Load::Unchanged) text.clear();
        return l;
    }
    // Read straight into the buffer, growing it if the file is longer than
    // it said; one byte more than its size lets the read see the end.
    std::size_t have = 0;
    bool ok = text.reserve(st.st_size > 0 ? (std::size_t)st.st_size + 1 : 4096);
    while (ok) {
        if (have == text.capacity() && !(ok = have <= (std::size_t)max_file_bytes && text.reserve(have * 2))) break;
        ssize_t r = ::read(fd, text.buffer() + have, text.capacity() - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        have += (std::size_t)r;
        text.resize(have);
    }
    ::close(fd);
    if (!ok) {
        text.release();  // no memory for it, or a read that failed: as unreadable as a file can be
        return Load::Unreadable;
    }
    text.resize(have);
    return Load::Whole;
}

bool file_stamp(const char *path, FileStamp &stamp) {
    struct stat st;
    int fd = open_regular(path, O_RDONLY, st);
    if (fd < 0) return false;
    stamp = stamp_of(fd, st);
    ::close(fd);
    return true;
}

namespace {

// Whether this user may write the existing file at `path` (a missing one
// counts as writable: the folder decides). A symlink or anything but a
// regular file is refused.
bool writable(const char *path) {
    if (read_only(path)) return false;
    struct stat st;
    int fd = open_regular(path, O_WRONLY | no_follow, st);
    if (fd < 0) return errno == ENOENT;
    ::close(fd);
    return true;
}

// A temporary file beside `path` that did not exist before: created
// exclusively, so a file or symlink planted under its name is never opened.
// A name of its own for each process and attempt, since PCs sharing a folder
// may have equal process ids.
int create_temporary(const char *path, std::string &name) {
    static std::mt19937_64 random{std::random_device{}() ^ (std::uint64_t)process_id() << 32};
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = std::string(path) + "." + std::to_string(process_id()) + "-" +
               std::to_string(random() % 1000000000) + ".tmp";
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | no_follow | binary, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool append_file(const char *path, const std::string &record, std::string_view line_end) {
    if (read_only(path)) return false;
    struct stat st;
    int fd = open_regular(path, O_RDWR | O_CREAT | O_APPEND | no_follow, st);
    if (fd < 0) return false;
    std::string data = record;
    char last = '\n';
    if (st.st_size > 0 && (lseek(fd, st.st_size - 1, SEEK_SET) < 0 || ::read(fd, &last, 1) != 1)) {
        ::close(fd);
        return false;
    }
    if (last != '\n') data.insert(0, line_end);
    bool ok = write_all(fd, data.data(), data.size()) && sync_file(fd) == 0;
    if (!ok && ftruncate(fd, st.st_size) != 0) {
        // nothing more can be done; the caller reports the failure
    }
    return ::close(fd) == 0 && ok;
}

bool replace_file(const char *path, std::string_view content) { return replace_file(path, {content}); }

bool replace_file(const char *path, std::initializer_list<std::string_view> parts) {
    if (!writable(path)) return false;
    std::string tmp;
    int fd = create_temporary(path, tmp);
    if (fd < 0) return false;
    struct stat st;
    if (::stat(path, &st) == 0) keep_mode(fd, st);
    bool ok = true;
    for (std::string_view part : parts) ok = ok && write_all(fd, part.data(), part.size());
    auto start = std::chrono::steady_clock::now();
    ok = ok && sync_file(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && rename_over(tmp.c_str(), path);
    last_sync_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// ---- the lock ----------------------------------------------------------

int lock_patience_ms = 5000;
long long last_lock_wait_ns = 0;
long long last_sync_ns = 0;

namespace {
const char lock_file[] = "qxm.lock";
const int slots = 8;
int lock_fd = -1;
int depth[slots];  // how often this process holds each slot
int held_slots = 0;
int owner = 0;  // the process the state above belongs to: a forked child holds nothing

void forget_inherited_locks() {
    if (owner == process_id()) return;
    owner = process_id();
    if (lock_fd >= 0) ::close(lock_fd);  // drops none of the parent's locks
    lock_fd = -1;
    held_slots = 0;
    for (int &d : depth) d = 0;
}

// Opens the lock file, creating it when the folder allows. Without write
// access it is opened for reading, which still takes shared locks.
int open_lock_file() {
    struct stat st;
    int fd = open_regular(lock_file, O_RDWR | O_CREAT | no_follow, st, 0666);
    if (fd < 0 && errno == EACCES) fd = open_regular(lock_file, O_RDONLY | no_follow, st);
    return fd;
}
}  // namespace

FileLock::FileLock(int s, Kind kind) : slot(s) {
    using namespace std::chrono;
    forget_inherited_locks();
    if (depth[slot] > 0) {
        ++depth[slot];
        state = Nested;
        return;
    }
    if (lock_fd < 0 && (lock_fd = open_lock_file()) < 0) {
        state = NoLockFile;
        return;
    }
    auto start = steady_clock::now();
    bool got = wait_lock(lock_fd, slot, kind == Exclusive, lock_patience_ms) > 0;
    last_lock_wait_ns = duration_cast<nanoseconds>(steady_clock::now() - start).count();
    if (!got) {
        state = TimedOut;
        if (held_slots == 0) {
            ::close(lock_fd);
            lock_fd = -1;
        }
        return;
    }
    state = Held;
    depth[slot] = 1;
    ++held_slots;
}

std::uint64_t FileLock::changes() const {
    std::uint64_t n = 0;
    if (!held() || read_at(lock_fd, &n, sizeof n, counter_at(slot)) != (int)sizeof n) return 0;
    return n;
}

void FileLock::changed() {
    if (!held()) return;
    std::uint64_t n = changes() + 1;
    if (write_at(lock_fd, &n, sizeof n, counter_at(slot)) != (int)sizeof n) {
        // a lock file that takes no count: readers then see no change by it,
        // and the byte comparison under the exclusive lock still holds
    }
}

FileLock::~FileLock() {
    if (!held() || owner != process_id()) return;
    if (--depth[slot] > 0) return;
    unlock(lock_fd, slot);
    // Closed once nothing is held (closing drops all of a process's fcntl
    // locks on the file), so a process that changes folder locks the new one.
    if (--held_slots == 0) {
        ::close(lock_fd);
        lock_fd = -1;
    }
}
