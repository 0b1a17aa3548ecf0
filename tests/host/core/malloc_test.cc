/*
 * Checks the kernel allocator: size rounding, the order in which items are handed out and reused,
 * large page runs, zeroing, realloc and running out of space. The map and the buckets are global
 * and outlive each test, so tests do not assume a clean state. They first empty a bucket by
 * allocating until its list is null, dropping those items, and compare page counts with one read
 * beforehand. Failures and sleeps come from hooks in the page layer below.
 */
#include "tests/host/support/hosted.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/kmem.h"

#include "core/malloc.h"
#include "core/lib/libkern.h"
#include "core/sleep.h"

namespace {
// Makes sure the map exists and that no injected failure or sleep leaks into the next test.
class malloc_fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The map is shared by the whole process, so it is created once and left alone if already
        // there.
        if (kmem_map == nullptr) kmem_map_init();
    }
    void TearDown() override {
        // Runs even when an ASSERT leaves the test early; -1 turns the injected failure off.
        hosted::kmem_fail_after(-1);
        hosted::kmem_sleep_on_next(nullptr);
    }
};

TEST(malloc_sizes, map_size_roundup_and_index) {
    // A quarter of physical memory, kept between 2048 and 32768 pages: 65536 gives 16384, while
    // 4096 would give 1024 and is raised to 2048.
    struct { uint32_t physpages, want; } maps[] = {
        {65536, 16384}, {4096, 2048}, {262144, 32768}, {0, 2048}, {1u << 20, 32768},
    };
    for (auto& c : maps) EXPECT_EQ(kmem_map_pages_for(c.physpages), c.want) << c.physpages;

    // Sizes go up to a power of two from 16 to 8192, and beyond that to whole pages: 8193 becomes
    // three pages, 12288.
    struct { uint32_t size, want; } roundup[] = {
        {0, 16}, {1, 16}, {16, 16}, {17, 32}, {100, 128}, {4096, 4096}, {4097, 8192},
        {8192, 8192}, {8193, 12288}, {300000, 303104},
    };
    for (auto& c : roundup) EXPECT_EQ(malloc_roundup(c.size), c.want) << c.size;
}

TEST_F(malloc_fixture, small_items_come_high_first_and_are_reused_fifo) {
    // Drain whatever bucket 4 holds so the next request takes a fresh page.
    while (kmem_buckets[4].kb_next) (void)malloc(16, M_TEMP, 0);
    int before = hosted::kmem_pages_outstanding();
    auto* a = static_cast<char*>(malloc(0, M_TEMP, 0));
    auto* b = static_cast<char*>(malloc(1, M_TEMP, 0));
    // Sizes 0 and 1 both take a 16-byte item, so one fresh page serves both requests.
    EXPECT_EQ(hosted::kmem_pages_outstanding(), before + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) & 0xfffu, 4096u - 16) << "last item first";
    EXPECT_EQ(b, a - 16);

    // free appends at the end; malloc takes from the front.
    free(a, M_TEMP);
    free(b, M_TEMP);
    // 256 slots, the number of 16-byte items in a page. With a and b taken, 254 untouched items
    // come first and a is the 255th.
    char* seen[1024 / 4];
    size_t n = 0;
    for (;;) {
        auto* p = static_cast<char*>(malloc(16, M_TEMP, 0));
        seen[n++] = p;
        // Stops at whichever of the two comes first, so a wrong order shows up as b.
        if (p == a || p == b) break;
        ASSERT_LT(n, array_count(seen));
    }
    EXPECT_EQ(seen[n - 1], a) << "a was freed first";
    EXPECT_EQ(malloc(16, M_TEMP, 0), b);
}

TEST_F(malloc_fixture, refill_while_another_caller_sleeps_for_pages) {
    // A sleeps for a page of 128-byte items; meanwhile the bucket is refilled and emptied
    // again. A's run must then be the whole list, its lowest item the tail, so that a free
    // appends behind it and not through an item that is in use.
    constexpr uint32_t isize = 128, per_page = 4096 / isize;
    hosted::fibers_reset();
    kmem_bucket* kb = &kmem_buckets[kmem_bucket_index(isize)];
    while (kb->kb_next) (void)malloc(isize, M_TEMP, 0);
    int chan;
    char* a_item = nullptr;
    // Makes the next page request sleep on chan. That is the fiber's, so the body's own refill
    // below goes through.
    hosted::kmem_sleep_on_next(&chan);
    auto a = hosted::fiber_spawn(10, [&] { a_item = static_cast<char*>(malloc(isize, M_TEMP, 0)); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_channel(a), &chan);

    // The first pass must allocate although the list is empty, as that triggers the refill; the
    // loop then stops when the 32nd item is taken.
    std::vector<char*> live;
    while (live.empty() || kb->kb_next) live.push_back(static_cast<char*>(malloc(isize, M_TEMP, 0)));
    ASSERT_EQ(live.size(), per_page) << "one page refilled and emptied";
    // The pattern exposes a list link written into an item that is in use.
    for (char* p : live) memset(p, 0x5a, isize);

    wakeup(&chan);
    ASSERT_TRUE(hosted::fibers_run_to_end());
    ASSERT_NE(a_item, nullptr);
    free(a_item, M_TEMP);
    for (char* p : live)
        for (uint32_t i = 0; i < isize; ++i) ASSERT_EQ(static_cast<unsigned char>(p[i]), 0x5a) << "live item written";

    // The freed item comes back once the rest of A's run is used up.
    for (uint32_t i = 0; i + 1 < per_page; ++i) ASSERT_NE(malloc(isize, M_TEMP, 0), a_item) << i;
    // A's page gave 32 items: a_item itself and 31 others, which are handed out before it.
    EXPECT_EQ(malloc(isize, M_TEMP, 0), a_item);
    for (char* p : live) free(p, M_TEMP);
    hosted::fibers_reset();
}

TEST_F(malloc_fixture, bucket_8192_reuse_and_page_runs) {
    void* x = malloc(8192, M_DEVBUF, 0);
    free(x, M_DEVBUF);
    while (kmem_buckets[13].kb_next != x) (void)malloc(8192, M_DEVBUF, 0);
    // 5000 rounds up to 8192, so it is served from bucket 13, where x is now at the front.
    EXPECT_EQ(malloc(5000, M_DEVBUF, 0), x);

    int before = hosted::kmem_pages_outstanding();
    void* big = malloc(300000, M_DEVBUF, 0);
    ASSERT_NE(big, nullptr);
    // 300000 / 4096 is 73.2, hence 74 pages. A run this large goes back to the map on free instead
    // of staying in a bucket.
    EXPECT_EQ(hosted::kmem_pages_outstanding(), before + 74);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) & 0xfffu, 0u);
    free(big, M_DEVBUF);
    EXPECT_EQ(hosted::kmem_pages_outstanding(), before);
}

TEST_F(malloc_fixture, zero_flag_clears_only_the_request) {
    while (kmem_buckets[6].kb_next) (void)malloc(64, M_TEMP, 0);
    auto* p = static_cast<unsigned char*>(malloc(64, M_TEMP, 0));
    memset(p, 0xa5, 64);
    free(p, M_TEMP);
    while (kmem_buckets[6].kb_next != p) (void)malloc(64, M_TEMP, 0);
    // 40 bytes also come from the 64-byte bucket, so this returns the item just filled with 0xa5.
    // Callers cannot count on zeros past the size they asked for.
    auto* q = static_cast<unsigned char*>(malloc(40, M_TEMP, M_ZERO));
    ASSERT_EQ(q, p);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(q[i], 0) << i;
    for (int i = 40; i < 64; ++i) EXPECT_EQ(q[i], 0xa5) << i;
}

TEST_F(malloc_fixture, realloc_keeps_grows_and_frees) {
    auto* p = static_cast<char*>(malloc(100, M_TEMP, 0));
    // 14 bytes are the 13 characters and the terminator, so the string compare after the move is
    // valid.
    memcpy(p, "kept contents", 14);
    EXPECT_EQ(realloc(p, 128, M_TEMP, 0), p) << "fits the 128-byte item";
    EXPECT_EQ(realloc(p, 10, M_TEMP, 0), p) << "never shrinks";
    auto* q = static_cast<char*>(realloc(p, 20000, M_TEMP, 0));
    ASSERT_NE(q, p);
    EXPECT_STREQ(q, "kept contents");
    int before = hosted::kmem_pages_outstanding();
    EXPECT_EQ(realloc(q, 0, M_TEMP, 0), nullptr);
    // 20000 bytes took five pages, and a new size of 0 frees them.
    EXPECT_EQ(hosted::kmem_pages_outstanding(), before - 5);
    auto* r = static_cast<char*>(realloc(nullptr, 30, M_TEMP, 0));
    EXPECT_EQ(malloc_roundup(30), 32u);
    EXPECT_NE(r, nullptr);

    // A failed grow leaves the old block valid.
    hosted::kmem_fail_after(0);
    // The caller still owns r after the null return, so overwriting the pointer with the result
    // would lose the block.
    EXPECT_EQ(realloc(r, 100000, M_TEMP, M_NOWAIT), nullptr);
    hosted::kmem_fail_after(-1);
}

TEST_F(malloc_fixture, no_space) {
    // want_kmflags is what the page layer must have been passed: 0x1 for M_NOWAIT, and 0 for the
    // other two, which are willing to wait.
    struct { const char* name; int flags; bool panics; int want_kmflags; } cases[] = {
        {"no-wait returns null", M_NOWAIT, false, 0x1},
        {"can-fail returns null after waiting", M_CANFAIL, false, 0},
        {"neither panics", 0, true, 0},
    };
    for (auto& c : cases) {
        hosted::kmem_fail_after(0);
        if (c.panics) {
            EXPECT_EQ(hosted::expect_panic([&] { (void)malloc(20000, M_TEMP, c.flags); }),
                      "malloc: out of space in kmem_map") << c.name;
        } else {
            EXPECT_EQ(malloc(20000, M_TEMP, c.flags), nullptr) << c.name;
        }
        EXPECT_EQ(hosted::kmem_last_flags(), c.want_kmflags) << c.name;
        hosted::kmem_fail_after(-1);
    }
    // A failed refill leaves the bucket empty and usable.
    while (kmem_buckets[9].kb_next) (void)malloc(512, M_TEMP, 0);
    hosted::kmem_fail_after(0);
    EXPECT_EQ(malloc(512, M_TEMP, M_NOWAIT), nullptr);
    hosted::kmem_fail_after(-1);
    // Succeeds only if the failed refill left no half-built list behind.
    EXPECT_NE(malloc(512, M_TEMP, M_NOWAIT), nullptr);
}

TEST_F(malloc_fixture, oversized_requests_are_refused_before_pages_are_taken) {
    int before = hosted::kmem_pages_outstanding();
    // The first size is 256 MiB. From 0xfffff001 on, rounding up to a page wraps past 32 bits to
    // 0, so the size must be checked before it is rounded.
    for (uint32_t size : {65536u * 4096u, 0xfffff001u, 0xffffffffu}) {
        EXPECT_EQ(hosted::expect_panic([&] { (void)malloc(size, M_TEMP, M_NOWAIT); }),
                  "malloc: allocation too large") << size;
    }
    EXPECT_EQ(hosted::kmem_pages_outstanding(), before);
}

TEST(malloc_types, name_table) {
    struct { int type; const char* name; } cases[] = {
        {M_FREE, "free"}, {M_DEVBUF, "devbuf"}, {M_SESSION, "session"}, {M_POOL, "Pool"},
        {M_PROP, "prop"}, {M_UVM_AMAP, "UVM amap"}, {M_SA, "sa"}, {M_NFS_REQ, "NFS req"},
    };
    for (auto& c : cases) EXPECT_STREQ(malloc_type_names[c.type], c.name) << c.type;
    // Numbers without a type have a null name, so code that prints names must test for it. M_LAST
    // must itself be a valid index.
    for (int t : {79, 80, 81, M_LAST}) EXPECT_EQ(malloc_type_names[t], nullptr) << t;
    EXPECT_EQ(M_SA, 133);
}
}  // namespace
