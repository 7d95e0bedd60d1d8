// What a typed field may hold, and the value of a number field.
#include "store/fields.h"

bool number_field(const std::string &a) {
    if (a.empty() || a.size() > 9) return false;
    for (char c : a)
        if (c < '0' || c > '9') return false;
    return true;
}

int bianhua(const std::string &a) {
    int weight = 1, sum = 0;
    for (std::size_t i = 1; i < a.size(); ++i) weight *= 10;
    for (std::size_t i = 0; i < 9; ++i) {
        if (i < a.size()) sum += (a[i] - '0') * weight;
        weight /= 10;
    }
    return sum;
}

bool date_field(const std::string &a) {
    if (a.size() != 7) return false;
    auto digit = [&](int i) { return a[i] >= '0' && a[i] <= '9'; };
    if (!digit(0) || !digit(1) || !digit(2) || !digit(3) || a[4] != '.' || !digit(5) || !digit(6))
        return false;
    return (a[5] - '0') * 10 + (a[6] - '0') <= 12;
}

bool not_empty(const std::string &a) { return !a.empty(); }

bool one_token(const std::string &a) {
    return !a.empty() && a.find_first_of(" \t\n\v\f\r") == std::string::npos;
}

std::string to_decimal(int v) { return std::to_string(v); }

