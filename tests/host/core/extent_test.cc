/*
 * These tests drive the kernel's extent allocator and its older resource map on the host, checking
 * results, list contents, console text and panic messages. In the extent tests a case usually
 * builds a fresh extent, claims some ranges to shape the free space, makes the request under test
 * and compares the surviving regions through one checking list walker. Requests that must sleep
 * run in a fiber: the test runs the fibers until the request blocks, inspects the sleep, frees
 * something or interrupts it, then runs them again. The resource map tests lay the map over a
 * plain array so that its entries can be read directly.
 */
#include "tests/host/support/hosted.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/kmem.h"

#include "core/extent.h"
#include "core/malloc.h"

namespace {
// Kernel error numbers under names of their own, because the plain names are macros in the host's
// errno.h and the values can differ: EAGAIN is 11 on Linux, but 35 here.
constexpr int EINVAL_ = 22, ENOMEM_ = 12, EAGAIN_ = 35, EINTR_ = 4;

using region = std::pair<unsigned long, unsigned long>;

// Copies the region list into (start, end) pairs, both ends inclusive, and checks the list's
// structure on the way. Some tests call it for these checks alone and drop the result.
std::vector<region> regions(const extent* ex) {
    std::vector<region> out;
    for (const extent_region* rp = ex->ex_regions.first; rp; rp = rp->er_link.next) {
        out.push_back({rp->er_start, rp->er_end});
        EXPECT_EQ(*rp->er_link.prevp, rp) << "back-link";
    }
    // The strict comparison still accepts neighbours that touch: {0,3} and {4,7} pass because 3 <
    // 4, which an extent without coalescing needs. An empty or one-element list has no pair to
    // compare.
    for (size_t i = 1; i < out.size(); ++i)
        EXPECT_LT(out[i - 1].second, out[i].first) << "sorted, not overlapping";
    return out;
}

class extent_fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The map is global to the program, so another suite may already have created it.
        if (kmem_map == nullptr) kmem_map_init();
        (void)hosted::kmem_pages_outstanding();
    }
    void SetUp() override {
        hosted::fibers_reset();
        hosted::console_clear();
    }
    void TearDown() override {
        // Only extents from make() are destroyed here. A test that calls extent_create itself must
        // destroy its extent before its storage is used again.
        for (extent* ex : made) extent_destroy(ex);
        hosted::fibers_reset();
    }
    // Both bounds are inclusive, so make(0, 0xff) manages 0x100 units. The null check is an EXPECT
    // because gtest's ASSERT macros return void and cannot be used in a function that returns a
    // value.
    extent* make(unsigned long start, unsigned long end, int flags = 0) {
        extent* ex = extent_create("test", start, end, M_DEVBUF, nullptr, 0, flags);
        EXPECT_NE(ex, nullptr);
        made.push_back(ex);
        return ex;
    }
    std::vector<extent*> made;
};

TEST_F(extent_fixture, alloc_region_conflicts_and_refusals) {
    extent* ex = make(0, 0xffff);
    EXPECT_EQ(extent_alloc_region(ex, 0x3f8, 8, EX_NOWAIT), 0);
    // The cases share one extent and run in order, so a refused one must leave no trace in the
    // final list. With 0x3f8-0x3ff taken, 9 units from 0x3f0 end on 0x3f8 and collide, while 8 end
    // on 0x3f7 and merge into 0x3f0-0x3ff. From 0xfff0, 0x11 units end at 0x10000, one past the
    // extent.
    struct { const char* name; unsigned long start, size; int want; } cases[] = {
        {"overlap", 0x3f8, 1, EAGAIN_},
        {"overlap at the end", 0x3f0, 9, EAGAIN_},
        {"touching below", 0x3f0, 8, 0},
        {"past the end", 0xfff0, 0x11, EINVAL_},
        {"size 0", 0x100, 0, EINVAL_},
        {"wraps past the top", 0x100, 0xffffffffUL, EINVAL_},
        {"last address", 0xffff, 1, 0},
    };
    for (auto& c : cases) EXPECT_EQ(extent_alloc_region(ex, c.start, c.size, EX_NOWAIT), c.want) << c.name;
    EXPECT_EQ(regions(ex), (std::vector<region>{{0x3f0, 0x3ff}, {0xffff, 0xffff}}));

    extent* below = make(0x1000, 0x1fff);
    EXPECT_EQ(extent_alloc_region(below, 0xfff, 2, EX_NOWAIT), EINVAL_) << "starts below the extent";
    extent* top = make(0, 0xffffffffUL);
    // The inclusive end is 0xfffffff0 + 0x10 - 1 = 0xffffffff, the last unit, so this must succeed
    // even though start plus size wraps to 0 in 32 bits. One unit more puts the end itself at 0.
    EXPECT_EQ(extent_alloc_region(top, 0xfffffff0UL, 0x10, EX_NOWAIT), 0);
    EXPECT_EQ(extent_alloc_region(top, 0xfffffff0UL, 0x11, EX_NOWAIT), EINVAL_);
    EXPECT_EQ(extent_free(top, 0xfffffff8UL, 0x10, EX_NOWAIT), EINVAL_) << "free range wraps";
    EXPECT_EQ(extent_free(top, 0xfffffff8UL, 0, EX_NOWAIT), EINVAL_) << "free of size 0";
    EXPECT_EQ(regions(top), (std::vector<region>{{0xfffffff0UL, 0xffffffffUL}}));
}

TEST_F(extent_fixture, coalescing_and_splitting) {
    // after_free is compared only in the coalescing case, where freeing 2-3 cuts the merged region
    // 0-7 into 0-1 and 4-7.
    struct { const char* name; int create_flags; std::vector<region> after_allocs; std::vector<region> after_free; } cases[] = {
        {"coalescing", 0, {{0, 7}, {12, 15}}, {{0, 1}, {4, 7}, {12, 15}}},
        {"no coalescing", EX_NOCOALESCE, {{0, 3}, {4, 7}, {12, 15}}, {{0, 3}, {4, 7}, {12, 15}}},
    };
    for (auto& c : cases) {
        extent* ex = make(0, 0xff, c.create_flags);
        ASSERT_EQ(extent_alloc_region(ex, 0, 4, EX_NOWAIT), 0);
        ASSERT_EQ(extent_alloc_region(ex, 4, 4, EX_NOWAIT), 0);
        ASSERT_EQ(extent_alloc_region(ex, 12, 4, EX_NOWAIT), 0);
        EXPECT_EQ(regions(ex), c.after_allocs) << c.name;
        if (c.create_flags == 0) {
            ASSERT_EQ(extent_free(ex, 2, 2, EX_NOWAIT), 0);
            EXPECT_EQ(regions(ex), c.after_free) << c.name;
            // Units 8-11 touch 4-7 below and 12-15 above, so three regions become the single 4-15.
            ASSERT_EQ(extent_alloc_region(ex, 8, 4, EX_NOWAIT), 0);
            EXPECT_EQ(regions(ex), (std::vector<region>{{0, 1}, {4, 15}})) << "fills the gap and merges both sides";
            // These two frees trim a region at its ends instead of splitting it: 4-15 loses 4-5,
            // then 14-15, and 6-13 stays.
            ASSERT_EQ(extent_free(ex, 4, 2, EX_NOWAIT), 0);
            ASSERT_EQ(extent_free(ex, 14, 2, EX_NOWAIT), 0);
            EXPECT_EQ(regions(ex), (std::vector<region>{{0, 1}, {6, 13}}));
            ASSERT_EQ(extent_alloc_region(ex, 2, 4, EX_NOWAIT), 0);
            EXPECT_EQ(regions(ex), (std::vector<region>{{0, 13}}));
        } else {
            // The regions were never merged, so this free matches one whole region and removes it
            // from the middle of the list.
            ASSERT_EQ(extent_free(ex, 4, 4, EX_NOWAIT), 0);
            EXPECT_EQ(regions(ex), (std::vector<region>{{0, 3}, {12, 15}})) << c.name;
        }
    }
}

TEST_F(extent_fixture, free_of_a_missing_range_prints_and_panics) {
    extent* ex = make(0, 0xff);
    ASSERT_EQ(extent_alloc_region(ex, 0x10, 0x10, EX_NOWAIT), 0);
    EXPECT_EQ(hosted::expect_panic([&] { (void)extent_free(ex, 0x40, 4, EX_NOWAIT); }),
              "extent_free: region not found");
    // The extent is printed before the panic message is raised. Ends are shown inclusive: 4 units
    // from 0x40 give end 0x43.
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr(
        "extent `test' (0x0 - 0xff), flags = 0x0\n     0x10 - 0x1f\nextent_free: start 0x40, end 0x43\n"));
    EXPECT_EQ(hosted::expect_panic([] { extent_print(nullptr); }), "extent_print: NULL extent");
}

// One placement request against a prepared extent. The taken regions have inclusive ends, and
// want_start counts only when want is 0.
struct subregion_case {
    const char* name;
    std::vector<region> taken;
    unsigned long substart, subend, size, align, skew, boundary;
    int flags;
    int want;
    unsigned long want_start;
};

TEST_F(extent_fixture, subregion_placement) {
    // Best fit, the default, compares gaps: with 0x20-0x3f and 0x50-0x5f free, 16 units go to the
    // exact gap at 0x50, while EX_FAST stops at 0x20. Skew 3 with alignment 16 allows 3, 0x13 and
    // so on. A block of 0x10 at 0xfff8 would run to 0x10007 across the boundary, so it moves to
    // 0x10000; at 0xfff0 it ends on 0xffff and stays.
    const subregion_case cases[] = {
        {"first fit after a region", {{0, 0x1f}}, 0, 0xffff, 16, 16, 0, 0, EX_FAST, 0, 0x20},
        {"best fit prefers the exact gap", {{0, 0x1f}, {0x40, 0x4f}, {0x60, 0xffff}}, 0, 0xffff, 16, 16, 0, 0, 0, 0, 0x50},
        {"first fit takes the first gap", {{0, 0x1f}, {0x40, 0x4f}, {0x60, 0xffff}}, 0, 0xffff, 16, 16, 0, 0, EX_FAST, 0, 0x20},
        {"equal gaps: the first wins", {{0, 0x0f}, {0x30, 0x3f}, {0x60, 0xffff}}, 0, 0xffff, 16, 16, 0, 0, 0, 0, 0x10},
        {"alignment with skew", {}, 0, 0xffff, 4, 16, 3, 0, 0, 0, 3},
        {"inside the sub-range", {}, 0x100, 0x1ff, 0x10, 1, 0, 0, 0, 0, 0x100},
        {"no room", {{0, 0xffff}}, 0, 0xffff, 1, 1, 0, 0, 0, EAGAIN_, 0},
        {"too big for the sub-range", {}, 0x100, 0x17f, 0x100, 1, 0, 0, 0, EAGAIN_, 0},
        {"boundary crossed: moved to it", {{0, 0xfff7}}, 0, 0x1ffff, 0x10, 1, 0, 0x10000, 0, 0, 0x10000},
        {"boundary met exactly", {{0, 0xffef}}, 0, 0x1ffff, 0x10, 1, 0, 0x10000, 0, 0, 0xfff0},
        {"region at the sub-end: best fit", {{15, 15}}, 0, 15, 16, 1, 0, 0, 0, EAGAIN_, 0},
        {"region at the sub-end: first fit", {{15, 15}}, 0, 15, 16, 1, 0, 0, EX_FAST, EAGAIN_, 0},
        {"region at the sub-end: room before it", {{15, 15}}, 0, 15, 15, 1, 0, 0, 0, 0, 0},
        {"region at the extent's end", {{0x1ffff, 0x1ffff}}, 0x1fff0, 0x1ffff, 16, 1, 0, 0, 0, EAGAIN_, 0},
        {"region at the extent's end: room before it", {{0x1ffff, 0x1ffff}}, 0x1fff0, 0x1ffff, 15, 1, 0, 0, EX_FAST, 0, 0x1fff0},
        {"region past the sub-end", {{16, 16}}, 0, 15, 16, 1, 0, 0, 0, 0, 0},
        {"sub-end past the extent", {}, 0, 0x20000, 4, 1, 0, 0, 0, EINVAL_, 0},
        {"alignment not a power of two", {}, 0, 0xffff, 4, 3, 0, 0, 0, EINVAL_, 0},
        {"size 0", {}, 0, 0xffff, 0, 1, 0, 0, 0, EINVAL_, 0},
    };
    for (const auto& c : cases) {
        extent* ex = make(0, 0x1ffff);
        // The table holds inclusive ends and the call takes a size, hence the + 1: {15, 15} is one
        // unit.
        for (auto& r : c.taken) ASSERT_EQ(extent_alloc_region(ex, r.first, r.second - r.first + 1, EX_NOWAIT), 0);
        // A start value that no case expects, so a success that fails to store its result is
        // noticed.
        unsigned long start = 0xdead;
        EXPECT_EQ(extent_alloc_subregion(ex, c.substart, c.subend, c.size, c.align, c.skew, c.boundary,
                                         c.flags, &start), c.want) << c.name;
        if (c.want == 0) { EXPECT_EQ(start, c.want_start) << c.name; }
        regions(ex);
    }
}

TEST_F(extent_fixture, subregion_at_the_top_of_the_address_space) {
    // The last unit of a full-width extent is taken; stepping past it wraps to 0.
    struct { const char* name; unsigned long size; int flags; int want; } cases[] = {
        {"overlapping the last unit", 16, 0, EAGAIN_},
        {"overlapping the last unit, first fit", 16, EX_FAST, EAGAIN_},
        {"just below it", 15, 0, 0},
    };
    // The sub-range holds 16 units and its last one is taken. A size of 15 ends at 0xfffffffe and
    // fits; 16 would need 0xffffffff.
    for (auto& c : cases) {
        extent* ex = make(0, 0xffffffffUL);
        ASSERT_EQ(extent_alloc_region(ex, 0xffffffffUL, 1, EX_NOWAIT), 0);
        unsigned long start = 0;
        EXPECT_EQ(extent_alloc_subregion(ex, 0xfffffff0UL, 0xffffffffUL, c.size, 1, 0, 0, c.flags, &start),
                  c.want) << c.name;
        if (c.want == 0) { EXPECT_EQ(start, 0xfffffff0UL) << c.name; }
        regions(ex);
    }
}

TEST_F(extent_fixture, boundaries_are_counted_from_the_start_or_from_zero) {
    // Extent from 0x1000; used up to 0xf7ff; 0x1800 bytes, 0x800-aligned, boundary 0x10000.
    struct { int flags; unsigned long want; } cases[] = {
        {0, 0xf800},                         // boundaries at 0x11000, 0x21000: 0xf800-0x10fff fits
        {EX_BOUNDZERO, 0x10000},             // boundaries at 0x10000, 0x20000: moved onto 0x10000
    };
    for (auto& c : cases) {
        extent* ex = make(0x1000, 0x3ffff);
        // Takes 0x1000-0xf7ff, so the first free unit, 0xf800, is already a multiple of 0x800 and
        // only the boundary rule can move the result.
        ASSERT_EQ(extent_alloc_region(ex, 0x1000, 0xe800, EX_NOWAIT), 0);
        unsigned long start = 0;
        ASSERT_EQ(extent_alloc_subregion(ex, 0x1000, 0x3ffff, 0x1800, 0x800, 0, 0x10000, c.flags, &start), 0);
        EXPECT_EQ(start, c.want) << c.flags;
        // Between two regions the same rule holds, and a moved candidate is tested again.
        extent* gap = make(0x1000, 0x3ffff);
        ASSERT_EQ(extent_alloc_region(gap, 0x1000, 0xe800, EX_NOWAIT), 0);
        ASSERT_EQ(extent_alloc_region(gap, 0x10800, 0x100, EX_NOWAIT), 0);   // leaves 0xf800-0x107ff
        ASSERT_EQ(extent_alloc_subregion(gap, 0x1000, 0x3ffff, 0x800, 0x800, 0, 0x10000, c.flags | EX_FAST, &start), 0);
        EXPECT_EQ(start, 0xf800u) << "fits before either boundary";
        // The same request again: the first took 0xf800-0xffff, so the second gets the other half
        // of the gap, 0x10000-0x107ff.
        ASSERT_EQ(extent_alloc_subregion(gap, 0x1000, 0x3ffff, 0x800, 0x800, 0, 0x10000, c.flags | EX_FAST, &start), 0);
        EXPECT_EQ(start, 0x10000u) << "a region may begin on the boundary";
    }
}

TEST_F(extent_fixture, fixed_storage_descriptors) {
    alignas(8) static char storage[extent_fixed_storage_size(2)];
    extent* ex = extent_create("fixed", 0, 0xffff, M_DEVBUF, storage, sizeof storage, EX_NOWAIT);
    // The extent itself sits at the front of the caller's storage, with its two region descriptors
    // in the same buffer.
    ASSERT_EQ(ex, reinterpret_cast<extent*>(storage));
    EXPECT_EQ(ex->ex_flags, EXF_FIXED);
    ASSERT_EQ(extent_alloc_region(ex, 0x100, 0x10, EX_NOWAIT), 0);
    ASSERT_EQ(extent_alloc_region(ex, 0x200, 0x10, EX_NOWAIT), 0);
    EXPECT_EQ(extent_alloc_region(ex, 0x300, 0x10, EX_NOWAIT), ENOMEM_) << "no third descriptor";
    // This range touches 0x100-0x10f and would need no new region in the end, yet it fails while
    // both descriptors are in use.
    EXPECT_EQ(extent_alloc_region(ex, 0x110, 0x10, EX_NOWAIT), ENOMEM_) << "a descriptor is taken first even to merge";
    // With the pool allowed a third region works; its descriptor goes back to the pool.
    EXPECT_EQ(extent_alloc_region(ex, 0x300, 0x10, EX_MALLOCOK), 0);
    EXPECT_EQ(regions(ex).size(), 3u);
    ASSERT_EQ(extent_free(ex, 0x300, 0x10, EX_MALLOCOK), 0);
    ASSERT_EQ(extent_free(ex, 0x200, 0x10, EX_MALLOCOK), 0);
    int n = 0;
    for (extent_region* rp = ex->ex_freelist.first; rp; rp = rp->er_link.next) {
        ++n;
        EXPECT_EQ(rp->er_flags & ER_ALLOC, 0) << "only storage descriptors on the free list";
    }
    // Of the two storage descriptors one still describes 0x100-0x10f, so exactly one can be free.
    EXPECT_EQ(n, 1) << "the storage descriptor is free again; pool descriptors went back to the pool";
    extent_destroy(ex);
}

TEST_F(extent_fixture, fixed_extent_waits_for_a_descriptor) {
    alignas(8) static char storage[extent_fixed_storage_size(1)];
    extent* ex = extent_create("fixed1", 0, 0xffff, M_DEVBUF, storage, sizeof storage, EX_NOWAIT | EX_NOCOALESCE);
    ASSERT_EQ(extent_alloc_region(ex, 0x100, 0x10, EX_NOWAIT), 0);
    int r = -1;
    // r starts at -1, so a request that never finished cannot be mistaken for success.
    auto f = hosted::fiber_spawn(30, [&] { r = extent_alloc_region(ex, 0x300, 0x10, EX_WAITOK); });
    hosted::fibers_run();
    // The sleep is on the free list's address, not on the extent: space is plentiful and only a
    // descriptor is lacking.
    EXPECT_EQ(hosted::fiber_channel(f), &ex->ex_freelist);
    EXPECT_EQ(hosted::fiber_wmesg(f), "extnt");
    EXPECT_TRUE(ex->ex_flags & EXF_FLWANTED);
    // Freeing the only region returns the single descriptor; the next run lets the sleeper take it
    // for 0x300-0x30f.
    ASSERT_EQ(extent_free(ex, 0x100, 0x10, EX_NOWAIT), 0);
    hosted::fibers_run();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(regions(ex), (std::vector<region>{{0x300, 0x30f}}));
    extent_destroy(ex);
}

TEST_F(extent_fixture, waiting_for_space) {
    struct { const char* name; bool subregion; int extra; bool interrupt; int want; } cases[] = {
        {"region: woken by a free", false, 0, false, 0},
        {"subregion: woken by a free", true, 0, false, 0},
        {"interruptible, signalled", false, EX_CATCH, true, EINTR_},
    };
    for (auto& c : cases) {
        hosted::fibers_reset();
        extent* ex = make(0, 0xff);
        ASSERT_EQ(extent_alloc_region(ex, 0, 0x100, EX_NOWAIT), 0);
        int r = -1;
        unsigned long start = 0;
        auto f = hosted::fiber_spawn(31, [&] {
            r = c.subregion ? extent_alloc_subregion(ex, 0, 0xff, 0x10, 0x10, 0, 0, EX_WAITSPACE | c.extra, &start)
                            : extent_alloc_region(ex, 0x80, 0x10, EX_WAITSPACE | c.extra);
        });
        hosted::fibers_run();
        // Waiting for space sleeps on the extent itself, unlike the wait for a descriptor.
        // EX_CATCH adds 0x100 to the sleep priority.
        ASSERT_EQ(hosted::fiber_channel(f), ex) << c.name;
        EXPECT_EQ(hosted::fiber_priority(f), 16 | (c.extra ? 0x100 : 0)) << c.name;
        EXPECT_TRUE(ex->ex_flags & EXF_WANTED);
        if (c.interrupt) {
            ASSERT_TRUE(hosted::fiber_interrupt(f, EINTR_));
        } else {
            ASSERT_EQ(extent_free(ex, 0x80, 0x10, EX_NOWAIT), 0);
            // The free clears the flag at once, before the sleeper has run again.
            EXPECT_FALSE(ex->ex_flags & EXF_WANTED);
        }
        hosted::fibers_run();
        EXPECT_EQ(r, c.want) << c.name;
        // The extent was full, so the freed 0x80-0x8f is the only place the request can land.
        if (c.subregion) { EXPECT_EQ(start, 0x80u) << c.name; }
    }
}

TEST(resource_map, alloc_and_free) {
    // Element 0 serves as the map's header and entries start at table[1]; an address of 0 marks
    // the end of the list.
    struct { long size, addr; } table[8];
    auto* mp = reinterpret_cast<resource_map*>(table);
    rminit(mp, 100, 1, "swapmap", 8);
    EXPECT_EQ(rmalloc(mp, 10), 1);
    // 0 is the failure result, so address 0 cannot be managed; rminit panics on it at the end of
    // this test.
    EXPECT_EQ(rmalloc(mp, 0), 0);
    EXPECT_EQ(rmalloc(mp, 1000), 0);
    // The size comes before the address. Units 1-10 rejoin the rest at 11, restoring one run of
    // 100 at 1.
    rmfree(mp, 10, 1);
    EXPECT_EQ(table[1].size, 100);
    EXPECT_EQ(table[1].addr, 1);
    EXPECT_EQ(table[2].addr, 0);

    // Runs {1,5} free, 6..30 used, {31,10} free, 41.. used, {60,20} free.
    rminit(mp, 5, 1, "m", 8);
    rmfree(mp, 10, 31);
    rmfree(mp, 20, 60);
    EXPECT_EQ(rmalloc(mp, 10), 31) << "an exact entry wins over a larger one before it";
    // The runs left are 5 units at 1 and 20 at 60. The first is the tighter fit; it gives up 1-4
    // and keeps one unit at 5.
    EXPECT_EQ(rmalloc(mp, 4), 1) << "the smallest larger entry gives up its low part";
    EXPECT_EQ(table[1].addr, 5);
    EXPECT_EQ(table[1].size, 1);
    rmfree(mp, 4, 1);                       // joins the entry in front of it
    EXPECT_EQ(table[1].addr, 1);
    EXPECT_EQ(table[1].size, 5);
    rmfree(mp, 10, 50);                     // joins {60,20} from below
    EXPECT_EQ(table[2].addr, 50);
    EXPECT_EQ(table[2].size, 30);
    // Units 6-49 close the hole exactly: 5 + 44 + 30 = 79 units from address 1, and the second
    // entry disappears.
    rmfree(mp, 44, 6);                      // bridges {1,5} and {50,30}
    EXPECT_EQ(table[1].size, 79);
    EXPECT_EQ(table[2].addr, 0);
    // Sets up the overlap below: 25 units from 80 run to 104, into this run at 100.
    rmfree(mp, 10, 100);
    EXPECT_EQ(hosted::expect_panic([&] { rmfree(mp, 25, 80); }), "rmfree m") << "runs into the next entry";
    EXPECT_EQ(hosted::expect_panic([&] { rmfree(mp, 0, 80); }), "rmfree m");
    EXPECT_EQ(hosted::expect_panic([&] { rmalloc(mp, -1); }), "rmalloc m");
    EXPECT_EQ(hosted::expect_panic([&] { rminit(mp, 1, 0, "z", 8); }), "rminit z");
}

TEST(resource_map, full_table_drops_the_smallest_run) {
    struct { long size, addr; } table[3];    // header + 2 entries
    auto* mp = reinterpret_cast<resource_map*>(table);
    rminit(mp, 10, 100, "tiny", 3);
    rmfree(mp, 5, 200);
    hosted::console_clear();
    // Both entries are in use, by 10 units at 100 and 5 at 200. The incoming run of 2 is the
    // smallest of the three, so it is the one lost.
    rmfree(mp, 2, 300);
    EXPECT_EQ(hosted::console_text(), "rmfree: map 'tiny' loses space (2)\n");
    hosted::console_clear();
    // Now the stored run of 5 at 200 is the smallest. It is dropped to make room for 8 at 400, and
    // the list stays in address order.
    rmfree(mp, 8, 400);
    EXPECT_EQ(hosted::console_text(), "rmfree: map 'tiny' loses space (5)\n");
    EXPECT_EQ(table[1].addr, 100);
    EXPECT_EQ(table[2].addr, 400);
    EXPECT_EQ(table[2].size, 8);
}
}  // namespace
