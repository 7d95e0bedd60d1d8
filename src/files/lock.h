// A lock shared by every process that works on the data folder: one byte per
// store of the file qxm.lock there, taken with the system's record locks
// (fcntl, which holds over NFS; LockFileEx, which holds over SMB). The system
// drops the locks of a process that ends, so none is ever left stale.
// Shared locks go together; an exclusive one stands alone. A lock the
// process already holds is held again for free (the outer kind counts), so a
// load inside a write needs no care.
//
// The lock holds while qxm.lock is deleted or replaced: a lock is kept only
// on the file at the path (device and inode, checked once it is had), and an
// exclusive holder gives that file a second name of its own
// (qxm.lock.held-SLOT-PID-RANDOM) for as long as it holds it, from which a
// session that finds qxm.lock gone puts it back rather than making a new one
// that nobody else has locked; a holder that finds another's second name, of
// a file since deleted, waits for it. While a lock is held, the signals that
// end or stop a session wait (see SignalsWait), so a session never stops
// with the lock in its hands.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

class FileLock {
public:
    enum Kind { Shared, Exclusive };
    // AtOnce: not had when another process holds it now (timed_out() says so).
    enum Wait { Patiently, AtOnce };
    FileLock(int slot, Kind kind, Wait wait = Patiently);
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
    // The folder has no lock file and none can be made (a read-only folder),
    // or there is none and locks only look: loads go ahead without the lock.
    bool unavailable() const { return state == NoLockFile; }
    // Another process kept the lock for the whole wait (see lock_holder).
    bool timed_out() const { return state == TimedOut; }
    // A note of the slot's exclusive holder, kept in the lock file: written
    // before a change, cleared after, so that the next holder reads what a
    // holder killed in between left (the journal's lines, files_journal.cpp).
    // Whether it was written; what was noted last (empty: none, or no lock).
    bool note(std::string_view bytes);
    std::string noted() const;

private:
    enum State { Held, Nested, TimedOut, NoLockFile, Refused } state;
    int slot;
};

// Group commit: makes durable the append to `path` that was counted
// `change` (changes() once changed() was called) under slot's exclusive
// lock, once that lock is let go. The sessions that wait for the same take
// turns (a lock of their own beside the slot's): each syncs the file for
// every change counted before its sync began and notes how far that was,
// so that those whose change it covered find it synced and need no sync of
// their own. A turn that cannot be had (no lock file, a stuck session) is
// not waited for: the file is synced alone. False when the sync failed.
// With `also`, each turn syncs that file too (the journal, written under
// the same lock), so that a group pays one sync of each.
bool sync_after(int slot, std::uint64_t change, const char *path, const char *also = nullptr);
// The slot of a store's turns to sync: this, plus the store's own.
constexpr int sync_turns_from = 4;

// A crowd's exclusive waits for one slot queue first at one of this many
// doors, chosen by process id (lock.cpp says why).
constexpr int lock_doors = 64;

// How long a lock is waited for before the operation gives up, in ms.
extern int lock_patience_ms;
// How long the last lock taken had to wait, in ns (for the benchmarks).
extern long long last_lock_wait_ns;
// Whether a wait gave up since this was last set false, and the process
// that held the lock then; 0 where the system does not say (Windows, some
// network file systems).
extern bool lock_gave_up;
extern long lock_holder;
// Whether this process holds some slot exclusively now.
bool exclusive_lock_held();
// A rewrite's copy may be in the folder: marked in qxm.lock (a byte for
// each slot this process holds exclusively) from before the copy is made
// until it is renamed or removed, so that a change looks for a copy left
// behind (by a session killed in between) only when the mark says one may
// be there. copies_marked() says whether any slot held so is marked.
void mark_copies(bool on);
bool copies_marked();
// From now on locks only look (the check): qxm.lock is opened for reading
// and never made, put back or written to; without one, nothing is locked.
void locks_only_look();
// Whether the folder had no qxm.lock when a lock last looked for one.
bool lock_file_missing();
// A session of the screens holds a shared lock on a byte of the data folder
// itself (no other lock takes it) for as long as it runs, so that the
// sessions open now can be counted: the system drops the lock of a session
// killed at once. How many hold it now, from the system's list of locks
// (Linux's /proc/locks), none where the folder has no qxm.lock yet; -1
// where it cannot say.
void keep_session_open();
int sessions_open();
