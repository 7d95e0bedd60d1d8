// libFuzzer target: every kind of block scan this CPU runs against the one
// a byte at a time, on the same input. The first bytes pick a key and where
// the text is cut into pieces; the rest is the text. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "files/text.h"
#include "store/store.h"
#include "text/words.h"

namespace {

struct Pairs {
    bool plain = true;
    std::vector<int> seconds;
    std::vector<std::size_t> at;
    PairsScan scan;
    bool operator==(const Pairs &o) const {
        return plain == o.plain && (!plain || (seconds == o.seconds && at == o.at && scan.odd == o.scan.odd &&
                                               scan.after_white == o.scan.after_white && scan.second == o.scan.second));
    }
};

// The pairs of `key` in `text`, read in pieces of about `step` bytes cut
// after a white byte, as a file is read.
Pairs pairs(const Isa &kind, std::string_view text, int key, std::size_t step) {
    Pairs r;
    std::size_t base = 0;
    for (std::size_t from = 0; from < text.size() && r.plain;) {
        std::size_t cut = std::min(text.size(), from + step);
        while (cut < text.size() && !Words::white(text[cut - 1])) ++cut;
        Text piece(text.substr(from, cut - from));
        std::vector<std::size_t> at;
        r.plain = kind.pairs_of(piece.data(), piece.size(), key, r.seconds, r.scan, &at);
        for (std::size_t a : at) r.at.push_back(base + a);
        base += cut - from;
        from = cut;
    }
    return r;
}

std::vector<std::uint64_t> white(const Isa &kind, const Text &t) {
    std::vector<std::uint64_t> m(t.size() / 64 + 1);
    kind.white_masks(t.data(), t.size() / 64, m.data());
    return std::vector<std::uint64_t>(m.begin(), m.begin() + (long)(t.size() / 64));
}

std::pair<long, std::vector<int>> numbers(const Isa &kind, const Text &t) {
    const std::size_t blocks = (t.size() + 63) / 64;
    std::vector<int> out(blocks * 32 + 1);
    PairsScan scan;
    long n = kind.numbers(t.data(), blocks, scan, out.data());
    out.resize(n > 0 ? (std::size_t)n : 0);
    return {n, out};
}

std::vector<std::pair<int, int>> whole_list(const Isa &kind, std::string_view text, bool &whole) {
    use_isa(kind);
    whole = choise_load_text(text);
    std::vector<std::pair<int, int>> list;
    for (const CHOISE *c = H; c; c = c->N) list.emplace_back(c->zhanghao, c->num);
    return list;
}

void same(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    // A key among small numbers, numbers of the text's own length and a few large ones.
    static const int keys[8] = {0, 5, 17, 123, 100013, 99999999, 2147483647, -1};
    const int key = data[0] < 200 ? data[0] : keys[data[0] % 8];
    const std::size_t step = 1 + data[1] * 4;
    const bool crlf = data[2] & 1;
    std::string_view text(reinterpret_cast<const char *>(data) + 3, size - 3);
    const Text whole(text);
    static const std::vector<const Isa *> kinds = usable_isas();
    const Isa &bytes = *kinds.back();  // a byte at a time, always there
    const Pairs want = pairs(bytes, text, key, step);
    const auto want_white = white(bytes, whole);
    const auto want_numbers = numbers(bytes, whole);
    const bool want_written = want.plain && !want.scan.odd && bytes.as_written(whole.data(), whole.size(), crlf);
    bool want_whole;
    const auto want_list = whole_list(bytes, text, want_whole);
    for (const Isa *k : kinds) {
        same(pairs(*k, text, key, step) == want);
        same(white(*k, whole) == want_white);
        same(numbers(*k, whole) == want_numbers);
        if (want.plain && !want.scan.odd) same(k->as_written(whole.data(), whole.size(), crlf) == want_written);
        bool got_whole;
        same(whole_list(*k, text, got_whole) == want_list && got_whole == want_whole);
    }
    use_isa(*kinds.front());
    return 0;
}
