// A derived index beside each data file (class.idx beside class.txt): for
// every key (a record's first number) the places of its records, so that a
// student's screens find one account, its selections or a few courses
// without reading the file whole. The data files stay the only truth: an
// index is used only while it stands for the exact bytes of its file (their
// length, the file's stamp, the store's count of changes in qxm.lock, and a
// stamp older than the index's own, so that an edit by hand in the same tick
// as the index was written is never missed), and anything else about it
// (missing, stale, cut short, another version, a checksum that does not
// match, a number out of its bounds) makes the caller scan the file and
// build it again. The caller checks every record it reads through it too.
// It is changed only under the store's exclusive lock: built afresh (a
// temporary copy of its own, synced and renamed over it) or extended by the
// program's own appends and drops, each a short log at its end.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "files/platform.h"

// A record's bytes in its data file: from its first byte up to the first
// byte of the next record (or the end).
struct Span {
    std::uint32_t at = 0, size = 0;
    bool operator==(const Span &) const = default;
};
struct Keyed {
    int key;
    Span span;
};
// The takers of a course (the accounts that hold it, each once), which the
// selections' index keeps beside the spans so that a select reads the seats
// taken without a scan; and a change of them that the program's own append
// or drop makes.
struct Tally {
    int course = 0;
    std::uint32_t takers = 0;
};
struct TallyChange {
    int course = 0, by = 0;
};

// The version of a data file an index stands for.
struct Version {
    FileStamp stamp;            // platform::stamp_of, whose key[2] is the size
    std::uint64_t changes = 0;  // the store's count in qxm.lock
};

// Where the index of data file `data` lives.
std::string index_path(const char *data);

// The spans of each key's records, in file order, appended to `found` (the
// keys in the order given); false when the index cannot be used for the
// file at `now`: the caller scans.
// With `tally`, its course's takers too; false when the index keeps none.
bool index_find(const char *data, const Version &now, const std::vector<int> &keys, std::vector<Keyed> &found,
                Tally *tally = nullptr);

// Writes the index of the file at `v` whose records, in file order, are
// `records`. False when it could not be written (a folder or file this user
// may not write): the caller goes on without it. The selections' index
// keeps the takers of each course, `tallies` (the courses none holds left out).
bool index_build(const char *data, const Version &v, std::vector<Keyed> records, const std::vector<Tally> *tallies = nullptr);

// The program's own change of the file from `before` to `after`: a record
// of `key` appended at `span`, or the bytes of `span` taken out. An index
// that stood for `before` is extended to stand for `after`; any other is
// left for the next reader to find stale (or, with a log grown long,
// removed so that it is built afresh). `change` is what it did to a
// course's takers.
void index_appended(const char *data, const Version &before, const Version &after, int key, Span span, TallyChange change = {});
void index_cut(const char *data, const Version &before, const Version &after, Span span, TallyChange change = {});
// The file was rewritten otherwise: its index goes.
void index_remove(const char *data);

// The bytes of the index that index_build writes.
std::string index_bytes(const Version &v, std::vector<Keyed> records, const std::vector<Tally> *tallies = nullptr);
// The header's checksum made to match the header as it is (for the fuzz
// target, so that it reaches past the header with numbers of its choosing).
void index_seal(std::string &bytes);
// Tells the system that `fd` is read at a few places, not through: no
// read-ahead (where the system takes the advice).
void random_reads(int fd);

// The look-up on an index's bytes as they are (for the fuzz target): what
// index_find gives for a file at `now` whose index holds `bytes`, the
// index's own stamp being `own`.
bool index_find_in(std::string_view bytes, const FileStamp &own, const Version &now, const std::vector<int> &keys,
                   std::vector<Keyed> &found, Tally *tally = nullptr);
