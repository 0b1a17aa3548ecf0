// The zero and copy windows: one kernel page each, pointed at a physical page for as long as
// it is zeroed or copied.
//
// Rules:
// - The zero window keeps its last page mapped; the copy windows are cleared after each copy,
//   so none needs invalidating before it is used.
// - pmap_zero_page_idle runs in the idle loop and stops as soon as a process is runnable.
#include "arch/i386/pmap.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pmap_internal.h"
#include "arch/i386/vm_machdep.h"
#include "core/lib/libkern.h"

namespace {
volatile uint32_t* csrc_pte;
volatile uint32_t* cdst_pte;
volatile uint32_t* zero_pte;
volatile uint32_t* spare_pte;
}  // namespace

void pmap_windows_init() {
    csrc_pte = vtopte(pmap_csrc_va);
    cdst_pte = vtopte(pmap_cdst_va);
    zero_pte = vtopte(pmap_zero_va);
    spare_pte = vtopte(pmap_spare_va);
}

void pmap_zero_page(paddr_t pa) {
    *zero_pte = (pa & PTE_FRAME) | PTE_V | PTE_W;
    pmap_invalidate(pmap_zero_va);
    memset(reinterpret_cast<void*>(pmap_zero_va), 0, PAGE_SIZE);
}

// Called from the idle loop; stops as soon as a process becomes runnable.
bool pmap_zero_page_idle(paddr_t pa) {
    *zero_pte = (pa & PTE_FRAME) | PTE_V | PTE_W;
    pmap_invalidate(pmap_zero_va);
    auto* p = reinterpret_cast<volatile uint32_t*>(pmap_zero_va);
    for (uint32_t i = 0; i < PAGE_SIZE / sizeof(uint32_t); ++i) {
        if (run_queue_mask != 0) return false;
        p[i] = 0;
    }
    return true;
}

void pmap_copy_page(paddr_t src, paddr_t dst) {
    *csrc_pte = (src & PTE_FRAME) | PTE_V | PTE_W;
    *cdst_pte = (dst & PTE_FRAME) | PTE_V | PTE_W;
    memcpy(reinterpret_cast<void*>(pmap_cdst_va), reinterpret_cast<const void*>(pmap_csrc_va),
           PAGE_SIZE);
    *csrc_pte = 0;
    *cdst_pte = 0;
    if (pmap_is_386()) {
        pmap_tlbflush();
    } else {
        invlpg(pmap_csrc_va);
        invlpg(pmap_cdst_va);
    }
}
