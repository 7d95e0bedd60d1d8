// What a typed field may hold, and the value of a number field: shared by
// the screens that check what is typed and the stores that look it up.
#pragma once
#include <string>

bool number_field(const std::string &a);  // 1 to 9 digits
int bianhua(const std::string &a);        // a number field's value
bool date_field(const std::string &a);    // dddd.dd, a month up to 12
bool one_token(const std::string &a);     // non-empty, no blank or tab
bool not_empty(const std::string &a);
std::string to_decimal(int v);
