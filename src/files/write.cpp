#include "files/write.h"

#include <cerrno>
#include <thread>  // std::chrono (<chrono> itself holds a literal that GBK cannot spell)
#include <cstdint>
#include <random>
#include <fcntl.h>
#include <unistd.h>

#include "files/lock.h"
#include "files/platform.h"

using namespace platform;

const char copy_marker[] = ".qxm-copy-";

long long last_sync_ns = 0;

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

// What the copies of a rewrite of `path` are named after: "choise.txt"
// gives "choise.txt.qxm-copy-PID-RANDOM".
std::string copy_prefix(const char *path) { return std::string(path) + copy_marker; }

// A temporary file beside `path` that did not exist before: created
// exclusively, so a file or symlink planted under its name is never opened.
// A name of its own for each process and attempt, since PCs sharing a folder
// may have equal process ids.
int create_temporary(const char *path, std::string &name) {
    static std::mt19937_64 random{std::random_device{}() ^ (std::uint64_t)process_id() << 32};
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = copy_prefix(path) + std::to_string(process_id()) + "-" + std::to_string(random() % 1000000000);
        int fd = open_path(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | no_follow | binary, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Under the exclusive lock only this process writes the file, so a copy of
// it found now was left by a session killed inside a rewrite. An append
// looks only when qxm.lock's mark says a rewrite may have left one (a
// rewrite always looks, for a copy of a program that made no mark).
void remove_stale_copies(const char *path, bool always) {
    if (!exclusive_lock_held() || (!always && !copies_marked())) return;
    const std::string whole = path, folder = folder_of(path);
    const bool bare = whole.compare(0, folder.size(), folder) != 0;  // "choise.txt", listed as "./"
    const std::string prefix = copy_prefix(path).substr(bare ? 0 : folder.size());
    for (const std::string &name : names_in(folder.c_str()))
        if (name.compare(0, prefix.size(), prefix) == 0) remove_path(((bare ? "" : folder) + name).c_str());
    if (!always) mark_copies(false);
}

bool append_at_end(const char *path, const std::string &record, std::string_view line_end, bool sync, std::string_view head) {
    if (read_only(path)) return false;
    struct stat st;
    int fd = open_regular(path, O_RDWR | O_APPEND | no_follow, st);
    for (int attempt = 0; fd < 0 && errno == ENOENT && attempt < 16; ++attempt) {
        // A new file, made here and given the folder's rights; or made by
        // another session just now, and opened as it stands.
        fd = open_regular(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | no_follow, st, 0600);
        if (fd >= 0) new_file_rights(fd, path);
        else if (errno == EEXIST) fd = open_regular(path, O_RDWR | O_APPEND | no_follow, st);
    }
    if (fd < 0) return false;
    std::string data = record;
    char last = '\n';
    if (st.st_size > 0 && read_at(fd, &last, 1, st.st_size - 1) != 1) {
        ::close(fd);
        return false;
    }
    if (last != '\n') data.insert(0, line_end);
    if (st.st_size == 0) data.insert(0, head);
    bool ok = write_all(fd, data.data(), data.size()) && (!sync || sync_file(fd) == 0);
    if (!ok && ftruncate(fd, st.st_size) != 0) {
        // nothing more can be done; the caller reports the failure
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace

bool append_file(const char *path, const std::string &record, std::string_view line_end, bool sync) {
    if (read_only(path)) return false;
    remove_stale_copies(path, false);
    return append_at_end(path, record, line_end, sync, {});
}

bool append_only(const char *path, const std::string &record, std::string_view head) {
    return append_at_end(path, record, "\n", false, head);
}

bool replace_file(const char *path, std::string_view content) { return replace_file(path, {content}); }

bool replace_file(const char *path, std::initializer_list<std::string_view> parts) {
    if (!writable(path)) return false;
    remove_stale_copies(path, true);
    SignalsWait now;  // from the copy's making to its rename or removal
    std::string tmp;
    mark_copies(true);
    int fd = create_temporary(path, tmp);
    if (fd < 0) return mark_copies(false), false;
    struct stat st;
    bool ok = stat_path(path, st) ? keep_rights(fd, st) : (new_file_rights(fd, path), true);
    for (std::string_view part : parts) ok = ok && write_all(fd, part.data(), part.size());
    auto start = std::chrono::steady_clock::now();
    ok = ok && sync_file(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && rename_over(tmp.c_str(), path);
    last_sync_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    if (!ok) remove_path(tmp.c_str());
    mark_copies(false);
    return ok;
}
