// pv entries: one per managed mapping, on its page's list, allocated from whole pv pages.
//
// Rules:
// - pv pages are allocated and released at the VM level, the level at which kmem_map
//   changes. The initial page comes from kernel_map, every other from kmem_map.
// - Pages with free entries are on pv_partial_pages; wholly free ones on pv_spare_pages,
//   one of which goes back whenever more than PVE_HIWAT entries are free.
#include "arch/i386/intr.h"
#include "arch/i386/pmap.h"
#include "arch/i386/pmap_internal.h"
#include "core/kprintf.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

namespace {
using pv_page_queue = tailq_head<pv_page, &pv_page::pvp_list>;

// A page whose entries are all in use is on neither list; pv_free_list finds it again from the
// address of an entry.
pv_page_queue pv_partial_pages, pv_spare_pages;
// Counts the free entries of both lists, so one spare page alone adds 255.
int pv_free_count;
pv_page* pv_initial_page;
// Kernel address reserved for the next pv page, or 0. It outlives a failed page allocation, so the
// next attempt reuses it instead of reserving another.
vaddr_t pv_cached_va;

// With need the caller wants an entry and a spare page may be opened for it; refill_only just adds
// a new page to the spares.
enum class pv_mode { need, refill_only };

// Needs a page with a free entry, since pvp_first is not checked. Taking the last one leaves the
// page on its list, so pv_alloc unlinks it.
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
    // Runs from the top down so that the chain ascends. With an entry handed out, index 0 stays
    // off the chain and 254 are counted free, otherwise 255.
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

void pv_page_release() {
    uint32_t s = spl_raise(IPL_VM);
    pv_page* pvp = pv_spare_pages.first;
    vm_map* map = pvp == pv_initial_page ? kernel_map : kmem_map;
    // If the map is locked, the page stays spare and a later pv_free_list tries again.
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
}  // namespace

void pv_bootstrap() {
    pv_partial_pages.init();
    pv_spare_pages.init();
}

void pv_init() {
    pv_initial_page = reinterpret_cast<pv_page*>(uvm_km_alloc1(kernel_map, PAGE_SIZE, false));
    if (pv_initial_page == nullptr) panic("pmap_init: pv_initpage");
    pv_cached_va = 0;
    pv_free_count = 0;
    (void)pv_page_add(pv_initial_page, false);
}

bool pv_lookup(paddr_t pa, pv_head** pvh, uint8_t** attr) {
    int off;
    int seg = vm_physseg_find(atop(pa), &off);
    // A page outside the physical segments, or in a segment without pv heads, is unmanaged; the
    // outputs are then left unset.
    if (seg < 0 || vm_physmem[seg].pvhead == nullptr) return false;
    *pvh = &vm_physmem[seg].pvhead[off];
    *attr = &vm_physmem[seg].attrs[off];
    return true;
}

pv_entry* pv_alloc() {
    pv_entry* pve = nullptr;
    if (!pv_partial_pages.empty()) {
        pv_page* pvp = pv_partial_pages.first;
        pve = pv_take_from(pvp);
        if (pvp->pvp_nfree == 0) pv_partial_pages.remove(pvp);
    }
    // With fewer than 127 free entries no page can be spare, so a refill adds a new one: 126 left
    // become 381. If it fails, the entry already taken is still returned.
    if (pv_free_count < PVE_LOWAT || pve == nullptr) {
        if (pve == nullptr) pve = pv_page_alloc(pv_mode::need);
        else (void)pv_page_alloc(pv_mode::refill_only);
    }
    return pve;
}

void pv_free_list(pv_entry* list, const pmap* pm) {
    while (list != nullptr) {
        pv_entry* next = list->pv_next;
        // A pv_page fills exactly one page, so masking off the offset gives its header: an entry
        // at 0xc1234560 belongs to the page at 0xc1234000.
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
    // At most one page goes per call: 638 free entries drop to 383, still well above PVE_LOWAT.
    // Entries freed for the kernel pmap do not trigger a release.
    if (pv_free_count > PVE_HIWAT && !pv_spare_pages.empty() && pm != pmap_kernel())
        pv_page_release();
}

pv_entry* pv_unlink(pv_head* pvh, const pmap* pm, vaddr_t va) {
    for (pv_entry** pp = &pvh->pvh_list; *pp != nullptr; pp = &(*pp)->pv_next) {
        pv_entry* pve = *pp;
        if (pve->pv_pmap == pm && pve->pv_va == va) {
            *pp = pve->pv_next;
            // Its pv_next still points into the page's list. The caller must overwrite it before
            // pv_free_list, which would otherwise free the live entries behind it.
            return pve;
        }
    }
    return nullptr;
}

pv_entry* pv_take_mapping(pmap* pm, vaddr_t va, uint32_t opte) {
    pv_head* pvh;
    uint8_t* attr;
    if (!(opte & PTE_PVLIST) || !pv_lookup(opte & PTE_FRAME, &pvh, &attr)) return nullptr;
    *attr |= opte & (PTE_A | PTE_M);
    return pv_unlink(pvh, pm, va);
}
