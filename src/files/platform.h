// The few calls that differ between POSIX and Windows, for the rest of the
// file layer: every path the layer opens, renames or removes goes through
// here, so a platform's own way with names stays in this one place. On
// Windows a path is UTF-8 (the command line is read wide and kept so) and
// goes to the system's wide calls, so any folder name works whatever the
// ANSI code page; on POSIX it is the bytes as given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

// What tells one version of a file from the next: the device and file it
// is, its size, and its modification and change times.
struct FileStamp {
    std::uint64_t key[5] = {};
    bool operator==(const FileStamp &) const = default;
};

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
bool make_folder(const char *path);
bool change_folder(const char *path);
bool may_enter(const char *path);  // this user may list it and work in it
std::string current_folder();      // empty when the system cannot say

int sync_file(int fd);
bool write_all(int fd, const char *data, std::size_t n);
int read_at(int fd, void *buf, std::size_t n, long long at);
int write_at(int fd, const void *buf, std::size_t n, long long at);
void keep_mode(int fd, const struct stat &st);  // the permission bits of `st`, where the system has them
FileStamp stamp_of(int fd, const struct stat &st);

int process_id();
// Whether the file at `path` is marked read-only apart from its permissions
// (Windows' attribute; POSIX has none, open() itself tells).
bool read_only(const char *path);

}  // namespace platform
