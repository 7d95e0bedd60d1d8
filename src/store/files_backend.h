// The file backend: the three data files of the current folder. Whoever
// starts the program (or a test, or a benchmark) chooses it with
// use_backend unless qxm.conf names another.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "store/store.h"

std::unique_ptr<Backend> file_backend();

// A data file's name and its bytes, as a dump writes it.
struct DataFileBytes {
    std::string name, bytes;
};
// The names of every data file the program keeps, in order.
std::vector<std::string> data_file_names();
// Every data file of the current folder that is there, as one moment's: read
// under the shared lock of every store at once, so that no change comes
// between two of them. Busy when a store stayed locked for the whole wait;
// Unreadable, with `unreadable` set to its name, when a file cannot be read.
Loaded data_files_snapshot(std::vector<DataFileBytes> &out, std::string &unreadable);
