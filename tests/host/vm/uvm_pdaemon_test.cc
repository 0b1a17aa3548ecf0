// The page daemon's targets and its inactive scan: referenced pages come back, a protected
// kind stays resident, clean anonymous pages are freed, dirty ones stay without swap, and
// file pages go to their pager to be cleaned and freed.
#include "tests/host/vm/vm_fixture.h"
#include "tests/host/support/fibers.h"

#include <vector>

#include "core/sleep.h"
#include "vm/uvm.h"
#include "vm/uvm_pdaemon.h"

using namespace vmtest;

namespace {
struct put_call { int64_t start, end; int flags; };
std::vector<put_call> put_calls;
int fake_put(uvm_object* obj, int64_t start, int64_t end, int flags) {
    put_calls.push_back({start, end, flags});
    // Clean and free the page, as a file pager would.
    for (vm_page* pg = obj->memq.first; pg != nullptr; pg = pgobj_list::next(pg))
        if (pg->offset == start) {
            uvm_pagefree(pg);
            break;
        }
    return 0;
}
const uvm_pagerops fake_file_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, fake_put};

class pagedaemon : public ::testing::Test {
protected:
    void SetUp() override {
        boot();
        put_calls.clear();
        saved = uvmexp;
    }
    // The tunables a test changes go back; the page counts are the VM system's own.
    void TearDown() override {
        uvmexp.free_target = saved.free_target;
        uvmexp.anon_min = saved.anon_min;
        uvmexp.file_min = saved.file_min;
        uvmexp.exec_min = saved.exec_min;
        uvmexp.swap_pages = saved.swap_pages;
        uvmexp.swap_only_pages = saved.swap_only_pages;
    }
    // An inactive page of a fresh anon.
    vm_page* inactive_anon_page(bool clean) {
        vm_anon* a = anon_with_page(0x5a);
        vm_page* pg = a->an_page;
        if (clean) pg->flags |= PG_CLEAN;
        else pg->flags &= ~PG_CLEAN;
        uvm_pagedeactivate(pg);
        return pg;
    }
    uvmexp_t saved;
};
}  // namespace

TEST(pagedaemon_tune, targets_from_managed_pages) {
    uvmexp_t saved = uvmexp;
    struct tune_case { int32_t managed, reserve_kernel, free_min, free_target, wired_max; };
    const tune_case cases[] = {
        {1000, 5, 50, 66, 333},
        {60, 5, 6, 8, 20},                 // 3, raised to 4, then to the reserve + 1
        {10000, 5, 64, 85, 3333},          // capped at 64
        {20, 0, 4, 5, 6},                  // 4 * 4 / 3 = 5 is above the minimum
    };
    for (const tune_case& c : cases) {
        uvmexp.managed_pages = c.managed;
        uvmexp.reserve_kernel = c.reserve_kernel;
        uvmpd_tune();
        EXPECT_EQ(uvmexp.free_min, c.free_min) << c.managed;
        EXPECT_EQ(uvmexp.free_target, c.free_target) << c.managed;
        EXPECT_EQ(uvmexp.wired_max, c.wired_max) << c.managed;
    }
    uvmexp = saved;
}

TEST_F(pagedaemon, inactive_scan_by_kind) {
    // A free target far above what is free, so nothing stops the walk early, and no kind
    // under its minimum share.
    uvmexp.free_target = 1 << 20;
    uvmexp.anon_min = 0;
    uvmexp.file_min = 0;
    uvmexp.exec_min = 0;
    uvmexp.swap_pages = 0;                 // no swap
    uvmexp.swap_only_pages = 0;

    vm_page* referenced = inactive_anon_page(true);
    pmap_change_attrs(referenced, PTE_A, 0);
    vm_page* clean = inactive_anon_page(true);
    vm_anon* clean_anon = clean->uanon;
    vm_page* dirty = inactive_anon_page(false);

    uvm_object file{};
    file.pgops = &fake_file_ops;
    file.memq.init();
    file.uo_refs = 1;
    vm_page* fpg = uvm_pagealloc(&file, 0x3000, nullptr, 0);
    fpg->flags &= ~(PG_BUSY | PG_FAKE);
    uvm_pagedeactivate(fpg);

    int32_t freed = uvmexp.pd_freed;
    uvmpd_scan_inactive(&uvm.page_inactive);

    EXPECT_NE(referenced->pqflags & PQ_ACTIVE, 0) << "referenced: back to the active queue";
    EXPECT_EQ(clean_anon->an_page, nullptr) << "a clean anonymous page is freed";
    EXPECT_EQ(uvmexp.pd_freed, freed + 1);
    EXPECT_NE(dirty->pqflags & PQ_ACTIVE, 0) << "no swap: a dirty page is kept and reactivated";
    EXPECT_EQ(dirty->flags & PG_PAGEOUT, 0);
    ASSERT_EQ(put_calls.size(), 1u);
    EXPECT_EQ(put_calls[0].start, 0x3000);
    EXPECT_EQ(put_calls[0].end, 0x4000);
    EXPECT_EQ(put_calls[0].flags, PGO_CLEANIT | PGO_FREE);
}

TEST_F(pagedaemon, protected_anon_pages_are_reactivated) {
    uvmexp.free_target = 1 << 20;
    uvmexp.anon_min = 255;                 // anonymous pages are under their share
    vm_page* pg = inactive_anon_page(true);
    int32_t reacts = uvmexp.pd_reactivate_anon;
    uvmpd_scan_inactive(&uvm.page_inactive);
    EXPECT_NE(pg->pqflags & PQ_ACTIVE, 0);
    EXPECT_EQ(uvmexp.pd_reactivate_anon, reacts + 1);
    EXPECT_NE(pg->uanon->an_page, nullptr) << "still resident";
}

// A pass that gives nothing back while memory is short, with nothing on its way out, is
// followed by a rest on a channel no allocation wakes: the waiters it woke can only fail
// again, and were they to wake the daemon at once the two would keep the processor between
// them. The rest ends after a quarter second; once memory is no longer short the daemon
// sleeps until it is asked again.
TEST_F(pagedaemon, a_pass_that_frees_nothing_while_memory_is_short_rests_before_the_next) {
    hosted::fibers_reset();
    proc* const saved_daemon = uvm.pagedaemon_proc;
    auto d = hosted::fiber_spawn(10, [] { uvm_pagedaemon(nullptr); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_wmesg(d), "pgdaemon");
    const int32_t target = uvmexp.free_target;
    uvmexp.free_target = uvmexp.free_pages + 10;   // short, and nothing inactive to free
    ASSERT_EQ(uvmexp.paging_pages, 0);
    const int32_t wakeups = uvmexp.pd_wakeups;
    wakeup(&uvm.pagedaemon);                        // an allocation asks
    hosted::fibers_run();
    EXPECT_EQ(uvmexp.pd_wakeups, wakeups + 1);
    EXPECT_EQ(hosted::fiber_wmesg(d), "pgrest");
    EXPECT_GT(hosted::fiber_timeout_ticks(d), 0);
    wakeup(&uvm.pagedaemon);                        // the waiters fail again and ask again
    hosted::fibers_run();
    EXPECT_EQ(uvmexp.pd_wakeups, wakeups + 1) << "a pass ran before the rest ended";
    ASSERT_TRUE(hosted::fiber_timeout(d));          // the quarter second is over
    hosted::fibers_run();
    EXPECT_EQ(uvmexp.pd_wakeups, wakeups + 2);
    EXPECT_EQ(hosted::fiber_wmesg(d), "pgrest") << "still short: another rest";
    uvmexp.free_target = target;                    // memory no longer short
    ASSERT_TRUE(hosted::fiber_timeout(d));
    hosted::fibers_run();
    EXPECT_EQ(uvmexp.pd_wakeups, wakeups + 3);
    EXPECT_EQ(hosted::fiber_wmesg(d), "pgdaemon");
    hosted::fibers_reset();
    uvm.pagedaemon_proc = saved_daemon;
}
