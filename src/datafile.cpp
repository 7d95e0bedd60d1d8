#include "datafile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

}  // namespace

Load load_file(const char *path, std::string &text) {
    text.clear();
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) return errno == ENOENT ? Load::Missing : Load::Unreadable;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ::close(fd);
            return Load::Unreadable;
        }
        if (r == 0) break;
        text.append(buf, (std::size_t)r);
    }
    ::close(fd);
    return Load::Whole;
}

bool append_file(const char *path, const std::string &record) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    std::string data = record;
    char last = '\n';
    if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1) {
        ::close(fd);
        return false;
    }
    if (last != '\n') data.insert(0, 1, '\n');
    bool ok = write_all(fd, data.data(), data.size()) && fsync(fd) == 0;
    if (!ok && ftruncate(fd, st.st_size) != 0) {
        // nothing more can be done; the caller reports the failure
    }
    return ::close(fd) == 0 && ok;
}

bool replace_file(const char *path, const std::string &content) {
    std::string tmp = std::string(path) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    struct stat st;
    if (::stat(path, &st) == 0 && fchmod(fd, st.st_mode & 07777) != 0) {
    }
    bool ok = write_all(fd, content.data(), content.size()) && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), path) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

bool Words::more() {
    while (pos < text.size() && white(text[pos])) ++pos;
    return pos < text.size();
}

bool Words::word(std::string &out) {
    if (!more()) return false;
    std::size_t start = pos;
    while (pos < text.size() && !white(text[pos])) ++pos;
    out.assign(text.substr(start, pos - start));
    return true;
}

bool Words::number(int &out) {
    if (!more()) return false;
    std::size_t i = pos;
    bool minus = false;
    if (text[i] == '-' || text[i] == '+') minus = text[i++] == '-';
    long long v = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + (text[i++] - '0');
        if (v > (long long)INT_MAX + 1) return false;
        ++digits;
    }
    if (!digits || (i < text.size() && !white(text[i]))) return false;
    if (minus) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    out = (int)v;
    pos = i;
    return true;
}
