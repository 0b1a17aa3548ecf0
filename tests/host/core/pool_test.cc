#include "tests/host/support/hosted.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/kmem.h"

#include "core/malloc.h"
#include "core/pool.h"

namespace {
// Counts every list against the pool's counters.
void check_invariants(pool* pp) {
    uint32_t pages = 0, free_items = 0, out = 0, idle = 0;
    pool_page_header* first_with_item = nullptr;
    for (pool_page_header* ph = pp->pr_pagelist.first; ph; ph = ph->ph_pagelist.next) {
        ++pages;
        uint32_t n = 0;
        for (pool_item* pi = ph->ph_itemlist.first; pi; pi = pi->pi_list.next) ++n;
        EXPECT_EQ(n + ph->ph_nmissing, pp->pr_itemsperpage) << pp->pr_wchan;
        free_items += n;
        out += ph->ph_nmissing;
        idle += ph->ph_nmissing == 0;
        if (n && !first_with_item) first_with_item = ph;
    }
    EXPECT_EQ(pages, pp->pr_npages) << pp->pr_wchan;
    EXPECT_EQ(free_items, pp->pr_nitems) << pp->pr_wchan;
    EXPECT_EQ(out, pp->pr_nout) << pp->pr_wchan;
    EXPECT_EQ(idle, pp->pr_nidle) << pp->pr_wchan;
    EXPECT_EQ(pp->pr_curpage, first_with_item) << pp->pr_wchan;
    EXPECT_EQ(pool_check_pages(pp, nullptr), 0) << pp->pr_wchan;
}

class pool_fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (kmem_map == nullptr) kmem_map_init();
    }
    void SetUp() override {
        mono_time = timeval{1000, 0};
        hosted::fibers_reset();
        hosted::console_clear();
    }
    void TearDown() override {
        hosted::kmem_fail_after(-1);
        pool_allocator_kmem.pa_flags &= ~PA_WANT;
        for (pool* p : made) pool_destroy(p);
    }
    pool* make(uint32_t size, uint32_t align = 0, uint32_t ioff = 0, const char* name = "testpl") {
        pools.emplace_back(std::make_unique<pool>());
        pool* pp = pools.back().get();
        pool_init(pp, size, align, ioff, 0, name, nullptr);
        made.push_back(pp);
        return pp;
    }
    void forget(pool* pp) { made.erase(std::find(made.begin(), made.end(), pp)); }
    std::vector<std::unique_ptr<pool>> pools;
    std::vector<pool*> made;
};

TEST_F(pool_fixture, geometry) {
    struct { uint32_t size, align, ioff, want_size; bool onpage; uint32_t ipp, maxcolor; } cases[] = {
        {1, 0, 0, 8, true, 507, 0},          // (4056) / 8 = 507, slack 0
        {13, 0, 0, 16, true, 253, 8},
        {40, 0, 0, 40, true, 101, 16},
        {252, 0, 0, 252, true, 16, 24},
        {255, 0, 0, 256, false, 16, 0},
        {256, 0, 0, 256, false, 16, 0},
        {1000, 0, 0, 1000, false, 4, 96},
        {40, 16, 4, 40, true, 101, 0},       // 12 of the 16 bytes of slack go to the item offset
        {64, 64, 0, 64, true, 63, 0},
        {1000, 8, 4, 1000, false, 4, 88},    // 4 bytes of shift, 92 left: colours up to 88
    };
    for (auto& c : cases) {
        pool* pp = make(c.size, c.align, c.ioff);
        EXPECT_EQ(pp->pr_size, c.want_size) << c.size;
        EXPECT_EQ((pp->pr_roflags & PR_PHINPAGE) != 0, c.onpage) << c.size;
        EXPECT_EQ(pp->pr_phoffset, c.onpage ? 4096u - 40 : 0u) << c.size;
        EXPECT_EQ(pp->pr_itemsperpage, c.ipp) << c.size;
        EXPECT_EQ(pp->pr_maxcolor, c.maxcolor) << c.size;
    }
    EXPECT_EQ(phpool.pr_size, sizeof(pool_page_header));
    EXPECT_EQ(pcgpool.pr_size, sizeof(pool_cache_group));
}

TEST_F(pool_fixture, colour_and_item_offset_of_successive_pages) {
    struct { uint32_t size, align, ioff; std::vector<uint32_t> first_offsets; } cases[] = {
        {40, 4, 0, {0, 4, 8, 12, 16, 0, 4}},
        {40, 8, 0, {0, 8, 16, 0}},
        {40, 16, 4, {12, 12}},                // item offset 4: items start 16 - 4 in
        {24, 16, 8, {8, 24, 8}},              // 4056: shift 8, 168 items, 16 bytes of colour
    };
    for (auto& c : cases) {
        pool* pp = make(c.size, c.align, c.ioff);
        for (uint32_t want : c.first_offsets) {
            auto* first = static_cast<char*>(pool_get(pp, PR_NOWAIT));
            ASSERT_NE(first, nullptr);
            uintptr_t off = reinterpret_cast<uintptr_t>(first) & 0xfff;
            EXPECT_EQ(off, want) << c.size << "/" << c.align;
            EXPECT_LE(off + pp->pr_itemsperpage * pp->pr_size, 4096u - 40) << "items clear of the header";
            for (uint32_t i = 1; i < pp->pr_itemsperpage; ++i) {
                auto* p = static_cast<char*>(pool_get(pp, PR_NOWAIT));
                ASSERT_EQ(p, first + i * pp->pr_size) << "items in address order";
            }
        }
        check_invariants(pp);
    }
}

TEST_F(pool_fixture, page_order_and_current_page) {
    pool* pp = make(1024);                    // off page, 4 per page
    std::vector<void*> a, b;
    for (int i = 0; i < 4; ++i) a.push_back(pool_get(pp, PR_NOWAIT));
    for (int i = 0; i < 2; ++i) b.push_back(pool_get(pp, PR_NOWAIT));
    check_invariants(pp);
    EXPECT_EQ(pp->pr_npages, 2u);
    // The full page that gets one item back becomes current.
    pool_put(pp, a[1]);
    check_invariants(pp);
    EXPECT_EQ(pp->pr_curpage->ph_page, reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(a[0]) & ~0xfffu));
    EXPECT_EQ(pool_get(pp, PR_NOWAIT), a[1]) << "freed item is reused first";
    for (void* p : a) pool_put(pp, p);
    for (void* p : b) pool_put(pp, p);
    check_invariants(pp);
    EXPECT_EQ(pp->pr_nidle, 2u);
    EXPECT_EQ(pp->pr_nget, 7u);
    EXPECT_EQ(pp->pr_nput, 7u);
    // A foreign address has no header.
    alignas(4096) static char foreign[4096];
    EXPECT_EQ(hosted::expect_panic([&] { pool_put(pp, foreign); }), "pool_put: testpl: page header missing");
}

TEST_F(pool_fixture, idle_pages_are_reclaimed_after_the_idle_time_only) {
    pool* pp = make(64);
    int before = hosted::kmem_pages_outstanding();
    void* p = pool_get(pp, PR_NOWAIT);
    void* q = pool_get(pp, PR_NOWAIT);
    mono_time = timeval{2000, 500000};
    pool_put(pp, p);
    pool_put(pp, q);
    EXPECT_EQ(pp->pr_npages, 1u) << "an empty page stays while the high-water mark allows";
    struct { timeval now; bool freed; } steps[] = {
        {{2001, 0}, false},
        {{2010, 499999}, false},
        {{2010, 500000}, true},
    };
    for (auto& s : steps) {
        mono_time = s.now;
        EXPECT_EQ(pool_reclaim_idle(pp), s.freed) << s.now.tv_sec << "." << s.now.tv_usec;
        check_invariants(pp);
    }
    EXPECT_EQ(pp->pr_npages, 0u);
    EXPECT_EQ(pp->pr_npagefree, 1u);
    EXPECT_EQ(hosted::kmem_pages_outstanding(), before);

    // The low-water mark keeps pages however long they were idle.
    pool_set_lowat(pp, 10);
    EXPECT_EQ(pp->pr_npages, 1u) << "refilled to the low-water mark";
    mono_time.tv_sec += 100;
    EXPECT_FALSE(pool_reclaim_idle(pp));
    pool_set_lowat(pp, 0);
    EXPECT_TRUE(pool_reclaim_idle(pp)) << "a preloaded page never used was idle since time 0";
}

TEST_F(pool_fixture, drain_visits_one_pool_per_call_in_creation_order) {
    pool* a = make(64, 0, 0, "a");
    pool* b = make(64, 0, 0, "b");
    pool_put(a, pool_get(a, PR_NOWAIT));
    pool_put(b, pool_get(b, PR_NOWAIT));
    mono_time.tv_sec += 60;
    pool_drain_cursor = a;
    pool_drain(nullptr);
    EXPECT_EQ(a->pr_npages, 0u);
    EXPECT_EQ(b->pr_npages, 1u);
    EXPECT_EQ(pool_drain_cursor, b);
    pool_drain(nullptr);
    EXPECT_EQ(b->pr_npages, 0u);
    pool_destroy(b);
    forget(b);
    EXPECT_EQ(pool_drain_cursor, nullptr) << "cursor cleared when its pool goes";
}

TEST_F(pool_fixture, high_water_mark_returns_empty_pages_at_once) {
    pool* pp = make(2048, 0, 0, "hiwat");          // 2 per page
    pool_set_hiwat(pp, 2);                          // one page
    std::vector<void*> v;
    for (int i = 0; i < 4; ++i) v.push_back(pool_get(pp, PR_NOWAIT));
    int held = hosted::kmem_pages_outstanding();
    pool_put(pp, v[0]);
    pool_put(pp, v[1]);
    EXPECT_EQ(pp->pr_npages, 1u);
    EXPECT_EQ(hosted::kmem_pages_outstanding(), held - 1);
    pool_put(pp, v[2]);
    pool_put(pp, v[3]);
    EXPECT_EQ(pp->pr_npages, 1u) << "the last page stays: npages no longer exceeds the mark";
    check_invariants(pp);
}

TEST_F(pool_fixture, page_allocators_and_destroy) {
    struct { const char* name; pool_allocator* pa; int (*outstanding)(); } cases[] = {
        {"kmem_map pages", &pool_allocator_kmem, hosted::kmem_pages_outstanding},
        {"kernel_map pages", &pool_allocator_kernel, hosted::kernel_pages_outstanding},
    };
    for (auto& c : cases) {
        pool* pp = new pool;
        pool_init(pp, 512, 0, 0, 0, c.name, c.pa);             // off page: 8 per page
        pool_put(&phpool, pool_get(&phpool, PR_NOWAIT));       // the header pool has a page
        int before = c.outstanding();
        EXPECT_EQ(pp->pr_alloc, c.pa);
        std::vector<void*> v;
        for (int i = 0; i < 20; ++i) v.push_back(pool_get(pp, PR_NOWAIT));
        EXPECT_EQ(c.outstanding(), before + 3) << c.name;
        for (void* p : v) pool_put(pp, p);
        check_invariants(pp);
        unsigned long headers = phpool.pr_nout;
        pool_destroy(pp);
        EXPECT_EQ(c.outstanding(), before) << c.name;
        EXPECT_EQ(phpool.pr_nout, headers - 3) << "off-page headers went back";
        for (pool* q = pool_list.first; q; q = q->pr_poollist.next) EXPECT_NE(q, pp) << "off pool_list";
        for (pool* q = c.pa->pa_list.first; q; q = q->pr_alloc_list.next) EXPECT_NE(q, pp) << "off its allocator";
        delete pp;
    }
}

TEST_F(pool_fixture, preload_and_low_water_refill) {
    pool* pp = make(1024, 0, 0, "preload");                     // 4 per page
    EXPECT_EQ(pool_preload(pp, 9), 0);
    EXPECT_EQ(pp->pr_npages, 3u);
    EXPECT_EQ(pp->pr_minpages, 3u);
    EXPECT_EQ(pp->pr_npagealloc, 3u);
    pool_set_hiwat(pp, 8);                                      // 2 pages
    EXPECT_EQ(pool_preload(pp, 0), 0);
    EXPECT_EQ(pp->pr_maxpages, 4u) << "raised above the preloaded pages";
    pool* lw = make(1024, 0, 0, "lowat");
    pool_set_lowat(lw, 6);
    EXPECT_EQ(lw->pr_nitems, 8u);
    EXPECT_EQ(lw->pr_minpages, 2u);
    void* p = pool_get(lw, PR_NOWAIT);
    void* q = pool_get(lw, PR_NOWAIT);
    void* r = pool_get(lw, PR_NOWAIT);
    EXPECT_EQ(lw->pr_nitems, 9u) << "refilled below the low-water mark";
    pool_put(lw, p);
    pool_put(lw, q);
    pool_put(lw, r);
    check_invariants(lw);
}

struct hardlimit_case {
    const char* name;
    uint32_t limit, taken;
    int flags;
    bool want_item;
};
constexpr hardlimit_case hardlimit_cases[] = {
    {"below the limit", 2, 1, PR_NOWAIT, true},
    {"at the limit, no waiting", 2, 2, PR_NOWAIT, false},
    {"at the limit, wait + fail flag", 2, 2, PR_WAITOK | PR_LIMITFAIL, false},
    {"limit 0", 0, 0, PR_NOWAIT, false},
};

TEST_F(pool_fixture, get_at_hard_limit) {
    for (const auto& c : hardlimit_cases) {
        pool* pp = make(64, 0, 0, c.name);
        pool_set_hardlimit(pp, c.limit, nullptr, 0);
        for (uint32_t i = 0; i < c.taken; ++i) ASSERT_NE(pool_get(pp, PR_NOWAIT), nullptr);
        unsigned long fails = pp->pr_nfail;
        EXPECT_EQ(pool_get(pp, c.flags) != nullptr, c.want_item) << c.name;
        EXPECT_EQ(pp->pr_nfail, fails + !c.want_item) << c.name;
    }
}

TEST_F(pool_fixture, hard_limit_warning_is_rate_limited) {
    pool* pp = make(64, 0, 0, "limited");
    pool_set_hardlimit(pp, 1, "WARNING: limited pool full", 60);
    void* held = pool_get(pp, PR_NOWAIT);
    struct { int32_t sec; bool logged; } steps[] = {{1000, true}, {1030, false}, {1059, false},
                                                    {1060, true}, {1061, false}};
    for (auto& s : steps) {
        hosted::console_clear();
        mono_time = timeval{s.sec, 0};
        EXPECT_EQ(pool_get(pp, PR_NOWAIT), nullptr);
        EXPECT_EQ(hosted::console_text(), s.logged ? "WARNING: limited pool full\n" : "") << s.sec;
    }
    pool_put(pp, held);
}

TEST_F(pool_fixture, waiting_at_the_hard_limit_sleeps_until_an_item_returns) {
    pool* pp = make(64, 0, 0, "waitlim");
    pool_set_hardlimit(pp, 1, nullptr, 0);
    void* held = pool_get(pp, PR_NOWAIT);
    void* got = nullptr;
    auto f = hosted::fiber_spawn(20, [&] { got = pool_get(pp, PR_WAITOK); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
    EXPECT_EQ(hosted::fiber_channel(f), pp);
    EXPECT_EQ(hosted::fiber_wmesg(f), "waitlim");
    EXPECT_EQ(hosted::fiber_priority(f), 0) << "not interruptible";
    pool_put(pp, held);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(got, held);
    pool_put(pp, got);
    check_invariants(pp);
}

TEST_F(pool_fixture, no_page) {
    pool* pp = make(64, 0, 0, "nopage");
    hosted::kmem_fail_after(0);
    EXPECT_EQ(pool_get(pp, PR_NOWAIT), nullptr);
    EXPECT_EQ(pp->pr_nfail, 1u);
    EXPECT_EQ(hosted::kmem_last_flags(), 0x1) << "page asked for without waiting";

    // Waiting: nothing to reclaim, so the allocator is marked and the caller sleeps until a
    // page comes back.
    pool* other = make(64, 0, 0, "other");
    hosted::kmem_fail_after(1);
    void* o = pool_get(other, PR_NOWAIT);
    void* got = nullptr;
    auto f = hosted::fiber_spawn(21, [&] { got = pool_get(pp, PR_WAITOK); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_channel(f), pp);
    EXPECT_TRUE(pool_allocator_kmem.pa_flags & PA_WANT);
    hosted::kmem_fail_after(-1);
    pool_put(other, o);                       // the allocator is short: the page goes back at once
    EXPECT_EQ(other->pr_npages, 0u);
    EXPECT_FALSE(pool_allocator_kmem.pa_flags & PA_WANT);
    hosted::fibers_run();
    EXPECT_NE(got, nullptr);
    pool_put(pp, got);
    check_invariants(pp);
    check_invariants(other);
}

TEST_F(pool_fixture, drain_hook_runs_before_failing) {
    pool* pp = make(64, 0, 0, "hooked");
    struct hook_state { pool* pp; void* item; int calls; int flags; } hs{pp, nullptr, 0, -1};
    pool_set_hardlimit(pp, 1, nullptr, 0);
    hs.item = pool_get(pp, PR_NOWAIT);
    pool_set_drain_hook(pp, [](void* arg, int flags) {
        auto* h = static_cast<hook_state*>(arg);
        ++h->calls;
        h->flags = flags;
        if (h->item) pool_put(h->pp, h->item);
        h->item = nullptr;
    }, &hs);
    void* p = pool_get(pp, PR_NOWAIT);
    EXPECT_EQ(hs.calls, 1);
    EXPECT_NE(p, nullptr) << "the hook gave an item back below the limit";
    EXPECT_EQ(pool_get(pp, PR_NOWAIT), nullptr);
    EXPECT_EQ(hs.calls, 2);
    pool_put(pp, p);
}

TEST_F(pool_fixture, corrupted_current_page_panics) {
    pool* pp = make(32, 0, 0, "corrupt");
    void* p = pool_get(pp, PR_NOWAIT);
    pool_page_header* ph = pp->pr_curpage;
    dlist_head<pool_item> saved = ph->ph_itemlist;
    ph->ph_itemlist = {};
    EXPECT_EQ(hosted::expect_panic([&] { (void)pool_get(pp, PR_NOWAIT); }), "pool_get: corrupt: page empty");
    ph->ph_itemlist = saved;
    // A free item outside its page is reported by the checker.
    pool_item* stray = ph->ph_itemlist.first->pi_list.next;
    ph->ph_itemlist.first->pi_list.next = reinterpret_cast<pool_item*>(reinterpret_cast<char*>(ph->ph_page) + 8192);
    hosted::console_clear();
    EXPECT_EQ(pool_check_pages(pp, "chk"), 1);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("chk: pool("));
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr(":corrupt): page inconsistency: page "));
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("; item ordinal 1; addr "));
    ph->ph_itemlist.first->pi_list.next = stray;
    pool_put(pp, p);
}

struct cache_counts {
    int ctor = 0, dtor = 0;
    bool fail_ctor = false;
};
int count_ctor(void* arg, void* obj, int) {
    auto* c = static_cast<cache_counts*>(arg);
    if (c->fail_ctor) return 1;
    ++c->ctor;
    *static_cast<uint32_t*>(obj) = 0xc0ffee;
    return 0;
}
void count_dtor(void* arg, void* obj) {
    ++static_cast<cache_counts*>(arg)->dtor;
    *static_cast<uint32_t*>(obj) = 0;
}

TEST_F(pool_fixture, cache_constructs_once_and_destructs_on_release) {
    pool* pp = make(128, 0, 0, "cached");
    cache_counts cc;
    pool_cache pc;
    pool_cache_init(&pc, pp, count_ctor, count_dtor, &cc);
    std::vector<void*> objs;
    for (int i = 0; i < 17; ++i) objs.push_back(pool_cache_get(&pc, PR_NOWAIT));
    EXPECT_EQ(pc.pc_misses, 17u);
    EXPECT_EQ(cc.ctor, 17);
    for (void* o : objs) pool_cache_put(&pc, o);
    EXPECT_EQ(pc.pc_ngroups, 2u) << "a 17th object takes a new group";
    EXPECT_EQ(pc.pc_nitems, 17u);
    EXPECT_EQ(pp->pr_nout, 17u) << "cached objects stay out of the pool";
    void* again = pool_cache_get(&pc, PR_NOWAIT);
    EXPECT_EQ(pc.pc_hits, 1u);
    EXPECT_EQ(cc.ctor, 17) << "no constructor on a hit";
    EXPECT_EQ(*static_cast<uint32_t*>(again), 0xc0ffeeu);
    pool_cache_put(&pc, again);

    pool_cache_invalidate(&pc);
    EXPECT_EQ(cc.dtor, 17);
    EXPECT_EQ(pc.pc_nitems, 0u);
    EXPECT_EQ(pc.pc_ngroups, 2u) << "invalidate keeps the groups";
    EXPECT_EQ(pp->pr_nout, 0u);

    cc.fail_ctor = true;
    unsigned long out = pp->pr_nout;
    EXPECT_EQ(pool_cache_get(&pc, PR_NOWAIT), nullptr);
    EXPECT_EQ(pp->pr_nout, out) << "the item went back to the pool";
    cc.fail_ctor = false;

    // With "pcgpool" exhausted a put destructs the object instead.
    void* o = pool_cache_get(&pc, PR_NOWAIT);
    for (int i = 0; i < 16; ++i) pool_cache_put(&pc, pool_cache_get(&pc, PR_NOWAIT));
    pool_cache_destroy(&pc);
    pool_cache_init(&pc, pp, count_ctor, count_dtor, &cc);
    uint32_t saved_limit = pcgpool.pr_hardlimit;
    pcgpool.pr_hardlimit = pcgpool.pr_nout;
    int dtors = cc.dtor;
    pool_cache_put(&pc, o);
    EXPECT_EQ(cc.dtor, dtors + 1);
    EXPECT_EQ(pc.pc_ngroups, 0u);
    pcgpool.pr_hardlimit = saved_limit;
    EXPECT_EQ(pp->pr_nout, 0u);

    pool_cache_put(&pc, pool_cache_get(&pc, PR_NOWAIT));
    unsigned long groups_out = pcgpool.pr_nout;
    pool_destroy(pp);                          // destroys the cache with it
    forget(pp);
    EXPECT_EQ(pcgpool.pr_nout, groups_out - 1);
}

TEST_F(pool_fixture, reclaim_empties_caches_first) {
    pool* pp = make(128, 0, 0, "reclaimc");
    cache_counts cc;
    pool_cache pc;
    pool_cache_init(&pc, pp, count_ctor, count_dtor, &cc);
    pool_cache_put(&pc, pool_cache_get(&pc, PR_NOWAIT));
    EXPECT_EQ(pp->pr_nout, 1u);
    mono_time.tv_sec += 100;
    // The cached object returns now, so its page has only just become idle.
    EXPECT_FALSE(pool_reclaim_idle(pp));
    EXPECT_EQ(cc.dtor, 1);
    EXPECT_EQ(pc.pc_ngroups, 0u);
    EXPECT_EQ(pp->pr_nout, 0u);
    mono_time.tv_sec += 10;
    EXPECT_TRUE(pool_reclaim_idle(pp));
    EXPECT_EQ(pp->pr_npages, 0u);
    pool_cache_destroy(&pc);                   // off the pool's list before it goes
}

TEST_F(pool_fixture, print_state) {
    pool* pp = make(40, 0, 0, "printed");
    void* p = pool_get(pp, PR_NOWAIT);
    hosted::console_clear();
    pool_print_state(pp, "p l");
    const std::string& t = hosted::console_text();
    EXPECT_THAT(t, ::testing::StartsWith("POOL printed: size 40, align 4, ioff 0, roflags 0x00000040\n\talloc "));
    EXPECT_THAT(t, ::testing::HasSubstr("\tminitems 0, minpages 0, maxpages 4294967295, npages 1\n"
                                        "\titemsperpage 101, nitems 100, nout 1, hardlimit 4294967295\n"
                                        "\n\tnget 1, nfail 0, nput 0\n"
                                        "\tnpagealloc 1, npagefree 0, hiwat 1, nidle 0\n"
                                        "\n\tpage list:\n\t\tpage "));
    EXPECT_THAT(t, ::testing::HasSubstr(", nmissing 1, time 0,0\n\tcurpage "));
    EXPECT_THAT(t, ::testing::EndsWith("\n\n\tno log\n"));
    pool_put(pp, p);
}
}  // namespace
