// The data file layer: loads, appends and rewrites that lose nothing, on
// planted symlinks and read-only files too, and the lock between processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>

#include "files/load.h"
#include "files/lock.h"
#include "files/platform.h"
#include "files/write.h"
#include "store/files_backend.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

class DataFile : public ::testing::Test {
protected:
    TempDir dir;
};

bool make_dir(const char *name) { return std::filesystem::create_directory(name); }

// The names in the folder, sorted.
std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `f` as a user without the superuser's right to write any file (the
// tests may run as root), and returns what it returned.
bool as_plain_user(const std::function<bool()> &f) {
#ifdef _WIN32
    return f();
#else
    if (geteuid() != 0) return f();
    std::filesystem::permissions(".", std::filesystem::perms::all);
    pid_t pid = fork();
    if (pid == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 && f() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

}  // namespace

TEST_F(DataFile, AppendCreatesAndEndsAnUnterminatedLine) {
    EXPECT_TRUE(append_file("f.txt", "1\n"));
    EXPECT_EQ(slurp("f.txt"), "1\n");
    spit("f.txt", "1\n2");
    EXPECT_TRUE(append_file("f.txt", "3\n"));
    EXPECT_EQ(slurp("f.txt"), "1\n2\n3\n");
    ASSERT_TRUE(make_dir("d.txt"));
    EXPECT_FALSE(append_file("d.txt", "3\n"));
}

TEST_F(DataFile, ReplaceIsWholeOrNothingAndLeavesNoTemporaryFile) {
    spit("f.txt", "old\r\n");
#ifndef _WIN32
    chmod("f.txt", 0600);
#endif
    EXPECT_TRUE(replace_file("f.txt", "new\n"));
    EXPECT_EQ(slurp("f.txt"), "new\n");  // bytes as given: no line-end translation
    EXPECT_EQ(listing(), std::vector<std::string>{"f.txt"});
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(stat("f.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file keeps its permissions
#endif
    ASSERT_TRUE(make_dir("d.txt"));  // the rename cannot replace a directory
    EXPECT_FALSE(replace_file("d.txt", "newer\n"));
    EXPECT_EQ(listing(), (std::vector<std::string>{"d.txt", "f.txt"}));
    EXPECT_TRUE(replace_file("g.txt", ""));
    EXPECT_EQ(slurp("g.txt"), "");
}

TEST_F(DataFile, LoadTellsMissingFromUnreadable) {
    Text text("x");
    EXPECT_EQ(load_file("none.txt", text), Load::Missing);
    EXPECT_EQ(text.view(), "");
    ASSERT_TRUE(make_dir("d.txt"));
    EXPECT_EQ(load_file("d.txt", text), Load::Unreadable);
    spit("f.txt", std::string("a\0b", 3));
    EXPECT_EQ(load_file("f.txt", text), Load::Whole);
    EXPECT_EQ(text.view(), std::string_view("a\0b", 3));
    EXPECT_EQ((std::uintptr_t)text.data() % 64, 0u);
    EXPECT_EQ(std::string_view(text.data() + text.size(), Text::pad), std::string(Text::pad, ' '));
    // Far too large (sparse, so the test takes no disk): refused at once.
    spit("huge.txt", "");
    std::filesystem::resize_file("huge.txt", (std::uintmax_t)max_file_bytes + 1);
    EXPECT_EQ(load_file("huge.txt", text), Load::Unreadable);
    EXPECT_EQ(text.view(), "");
#ifndef _WIN32
    // A FIFO with nobody writing to it would block an open forever.
    ASSERT_EQ(mkfifo("fifo.txt", 0644), 0);
    EXPECT_EQ(load_file("fifo.txt", text), Load::Unreadable);
    EXPECT_FALSE(append_file("fifo.txt", "1\n"));
    EXPECT_FALSE(replace_file("fifo.txt", "1\n"));
#endif
}

#ifndef _WIN32
// A symlink planted in a shared folder, under the old temporary name or as
// the data file itself, never leads a write outside the folder.
TEST_F(DataFile, PlantedSymlinksAreNeverWrittenThrough) {
    // The shared folder inside the test's own, so that the victim outside
    // it is this test's alone, whatever else runs beside it.
    ASSERT_TRUE(make_dir("shared"));
    std::filesystem::current_path("shared");
    spit("../qxm-victim", "victim\n");
    chmod("../qxm-victim", 0600);
    ASSERT_EQ(symlink("../qxm-victim", "choise.txt.tmp"), 0);
    spit("choise.txt", "1\n2\n");
    chmod("choise.txt", 0640);
    EXPECT_TRUE(replace_file("choise.txt", "3\n4\n"));
    EXPECT_EQ(slurp("choise.txt"), "3\n4\n");
    struct stat st;
    ASSERT_EQ(lstat("choise.txt", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    ASSERT_EQ(symlink("../qxm-victim", "class.txt"), 0);
    EXPECT_FALSE(replace_file("class.txt", "x\n"));
    EXPECT_FALSE(append_file("class.txt", "x\n"));
    ASSERT_EQ(lstat("class.txt", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    EXPECT_EQ(slurp("../qxm-victim"), "victim\n");
    ASSERT_EQ(stat("../qxm-victim", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

// A data file that this user may not write is changed neither by an append
// nor by a rewrite, though the folder would allow the rename.
TEST_F(DataFile, ReadOnlyFilesStayAsTheyAre) {
    spit("f.txt", "1\n");
    std::filesystem::permissions("f.txt", std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                              std::filesystem::perms::others_read);
    EXPECT_FALSE(as_plain_user([] { return append_file("f.txt", "2\n"); }));
    EXPECT_FALSE(as_plain_user([] { return replace_file("f.txt", "2\n"); }));
    EXPECT_TRUE(as_plain_user([] { return replace_file("g.txt", "2\n"); }));  // the check itself works
    EXPECT_EQ(slurp("f.txt"), "1\n");
    EXPECT_EQ(slurp("g.txt"), "2\n");
    std::filesystem::permissions("f.txt", std::filesystem::perms::owner_all);
}

// A hand edit that keeps the file's size, made at once after a load (in
// the same tick of the file system's clock, where its stamp may not change:
// whole seconds on some file systems), is seen by the next change, which
// repeats its lookup on the edited file. A stamp taken that close to the
// file's last change never says "unchanged"; one taken later does.
TEST_F(DataFile, AnEditByHandJustAfterALoadIsNeverOverwritten) {
    Text text;
    FileStamp stamp, again;
    spit("f.txt", "1\n");
    ASSERT_EQ(load_file("f.txt", text, &stamp), Load::Whole);
    EXPECT_TRUE(stamp.racy);
    EXPECT_EQ(load_file("f.txt", text, &again, &stamp), Load::Whole);  // read again, though it is as it was
    EXPECT_EQ(again, stamp);
    FileStamp settled = stamp;
    settled.racy = false;  // as if taken seconds after the change
    EXPECT_EQ(load_file("f.txt", text, &again, &settled), Load::Unchanged);

    for (int round = 0; round < 50; ++round) {
        spit("choise.txt", "5\n7\n");
        ASSERT_TRUE(READ());
        {
            std::fstream f("choise.txt", std::ios::in | std::ios::out | std::ios::binary);  // in place: same file, same size
            f.seekp(2);
            f << '8';
        }
        EXPECT_EQ(choise_remove(5, "7"), Saved::Refused);
        ASSERT_EQ(slurp("choise.txt"), "5\n8\n") << "round " << round;
    }
}

#ifndef _WIN32
// What a store's copy is named, and that only the exclusive holder of the
// lock takes away a copy left behind (a session killed inside a rewrite).
TEST_F(DataFile, StaleCopiesGoUnderTheExclusiveLock) {
    spit("choise.txt", "1\n2\n");
    spit("choise.txt.qxm-copy-99-1", "left\n");
    spit("class.txt.qxm-copy-99-1", "another file's\n");
    spit("choise.txt.bak", "the user's own\n");
    EXPECT_TRUE(append_file("choise.txt", "3\n4\n"));  // not under the lock: a rewrite may be under way
    EXPECT_EQ(listing().size(), 4u);
    {
        FileLock lock(2, FileLock::Exclusive);
        ASSERT_TRUE(lock.held());
        EXPECT_TRUE(replace_file("choise.txt", "1\n2\n"));
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"choise.txt", "choise.txt.bak", "class.txt.qxm-copy-99-1", "qxm.lock"}));
    // An append looks for copies only where qxm.lock marks a rewrite that
    // did not end (killed with its copy in the folder): it takes that one
    // away, and leaves an unmarked one for the next rewrite.
    for (bool killed : {true, false}) {
        {
            FileLock lock(2, FileLock::Exclusive);
            mark_copies(killed);
            spit("choise.txt.qxm-copy-99-2", "left\n");
        }
        {
            FileLock lock(2, FileLock::Exclusive);
            EXPECT_TRUE(append_file("choise.txt", "5\n6\n"));
            EXPECT_FALSE(copies_marked());
        }
        EXPECT_EQ(listing().size(), killed ? 4u : 5u) << killed;
    }
}

// A folder that takes no new name from this user (the data files and the
// lock file writable, the folder not): the lock goes without its second
// name, and appends are saved.
TEST_F(DataFile, AFolderThatTakesNoNewNameStillTakesAppends) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    spit("choise.txt", "5\n7\n");
    spit("qxm.lock", "");
    ASSERT_EQ(chmod("choise.txt", 0666) | chmod("qxm.lock", 0666) | chmod(".", 0755), 0);
    pid_t pid = fork();
    if (pid == 0) {
        lock_patience_ms = 100;
        _exit(setgid(65534) == 0 && setuid(65534) == 0 && choise_add(5, "8") == Saved::Done ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(slurp("choise.txt"), "5\n7\n5\n8\n");
}

// A folder shared by a group: every file made takes the folder's group and
// the bits the folder grants, whatever the umask; a rewrite keeps the
// replaced file's group and bits, and is refused by a user who could not
// give the copy that group. A private folder's files are 0600.
TEST_F(DataFile, FilesTakeTheFoldersRightsAndKeepTheirOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other groups";
    const gid_t folder_group = 4, file_group = 1;  // adm, daemon: groups nobody is not in
    ASSERT_EQ(chown(".", 0, folder_group), 0);
    ASSERT_EQ(chmod(".", 0770), 0);
    mode_t mask = umask(077);
    auto rights = [](const char *name) {
        struct stat st{};
        stat(name, &st);
        return std::pair<gid_t, unsigned>{st.st_gid, st.st_mode & 07777};
    };
    EXPECT_TRUE(append_file("user.txt", "1\n"));
    EXPECT_EQ(rights("user.txt"), (std::pair<gid_t, unsigned>{folder_group, 0660}));
    EXPECT_TRUE(replace_file("class.txt", "1\n"));
    EXPECT_EQ(rights("class.txt"), (std::pair<gid_t, unsigned>{folder_group, 0660}));
    { FileLock lock(0, FileLock::Shared); }
    EXPECT_EQ(rights("qxm.lock"), (std::pair<gid_t, unsigned>{folder_group, 0660}));

    spit("choise.txt", "1\n2\n");
    ASSERT_EQ(chown("choise.txt", 65534, file_group), 0);
    ASSERT_EQ(chmod("choise.txt", 0664), 0);
    EXPECT_TRUE(replace_file("choise.txt", "3\n4\n"));
    EXPECT_EQ(rights("choise.txt"), (std::pair<gid_t, unsigned>{file_group, 0664}));
    ASSERT_EQ(chown("choise.txt", 65534, file_group), 0);
    ASSERT_EQ(chmod(".", 0777), 0);
    EXPECT_FALSE(as_plain_user([] { return replace_file("choise.txt", "5\n6\n"); }));  // nobody is not in daemon
    EXPECT_EQ(slurp("choise.txt"), "3\n4\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"choise.txt", "class.txt", "qxm.lock", "user.txt"}));

    platform::use_private_files();
    EXPECT_TRUE(replace_file("choise.txt", "7\n8\n"));
    EXPECT_TRUE(append_file("new.txt", "1\n"));
    platform::use_private_files(false);
    EXPECT_EQ(rights("choise.txt").second, 0600u);
    EXPECT_EQ(rights("new.txt").second, 0600u);
    umask(mask);
}

namespace {

// Another process that holds one lock until it is killed, doing `then`
// meanwhile (asleep, unless told otherwise), or until `then` returns.
struct Holder {
    pid_t pid = -1;
    Holder(int slot, FileLock::Kind kind, void (*then)() = [] { for (;;) pause(); }) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            FileLock lock(slot, kind);
            char c = lock.held() ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            then();
            _exit(0);
        }
        char c = 0;
        held = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        close(ready[1]);
    }
    ~Holder() { end(); }
    void end() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);  // a process that dies holding a lock
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    bool held = false;
};

const int choise_slot = 2;

// A child that waits at this process's door for the exclusive lock of
// `slot` (exit status 3 once it had it, 4 if it gave up), there first as a
// rule; -1 if none was had.
pid_t waiting_at_this_door(int slot) {
    pid_t found = -1;
    for (int tries = 0; tries < 100000 && found < 0; ++tries) {
        pid_t child = fork();
        if (child == 0) {  // a process whose door is this one's
            if (getpid() % lock_doors != getppid() % lock_doors) _exit(0);
            FileLock lock(slot, FileLock::Exclusive);
            _exit(lock.held() ? 3 : 4);
        }
        if (child > 0 && child % lock_doors == getpid() % lock_doors)
            found = child;
        else if (child > 0)
            waitpid(child, nullptr, 0);
    }
    if (found > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return found;
}

}  // namespace

// A wait gives up on a holder that does not get on: asleep (a session that
// hangs, above) or stopped with SIGSTOP; not on one that works on, however
// long it holds the lock.
TEST_F(DataFile, AWaitGivesUpOnAStoppedHolderButNotOnAWorkingOne) {
    int patience = lock_patience_ms;
    lock_patience_ms = 200;
    {
        Holder stopped(choise_slot, FileLock::Exclusive, [] {
            raise(SIGSTOP);
            for (;;) pause();
        });
        ASSERT_TRUE(stopped.held);
        FileLock lock(choise_slot, FileLock::Exclusive);
        EXPECT_TRUE(lock.timed_out());
        EXPECT_EQ(lock_holder, (long)stopped.pid);
    }
    {
        // A holder that works on, and two waiting at one door: the one
        // behind the other (whose wait for the lock itself is asleep) waits
        // on too, and both have it in turn.
        Holder working(choise_slot, FileLock::Exclusive, [] {  // on the CPU for three times the patience
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
            while (std::chrono::steady_clock::now() < until) {
            }
        });
        ASSERT_TRUE(working.held);
        const pid_t other = waiting_at_this_door(choise_slot);
        ASSERT_GT(other, 0);
        {
            FileLock lock(choise_slot, FileLock::Exclusive);
            EXPECT_TRUE(lock.held());
        }
        int status = 0;
        waitpid(other, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
    {
        // The lock let go while the one ahead at this one's door has not
        // taken it yet for longer than the patience (stopped here; on a busy
        // machine, woken but waiting for a CPU): this one waits on, and both
        // have it in turn.
        Holder brief(choise_slot, FileLock::Exclusive, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
        ASSERT_TRUE(brief.held);
        const pid_t ahead = waiting_at_this_door(choise_slot);
        ASSERT_GT(ahead, 0);
        kill(ahead, SIGSTOP);
        pid_t resume = fork();
        if (resume == 0) {  // the one ahead runs again after three times the patience
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            kill(ahead, SIGCONT);
            _exit(0);
        }
        {
            FileLock lock(choise_slot, FileLock::Exclusive);
            EXPECT_TRUE(lock.held());
        }
        kill(ahead, SIGCONT);
        waitpid(resume, nullptr, 0);
        int status = 0;
        waitpid(ahead, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
    lock_patience_ms = patience;
}

// A session stopped inside its turn to sync (SIGSTOP) holds up no one's
// change: after the patience the others sync alone, and are saved.
TEST_F(DataFile, AStoppedSyncHoldsUpNoChange) {
    int patience = lock_patience_ms;
    lock_patience_ms = 200;
    const int sync_turns = sync_turns_from + choise_slot;
    spit("choise.txt", "5\n7\n");
    {
        Holder stopped(sync_turns, FileLock::Exclusive, [] {
            raise(SIGSTOP);
            for (;;) pause();
        });
        ASSERT_TRUE(stopped.held);
        EXPECT_EQ(choise_add(5, "8"), Saved::Done);
        EXPECT_EQ(choise_add(6, "8"), Saved::Done);
    }
    EXPECT_EQ(choise_add(7, "8"), Saved::Done);  // and the turn is free again
    EXPECT_EQ(slurp("choise.txt"), "5\n7\n5\n8\n6\n8\n7\n8\n");
    lock_patience_ms = patience;
}

// The dump's snapshot of the data files is read under every store's lock at
// once: a change under way in any store is waited for and found in it, and
// a holder that hangs makes it give up with nothing. It holds every data
// file there is, seats.txt included.
TEST_F(DataFile, TheDumpsSnapshotWaitsForEveryStoresChange) {
    const std::vector<DataFileBytes> files = {
        {"class.txt", "7\nC\nc\n1\n1\n0\n1\n2024.09\n"}, {"user.txt", "501\npw\nA\n"}, {"choise.txt", "501\n7\n"}, {"seats.txt", "7\n30\n"}};
    for (const auto &f : files) spit(f.name, f.bytes);
    auto snapshot = [](Loaded want) {
        std::vector<DataFileBytes> out;
        std::string unreadable;
        EXPECT_EQ(data_files_snapshot(out, unreadable), want);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto &f : out) got.emplace_back(f.name, f.bytes);
        return got;
    };
    const int patience = lock_patience_ms;
    lock_patience_ms = 200;
    std::string changes;
    for (int slot : {0, 1, 2}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        {
            Holder asleep(slot, FileLock::Exclusive);
            ASSERT_TRUE(asleep.held);
            EXPECT_TRUE(snapshot(Loaded::Busy).empty());
        }
        // On the CPU for longer than the patience, then a change of every file.
        Holder working(slot, FileLock::Exclusive, [] {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
            while (std::chrono::steady_clock::now() < until) {
            }
            for (const char *name : {"class.txt", "user.txt", "choise.txt", "seats.txt"}) std::ofstream(name, std::ios::app) << "x\n";
        });
        ASSERT_TRUE(working.held);
        auto got = snapshot(Loaded::Whole);
        changes += "x\n";  // the working holder's, waited for
        ASSERT_EQ(got.size(), files.size());
        for (std::size_t k = 0; k < files.size(); ++k) EXPECT_EQ(got[k], std::pair(files[k].name, files[k].bytes + changes));
    }
    lock_patience_ms = patience;
    std::filesystem::remove("seats.txt");
    EXPECT_EQ(snapshot(Loaded::Whole).size(), 3u);  // a file that is not there is left out
}

TEST_F(DataFile, LocksExcludeAcrossProcessesAndDieWithTheirHolder) {
    int patience = lock_patience_ms;
    lock_patience_ms = 100;  // a held lock is never had, however long the wait
    {
        Holder other(choise_slot, FileLock::Exclusive);
        ASSERT_TRUE(other.held);
        EXPECT_FALSE(FileLock(choise_slot, FileLock::Exclusive).held());
        EXPECT_FALSE(FileLock(choise_slot, FileLock::Shared).held());
        EXPECT_TRUE(FileLock(0, FileLock::Exclusive).held());  // another store's lock is free

        spit("choise.txt", "5\n7\n");
        EXPECT_EQ(choise_add(5, "8"), Saved::Busy);
        EXPECT_EQ(choise_remove(5, "7"), Saved::Busy);
        EXPECT_FALSE(READ());
        EXPECT_EQ(slurp("choise.txt"), "5\n7\n");
        other.end();
        EXPECT_TRUE(FileLock(choise_slot, FileLock::Exclusive).held());
        EXPECT_EQ(choise_add(5, "8"), Saved::Done);
    }
    {
        Holder reader(choise_slot, FileLock::Shared);
        ASSERT_TRUE(reader.held);
        EXPECT_TRUE(FileLock(choise_slot, FileLock::Shared).held());  // readers never wait for readers
        EXPECT_TRUE(READ());
        EXPECT_FALSE(FileLock(choise_slot, FileLock::Exclusive).held());
    }
    {
        FileLock outer(choise_slot, FileLock::Exclusive);  // held again by its holder for free
        ASSERT_TRUE(outer.held());
        { FileLock inner(choise_slot, FileLock::Shared); EXPECT_TRUE(inner.held()); }
        Holder other(choise_slot, FileLock::Shared);  // the inner release kept the outer lock
        EXPECT_FALSE(other.held);
    }
    lock_patience_ms = patience;
}
#endif
