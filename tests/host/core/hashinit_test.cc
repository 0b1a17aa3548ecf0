// hashinit sizes, masks and empty heads of both kinds.
#include "tests/host/support/hosted.h"

#include "core/hashinit.h"

namespace {
TEST(hashinit, power_of_two_sizes_and_empty_heads) {
    if (kmem_map == nullptr) kmem_map_init();
    // The mask is the bucket count less one, with the count rounded up to a power of two: 100
    // becomes 128 buckets and mask 127, 128 stays as it is, and 129 becomes 256 and mask 255.
    struct { int count; uint32_t mask; } cases[] = {{1, 0}, {2, 1}, {3, 3}, {100, 127}, {128, 127}, {129, 255}};
    for (auto& c : cases) {
        uint32_t mask = 0xdead;
        auto* l = static_cast<hash_list_head*>(hashinit(c.count, HASH_LIST, M_TEMP, 0, &mask));
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(mask, c.mask) << c.count;
        EXPECT_GE(malloc_roundup((mask + 1) * 4), (mask + 1) * 4);
        for (uint32_t i = 0; i <= mask; ++i) EXPECT_EQ(l[i].first, nullptr);
        hashfree(l, M_TEMP);

        // The marker is put back so that the second call has to store the mask itself; the value
        // left by the first would pass unnoticed.
        mask = 0xdead;
        auto* t = static_cast<hash_tailq_head*>(hashinit(c.count, HASH_TAILQ, M_TEMP, 0, &mask));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(mask, c.mask) << c.count;
        for (uint32_t i = 0; i <= mask; ++i) {
            EXPECT_EQ(t[i].first, nullptr);
            EXPECT_EQ(t[i].last, &t[i].first) << "an empty tail queue's last link is its head";
        }
        hashfree(t, M_TEMP);
    }
}

TEST(hashinit, non_positive_count_panics) {
    uint32_t mask;
    // Zero is tested beside a negative count because it is the boundary: 1 is valid and gives a
    // single bucket.
    for (int bad : {0, -1})
        EXPECT_EQ(hosted::expect_panic([&] { (void)hashinit(bad, HASH_LIST, M_TEMP, 0, &mask); }), "hashinit: bad cnt");
}
}  // namespace
