// Reading a data file: whole, or a piece at a time, and telling whether it
// was read whole.
#pragma once
#include <cstddef>
#include <functional>
#include <string_view>

#include "files/platform.h"
#include "files/text.h"

enum class Load { Whole, Missing, Unreadable, Unchanged };

// Reads the whole file into `text` (empty when it is missing). Anything but
// a regular file, and a file over max_file_bytes, is unreadable. With
// `stamp`, sets it; when `unless` is given, is not racy and the file's
// stamp equals it, reads nothing and returns Unchanged. Private files (see
// platform.h) are never read through a symlink.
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
