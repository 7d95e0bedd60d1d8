// libFuzzer target: the index look-up on untrusted bytes. The input gives
// the records of a data file (a key and a size each) and then changes to
// the index that index_bytes makes of them: bytes changed at places, the
// index cut short, and the header's checksum made to match again or not.
// A look-up must never read past the index's bounds (the sanitizers tell),
// must give spans inside the data file in file order, and on an index left
// as made must give exactly each key's records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "store/files_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const std::size_t records = data[0] % 64;
    std::size_t i = 1;
    std::vector<Keyed> made;
    std::map<int, std::vector<Span>> truth;
    std::uint32_t at = 0;
    for (std::size_t r = 0; r < records && i + 1 < size; ++r, i += 2) {
        const int key = data[i] % 16 - 2;  // a few keys, some negative
        const Span s{at, 1u + data[i + 1] % 32};
        made.push_back({key, s});
        truth[key].push_back(s);
        at += s.size;
    }
    Version v;
    v.stamp.key[0] = 3, v.stamp.key[1] = 4, v.stamp.key[2] = at, v.stamp.key[3] = 1000, v.stamp.key[4] = 1000;
    v.changes = 9;
    FileStamp own = v.stamp;
    own.key[3] = 2000;  // written after the data file's last change
    std::string bytes = index_bytes(v, made);
    bool changed = false;
    // The rest: (place, xor) pairs; a place of 0xffff cuts the index there
    // instead; an odd count of bytes left over seals the header.
    for (; i + 2 < size; i += 3) {
        const std::size_t place = (std::size_t)data[i] | (std::size_t)data[i + 1] << 8;
        if (place == 0xffff) {
            bytes.resize(bytes.size() / 2);
        } else if (!bytes.empty()) {
            bytes[place % bytes.size()] ^= (char)data[i + 2];
        }
        changed = true;
    }
    if (i < size && (data[i] & 1)) index_seal(bytes);
    for (int key = -3; key < 15; ++key) {
        std::vector<Keyed> found;
        const bool ok = index_find_in(bytes, own, v, {key}, found);
        if (!changed && !ok) std::abort();
        if (!ok) continue;
        std::uint64_t end = 0;
        std::vector<Span> spans;
        for (const Keyed &k : found) {
            if (k.key != key || k.span.at < end || (std::uint64_t)k.span.at + k.span.size > at) std::abort();
            end = (std::uint64_t)k.span.at + k.span.size;
            spans.push_back(k.span);
        }
        if (!changed && spans != truth[key]) std::abort();
    }
    // The same index for a file that has changed since is never used.
    Version later = v;
    later.stamp.key[3] = 1500;
    std::vector<Keyed> found;
    if (index_find_in(bytes, own, later, {0}, found)) std::abort();
    Version racy = v;
    racy.stamp.key[3] = own.key[3];
    if (index_find_in(bytes, own, racy, {0}, found)) std::abort();
    return 0;
}
