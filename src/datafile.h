// Reading and writing the data files so that no record is ever lost: a load
// tells whether it read the file whole, an append either adds its record or
// leaves the file as it was, and a rewrite replaces the file in one step.
#pragma once
#include <memory>
#include <string>
#include <vector>

enum class Load { Whole, Missing, Unreadable };

// Reads the whole file into `text` (empty when it is missing).
Load load_file(const char *path, std::string &text);

// Appends `record` to the file, creating it when it is missing. An
// unterminated last line is ended first, so the record never joins it. On
// any failure the file is cut back to its former length and false returned.
bool append_file(const char *path, const std::string &record);

// Replaces the file's content: writes PATH.tmp beside it, syncs it and
// renames it over PATH. On failure PATH is untouched and false returned.
bool replace_file(const char *path, const std::string &content);

// Storage for a store's records, handed out in blocks and kept from one
// load to the next: a load of a million records allocates nothing once the
// blocks exist, and the previous list is released at once.
template <class R>
class Pool {
public:
    R *make() {
        if (next == limit) grow();
        return next++;
    }
    void clear() {
        current = 0;
        next = limit = nullptr;
    }

private:
    static constexpr std::size_t block = 4096;
    std::vector<std::unique_ptr<R[]>> blocks;
    std::size_t current = 0;  // blocks in use
    R *next = nullptr, *limit = nullptr;  // the free records of the last of them

    void grow() {
        if (current == blocks.size()) blocks.emplace_back(new R[block]);
        next = blocks[current++].get();
        limit = next + block;
    }
};
