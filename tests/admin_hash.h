// The platform's "$6$" hash of a password, as qxm.conf holds it.
#pragma once
#include <string>
#ifdef _WIN32
#include "settings/sha512crypt.h"
inline std::string admin_hash(const std::string &password, const std::string &salt) {
    return sha512_crypt(password, salt);
}
#else
#include <crypt.h>
inline std::string admin_hash(const std::string &password, const std::string &salt) {
    crypt_data data{};
    return crypt_r(password.c_str(), salt.c_str(), &data);
}
#endif
