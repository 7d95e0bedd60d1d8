#include "generate.h"

#include <fstream>
#include <string>

namespace {
const char *const natures[3] = {"公共课", "必修课", "选修课"};
}

void generate(const std::string &dir, const Sizes &s) {
    std::string c;
    for (int i = 1; i <= s.courses; ++i) {
        int lecture = 16 + i % 48, lab = i % 32;
        c += std::to_string(i) + "\n课程" + std::to_string(i) + "\n" + natures[i % 3] + "\n" +
             std::to_string(lecture + lab) + "\n" + std::to_string(lecture) + "\n" + std::to_string(lab) +
             "\n" + std::to_string(i % 6) + "\n202" + std::to_string(i % 10) + ".0" + std::to_string(1 + i % 9) + "\n";
    }
    std::ofstream(dir + "/class.txt", std::ios::binary) << c;

    std::string u;
    for (int k = 0; k < s.accounts; ++k)
        u += std::to_string(account_number(k)) + "\npw" + std::to_string(k) + "\n学生" + std::to_string(k % 1000) + "\n";
    std::ofstream(dir + "/user.txt", std::ios::binary) << u;

    // Round j gives every student its j-th course; 97 * j keeps a student's
    // courses distinct while j * 97 < courses.
    std::string x;
    int per = s.accounts ? s.selections / s.accounts : 0;
    for (int j = 0; j < per; ++j)
        for (int k = 0; k < s.accounts; ++k)
            x += std::to_string(account_number(k)) + "\n" + std::to_string(1 + (k * 31 + j * 97) % s.courses) + "\n";
    std::ofstream(dir + "/choise.txt", std::ios::binary) << x;
}
