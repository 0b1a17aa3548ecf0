// The physical map: start-up, address spaces, entering and protecting mappings, and the
// attributes of managed pages. Removal, pv entries, page-table pages, the PTE windows with
// deferred TLB invalidation, and the zero and copy windows have files of their own
// (pmap_remove.cc, pmap_pv.cc, pmap_ptp.cc, pmap_tlb.cc, pmap_window.cc).
//
// Rules:
// - One processor. The running address space's PTEs are seen through the recursive slot,
//   any other's through the alternate slot, which keeps the last directory installed.
// - Page-table page of directory slot i: offset i * 4096 of the pmap's object; wire count =
//   1 + valid PTEs; freed when the count drops to 1 after a removal (never for the kernel).
#include "arch/i386/pmap.h"
#include "arch/i386/dumpsys.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/identcpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pcb.h"
#include "arch/i386/pmap_internal.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/pool.h"
#include "core/proc.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

pmap kernel_pmap_store;
// Kernel directory slots in use, counted from PDSLOT_KERN; pmap_pdp_construct copies that many.
int kernel_pde_count = NKPTP_BOOT;
uint32_t pmap_protection_codes[8];
// Stays 0 without global-page support, so callers can OR it in unconditionally.
uint32_t pmap_global_bit;
// Until pmap_init sets it as its last step, pmap_enter makes no pv entries, as the pv heads do not
// exist yet.
bool pmap_ready;

vaddr_t pmap_csrc_va, pmap_cdst_va, pmap_zero_va, pmap_spare_va;
vaddr_t pmap_vmmap_va, pmap_msgbuf_va, pmap_idt_va, pmap_idt_alias_va, pmap_dump_va;
paddr_t pmap_idt_pa;

pmap_queue pmap_list;
pool_cache pmap_pdp_cache;
uint32_t pmap_pdp_cache_generation;

namespace {
pool pmap_pmap_pool;                       // "pmappl"
pool pmap_pdp_pool;                        // "pdppl"

// The kernel addresses not yet handed out; pmap_bootstrap carves from the low end and
// pmap_kva_bounds reports the rest.
vaddr_t virtual_avail, virtual_end;

// Builds a directory with no user mappings: the recursive slot names the directory itself, the
// kernel slots are copied from the running directory, and the rest is zero. pmap_destroy must
// restore this state before it returns one to the cache.
int pmap_pdp_construct(void*, void* object, int) {
    auto* pdir = static_cast<uint32_t*>(object);
    paddr_t pa = pmap_kernel_va_to_pa(reinterpret_cast<vaddr_t>(pdir));
    memset(pdir, 0, PDSLOT_PTE * sizeof(uint32_t));
    pdir[PDSLOT_PTE] = pa | PTE_V | PTE_W;
    memcpy(&pdir[PDSLOT_KERN], reinterpret_cast<const uint32_t*>(PDP_BASE) + PDSLOT_KERN,
           kernel_pde_count * sizeof(uint32_t));
    memset(&pdir[PDSLOT_KERN + kernel_pde_count], 0,
           (1024 - PDSLOT_KERN - kernel_pde_count) * sizeof(uint32_t));
    return 0;
}
}  // namespace

// ---- start-up.

void pmap_bootstrap(vaddr_t kva_start) {
    virtual_avail = kva_start;
    virtual_end = VM_MAX_KERNEL_ADDRESS;
    // Only the write bit of prot matters: read (1) and read with execute (5) both give 0, read
    // with write (3) gives PTE_W.
    for (uint32_t prot = 0; prot < 8; ++prot)
        pmap_protection_codes[prot] = (prot & VM_PROT_WRITE) ? uint32_t(PTE_W) : 0u;

    pmap* kpm = pmap_kernel();
    *kpm = pmap{};
    uvm_obj_init(&kpm->pm_obj, nullptr, 1);
    auto* p0pcb = reinterpret_cast<pcb*>(proc0_uarea);
    // proc0 already runs on this directory, which lies in the memory mapped at KERNBASE, so adding
    // KERNBASE to its physical address gives the virtual one.
    kpm->pm_pdirpa = p0pcb->pcb_tss.tss_cr3 & PTE_FRAME;
    kpm->pm_pdir = reinterpret_cast<uint32_t*>(kpm->pm_pdirpa + KERNBASE);
    kpm->pm_resident = kpm->pm_wired = static_cast<int32_t>((kva_start - KERNBASE) >> PAGE_SHIFT);
    kpm->pm_ldt_sel = 0x18;
    p0pcb->pcb_pmap = kpm;

    // Feature bit 13 is global pages and 0x80 in cr4 turns them on. The pages mapped so far lack
    // the global bit, so the loop adds it.
    if (cpu_feature & (1u << 13)) {
        lcr4(rcr4() | 0x80);
        pmap_global_bit = PTE_G;
        for (vaddr_t va = KERNBASE; va < kva_start; va += PAGE_SIZE)
            if (*vtopte(va) & PTE_V) *vtopte(va) = *vtopte(va) | PTE_G;
    }

    auto carve = [](vsize_t pages) {
        vaddr_t va = virtual_avail;
        virtual_avail += pages * PAGE_SIZE;
        return va;
    };
    pmap_csrc_va = carve(1);
    pmap_cdst_va = carve(1);
    pmap_zero_va = carve(1);
    pmap_spare_va = carve(1);
    pmap_windows_init();
    pmap_vmmap_va = carve(1);
    pmap_msgbuf_va = carve(2);
    pmap_idt_va = carve(1);
    pmap_idt_pa = avail_start;
    avail_start += PAGE_SIZE;
    pmap_idt_alias_va = carve(1);
    virtual_avail = reserve_dump_page(virtual_avail);
    pmap_dump_va = dump_space;

    pmap_list.init();
    pv_bootstrap();
    pool_init(&pmap_pmap_pool, sizeof(pmap), 0, 0, 0, "pmappl", &pool_allocator_kernel);
    pool_init(&pmap_pdp_pool, PAGE_SIZE, 0, 0, 0, "pdppl", &pool_allocator_kernel);
    pool_cache_init(&pmap_pdp_cache, &pmap_pdp_pool, pmap_pdp_construct, nullptr, nullptr);
    pmap_tlbflush();
}

void pmap_init() {
    uint32_t npages = 0;
    for (int i = 0; i < vm_nphysseg; ++i) npages += vm_physmem[i].end - vm_physmem[i].start;
    // One pv_head and one attribute byte for each physical page, in a single block. The heads come
    // first: placed after the byte arrays they could be misaligned.
    vaddr_t addr = uvm_km_alloc1(kernel_map, page_round(npages * (sizeof(pv_head) + 1)), true);
    if (addr == 0) panic("pmap_init: unable to allocate pv_heads");
    for (int i = 0; i < vm_nphysseg; ++i) {
        vm_physmem[i].pvhead = reinterpret_cast<pv_head*>(addr);
        addr += (vm_physmem[i].end - vm_physmem[i].start) * sizeof(pv_head);
    }
    for (int i = 0; i < vm_nphysseg; ++i) {
        vm_physmem[i].attrs = reinterpret_cast<uint8_t*>(addr);
        addr += vm_physmem[i].end - vm_physmem[i].start;
    }
    pv_init();
    pmap_ready = true;
}

void pmap_kva_bounds(vaddr_t* start, vaddr_t* end) {
    *start = virtual_avail;
    *end = virtual_end;
}

// ---- address spaces.

// May sleep.
pmap* pmap_create() {
    auto* pm = static_cast<pmap*>(pool_get(&pmap_pmap_pool, PR_WAITOK));
    *pm = pmap{};
    uvm_obj_init(&pm->pm_obj, nullptr, 1);
    pm->pm_resident = 1;
    pm->pm_ldt_sel = 0x18;
    uint32_t* pdir;
    for (;;) {
        // The generation may move on while the get sleeps. A directory obtained across such a
        // change may hold outdated kernel slots, so it is destroyed rather than cached, and
        // another is fetched.
        uint32_t gen = pmap_pdp_cache_generation;
        pdir = static_cast<uint32_t*>(pool_cache_get(&pmap_pdp_cache, PR_WAITOK));
        if (gen == pmap_pdp_cache_generation) break;
        pool_cache_destruct_object(&pmap_pdp_cache, pdir);
    }
    pm->pm_pdir = pdir;
    pm->pm_pdirpa = pdir[PDSLOT_PTE] & PTE_FRAME;
    pmap_list.insert_head(pm);
    return pm;
}

void pmap_destroy(pmap* pm) {
    // No pv entries are released below, so managed mappings must be gone before the last reference
    // is dropped.
    if (--pm->pm_obj.uo_refs > 0) return;
    pmap_list.remove(pm);
    // The running directory's alternate slot may still name this directory, and the TLB
    // its page tables: a pmap that gets this directory back from the cache would pass the
    // window's check and be reached through translations of freed page tables.
    auto* apde = reinterpret_cast<volatile uint32_t*>(APDP_PDE);
    if ((*apde & PTE_V) && (*apde & PTE_FRAME) == pm->pm_pdirpa) {
        *apde = 0;
        pmap_tlbflush();
    }
    // A directory goes back to the cache constructed: it must not keep PDEs of freed pages.
    while (vm_page* ptp = pm->pm_obj.memq.first) {
        // The page's offset gives its directory slot: 0x5000 is slot 5.
        pm->pm_pdir[static_cast<uint32_t>(ptp->offset >> PAGE_SHIFT)] = 0;
        ptp->wire_count = 0;
        uvm_pagefree(ptp);
    }
    // The alternate slot may still name another pmap's directory from an earlier use of the
    // window; a constructed directory has 0 there.
    pm->pm_pdir[PDSLOT_APTE] = 0;
    pool_cache_put(&pmap_pdp_cache, pm->pm_pdir);
    pool_put(&pmap_pmap_pool, pm);
}

void pmap_reference(pmap* pm) { ++pm->pm_obj.uo_refs; }

void pmap_activate(proc* p) {
    pcb* pcb = proc_pcb(p);
    // A process without an address space of its own runs on the kernel's.
    pmap* pm = p->p_vmspace != nullptr ? vm_map_pmap(&p->p_vmspace->map) : pmap_kernel();
    pcb->pcb_pmap = pm;
    pcb->pcb_tss.tss_ldt = static_cast<uint32_t>(pm->pm_ldt_sel);
    pcb->pcb_tss.tss_cr3 = pm->pm_pdirpa;
    // The context switch makes p the current process before it calls this, but moves
    // current_pcb only afterwards: the process about to run is curproc.
    if (p == curproc) {
        lcr3(pm->pm_pdirpa);
        uint16_t sel = static_cast<uint16_t>(pm->pm_ldt_sel);
        __asm__ volatile("lldt %0" : : "r"(sel));
    }
}

void pmap_deactivate(proc*) {}

// ---- mappings.

int pmap_enter(pmap* pm, vaddr_t va, paddr_t pa, uint32_t prot, int flags) {
    // The window's "PTEs" are the directory's own entries.
    if (pdei(va) == PDSLOT_PTE) return EINVAL;
    const bool wired = flags & PMAP_WIRED;
    pa &= PTE_FRAME;
    volatile uint32_t* ptes = pmap_map_ptes(pm);
    vm_page* ptp = nullptr;
    if (pm != pmap_kernel()) {
        // The first point of failure, as the page-table page may have to be allocated. The
        // kernel's are not counted, so ptp stays null for it.
        ptp = pmap_ptp_get(pm, pdei(va));
        if (ptp == nullptr) {
            if (flags & PMAP_CANFAIL) return ENOMEM;
            panic("pmap_enter: get ptp failed");
        }
    }
    const uint32_t opte = ptes[atop(va)];
    int resdelta, wireddelta, ptpdelta;
    pv_entry* pve = nullptr;
    bool managed = false;
    pv_head* pvh;
    uint8_t* attr;
    if (opte & PTE_V) {
        resdelta = 0;
        ptpdelta = 0;
        // Only a change counts: entering wired over unwired gives +1, the reverse -1, the same
        // state 0.
        wireddelta = (wired && !(opte & PTE_WIRED)) ? 1 : (!wired && (opte & PTE_WIRED)) ? -1 : 0;
        if ((opte & PTE_FRAME) == pa) {
            // Same page: its pv entry stays; only the PTE changes.
            if ((opte & PTE_PVLIST) && pv_lookup(pa, &pvh, &attr)) {
                *attr |= opte & (PTE_A | PTE_M);
                managed = true;
            }
            goto enter_now;
        }
        // The frame changes, so the old page loses this mapping; its pv entry, if it had one, is
        // reused below and saves an allocation.
        pve = pv_take_mapping(pm, va, opte);
    } else {
        resdelta = 1;
        wireddelta = wired ? 1 : 0;
        ptpdelta = ptp != nullptr ? 1 : 0;
    }
    if (pmap_ready && pv_lookup(pa, &pvh, &attr)) {
        if (pve == nullptr) pve = pv_alloc();
        // The counters and the PTE are still untouched here, so ENOMEM leaves the old PTE in
        // place.
        if (pve == nullptr) {
            if (flags & PMAP_CANFAIL) return ENOMEM;
            panic("pmap_enter: no pv entries available");
        }
        pve->pv_pmap = pm;
        pve->pv_va = va;
        pve->pv_ptp = ptp;
        pve->pv_next = pvh->pvh_list;
        pvh->pvh_list = pve;
        managed = true;
    } else if (pve != nullptr) {
        pve->pv_next = nullptr;
        pv_free_list(pve, pm);
    }
enter_now:
    pm->pm_resident += resdelta;
    pm->pm_wired += wireddelta;
    if (ptp != nullptr) ptp->wire_count = static_cast<uint16_t>(ptp->wire_count + ptpdelta);
    // Built from scratch, so the accessed and modified bits of the old PTE are dropped; the
    // same-page path has saved them in the page's attributes.
    uint32_t npte = pa | pmap_protection_codes[prot & VM_PROT_ALL] | PTE_V;
    if (managed) npte |= PTE_PVLIST;
    if (wired) npte |= PTE_WIRED;
    npte |= pmap_user_bits(va);
    if (pm == pmap_kernel()) npte |= pmap_global_bit;
    ptes[atop(va)] = npte;
    // A space seen through the alternate window is not the running one, so nothing is invalidated
    // for it here.
    if ((opte & ~(PTE_M | PTE_A)) != npte && pmap_is_current_window(ptes)) pmap_invalidate(va);
    return 0;
}

// Makes no pv entry and touches no resident or wired count, so pmap_test_attrs and
// pmap_change_attrs do not see these mappings.
void pmap_kernel_enter(vaddr_t va, paddr_t pa, uint32_t prot) {
    volatile uint32_t* pte = vtopte(va);
    uint32_t opte = *pte;
    *pte = (pa & PTE_FRAME) | ((prot & VM_PROT_WRITE) ? uint32_t(PTE_W) : 0u) | pmap_global_bit | PTE_V;
    if (opte & PTE_V) pmap_invalidate(va);
}

void pmap_kernel_remove(vaddr_t va, vsize_t len) {
    for (vsize_t n = len >> PAGE_SHIFT; n > 0; --n, va += PAGE_SIZE) {
        *vtopte(va) = 0;
        // The 386 has no invlpg instruction, so it gets one full flush after the loop instead.
        if (!pmap_is_386()) invlpg(va);
    }
    if (pmap_is_386()) pmap_tlbflush();
}

// The flags are 0, so a shortage panics. Returns the address after the last page: 0x1000 to 0x3000
// maps two pages and returns va + 0x2000.
vaddr_t pmap_map_range(vaddr_t va, paddr_t spa, paddr_t epa, uint32_t prot) {
    for (; spa < epa; spa += PAGE_SIZE, va += PAGE_SIZE)
        (void)pmap_enter(pmap_kernel(), va, spa, prot, 0);
    return va;
}

void pmap_protect_range(pmap* pm, vaddr_t sva, vaddr_t eva, uint32_t prot) {
    volatile uint32_t* ptes = pmap_map_ptes(pm);
    pmap_flush_record fr{};
    pmap_flush_record* frp = pmap_is_current_window(ptes) ? &fr : nullptr;
    // Both ends round down: 0x1234 to 0x3800 covers the pages at 0x1000 and 0x2000, not the
    // partial last one.
    sva = page_trunc(sva);
    eva = page_trunc(eva);
    while (sva < eva) {
        vaddr_t blkend = pmap_block_end(sva, eva);
        uint32_t slot = pdei(sva);
        // Without a valid directory entry there is no page table, and reading its PTEs through the
        // window would fault, so the whole block is skipped.
        if (slot != PDSLOT_PTE && (pm->pm_pdir[slot] & PTE_V)) {
            uint32_t bits = pmap_protection_codes[prot & VM_PROT_ALL] | pmap_user_bits(sva);
            for (vaddr_t va = sva; va < blkend; va += PAGE_SIZE) {
                volatile uint32_t* pte = &ptes[atop(va)];
                uint32_t opte = *pte;
                if (!(opte & PTE_V)) continue;
                // Only the bits in PTE_PROT are replaced; the rest of the PTE, such as the frame,
                // is kept.
                uint32_t npte = (opte & ~PTE_PROT) | bits;
                if (npte == opte) continue;
                *pte = npte;
                if (frp != nullptr) {
                    // Reloading cr3 leaves global entries in the TLB, so these are invalidated one
                    // by one; the others are gathered for pmap_flush_finish.
                    if (npte & PTE_G) pmap_invalidate(va);
                    else pmap_flush_add(frp, va);
                }
            }
        }
        if (blkend == eva) break;
        sva = blkend;
    }
    if (frp != nullptr) pmap_flush_finish(frp);
}

void pmap_unwire(pmap* pm, vaddr_t va) {
    if (pdei(va) == PDSLOT_PTE || !(pm->pm_pdir[pdei(va)] & PTE_V)) return;
    volatile uint32_t* pte = &pmap_map_ptes(pm)[atop(va)];
    // The processor ignores this bit, so no TLB invalidation is needed; testing it first keeps
    // pm_wired right on a repeated call.
    if (*pte & PTE_WIRED) {
        *pte = *pte & ~PTE_WIRED;
        --pm->pm_wired;
    }
}

bool pmap_va_to_pa(pmap* pm, vaddr_t va, paddr_t* pap) {
    if (pm->pm_pdir[pdei(va)] == 0) return false;
    uint32_t pte = pmap_map_ptes(pm)[atop(va)];
    if (!(pte & PTE_V)) return false;
    // Frame 0x00123000 and va 0xc0005678 give 0x00123678.
    if (pap != nullptr) *pap = (pte & PTE_FRAME) | (va & PAGE_MASK);
    return true;
}

// 0 stands for no mapping, so a caller cannot tell that from physical address 0.
paddr_t pmap_kernel_va_to_pa(vaddr_t va) {
    paddr_t pa;
    return pmap_va_to_pa(pmap_kernel(), va, &pa) ? pa : 0;
}

// ---- attributes of managed pages.

bool pmap_test_attrs(vm_page* pg, uint32_t bits) {
    pv_head* pvh;
    uint8_t* attr;
    if (!pv_lookup(pg->phys_addr, &pvh, &attr)) {
        printf("pmap_test_attrs: unmanaged page?\n");
        return false;
    }
    if (*attr & bits) return true;
    // Gathers the accessed and modified bits of the mappings into the page's attributes and stops
    // once a wanted bit turns up; a later call may then answer without a walk.
    for (pv_entry* pve = pvh->pvh_list; pve != nullptr && !(*attr & bits); pve = pve->pv_next)
        *attr |= pmap_map_ptes(pve->pv_pmap)[atop(pve->pv_va)] & (PTE_A | PTE_M);
    return (*attr & bits) != 0;
}

// A bit in both set and clear ends up clear. The result tells whether a bit of clear was set
// before, in the attributes or in a mapping: with attributes 0 and one of two PTEs modified,
// clearing PTE_M returns true.
bool pmap_change_attrs(vm_page* pg, uint32_t set, uint32_t clear) {
    pv_head* pvh;
    uint8_t* attr;
    if (!pv_lookup(pg->phys_addr, &pvh, &attr)) {
        printf("pmap_change_attrs: unmanaged page?\n");
        return false;
    }
    uint32_t result = *attr & clear;
    *attr = static_cast<uint8_t>((*attr | set) & ~clear);
    bool needflush = false;
    for (pv_entry* pve = pvh->pvh_list; pve != nullptr; pve = pve->pv_next) {
        volatile uint32_t* ptes = pmap_map_ptes(pve->pv_pmap);
        volatile uint32_t* pte = &ptes[atop(pve->pv_va)];
        uint32_t opte = *pte;
        result |= opte & clear;
        uint32_t npte = (opte | set) & ~clear;
        if (npte == opte) continue;
        *pte = npte;
        if (pmap_is_current_window(ptes)) {
            if (pmap_is_386()) needflush = true;
            else invlpg(pve->pv_va);
        }
    }
    if (needflush) pmap_tlbflush();
    return result != 0;
}
