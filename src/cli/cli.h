// The command line around the screens.
#pragma once
#include <string>

// Parses the options and carries out --help, --version, --check and
// --export, after --data has moved into the data folder: -1 when the
// screens are to run, else the program's exit status.
int command_line(int argc, char **argv);

// Puts the store that the loaded settings name in use: the data files, or
// the database, connected to; false with a message when it cannot be reached.
bool open_store(std::string &error);
