// A file's bytes as a load holds them.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>

// The buffer is 64-byte aligned (the system copies a file into it several
// times faster than into one at 16 mod 64), is never filled with zeros
// before a read, keeps room so that an append of a record does not move it,
// and is followed by 128 bytes that read as spaces, so that a scan by blocks
// of 64 bytes (and reads a few bytes beyond a block) needs no care at the end.
class Text {
public:
    static constexpr std::size_t pad = 128;
    Text() = default;
    Text(std::string_view s) { assign(s); }
    Text(Text &&o) noexcept { swap(o); }
    Text &operator=(Text o) noexcept {
        swap(o);
        return *this;
    }
    ~Text();

    const char *data() const { return bytes ? bytes : spaces.data(); }
    std::size_t size() const { return used; }
    bool empty() const { return used == 0; }
    std::string_view view() const { return {data(), used}; }
    operator std::string_view() const { return view(); }
    char back() const { return data()[used - 1]; }

    // Room for n bytes, keeping the first size(); false without the memory.
    bool reserve(std::size_t n);
    std::size_t capacity() const { return room; }
    char *buffer() { return bytes; }  // capacity() bytes to write into
    void resize(std::size_t n);       // n <= capacity(); the bytes after read as spaces
    void clear() { resize(0); }
    bool assign(std::string_view s);
    bool append(std::string_view s);
    void release();  // gives the memory back
    void swap(Text &o) noexcept;

private:
    static const std::array<char, pad> spaces;
    char *bytes = nullptr;   // aligned, room + pad long
    void *block = nullptr;   // what was allocated
    std::size_t used = 0, room = 0;
};
