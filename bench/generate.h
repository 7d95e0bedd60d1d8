// Writes class.txt, user.txt and choise.txt of a given size into a folder,
// in exactly the stores' formats: well-formed and the same on every run.
#pragma once
#include <string>

struct Sizes {
    int courses, accounts, selections;
};

// Course numbers are 1..courses, account numbers 100000.., and every
// student holds distinct courses; selections of students interleave.
void generate(const std::string &dir, const Sizes &sizes);

// The account number of the k-th account.
inline int account_number(int k) { return 100000 + k; }
