// Address maps and the kernel memory maps: free-space search, fixed and aligned requests,
// back merging, clipping on removal, and the uvm_km allocators over the booted kernel_map.
#include "tests/host/support/hosted.h"
#include "tests/host/support/no_host_macros.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/vm_machine.h"

#include "arch/i386/pmap.h"
#include "core/lib/libkern.h"
#include "core/sleep.h"
#include "vm/uvm_aobj.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_pager.h"
#include "vm/uvm_param.h"

namespace {
// Slot numbers handed to the hook below, in call order. It is a global that outlives a test, so a
// test that checks it clears it just before the step it measures.
std::vector<int> swap_freed;
}
// The name follows the linker's wrap convention for the mangled uvm_swap_free(int, int). It
// records the first argument and drops the count, and no real slot is released, so a test can use
// a slot number that no swap device backs.
extern "C" void __wrap__Z13uvm_swap_freeii(int slot, int) { swap_freed.push_back(slot); }

namespace {
constexpr uint32_t ram_top = 16u << 20;
void boot() { hosted::vm_boot(ram_top, {{0x100, 0x1000, 0}}, 1); }

// The last argument leaves the flag bits empty, so callers OR in UVM_FLAG_FIXED and the like.
// Neighbouring mappings made with this one constant have equal attributes and may therefore merge;
// tests that count entries add UVM_FLAG_NOMERGE where they need separate ones.
constexpr uint32_t anon_rw = UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY,
                                         UVM_ADV_NORMAL, 0);

// A small pageable map of its own over [0x10000, 0x100000).
struct map_fixture {
    vm_map map;
    // The kernel must be booted first, because setting up the map and pmap_kernel() both depend on
    // it. The setup call takes no pmap, so the field is filled in by hand before the first mapping
    // is made.
    map_fixture() {
        boot();
        uvm_map_setup(&map, 0x10000, 0x100000, VM_MAP_PAGEABLE);
        map.map_pmap = pmap_kernel();
    }
    // Unmapping the full range releases the entries and their object references while the map
    // itself still exists.
    ~map_fixture() { uvm_unmap(&map, 0x10000, 0x100000); }
    // The address is passed in as a hint and comes back as the place chosen. Failure returns 0,
    // which cannot be mistaken for a mapping since the map starts at 0x10000; a test that cares
    // about the reason passes err.
    vaddr_t map_at(vaddr_t hint, vsize_t size, uint32_t flags, uvm_object* obj = nullptr,
                   int64_t off = 0, vsize_t align = 0, int* err = nullptr) {
        vaddr_t va = hint;
        int e = uvm_map(&map, &va, size, obj, off, align, flags);
        if (err != nullptr) *err = e;
        return e == 0 ? va : 0;
    }
    // The entry list is circular with the header as its sentinel, so the walk stops on returning
    // to it and an empty map gives an empty vector. End addresses are exclusive.
    std::vector<std::pair<vaddr_t, vaddr_t>> ranges() {
        std::vector<std::pair<vaddr_t, vaddr_t>> r;
        for (vm_map_entry* e = map.header.next; e != &map.header; e = e->next) r.push_back({e->start, e->end});
        return r;
    }
};

using ranges = std::vector<std::pair<vaddr_t, vaddr_t>>;

TEST(uvm_map, fixed_requests) {
    map_fixture f;
    ASSERT_EQ(f.map_at(0x20000, 0x4000, anon_rw | UVM_FLAG_FIXED), 0x20000u);
    // With [0x20000, 0x24000) taken, 0x1f000 + 0x2000 = 0x21000 overlaps by one page, and 0xff000
    // + 0x2000 = 0x101000 passes the map's end at 0x100000. Address 0x24000 is free because the
    // entry's end is exclusive.
    struct { const char* name; vaddr_t at; vsize_t size; int want; } cases[] = {
        {"inside an entry", 0x21000, 0x1000, ENOMEM},
        {"running into the next entry", 0x1f000, 0x2000, ENOMEM},
        {"below the map", 0x8000, 0x1000, ENOMEM},
        {"past the end", 0x100000 - 0x1000, 0x2000, ENOMEM},
        {"right after the entry", 0x24000, 0x1000, 0},
    };
    for (auto& c : cases) {
        int err;
        // Without NOMERGE the last case would extend the first entry, and the two separate ranges
        // expected after the loop would be one.
        f.map_at(c.at, c.size, anon_rw | UVM_FLAG_FIXED | UVM_FLAG_NOMERGE, nullptr, 0, 0, &err);
        EXPECT_EQ(err, c.want) << c.name;
        EXPECT_EQ(uvm_map_check(&f.map), nullptr) << c.name;
    }
    EXPECT_EQ(f.ranges(), (ranges{{0x20000, 0x24000}, {0x24000, 0x25000}}));
    int err;
    f.map_at(0, 0x1000, UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_READ, 0, 0, 0), nullptr, 0, 0, &err);
    EXPECT_EQ(err, EACCES) << "protection beyond the maximum";
}

TEST(uvm_map, search_takes_the_lowest_gap_and_retries_unaligned) {
    map_fixture f;
    // A fixed mapping in the middle must not hide the space below it.
    ASSERT_EQ(f.map_at(0x80000, 0x1000, anon_rw | UVM_FLAG_FIXED), 0x80000u);
    // Hint 0 lies below the map, so the search begins at its minimum, 0x10000; the next request
    // then finds that page taken and gets 0x11000.
    EXPECT_EQ(f.map_at(0, 0x1000, anon_rw | UVM_FLAG_NOMERGE), 0x10000u);
    EXPECT_EQ(f.map_at(0, 0x1000, anon_rw | UVM_FLAG_NOMERGE), 0x11000u);
    // Aligned: the next 64 KB boundary.
    EXPECT_EQ(f.map_at(0, 0x1000, anon_rw | UVM_FLAG_NOMERGE, nullptr, 0, 0x10000), 0x20000u);
    // An alignment that cannot fit is dropped: the request lands unaligned.
    vaddr_t va = f.map_at(0x81000, 0x7e000, anon_rw | UVM_FLAG_NOMERGE, nullptr, 0, 0x100000);
    // The first 0x100000 boundary above the hint is the map's end, so no aligned place exists.
    // Unaligned, 0x81000 + 0x7e000 = 0xff000 still fits, just after the entry at 0x80000.
    EXPECT_EQ(va, 0x81000u);
    EXPECT_EQ(uvm_map_check(&f.map), nullptr);
}

TEST(uvm_map, back_merge_and_its_limits) {
    map_fixture f;
    uvm_object obj;
    uvm_obj_init(&obj, nullptr, 1);
    ASSERT_EQ(f.map_at(0x30000, 0x2000, anon_rw | UVM_FLAG_FIXED), 0x30000u);
    // Later counts are relative to this one, so each step shows whether it added an entry (n
    // grows) or extended the one before it (n stays).
    int n = f.map.nentries;
    EXPECT_EQ(f.map_at(0x32000, 0x1000, anon_rw | UVM_FLAG_FIXED), 0x32000u);
    EXPECT_EQ(f.map.nentries, n) << "anonymous memory with equal attributes extends the entry";
    EXPECT_EQ(f.ranges().back(), std::make_pair(vaddr_t(0x30000), vaddr_t(0x33000)));
    EXPECT_EQ(f.map_at(0x33000, 0x1000, anon_rw | UVM_FLAG_FIXED | UVM_FLAG_NOMERGE), 0x33000u);
    EXPECT_EQ(f.map.nentries, n + 1);
    uint32_t ro = UVM_MAPFLAG(VM_PROT_READ, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, 0);
    EXPECT_EQ(f.map_at(0x34000, 0x1000, ro | UVM_FLAG_FIXED), 0x34000u);
    EXPECT_EQ(f.map.nentries, n + 2) << "different protection";
    // Object mappings merge only when the offsets continue.
    ASSERT_EQ(f.map_at(0x40000, 0x1000, anon_rw | UVM_FLAG_FIXED, &obj, 0x5000), 0x40000u);
    // The previous mapping covers object offsets 0x5000 to 0x6000. Starting at 0x7000 leaves a gap
    // in the object although the addresses touch, so a new entry is made. The next request at
    // 0x8000 continues 0x7000 + 0x1000 and merges.
    EXPECT_EQ(f.map_at(0x41000, 0x1000, anon_rw | UVM_FLAG_FIXED, &obj, 0x7000), 0x41000u);
    EXPECT_EQ(f.map.nentries, n + 4);
    EXPECT_EQ(f.map_at(0x42000, 0x1000, anon_rw | UVM_FLAG_FIXED, &obj, 0x8000), 0x42000u);
    EXPECT_EQ(f.map.nentries, n + 4);
    // The size counts mapped bytes, however they are split: 0x3000 + 0x1000 + 0x1000 around
    // 0x30000 and 0x1000 + 0x2000 around 0x40000.
    EXPECT_EQ(f.map.size, 0x8000u);
    EXPECT_EQ(uvm_map_check(&f.map), nullptr);
}

TEST(uvm_map, removing_the_middle_leaves_two_entries_with_continuing_offsets) {
    map_fixture f;
    uvm_object obj;
    uvm_obj_init(&obj, nullptr, 1);
    // The offset lies above 4 GB, so an offset cut to 32 bits anywhere in the clipping would show
    // below.
    ASSERT_EQ(f.map_at(0x50000, 0x8000, anon_rw | UVM_FLAG_FIXED, &obj, 0x100000000ll), 0x50000u);
    uvm_unmap(&f.map, 0x52000, 0x55000);
    ASSERT_EQ(f.ranges(), (ranges{{0x50000, 0x52000}, {0x55000, 0x58000}}));
    vm_map_entry* e;
    ASSERT_TRUE(uvm_map_lookup_entry(&f.map, 0x56000, &e));
    // The tail starts 0x5000 bytes into the old mapping (0x55000 - 0x50000), so its offset must
    // advance by the same amount or it would show the wrong part of the object.
    EXPECT_EQ(e->offset, 0x100005000ll);
    ASSERT_TRUE(uvm_map_lookup_entry(&f.map, 0x50000, &e));
    EXPECT_EQ(e->offset, 0x100000000ll);
    // A failed lookup still sets e, to the entry preceding the address; insertion code can use it
    // as the place to link after.
    EXPECT_FALSE(uvm_map_lookup_entry(&f.map, 0x53000, &e));
    EXPECT_EQ(e->end, 0x52000u) << "the entry before the gap";
    EXPECT_EQ(f.map.size, 0x5000u);
    uvm_deallocate(&f.map, 0x50000, 0);
    EXPECT_EQ(f.map.nentries, 2) << "size 0 does nothing";
    // The start rounds down to 0x50000 and the end, 0x50020, rounds up to 0x51000. One page leaves
    // the front of the first entry, so the entry count stays while the size falls from 0x5000 to
    // 0x4000.
    uvm_deallocate(&f.map, 0x50010, 0x10);
    EXPECT_EQ(f.map.nentries, 2);
    EXPECT_EQ(f.map.size, 0x4000u) << "a partial page removes the whole page";
    EXPECT_EQ(uvm_map_check(&f.map), nullptr);
}

TEST(uvm_map, try_lock_fails_while_another_process_holds_the_map) {
    map_fixture f;
    static int chan;
    hosted::fibers_reset();
    // The fiber sleeps with the map's lock held and with no timeout, so the lock stays taken until
    // the wakeup further down.
    auto holder = hosted::fiber_spawn(7, [&] {
        vm_map_lock(&f.map);
        timed_sleep(&chan, 4, "hold", 0, nullptr);
        vm_map_unlock(&f.map);
    });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(holder), hosted::fiber_state::sleeping);
    // Read after the holder has taken the lock, so its own advance of the timestamp is already
    // included. The refused request must leave it alone, and the later successful one adds exactly
    // one.
    uint32_t stamp = f.map.timestamp;
    int err;
    f.map_at(0, 0x1000, anon_rw | UVM_FLAG_TRYLOCK, nullptr, 0, 0, &err);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(f.map.nentries, 0);
    EXPECT_EQ(f.map.timestamp, stamp);
    wakeup(&chan);
    hosted::fibers_run();
    EXPECT_EQ(f.map_at(0, 0x1000, anon_rw | UVM_FLAG_TRYLOCK), 0x10000u);
    EXPECT_EQ(f.map.timestamp, stamp + 1) << "every write lock advances the timestamp";
    hosted::fibers_reset();
}

TEST(uvm_map, lookup_hint) {
    map_fixture f;
    // One-page entries at 0x20000, 0x22000, 0x24000 and 0x26000, with a free page between
    // neighbours so that they cannot merge.
    for (vaddr_t a = 0x20000; a < 0x28000; a += 0x2000)
        ASSERT_EQ(f.map_at(a, 0x1000, anon_rw | UVM_FLAG_FIXED), a);
    vm_map_entry* e;
    ASSERT_TRUE(uvm_map_lookup_entry(&f.map, 0x24000, &e));
    // The lookup just above left the hint on the entry at 0x24000; the counter is sampled here so
    // that the next lookup in the same page accounts for the one hit.
    uint32_t hits = uvm_map_count_hint_hits.value;
    EXPECT_TRUE(uvm_map_lookup_entry(&f.map, 0x24800, &e));
    EXPECT_EQ(uvm_map_count_hint_hits.value, hits + 1);
    EXPECT_TRUE(uvm_map_lookup_entry(&f.map, 0x20000, &e)) << "below the hint";
    EXPECT_EQ(e->start, 0x20000u);
    EXPECT_FALSE(uvm_map_lookup_entry(&f.map, 0x8000, &e));
    // With no entry before the address, the result is the header itself, so a caller must not
    // treat it as a real mapping.
    EXPECT_EQ(e, &f.map.header);
    EXPECT_FALSE(uvm_map_lookup_entry(&f.map, 0x90000, &e));
    EXPECT_EQ(e->start, 0x26000u);
}

TEST(uvm_km, kernel_allocation_is_mapped_zeroed_and_freed) {
    boot();
    vaddr_t va = uvm_km_alloc1(kernel_map, 3 * PAGE_SIZE, true);
    ASSERT_NE(va, 0u);
    vm_map_entry* e;
    ASSERT_TRUE(uvm_map_lookup_entry(kernel_map, va, &e));
    EXPECT_EQ(e->object.uvm_obj, kernel_object);
    vm_page* pgs[3];
    for (int i = 0; i < 3; ++i) {
        paddr_t pa;
        EXPECT_TRUE(hosted::vm_mapped(pmap_kernel(), va + i * PAGE_SIZE, &pa));
        // Pages of kernel_object are filed by their distance from VM_MIN_KERNEL_ADDRESS, not by
        // address; the same conversion is needed wherever the object is searched.
        vm_page* pg = uvm_pagelookup(kernel_object, va + i * PAGE_SIZE - VM_MIN_KERNEL_ADDRESS);
        ASSERT_NE(pg, nullptr);
        pgs[i] = pg;
        EXPECT_EQ(pg->phys_addr, pa);
        EXPECT_EQ(pg->flags & PG_BUSY, 0);
    }
    auto* p = reinterpret_cast<uint8_t*>(va);
    // Byte 5000 lies in the second page, so zeroing that stopped after the first page could be
    // caught.
    EXPECT_EQ(p[5000], 0);
    memset(p, 0x77, 3 * PAGE_SIZE);
    // An unaligned address and size free every page they touch.
    uvm_km_free(kernel_map, va + 100, PAGE_SIZE);
    // The range va + 100 to va + 4196 widens to va up to va + 8192: two pages go and the third
    // stays.
    EXPECT_FALSE(hosted::vm_mapped(pmap_kernel(), va));
    EXPECT_FALSE(hosted::vm_mapped(pmap_kernel(), va + PAGE_SIZE));
    EXPECT_TRUE(hosted::vm_mapped(pmap_kernel(), va + 2 * PAGE_SIZE));
    EXPECT_EQ(pgs[0]->pqflags, PQ_FREE);
    EXPECT_EQ(pgs[1]->pqflags, PQ_FREE);
    EXPECT_EQ(pgs[2]->uobject, kernel_object);
    uvm_km_free(kernel_map, va + 2 * PAGE_SIZE, PAGE_SIZE);
    EXPECT_EQ(pgs[2]->pqflags, PQ_FREE);
    EXPECT_EQ(uvm_page_check_freelists(), nullptr);
    EXPECT_EQ(uvm_map_check(kernel_map), nullptr);
}

TEST(uvm_km, nowait_without_pages_leaves_no_range) {
    boot();
    std::vector<vm_page*> held;
    while (vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, UVM_PGA_USERESERVE)) held.push_back(pg);
    // Sampled after the pages have been drained, so the comparisons below show that a failed
    // allocation also gave back its address range.
    uint32_t size = kmem_map->size;
    int32_t n = kmem_map->nentries;
    EXPECT_EQ(uvm_km_kmemalloc(kmem_map, nullptr, 2 * PAGE_SIZE, UVM_KMF_NOWAIT), 0u);
    EXPECT_EQ(kmem_map->size, size);
    EXPECT_EQ(kmem_map->nentries, n);
    // With one page free, a two-page request gives its first page back too.
    uvm_pagefree(held.back());
    held.pop_back();
    EXPECT_EQ(uvm_km_kmemalloc(kmem_map, nullptr, 2 * PAGE_SIZE, UVM_KMF_NOWAIT), 0u);
    EXPECT_EQ(uvmexp.free_pages, 2) << "the first page went back";
    EXPECT_EQ(kmem_map->size, size);
    for (vm_page* pg : held) uvm_pagefree(pg);
    // And with memory it succeeds, and freeing gives the pages back.
    int32_t before = uvmexp.free_pages;
    vaddr_t va = uvm_km_kmemalloc(kmem_map, nullptr, 2 * PAGE_SIZE, UVM_KMF_NOWAIT);
    ASSERT_NE(va, 0u);
    EXPECT_EQ(uvmexp.free_pages, before - 2);
    uvm_km_free(kmem_map, va, 2 * PAGE_SIZE);
    EXPECT_EQ(uvmexp.free_pages, before);
    EXPECT_EQ(uvm_page_check_freelists(), nullptr);
}

TEST(uvm_km, valloc_wait_beyond_the_map_fails_at_once) {
    boot();
    // The request is one page larger than the whole map, so no amount of freeing could satisfy it.
    // It has to return 0 instead of sleeping, as no wakeup would ever help.
    EXPECT_EQ(uvm_km_valloc_prefer_wait(pager_map, PAGER_MAP_SIZE + PAGE_SIZE, UVM_UNKNOWN_OFFSET), 0u);
    vaddr_t va = uvm_km_valloc_wait(pager_map, PAGE_SIZE);
    EXPECT_GE(va, vm_map_min(pager_map));
    uvm_km_free_wakeup(pager_map, va, PAGE_SIZE);
}

TEST(uvm_km, removing_a_swapped_kernel_page_lowers_swap_only_pages) {
    boot();
    vaddr_t va = uvm_km_valloc(kernel_map, 2 * PAGE_SIZE);
    ASSERT_NE(va, 0u);
    // Swap slots are kept by page index within the object, hence the shift of the same offset that
    // pages are filed by.
    int idx = static_cast<int>((va - VM_MIN_KERNEL_ADDRESS) >> PAGE_SHIFT);
    EXPECT_EQ(uao_set_swslot(kernel_object, idx, 4242), 0);
    // Set by hand, as nothing was really paged out. Two pages are freed below but one has a slot,
    // so the count falls by one, from 3 to 2, and one slot number is recorded.
    uvmexp.swap_only_pages = 3;
    swap_freed.clear();
    uvm_km_free(kernel_map, va, 2 * PAGE_SIZE);
    EXPECT_EQ(uvmexp.swap_only_pages, 2);
    EXPECT_EQ(swap_freed, std::vector<int>{4242});
    EXPECT_EQ(uao_find_swslot(kernel_object, idx), 0);
    uvmexp.swap_only_pages = 0;
}

TEST(uvm_km, submaps_are_submap_entries_of_kernel_map) {
    boot();
    vm_map_entry* e;
    // A submap occupies a range of kernel_map, so looking up its lowest address in the parent
    // finds the entry that points to it.
    ASSERT_TRUE(uvm_map_lookup_entry(kernel_map, vm_map_min(pager_map), &e));
    EXPECT_TRUE(e->etype & UVM_ET_SUBMAP);
    EXPECT_EQ(e->object.sub_map, pager_map);
    EXPECT_EQ(vm_map_max(pager_map) - vm_map_min(pager_map), PAGER_MAP_SIZE);
    ASSERT_TRUE(uvm_map_lookup_entry(kernel_map, vm_map_min(kmem_map), &e));
    EXPECT_EQ(e->object.sub_map, kmem_map);
    EXPECT_TRUE(kmem_map->flags & VM_MAP_INTRSAFE);
    EXPECT_EQ(uvm_map_check(kernel_map), nullptr);
}
}  // namespace
