// Removing mappings: one PTE, a run of PTEs inside one page table, a range, and every
// mapping of one managed page.
//
// Rules:
// - Directory slot 767 is never touched, whatever the range.
// - A page table whose last valid PTE goes is freed at once (never the kernel's).
// - Range removal on the running address space defers its invalidations to one flush record.
#include "arch/i386/pmap.h"
#include "arch/i386/pmap_internal.h"
#include "core/kprintf.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

namespace {
constexpr int pmap_remove_skipwired = 0x1;

// The counts of a valid mapping whose PTE (old value opte) was just cleared.
void pmap_count_removed_pte(pmap* pm, vm_page* ptp, uint32_t opte) {
    if (opte & PTE_WIRED) --pm->pm_wired;
    --pm->pm_resident;
    if (ptp != nullptr) --ptp->wire_count;
}

bool pmap_remove_one_pte(pmap* pm, vm_page* ptp, volatile uint32_t* pte, vaddr_t va, int flags) {
    uint32_t opte = *pte;
    if (!(opte & PTE_V)) return false;
    if ((flags & pmap_remove_skipwired) && (opte & PTE_WIRED)) return false;
    *pte = 0;
    pmap_count_removed_pte(pm, ptp, opte);
    // The PTE is cleared before this, since after an earlier invalidation the processor could load
    // the old translation again.
    if (pmap_is_current(pm)) pmap_invalidate(va);
    if (pv_entry* pve = pv_take_mapping(pm, va, opte)) {
        pve->pv_next = nullptr;
        pv_free_list(pve, pm);
    }
    return true;
}

void pmap_remove_pte_run(pmap* pm, pmap_flush_record* fr, vm_page* ptp,
                         volatile uint32_t* pte, vaddr_t sva, vaddr_t eva, int flags) {
    pv_entry* dead = nullptr;
    // A wire count of 1 means no valid PTE is left, so the run can stop early: a table with two
    // mappings starts at 3 and the scan ends after the second. Kernel tables have no ptp and are
    // scanned to eva.
    for (; sva < eva && (ptp == nullptr || ptp->wire_count > 1); ++pte, sva += PAGE_SIZE) {
        uint32_t opte = *pte;
        if (!(opte & PTE_V)) continue;
        if ((flags & pmap_remove_skipwired) && (opte & PTE_WIRED)) continue;
        *pte = 0;
        pmap_count_removed_pte(pm, ptp, opte);
        if (fr != nullptr) {
            // Global entries survive the CR3 reload that may end the deferred flush, so they are
            // invalidated one by one.
            if (opte & PTE_G) pmap_invalidate(sva);
            else pmap_flush_add(fr, sva);
        }
        if (pv_entry* pve = pv_take_mapping(pm, sva, opte)) {
            pve->pv_next = dead;
            dead = pve;
        }
    }
    if (dead != nullptr) pv_free_list(dead, pm);
}

void pmap_remove_range_flags(pmap* pm, vaddr_t sva, vaddr_t eva, int flags) {
    volatile uint32_t* ptes = pmap_map_ptes(pm);
    if (sva + PAGE_SIZE == eva) {
        uint32_t slot = pdei(sva);
        // The directory entry is tested before the window is read, because reading a PTE through
        // an absent page table would fault.
        if (slot == PDSLOT_PTE || !(pm->pm_pdir[slot] & PTE_V)) return;
        vm_page* ptp = pmap_ptp_find(pm, slot);
        if (pmap_remove_one_pte(pm, ptp, &ptes[atop(sva)], sva, flags) && ptp != nullptr &&
            ptp->wire_count <= 1)
            pmap_ptp_free(pm, ptp, slot, ptes);
        return;
    }
    pmap_flush_record fr{};
    pmap_flush_record* frp = pmap_is_current_window(ptes) ? &fr : nullptr;
    while (sva < eva) {
        // Steps by directory slot: 0x003ff000 to 0x00802000 is handled in pieces ending at
        // 0x00400000, 0x00800000 and 0x00802000. A slot without a page table is skipped whole.
        vaddr_t blkend = pmap_block_end(sva, eva);
        uint32_t slot = pdei(sva);
        if (slot != PDSLOT_PTE && (pm->pm_pdir[slot] & PTE_V)) {
            vm_page* ptp = pmap_ptp_find(pm, slot);
            pmap_remove_pte_run(pm, frp, ptp, &ptes[atop(sva)], sva, blkend, flags);
            if (ptp != nullptr && ptp->wire_count <= 1) {
                pmap_ptp_free(pm, ptp, slot, ptes);
                if (pmap_is_386()) fr.count = 0;    // the CR3 reload flushed everything
            }
        }
        if (blkend == eva) break;
        sva = blkend;
    }
    if (frp != nullptr) pmap_flush_finish(frp);
}
}  // namespace

void pmap_remove(pmap* pm, vaddr_t sva, vaddr_t eva) {
    pmap_remove_range_flags(pm, sva, eva, 0);
}

// Wired mappings stay, and so do the page tables that hold them, whose wire counts remain above 1.
void pmap_remove_unwired(pmap* pm) {
    pmap_remove_range_flags(pm, 0, VM_MAX_ADDRESS, pmap_remove_skipwired);
}

void pmap_page_remove(vm_page* pg) {
    pv_head* pvh;
    uint8_t* attr;
    if (!pv_lookup(pg->phys_addr, &pvh, &attr)) {
        printf("pmap_page_remove: unmanaged page?\n");
        return;
    }
    bool needflush = false;
    pv_entry* list = pvh->pvh_list;
    for (pv_entry* pve = list; pve != nullptr; pve = pve->pv_next) {
        pmap* pm = pve->pv_pmap;
        // Fetched anew for each mapping, as the next one may belong to another address space and
        // the alternate window shows one at a time.
        volatile uint32_t* ptes = pmap_map_ptes(pm);
        uint32_t opte = ptes[atop(pve->pv_va)];
        ptes[atop(pve->pv_va)] = 0;
        if (opte & PTE_WIRED) --pm->pm_wired;
        --pm->pm_resident;
        if (pmap_is_current_window(ptes)) {
            // A 386 can only flush everything, so one flush at the end serves the mappings removed
            // here; freeing a page table reloads CR3 and cancels what was pending up to then.
            if (pmap_is_386()) needflush = true;
            else invlpg(pve->pv_va);
        }
        *attr |= opte & (PTE_A | PTE_M);
        if (vm_page* ptp = pve->pv_ptp) {
            if (--ptp->wire_count <= 1) {
                pmap_ptp_free(pm, ptp, pdei(pve->pv_va), ptes);
                if (pmap_is_386()) needflush = false;
            }
        }
    }
    // The entries go back only after the walk, which needs their links and addresses. They may
    // have several owners, so the pmap passed is null, which also lets a surplus pv page be
    // released.
    pvh->pvh_list = nullptr;
    if (list != nullptr) pv_free_list(list, nullptr);
    if (needflush) pmap_tlbflush();
}
