// Reading and writing the data files so that no record is ever lost: a load
// tells whether it read the file whole, an append either adds its record or
// leaves the file as it was, and a rewrite replaces the file in one step.
#pragma once
#include <string>
#include <string_view>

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
struct Words {
    std::string_view text;
    std::size_t pos = 0;
    bool more();                       // anything but white space left
    bool word(std::string &out);       // the next word; false at the end
    bool number(int &out);             // the next word as a decimal integer
};
