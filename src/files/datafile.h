// Reading and writing the data files so that no record is ever lost, even
// when many processes share the folder: a load tells whether it read the
// file whole, an append either adds its record or leaves the file as it was,
// a rewrite replaces the file in one step, and a lock keeps the processes
// from crossing.
#pragma once
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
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

// A file's bytes as a load holds them. The buffer is 64-byte aligned (the
// system copies a file into it several times faster than into one at 16
// mod 64), is never filled with zeros before a read, keeps room so that an
// append of a record does not move it, and is followed by 128 bytes that
// read as spaces, so that a scan by blocks of 64 bytes (and reads a few
// bytes beyond a block) needs no care at the end.
class Text {
public:
    static constexpr std::size_t pad = 128;
    Text() = default;
    Text(std::string_view s) { assign(s); }
    Text(Text &&o) noexcept { swap(o); }
    Text &operator=(Text o) noexcept {
        swap(o);
        return *this;
    }
    ~Text();

    const char *data() const { return bytes ? bytes : spaces.data(); }
    std::size_t size() const { return used; }
    bool empty() const { return used == 0; }
    std::string_view view() const { return {data(), used}; }
    operator std::string_view() const { return view(); }
    char back() const { return data()[used - 1]; }

    // Room for n bytes, keeping the first size(); false without the memory.
    bool reserve(std::size_t n);
    std::size_t capacity() const { return room; }
    char *buffer() { return bytes; }  // capacity() bytes to write into
    void resize(std::size_t n);       // n <= capacity(); the bytes after read as spaces
    void clear() { resize(0); }
    bool assign(std::string_view s);
    bool append(std::string_view s);
    void release();  // gives the memory back
    void swap(Text &o) noexcept;

private:
    static const std::array<char, pad> spaces;
    char *bytes = nullptr;   // aligned, room + pad long
    void *block = nullptr;   // what was allocated
    std::size_t used = 0, room = 0;
};

// Reads the whole file into `text` (empty when it is missing). Anything but
// a regular file, and a file over max_file_bytes, is unreadable. With
// `stamp`, sets it; when `unless` is given and the file's stamp equals it,
// reads nothing and returns Unchanged.
Load load_file(const char *path, Text &text, FileStamp *stamp = nullptr, const FileStamp *unless = nullptr);
// Reads the file a piece at a time through `buffer` (kept for the next
// scan), for a look that needs none of it afterwards. Each piece ends after
// a white byte, or at the end of the file (`last`), and is followed by
// spaces, as a Text is. `piece` sets `used` to the bytes it is done with
// (all of them unless it changes it): the rest begins the next piece. It
// returns false to read no further. Missing, Unreadable and Unchanged as for
// load_file.
using Piece = std::function<bool(std::string_view piece, bool last, std::size_t &used)>;
Load scan_file(const char *path, Text &buffer, const Piece &piece, FileStamp *stamp = nullptr,
               const FileStamp *unless = nullptr);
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
// The same, the content given in parts written one after the other.
bool replace_file(const char *path, std::initializer_list<std::string_view> parts);
// How long the last rewrite's sync and rename took, in ns (for the benchmarks).
extern long long last_sync_ns;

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
    // Another process kept the lock for the whole wait.
    bool timed_out() const { return state == TimedOut; }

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

// Storage for a store's records, handed out in blocks of one size (never
// filled before use) and kept from one load to the next: a load of a
// million records allocates nothing once the blocks exist, and the previous
// list is released at once. Under the address sanitizer the blocks are freed instead, so that a pointer kept
// from before the load is caught rather than reading another record.
template <class R>
class Pool {
    static_assert(std::is_trivially_destructible_v<R>, "records are dropped without a destructor");

public:
    // A record made as a copy of `r`; the storage is never filled first.
    R *make(const R &r) {
        if (next == limit) grow();
        return new (next++) R(r);
    }
    // Storage for up to n records in a row (at least one), n set to how
    // many; the caller makes them there.
    R *run(std::size_t &n) {
        if (next == limit) grow();
        if (n > (std::size_t)(limit - next)) n = (std::size_t)(limit - next);
        R *r = next;
        next += n;
        return r;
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
    struct Free {
        void operator()(R *r) const { std::free(r); }
    };
    std::vector<std::unique_ptr<R, Free>> blocks;
    std::size_t current = 0;              // blocks in use
    R *next = nullptr, *limit = nullptr;  // the free records of the last of them

    void grow() {
        if (current == blocks.size()) {
            R *b = (R *)std::malloc(block * sizeof(R));
            if (!b) throw std::bad_alloc();
            blocks.emplace_back(b);
        }
        next = blocks[current++].get();
        limit = next + block;
    }
};
