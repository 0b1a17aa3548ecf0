// In-kernel tests of the physical map and the kernel memory maps on the real page tables.
#include "tests/kernel/ktest.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pmap.h"
#include "arch/i386/user_access.h"
#include "arch/i386/vm_machdep.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

namespace {
constexpr uint32_t rw = VM_PROT_READ | VM_PROT_WRITE;

vm_page* page_with(uint32_t marker) {
    vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
    if (pg == nullptr) return nullptr;
    pg->flags &= ~PG_BUSY;
    vaddr_t va = uvm_km_valloc(kernel_map, PAGE_SIZE);
    pmap_kernel_enter(va, pg->phys_addr, rw);
    auto* w = reinterpret_cast<volatile uint32_t*>(va);
    for (uint32_t i = 0; i < PAGE_SIZE / 4; ++i) w[i] = marker;
    pmap_kernel_remove(va, PAGE_SIZE);
    uvm_km_free(kernel_map, va, PAGE_SIZE);
    return pg;
}

// Runs fn with pm as the running address space.
template <class F>
void as_current(pmap* pm, F fn) {
    uint32_t old = rcr3();
    lcr3(pm->pm_pdirpa);
    fn();
    lcr3(old);
}

uint32_t pde_of(pmap* pm, vaddr_t va) { return pm->pm_pdir[pdei(va)]; }
}  // namespace

KTEST(pmap_counts_and_page_tables) {
    int32_t free_before = uvmexp.free_pages;
    pmap* pm = pmap_create();
    KTEST_CHECK(pm->pm_resident == 1);
    KTEST_CHECK((pm->pm_pdir[PDSLOT_PTE] & ~PTE_A) == (pm->pm_pdirpa | PTE_V | PTE_W));
    for (int i = 0; i < kernel_pde_count; ++i)
        KTEST_CHECK(pm->pm_pdir[PDSLOT_KERN + i] == pmap_kernel()->pm_pdir[PDSLOT_KERN + i]);
    vm_page* a = page_with(0xaaaa5555);
    vm_page* b = page_with(0xbbbb6666);

    // Not current: reached through the alternate window.
    KTEST_CHECK(pmap_enter(pm, 0x400000, a->phys_addr, VM_PROT_READ, 0) == 0);
    KTEST_CHECK(pm->pm_resident == 3);    // directory, page table, page
    KTEST_CHECK(pm->pm_obj.uo_npages == 1);
    KTEST_CHECK(pde_of(pm, 0x400000) & PTE_V);
    paddr_t pa = 0;
    KTEST_CHECK(pmap_va_to_pa(pm, 0x400123, &pa) && pa == (a->phys_addr | 0x123));

    // The same page again with more protection: counts stay, only the wired count moves.
    KTEST_CHECK(pmap_enter(pm, 0x400000, a->phys_addr, rw, PMAP_WIRED) == 0);
    KTEST_CHECK(pm->pm_resident == 3 && pm->pm_wired == 1);
    KTEST_CHECK(pm->pm_obj.memq.first->wire_count == 2);
    // Another page at the same address takes over the mapping and its pv entry.
    KTEST_CHECK(pmap_enter(pm, 0x400000, b->phys_addr, rw, 0) == 0);
    KTEST_CHECK(pm->pm_resident == 3 && pm->pm_wired == 0);
    as_current(pm, [&] {
        KTEST_CHECK(*reinterpret_cast<volatile uint32_t*>(0x400000) == 0xbbbb6666);
        *reinterpret_cast<volatile uint32_t*>(0x400004) = 7;
    });
    KTEST_CHECK(pmap_is_modified(b));
    KTEST_CHECK(!pmap_is_modified(a));
    KTEST_CHECK(pmap_clear_modify(b));
    KTEST_CHECK(!pmap_is_modified(b));

    // Slot 767 and the kernel slots survive removal and protection of any range.
    pmap_protect_range(pm, 0xbf000000, VM_MIN_KERNEL_ADDRESS, VM_PROT_READ);
    pmap_remove(pm, 0xbf800000, VM_MIN_KERNEL_ADDRESS);
    KTEST_CHECK((pm->pm_pdir[PDSLOT_PTE] & ~PTE_A) == (pm->pm_pdirpa | PTE_V | PTE_W));
    KTEST_CHECK(pm->pm_pdir[PDSLOT_KERN] == pmap_kernel()->pm_pdir[PDSLOT_KERN]);

    // The last PTE of a page table frees the table and clears its PDE.
    pmap_remove(pm, 0x400000, 0x401000);
    KTEST_CHECK(pm->pm_resident == 1);
    KTEST_CHECK(pde_of(pm, 0x400000) == 0);
    KTEST_CHECK(pm->pm_obj.uo_npages == 0);
    KTEST_CHECK(!pmap_va_to_pa(pm, 0x400000, nullptr));

    // Page removal reaches every address space; wired mappings survive an unwired sweep.
    pmap* pm2 = pmap_create();
    KTEST_CHECK(pmap_enter(pm, 0x800000, a->phys_addr, rw, 0) == 0);
    KTEST_CHECK(pmap_enter(pm2, 0x800000, a->phys_addr, rw, 0) == 0);
    KTEST_CHECK(pmap_enter(pm2, 0xc00000, b->phys_addr, rw, PMAP_WIRED) == 0);
    pmap_page_remove(a);
    KTEST_CHECK(pm->pm_resident == 1 && pde_of(pm, 0x800000) == 0);
    KTEST_CHECK(pm2->pm_resident == 3);
    KTEST_CHECK(pmap_enter(pm2, 0x801000, a->phys_addr, rw, 0) == 0);
    pmap_remove_unwired(pm2);
    KTEST_CHECK(pm2->pm_resident == 3 && pmap_va_to_pa(pm2, 0xc00000, nullptr));
    KTEST_CHECK(!pmap_va_to_pa(pm2, 0x801000, nullptr));
    pmap_remove(pm2, 0, VM_MAXUSER_ADDRESS);
    KTEST_CHECK(pm2->pm_resident == 1 && pm2->pm_wired == 0);
    pmap_destroy(pm2);
    pmap_destroy(pm);
    uvm_pagefree(a);
    uvm_pagefree(b);
    KTEST_CHECK(uvmexp.free_pages <= free_before);
}

// More than 16 removals end in one full TLB flush; 16 or fewer in single invalidations.
// A stale translation of an unrelated page shows which one happened.
KTEST(pmap_remove_flush_threshold) {
    vm_page* a = page_with(0x11111111);
    vm_page* b = page_with(0x22222222);
    vm_page* c = page_with(0x33333333);
    const vaddr_t probe = 0x800000, base = 0x400000;
    struct { int pages; bool want_full_flush; } cases[] = {{16, false}, {17, true}, {40, true}};
    for (auto& cs : cases) {
        pmap* pm = pmap_create();
        as_current(pm, [&] {
            KTEST_CHECK(pmap_enter(pm, probe, a->phys_addr, rw, 0) == 0);
            for (int i = 0; i < cs.pages; ++i)
                KTEST_CHECK(pmap_enter(pm, base + i * PAGE_SIZE, c->phys_addr, rw, 0) == 0);
            auto* p = reinterpret_cast<volatile uint32_t*>(probe);
            KTEST_CHECK(*p == 0x11111111);
            // Point the probe elsewhere behind the TLB's back.
            volatile uint32_t* pte = vtopte(probe);
            uint32_t saved = *pte;
            *pte = (saved & ~PTE_FRAME) | b->phys_addr;
            bool cached = *p == 0x11111111;
            if (!cached) ktest_fail("the probe's translation was not cached; cannot tell flushes");
            pmap_remove(pm, base, base + cs.pages * PAGE_SIZE);
            bool flushed = *p == 0x22222222;
            if (flushed != cs.want_full_flush)
                ktest_fail("%d removals: full flush %d, want %d", cs.pages, flushed, cs.want_full_flush);
            *pte = saved;
            invlpg(probe);
            KTEST_CHECK(*p == 0x11111111);
            pmap_remove(pm, probe, probe + PAGE_SIZE);
        });
        KTEST_CHECK(pm->pm_resident == 1);
        pmap_destroy(pm);
    }
    uvm_pagefree(a);
    uvm_pagefree(b);
    uvm_pagefree(c);
}

KTEST(pmap_zero_copy_and_kernel_entries) {
    vm_page* a = page_with(0x5a5a5a5a);
    vm_page* b = page_with(0);
    pmap_copy_page(a->phys_addr, b->phys_addr);
    vaddr_t va = uvm_km_valloc(kernel_map, 2 * PAGE_SIZE);
    pmap_kernel_enter(va, a->phys_addr, VM_PROT_READ);
    pmap_kernel_enter(va + PAGE_SIZE, b->phys_addr, rw);
    auto* pa_words = reinterpret_cast<volatile uint32_t*>(va);
    auto* pb_words = reinterpret_cast<volatile uint32_t*>(va + PAGE_SIZE);
    KTEST_CHECK(pb_words[0] == 0x5a5a5a5a && pb_words[1023] == 0x5a5a5a5a);
    KTEST_CHECK((*vtopte(va) & PTE_W) == 0);
    KTEST_CHECK(*vtopte(va + PAGE_SIZE) & PTE_W);
    KTEST_CHECK(pmap_kernel_va_to_pa(va + PAGE_SIZE + 8) == b->phys_addr + 8);
    pmap_zero_page(a->phys_addr);
    KTEST_CHECK(pa_words[0] == 0 && pa_words[1023] == 0);
    run_queue_mask = 0;
    for (int i = 0; i < 1024; ++i) pb_words[i] = 9;
    KTEST_CHECK(pmap_zero_page_idle(b->phys_addr));
    KTEST_CHECK(pb_words[512] == 0);
    pmap_kernel_remove(va, 2 * PAGE_SIZE);
    KTEST_CHECK(pmap_kernel_va_to_pa(va) == 0);
    uvm_km_free(kernel_map, va, 2 * PAGE_SIZE);
    uvm_pagefree(a);
    uvm_pagefree(b);
}

KTEST(pmap_growkernel_reaches_new_address_spaces) {
    int before = kernel_pde_count;
    vaddr_t end = pmap_growkernel(KERNBASE + (before + 1) * NBPD);
    KTEST_CHECK(kernel_pde_count == before + 1);
    KTEST_CHECK(end == KERNBASE + (before + 1) * NBPD);
    uint32_t pde = pmap_kernel()->pm_pdir[PDSLOT_KERN + before];
    KTEST_CHECK((pde & (PTE_V | PTE_W | PTE_U)) == (PTE_V | PTE_W));
    pmap* pm = pmap_create();
    KTEST_CHECK(pm->pm_pdir[PDSLOT_KERN + before] == pde);
    pmap_destroy(pm);
    KTEST_CHECK(pmap_growkernel(KERNBASE + NBPD) == end);
}

KTEST(kernel_map_allocation) {
    int32_t free_before = uvmexp.free_pages;
    vaddr_t va = uvm_km_alloc1(kernel_map, 5 * PAGE_SIZE, true);
    KTEST_CHECK(va != 0);
    auto* w = reinterpret_cast<volatile uint32_t*>(va);
    bool zero = true;
    for (uint32_t i = 0; i < 5 * PAGE_SIZE / 4; ++i) zero = zero && w[i] == 0;
    KTEST_CHECK(zero);
    for (uint32_t i = 0; i < 5 * PAGE_SIZE / 4; ++i) w[i] = i * 2654435761u;
    bool same = true;
    for (uint32_t i = 0; i < 5 * PAGE_SIZE / 4; ++i) same = same && w[i] == i * 2654435761u;
    KTEST_CHECK(same);
    for (int i = 0; i < 5; ++i) KTEST_CHECK(pmap_kernel_va_to_pa(va + i * PAGE_SIZE) != 0);
    KTEST_CHECK(uvmexp.free_pages <= free_before - 5);
    uvm_km_free(kernel_map, va, 5 * PAGE_SIZE);
    for (int i = 0; i < 5; ++i) KTEST_CHECK(pmap_kernel_va_to_pa(va + i * PAGE_SIZE) == 0);
    KTEST_CHECK(uvmexp.free_pages >= free_before - 1);
    KTEST_CHECK(uvm_page_check_freelists() == nullptr);
    KTEST_CHECK(uvm_map_check(kernel_map) == nullptr);
}

// pv entries come from whole pages: many mappings take pages from kmem_map, and removing
// them gives spare pages back above the high-water mark.
KTEST(pmap_pv_pages_come_and_go) {
    vm_page* pg = page_with(0x77777777);
    pmap* pm = pmap_create();
    const vaddr_t base = 0x400000;
    uint32_t size_before = kmem_map->size;
    for (int i = 0; i < 700; ++i)
        KTEST_CHECK(pmap_enter(pm, base + i * PAGE_SIZE, pg->phys_addr, VM_PROT_READ, 0) == 0);
    uint32_t size_peak = kmem_map->size;
    KTEST_CHECK(size_peak >= size_before + 2 * PAGE_SIZE);
    KTEST_CHECK(pm->pm_resident == 702);
    pmap_remove(pm, base, base + 700 * PAGE_SIZE);
    KTEST_CHECK(pm->pm_resident == 1);
    KTEST_CHECK(kmem_map->size < size_peak);
    // The remaining entries still serve new mappings.
    KTEST_CHECK(pmap_enter(pm, base, pg->phys_addr, VM_PROT_READ, 0) == 0);
    pmap_page_remove(pg);
    KTEST_CHECK(pm->pm_resident == 1);
    KTEST_CHECK(uvm_map_check(kmem_map) == nullptr);
    pmap_destroy(pm);
    uvm_pagefree(pg);
    // Spare pv pages up to the high-water mark stay for the next mappings.
    ktest_counters_allow_pages(PVE_HIWAT / PVE_PER_PVPAGE);
}

// Through the recursive slot the "page" at 0xbfc00000 + k * 4096 is directory entry k: no
// single-page operation may treat it as a mapping, current address space or not.
KTEST(pmap_single_page_operations_leave_the_recursive_slot_alone) {
    vm_page* a = page_with(0x0badcafe);
    vm_page* b = page_with(0x5eed5eed);
    const vaddr_t va = 0x400000;
    const vaddr_t window_va = PTE_BASE + pdei(va) * PAGE_SIZE;   // shows the PDE of va
    for (bool current : {false, true}) {
        pmap* pm = pmap_create();
        KTEST_CHECK(pmap_enter(pm, va, a->phys_addr, rw, PMAP_WIRED) == 0);
        uint32_t pde = pde_of(pm, va);
        vm_page* dir = uvm_phys_to_page(pm->pm_pdirpa);
        uint16_t dir_wired = dir != nullptr ? dir->wire_count : 0;
        auto ops = [&] {
            pmap_remove(pm, window_va, window_va + PAGE_SIZE);
            pmap_unwire(pm, window_va);
            KTEST_CHECK(pmap_enter(pm, window_va, b->phys_addr, rw, PMAP_CANFAIL) != 0);
        };
        if (current) as_current(pm, ops);
        else ops();
        if (pde_of(pm, va) != pde) ktest_fail("current %d: PDE 0x%x became 0x%x", current, pde, pde_of(pm, va));
        KTEST_CHECK(pm->pm_pdir[PDSLOT_PTE] == (pm->pm_pdirpa | PTE_V | PTE_W) ||
                    pm->pm_pdir[PDSLOT_PTE] == (pm->pm_pdirpa | PTE_V | PTE_W | PTE_A));
        KTEST_CHECK(pm->pm_resident == 3 && pm->pm_wired == 1);
        KTEST_CHECK(dir == nullptr || dir->wire_count == dir_wired);
        paddr_t pa = 0;
        KTEST_CHECK(pmap_va_to_pa(pm, va, &pa) && pa == a->phys_addr);
        pmap_remove(pm, va, va + PAGE_SIZE);
        KTEST_CHECK(pm->pm_resident == 1 && pm->pm_obj.uo_npages == 0);
        pmap_destroy(pm);
    }
    uvm_pagefree(a);
    uvm_pagefree(b);
}

// A destroyed directory comes back from the cache for the next pmap at the same address;
// the alternate window must not reach the new pmap through translations of the old one's
// page tables.
KTEST(pmap_destroy_forgets_the_alternate_window) {
    vm_page* a = page_with(0x13571357);
    vm_page* b = page_with(0x24682468);
    const vaddr_t va = 0x400000;
    pmap* old = pmap_create();
    KTEST_CHECK(pmap_enter(old, va, a->phys_addr, rw, 0) == 0);
    KTEST_CHECK(pmap_va_to_pa(old, va, nullptr));          // the window's translation is cached
    paddr_t old_dir = old->pm_pdirpa, old_table = pde_of(old, va) & PTE_FRAME;
    pmap_destroy(old);
    // Keep the old page table from coming straight back as the new one.
    vm_page* held[64];
    int nheld = 0;
    while (nheld < 64) {
        vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
        if (pg == nullptr) break;
        pg->flags &= ~PG_BUSY;
        held[nheld++] = pg;
        if (pg->phys_addr == old_table) break;
    }
    pmap* pm = pmap_create();
    if (pm->pm_pdirpa != old_dir) ktest_fail("the directory did not come back; cannot tell");
    KTEST_CHECK(pmap_enter(pm, va, b->phys_addr, rw, 0) == 0);
    paddr_t table = pde_of(pm, va) & PTE_FRAME;
    if (table == old_table) ktest_fail("the page table came back too; cannot tell");
    // What the new page table really holds, seen through a kernel mapping of its own.
    vaddr_t kva = uvm_km_valloc(kernel_map, PAGE_SIZE);
    pmap_kernel_enter(kva, table, VM_PROT_READ);
    uint32_t pte = reinterpret_cast<volatile uint32_t*>(kva)[ptei(va)];
    pmap_kernel_remove(kva, PAGE_SIZE);
    uvm_km_free(kernel_map, kva, PAGE_SIZE);
    if ((pte & PTE_FRAME) != b->phys_addr || !(pte & PTE_V)) {
        ktest_fail("the new page table holds 0x%x at 0x%x, want page 0x%x", pte, va, b->phys_addr);
    } else {
        as_current(pm, [&] { KTEST_CHECK(*reinterpret_cast<volatile uint32_t*>(va) == 0x24682468); });
    }
    pmap_remove(pm, va, va + PAGE_SIZE);
    pmap_destroy(pm);
    for (int i = 0; i < nheld; ++i) uvm_pagefree(held[i]);
    uvm_pagefree(a);
    uvm_pagefree(b);
}

// On the running address space a protected or removed page must not stay reachable through
// a translation cached before the change: one page and a range, each way.
KTEST(pmap_running_space_drops_stale_translations) {
    vm_page* pg = page_with(0x600df00d);
    const vaddr_t base = 0x400000;
    struct { const char* what; bool remove; int pages; } cases[] = {
        {"protect one page", false, 1}, {"protect a range", false, 3},
        {"remove one page", true, 1},   {"remove a range", true, 3},
    };
    for (auto& c : cases) {
        pmap* pm = pmap_create();
        as_current(pm, [&] {
            for (int i = 0; i < c.pages; ++i)
                KTEST_CHECK(pmap_enter(pm, base + i * PAGE_SIZE, pg->phys_addr, rw, 0) == 0);
            uint32_t v = 0x600df00d, got = 0;
            for (int i = 0; i < c.pages; ++i) {      // the translations are now cached, writable
                void* u = reinterpret_cast<void*>(base + i * PAGE_SIZE);
                KTEST_CHECK(copy_to_user(&v, u, 4) == 0 && copy_from_user(u, &got, 4) == 0);
            }
            vaddr_t end = base + c.pages * PAGE_SIZE;
            if (c.remove) pmap_remove(pm, base, end);
            else pmap_protect_range(pm, base, end, VM_PROT_READ);
            for (int i = 0; i < c.pages; ++i) {
                void* u = reinterpret_cast<void*>(base + i * PAGE_SIZE);
                int wr = copy_to_user(&v, u, 4), rd = copy_from_user(u, &got, 4);
                if (wr != EFAULT || rd != (c.remove ? EFAULT : 0))
                    ktest_fail("%s: page %d write %d read %d", c.what, i, wr, rd);
            }
            pmap_remove(pm, base, end);
        });
        KTEST_CHECK(pm->pm_resident == 1);
        pmap_destroy(pm);
    }
    uvm_pagefree(pg);
}
