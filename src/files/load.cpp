#include "files/load.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "text/words.h"

using namespace platform;

namespace {

// Opens a data file to load it, with its stamp; -1 with `l` set when there
// is nothing to read.
int open_to_load(const char *path, struct stat &st, Load &l, FileStamp *stamp, const FileStamp *unless) {
    int fd = open_regular(path, O_RDONLY | (private_files() ? no_follow : 0), st);
    if (fd < 0 || st.st_size > max_file_bytes) {
        l = fd < 0 && errno == ENOENT ? Load::Missing : Load::Unreadable;  // a directory, a FIFO, far too large
        if (fd >= 0) ::close(fd);
        return -1;
    }
    if (stamp) {
        *stamp = stamp_of(fd, st);
        if (unless && !unless->racy && *unless == *stamp) {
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
    int fd = open_regular(path, O_RDONLY | (private_files() ? no_follow : 0), st);
    if (fd < 0) return false;
    stamp = stamp_of(fd, st);
    ::close(fd);
    return true;
}
