#include "settings/sha512crypt.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <cstring>

namespace {

using Digest = std::string;  // 64 bytes

Digest sha512(const std::string &data) {
    static BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA512_ALGORITHM, nullptr, 0);
        return a;
    }();
    Digest d(64, '\0');
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!alg || BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) != 0) return std::string();
    BCryptHashData(hash, (PUCHAR)data.data(), (ULONG)data.size(), 0);
    BCryptFinishHash(hash, (PUCHAR)d.data(), 64, 0);
    BCryptDestroyHash(hash);
    return d;
}

// n bytes of `d` repeated.
std::string repeat_to(const Digest &d, std::size_t n) {
    std::string s;
    while (s.size() + 64 <= n) s += d;
    return s + d.substr(0, n - s.size());
}

}  // namespace

std::string sha512_crypt(const std::string &key, const std::string &setting) {
    if (setting.compare(0, 3, "$6$") != 0) return "*0";
    std::string rest = setting.substr(3);
    long rounds = 5000;
    bool custom = false;
    if (rest.compare(0, 7, "rounds=") == 0) {
        char *end = nullptr;
        unsigned long long r = std::strtoull(rest.c_str() + 7, &end, 10);
        if (end == rest.c_str() + 7 || *end != '$') return "*0";
        rounds = r < 1000 ? 1000 : r > 999999999 ? 999999999 : (long)r;
        custom = true;
        rest = end + 1;
    }
    std::string salt = rest.substr(0, std::min(rest.find('$'), std::size_t(16)));

    Digest b = sha512(key + salt + key);
    std::string a = key + salt + repeat_to(b, key.size());
    for (std::size_t n = key.size(); n > 0; n >>= 1) a += (n & 1) ? b : key;
    Digest alt = sha512(a);

    std::string dp;
    for (std::size_t i = 0; i < key.size(); ++i) dp += key;
    std::string p = repeat_to(sha512(dp), key.size());
    std::string ds;
    for (int i = 0; i < 16 + (unsigned char)alt[0]; ++i) ds += salt;
    std::string s = sha512(ds).substr(0, salt.size());

    for (long i = 0; i < rounds; ++i) {
        std::string c = (i & 1) ? p : alt;
        if (i % 3) c += s;
        if (i % 7) c += p;
        c += (i & 1) ? alt : p;
        alt = sha512(c);
    }

    static const char b64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out = "$6$" + (custom ? "rounds=" + std::to_string(rounds) + "$" : std::string()) + salt + "$";
    auto digest = [&](int i) { return i < 0 ? 0u : (unsigned)(unsigned char)alt[i]; };
    auto put = [&](int b2, int b1, int b0, int n) {
        unsigned w = digest(b2) << 16 | digest(b1) << 8 | digest(b0);
        while (n-- > 0) {
            out += b64[w & 0x3f];
            w >>= 6;
        }
    };
    // The digest's bytes in threes, in the algorithm's order, then the last.
    for (int k = 0; k < 21; ++k) {
        int x = k, y = k + 21, z = k + 42;
        if (k % 3 == 0) put(x, y, z, 4);
        if (k % 3 == 1) put(y, z, x, 4);
        if (k % 3 == 2) put(z, x, y, 4);
    }
    put(-1, -1, 63, 2);
    return out;
}
