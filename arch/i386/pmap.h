// The physical map: i386 two-level page tables of every address space.
//
// Directory slot 767 maps the running address space's directory as a page table of itself
// (every PTE at 0xbfc00000 + (va >> 12) * 4); slot 1023 does the same for one other address
// space at a time. Kernel slots 768 up are identical in every directory.
//
// Rules:
// - One processor; pv-page allocation and release run at the VM level, kernel page-table
//   growth at the clock level; everything else at the caller's level with the map or
//   object concerned locked.
// - Before pmap_init no mapping is managed (no pv entry, no managed bit).
// - Slot 767 is never touched by enter, remove, protect or unwire, whatever the range:
//   its "page table" is the directory itself (pmap_enter refuses it with EINVAL).
#pragma once

#include <cstdint>

#include "core/param.h"
#include "core/types.h"
#include "core/util.h"
#include "vm/uvm_object.h"
#include "core/lib/queue.h"

struct proc;

// Page-table and page-directory entry bits.
enum : uint32_t {
    PTE_V = 0x001, PTE_W = 0x002, PTE_U = 0x004, PTE_WT = 0x008, PTE_N = 0x010,
    PTE_A = 0x020, PTE_M = 0x040, PTE_G = 0x100,
    PTE_WIRED = 0x200,                     // software: counted in pm_wired
    PTE_PVLIST = 0x400,                    // software: the mapping has a pv_entry
    PTE_FRAME = 0xfffff000u,
    PTE_PROT = 0x006,
};

constexpr int PDSLOT_PTE = 767;            // recursive slot
constexpr int PDSLOT_KERN = 768;           // first kernel slot
constexpr int PDSLOT_APTE = 1023;          // alternate recursive slot
constexpr int NKPTP_BOOT = 4;              // kernel page tables built by the entry code
constexpr vaddr_t PTE_BASE = PTE_WINDOW_BASE;
constexpr vaddr_t APTE_BASE = 0xffc00000u;
constexpr vaddr_t PDP_BASE = 0xbfeff000u;  // the running directory, seen through slot 767
constexpr vaddr_t APDP_PDE = 0xbfeffffcu;  // the alternate PDE itself
constexpr uint32_t NBPD = 0x400000u;       // bytes mapped by one directory slot

constexpr uint32_t pdei(vaddr_t va) { return va >> 22; }
constexpr uint32_t ptei(vaddr_t va) { return (va >> 12) & 0x3ff; }

// pmap_enter flags beyond the access type in the low bits.
enum : int { PMAP_WIRED = 0x10, PMAP_CANFAIL = 0x20 };

struct pmap {
    uvm_object pm_obj;                     // page-table pages; uo_refs is the pmap's refcount
    list_link<pmap> pm_list;               // on pmap_list
    uint32_t* pm_pdir;                     // kernel VA of the directory page
    paddr_t pm_pdirpa;
    vm_page* pm_ptphint;                   // page-table page last looked up
    int32_t pm_resident;                   // mapped pages + page-table pages + directory
    int32_t pm_wired;
    int pm_flags;
    void* pm_ldt;
    int pm_ldt_len;
    int pm_ldt_sel;
};

struct pv_entry {
    pv_entry* pv_next;                     // next mapping of the same page
    pmap* pv_pmap;
    vaddr_t pv_va;
    vm_page* pv_ptp;                       // page-table page holding the PTE (none: kernel)
};

struct pv_head {
    int pvh_lock;
    pv_entry* pvh_list;
};
static_assert(size_is<pv_head, 8>());

constexpr int PVE_PER_PVPAGE = 255;
struct pv_page {
    list_link<pv_page> pvp_list;
    pv_entry* pvp_first;                   // free entries, chained through pv_next
    int pvp_nfree;
    pv_entry pvp_pv[PVE_PER_PVPAGE];
};
static_assert(size_is<pv_page, 4096>());
constexpr int PVE_LOWAT = 127;
constexpr int PVE_HIWAT = 637;

extern pmap kernel_pmap_store;
inline pmap* pmap_kernel() { return &kernel_pmap_store; }
extern int kernel_pde_count;               // kernel page tables (slots 768 up)
extern uint32_t pmap_protection_codes[8];
extern uint32_t pmap_global_bit;
extern bool pmap_ready;

// Windows carved by pmap_bootstrap past the first free kernel address.
extern vaddr_t pmap_csrc_va, pmap_cdst_va, pmap_zero_va, pmap_spare_va;
extern vaddr_t pmap_vmmap_va;              // memory devices
extern vaddr_t pmap_msgbuf_va;             // two pages
extern vaddr_t pmap_idt_va;                // descriptor page, writable
extern vaddr_t pmap_idt_alias_va;          // descriptor page, read-only alias
extern paddr_t pmap_idt_pa;
extern vaddr_t pmap_dump_va;               // crash dumps

void pmap_bootstrap(vaddr_t first_free_va);
void pmap_init();
void pmap_kva_bounds(vaddr_t* start, vaddr_t* end);
vaddr_t pmap_growkernel(vaddr_t maxkvaddr);
pmap* pmap_create();
void pmap_destroy(pmap* pm);
void pmap_reference(pmap* pm);
void pmap_activate(proc* p);
void pmap_deactivate(proc* p);
[[nodiscard]] int pmap_enter(pmap* pm, vaddr_t va, paddr_t pa, uint32_t prot, int flags);
void pmap_kernel_enter(vaddr_t va, paddr_t pa, uint32_t prot);
void pmap_kernel_remove(vaddr_t va, vsize_t len);
vaddr_t pmap_map_range(vaddr_t va, paddr_t spa, paddr_t epa, uint32_t prot);
void pmap_remove(pmap* pm, vaddr_t sva, vaddr_t eva);
void pmap_remove_unwired(pmap* pm);
void pmap_protect_range(pmap* pm, vaddr_t sva, vaddr_t eva, uint32_t prot);
void pmap_unwire(pmap* pm, vaddr_t va);
bool pmap_va_to_pa(pmap* pm, vaddr_t va, paddr_t* pap);
paddr_t pmap_kernel_va_to_pa(vaddr_t va);
void pmap_page_remove(vm_page* pg);
bool pmap_test_attrs(vm_page* pg, uint32_t bits);
bool pmap_change_attrs(vm_page* pg, uint32_t set, uint32_t clear);
void pmap_zero_page(paddr_t pa);
bool pmap_zero_page_idle(paddr_t pa);
void pmap_copy_page(paddr_t src, paddr_t dst);

inline bool pmap_clear_modify(vm_page* pg) { return pmap_change_attrs(pg, 0, PTE_M); }
inline bool pmap_clear_reference(vm_page* pg) { return pmap_change_attrs(pg, 0, PTE_A); }
inline bool pmap_is_modified(vm_page* pg) { return pmap_test_attrs(pg, PTE_M); }
inline bool pmap_is_referenced(vm_page* pg) { return pmap_test_attrs(pg, PTE_A); }
