// Converting text between GBK and UTF-8.
#pragma once
#include <string>

// False when a character has no place in the other encoding (or the input
// is not valid in its own); `out` then holds what could be converted.
bool gbk_to_utf8(const std::string &gbk, std::string &utf8);
bool utf8_to_gbk(const std::string &utf8, std::string &gbk);
