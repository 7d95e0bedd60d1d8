// SHA-512-crypt ("$6$"), for the platforms without crypt(3), on the
// platform's own SHA-512. Follows the published SHA-crypt algorithm.
#pragma once
#include <string>

// The hash of `password` under `setting` ("$6$[rounds=N$]salt[$...]"), as
// crypt(3) gives it; "*0" for a setting that is not a SHA-512 one.
std::string sha512_crypt(const std::string &password, const std::string &setting);
