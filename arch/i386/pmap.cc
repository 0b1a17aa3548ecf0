// The physical map: page tables of every address space, pv lists of managed pages, deferred
// TLB invalidation, kernel page-table growth and the page zeroing and copying windows.
//
// Rules:
// - One processor. The running address space's PTEs are seen through the recursive slot,
//   any other's through the alternate slot, which keeps the last directory installed.
// - pv pages are allocated and released at the VM level; kernel page tables grow at the
//   clock level.
// - Page-table page of directory slot i: offset i * 4096 of the pmap's object; wire count =
//   1 + valid PTEs; freed when the count drops to 1 after a removal (never for the kernel).
#include "arch/i386/pmap.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/identcpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pcb.h"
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
int kernel_pde_count = NKPTP_BOOT;
uint32_t pmap_protection_codes[8];
uint32_t pmap_global_bit;
bool pmap_ready;

vaddr_t pmap_csrc_va, pmap_cdst_va, pmap_zero_va, pmap_spare_va;
vaddr_t pmap_vmmap_va, pmap_msgbuf_va, pmap_idt_va, pmap_idt_alias_va, pmap_dump_va;
paddr_t pmap_idt_pa;

namespace {
using pmap_queue = tailq_head<pmap, &pmap::pm_list>;
using pv_page_queue = tailq_head<pv_page, &pv_page::pvp_list>;

pmap_queue pmap_list;
pv_page_queue pv_partial_pages, pv_spare_pages;
int pv_free_count;
pv_page* pv_initial_page;
vaddr_t pv_cached_va;

pool pmap_pmap_pool;                       // "pmappl"
pool pmap_pdp_pool;                        // "pdppl"
pool_cache pmap_pdp_cache;
uint32_t pmap_pdp_cache_generation;

vaddr_t virtual_avail, virtual_end;
volatile uint32_t* csrc_pte;
volatile uint32_t* cdst_pte;
volatile uint32_t* zero_pte;
volatile uint32_t* spare_pte;

constexpr int pmap_remove_skipwired = 0x1;
enum class pv_mode { need, refill_only };

struct flush_record {
    int count;                             // 17: more than 16 wanted, flush everything
    vaddr_t va[16];
};

inline bool is_386() { return cpu_class == CPUCLASS_386; }

inline void tlbflush() { lcr3(rcr3()); }

inline void invalidate(vaddr_t va) {
    if (is_386()) tlbflush();
    else invlpg(va);
}

inline bool is_current(const pmap* pm) {
    return pm == pmap_kernel() || pm->pm_pdirpa == (rcr3() & PTE_FRAME);
}

// The PTE array of pm: the recursive window when current, else the alternate window.
volatile uint32_t* map_ptes(pmap* pm) {
    if (is_current(pm)) return reinterpret_cast<volatile uint32_t*>(PTE_BASE);
    auto* apde = reinterpret_cast<volatile uint32_t*>(APDP_PDE);
    uint32_t old = *apde;
    if (!(old & PTE_V) || (old & PTE_FRAME) != pm->pm_pdirpa) {
        *apde = pm->pm_pdirpa | PTE_V | PTE_W;
        if (old & PTE_V) tlbflush();
    }
    return reinterpret_cast<volatile uint32_t*>(APTE_BASE);
}

// Whether a window from map_ptes is the running address space's (saves reading CR3 again).
inline bool is_current_window(const volatile uint32_t* ptes) {
    return ptes == reinterpret_cast<volatile uint32_t*>(PTE_BASE);
}

// Managed state of a physical page: its pv head and attribute byte.
bool pv_lookup(paddr_t pa, pv_head** pvh, uint8_t** attr) {
    int off;
    int seg = vm_physseg_find(atop(pa), &off);
    if (seg < 0 || vm_physmem[seg].pvhead == nullptr) return false;
    *pvh = &vm_physmem[seg].pvhead[off];
    *attr = &vm_physmem[seg].attrs[off];
    return true;
}

// The user bits of a mapping at va: user below VM_MAXUSER_ADDRESS, user and writable from
// there up to VM_MAX_ADDRESS, none for kernel addresses.
inline uint32_t user_bits(vaddr_t va) {
    if (va < VM_MAXUSER_ADDRESS) return PTE_U;
    return va < VM_MAX_ADDRESS ? uint32_t(PTE_U | PTE_W) : 0u;
}

// The end of the part of [va, eva) that lies under va's directory slot.
inline vaddr_t block_end(vaddr_t va, vaddr_t eva) {
    uint64_t next_block = (static_cast<uint64_t>(va) & ~uint64_t(NBPD - 1)) + NBPD;
    return next_block > eva ? eva : static_cast<vaddr_t>(next_block);
}

void flush_add(flush_record* fr, vaddr_t va) {
    if (fr->count < 16) fr->va[fr->count++] = va;
    else fr->count = 17;
}

void flush_finish(flush_record* fr) {
    if (fr->count == 0) return;
    if (is_386() || fr->count > 16) {
        tlbflush();
        return;
    }
    for (int i = fr->count - 1; i >= 0; --i) invlpg(fr->va[i]);
}

// ---- pv entries.

pv_entry* pv_take_from(pv_page* pvp) {
    pv_entry* pve = pvp->pvp_first;
    pvp->pvp_first = pve->pv_next;
    --pvp->pvp_nfree;
    --pv_free_count;
    return pve;
}

pv_entry* pv_page_add(pv_page* pvp, bool hand_one_out) {
    pvp->pvp_first = nullptr;
    int first = hand_one_out ? 1 : 0;
    for (int i = PVE_PER_PVPAGE - 1; i >= first; --i) {
        pvp->pvp_pv[i].pv_next = pvp->pvp_first;
        pvp->pvp_first = &pvp->pvp_pv[i];
    }
    pvp->pvp_nfree = PVE_PER_PVPAGE - first;
    pv_free_count += pvp->pvp_nfree;
    if (hand_one_out) {
        pv_partial_pages.insert_tail(pvp);
        return &pvp->pvp_pv[0];
    }
    pv_spare_pages.insert_tail(pvp);
    return nullptr;
}

pv_entry* pv_page_alloc(pv_mode mode) {
    if (mode == pv_mode::need && !pv_spare_pages.empty()) {
        pv_page* pvp = pv_spare_pages.remove_head();
        pv_partial_pages.insert_head(pvp);
        return pv_take_from(pvp);
    }
    if (kmem_map == nullptr) return nullptr;   // before the kernel allocator's map exists
    uint32_t s = spl_raise(IPL_VM);
    if (pv_cached_va == 0) {
        pv_cached_va =
            uvm_km_kmemalloc(kmem_map, nullptr, PAGE_SIZE, UVM_KMF_TRYLOCK | UVM_KMF_VALLOC);
        if (pv_cached_va == 0) {
            spl_restore(s);
            return nullptr;
        }
    }
    vm_page* pg = uvm_pagealloc_strat(nullptr, pv_cached_va - vm_map_min(kernel_map), nullptr,
                                      UVM_PGA_USERESERVE, UVM_PGA_STRAT_NORMAL, 0);
    spl_restore(s);
    if (pg == nullptr) return nullptr;
    pg->flags &= ~PG_BUSY;
    pmap_kernel_enter(pv_cached_va, pg->phys_addr, VM_PROT_READ | VM_PROT_WRITE);
    auto* pvp = reinterpret_cast<pv_page*>(pv_cached_va);
    pv_cached_va = 0;
    return pv_page_add(pvp, mode == pv_mode::need);
}

pv_entry* pv_alloc() {
    pv_entry* pve = nullptr;
    if (!pv_partial_pages.empty()) {
        pv_page* pvp = pv_partial_pages.first;
        pve = pv_take_from(pvp);
        if (pvp->pvp_nfree == 0) pv_partial_pages.remove(pvp);
    }
    if (pv_free_count < PVE_LOWAT || pve == nullptr) {
        if (pve == nullptr) pve = pv_page_alloc(pv_mode::need);
        else (void)pv_page_alloc(pv_mode::refill_only);
    }
    return pve;
}

void pv_page_release() {
    uint32_t s = spl_raise(IPL_VM);
    pv_page* pvp = pv_spare_pages.first;
    vm_map* map = pvp == pv_initial_page ? kernel_map : kmem_map;
    if (vm_map_lock_try(map)) {
        pv_spare_pages.remove(pvp);
        vm_map_entry* dead;
        uvm_unmap_remove(map, reinterpret_cast<vaddr_t>(pvp),
                         reinterpret_cast<vaddr_t>(pvp) + PAGE_SIZE, &dead);
        vm_map_unlock(map);
        if (dead != nullptr) uvm_unmap_detach(dead, 0);
        pv_free_count -= PVE_PER_PVPAGE;
        if (pvp == pv_initial_page) pv_initial_page = nullptr;
    }
    spl_restore(s);
}

// Gives back a list of entries linked through pv_next.
void pv_free_list(pv_entry* list, const pmap* pm) {
    while (list != nullptr) {
        pv_entry* next = list->pv_next;
        auto* pvp = reinterpret_cast<pv_page*>(reinterpret_cast<uintptr_t>(list) & ~uintptr_t(PAGE_MASK));
        if (pvp->pvp_nfree++ == 0) pv_partial_pages.insert_head(pvp);
        list->pv_next = pvp->pvp_first;
        pvp->pvp_first = list;
        ++pv_free_count;
        if (pvp->pvp_nfree == PVE_PER_PVPAGE) {
            pv_partial_pages.remove(pvp);
            pv_spare_pages.insert_head(pvp);
        }
        list = next;
    }
    if (pv_free_count > PVE_HIWAT && !pv_spare_pages.empty() && pm != pmap_kernel())
        pv_page_release();
}

pv_entry* pv_unlink(pv_head* pvh, const pmap* pm, vaddr_t va) {
    for (pv_entry** pp = &pvh->pvh_list; *pp != nullptr; pp = &(*pp)->pv_next) {
        pv_entry* pve = *pp;
        if (pve->pv_pmap == pm && pve->pv_va == va) {
            *pp = pve->pv_next;
            return pve;
        }
    }
    return nullptr;
}

// ---- page-table pages.

vm_page* ptp_find(pmap* pm, uint32_t slot) {
    if (pm == pmap_kernel()) return nullptr;
    paddr_t pa = pm->pm_pdir[slot] & PTE_FRAME;
    if (pm->pm_ptphint != nullptr && pm->pm_ptphint->phys_addr == pa) return pm->pm_ptphint;
    return uvm_phys_to_page(pa);
}

vm_page* ptp_get(pmap* pm, uint32_t slot) {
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

// The page table of `slot` lost its last PTE: unhook and free it. `ptes` is the window
// through which it was reached; its own page in that window is invalidated.
void ptp_free(pmap* pm, vm_page* ptp, uint32_t slot, volatile uint32_t* ptes) {
    pm->pm_pdir[slot] = 0;
    invalidate(reinterpret_cast<vaddr_t>(ptes) + (slot << PAGE_SHIFT));
    --pm->pm_resident;
    ptp->wire_count = 0;
    uvm_pagefree(ptp);
    if (pm->pm_ptphint == ptp) pm->pm_ptphint = pm->pm_obj.memq.first;
}

// The counts of a valid mapping whose PTE (old value opte) was just cleared.
void count_removed_pte(pmap* pm, vm_page* ptp, uint32_t opte) {
    if (opte & PTE_WIRED) --pm->pm_wired;
    --pm->pm_resident;
    if (ptp != nullptr) --ptp->wire_count;
}

// The pv entry of pm's mapping at va, whose PTE held opte, taken off its page's list; the
// page keeps the mapping's referenced and modified bits. Null for an unmanaged mapping.
pv_entry* pv_take_mapping(pmap* pm, vaddr_t va, uint32_t opte) {
    pv_head* pvh;
    uint8_t* attr;
    if (!(opte & PTE_PVLIST) || !pv_lookup(opte & PTE_FRAME, &pvh, &attr)) return nullptr;
    *attr |= opte & (PTE_A | PTE_M);
    return pv_unlink(pvh, pm, va);
}

bool remove_one_pte(pmap* pm, vm_page* ptp, volatile uint32_t* pte, vaddr_t va, int flags) {
    uint32_t opte = *pte;
    if (!(opte & PTE_V)) return false;
    if ((flags & pmap_remove_skipwired) && (opte & PTE_WIRED)) return false;
    *pte = 0;
    count_removed_pte(pm, ptp, opte);
    if (is_current(pm)) invalidate(va);
    if (pv_entry* pve = pv_take_mapping(pm, va, opte)) {
        pve->pv_next = nullptr;
        pv_free_list(pve, pm);
    }
    return true;
}

void remove_pte_run(pmap* pm, flush_record* fr, vm_page* ptp, volatile uint32_t* pte,
                    vaddr_t sva, vaddr_t eva, int flags) {
    pv_entry* dead = nullptr;
    for (; sva < eva && (ptp == nullptr || ptp->wire_count > 1); ++pte, sva += PAGE_SIZE) {
        uint32_t opte = *pte;
        if (!(opte & PTE_V)) continue;
        if ((flags & pmap_remove_skipwired) && (opte & PTE_WIRED)) continue;
        *pte = 0;
        count_removed_pte(pm, ptp, opte);
        if (fr != nullptr) {
            if (opte & PTE_G) invalidate(sva);
            else flush_add(fr, sva);
        }
        if (pv_entry* pve = pv_take_mapping(pm, sva, opte)) {
            pve->pv_next = dead;
            dead = pve;
        }
    }
    if (dead != nullptr) pv_free_list(dead, pm);
}

void remove_range_flags(pmap* pm, vaddr_t sva, vaddr_t eva, int flags) {
    volatile uint32_t* ptes = map_ptes(pm);
    if (sva + PAGE_SIZE == eva) {
        uint32_t slot = pdei(sva);
        if (slot == PDSLOT_PTE || !(pm->pm_pdir[slot] & PTE_V)) return;
        vm_page* ptp = ptp_find(pm, slot);
        if (remove_one_pte(pm, ptp, &ptes[atop(sva)], sva, flags) && ptp != nullptr &&
            ptp->wire_count <= 1)
            ptp_free(pm, ptp, slot, ptes);
        return;
    }
    flush_record fr{};
    flush_record* frp = is_current_window(ptes) ? &fr : nullptr;
    while (sva < eva) {
        vaddr_t blkend = block_end(sva, eva);
        uint32_t slot = pdei(sva);
        if (slot != PDSLOT_PTE && (pm->pm_pdir[slot] & PTE_V)) {
            vm_page* ptp = ptp_find(pm, slot);
            remove_pte_run(pm, frp, ptp, &ptes[atop(sva)], sva, blkend, flags);
            if (ptp != nullptr && ptp->wire_count <= 1) {
                ptp_free(pm, ptp, slot, ptes);
                if (is_386()) fr.count = 0;    // the CR3 reload flushed everything
            }
        }
        if (blkend == eva) break;
        sva = blkend;
    }
    if (frp != nullptr) flush_finish(frp);
}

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
    for (uint32_t prot = 0; prot < 8; ++prot)
        pmap_protection_codes[prot] = (prot & VM_PROT_WRITE) ? uint32_t(PTE_W) : 0u;

    pmap* kpm = pmap_kernel();
    *kpm = pmap{};
    uvm_obj_init(&kpm->pm_obj, nullptr, 1);
    auto* p0pcb = reinterpret_cast<pcb*>(proc0_uarea);
    kpm->pm_pdirpa = p0pcb->pcb_tss.tss_cr3 & PTE_FRAME;
    kpm->pm_pdir = reinterpret_cast<uint32_t*>(kpm->pm_pdirpa + KERNBASE);
    kpm->pm_resident = kpm->pm_wired = static_cast<int32_t>((kva_start - KERNBASE) >> PAGE_SHIFT);
    kpm->pm_ldt_sel = 0x18;
    p0pcb->pcb_pmap = kpm;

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
    csrc_pte = vtopte(pmap_csrc_va);
    pmap_cdst_va = carve(1);
    cdst_pte = vtopte(pmap_cdst_va);
    pmap_zero_va = carve(1);
    zero_pte = vtopte(pmap_zero_va);
    pmap_spare_va = carve(1);
    spare_pte = vtopte(pmap_spare_va);
    pmap_vmmap_va = carve(1);
    pmap_msgbuf_va = carve(2);
    pmap_idt_va = carve(1);
    pmap_idt_pa = avail_start;
    avail_start += PAGE_SIZE;
    pmap_idt_alias_va = carve(1);
    pmap_dump_va = carve(1);

    pmap_list.init();
    pv_partial_pages.init();
    pv_spare_pages.init();
    pool_init(&pmap_pmap_pool, sizeof(pmap), 0, 0, 0, "pmappl", &pool_allocator_kernel);
    pool_init(&pmap_pdp_pool, PAGE_SIZE, 0, 0, 0, "pdppl", &pool_allocator_kernel);
    pool_cache_init(&pmap_pdp_cache, &pmap_pdp_pool, pmap_pdp_construct, nullptr, nullptr);
    tlbflush();
}

void pmap_init() {
    uint32_t npages = 0;
    for (int i = 0; i < vm_nphysseg; ++i) npages += vm_physmem[i].end - vm_physmem[i].start;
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
    pv_initial_page = reinterpret_cast<pv_page*>(uvm_km_alloc1(kernel_map, PAGE_SIZE, false));
    if (pv_initial_page == nullptr) panic("pmap_init: pv_initpage");
    pv_cached_va = 0;
    pv_free_count = 0;
    (void)pv_page_add(pv_initial_page, false);
    pmap_ready = true;
}

void pmap_kva_bounds(vaddr_t* start, vaddr_t* end) {
    *start = virtual_avail;
    *end = virtual_end;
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
    if (--pm->pm_obj.uo_refs > 0) return;
    pmap_list.remove(pm);
    // The running directory's alternate slot may still name this directory, and the TLB
    // its page tables: a pmap that gets this directory back from the cache would pass the
    // window's check and be reached through translations of freed page tables.
    auto* apde = reinterpret_cast<volatile uint32_t*>(APDP_PDE);
    if ((*apde & PTE_V) && (*apde & PTE_FRAME) == pm->pm_pdirpa) {
        *apde = 0;
        tlbflush();
    }
    // A directory goes back to the cache constructed: it must not keep PDEs of freed pages.
    while (vm_page* ptp = pm->pm_obj.memq.first) {
        pm->pm_pdir[static_cast<uint32_t>(ptp->offset >> PAGE_SHIFT)] = 0;
        ptp->wire_count = 0;
        uvm_pagefree(ptp);
    }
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
    volatile uint32_t* ptes = map_ptes(pm);
    vm_page* ptp = nullptr;
    if (pm != pmap_kernel()) {
        ptp = ptp_get(pm, pdei(va));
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
        wireddelta = (wired && !(opte & PTE_WIRED)) ? 1 : (!wired && (opte & PTE_WIRED)) ? -1 : 0;
        if ((opte & PTE_FRAME) == pa) {
            // Same page: its pv entry stays; only the PTE changes.
            if ((opte & PTE_PVLIST) && pv_lookup(pa, &pvh, &attr)) {
                *attr |= opte & (PTE_A | PTE_M);
                managed = true;
            }
            goto enter_now;
        }
        pve = pv_take_mapping(pm, va, opte);
    } else {
        resdelta = 1;
        wireddelta = wired ? 1 : 0;
        ptpdelta = ptp != nullptr ? 1 : 0;
    }
    if (pmap_ready && pv_lookup(pa, &pvh, &attr)) {
        if (pve == nullptr) pve = pv_alloc();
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
    uint32_t npte = pa | pmap_protection_codes[prot & VM_PROT_ALL] | PTE_V;
    if (managed) npte |= PTE_PVLIST;
    if (wired) npte |= PTE_WIRED;
    npte |= user_bits(va);
    if (pm == pmap_kernel()) npte |= pmap_global_bit;
    ptes[atop(va)] = npte;
    if ((opte & ~(PTE_M | PTE_A)) != npte && is_current_window(ptes)) invalidate(va);
    return 0;
}

void pmap_kernel_enter(vaddr_t va, paddr_t pa, uint32_t prot) {
    volatile uint32_t* pte = vtopte(va);
    uint32_t opte = *pte;
    *pte = (pa & PTE_FRAME) | ((prot & VM_PROT_WRITE) ? uint32_t(PTE_W) : 0u) | pmap_global_bit | PTE_V;
    if (opte & PTE_V) invalidate(va);
}

void pmap_kernel_remove(vaddr_t va, vsize_t len) {
    for (vsize_t n = len >> PAGE_SHIFT; n > 0; --n, va += PAGE_SIZE) {
        *vtopte(va) = 0;
        if (!is_386()) invlpg(va);
    }
    if (is_386()) tlbflush();
}

vaddr_t pmap_map_range(vaddr_t va, paddr_t spa, paddr_t epa, uint32_t prot) {
    for (; spa < epa; spa += PAGE_SIZE, va += PAGE_SIZE)
        (void)pmap_enter(pmap_kernel(), va, spa, prot, 0);
    return va;
}

void pmap_remove(pmap* pm, vaddr_t sva, vaddr_t eva) { remove_range_flags(pm, sva, eva, 0); }

void pmap_remove_unwired(pmap* pm) {
    remove_range_flags(pm, 0, VM_MAX_ADDRESS, pmap_remove_skipwired);
}

void pmap_protect_range(pmap* pm, vaddr_t sva, vaddr_t eva, uint32_t prot) {
    volatile uint32_t* ptes = map_ptes(pm);
    flush_record fr{};
    flush_record* frp = is_current_window(ptes) ? &fr : nullptr;
    sva = page_trunc(sva);
    eva = page_trunc(eva);
    while (sva < eva) {
        vaddr_t blkend = block_end(sva, eva);
        uint32_t slot = pdei(sva);
        if (slot != PDSLOT_PTE && (pm->pm_pdir[slot] & PTE_V)) {
            uint32_t bits = pmap_protection_codes[prot & VM_PROT_ALL] | user_bits(sva);
            for (vaddr_t va = sva; va < blkend; va += PAGE_SIZE) {
                volatile uint32_t* pte = &ptes[atop(va)];
                uint32_t opte = *pte;
                if (!(opte & PTE_V)) continue;
                uint32_t npte = (opte & ~PTE_PROT) | bits;
                if (npte == opte) continue;
                *pte = npte;
                if (frp != nullptr) {
                    if (npte & PTE_G) invalidate(va);
                    else flush_add(frp, va);
                }
            }
        }
        if (blkend == eva) break;
        sva = blkend;
    }
    if (frp != nullptr) flush_finish(frp);
}

void pmap_unwire(pmap* pm, vaddr_t va) {
    if (pdei(va) == PDSLOT_PTE || !(pm->pm_pdir[pdei(va)] & PTE_V)) return;
    volatile uint32_t* pte = &map_ptes(pm)[atop(va)];
    if (*pte & PTE_WIRED) {
        *pte = *pte & ~PTE_WIRED;
        --pm->pm_wired;
    }
}

bool pmap_va_to_pa(pmap* pm, vaddr_t va, paddr_t* pap) {
    if (pm->pm_pdir[pdei(va)] == 0) return false;
    uint32_t pte = map_ptes(pm)[atop(va)];
    if (!(pte & PTE_V)) return false;
    if (pap != nullptr) *pap = (pte & PTE_FRAME) | (va & PAGE_MASK);
    return true;
}

paddr_t pmap_kernel_va_to_pa(vaddr_t va) {
    paddr_t pa;
    return pmap_va_to_pa(pmap_kernel(), va, &pa) ? pa : 0;
}

// ---- pages.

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
        volatile uint32_t* ptes = map_ptes(pm);
        uint32_t opte = ptes[atop(pve->pv_va)];
        ptes[atop(pve->pv_va)] = 0;
        if (opte & PTE_WIRED) --pm->pm_wired;
        --pm->pm_resident;
        if (is_current_window(ptes)) {
            if (is_386()) needflush = true;
            else invlpg(pve->pv_va);
        }
        *attr |= opte & (PTE_A | PTE_M);
        if (vm_page* ptp = pve->pv_ptp) {
            if (--ptp->wire_count <= 1) {
                ptp_free(pm, ptp, pdei(pve->pv_va), ptes);
                if (is_386()) needflush = false;
            }
        }
    }
    pvh->pvh_list = nullptr;
    if (list != nullptr) pv_free_list(list, nullptr);
    if (needflush) tlbflush();
}

bool pmap_test_attrs(vm_page* pg, uint32_t bits) {
    pv_head* pvh;
    uint8_t* attr;
    if (!pv_lookup(pg->phys_addr, &pvh, &attr)) {
        printf("pmap_test_attrs: unmanaged page?\n");
        return false;
    }
    if (*attr & bits) return true;
    for (pv_entry* pve = pvh->pvh_list; pve != nullptr && !(*attr & bits); pve = pve->pv_next)
        *attr |= map_ptes(pve->pv_pmap)[atop(pve->pv_va)] & (PTE_A | PTE_M);
    return (*attr & bits) != 0;
}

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
        volatile uint32_t* ptes = map_ptes(pve->pv_pmap);
        volatile uint32_t* pte = &ptes[atop(pve->pv_va)];
        uint32_t opte = *pte;
        result |= opte & clear;
        uint32_t npte = (opte | set) & ~clear;
        if (npte == opte) continue;
        *pte = npte;
        if (is_current_window(ptes)) {
            if (is_386()) needflush = true;
            else invlpg(pve->pv_va);
        }
    }
    if (needflush) tlbflush();
    return result != 0;
}

void pmap_zero_page(paddr_t pa) {
    *zero_pte = (pa & PTE_FRAME) | PTE_V | PTE_W;
    invalidate(pmap_zero_va);
    memset(reinterpret_cast<void*>(pmap_zero_va), 0, PAGE_SIZE);
}

// Called from the idle loop; stops as soon as a process becomes runnable.
bool pmap_zero_page_idle(paddr_t pa) {
    *zero_pte = (pa & PTE_FRAME) | PTE_V | PTE_W;
    invalidate(pmap_zero_va);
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
    if (is_386()) {
        tlbflush();
    } else {
        invlpg(pmap_csrc_va);
        invlpg(pmap_cdst_va);
    }
}
