// Writing a data file so that no record is ever lost: an append either adds
// its record or leaves the file as it was, and a rewrite replaces the file
// in one step.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

// Appends `record` to the file, creating it when it is missing. An
// unterminated last line is ended first (with `line_end`), so the record
// never joins it. On any failure (a file this user may not write, a
// symlink, not a regular file) the file is cut back to its former length
// and false returned.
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
