// malloc over the break: blocks do not overlap and keep their bytes, freed neighbours merge
// so that the heap does not grow for memory given back, bad frees end the program, and size
// arithmetic cannot overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "ulib_test.h"

namespace {

struct block {
    unsigned char* p;
    size_t n;
    unsigned char fill;
};

void check(const block& b) {
    for (size_t i = 0; i < b.n; ++i) ASSERT_EQ(b.p[i], b.fill) << "block of " << b.n << " byte " << i;
}

TEST(ulib_malloc, random_allocations_keep_their_bytes_and_do_not_overlap) {
    std::mt19937 rng(1234);
    std::vector<block> live;
    for (int step = 0; step < 3000; ++step) {
        if (live.empty() || rng() % 3 != 0) {
            size_t n = rng() % 7 == 0 ? rng() % 5000 : rng() % 100;
            auto* p = static_cast<unsigned char*>(ulib_malloc(n));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            auto fill = static_cast<unsigned char>(rng());
            std::memset(p, fill, n);
            live.push_back({p, n, fill});
        } else {
            size_t i = rng() % live.size();
            check(live[i]);
            if (rng() % 4 == 0) {
                size_t n = 1 + rng() % 300;
                auto* q = static_cast<unsigned char*>(ulib_realloc(live[i].p, n));
                ASSERT_NE(q, nullptr);
                size_t keep = std::min(n, live[i].n);
                for (size_t k = 0; k < keep; ++k) ASSERT_EQ(q[k], live[i].fill);
                std::memset(q, live[i].fill, n);
                live[i].p = q;
                live[i].n = n;
            } else {
                ulib_free(live[i].p);
                live.erase(live.begin() + static_cast<long>(i));
            }
        }
    }
    // No two live blocks share a byte.
    std::sort(live.begin(), live.end(), [](const block& a, const block& b) { return a.p < b.p; });
    for (size_t i = 1; i < live.size(); ++i) EXPECT_LE(live[i - 1].p + live[i - 1].n, live[i].p);
    for (const block& b : live) check(b);
    for (const block& b : live) ulib_free(b.p);
}

TEST(ulib_malloc, freed_neighbours_merge_so_the_heap_does_not_grow) {
    // Three neighbours, freed outer ones first: the middle one's free merges all three.
    void* a = ulib_malloc(40000);
    void* b = ulib_malloc(40000);
    void* c = ulib_malloc(40000);
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    ASSERT_LT(a, b);
    ASSERT_LT(b, c);
    size_t used = ulib_fake.heap_used;
    ulib_free(a);
    ulib_free(c);
    ulib_free(b);
    void* all = ulib_malloc(120000);
    EXPECT_EQ(all, a);
    EXPECT_EQ(ulib_fake.heap_used, used);
    ulib_free(all);
}

TEST(ulib_malloc, sizes_that_overflow_are_refused) {
    ulib_errno = 0;
    EXPECT_EQ(ulib_malloc(0xfffffff0u), nullptr);
    EXPECT_EQ(ulib_errno, 12);
    EXPECT_EQ(ulib_calloc(0x10000, 0x10001), nullptr);     // the product overflows 32 bits
    EXPECT_EQ(ulib_malloc(2u << 20), nullptr);             // more than the fake break has
    void* p = ulib_calloc(10, 10);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<unsigned char*>(p)[i], 0);
    ulib_free(p);
    EXPECT_NE(ulib_malloc(0), nullptr);                    // a unique pointer for size 0
}

TEST(ulib_malloc, bad_frees_end_the_program) {
    void* p = ulib_malloc(32);
    ulib_free(p);
    EXPECT_DEATH(ulib_free(p), "free of a free chunk");
    int on_stack;
    EXPECT_DEATH(ulib_free(&on_stack), "not from malloc");
    void* q = ulib_malloc(32);
    EXPECT_DEATH(ulib_free(static_cast<char*>(q) + 4), "not from malloc");
}

}  // namespace
