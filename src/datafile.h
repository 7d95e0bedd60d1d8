// Reading and writing the data files so that no record is ever lost, even
// when many processes share the folder: a load tells whether it read the
// file whole, an append either adds its record or leaves the file as it was,
// a rewrite replaces the file in one step, and a lock keeps the processes
// from crossing.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class Load { Whole, Missing, Unreadable, Unchanged };

// What tells one version of a file from the next: the device and file it
// is, its size, and its modification and change times.
struct FileStamp {
    std::uint64_t key[5] = {};
    bool operator==(const FileStamp &) const = default;
};

// Reads the whole file into `text` (empty when it is missing). Anything but
// a regular file, and a file over max_file_bytes, is unreadable. With
// `stamp`, sets it; when `unless` is given and the file's stamp equals it,
// reads nothing and returns Unchanged.
Load load_file(const char *path, std::string &text, FileStamp *stamp = nullptr, const FileStamp *unless = nullptr);
// The stamp of the regular file at `path`; false when there is none.
bool file_stamp(const char *path, FileStamp &stamp);
const long long max_file_bytes = 1LL << 30;  // 1 GiB: a hundred times a university's selections

// Appends `record` to the file, creating it when it is missing. An
// unterminated last line is ended first (with `line_end`), so the record
// never joins it. On
// any failure (a file this user may not write, a symlink, not a regular
// file) the file is cut back to its former length and false returned.
bool append_file(const char *path, const std::string &record, std::string_view line_end = "\n");

// Replaces the file's content: writes a temporary file of a name of its own,
// created afresh beside it, syncs it and renames it over PATH. A PATH that
// this user may not write, or that is a symlink, is refused. On failure PATH
// is untouched, the temporary file is gone and false is returned.
bool replace_file(const char *path, std::string_view content);

// A lock shared by every process that works on the data folder: one byte per
// store of the file qxm.lock there, taken with the system's record locks
// (fcntl, which holds over NFS; LockFileEx, which holds over SMB). The system
// drops the locks of a process that ends, so none is ever left stale.
// Shared locks go together; an exclusive one stands alone. A lock the
// process already holds is held again for free (the outer kind counts), so a
// load inside a write needs no care.
class FileLock {
public:
    enum Kind { Shared, Exclusive };
    FileLock(int slot, Kind kind);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    bool held() const { return state == Held || state == Nested; }
    // The store's count of changes, kept in the lock file (0 before the
    // first); changed() counts one more, under the exclusive lock. Every
    // writer counts, so a reader knows the file changed even when a rewrite
    // left its size and times as they were.
    std::uint64_t changes() const;
    void changed();
    // The folder has no lock file and none can be made (a read-only folder):
    // nobody can write, so loads go ahead without the lock.
    bool unavailable() const { return state == NoLockFile; }

private:
    enum State { Held, Nested, TimedOut, NoLockFile } state;
    int slot;
};

// How long a lock is waited for before the operation gives up, in ms.
extern int lock_patience_ms;
// How long the last lock taken had to wait, in ns (for the benchmarks).
extern long long last_lock_wait_ns;

#if defined(__SANITIZE_ADDRESS__)
#define QXM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QXM_ADDRESS_SANITIZER 1
#endif
#endif

// Storage for a store's records, handed out in blocks and kept from one
// load to the next: a load of a million records allocates nothing once the
// blocks exist, and the previous list is released at once. Under the
// address sanitizer the blocks are freed instead, so that a pointer kept
// from before the load is caught rather than reading another record.
template <class R>
class Pool {
public:
    R *make() {
        if (next == limit) grow();
        return next++;
    }
    void clear() {
#ifdef QXM_ADDRESS_SANITIZER
        blocks.clear();
#endif
        current = 0;
        next = limit = nullptr;
    }
    std::size_t size() const { return current ? (current - 1) * block + (std::size_t)(next - (limit - block)) : 0; }

private:
    static constexpr std::size_t block = 4096;
    std::vector<std::unique_ptr<R[]>> blocks;
    std::size_t current = 0;  // blocks in use
    R *next = nullptr, *limit = nullptr;  // the free records of the last of them

    void grow() {
        if (current == blocks.size()) blocks.emplace_back(new R[block]);
        next = blocks[current++].get();
        limit = next + block;
    }
};
