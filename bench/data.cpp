// Writes the benchmarks' data files (bench/generate.h) into a folder, for the
// scripts that run the program whole: qxm_data FOLDER COURSES ACCOUNTS
// [SELECTIONS].
#include <cstdlib>
#include <iostream>

#include "generate.h"

int main(int argc, char **argv) {
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: qxm_data FOLDER COURSES ACCOUNTS [SELECTIONS]\n";
        return 2;
    }
    generate(argv[1], {std::atoi(argv[2]), std::atoi(argv[3]), argc == 5 ? std::atoi(argv[4]) : 0});
}
