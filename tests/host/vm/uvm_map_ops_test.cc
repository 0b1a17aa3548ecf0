// Map range operations: protection per entry and its errors, inheritance and advice values,
// wiring and unwiring with their undo paths, wiring everything within a limit, clean with
// free on a shared amap, quick-reference extraction, and the ends of uvm_io.
#include "tests/host/vm/vm_fixture.h"

#include "tests/host/support/fibers.h"

#include <functional>
#include <string>

#include "core/uio.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_km.h"
#include "vm/uvm_object.h"

namespace {
using namespace vmtest;

constexpr uint32_t rw = VM_PROT_READ | VM_PROT_WRITE;
// Overlay gives the entry its amap when it is mapped, and no-merge keeps neighbouring mappings
// apart, which the entry counts below rely on.
constexpr uint32_t shared_anon = UVM_MAPFLAG(rw, VM_PROT_ALL, UVM_INH_SHARE, UVM_ADV_NORMAL,
                                             UVM_FLAG_OVERLAY | UVM_FLAG_NOMERGE);
constexpr uint32_t private_anon = anon_rw | UVM_FLAG_COPYONW | UVM_FLAG_NOMERGE;

// Reads the protection from the pmap and not from the entry, as the two can differ; -1 means no
// mapping.
int prot_at(user_map& m, vaddr_t va) { return hosted::vm_mapped_prot(m.map.map_pmap, va); }
// A failed assertion here leaves only this helper; the calling test goes on.
void write_fault(user_map& m, vaddr_t va) { ASSERT_EQ(uvm_fault(&m.map, va, 0, VM_PROT_WRITE), 0); }

TEST(vm_map_lock, writers_wait_while_the_map_is_busy) {
    user_map m;
    vm_map_lock(&m.map);
    // The map is marked busy under the write lock and then downgraded, so this thread holds a read
    // lock on a busy map.
    vm_map_busy(&m.map);
    vm_map_downgrade(&m.map);
    bool got = false;
    hosted::fibers_reset();
    // The fiber captures `got` and the map by reference; it must have finished or been reset
    // before they go out of scope.
    auto f = hosted::fiber_spawn(13, [&] {
        vm_map_lock(&m.map);
        got = true;
        vm_map_unlock(&m.map);
    });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
    EXPECT_FALSE(got);
    EXPECT_FALSE(vm_map_lock_try(&m.map)) << "a busy map refuses try-locks";
    // Taken after the refused try-lock, so the only write lock it can count later is the fiber's.
    const uint32_t stamp = m.map.timestamp;
    // Both have to go before the writer can get in: the busy mark and the read lock.
    vm_map_unbusy(&m.map);
    vm_map_unlock_read(&m.map);
    hosted::fibers_run();
    EXPECT_TRUE(got);
    EXPECT_EQ(m.map.timestamp, stamp + 1);
    hosted::fibers_reset();
}

TEST(uvm_map_protect, each_entry_by_its_own_copy_on_write_setting) {
    user_map m;
    vaddr_t cow = m.map_at(0x20000, ptoa(2), private_anon);
    // Directly behind the first mapping, so one call can cover both entries.
    vaddr_t shr = m.map_at(0x22000, ptoa(2), shared_anon);
    write_fault(m, cow);
    write_fault(m, shr);
    ASSERT_EQ(prot_at(m, cow), int(rw));
    ASSERT_EQ(prot_at(m, shr), int(rw));
    ASSERT_EQ(uvm_map_protect(&m.map, cow, shr + ptoa(2), VM_PROT_ALL, false), 0);
    EXPECT_EQ(prot_at(m, cow), int(VM_PROT_READ)) << "copy-on-write: write comes only by fault";
    EXPECT_EQ(prot_at(m, shr), int(rw)) << "raising protection leaves the pmap alone";
    // Only the first page of the shared entry is in range, so that entry is split in two, which
    // makes three with the copy-on-write one.
    ASSERT_EQ(uvm_map_protect(&m.map, shr, shr + ptoa(1), VM_PROT_NONE, false), 0);
    EXPECT_EQ(prot_at(m, shr), -1) << "no access removes the mapping";
    EXPECT_EQ(m.map.nentries, 3) << "clipped to the range";

    // The last argument lowers the maximum too, which prepares the refusal below.
    ASSERT_EQ(uvm_map_protect(&m.map, cow, cow + ptoa(2), VM_PROT_READ, true), 0);
    EXPECT_EQ(m.entry_at(cow)->max_protection, uint32_t(VM_PROT_READ));
    // The first entry's maximum is now read-only, so asking for write fails. The last entry would
    // have allowed it and must still be unchanged, so all entries are checked before any is
    // altered.
    EXPECT_EQ(uvm_map_protect(&m.map, cow, shr + ptoa(2), rw, false), EACCES);
    EXPECT_EQ(m.entry_at(shr + ptoa(1))->protection, uint32_t(VM_PROT_ALL))
        << "an error changes nothing";
    EXPECT_EQ(uvm_map_check(&m.map), nullptr);
}

TEST(uvm_map_range, inheritance_and_advice_values) {
    user_map m;
    vaddr_t va = m.map_at(0x20000, ptoa(4), private_anon);
    // The cases share one map and run in order. Values are checked for each entry met, so the bad
    // advice 3 is an error over entries but returns 0 where there are none.
    struct { const char* name; bool advice; uint32_t value; vaddr_t start, end; int want; } cases[] = {
        {"advice 3 over entries", true, 3, va + ptoa(1), va + ptoa(4), EINVAL},
        {"advice 3 over no entry", true, 3, 0x300000, 0x310000, 0},
        {"sequential", true, UVM_ADV_SEQUENTIAL, va, va + ptoa(1), 0},
        {"inheritance 3", false, 3, va, va + ptoa(4), EINVAL},
        {"inheritance share", false, UVM_INH_SHARE, va + ptoa(3), va + ptoa(4), 0},
    };
    for (auto& c : cases) {
        int err = c.advice ? uvm_map_advice(&m.map, c.start, c.end, c.value)
                           : uvm_map_inherit(&m.map, c.start, c.end, c.value);
        EXPECT_EQ(err, c.want) << c.name;
    }
    EXPECT_EQ(m.entry_at(va)->advice, UVM_ADV_SEQUENTIAL);
    // This page was in the range of the refused call, so it shows that the error came before any
    // change.
    EXPECT_EQ(m.entry_at(va + ptoa(1))->advice, UVM_ADV_NORMAL) << "the refused advice";
    EXPECT_EQ(m.entry_at(va + ptoa(3))->inheritance, UVM_INH_SHARE);
    EXPECT_EQ(m.entry_at(va + ptoa(2))->inheritance, UVM_INH_COPY);
    EXPECT_EQ(uvm_map_check(&m.map), nullptr);
}

TEST(uvm_map_pageable, wire_and_unwire) {
    user_map m;
    const int32_t wired = uvmexp.wired_pages;
    // The layout is two pages, then one page without access, then a gap from 0x23000 up to
    // 0x30000.
    vaddr_t a = m.map_at(0x20000, ptoa(2), private_anon);
    vaddr_t b = m.map_at(0x22000, ptoa(1), UVM_MAPFLAG(VM_PROT_NONE, VM_PROT_ALL, 1, 0,
                                                       UVM_FLAG_COPYONW | UVM_FLAG_NOMERGE));
    vaddr_t c = m.map_at(0x30000, ptoa(2), private_anon);
    EXPECT_EQ(uvm_map_pageable(&m.map, a, b + ptoa(1), false, 0), EINVAL)
        << "the second entry has no access";
    // The first entry could have been wired on its own; the whole range is judged before anything
    // is wired.
    EXPECT_EQ(m.entry_at(a)->wired_count, 0);
    EXPECT_EQ(uvm_map_pageable(&m.map, a, c + ptoa(1), false, 0), EINVAL) << "a hole";
    // A range whose start lies in no entry gives EFAULT, while a gap further on gives EINVAL.
    EXPECT_EQ(uvm_map_pageable(&m.map, 0x28000, 0x29000, false, 0), EFAULT) << "no entry";
    EXPECT_EQ(uvm_map_pageable(&m.map, c, c + ptoa(1), true, 0), EINVAL) << "not wired";

    ASSERT_EQ(uvm_map_pageable(&m.map, c, c + ptoa(2), false, 0), 0);
    // The second wiring raises the entry's count to 2 but not the number of wired pages, which
    // stays at two more than before.
    ASSERT_EQ(uvm_map_pageable(&m.map, c, c + ptoa(2), false, 0), 0);
    vm_map_entry* e = m.entry_at(c);
    EXPECT_EQ(e->wired_count, 2);
    EXPECT_EQ(uvmexp.wired_pages, wired + 2);
    EXPECT_TRUE(hosted::vm_mapped_wired(m.map.map_pmap, c + ptoa(1)));
    EXPECT_EQ(prot_at(m, c), int(rw)) << "wired private memory is copied and writable at once";
    ASSERT_EQ(uvm_map_pageable(&m.map, c, c + ptoa(2), true, 0), 0);
    EXPECT_EQ(e->wired_count, 0) << "one unwire clears a double wiring";
    EXPECT_EQ(uvmexp.wired_pages, wired);
    EXPECT_FALSE(hosted::vm_mapped_wired(m.map.map_pmap, c));
    // Wiring marks the map busy while it faults pages in; a mark left behind would block every
    // later writer.
    EXPECT_EQ(m.map.flags & VM_MAP_BUSY, 0u);
    EXPECT_EQ(uvm_map_check(&m.map), nullptr);
}

TEST(uvm_map_pageable, a_failed_fault_takes_back_every_wiring) {
    user_map m;
    fake_file f;
    uvm_obj_init(&f.obj, &file_pager, 1);
    // The last of the four file pages fails, so the error comes after all the other pages have
    // been faulted in and wired.
    f.fail_page = 3;
    const int32_t wired = uvmexp.wired_pages;
    vaddr_t a = m.map_at(0x20000, ptoa(2), private_anon);
    vaddr_t b = m.map_at(0x22000, ptoa(4), UVM_MAPFLAG(VM_PROT_READ, VM_PROT_READ, 0, 0,
                                                       UVM_FLAG_NOMERGE), &f.obj, 0);
    // Splits the first mapping into a wired and an unwired page. The undo has to tell them apart
    // and take back only what the failing call added.
    ASSERT_EQ(uvm_map_pageable(&m.map, a, a + ptoa(1), false, 0), 0);
    EXPECT_EQ(uvm_map_pageable(&m.map, a, b + ptoa(4), false, 0), EIO);
    EXPECT_EQ(m.entry_at(a)->wired_count, 1) << "the earlier wiring stays";
    EXPECT_EQ(m.entry_at(a + ptoa(1))->wired_count, 0);
    EXPECT_EQ(m.entry_at(b)->wired_count, 0);
    EXPECT_EQ(uvmexp.wired_pages, wired + 1);
    EXPECT_EQ(m.map.flags & VM_MAP_BUSY, 0u);
    // A try-lock succeeds only if the error path released the map lock.
    EXPECT_TRUE(vm_map_lock_try(&m.map));
    vm_map_unlock(&m.map);
    // Unmapping must also unwire the page that was still wired, which brings the count back to
    // where it began.
    uvm_unmap(&m.map, a, b + ptoa(4));
    EXPECT_EQ(uvmexp.wired_pages, wired);
    while (vm_page* pg = f.obj.memq.first) uvm_pagefree(pg);
}

TEST(uvm_map_pageable_all, a_limit_below_the_size_wires_nothing_but_keeps_wire_future) {
    user_map m;
    uvmexp.wired_max = uvmexp.managed_pages / 3;     // the page daemon's tuning
    const int32_t wired = uvmexp.wired_pages;
    m.map_at(0x20000, ptoa(4), private_anon);
    // The map holds four pages and the limit is three. The wire-future flag is set before the size
    // is checked, so it survives the error.
    EXPECT_EQ(uvm_map_pageable_all(&m.map, MCL_CURRENT | MCL_FUTURE, ptoa(3)), ENOMEM);
    EXPECT_NE(m.map.flags & VM_MAP_WIREFUTURE, 0u);
    EXPECT_EQ(m.map.header.next->wired_count, 0);
    EXPECT_EQ(uvmexp.wired_pages, wired);
    // A limit equal to the size is enough.
    ASSERT_EQ(uvm_map_pageable_all(&m.map, MCL_CURRENT, ptoa(4)), 0);
    EXPECT_EQ(uvmexp.wired_pages, wired + 4);
    // A no-access range made accessible under wire-future is wired at once.
    vaddr_t n = m.map_at(0x40000, ptoa(1), UVM_MAPFLAG(VM_PROT_NONE, VM_PROT_ALL, 1, 0,
                                                       UVM_FLAG_COPYONW | UVM_FLAG_NOMERGE));
    ASSERT_EQ(uvm_map_protect(&m.map, n, n + ptoa(1), rw, false), 0);
    EXPECT_EQ(m.entry_at(n)->wired_count, 1);
    EXPECT_EQ(uvmexp.wired_pages, wired + 5);
    // No flags means unwire everything and stop wiring future mappings.
    ASSERT_EQ(uvm_map_pageable_all(&m.map, 0, 0), 0);
    EXPECT_EQ(uvmexp.wired_pages, wired);
    EXPECT_EQ(m.map.flags & VM_MAP_WIREFUTURE, 0u);
}

TEST(uvm_map_clean, free_on_a_shared_amap_only_deactivates) {
    user_map m;
    vaddr_t va = m.map_at(0x20000, ptoa(2), shared_anon);
    write_fault(m, va);
    write_fault(m, va + ptoa(1));
    vm_map_entry* e = m.entry_at(va);
    // Raises the reference count by hand, as if another map shared the amap. The matching
    // amap_unref below must be made before the entry can count as the sole user.
    amap_ref(e->aref.ar_amap, 0, 2, AMAP_SHARED | AMAP_REFALL);     // a second sharer
    ASSERT_EQ(uvm_map_clean(&m.map, va, va + ptoa(2), PGO_FREE), 0);
    EXPECT_EQ(e->aref.ar_amap->used_count, 2);
    // The page moves to the inactive queue but stays with its anon, because the other sharer may
    // still need it.
    EXPECT_NE(amap_lookup(&e->aref, 0)->an_page->pqflags & PQ_INACTIVE, 0);
    amap_unref(e->aref.ar_amap, 0, 2, AMAP_REFALL);
    const int32_t free_anons = uvmexp.free_anons;
    // The same call again, with one reference left, now really frees the two anons.
    ASSERT_EQ(uvm_map_clean(&m.map, va, va + ptoa(2), PGO_FREE), 0);
    EXPECT_EQ(e->aref.ar_amap->used_count, 0) << "alone: free drops the anons";
    EXPECT_EQ(uvmexp.free_anons, free_anons + 2);
    EXPECT_EQ(uvm_map_clean(&m.map, va, va + ptoa(3), PGO_FREE), EFAULT) << "a hole";
}

TEST(uvm_map_extract, quick_reference_of_the_middle_leaves_the_source_whole) {
    user_map src, dst;
    vaddr_t va = src.map_at(0x20000, ptoa(8), shared_anon);
    // Only page 3 is touched. The extract covers pages 2 to 4, so it is page 1 of the copy.
    write_fault(src, va + ptoa(3));
    vaddr_t to = 0;
    ASSERT_EQ(uvm_map_extract(&src.map, va + ptoa(2), ptoa(3), &dst.map, &to,
                              UVM_EXTRACT_QREF | UVM_EXTRACT_CONTIG | UVM_EXTRACT_FIXPROT), 0);
    EXPECT_EQ(src.map.nentries, 1) << "not clipped";
    vm_map_entry* de = dst.entry_at(to);
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(de->end - de->start, ptoa(3));
    EXPECT_EQ(de->aref.ar_amap, src.entry_at(va)->aref.ar_amap);
    // Both entries use one amap, and the offset does the shifting: page 1 of the copy is slot 2 +
    // 1 = 3, the page faulted above.
    EXPECT_EQ(de->aref.ar_pageoff, 2);
    EXPECT_EQ(de->protection, uint32_t(VM_PROT_ALL)) << "fix protection: the maximum";
    EXPECT_EQ(de->aref.ar_amap->amap_refs, 2);
    ASSERT_EQ(uvm_fault(&dst.map, to + ptoa(1), 0, VM_PROT_READ), 0);
    paddr_t a, b;
    ASSERT_TRUE(hosted::vm_mapped(src.map.map_pmap, va + ptoa(3), &a));
    ASSERT_TRUE(hosted::vm_mapped(dst.map.map_pmap, to + ptoa(1), &b));
    EXPECT_EQ(a, b) << "both see the same page";
    // Pages 6 to 9 are asked for but the mapping ends after page 7. Space was already reserved in
    // the target by then and has to be released.
    EXPECT_EQ(uvm_map_extract(&src.map, va + ptoa(6), ptoa(4), &dst.map, &to,
                              UVM_EXTRACT_CONTIG), EINVAL) << "contiguous over a hole";
    EXPECT_EQ(dst.map.nentries, 1) << "the failed extract gave its reservation back";
    EXPECT_EQ(uvm_map_check(&dst.map), nullptr);
}

TEST(uvm_io, range_ends) {
    user_map m;
    // The map is set up again with a wider range so that its last page can end exactly at the end
    // of user space.
    uvm_map_setup(&m.map, map_min, USER_SPACE_END, VM_MAP_PAGEABLE);
    m.map_at(USER_SPACE_END - ptoa(1), ptoa(1), private_anon);
    char buf[100];
    iovec iov{buf, sizeof(buf)};
    uio u{&iov, 1, USER_SPACE_END - 16, sizeof(buf), UIO_SYSSPACE, UIO_READ, nullptr};
    // The transfer is cut to the space left, and 84 of the 100 bytes remain. That is not an error,
    // nor is starting at the very end, where nothing moves.
    EXPECT_EQ(uvm_io(&m.map, &u), 0);
    EXPECT_EQ(u.uio_resid, sizeof(buf) - 16) << "only the 16 bytes below the end move";
    uio past{&iov, 1, USER_SPACE_END, sizeof(buf), UIO_SYSSPACE, UIO_READ, nullptr};
    EXPECT_EQ(uvm_io(&m.map, &past), 0);
    EXPECT_EQ(past.uio_resid, sizeof(buf));
    // 0xffffffc0 + 100 overflows 32 bits to 0x24. This is refused outright, not cut short.
    uio wrap{&iov, 1, 0xffffffc0, sizeof(buf), UIO_SYSSPACE, UIO_READ, nullptr};
    EXPECT_EQ(uvm_io(&m.map, &wrap), EIO);
}

// An empty range, at a page boundary strictly inside an entry with an amap (where clipping at
// both ends would split the amap at offset zero): every range operation is done at once with
// 0 and splits nothing, wherever the range lies.
struct empty_range_case {
    const char* name;
    // Runs one operation on the empty range from the given address to itself and returns its error
    // code.
    std::function<int(vm_map*, vaddr_t)> op;
};
const empty_range_case empty_range_cases[] = {
    {"wire", [](vm_map* m, vaddr_t a) { return uvm_map_pageable(m, a, a, false, 0); }},
    {"unwire", [](vm_map* m, vaddr_t a) { return uvm_map_pageable(m, a, a, true, 0); }},
    {"wire, lock held and kept",
     [](vm_map* m, vaddr_t a) {
         // The caller holds the lock before and after the call. The early return must respect
         // that, or the unlock below would release a lock that is not held.
         vm_map_lock(m);
         int e = uvm_map_pageable(m, a, a, false, UVM_LK_ENTER | UVM_LK_EXIT);
         vm_map_unlock(m);
         return e;
     }},
    {"protect", [](vm_map* m, vaddr_t a) { return uvm_map_protect(m, a, a, VM_PROT_READ, false); }},
    {"protect maximum", [](vm_map* m, vaddr_t a) { return uvm_map_protect(m, a, a, VM_PROT_READ, true); }},
    {"inherit", [](vm_map* m, vaddr_t a) { return uvm_map_inherit(m, a, a, UVM_INH_NONE); }},
    {"advice", [](vm_map* m, vaddr_t a) { return uvm_map_advice(m, a, a, UVM_ADV_RANDOM); }},
    {"clean", [](vm_map* m, vaddr_t a) { return uvm_map_clean(m, a, a, PGO_FREE); }},
};

TEST(map_range_ops, an_empty_range_is_done_at_once) {
    for (const auto& c : empty_range_cases) {
        // The three places are a page boundary inside the entry, the entry's own start, and an
        // address with no mapping.
        for (vaddr_t at : {vaddr_t(0x21000), vaddr_t(0x20000), vaddr_t(0x50000)}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
            // A new map for each round, so a split made by one operation cannot show up in the
            // next.
            user_map m;
            m.map_at(0x20000, ptoa(3), shared_anon);
            write_fault(m, 0x21000);
            // -1 is a value no operation should return, so a panic before the assignment cannot
            // pass for success.
            int result = -1;
            EXPECT_EQ(hosted::expect_panic([&] { result = c.op(&m.map, at); }), "<no panic>");
            EXPECT_EQ(result, 0);
            EXPECT_EQ(m.map.nentries, 1) << "nothing clipped";
            EXPECT_EQ(m.entry_at(0x20000)->wired_count, 0);
            // The protect cases ask for read only, so unchanged read and write access shows that
            // the neighbouring pages were not affected.
            EXPECT_EQ(m.entry_at(0x20000)->protection, rw);
            EXPECT_EQ(uvm_map_check(&m.map), nullptr);
        }
    }
}
}  // namespace
