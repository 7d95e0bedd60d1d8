#include "files/text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {
constexpr std::array<char, Text::pad> all_spaces() {
    std::array<char, Text::pad> a{};
    for (char &c : a) c = ' ';
    return a;
}
}  // namespace
const std::array<char, Text::pad> Text::spaces = all_spaces();

Text::~Text() { release(); }

void Text::release() {
    std::free(block);
    block = nullptr;
    bytes = nullptr;
    used = room = 0;
}

void Text::swap(Text &o) noexcept {
    std::swap(bytes, o.bytes);
    std::swap(block, o.block);
    std::swap(used, o.used);
    std::swap(room, o.room);
}

bool Text::reserve(std::size_t n) {
    if (n <= room) return true;
    std::size_t want = (n + n / 8 + 4096 + 63) & ~(std::size_t)63;  // headroom for appends
    void *b = std::malloc(want + pad + 63);
    if (!b) return false;
    char *aligned = (char *)(((std::uintptr_t)b + 63) & ~(std::uintptr_t)63);
    if (used) std::memcpy(aligned, bytes, used);
    std::size_t keep = used;
    release();
    block = b;
    bytes = aligned;
    room = want;
    resize(keep);
    return true;
}

void Text::resize(std::size_t n) {
    used = n;
    if (bytes) std::memset(bytes + n, ' ', pad);
}

bool Text::assign(std::string_view s) {
    clear();
    return append(s);
}

bool Text::append(std::string_view s) {
    if (!reserve(used + s.size())) return false;
    if (!s.empty()) std::memcpy(bytes + used, s.data(), s.size());
    resize(used + s.size());
    return true;
}
