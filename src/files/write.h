// Writing a data file so that no record is ever lost: an append either adds
// its record or leaves the file as it was, and a rewrite replaces the file
// in one step. A file made or rewritten gets the rights that the folder's
// deployment gives (see platform.h): a rewrite keeps the group and bits of
// the file it replaces, a new file takes the folder's. A write made under an
// exclusive FileLock first removes the copies that a session killed inside
// a rewrite of the file left behind.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

// Appends `record` to the file, creating it when it is missing. An
// unterminated last line is ended first (with `line_end`), so the record
// never joins it. On any failure (a file this user may not write, a
// symlink, not a regular file) the file is cut back to its former length
// and false returned. Without `sync` the record is written but not synced:
// the caller makes it durable later (sync_after, lock.h), before it says
// the change was saved.
bool append_file(const char *path, const std::string &record, std::string_view line_end = "\n", bool sync = true);
// The same, not synced, for a file that is only ever appended to (no rewrite
// leaves a copy of it to remove): `head` goes first into a file made anew,
// or found empty.
bool append_only(const char *path, const std::string &record, std::string_view head);

// Replaces the file's content: writes a copy of a name of its own
// ("PATH.qxm-copy-PID-RANDOM"), created afresh beside it, syncs it and
// renames it over PATH; the signals that end a session wait meanwhile, so
// no copy outlives the rewrite but after kill -9. A PATH that this user may
// not write, that is a symlink, or whose group this user cannot give the
// copy, is refused. On failure PATH is untouched, the copy is gone and
// false is returned.
bool replace_file(const char *path, std::string_view content);
// The same, the content given in parts written one after the other.
bool replace_file(const char *path, std::initializer_list<std::string_view> parts);
// How long the last rewrite's sync and rename took, in ns (for the benchmarks).
extern long long last_sync_ns;
