// Physical pages: allocation strategies, reserves, zeroed pages, loans, the page hash,
// colours and contiguous DMA page lists, on fake RAM booted through the real VM start-up.
#include "tests/host/support/hosted.h"
#include "tests/host/support/no_host_macros.h"

#include "tests/host/support/vm_machine.h"

#include "arch/i386/vm_machdep.h"
#include "core/proc.h"
#include "vm/uvm_km.h"
#include "vm/uvm_object.h"
#include "core/lib/libkern.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"
#include "vm/uvm_pglist.h"

namespace {
// Boots a fake 32 MB machine for each test and drives the physical page allocator, comparing the
// pages it returns and the uvmexp counters with expected values. Small helpers set up two free
// lists split at 16 MB, drain pages down to a chosen level and give them back. Table-driven tests
// boot once and run their cases on the same machine, so a case must free what it took before the
// next one starts. Tests that overwrite the segment table or the start-up flag put the old values
// back at the end.
constexpr uint32_t ram_top = 32u << 20;
constexpr uint32_t first16_end = 0x1000;   // frame of 16 MB

// Frames 0x100 to 0x1000 (1 MB to 16 MB) go on the first-16-MB list and 0x1000 to 0x2000 (up to 32
// MB) on list 0. The strategy tests need both filled, so that one can be drained while the other
// still has pages.
void boot() {
    hosted::vm_boot(ram_top, {{0x100, first16_end, VM_FREELIST_FIRST16}, {first16_end, 0x2000, 0}}, 2);
}

// Works from the address instead of asking the allocator, so it must agree with the split in boot:
// 0xfff000 is on list 1, 0x1000000 on list 0.
int list_of(const vm_page* pg) { return pg->phys_addr < (16u << 20) ? 1 : 0; }

// Takes pages until allocation with `flags`/`strat` on `fl` fails or `keep` remain free.
std::vector<vm_page*> take(int strat, int fl, int32_t keep = 0) {
    // The reserve flag lets the drain go below the level at which ordinary requests are refused.
    // The last free page is still kept from this caller, so with keep at 0 the loop ends on the
    // null result, not on the count.
    std::vector<vm_page*> got;
    while (uvmexp.free_pages > keep) {
        vm_page* pg = uvm_pagealloc_strat(nullptr, 0, nullptr, UVM_PGA_USERESERVE, strat, fl);
        if (pg == nullptr) break;
        got.push_back(pg);
    }
    return got;
}

void give_back(std::vector<vm_page*>& pgs) {
    for (vm_page* pg : pgs) uvm_pagefree(pg);
    pgs.clear();
}

#define EXPECT_FREELISTS_OK() EXPECT_EQ(uvm_page_check_freelists(), nullptr)

// want_list is looked at only when want_page is true, so the 0 in the refused cases means nothing.
struct strat_case {
    const char* name;
    int drain;                             // free list emptied first, -1 none
    int strat, fl;
    bool want_page;
    int want_list;
};
// ONLY must fail when its list is empty although the other has pages, while FALLBACK and NORMAL go
// on to the other one. The last two cases drain nothing and fix where each strategy starts.
constexpr strat_case strat_cases[] = {
    {"only list 1, list 1 empty", 1, UVM_PGA_STRAT_ONLY, 1, false, 0},
    {"fallback from list 1, list 1 empty", 1, UVM_PGA_STRAT_FALLBACK, 1, true, 0},
    {"normal, list 0 empty", 0, UVM_PGA_STRAT_NORMAL, 0, true, 1},
    {"only list 0, list 0 empty", 0, UVM_PGA_STRAT_ONLY, 0, false, 0},
    {"normal prefers list 0", -1, UVM_PGA_STRAT_NORMAL, 0, true, 0},
    {"fallback starts at its list", -1, UVM_PGA_STRAT_FALLBACK, 1, true, 1},
};

TEST(uvm_page, strategies_with_one_list_empty) {
    boot();
    for (const auto& c : strat_cases) {
        std::vector<vm_page*> drained;
        if (c.drain >= 0) drained = take(UVM_PGA_STRAT_ONLY, c.drain);
        int32_t before = uvmexp.free_pages;
        vm_page* pg = uvm_pagealloc_strat(nullptr, 0, nullptr, 0, c.strat, c.fl);
        EXPECT_EQ(pg != nullptr, c.want_page) << c.name;
        if (pg != nullptr) {
            EXPECT_EQ(list_of(pg), c.want_list) << c.name;
            EXPECT_EQ(uvmexp.free_pages, before - 1) << c.name;
            // An exact comparison, so an extra flag such as PG_ZERO fails the case as well as a
            // missing one.
            EXPECT_EQ(pg->flags, PG_BUSY | PG_CLEAN | PG_FAKE) << c.name;
            uvm_pagefree(pg);
        }
        give_back(drained);
        EXPECT_FREELISTS_OK() << c.name;
    }
}

TEST(uvm_page, bad_strategy_panics) {
    boot();
    EXPECT_EQ(hosted::expect_panic([] { uvm_pagealloc_strat(nullptr, 0, nullptr, 0, 7, 0); }),
              "uvm_pagealloc_strat: bad strat 7");
    EXPECT_FREELISTS_OK();
}

struct reserve_case {
    const char* name;
    int32_t free_pages;
    int flags;
    bool pagedaemon, kernel_object, want_page;
};
// The cases sit on both sides of two limits. Six free pages satisfy an ordinary request and five
// do not, unless the reserve flag or the kernel object opens the reserve. At one page only the
// page daemon is served, and it too must pass the reserve flag.
constexpr reserve_case reserve_cases[] = {
    {"6 free, ordinary", 6, 0, false, false, true},
    {"5 free, ordinary", 5, 0, false, false, false},
    {"5 free, reserve allowed", 5, UVM_PGA_USERESERVE, false, false, true},
    {"5 free, kernel object", 5, 0, false, true, true},
    {"1 free, reserve allowed", 1, UVM_PGA_USERESERVE, false, false, false},
    {"1 free, page daemon without reserve", 1, 0, true, false, false},
    {"1 free, page daemon with reserve", 1, UVM_PGA_USERESERVE, true, false, true},
};

TEST(uvm_page, reserves) {
    boot();
    // Serves only as an address: the test needs a pointer that curproc and uvm.pagedaemon_proc can
    // share, not a filled-in process.
    alignas(8) static char daemon_rec[64];
    proc* daemon = reinterpret_cast<proc*>(daemon_rec);
    for (const auto& c : reserve_cases) {
        std::vector<vm_page*> held = take(UVM_PGA_STRAT_NORMAL, 0, c.free_pages);
        ASSERT_EQ(uvmexp.free_pages, c.free_pages) << c.name;
        proc* saved = curproc;
        if (c.pagedaemon) {
            // The requester counts as the page daemon when curproc equals uvm.pagedaemon_proc, so
            // both are set here and both undone before the next case.
            uvm.pagedaemon_proc = daemon;
            curproc = daemon;
        }
        uvm_object obj;
        uvm_obj_init(&obj, nullptr, c.kernel_object ? UVM_OBJ_KERN : 1);
        vm_page* pg = uvm_pagealloc(c.kernel_object ? &obj : nullptr, 0, nullptr, c.flags);
        EXPECT_EQ(pg != nullptr, c.want_page) << c.name;
        if (pg != nullptr) uvm_pagefree(pg);
        curproc = saved;
        uvm.pagedaemon_proc = nullptr;
        give_back(held);
        EXPECT_FREELISTS_OK() << c.name;
    }
}

TEST(uvm_page, zeroed_pages_are_served_first_and_idle_zeroing_aborts_cleanly) {
    boot();
    run_queue_mask = 0;
    uvm_pageidlezero();
    EXPECT_EQ(uvmexp.zeroed_pages, uvmexp.free_pages);
    EXPECT_FALSE(uvm.page_idle_zero) << "nothing left to zero";
    EXPECT_FREELISTS_OK();

    // A zero-filled request from the zeroed queues needs no zeroing.
    int zeroes = hosted::vm_pmap_counts_now().zero_pages;
    int32_t hits = uvmexp.zero_hits;
    vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, UVM_PGA_ZERO);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(uvmexp.zero_hits, hits + 1);
    EXPECT_EQ(hosted::vm_pmap_counts_now().zero_pages, zeroes);
    EXPECT_FALSE(pg->flags & PG_CLEAN);

    // Freed dirty, it goes back not known zero; an interrupted idle zeroing leaves it so.
    memset(hosted::vm_phys_ptr(pg->phys_addr), 0xa5, PAGE_SIZE);
    uvm_pagefree(pg);
    // Exactly one page is now not known zero, so the interrupted run below must be working on pg
    // when it aborts.
    EXPECT_EQ(uvmexp.zeroed_pages + 1, uvmexp.free_pages);
    int32_t aborts = uvmexp.zero_aborts;
    hosted::vm_zero_idle_interrupt_after(10);
    uvm_pageidlezero();
    run_queue_mask = 0;
    EXPECT_EQ(uvmexp.zero_aborts, aborts + 1);
    EXPECT_FALSE(pg->flags & PG_ZERO);
    EXPECT_FREELISTS_OK();
    uvm_pageidlezero();
    EXPECT_TRUE(pg->flags & PG_ZERO);
    // The last byte is checked because an aborted run may already have cleared the beginning; it
    // reads 0xa5 unless the second run covered the whole page.
    EXPECT_EQ(hosted::vm_phys_ptr(pg->phys_addr)[PAGE_SIZE - 1], 0);
    EXPECT_FREELISTS_OK();

    // A zero-filled request that finds no zeroed page zeroes it.
    std::vector<vm_page*> dirty;
    for (int i = 0; i < 3; ++i) dirty.push_back(uvm_pagealloc(nullptr, 0, nullptr, 0));
    for (vm_page* d : dirty) memset(hosted::vm_phys_ptr(d->phys_addr), 0x5a, PAGE_SIZE);
    give_back(dirty);
    int32_t misses = uvmexp.zero_misses;
    std::vector<vm_page*> zeroed_ones = take(UVM_PGA_STRAT_NORMAL, 0, 0);
    give_back(zeroed_ones);   // everything is free again, three pages dirty at the tails
    pg = nullptr;
    // Empty the zeroed queues, then ask for zero fill.
    std::vector<vm_page*> held;
    while (uvmexp.zeroed_pages > 0) held.push_back(uvm_pagealloc(nullptr, 0, nullptr, UVM_PGA_ZERO | UVM_PGA_USERESERVE));
    // No zeroed page is left, so this request has to clear a page itself and count a miss. It may
    // use the reserve, since the loop above can bring the free count that low.
    pg = uvm_pagealloc(nullptr, 0, nullptr, UVM_PGA_ZERO | UVM_PGA_USERESERVE);
    ASSERT_NE(pg, nullptr);
    EXPECT_GT(uvmexp.zero_misses, misses);
    EXPECT_EQ(hosted::vm_phys_ptr(pg->phys_addr)[17], 0);
    held.push_back(pg);
    give_back(held);
    EXPECT_FREELISTS_OK();
}

// Simulates a loan by setting loan_count by hand. The first free must detach the page from its
// object and paging queue yet keep it off the free list, as the borrower still uses it; the
// second, with the count at 0, puts it there.
TEST(uvm_page, loaned_page_stays_off_every_queue_until_the_last_loan) {
    boot();
    uvm_object obj;
    uvm_obj_init(&obj, nullptr, 1);
    vm_page* pg = uvm_pagealloc(&obj, 0x3000, nullptr, 0);
    ASSERT_NE(pg, nullptr);
    pg->flags &= ~PG_BUSY;
    uvm_pageactivate(pg);
    pg->loan_count = 1;
    int32_t free_before = uvmexp.free_pages, active_before = uvmexp.active_pages;
    uvm_pagefree(pg);
    EXPECT_EQ(uvmexp.free_pages, free_before);
    EXPECT_EQ(uvmexp.active_pages, active_before - 1);
    EXPECT_EQ(pg->pqflags & (PQ_FREE | PQ_ACTIVE | PQ_INACTIVE), 0);
    EXPECT_EQ(pg->uobject, nullptr);
    EXPECT_EQ(obj.uo_npages, 0);
    EXPECT_EQ(uvm_pagelookup(&obj, 0x3000), nullptr);
    pg->loan_count = 0;
    uvm_pagefree(pg);
    EXPECT_EQ(uvmexp.free_pages, free_before + 1);
    EXPECT_FREELISTS_OK();
}

TEST(uvm_page, hash_lookup_rename_and_queue_moves) {
    boot();
    uvm_object a, b;
    uvm_obj_init(&a, nullptr, 1);
    uvm_obj_init(&b, nullptr, 1);
    // Offsets 0 and 0x100000000 share their low 32 bits, as do 0x1000 and 0x100001000, so a lookup
    // that cut the offset to 32 bits would confuse the two pages of a pair.
    const int64_t offs[] = {0, 0x1000, 0x100000000ll, 0x100001000ll};   // equal low halves
    vm_page* pgs[4];
    for (int i = 0; i < 4; ++i) pgs[i] = uvm_pagealloc(&a, offs[i], nullptr, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(uvm_pagelookup(&a, offs[i]), pgs[i]) << i;
    EXPECT_EQ(a.uo_npages, 4);
    uvm_page_rename(pgs[2], &b, 0x5000);
    EXPECT_EQ(uvm_pagelookup(&a, offs[2]), nullptr);
    EXPECT_EQ(uvm_pagelookup(&b, 0x5000), pgs[2]);
    EXPECT_EQ(a.uo_npages, 3);
    EXPECT_EQ(b.uo_npages, 1);

    int32_t act = uvmexp.active_pages, inact = uvmexp.inactive_pages, wired = uvmexp.wired_pages;
    uvm_pageactivate(pgs[0]);
    uvm_pagedeactivate(pgs[0]);
    uvm_pagedeactivate(pgs[0]);
    EXPECT_EQ(uvmexp.inactive_pages, inact + 1);
    EXPECT_EQ(uvmexp.active_pages, act);
    uvm_pagewire(pgs[0]);
    // wired_pages counts pages, not wirings, so two wirings add one, and only the second unwire
    // brings the page back to the active queue.
    uvm_pagewire(pgs[0]);
    EXPECT_EQ(uvmexp.inactive_pages, inact);
    EXPECT_EQ(uvmexp.wired_pages, wired + 1);
    uvm_pageactivate(pgs[0]);
    EXPECT_EQ(uvmexp.active_pages, act) << "a wired page is on no paging queue";
    uvm_pageunwire(pgs[0]);
    uvm_pageunwire(pgs[0]);
    EXPECT_EQ(uvmexp.active_pages, act + 1);
    EXPECT_EQ(uvmexp.wired_pages, wired);

    // Unbusy frees released pages and wakes nobody else.
    pgs[1]->flags |= PG_RELEASED;
    // The null entry is a hole to be skipped. Page 1 is freed because it was released while busy;
    // page 3 only loses PG_BUSY and stays in the object.
    vm_page* batch[] = {pgs[1], nullptr, pgs[3]};
    uvm_page_unbusy(batch, 3);
    EXPECT_EQ(uvm_pagelookup(&a, offs[1]), nullptr);
    EXPECT_EQ(pgs[3]->flags & PG_BUSY, 0);
    for (vm_page* pg : {pgs[0], pgs[2], pgs[3]}) uvm_pagefree(pg);
    EXPECT_EQ(a.uo_npages, 0);
    EXPECT_EQ(uvmexp.active_pages, act);
    EXPECT_FREELISTS_OK();
}

TEST(uvm_page, recolor_moves_free_pages_to_their_new_buckets) {
    boot();
    if (uvmexp.page_colors < 8) uvm_page_recolor(8);
    EXPECT_EQ(uvmexp.page_colors, 8);
    EXPECT_EQ(uvmexp.color_mask, 7);
    EXPECT_FREELISTS_OK();
    int32_t hits = uvmexp.color_hits;
    std::vector<vm_page*> got;
    // Sixteen allocations go round the eight colours twice. The masked check below lets colour 7
    // be followed by colour 0, as (7 + 1) & 7 = 0.
    for (int i = 0; i < 16; ++i) got.push_back(uvm_pagealloc(nullptr, 0, nullptr, 0));
    EXPECT_EQ(uvmexp.color_hits, hits + 16) << "consecutive allocations walk the colours";
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_EQ(uvm_page_color(got[i]->phys_addr), (uvm_page_color(got[i - 1]->phys_addr) + 1) & 7);
    give_back(got);
    EXPECT_FREELISTS_OK();
}

TEST(uvm_page, sixth_segment_is_reported_and_ignored) {
    boot();
    vm_physseg saved[VM_PHYSSEG_MAX];
    // The real table is set aside, as the made-up segments have no page structures behind them; it
    // has to be back before pages are allocated or freed again.
    memcpy(saved, vm_physmem, sizeof saved);
    int nsaved = vm_nphysseg;
    for (int i = 0; i < VM_PHYSSEG_MAX; ++i) vm_physmem[i] = vm_physseg{10u * i, 10u * i + 5, 10u * i, 10u * i + 5, 0, nullptr, nullptr, nullptr, nullptr};
    vm_nphysseg = VM_PHYSSEG_MAX;
    hosted::console_clear();
    uvm_page_physload(0x9000, 0x9010, 0x9000, 0x9010, 0);
    EXPECT_EQ(vm_nphysseg, VM_PHYSSEG_MAX);
    EXPECT_EQ(hosted::console_text(),
              "uvm_page_physload: unable to load physical memory segment\n"
              "\t5 segments allocated, ignoring 0x9000 -> 0x9010\n"
              "\tincrease VM_PHYSSEG_MAX\n");
    memcpy(vm_physmem, saved, sizeof saved);
    vm_nphysseg = nsaved;
}

TEST(uvm_page, physget_emptying_the_only_segment_panics) {
    boot();
    vm_physseg saved[VM_PHYSSEG_MAX];
    memcpy(saved, vm_physmem, sizeof saved);
    int nsaved = vm_nphysseg;
    // uvm_page_physget belongs to start-up, before the page structures are ready, so the flag is
    // turned back for this test and set again at the end.
    uvm.page_init_done = false;
    // Each case has a single one-frame segment, so taking frame 7 leaves the table empty. The
    // first is found on the requested list, the second only when the search widens to other lists.
    // The two texts differ, so they show which pass ran out.
    struct { const char* name; vm_physseg seg; const char* want; } cases[] = {
        {"from the front", {7, 8, 7, 8, 0, nullptr, nullptr, nullptr, nullptr}, "vum_page_physget: out of memory!"},
        {"another free list, second pass", {7, 8, 7, 8, 1, nullptr, nullptr, nullptr, nullptr}, "uvm_page_physget: out of memory!"},
    };
    for (auto& c : cases) {
        vm_physmem[0] = c.seg;
        vm_nphysseg = 1;
        paddr_t pa;
        EXPECT_EQ(hosted::expect_panic([&] { uvm_page_physget(&pa, 0); }), c.want) << c.name;
    }
    // Two segments: the emptied one goes, the other stays.
    vm_physmem[0] = vm_physseg{20, 30, 20, 30, 0, nullptr, nullptr, nullptr, nullptr};
    vm_physmem[1] = vm_physseg{7, 8, 7, 8, 0, nullptr, nullptr, nullptr, nullptr};
    vm_nphysseg = 2;
    paddr_t pa = 0;
    // The one-frame segment supplies the page: frame 7 gives address 7 << 12 = 0x7000. Being empty
    // it leaves the table, so the count falls from 2 to 1 and slot 0 still starts at frame 20.
    EXPECT_TRUE(uvm_page_physget(&pa, 0));
    EXPECT_EQ(pa, 7u << 12);
    EXPECT_EQ(vm_nphysseg, 1);
    EXPECT_EQ(vm_physmem[0].start, 20u);
    uvm.page_init_done = true;
    memcpy(vm_physmem, saved, sizeof saved);
    vm_nphysseg = nsaved;
}

struct pglist_case {
    const char* name;
    psize_t size;
    paddr_t low, high, align, boundary;
    int want;
};
constexpr pglist_case pglist_cases[] = {
    {"boundary smaller than the size", 8192, 0, ram_top, 0, 4096, EINVAL},
    {"below 16 MB", 65536, 0, 16u << 20, 0, 0, 0},
    {"aligned to 64 KB", 12288, 0, ram_top, 65536, 0, 0},
    {"inside one 64 KB window", 61440, 0x100000 + 4096, ram_top, 4096, 65536, 0},
    {"window too small", 8192, 0x200000, 0x201000, 0, 0, ENOMEM},
    {"ending at its segment's end", 8192, (first16_end - 2) << 12, first16_end << 12, 0, 0, 0},
    {"across two segments", 8192, (first16_end - 1) << 12, (first16_end + 1) << 12, 0, 0, ENOMEM},
};

TEST(uvm_pglist, constraints) {
    boot();
    for (const auto& c : pglist_cases) {
        pglist l;
        l.init();
        int32_t before = uvmexp.free_pages;
        EXPECT_EQ(uvm_pglistalloc(c.size, c.low, c.high, c.align, c.boundary, &l, 1, false), c.want)
            << c.name;
        if (c.want != 0) {
            EXPECT_TRUE(l.empty()) << c.name;
            EXPECT_EQ(uvmexp.free_pages, before) << c.name;
            continue;
        }
        ASSERT_EQ(l.count(), page_round(c.size) / PAGE_SIZE) << c.name;
        paddr_t first = l.first->phys_addr;
        EXPECT_GE(first, c.low) << c.name;
        if (c.align) {
            EXPECT_EQ(first % c.align, 0u) << c.name;
        }
        // Starts one page below the first, so the loop can test the first page for adjacency like
        // the others.
        paddr_t prev = first - PAGE_SIZE;
        for (vm_page* pg = l.first; pg != nullptr; pg = pg->pageq.next) {
            EXPECT_EQ(pg->phys_addr, prev + PAGE_SIZE) << c.name;
            EXPECT_LT(pg->phys_addr, c.high) << c.name;
            if (c.boundary) {
                EXPECT_EQ(pg->phys_addr / c.boundary, first / c.boundary) << c.name;
            }
            // Pages of a run come off the free queue without PG_BUSY or PG_FAKE, unlike those from
            // uvm_pagealloc.
            EXPECT_EQ(pg->pqflags, 0) << c.name;
            EXPECT_EQ(pg->flags, PG_CLEAN) << c.name;
            prev = pg->phys_addr;
        }
        EXPECT_EQ(uvmexp.free_pages, before - int32_t(l.count())) << c.name;
        EXPECT_FREELISTS_OK() << c.name;
        uvm_pglistfree(&l);
        EXPECT_EQ(uvmexp.free_pages, before) << c.name;
        // The same request finds the same run again.
        pglist again;
        again.init();
        ASSERT_EQ(uvm_pglistalloc(c.size, c.low, c.high, c.align, c.boundary, &again, 1, false), 0);
        EXPECT_EQ(again.first->phys_addr, first) << c.name;
        uvm_pglistfree(&again);
        EXPECT_FREELISTS_OK() << c.name;
    }
}

TEST(uvm_pglist, reserves_are_never_touched) {
    boot();
    const int32_t floor = uvmexp.reserve_pagedaemon + uvmexp.reserve_kernel;
    // One page above the floor leaves room for a single one-page request. It brings the count down
    // to the floor, and the second must then fail even though pages are still free.
    std::vector<vm_page*> held = take(UVM_PGA_STRAT_NORMAL, 0, floor + 1);
    pglist l;
    l.init();
    EXPECT_EQ(uvm_pglistalloc(4096, 0, ram_top, 0, 0, &l, 1, false), 0) << "one above the reserves";
    EXPECT_EQ(uvmexp.free_pages, floor);
    pglist l2;
    l2.init();
    EXPECT_EQ(uvm_pglistalloc(4096, 0, ram_top, 0, 0, &l2, 1, false), ENOMEM) << "at the reserves";
    uvm_pglistfree(&l);
    give_back(held);
    EXPECT_FREELISTS_OK();
}
}  // namespace
