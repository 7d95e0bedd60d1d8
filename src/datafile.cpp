/*
 * Loads a whole file into a string, adds a record at a file's end, or swaps in new content,
 * through raw descriptors and a few wrappers for what differs on Windows. append_file works in
 * place and cuts the file back on failure, while replace_file builds a second file and renames it
 * over the first. Both report success only once write, sync and close have all succeeded. No lock
 * is taken here, so ordering between writers is up to the callers.
 */
#include "datafile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

// The few calls that differ between the platforms.
namespace {
#ifdef _WIN32
const int binary = O_BINARY;  // bytes as they stand: no line-end translation
int sync_file(int fd) { return _commit(fd); }
void keep_mode(int, const struct stat &) {}
bool rename_over(const char *from, const char *to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
#else
const int binary = 0;
int sync_file(int fd) { return fsync(fd); }
void keep_mode(int fd, const struct stat &st) {
    if (fchmod(fd, st.st_mode & 07777) != 0) {
        // the new file keeps the default mode
    }
}
bool rename_over(const char *from, const char *to) { return std::rename(from, to) == 0; }
#endif

bool write_all(int fd, const char *data, std::size_t n) {
    while (n) {
        ssize_t r = ::write(fd, data, n);
        if (r < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as a failure; otherwise the loop could spin forever.
        if (r <= 0) return false;
        data += r;
        n -= (std::size_t)r;
    }
    return true;
}

}  // namespace

Load load_file(const char *path, std::string &text) {
    text.clear();
    int fd = ::open(path, O_RDONLY | binary);
    if (fd < 0) return errno == ENOENT ? Load::Missing : Load::Unreadable;
    struct stat st;
    std::size_t have = 0;
    // Read straight into a buffer of the file's size, growing it if the file
    // is longer than it said.
    text.resize(fstat(fd, &st) == 0 && st.st_size > 0 ? (std::size_t)st.st_size + 1 : 4096);
    for (;;) {
        // A full buffer must grow before the next read, since a read of zero bytes would look like
        // the end. A 100-byte file starts with 101: one read takes 100, the next asks for 1 and
        // gets 0.
        if (have == text.size()) text.resize(text.size() * 2);
        ssize_t r = ::read(fd, text.data() + have, text.size() - have);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ::close(fd);
            text.clear();
            return Load::Unreadable;
        }
        if (r == 0) break;
        have += (std::size_t)r;
    }
    ::close(fd);
    text.resize(have);
    return Load::Whole;
}

bool append_file(const char *path, const std::string &record) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | binary, 0644);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    std::string data = record;
    char last = '\n';
    // Reading the last byte is why the file is opened O_RDWR. The seek does not affect where the
    // record lands, because O_APPEND writes at the end.
    if (st.st_size > 0 && (lseek(fd, st.st_size - 1, SEEK_SET) < 0 || ::read(fd, &last, 1) != 1)) {
        ::close(fd);
        return false;
    }
    if (last != '\n') data.insert(0, 1, '\n');
    bool ok = write_all(fd, data.data(), data.size()) && sync_file(fd) == 0;
    // Cuts off whatever part of the record got written, back to the size taken before the write.
    if (!ok && ftruncate(fd, st.st_size) != 0) {
        // nothing more can be done; the caller reports the failure
    }
    return ::close(fd) == 0 && ok;
}

bool replace_file(const char *path, const std::string &content) {
    std::string tmp = std::string(path) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | binary, 0644);
    if (fd < 0) return false;
    struct stat st;
    if (::stat(path, &st) == 0) keep_mode(fd, st);
    // The sync comes before the rename, so the name does not point at content that has yet to
    // reach the disk.
    bool ok = write_all(fd, content.data(), content.size()) && sync_file(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && rename_over(tmp.c_str(), path);
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

