// Reaching the PTEs of an address space, and deferred TLB invalidation.
//
// Rules:
// - The running address space's PTEs are seen through the recursive slot; any other's
//   through the alternate slot, which keeps the last directory installed (a change of it
//   flushes the TLB).
// - A flush record collects up to 16 addresses; more become one full flush. A 386 always
//   flushes everything.
#include "arch/i386/pmap.h"
#include "arch/i386/pmap_internal.h"

volatile uint32_t* pmap_map_ptes(pmap* pm) {
    if (pmap_is_current(pm)) return reinterpret_cast<volatile uint32_t*>(PTE_BASE);
    auto* apde = reinterpret_cast<volatile uint32_t*>(APDP_PDE);
    uint32_t old = *apde;
    if (!(old & PTE_V) || (old & PTE_FRAME) != pm->pm_pdirpa) {
        *apde = pm->pm_pdirpa | PTE_V | PTE_W;
        if (old & PTE_V) pmap_tlbflush();
    }
    return reinterpret_cast<volatile uint32_t*>(APTE_BASE);
}

void pmap_flush_add(pmap_flush_record* fr, vaddr_t va) {
    if (fr->count < 16) fr->va[fr->count++] = va;
    else fr->count = 17;
}

void pmap_flush_finish(pmap_flush_record* fr) {
    if (fr->count == 0) return;
    if (pmap_is_386() || fr->count > 16) {
        pmap_tlbflush();
        return;
    }
    for (int i = fr->count - 1; i >= 0; --i) invlpg(fr->va[i]);
}
