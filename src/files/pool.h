// Storage for a store's records.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QXM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QXM_ADDRESS_SANITIZER 1
#endif
#endif

// Records handed out in blocks of one size (never filled before use) and
// kept from one load to the next: a load of a million records allocates
// nothing once the blocks exist, and the previous list is released at once.
// Under the address sanitizer the blocks are freed instead, so that a
// pointer kept from before the load is caught rather than reading another
// record.
template <class R>
class Pool {
    static_assert(std::is_trivially_destructible_v<R>, "records are dropped without a destructor");

public:
    // A record made as a copy of `r`; the storage is never filled first.
    R *make(const R &r) {
        if (next == limit) grow();
        return new (next++) R(r);
    }
    // Storage for up to n records in a row (at least one), n set to how
    // many; the caller makes them there.
    R *run(std::size_t &n) {
        if (next == limit) grow();
        if (n > (std::size_t)(limit - next)) n = (std::size_t)(limit - next);
        R *r = next;
        next += n;
        return r;
    }
    void clear() {
#ifdef QXM_ADDRESS_SANITIZER
        blocks.clear();
#endif
        current = 0;
        next = limit = nullptr;
    }
    std::size_t size() const { return current ? (current - 1) * block + (std::size_t)(next - (limit - block)) : 0; }

private:
    static constexpr std::size_t block = 4096;
    struct Free {
        void operator()(R *r) const { std::free(r); }
    };
    std::vector<std::unique_ptr<R, Free>> blocks;
    std::size_t current = 0;              // blocks in use
    R *next = nullptr, *limit = nullptr;  // the free records of the last of them

    void grow() {
        if (current == blocks.size()) {
            R *b = (R *)std::malloc(block * sizeof(R));
            if (!b) throw std::bad_alloc();
            blocks.emplace_back(b);
        }
        next = blocks[current++].get();
        limit = next + block;
    }
};
