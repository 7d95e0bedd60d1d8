// Splitting a loaded data file into its words.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Words (runs of non-white bytes) found from a white-byte mask per 64-byte block, numbers of up to 8 digits in one step;
// the plain path, a byte at a time, takes longer numbers, signs and the last bytes, and the tests check one against the other.
class Words {
public:
    explicit Words(std::string_view t) : text(t) {
        blank = white_mask(0);
        starts = ~blank & ((blank << 1) | 1);
    }

    static bool white(char c) {
        unsigned u = (unsigned char)c;  // ' ', '\t', '\n', '\v', '\f', '\r'
        return u <= ' ' && ((0x100003E00ULL >> u) & 1);
    }

    // Anything but white space left.
    bool more() {
        while (!starts) {
            if (base + 64 >= text.size()) return false;
            next_block();
        }
        return true;
    }

    // The next word; false at the end.
    bool word(std::string_view &out) {
        std::size_t s, e;
        if (!peek(s, e)) return false;
        out = std::string_view(text.data() + s, e - s);
        take();
        return true;
    }

    // The next word as a decimal integer with an optional sign; false (and
    // nothing consumed) when it is not one or does not fit an int.
    bool number(int &out) {
        std::size_t s, e;
        if (!peek(s, e) || !(number_at_once(s, e, out) || number_by_bytes(s, e, out))) return false;
        take();
        return true;
    }

private:
    static constexpr std::uint64_t ones = 0x0101010101010101ULL;
    static_assert(std::endian::native == std::endian::little, "the eight-byte reads are little-endian");

    std::string_view text;
    std::size_t base = 0;      // the block of 64 bytes in hand
    std::uint64_t blank = 0;   // its white bytes (bytes past the end count as white)
    std::uint64_t starts = 0;  // the starts of its words not yet taken

    void next_block() {
        std::uint64_t before = blank >> 63;
        base += 64;
        blank = white_mask(base);
        starts = ~blank & ((blank << 1) | before);
    }

    // The bounds of the next word, which stays untaken.
    bool peek(std::size_t &s, std::size_t &e) {
        if (!more()) return false;
        s = base + (std::size_t)std::countr_zero(starts);
        std::uint64_t after = blank & -(starts & -starts);  // white bytes from the word on
        e = after ? base + (std::size_t)std::countr_zero(after) : far_end();
        return true;
    }

    // The end of a word that runs past its block.
    std::size_t far_end() const {
        for (std::size_t b = base + 64;; b += 64)
            if (std::uint64_t m = white_mask(b)) return b + (std::size_t)std::countr_zero(m);
    }

    void take() { starts &= starts - 1; }

    // The number in [s, e) when it is one to eight digits, read at once: a
    // byte is a digit when it is 0..9 after taking '0' away, and eight digits
    // always fit.
    bool number_at_once(std::size_t s, std::size_t e, int &out) const {
        std::size_t len = e - s;
        if (len > 8 || s + 8 > text.size()) return false;
        std::uint64_t d = load8(s) - ones * '0', keep = ~0ULL >> (64 - 8 * len);
        if ((d | (d + ones * 0x76)) & keep & ones * 0x80) return false;
        out = (int)eight_digits(d << (64 - 8 * len));
        return true;
    }

    // The number in [s, e) a byte at a time: sign, leading zeros, at most
    // ten significant digits, and the range of an int.
    bool number_by_bytes(std::size_t s, std::size_t e, int &out) const {
        std::size_t i = s;
        bool minus = false;
        if (text[i] == '-' || text[i] == '+') minus = text[i++] == '-';
        std::size_t digits = i;
        while (i < e && text[i] == '0') ++i;
        std::size_t first = i;
        unsigned long long v = 0;
        for (unsigned d; i < e && (d = (unsigned char)text[i] - '0') < 10; ++i) v = v * 10 + d;
        if (i == digits || i != e || i - first > 10) return false;
        if (v > (minus ? 2147483648ULL : 2147483647ULL)) return false;
        out = minus ? (int)-(long long)v : (int)v;
        return true;
    }

    // Bit i set when byte b + i is white or past the end.
    std::uint64_t white_mask(std::size_t b) const {
        const char *p = text.data() + b;
        char pad[64];
        if (b + 64 > text.size()) {
            std::size_t have = b < text.size() ? text.size() - b : 0;
            std::memset(pad, ' ', 64);
            if (have) std::memcpy(pad, p, have);
            p = pad;
        }
        std::uint64_t m = 0;
#ifdef __SSE2__
        for (int i = 0; i < 4; ++i) {
            __m128i v = _mm_loadu_si128((const __m128i *)(p + 16 * i));
            __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('\t'));  // '\t'..'\r' become 0..4
            __m128i w = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                     _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(4)), t));
            m |= (std::uint64_t)(unsigned)_mm_movemask_epi8(w) << (16 * i);
        }
#else
        for (int i = 0; i < 64; ++i) m |= (std::uint64_t)white(p[i]) << i;
#endif
        return m;
    }

    // Eight bytes from `at`, the first of them in the low byte.
    std::uint64_t load8(std::size_t at) const {
        std::uint64_t x;
        std::memcpy(&x, text.data() + at, 8);
        return x;
    }

    // The value of eight digit values 0..9, the first (most significant) in
    // the low byte: pairs, then fours, then all eight, by multiplication.
    static std::uint32_t eight_digits(std::uint64_t v) {
        v = v * 10 + (v >> 8);
        return (std::uint32_t)((((v & 0x000000ff000000ffULL) * (100 + (1000000ULL << 32))) +
                                (((v >> 16) & 0x000000ff000000ffULL) * (1 + (10000ULL << 32)))) >> 32);
    }
};
