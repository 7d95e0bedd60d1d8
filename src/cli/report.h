// What the command line's reports share: how they fail, and a data file's
// GBK text as the UTF-8 they print.
#pragma once
#include <string>
#include <string_view>

// Prints "qxm: message" on stderr; returns `status`.
int fail(const std::string &message, int status);
// The status a report ends with: `status`, or 2 when what it wrote did not
// all get out (a full disk, a closed pipe), said on stderr where it can be.
int finish(int status);
// A data file's GBK text as UTF-8, a character at a time. For the report
// (`escape`) a control byte or a byte that is not GBK is written as \xNN;
// otherwise such a byte becomes U+FFFD and control bytes stay.
std::string as_utf8(std::string_view gbk, bool escape);
std::string shown(std::string_view gbk);  // as_utf8 for the report

// --check: every problem in qxm.conf and the data files; the exit status.
int check_all();
// --export DIR: the class lists as CSV; the exit status.
int export_lists(const std::string &dir);
