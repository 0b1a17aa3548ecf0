// The fault handler over a fake file pager: errors, zero fill, private file pages mapped
// read-only and promoted on write, copy-on-write of shared anons, the neighbour window by
// advice, wiring with unwinding, swap read errors; and address spaces: fork by inheritance,
// wired fork, exec of a shared space.
#include "tests/host/vm/vm_fixture.h"

#include <map>

#include "tests/host/support/fibers.h"

#include "core/proc.h"
#include "core/proc_deps.h"
#include "core/kern_synch.h"
#include "core/sleep.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_object.h"
#include "vm/uvm_swap.h"

namespace {
// Slots reported as bad, in order of the calls. The list is global to the file, so a test has to
// clear it before relying on its contents.
std::vector<int> swap_bad;
}
// The name follows the linker's --wrap convention: __wrap_ in front of the mangled symbol, which
// reads uvm_swap_markbad(int, int). C linkage keeps the name exactly as written, and the
// definition stands outside the unnamed namespace so that the linker can see it.
extern "C" void __wrap__Z16uvm_swap_markbadii(int slot, int) { swap_bad.push_back(slot); }
// Fails each swap read that reaches it with EIO, without touching the page.
extern "C" int __wrap__Z12uvm_swap_getP7vm_pageii(vm_page*, int, int) { return EIO; }

namespace {
using namespace vmtest;

constexpr uint32_t rw = VM_PROT_READ | VM_PROT_WRITE;
constexpr uint32_t private_file = UVM_MAPFLAG(rw, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                                              UVM_FLAG_COPYONW);
// With UVM_FLAG_COPYONW the entry may start without an amap and gets one at the first write fault.
// Plain anon_rw has no such way to obtain one.
constexpr uint32_t anon_cow = anon_rw | UVM_FLAG_COPYONW;

// Gives the start of the physical page, with the offset cut off. An absent mapping is recorded as
// a failure but does not stop the test, and the result is then 0.
paddr_t pa_of(vm_map* map, vaddr_t va) {
    paddr_t pa = 0;
    EXPECT_TRUE(hosted::vm_mapped(map->map_pmap, va, &pa)) << std::hex << va;
    return page_trunc(pa);
}
// Reads through the physical page and takes no fault, so the address must already be mapped. Tests
// call uvm_fault first where it may not be.
uint8_t peek(vm_map* map, vaddr_t va) { return hosted::vm_phys_ptr(pa_of(map, va))[va & PAGE_MASK]; }
// A user store: the write fault, then the byte.
void poke(vm_map* map, vaddr_t va, uint8_t v) {
    // A negative value means that nothing is mapped. As on real hardware, a fault is taken only if
    // the page is absent or not writable, so a store to a writable page never enters the handler.
    int prot = hosted::vm_mapped_prot(map->map_pmap, va);
    if (prot < 0 || (prot & VM_PROT_WRITE) == 0) {
        ASSERT_EQ(uvm_fault(map, va, 0, VM_PROT_WRITE), 0);
    }
    hosted::vm_phys_ptr(pa_of(map, va))[va & PAGE_MASK] = v;
}

TEST(uvm_fault, errors) {
    user_map m;
    m.map_at(0x20000, ptoa(2), UVM_MAPFLAG(VM_PROT_READ, VM_PROT_READ, 0, 0, UVM_FLAG_COPYONW));
    m.map_at(0x30000, ptoa(1), anon_rw);   // neither amap nor object
    // The first range ends at 0x22000, which leaves 0x28000 in a hole. The last two rows differ in
    // one flag: the entry at 0x30000 has no backing and no copy-on-write flag, so it fails, while
    // the one at 0x20000 is copy-on-write and can be given an amap on demand.
    struct { const char* name; vaddr_t va; int access; int want; } cases[] = {
        {"between entries", 0x28000, VM_PROT_READ, EFAULT},
        {"write to a read-only entry", 0x20000, VM_PROT_WRITE, EACCES},
        {"no amap and no object", 0x30000, VM_PROT_READ, EFAULT},
        {"read of untouched anonymous memory", 0x21000, VM_PROT_READ, 0},
    };
    for (auto& c : cases) EXPECT_EQ(uvm_fault(&m.map, c.va, 0, c.access), c.want) << c.name;
}

TEST(uvm_fault, zero_fill_maps_a_writable_zero_page) {
    user_map m;
    counters before;
    vaddr_t va = m.map_at(0x20000, ptoa(4), anon_cow);
    // Offset 0x1234 lies in page 1, so the anon is looked up at ptoa(1) and the other three pages
    // stay empty.
    ASSERT_EQ(uvm_fault(&m.map, va + 0x1234, 0, VM_PROT_WRITE), 0);
    vm_map_entry* e = m.entry_at(va);
    ASSERT_NE(e->aref.ar_amap, nullptr);
    EXPECT_EQ(e->etype & UVM_ET_NEEDSCOPY, 0u);
    vm_anon* an = amap_lookup(&e->aref, ptoa(1));
    ASSERT_NE(an, nullptr);
    EXPECT_EQ(pa_of(&m.map, va + ptoa(1)), an->an_page->phys_addr);
    EXPECT_EQ(hosted::vm_mapped_prot(m.map.map_pmap, va + ptoa(1)), int(rw));
    // A step of 509 samples nine bytes of the 4096, from 0 to 4072, at varying alignments.
    for (int i = 0; i < int(PAGE_SIZE); i += 509) EXPECT_EQ(page_bytes(an->an_page)[i], 0);
    // A page left busy would make the next fault on it sleep with nobody to wake it.
    EXPECT_EQ(an->an_page->flags & PG_BUSY, 0);
    uvm_unmap(&m.map, va, va + ptoa(4));
    // The snapshot was taken before the mapping was made, so the anon, its page and the amap must
    // all have been given back by the unmap.
    EXPECT_TRUE(before.same());
}

TEST(uvm_fault, private_file_page_is_read_only_until_the_first_write_promotes_it) {
    user_map m;
    file_fixture ff;
    counters before;
    vaddr_t va = m.map_at(0x40000, ptoa(4), private_file, &ff.f.obj, ptoa(2));
    ASSERT_EQ(uvm_fault(&m.map, va + ptoa(1), 0, VM_PROT_READ), 0);
    // The entry starts at object offset ptoa(2), so a fault one page in asks for ptoa(3). The
    // pager's bytes tell its pages apart: page 3 reads 0x13.
    vm_page* fpg = uvm_pagelookup(&ff.f.obj, ptoa(3));
    ASSERT_NE(fpg, nullptr);
    EXPECT_EQ(pa_of(&m.map, va + ptoa(1)), fpg->phys_addr);
    EXPECT_EQ(hosted::vm_mapped_prot(m.map.map_pmap, va + ptoa(1)), int(VM_PROT_READ));
    EXPECT_EQ(peek(&m.map, va + ptoa(1)), 0x13);
    EXPECT_EQ(fpg->flags & PG_BUSY, 0);

    // The store goes to byte 8 and leaves byte 0 alone. Byte 0 of the new page can then prove the
    // copy, while byte 8 of the file page proves that the original was not written.
    poke(&m.map, va + ptoa(1) + 8, 0xee);
    vm_map_entry* e = m.entry_at(va + ptoa(1));
    ASSERT_NE(e->aref.ar_amap, nullptr);
    // Amap offsets count from the start of the entry that was found, which need not be the address
    // first mapped.
    vm_anon* an = amap_lookup(&e->aref, va + ptoa(1) - e->start);
    ASSERT_NE(an, nullptr) << "the write promoted the page into an anon";
    EXPECT_EQ(pa_of(&m.map, va + ptoa(1)), an->an_page->phys_addr);
    EXPECT_EQ(hosted::vm_mapped_prot(m.map.map_pmap, va + ptoa(1)), int(rw));
    EXPECT_EQ(peek(&m.map, va + ptoa(1)), 0x13) << "a copy of the file page";
    EXPECT_EQ(page_bytes(fpg)[8], 0x13) << "the file page is unchanged";
    // A page marked clean could be dropped by the pageout code without being written, and the
    // user's data would be lost with it.
    EXPECT_EQ(an->an_page->flags & PG_CLEAN, 0) << "the copy exists nowhere else";
    EXPECT_EQ(fpg->flags & PG_BUSY, 0);
    uvm_unmap(&m.map, va, va + ptoa(4));
    EXPECT_TRUE(before.same());
    EXPECT_EQ(ff.f.refs, 0) << "the reference handed to uvm_map went with the entry";
}

// A page count per advice: which of 16 resident file pages a fault at page 9 maps.
TEST(uvm_fault, neighbour_window_follows_the_advice) {
    // The fault is at page 9. Normal advice reaches 3 pages back and 4 ahead, 9 - 3 = 6 to 9 + 4 =
    // 13. Random advice maps the faulting page alone. Sequential advice maps nothing behind and
    // runs on to page 15, the last of the mapping.
    struct { const char* name; uint32_t advice; int first, last; bool deactivates; } cases[] = {
        {"normal", UVM_ADV_NORMAL, 6, 13, false},
        {"random", UVM_ADV_RANDOM, 9, 9, false},
        {"sequential", UVM_ADV_SEQUENTIAL, 9, 15, true},
    };
    for (auto& c : cases) {
        user_map m;
        file_fixture ff;
        for (int i = 0; i < 16; ++i) {
            vm_page* pg = file_page_in(&ff.f, ptoa(i));
            // Neighbours are mapped only if they are resident and not busy, so the flag has to be
            // cleared on each page before the fault.
            pg->flags &= ~PG_BUSY;
            uvm_pageactivate(pg);
        }
        vaddr_t va = m.map_at(0x100000, ptoa(16),
                              UVM_MAPFLAG(VM_PROT_READ, VM_PROT_READ, 0, c.advice, 0), &ff.f.obj, 0);
        ASSERT_EQ(uvm_fault(&m.map, va + ptoa(9), 0, VM_PROT_READ), 0) << c.name;
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(hosted::vm_mapped(m.map.map_pmap, va + ptoa(i)), i >= c.first && i <= c.last)
                << c.name << " page " << i;
        // Sequential advice puts the 8 pages behind the fault on the inactive list, starting at 9
        // - 8 = 1, hence ptoa(1). The test for an empty list comes first because the other two
        // cases may record no call.
        bool deactivated = !ff.f.puts.empty() && ff.f.puts[0].first == ptoa(1) &&
                           ff.f.puts[0].second == PGO_DEACTIVATE;
        EXPECT_EQ(deactivated, c.deactivates) << c.name << ": the 8 pages behind";
        // The handler holds the neighbours busy while it maps them and must release all of them,
        // including those outside the window.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(uvm_pagelookup(&ff.f.obj, ptoa(i))->flags & PG_BUSY, 0) << c.name;
        uvm_unmap(&m.map, va, va + ptoa(16));
    }
}

TEST(uvm_fault, a_loaned_neighbour_is_mapped_read_only) {
    user_map m;
    file_fixture ff;
    for (int i = 0; i < 3; ++i) {
        vm_page* pg = file_page_in(&ff.f, ptoa(i));
        pg->flags &= ~PG_BUSY;
        uvm_pageactivate(pg);
    }
    // A loaned page is also in use by its borrower, so a write through this mapping has to fault
    // first.
    uvm_pagelookup(&ff.f.obj, ptoa(2))->loan_count = 1;
    vaddr_t va = m.map_at(0x40000, ptoa(3),
                          UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, 0, 0, 0),
                          &ff.f.obj, 0);
    // The mapping is shared and writable, and the write fault on page 0 brings in both neighbours.
    // Page 1 gets the full protection of the entry, while page 2 loses write access because of the
    // loan.
    ASSERT_EQ(uvm_fault(&m.map, va, 0, VM_PROT_WRITE), 0);
    EXPECT_EQ(hosted::vm_mapped_prot(m.map.map_pmap, va + ptoa(1)), int(VM_PROT_READ | VM_PROT_WRITE));
    EXPECT_EQ(hosted::vm_mapped_prot(m.map.map_pmap, va + ptoa(2)), int(VM_PROT_READ));
    // The loan was only a number set by hand, so it is taken back before the mapping and the file
    // pages are torn down.
    uvm_pagelookup(&ff.f.obj, ptoa(2))->loan_count = 0;
    uvm_unmap(&m.map, va, va + ptoa(3));
}

TEST(uvm_fault, sequential_advice_deactivates_the_anon_pages_behind) {
    user_map m;
    // UVM_FLAG_OVERLAY gives the entry its amap at map time, which amap_add needs below, before
    // any fault has happened.
    vaddr_t va = m.map_at(0x20000, ptoa(4), UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, 1,
                                                       UVM_ADV_SEQUENTIAL, UVM_FLAG_OVERLAY));
    vm_map_entry* e = m.entry_at(va);
    // Pages 0 to 2 get anons and page 3 stays empty, so the fault on page 3 is a zero fill with
    // three resident pages behind it.
    for (int i = 0; i < 3; ++i) amap_add(&e->aref, ptoa(i), anon_with_page(uint8_t(i)), false);
    ASSERT_EQ(uvm_fault(&m.map, va + ptoa(3), 0, VM_PROT_WRITE), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(amap_lookup(&e->aref, ptoa(i))->an_page->pqflags & PQ_INACTIVE, 0) << i;
        EXPECT_FALSE(hosted::vm_mapped(m.map.map_pmap, va + ptoa(i))) << "not mapped: behind";
    }
    uvm_unmap(&m.map, va, va + ptoa(4));
}

TEST(uvm_fault, a_pmap_without_memory_and_no_swap_gives_enomem) {
    user_map m;
    vaddr_t va = m.map_at(0x20000, ptoa(1), anon_cow);
    // Only the next pmap enter fails. By then the anon and its zeroed page already exist, which is
    // why the handler has something to leave behind.
    hosted::vm_fail_pmap_enters(1);
    EXPECT_EQ(uvm_fault(&m.map, va, 0, VM_PROT_WRITE), ENOMEM);
    hosted::vm_fail_pmap_enters(0);
    vm_anon* an = amap_lookup(&m.entry_at(va)->aref, 0);
    ASSERT_NE(an, nullptr) << "the zero-filled anon stays for the next try";
    EXPECT_EQ(an->an_page->flags & (PG_BUSY | PG_WANTED | PG_FAKE), 0);
    // The retry finds the anon in the amap and maps that same page instead of allocating another,
    // as the address check below shows.
    EXPECT_EQ(uvm_fault(&m.map, va, 0, VM_PROT_WRITE), 0);
    EXPECT_EQ(pa_of(&m.map, va), an->an_page->phys_addr);
    uvm_unmap(&m.map, va, va + ptoa(1));
}

TEST(uvm_fault, wire_failure_on_the_third_page_unwires_the_first_two) {
    user_map m;
    file_fixture ff;
    // Pages 0 and 1 are faulted in and wired before page 2 fails, so there is real work to undo.
    ff.f.fail_page = 2;
    const int32_t wired = uvmexp.wired_pages;
    vaddr_t va = m.map_at(0x40000, ptoa(4), shared_ro,
                          &ff.f.obj, 0);
    EXPECT_EQ(uvm_fault_wire(&m.map, va, va + ptoa(4), VM_FAULT_WIREMAX, VM_PROT_READ), EIO);
    // The global count and the per-page counts are both checked, since unwinding must correct the
    // two together.
    EXPECT_EQ(uvmexp.wired_pages, wired);
    for (int i = 0; i < 2; ++i) {
        vm_page* pg = uvm_pagelookup(&ff.f.obj, ptoa(i));
        // The file pages stay resident after the unwind: only the wiring is undone.
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(pg->wire_count, 0) << i;
        EXPECT_FALSE(hosted::vm_mapped_wired(m.map.map_pmap, va + ptoa(i))) << i;
    }
    EXPECT_EQ(uvm_fault_wire(&m.map, va + ptoa(1), va, VM_FAULT_WIRE, VM_PROT_READ), EFAULT)
        << "start above end";
    uvm_unmap(&m.map, va, va + ptoa(4));
}

TEST(uvm_fault, swap_read_error_returns_eio_and_marks_the_slot_bad) {
    user_map m;
    vaddr_t va = m.map_at(0x20000, ptoa(1), anon_rw | UVM_FLAG_OVERLAY);
    vm_map_entry* e = m.entry_at(va);
    vm_anon* an = uvm_analloc();
    // An anon with a slot and no page has its data in swap alone, so the fault must read it back.
    // The counter below is raised by hand to match that state.
    an->swap_slot = 77;
    ++uvmexp.swap_only_pages;
    amap_add(&e->aref, 0, an, false);
    swap_bad.clear();
    EXPECT_EQ(uvm_fault(&m.map, va, 0, VM_PROT_READ), EIO);
    // The anon gives up its slot as well, so a later fault cannot read the bad slot again.
    EXPECT_EQ(an->swap_slot, -1);
    EXPECT_EQ(an->an_page, nullptr);
    EXPECT_EQ(swap_bad, std::vector<int>{77});
    EXPECT_FALSE(hosted::vm_mapped(m.map.map_pmap, va));
    uvm_unmap(&m.map, va, va + ptoa(1));
    // Undoes the increment made by hand, so that the global counter is right for the tests that
    // follow.
    --uvmexp.swap_only_pages;
}

TEST(uvm_fault, a_map_change_while_the_fault_sleeps_restarts_it) {
    user_map m;
    vaddr_t va = m.map_at(0x20000, ptoa(1), anon_rw | UVM_FLAG_OVERLAY);
    vm_anon* an = anon_with_page(0x42);
    amap_add(&m.entry_at(va)->aref, 0, an, false);
    vm_page* pg = an->an_page;
    pg->flags |= PG_BUSY;                  // being paged out
    int rv = -1;
    hosted::fibers_reset();
    auto f = hosted::fiber_spawn(12, [&] { rv = uvm_fault(&m.map, va, 0, VM_PROT_READ); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
    // Read while the fault sleeps, so that only what happens after the wakeup is counted.
    const int32_t relocks = uvmexp.fault_relock, relocked = uvmexp.fault_relock_ok;
    // Taking and releasing the lock is itself the map change: the exclusive lock moves the map's
    // timestamp, although no entry is altered. Without this step the relock would succeed and the
    // fault would simply carry on.
    ASSERT_TRUE(vm_map_lock_try(&m.map)) << "the fault sleeps without the map lock";
    vm_map_unlock(&m.map);
    // The busy flag must be gone before the wakeup, or the restarted fault would find the page
    // busy and sleep again.
    pg->flags &= ~(PG_BUSY | PG_WANTED);
    wakeup(pg);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(rv, 0);
    // One relock was tried and the count of successful ones did not move, so the result of 0 comes
    // from a second pass through the handler.
    EXPECT_EQ(uvmexp.fault_relock, relocks + 1);
    EXPECT_EQ(uvmexp.fault_relock_ok, relocked) << "the timestamp moved: the fault restarted";
    EXPECT_EQ(pa_of(&m.map, va), pg->phys_addr);
    hosted::fibers_reset();
}

TEST(uvm_fault, a_busy_pager_backs_off_for_a_second_and_restarts) {
    user_map m;
    file_fixture ff;
    // The pager answers busy once and then delivers the page, so one restart is enough.
    ff.f.busy_gets = 1;
    vaddr_t va = m.map_at(0x40000, ptoa(1), shared_ro,
                          &ff.f.obj, 0);
    int rv = -1;
    hosted::fibers_reset();
    auto f = hosted::fiber_spawn(14, [&] { rv = uvm_fault(&m.map, va, 0, VM_PROT_READ); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
    // Stands in for the clock: the fiber sleeps on second_channel, and waking it by hand avoids a
    // real delay.
    wakeup(&second_channel);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(peek(&m.map, va), 0x10);
    hosted::fibers_reset();
}

// An object with a fault routine of its own: the first call asks for a restart.
struct hook_object {
    // Must stay the first member, because hook_fault casts the entry's object pointer straight
    // back to hook_object.
    uvm_object obj;
    int calls = 0;
};
// A routine of this kind answers for the whole fault and has to release the map locks itself on
// both outcomes. Call 1 returns ERESTART, which makes uvm_fault look the address up again, and
// call 2 returns EIO, which goes to the caller as it is.
int hook_fault(uvm_faultinfo* ufi, vaddr_t, vm_page**, int, int, int, int, int) {
    auto* h = reinterpret_cast<hook_object*>(ufi->entry->object.uvm_obj);
    uvmfault_unlockmaps(ufi, false);
    return ++h->calls == 1 ? int(ERESTART) : int(EIO);
}
// With pgo_get null, the fault can be answered only through pgo_fault.
constexpr uvm_pagerops hook_pager = {
    .pgo_init = nullptr, .pgo_reference = nullptr, .pgo_detach = nullptr,
    .pgo_fault = hook_fault, .pgo_get = nullptr, .pgo_put = nullptr,
};

TEST(uvm_fault, an_object_fault_routine_restarts_or_answers) {
    user_map m;
    hook_object h;
    uvm_obj_init(&h.obj, &hook_pager, 1);
    vaddr_t va = m.map_at(0x40000, ptoa(1), shared_ro,
                          &h.obj, 0);
    EXPECT_EQ(uvm_fault(&m.map, va, 0, VM_PROT_READ), EIO) << "its answer after the restart";
    EXPECT_EQ(h.calls, 2);
    // The try succeeds only if both passes gave up their lock, so a lock left behind by the
    // restart would show here too.
    EXPECT_TRUE(vm_map_lock_try(&m.map)) << "nothing left locked";
    vm_map_unlock(&m.map);
}

// ---- Address spaces.

struct space_fixture {
    vmspace* vm;
    space_fixture() {
        boot();
        vm = uvmspace_alloc(map_min, map_max);
    }
    // Runs at the end of the test's scope, so a child space is freed by the test itself before its
    // parent.
    ~space_fixture() { if (vm != nullptr) uvmspace_free(vm); }
    vm_map* map() { return &vm->map; }
    vaddr_t map_at(vaddr_t at, vsize_t size, uint32_t flags) {
        vaddr_t va = at;
        // A fatal assertion needs a function returning void, so a failed map is only recorded here
        // and va is still returned.
        EXPECT_EQ(uvm_map(map(), &va, size, nullptr, 0, 0, flags | UVM_FLAG_FIXED), 0);
        return va;
    }
};

TEST(uvmspace, fork_by_inheritance) {
    boot();
    // Taken outside the inner block, so that the destructor of the parent has run before the
    // counts are compared.
    counters before;
    {
        space_fixture parent;
        // The inheritance sits in bits 4 and 5 of the map flags. The mask clears them, 0x3 << 4 =
        // 0x30, so that each mapping can put in its own value.
        const uint32_t cow_of = anon_cow & ~(0x3u << 4);
        vaddr_t none = parent.map_at(0x20000, ptoa(1), cow_of | (UVM_INH_NONE << 4));
        vaddr_t share = parent.map_at(0x30000, ptoa(1), cow_of | (UVM_INH_SHARE << 4));
        vaddr_t copy = parent.map_at(0x40000, ptoa(1), cow_of | (UVM_INH_COPY << 4));
        // Each page is written before the fork, so that all three entries have an anon to share,
        // to copy or to leave out.
        for (vaddr_t va : {none, share, copy}) poke(parent.map(), va, 0x11);
        parent.vm->data_pages = 5;
        parent.vm->stack_top_address = 0x7f0000;

        vmspace* child = uvmspace_fork(parent.vm);
        EXPECT_EQ(child->data_pages, 5);
        EXPECT_EQ(child->stack_top_address, 0x7f0000u);
        vm_map_entry* e;
        EXPECT_FALSE(uvm_map_lookup_entry(&child->map, none, &e)) << "inheritance none: a hole";
        EXPECT_EQ(child->map.nentries, 2);
        // The child has two entries to the parent's three, yet its size is the parent's: the page
        // that was not inherited is still counted.
        EXPECT_EQ(child->map.size, parent.map()->size);

        poke(parent.map(), share, 0x22);
        // The child starts with no mapping for this page, so a read fault has to come before peek.
        ASSERT_EQ(uvm_fault(&child->map, share, 0, VM_PROT_READ), 0);
        EXPECT_EQ(peek(&child->map, share), 0x22) << "share: the child sees the parent's write";
        // A different byte is used this time, so the value seen in the parent can only come from
        // the child.
        poke(&child->map, share + 1, 0x33);
        EXPECT_EQ(peek(parent.map(), share + 1), 0x33) << "and the parent the child's";

        EXPECT_EQ(hosted::vm_mapped_prot(parent.map()->map_pmap, copy), int(VM_PROT_READ))
            << "copy: the parent's page is write-protected";
        // The parent writes first and is moved to a new page holding 0x44, while the child still
        // finds 0x11 in the old one. The child's own write of 0x55 then must not reach the parent
        // either.
        poke(parent.map(), copy, 0x44);
        ASSERT_EQ(uvm_fault(&child->map, copy, 0, VM_PROT_READ), 0);
        EXPECT_EQ(peek(&child->map, copy), 0x11) << "copy: the child keeps the old bytes";
        EXPECT_NE(pa_of(&child->map, copy), pa_of(parent.map(), copy));
        poke(&child->map, copy, 0x55);
        EXPECT_EQ(peek(parent.map(), copy), 0x44);
        uvmspace_free(child);
    }
    EXPECT_TRUE(before.same()) << "no anon or page leaked";
}

TEST(uvmspace, a_write_to_an_anon_with_two_references_copies_it) {
    space_fixture parent;
    vaddr_t va = parent.map_at(0x20000, ptoa(2), anon_cow);
    poke(parent.map(), va, 0x61);
    // Remembered before the fork, while the parent is the only owner. The fork shares this anon,
    // and the child's write must leave it to the parent.
    vm_anon* old = amap_lookup(&parent.map()->header.next->aref, 0);
    vmspace* child = uvmspace_fork(parent.vm);
    // The child's first write makes it its own amap, then copies the shared anon.
    poke(&child->map, va, 0x62);
    vm_map_entry* ce = child->map.header.next;
    vm_anon* mine = amap_lookup(&ce->aref, 0);
    EXPECT_NE(mine, old);
    // The count is back to 1 from the two owners it had after the fork, so the parent can write
    // its page again without a copy.
    EXPECT_EQ(old->anon_refs, 1);
    EXPECT_EQ(mine->anon_refs, 1);
    EXPECT_EQ(peek(parent.map(), va), 0x61);
    EXPECT_EQ(peek(&child->map, va), 0x62);
    uvmspace_free(child);
}

TEST(uvmspace, fork_of_a_wired_private_entry_copies_every_page_at_once) {
    space_fixture parent;
    vaddr_t va = parent.map_at(0x20000, ptoa(3), anon_cow);
    for (int i = 0; i < 3; ++i) poke(parent.map(), va + ptoa(i), uint8_t(0x70 + i));
    vm_map_entry* pe = parent.map()->header.next;
    // Only the entry is marked as wired, and that is what the fork looks at. The pages themselves
    // are not wired, so the mark is removed again before the spaces are freed.
    pe->wired_count = 1;
    vmspace* child = uvmspace_fork(parent.vm);
    vm_map_entry* ce = child->map.header.next;
    EXPECT_EQ(ce->wired_count, 0);
    // The child already has an amap of its own. Lazy copying would have to write-protect the
    // parent's pages, and a wired mapping must not take faults.
    EXPECT_EQ(ce->etype & UVM_ET_NEEDSCOPY, 0u);
    for (int i = 0; i < 3; ++i) {
        vm_anon* p = amap_lookup(&pe->aref, ptoa(i));
        vm_anon* c = amap_lookup(&ce->aref, ptoa(i));
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c, p);
        EXPECT_EQ(p->anon_refs, 1);
        // The pages hold 0x70, 0x71 and 0x72, so a copy placed at the wrong offset would be
        // noticed.
        EXPECT_EQ(page_bytes(c->an_page)[0], 0x70 + i);
    }
    EXPECT_NE(hosted::vm_mapped_prot(parent.map()->map_pmap, va) & VM_PROT_WRITE, 0)
        << "the wired parent keeps writing without faults";
    pe->wired_count = 0;
    uvmspace_free(child);
}

TEST(uvmspace, exec_of_a_shared_space_leaves_the_other_untouched) {
    space_fixture sf;
    vaddr_t va = sf.map_at(0x20000, ptoa(1), anon_cow);
    poke(sf.map(), va, 0x5a);
    proc a{}, b{};
    a.p_vmspace = sf.vm;
    // Both processes now point at one vmspace, which is why its count goes to 2 and not to a copy.
    uvmspace_share(&a, &b);
    EXPECT_EQ(sf.vm->space_refs, 2);
    // With another user in the space, exec cannot empty it. It gives b a new, empty space with the
    // new bounds and drops b's reference to the old one.
    uvmspace_exec(&b, 0x1000, 0x400000);
    EXPECT_NE(b.p_vmspace, sf.vm);
    EXPECT_EQ(vm_map_min(&b.p_vmspace->map), 0x1000u);
    EXPECT_EQ(b.p_vmspace->map.nentries, 0);
    EXPECT_EQ(sf.vm->space_refs, 1);
    EXPECT_EQ(peek(sf.map(), va), 0x5a);
    uvmspace_free(b.p_vmspace);
    // Alone in its space, exec empties and re-bounds the same map.
    sf.map()->flags |= VM_MAP_WIREFUTURE;
    // The count is 1 now, so the vmspace is kept and its map reused. The flag set just above
    // belongs to the old program image and must not survive into the new one.
    uvmspace_exec(&a, 0x2000, 0x300000);
    EXPECT_EQ(a.p_vmspace, sf.vm);
    EXPECT_EQ(sf.map()->nentries, 0);
    EXPECT_EQ(vm_map_max(sf.map()), 0x300000u);
    EXPECT_EQ(sf.map()->flags & VM_MAP_WIREFUTURE, 0u);
}
}  // namespace

namespace {
TEST(uvmspace, stack_limits_reach_the_map) {
    space_fixture sf;
    vaddr_t va = sf.map_at(0x20000, ptoa(2), anon_cow);
    sf.vm->stack_pages = 3;
    EXPECT_EQ(vmspace_stack_pages(sf.vm), 3u);
    // The change covers one page of a two-page entry, so the entry is split: the first page ends
    // up with no access and the second keeps read and write.
    ASSERT_EQ(vmspace_protect(sf.vm, va, ptoa(1), VM_PROT_NONE), 0);
    vm_map_entry* e;
    ASSERT_TRUE(uvm_map_lookup_entry(sf.map(), va, &e));
    EXPECT_EQ(e->protection, uint32_t(VM_PROT_NONE));
    ASSERT_TRUE(uvm_map_lookup_entry(sf.map(), va + ptoa(1), &e));
    EXPECT_EQ(e->protection, rw);
    // An entry still exists at this address, so the answer is EACCES for the protection and not
    // EFAULT for a hole.
    EXPECT_EQ(uvm_fault(sf.map(), va, 0, VM_PROT_READ), EACCES);
}
}  // namespace
