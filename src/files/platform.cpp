#include "files/platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <dirent.h>
#include <pwd.h>
#endif
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>

#include "text/gbk.h"
#endif

namespace platform {

namespace {
bool private_mode = false;
}
void use_private_files(bool on) { private_mode = on; }
bool private_files() { return private_mode; }

#ifdef _WIN32
const char separators[] = "/\\";
const int binary = O_BINARY;
const int no_follow = 0;  // the C runtime opens no symlinks
const int no_block = 0;

namespace {
std::wstring wide(const char *path) { return utf16_of(path); }
}  // namespace

int open_path(const char *path, int flags, int mode) { return ::_wopen(wide(path).c_str(), flags, mode); }
bool stat_path(const char *path, struct stat &st) { return ::wstat(wide(path).c_str(), &st) == 0; }
bool remove_path(const char *path) { return ::_wunlink(wide(path).c_str()) == 0; }
bool rename_over(const char *from, const char *to) {
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
bool make_folder(const char *path, int) { return ::_wmkdir(wide(path).c_str()) == 0; }
bool change_folder(const char *path) { return ::_wchdir(wide(path).c_str()) == 0; }
bool may_enter(const char *path) { return ::_waccess(wide(path).c_str(), 04) == 0; }
std::string reading_account() {
    const char *user = std::getenv("USERNAME");
    return user ? user : "this user";
}
std::string current_folder() {
    wchar_t *here = ::_wgetcwd(nullptr, 0);
    if (!here) return "";
    std::string s = utf8_of(here);
    std::free(here);
    return s;
}
std::vector<std::string> names_in(const char *folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((wide(folder) + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = utf8_of(found.cFileName);
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}
int sync_file(int fd) { return _commit(fd); }
bool same_file(int, const char *) { return true; }  // an open file cannot be deleted or replaced
void new_file_rights(int, const char *) {}
bool keep_rights(int, const struct stat &) { return true; }  // Windows' rights go with the folder
SignalsWait::SignalsWait() {}
SignalsWait::~SignalsWait() {}
int process_id() { return (int)GetCurrentProcessId(); }
// Asked explicitly: where the file system grants the open anyway (Wine run
// as root, some network shares), the attribute still says no.
bool read_only(const char *path) {
    DWORD a = GetFileAttributesW(wide(path).c_str());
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
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    s.racy = s.key[3] + racy_window_s * 10000000ull > both(now.dwHighDateTime, now.dwLowDateTime);
    return s;
}
int read_at(int fd, void *buf, std::size_t n, long long at) {
    return _lseeki64(fd, at, SEEK_SET) < 0 ? -1 : ::read(fd, buf, (unsigned)n);
}
int write_at(int fd, const void *buf, std::size_t n, long long at) {
    return _lseeki64(fd, at, SEEK_SET) < 0 ? -1 : ::write(fd, buf, (unsigned)n);
}
#else
const char separators[] = "/";
const int binary = 0;
const int no_follow = O_NOFOLLOW;
const int no_block = O_NONBLOCK;

int open_path(const char *path, int flags, int mode) { return ::open(path, flags, mode); }
bool stat_path(const char *path, struct stat &st) { return ::stat(path, &st) == 0; }
bool remove_path(const char *path) { return ::unlink(path) == 0; }
bool rename_over(const char *from, const char *to) { return std::rename(from, to) == 0; }
bool make_folder(const char *path, int mode) { return ::mkdir(path, (mode_t)mode) == 0; }
bool change_folder(const char *path) { return ::chdir(path) == 0; }
bool may_enter(const char *path) { return ::access(path, R_OK | X_OK) == 0; }
std::string current_folder() {
    char here[4096];
    return getcwd(here, sizeof here) ? here : "";
}
std::string reading_account() {
    const passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : std::to_string(geteuid());
}
#ifdef __linux__
namespace {
// The folder last listed, kept open by this process: closing a folder's
// descriptor makes the system walk every lock held on the folder (it drops
// the closer's own), and on a morning each session holds one there (the
// sessions' locks, lock.cpp): at 4,000 sessions a close took 120 us, inside
// every change's locked step (its listing for the lock file's second names).
struct KeptFolder {
    int fd = -1, owner = 0;  // a forked child opens its own: the offset is shared
} kept;

// Whether `fd` is the folder at `path` now (not one deleted since).
bool folder_at(int fd, const struct stat &now) {
    struct stat open_one;
    return fstat(fd, &open_one) == 0 && open_one.st_nlink > 0 && open_one.st_dev == now.st_dev && open_one.st_ino == now.st_ino;
}

int kept_folder(const char *folder) {
    struct stat now;
    if (::stat(folder, &now) != 0) return -1;
    if (kept.fd >= 0 && kept.owner == getpid() && folder_at(kept.fd, now)) return kept.fd;
    if (kept.fd >= 0 && kept.owner == getpid()) ::close(kept.fd);
    kept = {};
    int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!folder_at(fd, now)) {
        ::close(fd);  // replaced in between: read the usual way
        return -1;
    }
    kept = {fd, getpid()};
    return fd;
}

// The kept folder's names, read again from its start; false when it could not be.
bool names_kept(const char *folder, std::vector<std::string> &names) {
    const int fd = kept_folder(folder);
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
    alignas(8) char buf[32768];
    for (;;) {
        const ssize_t n = getdents64(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return false;
        for (ssize_t at = 0; at < n;) {
            const dirent64 *e = reinterpret_cast<const dirent64 *>(buf + at);
            at += e->d_reclen;
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
    }
}
}  // namespace
#endif

std::vector<std::string> names_in(const char *folder) {
    std::vector<std::string> names;
#ifdef __linux__
    if (names_kept(folder, names)) return names;
    names.clear();
#endif
    if (DIR *d = opendir(folder)) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}
int sync_file(int fd) { return fsync(fd); }
bool same_file(int fd, const char *path) {
    struct stat open_one, at_path;
    return fstat(fd, &open_one) == 0 && lstat(path, &at_path) == 0 && open_one.st_dev == at_path.st_dev &&
           open_one.st_ino == at_path.st_ino;
}

void new_file_rights(int fd, const char *path) {
    mode_t bits = 0600;
    struct stat folder;
    if (!private_mode && ::stat(folder_of(path).c_str(), &folder) == 0) {
        if (fchown(fd, (uid_t)-1, folder.st_gid) != 0) {
            // not a member of the folder's group: the file keeps this user's
        }
        bits |= (folder.st_mode & S_IRGRP) | (folder.st_mode & S_IWGRP) | (folder.st_mode & S_IROTH);
    }
    if (fchmod(fd, bits) != 0) {
        // a file system without modes (a share mounted with fixed ones)
    }
}

bool keep_rights(int fd, const struct stat &st) {
    if (private_mode) return fchmod(fd, 0600) == 0;
    struct stat copy;
    if (fstat(fd, &copy) != 0) return false;
    if (copy.st_gid != st.st_gid && fchown(fd, (uid_t)-1, st.st_gid) != 0) return false;
    if (fchmod(fd, st.st_mode & 07777) != 0) {
        // a file system without modes
    }
    return true;
}

namespace {
sigset_t session_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) sigaddset(&set, sig);
    return set;
}
int waiting = 0;  // SignalsWait standing
sigset_t before;  // the mask the outermost found
}  // namespace

SignalsWait::SignalsWait() {
    if (waiting++ > 0) return;
    sigset_t set = session_signals();
    sigprocmask(SIG_BLOCK, &set, &before);
}
SignalsWait::~SignalsWait() {
    if (--waiting > 0) return;
    sigprocmask(SIG_SETMASK, &before, nullptr);
}
int process_id() { return (int)getpid(); }
bool read_only(const char *) { return false; }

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
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t newest = std::max(s.key[3], s.key[4]);
    s.racy = newest + racy_window_s * 1000000000ull > (std::uint64_t)now.tv_sec * 1000000000u + (std::uint64_t)now.tv_nsec;
    return s;
}
int read_at(int fd, void *buf, std::size_t n, long long at) { return (int)pread(fd, buf, n, (off_t)at); }
int write_at(int fd, const void *buf, std::size_t n, long long at) { return (int)pwrite(fd, buf, n, (off_t)at); }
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

std::string folder_of(const char *path) {
    std::string p = path;
    std::size_t slash = p.find_last_of(separators);
    return slash == std::string::npos ? std::string(".") + separators[0] : p.substr(0, slash + 1);
}

int open_regular(const char *path, int flags, struct stat &st, int mode) {
    int fd = open_path(path, flags | no_block | binary, mode);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::tm calendar_of(long long seconds, bool utc) {
    const std::time_t t = (std::time_t)seconds;
    std::tm fields{};
#ifdef _WIN32
    if (utc)
        gmtime_s(&fields, &t);
    else
        localtime_s(&fields, &t);
#else
    if (utc)
        gmtime_r(&t, &fields);
    else
        localtime_r(&t, &fields);
#endif
    return fields;
}

long long utc_seconds(std::tm t) {
#ifdef _WIN32
    return (long long)_mkgmtime(&t);
#else
    return (long long)timegm(&t);
#endif
}

}  // namespace platform
