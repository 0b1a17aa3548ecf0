// Page-table pages: finding, allocating and freeing those of user address spaces, and
// growing the kernel's.
//
// Rules:
// - The page table of directory slot i is the page at offset i * 4096 of the pmap's object;
//   its wire count is 1 + its valid PTEs. The kernel's are never freed.
// - Kernel page tables grow at the clock level; a new one reaches every directory on
//   pmap_list at once and every directory built later through the cache's new generation.
#include "arch/i386/intr.h"
#include "arch/i386/pmap.h"
#include "arch/i386/pmap_internal.h"
#include "core/kprintf.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_page.h"

vm_page* pmap_ptp_find(pmap* pm, uint32_t slot) {
    if (pm == pmap_kernel()) return nullptr;
    paddr_t pa = pm->pm_pdir[slot] & PTE_FRAME;
    if (pm->pm_ptphint != nullptr && pm->pm_ptphint->phys_addr == pa) return pm->pm_ptphint;
    return uvm_phys_to_page(pa);
}

vm_page* pmap_ptp_get(pmap* pm, uint32_t slot) {
    uint32_t pde = pm->pm_pdir[slot];
    if (pde & PTE_V) {
        if (pm->pm_ptphint != nullptr && pm->pm_ptphint->phys_addr == (pde & PTE_FRAME))
            return pm->pm_ptphint;
        vm_page* ptp = uvm_pagelookup(&pm->pm_obj, static_cast<int64_t>(slot) << PAGE_SHIFT);
        pm->pm_ptphint = ptp;
        return ptp;
    }
    vm_page* ptp = uvm_pagealloc(&pm->pm_obj, static_cast<int64_t>(slot) << PAGE_SHIFT, nullptr,
                                 UVM_PGA_USERESERVE | UVM_PGA_ZERO);
    if (ptp == nullptr) return nullptr;
    ptp->flags &= ~PG_BUSY;
    ptp->wire_count = 1;
    pm->pm_pdir[slot] = ptp->phys_addr | PTE_V | PTE_W | PTE_U;
    ++pm->pm_resident;
    pm->pm_ptphint = ptp;
    return ptp;
}

void pmap_ptp_free(pmap* pm, vm_page* ptp, uint32_t slot, volatile uint32_t* ptes) {
    pm->pm_pdir[slot] = 0;
    pmap_invalidate(reinterpret_cast<vaddr_t>(ptes) + (slot << PAGE_SHIFT));
    --pm->pm_resident;
    ptp->wire_count = 0;
    uvm_pagefree(ptp);
    if (pm->pm_ptphint == ptp) pm->pm_ptphint = pm->pm_obj.memq.first;
}

// Runs at the clock level while it adds page tables.
vaddr_t pmap_growkernel(vaddr_t maxkvaddr) {
    int needed = static_cast<int>(
        (static_cast<uint64_t>(maxkvaddr - KERNBASE) + NBPD - 1) / NBPD);
    if (needed <= kernel_pde_count) return KERNBASE + kernel_pde_count * NBPD;
    pmap* kpm = pmap_kernel();
    uint32_t s = spl_raise(IPL_CLOCK);
    while (kernel_pde_count < needed) {
        uint32_t slot = PDSLOT_KERN + kernel_pde_count;
        if (!uvm.page_init_done) {
            paddr_t pa;
            if (!uvm_page_physget_anylist(&pa)) panic("pmap_growkernel: out of memory");
            pmap_zero_page(pa);
            kpm->pm_pdir[slot] = pa | PTE_V | PTE_W;
            ++kpm->pm_resident;
        } else {
            vm_page* ptp = uvm_pagealloc(&kpm->pm_obj, static_cast<int64_t>(slot) << PAGE_SHIFT,
                                         nullptr, UVM_PGA_USERESERVE | UVM_PGA_ZERO);
            if (ptp == nullptr) panic("pmap_growkernel: alloc ptp failed");
            ptp->flags &= ~PG_BUSY;
            ptp->wire_count = 1;
            kpm->pm_pdir[slot] = ptp->phys_addr | PTE_V | PTE_W;
            ++kpm->pm_resident;
            kpm->pm_ptphint = ptp;
            for (pmap* pm = pmap_list.first; pm != nullptr; pm = pm->pm_list.next)
                pm->pm_pdir[slot] = kpm->pm_pdir[slot];
            pool_cache_invalidate(&pmap_pdp_cache);
            ++pmap_pdp_cache_generation;
        }
        ++kernel_pde_count;
    }
    spl_restore(s);
    return KERNBASE + kernel_pde_count * NBPD;
}
