// A lock shared by every process that works on the data folder: one byte per
// store of the file qxm.lock there, taken with the system's record locks
// (fcntl, which holds over NFS; LockFileEx, which holds over SMB). The system
// drops the locks of a process that ends, so none is ever left stale.
// Shared locks go together; an exclusive one stands alone. A lock the
// process already holds is held again for free (the outer kind counts), so a
// load inside a write needs no care.
#pragma once
#include <cstdint>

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
