// The command line around the screens.
#pragma once

// Parses the options and carries out --help, --version, --check and
// --export, after --data has moved into the data folder: -1 when the
// screens are to run, else the program's exit status.
int command_line(int argc, char **argv);
