// The few calls that differ between POSIX and Windows, for the rest of the
// file layer: every path the layer opens, renames or removes goes through
// here, so a platform's own way with names stays in this one place. On
// Windows a path is UTF-8 (the command line is read wide and kept so) and
// goes to the system's wide calls, so any folder name works whatever the
// ANSI code page; on POSIX it is the bytes as given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>
#include <sys/stat.h>

// What tells one version of a file from the next: the device and file it
// is, its size, and its modification and change times (to the nanosecond
// where the file system keeps them). A stamp taken when the file's times
// were within `racy_window_s` of the clock is `racy`: a change made in the
// same tick of the file system's clock could leave every field as it was
// (git's racy rule), so such a stamp never says "unchanged".
struct FileStamp {
    std::uint64_t key[5] = {};
    bool racy = true;
    bool operator==(const FileStamp &o) const {
        for (int i = 0; i < 5; ++i)
            if (key[i] != o.key[i]) return false;
        return true;
    }
};
// Two seconds: whole-second stamps and FAT's two-second ones, and a file
// server's clock a little ahead of this one.
const int racy_window_s = 2;

namespace platform {

extern const int binary;     // bytes as they stand: no line-end translation
extern const int no_follow;  // an open that refuses a symlink
extern const int no_block;   // a FIFO in the folder never hangs an open

int open_path(const char *path, int flags, int mode = 0);
// Opens `path` (`flags` as for open, never blocking on a FIFO) and keeps it
// open only when it is a regular file, whose `st` it fills; -1 otherwise,
// with errno ENOENT for a file that is missing.
int open_regular(const char *path, int flags, struct stat &st, int mode = 0644);
bool stat_path(const char *path, struct stat &st);
bool remove_path(const char *path);
bool rename_over(const char *from, const char *to);  // replaces `to` in one step

// Folders, for the command line.
bool make_folder(const char *path, int mode = 0755);  // the mode on POSIX
bool change_folder(const char *path);
bool may_enter(const char *path);  // this user may list it and work in it
std::string current_folder();      // empty when the system cannot say
// The account that files are opened as (the service account, under the
// set-user-ID service), for a refusal to name.
std::string reading_account();
std::vector<std::string> names_in(const char *folder);  // the names of its entries, but . and ..

int sync_file(int fd);
bool write_all(int fd, const char *data, std::size_t n);
int read_at(int fd, void *buf, std::size_t n, long long at);
int write_at(int fd, const void *buf, std::size_t n, long long at);
FileStamp stamp_of(int fd, const struct stat &st);

int process_id();

// ---- who may read the files
// A private folder: the program runs set-user-ID to a service account, so
// every file it makes or rewrites is the effective user's with mode 0600
// (and the effective group's: installed set-group-ID too, the service
// account's, so that a file does not tell who changed it last),
// and no data file or lock file is opened through a symlink. Otherwise a
// new file takes the folder's group and the bits that the folder grants
// (read and write for the owner; read, and write, for the group where the
// folder gives them; at most read for others), never the umask's; a
// rewrite keeps the group and the bits of the file it replaces.
void use_private_files(bool on = true);
bool private_files();
// Whether the file that `fd` has open is the one at `path` now.
bool same_file(int fd, const char *path);
// Sets up a file this process has just created at `path`, open as `fd`.
void new_file_rights(int fd, const char *path);
// Gives the new copy `fd` the group and bits of `st`, the file it is to
// replace; false when the group cannot be kept (the copy would hand the
// file to this user's group, locking the others out).
bool keep_rights(int fd, const struct stat &st);
// The folder of `path` ("." for a bare name), with the separator after it.
std::string folder_of(const char *path);

// While one stands, the signals that end or stop a session (Ctrl-C, a
// hang-up, kill, Ctrl-Z) wait: a rewrite never leaves its copy behind and a
// session never stops holding the lock. They are delivered when the
// outermost one ends.
class SignalsWait {
public:
    SignalsWait();
    ~SignalsWait();
    SignalsWait(const SignalsWait &) = delete;
    SignalsWait &operator=(const SignalsWait &) = delete;
};
// Whether the file at `path` is marked read-only apart from its permissions
// (Windows' attribute; POSIX has none, open() itself tells).
bool read_only(const char *path);

// ---- the calendar
// A time in seconds since 1970 as the calendar's fields, in UTC or in local time.
std::tm calendar_of(long long seconds, bool utc);
// The calendar's fields of a time in UTC as seconds since 1970.
long long utc_seconds(std::tm t);

}  // namespace platform
