// The PostgreSQL backend: the three lists as three tables of one database,
// reached through libpq. Every change is one statement, so one transaction,
// whose check is the table's unique key; a student's screens read only the
// rows of their keys. The texts of the fields are kept as their GBK bytes.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "store/store.h"

// Connects to the database that `conninfo` (a libpq connection string)
// names; null with `error` naming the host and the database, never the
// password, when it cannot be reached within a few seconds. Nothing of the
// connection comes from the environment. `waiting`, when given, is told once
// what the start waits for, when it waits (store.h).
std::unique_ptr<Backend> pg_backend(const std::string &conninfo, std::string &error, void (*waiting)(Waiting) = nullptr);

// One data file to import: the name to report it by and its bytes.
struct ImportFile {
    std::string name;
    std::string_view text;
};

// Loads the three files (courses, accounts, selections) into the database,
// creating the tables when they are missing, in one transaction: all of it
// or nothing. Refuses, changing nothing, when the database holds records
// already, a file does not load whole, or a record cannot be kept (a number
// held twice, which the tables' keys refuse); `message` then says why, with
// file:line where a record is at fault. The exit status: 0 done, 1 refused,
// 2 the database could not be reached or failed.
// `seats`, when given, is seats.txt, kept beside them; `journal`, journal.txt,
// whose whole lines go into the journal's table; `enrolled`, the
// administrator's enrolments of overrides.txt (account, course).
int pg_import(const std::string &conninfo, const ImportFile (&files)[3], const ImportFile *seats, const ImportFile *journal,
              const std::vector<std::pair<int, int>> &enrolled, std::string &message);
