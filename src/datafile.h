// Reading and writing the data files so that no record is ever lost: a load
// tells whether it read the file whole, an append either adds its record or
// leaves the file as it was, and a rewrite replaces the file in one step.
#pragma once
#include <memory>
#include <string>
#include <string_view>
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

// A small tokenizer over a loaded file: words are runs of non-white bytes.
// Inline, so that a loader's loop compiles into one tight pass.
struct Words {
    std::string_view text;
    std::size_t pos = 0;

    static bool white(char c) { return (unsigned char)c <= ' ' && (c == ' ' || (c >= '\t' && c <= '\r')); }

    // Anything but white space left.
    bool more() {
        while (pos < text.size() && white(text[pos])) ++pos;
        return pos < text.size();
    }

    // The next word; false at the end.
    bool word(std::string_view &out) {
        if (!more()) return false;
        std::size_t start = pos;
        while (pos < text.size() && !white(text[pos])) ++pos;
        out = text.substr(start, pos - start);
        return true;
    }

    // The next word as a decimal integer with an optional sign; false (and
    // nothing consumed) when it is not one or does not fit an int.
    bool number(int &out) {
        if (!more()) return false;
        std::size_t i = pos, n = text.size();
        bool minus = false;
        if (text[i] == '-' || text[i] == '+') minus = text[i++] == '-';
        std::size_t start = i;
        while (i < n && text[i] == '0') ++i;  // leading zeros add nothing
        std::size_t first = i;
        unsigned long long v = 0;
        for (unsigned d; i < n && (d = (unsigned char)text[i] - '0') < 10; ++i) v = v * 10 + d;
        if (i == start || i - first > 10 || (i < n && !white(text[i]))) return false;
        if (v > (minus ? 2147483648ULL : 2147483647ULL)) return false;
        out = minus ? (int)-(long long)v : (int)v;
        pos = i;
        return true;
    }
};

// Storage for a store's records, handed out in blocks and kept from one
// load to the next: a load of a million records allocates nothing once the
// blocks exist, and the previous list is released at once.
template <class R>
class Pool {
public:
    R *make() {
        if (used == block) {
            if (current == blocks.size()) blocks.emplace_back(new R[block]);
            ++current;
            used = 0;
        }
        return &blocks[current - 1][used++];
    }
    void clear() {
        current = 0;
        used = block;
    }

private:
    static constexpr std::size_t block = 4096;
    std::vector<std::unique_ptr<R[]>> blocks;
    std::size_t current = 0;  // blocks in use
    std::size_t used = block;  // records used in the last of them
};
