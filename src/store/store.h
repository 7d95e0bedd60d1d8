// The three stores: the course catalogue (class.txt), the accounts
// (user.txt) and the selections (choise.txt). Each owns its file, the text it
// loaded, its records, whether the file loaded whole, its lookups and its
// writers; only the stores touch the data files. Many processes may share
// the folder: a load runs under the store's shared lock, and a write that
// depends on a lookup takes the exclusive lock, loads the file again, repeats
// the lookup and writes before it lets go. A load reads a file only when it
// changed since the last; a student's screens load only the records they
// show, scanned from the file a piece at a time.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "store/m.h"

// What a write that depends on a lookup came to.
enum class Saved {
    Done,
    Refused,  // the lookup, repeated under the lock, said no
    Failed,   // nothing was written: the file did not load whole, the lock
              // could not be had, or the write itself failed
};

// ---- course store ------------------------------------------------------

// Loads class.txt into the course list (h, p); whether it loaded whole.
bool read();
// Loads into the list only the first course of each of those numbers, in
// file order, reading the file no further than it must: what a student's
// screens need. Whether the courses it read loaded whole.
bool courses_of(const std::vector<int> &nums);
// Whether the last load found the file there but could not read it (not a
// regular file, no permission, far too large, or kept locked by a session
// that hangs): screens say so rather than show an empty list.
bool class_unreadable();
// 1 with t on the first course of that number, else 0 with t null.
int bianhaocmp(const std::string &a);
// Whether class.txt is missing or empty.
bool class_file_empty();

// A new course as the administrator typed it, appended as typed.
struct NewCourse {
    std::string num, name, nature, total, lecture, lab, credit, date;
};
// Refused: the number is taken.
Saved class_add(const NewCourse &c);

// The new values of a changed course; the total follows from the hours.
struct CourseChange {
    std::string name;
    int classtime = 0, practicetime = 0, score = 0;
    std::string time;
};
// Refused: no course has that number. The file is rewritten in plain decimal.
Saved class_change(const std::string &num, const CourseChange &c);

// The parser behind read(), on a text of its own (tests and fuzzers).
bool class_load_text(std::string_view text);
// The file as the last load read it, under the lock (the command line's check
// and export look at it beside the list).
std::string_view class_loaded();

// ---- user store --------------------------------------------------------

bool Read();
bool user_unreadable();
// Reloads the user list; 1 with temp on the first account of that number,
// else 0 with temp null.
int zhanghaocmp(const std::string &a);
// Refused: the number is taken.
Saved user_add(const std::string &account, const std::string &password, const std::string &name);
bool user_load_text(std::string_view text);
std::string_view user_loaded();

// ---- selection store ---------------------------------------------------

bool READ();
// Loads only account x's selections into the list, in file order: what the
// student's screens need, found without reading every selection as numbers.
// Whether the file loaded whole, as for READ.
bool selections_of(int x);
bool choise_unreadable();
// 1 with T on the first selection of account x and course b, else 0 with T null.
int classcmp(int x, const std::string &b);
// Refused: account x has selected course b already. Appended as typed.
Saved choise_add(int x, const std::string &b);
// Refused: account x has not selected course b. Removes the first such
// selection and rewrites the file.
Saved choise_remove(int x, const std::string &b);
bool choise_load_text(std::string_view text);
std::string_view choise_loaded();

// The next loads parse their files again, unchanged or not (the benchmarks
// measure the parsers with it).
void forget_loads();
