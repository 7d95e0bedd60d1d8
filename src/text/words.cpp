// The scans behind Words and the selection store, one kind per instruction
// set, and the choice among them.
#include "text/words.h"

#include <algorithm>
#include <array>
#include <charconv>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#define QXM_X86 1
#include <immintrin.h>
#endif

namespace {

// Bit i set when bits 0..i of m hold an odd number of ones (written out:
// a loop here is not unrolled at -O2).
inline std::uint64_t shifted_prefix_xor(std::uint64_t m) {
    m ^= m << 1;
    m ^= m << 2;
    m ^= m << 4;
    m ^= m << 8;
    m ^= m << 16;
    return m ^ m << 32;
}

// The value of the word of one to eight digits at p, from the eight bytes
// there: it ends at its first byte that is not a digit, or after eight.
inline int value_at(const char *p) {
    std::uint64_t d;
    std::memcpy(&d, p, 8);
    d -= byte_ones * '0';
    const int ninth = std::countr_zero(non_digits(d)) & ~7;
    return (int)eight_digits(d << ((64 - ninth) & 63));
}

// What each kind computes for a block of 64 bytes at p: a mask with bit i
// set when byte i is white, a digit, or the byte c; and prefix_xor.
struct Bytes {
    static std::uint64_t white(const char *p) {
        std::uint64_t m = 0;
        for (int i = 0; i < 64; ++i) m |= (std::uint64_t)Words::white(p[i]) << i;
        return m;
    }
    static std::uint64_t digits(const char *p) {
        std::uint64_t m = 0;
        for (int i = 0; i < 64; ++i) m |= (std::uint64_t)((unsigned)(p[i] - '0') < 10) << i;
        return m;
    }
    static std::uint64_t equal(const char *p, char c) {
        std::uint64_t m = 0;
        for (int i = 0; i < 64; ++i) m |= (std::uint64_t)(p[i] == c) << i;
        return m;
    }
    static std::uint64_t other(const char *p) { return ~(white(p) | digits(p)); }
    // Bit i set when the number of `len` digits at i may end in
    // `before_last` (unless len is 1) and `last`.
    struct Tail {
        char digit[3];
        std::size_t n;
        Tail(const char *tail, std::size_t count) : n(count) { std::memcpy(digit, tail, n); }
    };
    static std::uint64_t ends_with(const Tail &t, const char *q) {
        std::uint64_t m = ~0ULL;
        for (std::size_t i = 0; i < t.n; ++i) m &= equal(q + i, t.digit[i]);
        return m;
    }
    static std::uint64_t prefix_xor(std::uint64_t m) { return shifted_prefix_xor(m); }
    // The values of the words at the offsets in [q, end), in their place.
    static void values(const char *text, int *q, int *end) {
        for (; q < end; ++q) *q = value_at(text + *q);
    }
};

#ifdef QXM_X86
// A byte is white when it is ' ', or '\t'..'\r' (0..4 once '\t' is taken
// away, which min_epu8 with 4 leaves as it is); a digit when it is 0..9
// once '0' is taken away.
struct Sse2 {
    template <class Test>
    __attribute__((target("sse2"))) static std::uint64_t each(const char *p, Test test) {
        std::uint64_t m = 0;
        for (int i = 0; i < 4; ++i)
            m |= (std::uint64_t)(unsigned)_mm_movemask_epi8(test(_mm_loadu_si128((const __m128i *)(p + 16 * i)))) << (16 * i);
        return m;
    }
    __attribute__((target("sse2"))) static std::uint64_t white(const char *p) {
        return each(p, [](__m128i v) {
            __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
            return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(4)), t));
        });
    }
    __attribute__((target("sse2"))) static std::uint64_t digits(const char *p) {
        return each(p, [](__m128i v) {
            __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('0'));
            return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t);
        });
    }
    __attribute__((target("sse2"))) static std::uint64_t equal(const char *p, char c) {
        return each(p, [c](__m128i v) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); });
    }
    static std::uint64_t other(const char *p) { return ~(white(p) | digits(p)); }
    using Tail = Bytes::Tail;
    static std::uint64_t ends_with(const Tail &t, const char *q) {
        std::uint64_t m = ~0ULL;
        for (std::size_t i = 0; i < t.n; ++i) m &= equal(q + i, t.digit[i]);
        return m;
    }
    static std::uint64_t prefix_xor(std::uint64_t m) { return shifted_prefix_xor(m); }
    static void values(const char *text, int *q, int *end) { Bytes::values(text, q, end); }
};

#define QXM_AVX2 __attribute__((target("avx2,pclmul")))
struct Avx2 {
    QXM_AVX2 static __m256i at(const char *p) { return _mm256_loadu_si256((const __m256i *)p); }
    QXM_AVX2 static std::uint64_t bits(__m256i lo, __m256i hi) {
        return (std::uint64_t)(unsigned)_mm256_movemask_epi8(lo) | (std::uint64_t)(unsigned)_mm256_movemask_epi8(hi) << 32;
    }
    // A byte is white when the white byte of its low four bits (if any)
    // is the byte itself: a byte of 0x80 or more looks up 0, never itself.
    QXM_AVX2 static __m256i white32(__m256i v) {
        const __m256i by_low = _mm256_setr_epi8(' ', -1, -1, -1, -1, -1, -1, -1, -1, '\t', '\n', '\v', '\f', '\r', -1, -1,
                                                ' ', -1, -1, -1, -1, -1, -1, -1, -1, '\t', '\n', '\v', '\f', '\r', -1, -1);
        return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(by_low, v), v);
    }
    QXM_AVX2 static __m256i digits32(__m256i v) {
        __m256i t = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
        return _mm256_cmpeq_epi8(_mm256_min_epu8(t, _mm256_set1_epi8(9)), t);
    }
    QXM_AVX2 static std::uint64_t white(const char *p) { return bits(white32(at(p)), white32(at(p + 32))); }
    QXM_AVX2 static std::uint64_t digits(const char *p) { return bits(digits32(at(p)), digits32(at(p + 32))); }
    QXM_AVX2 static std::uint64_t equal(const char *p, char c) {
        __m256i b = _mm256_set1_epi8(c);
        return bits(_mm256_cmpeq_epi8(at(p), b), _mm256_cmpeq_epi8(at(p + 32), b));
    }
    QXM_AVX2 static std::uint64_t other(const char *p) {
        __m256i lo = at(p), hi = at(p + 32);
        return ~bits(_mm256_or_si256(white32(lo), digits32(lo)), _mm256_or_si256(white32(hi), digits32(hi)));
    }
    // The key's last digits (up to three), each in every byte.
    struct Tail {
        __m256i digit[3];
        std::size_t n;
        QXM_AVX2 Tail(const char *tail, std::size_t count) : n(count) {
            for (std::size_t i = 0; i < 3; ++i) digit[i] = _mm256_set1_epi8(i < n ? tail[i] : 0);
        }
    };
    QXM_AVX2 static __m256i ends32(const Tail &t, const char *q) {
        __m256i m = _mm256_cmpeq_epi8(at(q), t.digit[0]);
        if (t.n > 1) m = _mm256_and_si256(m, _mm256_cmpeq_epi8(at(q + 1), t.digit[1]));
        if (t.n > 2) m = _mm256_and_si256(m, _mm256_cmpeq_epi8(at(q + 2), t.digit[2]));
        return m;
    }
    // Bit i set when the word of the key's length at i may end in its last digits.
    QXM_AVX2 static std::uint64_t ends_with(const Tail &t, const char *q) { return bits(ends32(t, q), ends32(t, q + 32)); }
    // One carry-less multiplication by all ones.
    QXM_AVX2 static std::uint64_t prefix_xor(std::uint64_t m) {
        return (std::uint64_t)_mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, (long long)m), _mm_set1_epi8(-1), 0));
    }
    // Four words at a time, one in each 64-bit lane: the digits before the
    // first byte that is not one are kept (its lowest bit, less one, masks
    // them), counted by a sum of bytes and moved to the top of the lane, then
    // joined in pairs, fours and eights by multiply-adds.
    QXM_AVX2 static void values(const char *text, int *q, int *end) {
        const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi64x(1), tens = _mm256_set1_epi16(0x010a);
        for (; end - q >= 4; q += 4) {
            std::uint64_t e[4];
            for (int i = 0; i < 4; ++i) std::memcpy(&e[i], text + q[i], 8);
            __m256i d = _mm256_sub_epi8(_mm256_setr_epi64x((long long)e[0], (long long)e[1], (long long)e[2], (long long)e[3]),
                                        _mm256_set1_epi8('0'));
            __m256i other = _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d), _mm256_set1_epi8(-1));
            __m256i keep = _mm256_sub_epi64(_mm256_and_si256(other, _mm256_sub_epi64(zero, other)), one);
            __m256i len = _mm256_sad_epu8(_mm256_and_si256(keep, _mm256_set1_epi8(1)), zero);
            __m256i v = _mm256_sllv_epi64(_mm256_and_si256(d, keep), _mm256_slli_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(8), len), 3));
            v = _mm256_madd_epi16(_mm256_maddubs_epi16(v, tens), _mm256_set1_epi32(0x00010064));
            v = _mm256_madd_epi16(_mm256_packus_epi32(v, v), _mm256_set1_epi32(0x00012710));
            _mm_storeu_si128((__m128i *)q, _mm256_castsi256_si128(_mm256_permute4x64_epi64(v, 0x08)));
        }
        Bytes::values(text, q, end);
    }
};

// Avx2::white32's table, once in each lane of 16 bytes of 64.
constexpr std::array<char, 64> white_by_low = [] {
    const char row[16] = {' ', -1, -1, -1, -1, -1, -1, -1, -1, '\t', '\n', '\v', '\f', '\r', -1, -1};
    std::array<char, 64> b{};
    for (int i = 0; i < 64; ++i) b[(std::size_t)i] = row[i % 16];
    return b;
}();

// Every test of a block in one instruction, straight into a mask of 64 bits.
#define QXM_AVX512 __attribute__((target("avx512f,avx512bw,avx2,pclmul")))
struct Avx512 {
    QXM_AVX512 static __m512i at(const char *p) { return _mm512_loadu_si512((const void *)p); }
    QXM_AVX512 static std::uint64_t white(const char *p) {
        const __m512i by_low = at(white_by_low.data()), v = at(p);
        return _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(by_low, v), v);
    }
    QXM_AVX512 static std::uint64_t digits(const char *p) {
        return _mm512_cmplt_epu8_mask(_mm512_sub_epi8(at(p), _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
    }
    QXM_AVX512 static std::uint64_t equal(const char *p, char c) { return _mm512_cmpeq_epi8_mask(at(p), _mm512_set1_epi8(c)); }
    QXM_AVX512 static std::uint64_t other(const char *p) { return ~(white(p) | digits(p)); }
    struct Tail {
        __m512i digit[3];
        std::size_t n;
        QXM_AVX512 Tail(const char *tail, std::size_t count) : n(count) {
            for (std::size_t i = 0; i < 3; ++i) digit[i] = _mm512_set1_epi8(i < n ? tail[i] : 0);
        }
    };
    QXM_AVX512 static std::uint64_t ends_with(const Tail &t, const char *q) {
        std::uint64_t m = _mm512_cmpeq_epi8_mask(at(q), t.digit[0]);
        if (t.n > 1) m &= _mm512_cmpeq_epi8_mask(at(q + 1), t.digit[1]);
        if (t.n > 2) m &= _mm512_cmpeq_epi8_mask(at(q + 2), t.digit[2]);
        return m;
    }
    QXM_AVX512 static std::uint64_t prefix_xor(std::uint64_t m) { return Avx2::prefix_xor(m); }
    QXM_AVX512 static void values(const char *text, int *q, int *end) { Avx2::values(text, q, end); }
};
#endif

template <class K>
inline void white_masks(const char *p, std::size_t blocks, std::uint64_t *out) {
    for (std::size_t k = 0; k < blocks; ++k, p += 64) out[k] = K::white(p);
}


// m (of one block) shifted down by s bits, its top filled from the next block's.
inline std::uint64_t down(std::uint64_t m, std::uint64_t next, std::size_t s) {
    return s ? m >> s | next << (64 - s) : m;
}

// The ninth bytes of words of nine bytes or more in a block with white
// mask w, built from runs of 2, 4 and 8 non-white bytes; `scan` carries the
// runs from one block to the next.
inline std::uint64_t ninth_bytes(std::uint64_t w, PairsScan &scan) {
    std::uint64_t r1 = ~w, r2 = r1 & (r1 << 1 | scan.word1 >> 63), r4 = r2 & (r2 << 2 | scan.word2 >> 62);
    std::uint64_t r8 = r4 & (r4 << 4 | scan.word4 >> 60), ninth = r8 & (r1 << 8 | scan.word1 >> 56);
    scan.word1 = r1, scan.word2 = r2, scan.word4 = r4;
    return ninth;
}

// A block at a time: the starts of words, and of them the ones that may be
// the key (its last two digits in place and a white byte after it) or a
// number with a leading zero. Only in a block that has such a start is it
// worked out which starts begin a pair (an even count of words before
// them); elsewhere the count is carried on by its parity alone. Each
// candidate is then compared whole, and only the pairs found are read as
// numbers. The white mask of the block after is taken one step ahead, for
// what lies past a block's end.
template <class K>
inline bool pairs_of(const char *text, std::size_t size, int key, std::vector<int> &seconds, PairsScan &scan,
                     std::vector<std::size_t> *at_out) {
    if (key < 0) return false;
    char k[16] = {};
    const std::size_t len = (std::size_t)(std::to_chars(k, k + sizeof k, key).ptr - k);
    std::uint64_t k8, keep8 = len >= 8 ? ~0ULL : (1ULL << (8 * len)) - 1;
    std::memcpy(&k8, k, 8);
    const char *end = text + size;
    // The second number of a pair found, read from `s` on; false when the
    // piece ends first.
    auto second_from = [&](const char *s) {
        while (s < end && Words::white(*s)) ++s;
        if (s == end) return false;
        // Up to eight digits once its block is checked; until then (it may
        // lie in a later block) anything, and the piece is dropped if so.
        unsigned v = 0;
        for (; !Words::white(*s); ++s) v = v * 10 + (unsigned)(*s - '0');
        seconds.push_back((int)v);
        return true;
    };
    // The key's last two digits pick its candidates (numbers given in
    // order share their first ones); a one-digit key has its last alone.
    const std::size_t tail_len = len < 3 ? len : 3;
    const typename K::Tail tail(k + len - tail_len, tail_len);
    PairsScan s = scan;  // (a copy the compiler keeps in registers)
    // (A piece that is not plain is dropped whole, so its digits are checked below.)
    s.second = s.second && !second_from(text);
    std::uint64_t w = K::white(text);
    for (std::size_t base = 0; base < size; base += 64) {
        const char *p = text + base;
        const std::uint64_t next = K::white(p + 64);  // within the spaces after the piece at its end
        if (K::other(p) | ninth_bytes(w, s)) return false;
        const std::uint64_t starts = ~w & (w << 1 | s.after_white);
        s.after_white = w >> 63;
        const std::uint64_t zeros = starts & K::equal(p, '0') & ~down(w, next, 1);
        const std::uint64_t maybe = starts & K::ends_with(tail, p + len - tail_len) & down(w, next, len);
        if (zeros | maybe) {
            const std::uint64_t firsts = starts & (K::prefix_xor(starts) ^ (0 - s.odd));
            // A first number with a leading zero might be the key written otherwise.
            if (firsts & zeros) return false;
            for (std::uint64_t m = firsts & maybe; m; m &= m - 1) {
                const char *at = p + std::countr_zero(m);
                std::uint64_t a8;
                std::memcpy(&a8, at, 8);
                bool same = len <= 8 ? ((a8 ^ k8) & keep8) == 0 : std::memcmp(at, k, len) == 0;
                if (!same) continue;
                if (at_out) at_out->push_back((std::size_t)(at - text));
                if (!second_from(at + len)) s.second = true;
            }
        }
        s.odd ^= (std::uint64_t)std::popcount(starts) & 1;
        w = next;
    }
    scan = s;
    return true;
}

// First where each word starts, then their values. The starts of a block
// are listed eight at a time, past its last one into room that the next
// block's overwrite, so the loops branch alike from block to block. Whether
// the blocks are plain is told at the end.
template <class K>
inline long numbers(const char *text, std::size_t blocks, PairsScan &scan, int *out) {
    PairsScan s = scan;
    int *o = out;
    std::uint64_t bad = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
        const char *p = text + 64 * k;
        const std::uint64_t w = K::white(p);
        bad |= ~(w | K::digits(p)) | ninth_bytes(w, s);
        std::uint64_t starts = ~w & (w << 1 | s.after_white);
        s.after_white = w >> 63;
        const int count = std::popcount(starts), at = (int)(64 * k);
        for (int i = 0; i < count; i += 8)  // (a block holds 32 words at most)
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j, starts &= starts - 1) o[i + j] = at + std::countr_zero(starts);
        o += count;
    }
    K::values(text, out, o);
    scan = s;
    return bad ? -1 : (long)(o - out);
}

// A block at a time: the white bytes are line ends alone, never two in a
// row nor one first, a CR always before an LF (CR LF) and no LF without it,
// no number starts with 0 unless it is 0, and the text ends with a line end.
template <class K>
inline bool as_written(const char *text, std::size_t size, bool crlf) {
    if (size == 0) return true;
    if (text[size - 1] != '\n' || Words::white(text[0])) return false;
    std::uint64_t before_white = 0, before_cr = 0;  // the last byte of the block before
    std::uint64_t w = K::white(text), n = K::equal(text, '\n');
    for (std::size_t base = 0; base < size; base += 64) {
        const char *p = text + base;
        const std::uint64_t nw = K::white(p + 64), nn = K::equal(p + 64, '\n');
        std::uint64_t cr = crlf ? K::equal(p, '\r') : 0, ends = crlf ? n | cr : n;
        std::uint64_t inside = base + 64 <= size ? ~0ULL : (1ULL << (size - base)) - 1;  // the spaces after are white
        if ((w ^ ends) & inside) return false;
        if (crlf && (cr & ~down(n, nn, 1))) return false;                     // CR, then LF
        if (crlf && (n & ~(cr << 1 | before_cr))) return false;              // LF after CR
        std::uint64_t line = crlf ? cr : n;                                  // where each line end starts
        if (line & (w << 1 | before_white) & inside) return false;          // no white before it
        std::uint64_t starts = ~w & (w << 1 | before_white | (base == 0));
        if (starts & K::equal(p, '0') & ~down(w, nw, 1)) return false;      // no leading zero
        before_white = w >> 63;
        before_cr = cr >> 63;
        w = nw;
        n = nn;
    }
    return true;
}

#ifdef QXM_X86
__attribute__((target("avx2,pclmul"), flatten)) void white_masks_avx2(const char *p, std::size_t blocks, std::uint64_t *out) {
    white_masks<Avx2>(p, blocks, out);
}
__attribute__((target("avx2,pclmul"), flatten)) bool pairs_of_avx2(const char *t, std::size_t n, int key, std::vector<int> &s,
                                                                   PairsScan &scan, std::vector<std::size_t> *at) {
    return pairs_of<Avx2>(t, n, key, s, scan, at);
}
__attribute__((target("avx2,pclmul"), flatten)) bool as_written_avx2(const char *t, std::size_t n, bool crlf) {
    return as_written<Avx2>(t, n, crlf);
}
__attribute__((target("avx2,pclmul"), flatten)) long numbers_avx2(const char *t, std::size_t blocks, PairsScan &scan, int *out) {
    return numbers<Avx2>(t, blocks, scan, out);
}
#define QXM_AVX512_FLAT __attribute__((target("avx512f,avx512bw,avx2,pclmul"), flatten))
QXM_AVX512_FLAT void white_masks_avx512(const char *p, std::size_t blocks, std::uint64_t *out) { white_masks<Avx512>(p, blocks, out); }
QXM_AVX512_FLAT bool pairs_of_avx512(const char *t, std::size_t n, int key, std::vector<int> &s, PairsScan &scan,
                                     std::vector<std::size_t> *at) {
    return pairs_of<Avx512>(t, n, key, s, scan, at);
}
QXM_AVX512_FLAT bool as_written_avx512(const char *t, std::size_t n, bool crlf) { return as_written<Avx512>(t, n, crlf); }
QXM_AVX512_FLAT long numbers_avx512(const char *t, std::size_t blocks, PairsScan &scan, int *out) {
    return numbers<Avx512>(t, blocks, scan, out);
}
__attribute__((flatten)) void white_masks_sse2(const char *p, std::size_t blocks, std::uint64_t *out) {
    white_masks<Sse2>(p, blocks, out);
}
__attribute__((flatten)) bool pairs_of_sse2(const char *t, std::size_t n, int key, std::vector<int> &s, PairsScan &scan,
                                            std::vector<std::size_t> *at) {
    return pairs_of<Sse2>(t, n, key, s, scan, at);
}
__attribute__((flatten)) bool as_written_sse2(const char *t, std::size_t n, bool crlf) { return as_written<Sse2>(t, n, crlf); }
__attribute__((flatten)) long numbers_sse2(const char *t, std::size_t blocks, PairsScan &scan, int *out) {
    return numbers<Sse2>(t, blocks, scan, out);
}
#endif
void white_masks_bytes(const char *p, std::size_t blocks, std::uint64_t *out) { white_masks<Bytes>(p, blocks, out); }
bool pairs_of_bytes(const char *t, std::size_t n, int key, std::vector<int> &s, PairsScan &scan,
                    std::vector<std::size_t> *at) {
    return pairs_of<Bytes>(t, n, key, s, scan, at);
}
bool as_written_bytes(const char *t, std::size_t n, bool crlf) { return as_written<Bytes>(t, n, crlf); }
long numbers_bytes(const char *t, std::size_t blocks, PairsScan &scan, int *out) { return numbers<Bytes>(t, blocks, scan, out); }

const Isa all_isas[] = {
#ifdef QXM_X86
    {"avx512", white_masks_avx512, pairs_of_avx512, as_written_avx512, numbers_avx512},
    {"avx2", white_masks_avx2, pairs_of_avx2, as_written_avx2, numbers_avx2},
    {"sse2", white_masks_sse2, pairs_of_sse2, as_written_sse2, numbers_sse2},
#endif
    {"bytes", white_masks_bytes, pairs_of_bytes, as_written_bytes, numbers_bytes},
};

bool cpu_has(const Isa &k) {
    const std::string_view name = k.name;
#ifdef QXM_X86
    __builtin_cpu_init();
    if (name == "avx512")
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2") &&
               __builtin_cpu_supports("pclmul");
    if (name == "avx2") return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
    if (name == "sse2") return __builtin_cpu_supports("sse2");
#endif
    return name == "bytes";
}

const Isa *chosen = nullptr;

}  // namespace

std::vector<const Isa *> usable_isas() {
    std::vector<const Isa *> usable;
    for (const Isa &k : all_isas)
        if (cpu_has(k)) usable.push_back(&k);
    return usable;
}

const Isa &isa() {
    if (!chosen) chosen = usable_isas().front();
    return *chosen;
}

void use_isa(const Isa &kind) { chosen = &kind; }
