// What the physical map's files share: the address-space list and directory cache, the
// PTE windows and deferred TLB invalidation, pv entries, page-table pages and removal.
//
// Rules:
// - Included only by the pmap*.cc files; everything else goes through pmap.h.
// - The rules of pmap.h hold: one processor, pv pages at the VM level, kernel page-table
//   growth at the clock level.
#pragma once

#include <cstdint>

#include "arch/i386/cpufunc.h"
#include "arch/i386/identcpu.h"
#include "arch/i386/pmap.h"
#include "core/lib/queue.h"
#include "core/pool.h"
#include "vm/uvm_param.h"

struct pv_head;

// ---- address spaces (pmap.cc).

using pmap_queue = tailq_head<pmap, &pmap::pm_list>;
extern pmap_queue pmap_list;               // every pmap but the kernel's
extern pool_cache pmap_pdp_cache;          // constructed directory pages
extern uint32_t pmap_pdp_cache_generation; // bumped when the kernel slots change

// ---- PTE windows and TLB invalidation (pmap_tlb.cc).

struct pmap_flush_record {
    int count;                             // 17: more than 16 wanted, flush everything
    vaddr_t va[16];
};

inline bool pmap_is_386() { return cpu_class == CPUCLASS_386; }

inline void pmap_tlbflush() { lcr3(rcr3()); }

inline void pmap_invalidate(vaddr_t va) {
    if (pmap_is_386()) pmap_tlbflush();
    else invlpg(va);
}

inline bool pmap_is_current(const pmap* pm) {
    return pm == pmap_kernel() || pm->pm_pdirpa == (rcr3() & PTE_FRAME);
}

// The PTE array of pm: the recursive window when current, else the alternate window.
volatile uint32_t* pmap_map_ptes(pmap* pm);

// Whether a window from pmap_map_ptes is the running address space's (saves reading CR3
// again).
inline bool pmap_is_current_window(const volatile uint32_t* ptes) {
    return ptes == reinterpret_cast<volatile uint32_t*>(PTE_BASE);
}

// The user bits of a mapping at va: user below VM_MAXUSER_ADDRESS, user and writable from
// there up to VM_MAX_ADDRESS, none for kernel addresses.
inline uint32_t pmap_user_bits(vaddr_t va) {
    if (va < VM_MAXUSER_ADDRESS) return PTE_U;
    return va < VM_MAX_ADDRESS ? uint32_t(PTE_U | PTE_W) : 0u;
}

// The end of the part of [va, eva) that lies under va's directory slot.
inline vaddr_t pmap_block_end(vaddr_t va, vaddr_t eva) {
    uint64_t next_block = (static_cast<uint64_t>(va) & ~uint64_t(NBPD - 1)) + NBPD;
    return next_block > eva ? eva : static_cast<vaddr_t>(next_block);
}

void pmap_flush_add(pmap_flush_record* fr, vaddr_t va);
void pmap_flush_finish(pmap_flush_record* fr);

// ---- pv entries (pmap_pv.cc).

// Empties the pv page lists (start-up); gives the pv system its first page (pmap_init).
void pv_bootstrap();
void pv_init();
// Managed state of a physical page: its pv head and attribute byte.
bool pv_lookup(paddr_t pa, pv_head** pvh, uint8_t** attr);
pv_entry* pv_alloc();
// Gives back a list of entries linked through pv_next.
void pv_free_list(pv_entry* list, const pmap* pm);
pv_entry* pv_unlink(pv_head* pvh, const pmap* pm, vaddr_t va);
// The pv entry of pm's mapping at va, whose PTE held opte, taken off its page's list; the
// page keeps the mapping's referenced and modified bits. Null for an unmanaged mapping.
pv_entry* pv_take_mapping(pmap* pm, vaddr_t va, uint32_t opte);

// ---- page-table pages (pmap_ptp.cc).

vm_page* pmap_ptp_find(pmap* pm, uint32_t slot);
vm_page* pmap_ptp_get(pmap* pm, uint32_t slot);
// The page table of `slot` lost its last PTE: unhook and free it. `ptes` is the window
// through which it was reached; its own page in that window is invalidated.
void pmap_ptp_free(pmap* pm, vm_page* ptp, uint32_t slot, volatile uint32_t* ptes);

// ---- the copy and zero windows (pmap_window.cc).

// Points the windows' PTE pointers at the PTEs of the window pages carved at start-up.
void pmap_windows_init();
