// The pager framework and anonymous objects: the pager map's emergency window, split
// transfers, completion of failed and successful page-outs, slot tables, locked and unlocked
// gets, and puts.
#include "tests/host/support/hosted.h"
#include "tests/host/support/no_host_macros.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/vm_machine.h"

#include "arch/i386/pmap.h"
#include "core/proc.h"
#include "core/lib/libkern.h"
#include "core/pool.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_aobj.h"
#include "fs/vfs/buf.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_pager.h"
#include "vm/uvm_param.h"
#include "vm/uvm_swap.h"

namespace {
// Checks how the pager maps pages, finishes transfers and keeps swap slots for anonymous objects,
// with no real swap behind it. Wrapped swap calls record bad and freed slots in shared vectors and
// supply the data or the error for a read; a callback records which parent buffers completed.
// Booting clears these records, so each test, and each case that boots again, starts from empty
// ones. The transfer tests build buffers by hand and pass them straight to the completion
// routines, with no disk involved.
std::vector<std::pair<int, int>> marked_bad;
std::vector<int> freed_slots;
std::vector<buf*> biodone_calls;
int swap_get_error;
// The parent's completion routine: the real biodone calls it once the parent is done.
void record_parent_done(buf* bp) { biodone_calls.push_back(bp); }
}  // namespace

// The linker's wrap option redirects calls by mangled name, so these names encode the exact
// signatures: 16 is the length of uvm_swap_markbad and ii its two ints. A change of parameters
// there must be followed here, or calls go past the wrapper.
extern "C" void __wrap__Z16uvm_swap_markbadii(int slot, int n) { marked_bad.push_back({slot, n}); }
// Records only the starting slot, so the vector's size counts calls, not slots.
extern "C" void __wrap__Z13uvm_swap_freeii(int slot, int) { freed_slots.push_back(slot); }
// Fills the page only on success, so 0x42 in a page shows that it was read through here.
extern "C" int __wrap__Z12uvm_swap_getP7vm_pageii(vm_page* pg, int, int) {
    if (swap_get_error == 0) memset(hosted::vm_phys_ptr(pg->phys_addr), 0x42, PAGE_SIZE);
    return swap_get_error;
}

namespace {
void boot() {
    hosted::vm_boot(16u << 20, {{0x100, 0x1000, 0}}, 1);
    // The buffer pool outlives a boot, so it is set up once per process, while the records below
    // are cleared every time.
    static bool pool_ready;
    if (!pool_ready) {
        pool_ready = true;
        pool_init(&bufpool, sizeof(buf), 0, 0, 0, "bufpl", nullptr);
        // Warm the pools behind buffers and pager-map entries so that page counts compare.
        pool_put(&bufpool, pool_get(&bufpool, PR_WAITOK));
        vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
        uvm_pagermapout(uvm_pagermapin(&pg, 1, 0), 1);
        uvm_pagefree(pg);
    }
    marked_bad.clear();
    freed_slots.clear();
    biodone_calls.clear();
    swap_get_error = 0;
}

// Pool memory may hold an earlier buffer's fields, hence the reset: a stale B_ERROR would upset
// the completion tests.
buf* new_buf() {
    auto* bp = static_cast<buf*>(pool_get(&bufpool, PR_WAITOK));
    *bp = buf{};
    return bp;
}

// Finds a pool by its wait channel name and returns how many items are out. An unknown name fails
// the test without stopping it and yields 0.
uint32_t pool_out(const char* name) {
    for (pool* pp = pool_list.first; pp != nullptr; pp = pp->pr_poollist.next)
        if (std::string(pp->pr_wchan) == name) return pp->pr_nout;
    ADD_FAILURE() << "no pool " << name;
    return 0;
}

TEST(uvm_pager, emergency_window_when_pager_map_is_full) {
    boot();
    vm_page* pgs[16];
    for (auto& pg : pgs) pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
    // Fill pager_map.
    vaddr_t fill = vm_map_min(pager_map);
    // One mapping takes the whole of pager_map, which leaves the page daemon only the emergency
    // window and other callers nothing.
    ASSERT_EQ(uvm_map(pager_map, &fill, PAGER_MAP_SIZE, nullptr, UVM_UNKNOWN_OFFSET, 0,
                      UVM_FLAG_NOMERGE), 0);
    EXPECT_EQ(uvm_pagermapin(pgs, 1, 0), 0u) << "no wait flag: no space, no window";

    vaddr_t first = 0, second = 0;
    hosted::fibers_reset();
    // Both fibers act as the page daemon in turn.
    auto a = hosted::fiber_spawn(2, [&] {
        // Each fiber names itself page daemon just before it maps. The first ends without
        // unmapping and so keeps the window, which is why the second has to sleep.
        uvm.pagedaemon_proc = curproc;
        first = uvm_pagermapin(pgs, 16, UVMPAGER_MAPIN_READ);
    });
    auto b = hosted::fiber_spawn(3, [&] {
        uvm.pagedaemon_proc = curproc;
        second = uvm_pagermapin(pgs, 16, 0);
    });
    hosted::fibers_run();
    EXPECT_EQ(first, pager_emergency_va);
    EXPECT_EQ(hosted::fiber_state_of(a), hosted::fiber_state::done);
    ASSERT_EQ(hosted::fiber_state_of(b), hosted::fiber_state::sleeping);
    EXPECT_EQ(hosted::fiber_wmesg(b), "emergva");
    paddr_t pa;
    EXPECT_TRUE(hosted::vm_mapped(pmap_kernel(), pager_emergency_va + 15 * PAGE_SIZE, &pa));
    EXPECT_EQ(pa, pgs[15]->phys_addr);
    // Unmapping from outside the fibers releases the window; the sleeper wakes in the next run and
    // gets the same address.
    uvm_pagermapout(first, 16);
    hosted::fibers_run();
    EXPECT_EQ(second, pager_emergency_va);
    uvm_pagermapout(second, 16);
    EXPECT_FALSE(pager_emergency_busy);
    EXPECT_FALSE(hosted::vm_mapped(pmap_kernel(), pager_emergency_va));
    uvm.pagedaemon_proc = nullptr;
    hosted::fibers_reset();

    uvm_unmap(pager_map, fill, fill + PAGER_MAP_SIZE);
    vaddr_t va = uvm_pagermapin(pgs, 2, 0);
    EXPECT_GE(va, vm_map_min(pager_map)) << "space again";
    uvm_pagermapout(va, 2);
    EXPECT_EQ(pager_map->nentries, 0);
    for (auto* pg : pgs) uvm_pagefree(pg);
}

TEST(uvm_pager, split_transfer_completes_the_parent_after_the_last_child) {
    boot();
    buf* parent = new_buf();
    // b_resid counts down as children finish: from three pages to two, to one after the failed
    // child, then to zero, which completes the parent. The error reaches the parent at once but
    // must not end it early, as the last child may still be moving data.
    parent->b_bcount = parent->b_resid = 3 * PAGE_SIZE;
    parent->b_flags = B_BUSY | B_READ | B_CALL;
    parent->b_iodone = record_parent_done;
    buf* kids[3];
    for (auto& k : kids) {
        k = new_buf();
        k->b_private = parent;
        k->b_bcount = k->b_bufsize = PAGE_SIZE;
    }
    kids[1]->b_flags = B_ERROR;
    kids[1]->b_error = EIO;
    uvm_aio_biodone1(kids[0]);
    uvm_aio_biodone1(kids[1]);
    EXPECT_TRUE(biodone_calls.empty());
    EXPECT_EQ(parent->b_resid, PAGE_SIZE);
    EXPECT_TRUE(parent->b_flags & B_ERROR);
    EXPECT_EQ(parent->b_error, EIO);
    uvm_aio_biodone1(kids[2]);
    ASSERT_EQ(biodone_calls.size(), 1u);
    EXPECT_EQ(biodone_calls[0], parent);
    pool_put(&bufpool, parent);
}

// A disk cuts a transfer at a partition's end without an error: by lowering b_bcount (a
// transfer across the end) or by leaving b_resid (one at the end). The child still counts
// what it was asked for off the parent, which completes; a read's unmoved bytes are zeroes,
// a short write fails the parent.
TEST(uvm_pager, a_child_the_disk_cut_short_completes_the_parent) {
    boot();
    // bcount and resid are what the disk leaves in the child. The bytes moved are their
    // difference: 512 - 0 = 512, 4096 - 4096 = 0 and 4096 - 1 = 4095.
    struct cut { int32_t bcount, resid; bool read; };
    for (const cut c : {cut{512, 0, true}, cut{PAGE_SIZE, PAGE_SIZE, true}, cut{PAGE_SIZE, 1, true},
                        cut{512, 0, false}, cut{PAGE_SIZE, PAGE_SIZE, false}}) {
        biodone_calls.clear();
        std::vector<char> data(2 * PAGE_SIZE, 'x');
        buf* parent = new_buf();
        parent->b_bcount = parent->b_resid = 2 * PAGE_SIZE;
        parent->b_flags = B_BUSY | B_CALL | (c.read ? uint32_t(B_READ) : 0u);
        parent->b_iodone = record_parent_done;
        buf* whole = new_buf();
        buf* shorted = new_buf();
        for (buf* k : {whole, shorted}) {
            k->b_private = parent;
            // b_bufsize keeps the size that was asked for while b_bcount may be lowered below. The
            // parent has to be counted down by the former; with a b_bcount of 512 it would stop at
            // 4096 - 512 = 3584 and never complete.
            k->b_bcount = k->b_bufsize = PAGE_SIZE;
            k->b_flags = parent->b_flags & B_READ;
        }
        whole->b_data = data.data();
        shorted->b_data = data.data() + PAGE_SIZE;
        shorted->b_bcount = c.bcount;
        shorted->b_resid = c.resid;
        const std::string what = std::to_string(c.bcount) + "/" + std::to_string(c.resid) + (c.read ? " read" : " write");
        // The whole child goes first, to show that it sets no error; an error seen later can then
        // come only from the short one.
        uvm_aio_biodone1(whole);
        EXPECT_FALSE(parent->b_flags & B_ERROR) << what << ": a whole child";
        uvm_aio_biodone1(shorted);
        ASSERT_EQ(biodone_calls.size(), 1u) << what << ": the parent completes";
        EXPECT_EQ(parent->b_resid, 0) << what;
        const int32_t moved = c.bcount - c.resid;
        // For the 512-byte cut the first 4096 + 512 = 4608 bytes must survive, and in a read the
        // remaining 4096 - 512 = 3584 must be zero.
        EXPECT_EQ(std::string(data.data(), PAGE_SIZE + moved), std::string(PAGE_SIZE + moved, 'x')) << what;
        if (c.read) {
            EXPECT_FALSE(parent->b_flags & B_ERROR) << what;
            EXPECT_EQ(std::string(data.data() + PAGE_SIZE + moved, PAGE_SIZE - moved),
                      std::string(PAGE_SIZE - moved, '\0')) << what << ": nothing unread is kept";
        } else {
            EXPECT_TRUE(parent->b_flags & B_ERROR) << what;
            EXPECT_EQ(parent->b_error, EIO) << what;
            EXPECT_EQ(std::string(data.data() + PAGE_SIZE + moved, PAGE_SIZE - moved),
                      std::string(PAGE_SIZE - moved, 'x')) << what << ": the pages are left as they were";
        }
        pool_put(&bufpool, parent);
    }
}

// A page-out of n anonymous-object pages through the pager map, finished with `error`.
struct pageout {
    // Nothing here releases the object, so the test that builds a pageout must detach it.
    uvm_object* obj;
    vm_page* pgs[4];
    int n = 4;
    buf* bp;
    explicit pageout(int error) {
        obj = uao_create(16 * PAGE_SIZE, 0);
        int npages = n;
        for (auto& pg : pgs) pg = nullptr;
        EXPECT_EQ(uao_get(obj, 0, pgs, &npages, 0, VM_PROT_WRITE, 0, PGO_LOCKED | PGO_ALLPAGES), 0);
        for (int i = 0; i < n; ++i) {
            pgs[i]->flags |= PG_PAGEOUT;
            pgs[i]->flags &= ~PG_CLEAN;
            // Completion takes each page off this count, so it is raised here as a real page-out
            // would have done.
            ++uvmexp.paging_pages;
            // Each page gets its own byte, 0x10 to 0x13, and its own slot, 100 to 103, so a mix-up
            // between pages shows.
            memset(hosted::vm_phys_ptr(pgs[i]->phys_addr), 0x10 + i, PAGE_SIZE);
            EXPECT_EQ(uao_set_swslot(obj, i, 100 + i), 0);
        }
        // The buffer carries no page list, only this mapped address and a size, from which
        // completion has to find the pages again. Completion also undoes the mapping, so the test
        // does not unmap it.
        vaddr_t kva = uvm_pagermapin(pgs, n, 0);
        bp = new_buf();
        bp->b_data = reinterpret_cast<char*>(kva);
        bp->b_bufsize = bp->b_bcount = n * PAGE_SIZE;
        if (error != 0) {
            bp->b_flags |= B_ERROR;
            bp->b_error = error;
        }
    }
};

TEST(uvm_pager, failed_swap_pageout_keeps_the_data) {
    // A shortage of memory says nothing about the disk, so the slots stay assigned. An I/O error
    // condemns them: one call marks four slots from 100, and the object's entries go back to 0.
    // Either way the pages must stay resident, dirty and active, since memory holds the only good
    // copy.
    struct { const char* name; int error; bool slots_kept; } cases[] = {
        {"no memory", ENOMEM, true},
        {"I/O error", EIO, false},
    };
    for (auto& c : cases) {
        boot();
        int32_t paging = uvmexp.paging_pages, swaponly = uvmexp.swap_only_pages;
        pageout po(c.error);
        uvm_aio_aiodone(po.bp);
        EXPECT_EQ(uvmexp.paging_pages, paging) << c.name;
        EXPECT_EQ(uvmexp.swap_only_pages, swaponly) << c.name << ": the pages are still in memory";
        for (int i = 0; i < po.n; ++i) {
            vm_page* pg = po.pgs[i];
            EXPECT_EQ(uvm_pagelookup(po.obj, i * PAGE_SIZE), pg) << c.name;
            EXPECT_EQ(pg->flags & (PG_BUSY | PG_PAGEOUT | PG_RELEASED | PG_CLEAN), 0) << c.name;
            EXPECT_TRUE(pg->pqflags & PQ_ACTIVE) << c.name;
            EXPECT_EQ(hosted::vm_phys_ptr(pg->phys_addr)[100], 0x10 + i) << c.name;
            EXPECT_EQ(uao_find_swslot(po.obj, i), c.slots_kept ? 100 + i : 0) << c.name;
        }
        if (c.slots_kept) {
            EXPECT_TRUE(marked_bad.empty()) << c.name;
        } else {
            EXPECT_EQ(marked_bad, (std::vector<std::pair<int, int>>{{100, 4}})) << c.name;
        }
        EXPECT_EQ(pager_map->nentries, 0) << c.name;
        uao_detach(po.obj);
        for (vm_page* pg : po.pgs) EXPECT_EQ(pg->pqflags, PQ_FREE) << c.name;
        uvmexp.swap_only_pages = swaponly;
    }
}

TEST(uvm_pager, successful_swap_pageout_frees_the_pages) {
    boot();
    int32_t swaponly = uvmexp.swap_only_pages, paging = uvmexp.paging_pages;
    pageout po(0);
    // Read after the page-out is built, so the four pages gained are those that completion freed.
    // Their contents now live only in swap, hence the rise of swap_only_pages and the slots that
    // stay in place.
    int32_t free_before = uvmexp.free_pages;
    uvm_aio_aiodone(po.bp);
    EXPECT_EQ(uvmexp.swap_only_pages, swaponly + 4);
    EXPECT_EQ(uvmexp.paging_pages, paging);
    EXPECT_EQ(uvmexp.free_pages, free_before + 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(uvm_pagelookup(po.obj, i * PAGE_SIZE), nullptr);
        EXPECT_EQ(uao_find_swslot(po.obj, i), 100 + i);
    }
    freed_slots.clear();
    uao_detach(po.obj);
    EXPECT_EQ(freed_slots.size(), 4u);
    EXPECT_EQ(uvmexp.swap_only_pages, swaponly) << "detach drops the swap-only count";
}

TEST(uvm_aobj, slot_tables) {
    boot();
    // Sixteen pages lie below the limit of 64 and take no cluster from the pool; 300 lie above it,
    // and their slots are kept in clusters. Both forms must look alike to the caller.
    for (uint32_t pages : {16u, 300u}) {
        SCOPED_TRACE(pages);
        uvm_object* obj = uao_create(pages * PAGE_SIZE, 0);
        uint32_t clusters = pool_out("uaoeltpl");
        EXPECT_EQ(uao_set_swslot(obj, 5, 0), 0) << "clearing an absent slot";
        EXPECT_EQ(pool_out("uaoeltpl"), clusters) << "creates nothing";
        EXPECT_EQ(uao_set_swslot(obj, 5, 77), 0);
        EXPECT_EQ(uao_set_swslot(obj, 6, 78), 0);
        EXPECT_EQ(uao_find_swslot(obj, 5), 77);
        EXPECT_EQ(uao_find_swslot(obj, 6), 78);
        EXPECT_EQ(uao_find_swslot(obj, 7), 0);
        // The setter returns the slot it replaces: 0 on the first call, 77 here, and 79 when the
        // entry is cleared below.
        EXPECT_EQ(uao_set_swslot(obj, 5, 79), 77);
        // Slots 5 and 6 fall in the same cluster, so two entries take one item from the pool.
        if (pages > 64) {
            EXPECT_EQ(pool_out("uaoeltpl"), clusters + 1);
        }
        EXPECT_EQ(uao_set_swslot(obj, 5, 0), 79);
        EXPECT_EQ(uao_set_swslot(obj, 6, 0), 78);
        EXPECT_EQ(pool_out("uaoeltpl"), clusters) << "the last slot of a cluster frees it";
        uao_detach(obj);
    }
    EXPECT_EQ(hosted::expect_panic([] { uao_set_swslot(kernel_object, 1, 5); }), "<no panic>")
        << "the kernel object has swap storage after start-up";
    EXPECT_EQ(uao_set_swslot(kernel_object, 1, 0), 5);
}

TEST(uvm_aobj, locked_get) {
    boot();
    uvm_object* obj = uao_create(8 * PAGE_SIZE, 0);
    EXPECT_EQ(uao_set_swslot(obj, 2, 55), 0);
    vm_page* pgs[3] = {nullptr, nullptr, nullptr};
    int n = 3;
    // Pages 0 and 1 were never written; page 2 is in swap and is the centre page.
    EXPECT_EQ(uao_get(obj, 0, pgs, &n, 2, VM_PROT_READ, 0, PGO_LOCKED), EBUSY);
    EXPECT_EQ(n, 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(pgs[i], nullptr);
        EXPECT_TRUE(pgs[i]->flags & PG_BUSY);
        EXPECT_FALSE(pgs[i]->flags & PG_FAKE);
        EXPECT_TRUE(pgs[i]->pqflags & PQ_AOBJ);
        EXPECT_EQ(hosted::vm_phys_ptr(pgs[i]->phys_addr)[123], 0);
    }
    EXPECT_EQ(pgs[2], nullptr);
    // A busy page is left alone too.
    vm_page* again[1] = {nullptr};
    n = 1;
    // Page 0 is still busy from the first get, so this call fails, and the same call succeeds once
    // uvm_page_unbusy has run.
    EXPECT_EQ(uao_get(obj, 0, again, &n, 0, VM_PROT_READ, 0, PGO_LOCKED), EBUSY);
    EXPECT_EQ(again[0], nullptr);
    uvm_page_unbusy(pgs, 2);
    n = 1;
    EXPECT_EQ(uao_get(obj, 0, again, &n, 0, VM_PROT_READ, 0, PGO_LOCKED), 0);
    EXPECT_EQ(again[0], pgs[0]);
    uvm_page_unbusy(again, 1);
    uao_detach(obj);
}

TEST(uvm_aobj, unlocked_get_reads_swap_and_handles_read_errors) {
    boot();
    uvm_object* obj = uao_create(8 * PAGE_SIZE, 0);
    EXPECT_EQ(uao_set_swslot(obj, 1, 31), 0);
    EXPECT_EQ(uao_set_swslot(obj, 3, 33), 0);
    vm_page* pgs[4] = {};
    int n = 4;
    EXPECT_EQ(uao_get(obj, 0, pgs, &n, 1, VM_PROT_READ, 0, 0), 0);
    ASSERT_NE(pgs[1], nullptr);
    EXPECT_EQ(pgs[0], nullptr) << "only the centre page without the all-pages flag";
    EXPECT_EQ(hosted::vm_phys_ptr(pgs[1]->phys_addr)[9], 0x42) << "read from its slot";
    uvm_page_unbusy(&pgs[1], 1);

    swap_get_error = EIO;
    vm_page* bad[1] = {nullptr};
    n = 1;
    int32_t free_before = uvmexp.free_pages;
    EXPECT_EQ(uao_get(obj, 3 * PAGE_SIZE, bad, &n, 0, VM_PROT_READ, 0, 0), EIO);
    EXPECT_EQ(bad[0], nullptr);
    // An entry of -1 records a slot that went bad, as opposed to 0 for no slot. The page allocated
    // for the read must be gone again, so the free count is level.
    EXPECT_EQ(uao_find_swslot(obj, 3), -1);
    EXPECT_EQ(marked_bad, (std::vector<std::pair<int, int>>{{33, 1}}));
    EXPECT_EQ(uvm_pagelookup(obj, 3 * PAGE_SIZE), nullptr);
    EXPECT_EQ(uvmexp.free_pages, free_before);
    uao_detach(obj);
}

TEST(uvm_aobj, put) {
    boot();
    uvm_object* obj = uao_create(4 * PAGE_SIZE, 0);
    vm_page* pgs[4] = {};
    int n = 4;
    ASSERT_EQ(uao_get(obj, 0, pgs, &n, 0, VM_PROT_WRITE, 0, PGO_LOCKED | PGO_ALLPAGES), 0);
    for (auto* pg : pgs) {
        pg->flags &= ~PG_BUSY;
        uvm_pageactivate(pg);
    }
    int32_t inactive = uvmexp.inactive_pages;
    EXPECT_EQ(uao_flush(obj, 0, 4 * PAGE_SIZE, PGO_CLEANIT), 0);
    EXPECT_EQ(obj->uo_npages, 4) << "clean alone does nothing";
    EXPECT_EQ(uvmexp.inactive_pages, inactive);

    // The end offset is exclusive: 0 to 4096 covers page 0 and leaves page 1 active.
    EXPECT_EQ(uao_flush(obj, 0, PAGE_SIZE, PGO_DEACTIVATE), 0);
    EXPECT_TRUE(pgs[0]->pqflags & PQ_INACTIVE);
    EXPECT_TRUE(pgs[1]->pqflags & PQ_ACTIVE);

    hosted::console_clear();
    // The end at nine pages is cut to the object's four, with a message, so pages 2 and 3 are
    // freed and two remain.
    EXPECT_EQ(uao_flush(obj, 2 * PAGE_SIZE, 9 * PAGE_SIZE, PGO_FREE), 0);
    EXPECT_EQ(hosted::console_text(), "uao_flush: strange, got an out of range flush (fixed)\n");
    EXPECT_EQ(obj->uo_npages, 2);
    EXPECT_EQ(uvm_pagelookup(obj, 3 * PAGE_SIZE), nullptr);
    EXPECT_EQ(uvm_pagelookup(obj, 1 * PAGE_SIZE), pgs[1]);

    uao_reference(obj);
    // PGO_ALLPAGES makes the 0, 0 range irrelevant. While a second reference exists, PGO_FREE must
    // not take pages away from the other user; after the detach the same call frees them.
    EXPECT_EQ(uao_flush(obj, 0, 0, PGO_FREE | PGO_ALLPAGES), 0);
    EXPECT_EQ(obj->uo_npages, 2) << "a shared object only deactivates";
    EXPECT_TRUE(pgs[1]->pqflags & PQ_INACTIVE);
    uao_detach(obj);
    EXPECT_EQ(uao_flush(obj, 0, 0, PGO_FREE | PGO_ALLPAGES), 0);
    EXPECT_EQ(obj->uo_npages, 0);
    uao_detach(obj);
    EXPECT_EQ(uvm_page_check_freelists(), nullptr);
}
}  // namespace
