// Amaps and anons: per-page reference runs (split, merge, wipe), split entries that free
// exactly their half, chunked and shared copies, growth, the fallback without per-page
// counts, and the anon free list, loans, busy waits and swap-off, also when memory runs out.
#include "tests/host/vm/vm_fixture.h"

#include <algorithm>
#include <tuple>

#include "tests/host/support/fibers.h"

#include "core/sleep.h"
#include "vm/uvm_object.h"
#include "vm/uvm_swap.h"

namespace {
// Drives amaps and anons directly or through map entries, then checks reference runs, slot
// contents and the global counters. Several tests take a `counters` snapshot after set-up and
// compare it once the last reference is gone, so a leaked anon or page shows. Swap calls land in
// the wrappers below, which do no I/O and note freed and bad slots in two vectors. Those vectors
// outlive a test, so a test that reads them clears them first.
std::vector<int> swap_freed, swap_bad;
}
// The linker's --wrap option sends calls of the mangled symbol here. The name encodes the
// function's name length and parameter types, so a changed signature needs a new wrapper name. One
// entry is noted per call, whatever the second argument says.
extern "C" void __wrap__Z13uvm_swap_freeii(int slot, int) { swap_freed.push_back(slot); }
extern "C" void __wrap__Z16uvm_swap_markbadii(int slot, int) { swap_bad.push_back(slot); }
// Slot n holds a page of bytes n; slot 99 cannot be read.
extern "C" int __wrap__Z12uvm_swap_getP7vm_pageii(vm_page* pg, int slot, int) {
    if (slot == 99) return EIO;
    memset(vmtest::page_bytes(pg), slot, PAGE_SIZE);
    return 0;
}

namespace {
using namespace vmtest;
using run = std::tuple<int32_t, int32_t, int32_t>;   // start, length, count

std::vector<run> runs_of(const vm_amap* a) {
    std::vector<run> r;
    // Hops from run to run by the length just read, so s is a run's first slot each time; runs of
    // 2, 4 and 4 slots give s = 0, 2, 6. The amap needs established per-page counts.
    for (int32_t s = 0, ref, len; s < a->slot_count; s += len) {
        amap_pp_getreflen(a->page_refs, s, &ref, &len);
        r.push_back({s, len, ref});
    }
    return r;
}

// An amap of n slots, every slot holding an anon with a page.
vm_amap* full_amap(int n) {
    vm_amap* a = amap_alloc(ptoa(n), 0, AMAP_WAITOK);
    vm_aref ar{0, a};
    // The local aref has offset 0, so page i lands in slot i. It takes no reference of its own:
    // the caller gets the single one from amap_alloc and must drop it.
    for (int i = 0; i < n; ++i) amap_add(&ar, ptoa(i), anon_with_page(uint8_t(i)), false);
    return a;
}

TEST(amap, page_refs_split_merge_and_wipe) {
    boot();
    counters before;
    vm_amap* a = full_amap(10);
    // Holds the number of free anons, read while the ten slots are filled; wiping four slots must
    // raise it by four.
    const int32_t anons_in_use = uvmexp.free_anons;
    amap_ref(a, 2, 4, 0);
    EXPECT_EQ(a->amap_refs, 2);
    EXPECT_EQ(runs_of(a), (std::vector<run>{{0, 2, 1}, {2, 4, 2}, {6, 4, 1}}))
        << "a partial reference establishes runs holding the old count, then adds to its range";
    // Slots 2 to 5 have count 2. Dropping 2 and 3 splits that run, and their new count of 1 equals
    // that of slots 0 and 1, hence one run of four.
    amap_unref(a, 2, 2, 0);
    EXPECT_EQ(runs_of(a), (std::vector<run>{{0, 4, 1}, {4, 2, 2}, {6, 4, 1}}))
        << "the run split at the range end merges with the run before it";
    // Adjusts the per-page counts alone. The amap is down to one reference here, and amap_unref
    // would take that too and wipe everything.
    amap_pp_adjref(a, 6, 4, -1);
    EXPECT_EQ(runs_of(a), (std::vector<run>{{0, 4, 1}, {4, 2, 2}, {6, 4, 0}}));
    EXPECT_EQ(a->used_count, 6) << "slots whose count reached 0 are wiped";
    EXPECT_EQ(uvmexp.free_anons, anons_in_use + 4);
    for (int s = 6; s < 10; ++s) EXPECT_EQ(a->anon_array[s], nullptr);
    EXPECT_EQ(amap_check(a), nullptr);
    // Slots 4 and 5 still have a count of 2, but the amap's last reference frees them all the
    // same.
    amap_unref(a, 0, 10, AMAP_REFALL);
    EXPECT_TRUE(before.same()) << "the last reference wipes the amap";
}

TEST(amap, unmapping_half_of_a_split_entry_frees_exactly_that_half) {
    user_map m;
    counters before;
    vaddr_t va = m.map_at(0x20000, ptoa(8), anon_rw | UVM_FLAG_OVERLAY);
    vm_map_entry* e = m.entry_at(va);
    ASSERT_NE(e->aref.ar_amap, nullptr);
    vm_amap* a = e->aref.ar_amap;
    std::vector<vm_anon*> anons;
    for (int i = 0; i < 8; ++i) {
        anons.push_back(anon_with_page(uint8_t(0x40 + i)));
        amap_add(&e->aref, ptoa(i), anons.back(), false);
    }
    const int32_t free_anons = uvmexp.free_anons;
    // Cut a hole into the middle first: slot offsets continue across the split.
    uvm_unmap(&m.map, va + ptoa(2), va + ptoa(3));
    vm_map_entry* rear = m.entry_at(va + ptoa(3));
    ASSERT_NE(rear, nullptr);
    EXPECT_EQ(rear->aref.ar_amap, a);
    // The rear entry starts at page 3 and shares the amap, so its offset is 3 and a lookup at 0
    // within the entry finds slot 3.
    EXPECT_EQ(rear->aref.ar_pageoff, 3);
    EXPECT_EQ(amap_lookup(&rear->aref, 0), anons[3]);
    EXPECT_EQ(uvmexp.free_anons, free_anons + 1);
    uvm_unmap(&m.map, va + ptoa(5), va + ptoa(8));
    // One anon from the hole plus three from pages 5 to 7; slots 0, 1, 3 and 4 stay in use.
    EXPECT_EQ(uvmexp.free_anons, free_anons + 4);
    EXPECT_EQ(a->used_count, 4);
    for (int i : {0, 1, 3, 4}) EXPECT_EQ(a->anon_array[i], anons[i]) << i;
    EXPECT_EQ(amap_check(a), nullptr);
    EXPECT_EQ(uvm_map_check(&m.map), nullptr);
    uvm_unmap(&m.map, va, va + ptoa(8));
    EXPECT_TRUE(before.same());
}

TEST(amap, back_merge_extends_only_an_unshared_amap) {
    user_map m;
    vaddr_t va = m.map_at(0x20000, ptoa(2), anon_rw | UVM_FLAG_OVERLAY);
    m.map_at(va + ptoa(2), ptoa(1), anon_rw | UVM_FLAG_OVERLAY);
    EXPECT_EQ(m.map.nentries, 1);
    vm_amap* a = m.entry_at(va)->aref.ar_amap;
    EXPECT_EQ(a->slot_count, 3) << "the amap grew with the entry";
    // A second reference taken directly stands for another holder. Growing the amap now would
    // change it under that holder, so the next mapping must get its own entry.
    amap_ref(a, 0, 3, AMAP_REFALL);
    m.map_at(va + ptoa(3), ptoa(1), anon_rw | UVM_FLAG_OVERLAY);
    EXPECT_EQ(m.map.nentries, 2) << "a shared amap is never extended";
    amap_unref(a, 0, 3, AMAP_REFALL);
    EXPECT_EQ(uvm_map_check(&m.map), nullptr);
}

TEST(amap, copy_of_a_large_entry_copies_only_the_chunk_around_the_fault) {
    user_map m;
    vaddr_t va = m.map_at(0x100000, ptoa(UVM_AMAP_LARGE), anon_rw | UVM_FLAG_COPYONW);
    vm_map_lock(&m.map);
    vm_map_entry* e = m.entry_at(va + 0x85000);
    // The address lies in the 64 KB chunk from 0x80000 to 0x90000. The entry is clipped to it,
    // which leaves three entries, and this changes the map's list, so the map is locked around the
    // call.
    amap_copy(&m.map, e, AMAP_WAITOK, true, va + 0x85000, va + 0x85001);
    vm_map_unlock(&m.map);
    EXPECT_EQ(e->start, va + 0x80000);
    EXPECT_EQ(e->end, va + 0x90000);
    ASSERT_NE(e->aref.ar_amap, nullptr);
    EXPECT_EQ(e->aref.ar_amap->slot_count, UVM_AMAP_CHUNK);
    EXPECT_EQ(e->etype & UVM_ET_NEEDSCOPY, 0u);
    EXPECT_NE(e->prev->etype & UVM_ET_NEEDSCOPY, 0u) << "the rest still needs copy";
    EXPECT_NE(e->next->etype & UVM_ET_NEEDSCOPY, 0u);
    EXPECT_EQ(m.map.nentries, 3);
}

TEST(amap, copy_of_a_shared_amap_shares_the_anons) {
    user_map m;
    counters before;
    vaddr_t va = m.map_at(0x20000, ptoa(4), anon_rw | UVM_FLAG_OVERLAY | UVM_FLAG_COPYONW);
    vm_map_entry* e = m.entry_at(va);
    vm_amap* old = e->aref.ar_amap;
    vm_anon* an = anon_with_page(7);
    amap_add(&e->aref, ptoa(1), an, false);
    amap_ref(old, 0, 4, AMAP_SHARED | AMAP_REFALL);      // a second holder
    e->etype |= UVM_ET_NEEDSCOPY;
    vm_map_lock(&m.map);
    // Chunking is off, so the address range is left at 0. With two references the entry cannot
    // take the amap over: it gets a new one, and its reference to the old one is dropped.
    amap_copy(&m.map, e, AMAP_WAITOK, false, 0, 0);
    vm_map_unlock(&m.map);
    EXPECT_NE(e->aref.ar_amap, old);
    EXPECT_EQ(amap_lookup(&e->aref, ptoa(1)), an);
    // One reference from each amap that now holds the anon.
    EXPECT_EQ(an->anon_refs, 2);
    EXPECT_EQ(old->amap_refs, 1);
    EXPECT_EQ(old->amap_flags & AMAP_SHARED, 0u) << "back to one reference";
    EXPECT_EQ(amap_check(e->aref.ar_amap), nullptr);
    amap_unref(old, 0, 4, AMAP_REFALL);
    EXPECT_EQ(an->anon_refs, 1);
    uvm_unmap(&m.map, va, va + ptoa(4));
    EXPECT_TRUE(before.same());
}

TEST(amap, extend_in_place_and_by_reallocation) {
    boot();
    counters before;
    // The second size asks for spare slots, which lets the first extension stay within the arrays.
    vm_amap* a = amap_alloc(ptoa(4), ptoa(UVM_AMAP_CHUNK), AMAP_WAITOK);
    amap_pp_establish(a);
    vm_map_entry e{};
    e.start = 0;
    e.end = ptoa(4);
    e.aref = {0, a};
    const int32_t cap = a->max_slots;
    amap_extend(&e, ptoa(2));
    EXPECT_EQ(a->slot_count, 6);
    EXPECT_EQ(a->max_slots, cap) << "room in the arrays: no reallocation";
    // The added slots form a run of their own, although its count equals that of the run before.
    EXPECT_EQ(runs_of(a), (std::vector<run>{{0, 4, 1}, {4, 2, 1}}));
    e.end = ptoa(6);
    vm_anon* an = anon_with_page(3);
    amap_add(&e.aref, ptoa(5), an, false);
    // Six slots plus cap exceed the capacity by six, so the arrays must be reallocated.
    amap_extend(&e, ptoa(cap));
    EXPECT_EQ(a->slot_count, 6 + cap);
    EXPECT_GE(a->max_slots, a->slot_count);
    EXPECT_EQ(amap_lookup(&e.aref, ptoa(5)), an) << "anons survive the reallocation";
    EXPECT_EQ(amap_check(a), nullptr);
    amap_unref(a, 0, a->slot_count, AMAP_REFALL);
    EXPECT_TRUE(before.same());
}

TEST(amap, without_per_page_counts_partial_unrefs_keep_the_anons) {
    boot();
    counters before;
    vm_amap* a = full_amap(4);
    a->page_refs = AMAP_PPREF_NONE;
    const int32_t free_anons = uvmexp.free_anons;
    amap_ref(a, 0, 2, 0);
    // With per-page counts slots 2 and 3 would drop from 1 to 0 and be wiped. Without them only
    // the amap's total moves, from 2 back to 1.
    amap_unref(a, 2, 2, 0);
    EXPECT_EQ(uvmexp.free_anons, free_anons);
    EXPECT_EQ(a->used_count, 4);
    // Names two slots only, yet it is the last reference, so all four anons go.
    amap_unref(a, 0, 2, 0);
    EXPECT_TRUE(before.same()) << "freed with the amap";
}

TEST(anon, free_list_empty_returns_none) {
    boot();
    std::vector<vm_anon*> taken;
    while (vm_anon* a = uvm_analloc()) taken.push_back(a);
    EXPECT_EQ(uvmexp.free_anons, 0);
    EXPECT_EQ(uvm_analloc(), nullptr);
    for (vm_anon* a : taken) {
        a->anon_refs = 0;
        uvm_anfree(a);
    }
    EXPECT_EQ(uvmexp.free_anons, uvmexp.anons);
}

TEST(anon, freeing_an_anon_on_loan_from_an_object_leaves_the_page_with_it) {
    boot();
    uvm_object obj;
    uvm_obj_init(&obj, nullptr, 1);
    vm_page* pg = uvm_pagealloc(&obj, 0, nullptr, 0);
    // A page still marked busy would put uvm_anfree to sleep, as the next test shows.
    pg->flags &= ~PG_BUSY;
    vm_anon* a = uvm_analloc();
    a->an_page = pg;
    pg->uanon = a;
    // Object and anon both point at the page, with one loan counted. Freeing the anon must undo
    // its side only, so the page is still found in the object and the test frees it.
    pg->loan_count = 1;
    a->anon_refs = 0;
    uvm_anfree(a);
    EXPECT_EQ(pg->uobject, &obj);
    EXPECT_EQ(pg->uanon, nullptr);
    EXPECT_EQ(pg->loan_count, 0);
    EXPECT_EQ(uvm_pagelookup(&obj, 0), pg);
    uvm_pagefree(pg);
}

TEST(anon, freeing_waits_for_a_busy_page) {
    boot();
    counters before;
    vm_anon* a = anon_with_page(1);
    vm_page* pg = a->an_page;
    pg->flags |= PG_BUSY;                  // being paged out
    hosted::fibers_reset();
    // uvm_anfree sleeps on the page, so it runs in a fiber while the test plays the pager that
    // finishes with it.
    auto f = hosted::fiber_spawn(9, [&] {
        a->anon_refs = 0;
        uvm_anfree(a);
    });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
    EXPECT_NE(pg->flags & PG_WANTED, 0);
    EXPECT_EQ(a->an_page, pg);
    // Busy is cleared before the wakeup; otherwise the fiber would find the page still busy and
    // sleep again.
    pg->flags &= ~(PG_BUSY | PG_WANTED);
    wakeup(pg);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    hosted::fibers_reset();
    EXPECT_TRUE(before.same());
}

TEST(anon, swap_off_pages_in_and_frees_the_slot) {
    boot();
    vm_anon* a = uvm_analloc();
    a->swap_slot = 42;
    // The slot was assigned without a page-out, so the counter is raised here. The swap wrappers
    // leave it alone, and the test lowers it again at the end.
    ++uvmexp.swap_only_pages;
    swap_freed.clear();
    ASSERT_EQ(anon_swap_off(40, 50), 0);
    ASSERT_NE(a->an_page, nullptr);
    EXPECT_EQ(page_bytes(a->an_page)[100], 42);
    EXPECT_EQ(a->swap_slot, 0);
    EXPECT_EQ(swap_freed, std::vector<int>{42});
    EXPECT_EQ(a->an_page->flags & PG_CLEAN, 0) << "its only copy is now in memory";
    EXPECT_NE(a->an_page->pqflags & PQ_INACTIVE, 0);
    --uvmexp.swap_only_pages;
    a->anon_refs = 0;
    uvm_anfree(a);
}
// A swap-off page-in that cannot get a page gives up at once instead of waiting for memory
// that no page-out can make (no other swap): the anon it stopped at keeps its slot, untouched;
// the ones before it are in memory. Once memory is back the rest comes in.
TEST(anon, swap_off_without_memory_gives_up_and_keeps_the_slot) {
    struct nomem_case {
        const char* name;
        int pages_left;                    // allocatable pages when swap-off starts
        int want_in;                       // anons paged in before it gives up
    };
    const nomem_case cases[] = {
        {"no page at all", 0, 0},
        {"room for one of three", 1, 1},
    };
    for (const nomem_case& c : cases) {
        SCOPED_TRACE(c.name);
        boot();
        vm_anon* a[3];
        for (int i = 0; i < 3; ++i) {
            a[i] = uvm_analloc();
            a[i]->swap_slot = 41 + i;
            ++uvmexp.swap_only_pages;
        }
        std::vector<vm_page*> held;
        // Uses up pages until pages_left remain above the kernel reserve. With 1 left, one page-in
        // succeeds and the next fails.
        while (uvmexp.free_pages > uvmexp.reserve_kernel + c.pages_left) {
            vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
            ASSERT_NE(pg, nullptr);
            held.push_back(pg);
        }
        swap_freed.clear();
        swap_bad.clear();
        EXPECT_EQ(anon_swap_off(40, 50), ENOMEM);
        // The anons are found in the free list's order: the last made comes first.
        std::vector<int> in, kept;
        // Sorts by whether a page arrived, without assuming which anon came first. In the second
        // case `in` becomes {0} and `kept` holds two of the slots 41 to 43.
        for (vm_anon* x : a) (x->an_page != nullptr ? in : kept).push_back(x->swap_slot);
        EXPECT_EQ(int(std::count(in.begin(), in.end(), 0)), c.want_in) << "paged in, slot freed";
        EXPECT_EQ(int(swap_freed.size()), c.want_in);
        EXPECT_EQ(int(kept.size()), 3 - c.want_in);
        for (int slot : kept) {
            EXPECT_GE(slot, 41) << "not marked bad, not dropped";
            EXPECT_LE(slot, 43);
        }
        // Running out of memory is no read error, so no slot may be marked bad.
        EXPECT_TRUE(swap_bad.empty());

        for (vm_page* pg : held) uvm_pagefree(pg);
        ASSERT_EQ(anon_swap_off(40, 50), 0);
        for (int i = 0; i < 3; ++i) {
            ASSERT_NE(a[i]->an_page, nullptr) << i;
            EXPECT_EQ(page_bytes(a[i]->an_page)[7], 41 + i) << "the page read from its own slot";
            EXPECT_EQ(a[i]->swap_slot, 0);
        }
        // The list was not cleared between the two passes, so 3 means one free per slot: 1 + 2 in
        // the second case.
        EXPECT_EQ(swap_freed.size(), 3u);
        for (vm_anon* x : a) {
            --uvmexp.swap_only_pages;
            x->anon_refs = 0;
            uvm_anfree(x);
        }
    }
}
}  // namespace
