// Splitting a loaded data file into its words.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// The white-byte masks of blocks of 64 bytes: bit i of out[k] is set when
// byte 64k + i of p is white.
using WhiteMasks = void (*)(const char *p, std::size_t blocks, std::uint64_t *out);

// Looks through a text of pairs of numbers (the selections) for the pairs
// whose first number is `key` (0 or more) and appends their second numbers
// to `seconds`, in file order. The text comes in pieces, each ending after
// a white byte (or at the end) and followed by 128 bytes of spaces, as a
// Text is; `scan` carries what one piece leaves to the next. False when a
// piece is not plain: a byte that is neither white nor a digit, a word of
// nine digits or more, or a first number with a leading zero. The whole
// text is plain when every piece was and `scan.odd` is 0 at the end (an
// even number of words). Words reads any other text, and says where it
// stops.
struct PairsScan {
    std::uint64_t after_white = 1, odd = 0;  // before the piece: a white byte, an odd count of words
    std::uint64_t word1 = 0, word2 = 0, word4 = 0;  // the last block's runs of 1, 2 and 4 non-white bytes
    bool second = false;  // the last pair found has its second number in the next piece
};
// With `at`, the offset of each such pair's first number goes there too.
using PairsOf = bool (*)(const char *text, std::size_t size, int key, std::vector<int> &seconds, PairsScan &scan,
                         std::vector<std::size_t> *at);
// Whether a plain text of pairs is exactly as the program writes it: every
// number in plain decimal, each followed by one line end (CR LF when
// `crlf`), and nothing else. The text is followed by spaces, as a Text is.
using AsWritten = bool (*)(const char *text, std::size_t size, bool crlf);

// Reads the words of a plain text of numbers (white bytes and words of one
// to eight digits, leading zeros allowed) as numbers into `out`, in order:
// `blocks` blocks of 64 bytes from `text` on, the words that start in them
// (32 at most a block). The text goes on after them, or spaces do, for 128
// bytes; `scan` carries what one call leaves to the next (its after_white
// and runs). The count, or -1 when the blocks are not plain.
using Numbers = long (*)(const char *text, std::size_t blocks, PairsScan &scan, int *out);

// The scans by instruction set: AVX-512 (F and BW, with AVX2 and PCLMUL),
// else AVX2 (with PCLMUL), else SSE2, else a byte at a time; every kind
// gives the same answers as the one a byte at a time.
// The kind in use is chosen at the first scan from what the CPU offers, so
// one binary runs everywhere; the tests run every kind this CPU has.
struct Isa {
    const char *name;  // "avx512", "avx2", "sse2", "bytes"
    WhiteMasks white_masks;
    PairsOf pairs_of;
    AsWritten as_written;
    Numbers numbers;
};

// A one in each byte of a word of eight.
constexpr std::uint64_t byte_ones = 0x0101010101010101ULL;

// Eight bytes, the first of them in the low byte, less '0' each: the high
// bit of each byte that was not a digit (a borrow from such a byte reaches
// only the bytes after it, so the first is always found).
inline std::uint64_t non_digits(std::uint64_t less_zeros) {
    return (less_zeros | (less_zeros + byte_ones * 0x76)) & byte_ones * 0x80;
}

// The value of eight digit values 0..9, the first (most significant) in
// the low byte: pairs, then fours, then all eight, by multiplication.
inline std::uint32_t eight_digits(std::uint64_t v) {
    v = v * 10 + (v >> 8);
    return (std::uint32_t)((((v & 0x000000ff000000ffULL) * (100 + (1000000ULL << 32))) +
                            (((v >> 16) & 0x000000ff000000ffULL) * (1 + (10000ULL << 32)))) >> 32);
}
std::vector<const Isa *> usable_isas();  // best first
const Isa &isa();
void use_isa(const Isa &kind);

// Words (runs of non-white bytes) found from the white-byte masks: the
// starts and ends of the words of up to 32 blocks at a time are listed
// first, then handed out; numbers of up to 8 digits are read in one step.
// The plain path, a byte at a time, takes longer numbers, signs and the
// last bytes, and the tests check one against the other.
class Words {
public:
    explicit Words(std::string_view s) : text(s) {}

    static bool white(char c) {
        unsigned u = (unsigned char)c;  // ' ', '\t', '\n', '\v', '\f', '\r'
        return u <= ' ' && ((0x100003E00ULL >> u) & 1);
    }

    // Anything but white space left. (The three calls are inlined into the
    // loaders' loops, where a call per word would cost as much as the word.)
    [[gnu::always_inline]] bool more() { return taken < ends || list(); }

    // Where the next word starts (the text's size when none is left).
    std::size_t at() { return more() ? start[taken] : text.size(); }

    // The next word; false at the end.
    [[gnu::always_inline]] bool word(std::string_view &out) {
        if (!more()) return false;
        out = std::string_view(text.data() + start[taken], end[taken] - start[taken]);
        ++taken;
        return true;
    }

    // The next word as a decimal integer with an optional sign; false (and
    // nothing consumed) when it is not one or does not fit an int.
    [[gnu::always_inline]] bool number(int &out) {
        if (!more()) return false;
        std::size_t s = start[taken], e = end[taken];
        if (!number_at_once(s, e, out) && !number_by_bytes(s, e, out)) return false;
        ++taken;
        return true;
    }

private:
    static constexpr std::size_t chunk = 32;  // blocks listed at a time
    static_assert(std::endian::native == std::endian::little, "the eight-byte reads are little-endian");

    std::string_view text;
    std::size_t base = 0;             // the next block to list
    std::uint64_t after_white = 1;    // whether the byte before `base` is white (or the start)
    std::size_t starts = 0, ends = 0, taken = 0;  // listed starts and ends, and words handed out
    std::uint32_t start[chunk * 32 + 1], end[chunk * 32 + 1];

    // Lists the words of the next blocks; false when none is left. The
    // block at the very end (all white) ends a word that runs to the end.
    bool list() {
        if (starts > ends) start[0] = start[starts - 1];  // a word still open
        starts -= ends;
        ends = taken = 0;
        while (ends == 0) {
            if (base > text.size()) return false;
            std::uint64_t m[chunk];
            std::size_t n = 0, full = (text.size() - base) / 64;
            if (full) {
                n = full < chunk ? full : chunk;
                isa().white_masks(text.data() + base, n, m);
            } else {
                char pad[64];
                std::memset(pad, ' ', 64);
                std::memcpy(pad, text.data() + base, text.size() - base);
                isa().white_masks(pad, n = 1, m);
            }
            for (std::size_t k = 0; k < n; ++k, base += 64) {
                std::uint64_t w = m[k];
                put(start, starts, ~w & ((w << 1) | after_white));
                put(end, ends, w & ((~w << 1) | (after_white ^ 1)));
                after_white = w >> 63;
            }
        }
        return true;
    }

    // The offsets of the set bits of m, from the block at `base`.
    void put(std::uint32_t *to, std::size_t &n, std::uint64_t m) const {
        std::uint32_t *o = to + n;
        for (; m; m &= m - 1) *o++ = (std::uint32_t)(base + (std::size_t)std::countr_zero(m));
        n = (std::size_t)(o - to);
    }

    // The number in [s, e) when it is one to eight digits, read at once: a
    // byte is a digit when it is 0..9 after taking '0' away, and eight digits
    // always fit.
    [[gnu::always_inline]] bool number_at_once(std::size_t s, std::size_t e, int &out) const {
        std::size_t len = e - s;
        if (len > 8 || s + 8 > text.size()) return false;
        std::uint64_t d = load8(s) - byte_ones * '0', keep = ~0ULL >> (64 - 8 * len);
        if (non_digits(d) & keep) return false;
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

    // Eight bytes from `at`, the first of them in the low byte.
    std::uint64_t load8(std::size_t at) const {
        std::uint64_t x;
        std::memcpy(&x, text.data() + at, 8);
        return x;
    }
};
