// The command line around the screens.
#pragma once
#include <string>

#include "store/store.h"

// What a program has built in: the folder it works in unless --data names
// another (empty: the current folder), and the settings file it reads while
// it works there (empty: qxm.conf in the folder).
struct BuiltIn {
    const char *data_dir;
    const char *settings;
};

// Parses the options and carries out --help, --version, --check, --export
// and the others, after --data has moved into the data folder: -1 when the
// screens are to run, else the program's exit status.
int command_line(int argc, char **argv, const BuiltIn &built_in);
// The settings file of the folder worked in, as command_line chose it
// (open_store.cpp, below the tools that read it).
const std::string &settings_file();
void choose_settings_file(const std::string &path);

// Puts the store that the loaded settings name in use: the data files, or
// the database, connected to; false with a message when it cannot be reached.
// `waiting`, when given, is told once what the start waits for, when it
// waits a while for the database (store.h).
bool open_store(std::string &error, void (*waiting)(Waiting) = nullptr);
