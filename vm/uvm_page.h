// Physical pages as the VM system sees them: page records, physical segments, the free lists
// by colour and zero state, the paging queues, the page hash and the system-wide counters.
//
// Rules:
// - Free lists and the counters in uvmexp change at the VM level (uvm_free_queues_lock).
// - The paging queues, the hash and object page lists change at the VM level or with the
//   owning object locked; on one processor that is the caller's level.
// - Before uvm_page_bootstrap only uvm_page_physload, uvm_page_physget and
//   uvm_pageboot_alloc may be used; afterwards only the page allocator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/param.h"
#include "core/types.h"
#include "core/util.h"
#include "core/lib/queue.h"
#include "fs/vfs/buf.h"

struct uvm_object;
struct vm_anon;
struct pv_head;
struct proc;

// Page flags (vm_page::flags).
enum : uint16_t {
    PG_BUSY = 0x1,                         // someone works on the page; others wait
    PG_WANTED = 0x2,                       // someone sleeps on the page
    PG_TABLED = 0x4,                       // in an object: hashed and on its list
    PG_CLEAN = 0x8,
    PG_PAGEOUT = 0x10,                     // being paged out by the page daemon
    PG_RELEASED = 0x20,                    // free it when it is unbusied
    PG_FAKE = 0x40,                        // contents not yet valid
    PG_RDONLY = 0x80,
    PG_ZERO = 0x100,                       // known zero-filled (free pages only)
};

// Queue flags (vm_page::pqflags).
enum : uint16_t {
    PQ_FREE = 0x1,
    PQ_INACTIVE = 0x2,
    PQ_ACTIVE = 0x4,
    PQ_ANON = 0x10,                        // owned by an anon
    PQ_AOBJ = 0x20,                        // owned by an anonymous object
    PQ_SWAPBACKED = PQ_ANON | PQ_AOBJ,
};

// Allocation flags and strategies of uvm_pagealloc_strat.
enum : int { UVM_PGA_USERESERVE = 0x1, UVM_PGA_ZERO = 0x2 };
enum : int { UVM_PGA_STRAT_NORMAL = 0, UVM_PGA_STRAT_ONLY = 1, UVM_PGA_STRAT_FALLBACK = 2 };

// Free lists: 0 all memory, 1 the first 16 MB (ISA DMA) when memory extends beyond it.
constexpr int VM_NFREELIST = 2;
constexpr int VM_FREELIST_DEFAULT = 0;
constexpr int VM_FREELIST_FIRST16 = 1;
constexpr int VM_PHYSSEG_MAX = 5;

constexpr int32_t UVM_OBJ_KERN = -2;       // reference count of the kernel object

struct vm_page {
    list_link<vm_page> pageq;              // free-list queue, active or inactive queue
    list_link<vm_page> hashq;              // page-hash bucket
    list_link<vm_page> listq;              // the owning object's page list
    vm_anon* uanon;                        // owning anon (or the anon that loaned it)
    uvm_object* uobject;                   // owning object, or none
    int64_t offset;                        // byte offset of the page in its object
    uint16_t flags;                        // PG_*
    uint16_t loan_count;
    uint16_t wire_count;                   // a wired page is on no paging queue
    uint16_t pqflags;                      // PQ_*
    paddr_t phys_addr;
};

using pglist = tailq_head<vm_page, &vm_page::pageq>;
using pghash_bucket = tailq_head<vm_page, &vm_page::hashq>;
using pgobj_list = tailq_head<vm_page, &vm_page::listq>;

// One colour bucket of a free list: [0] pages not known to be zero, [1] known zero.
struct pgflbucket {
    pglist queues[2];
};
enum : int { PGFL_UNKNOWN = 0, PGFL_ZEROS = 1 };

struct vm_physseg {
    uint32_t start, end;                   // page frames [start, end)
    uint32_t avail_start, avail_end;       // frames outside never go free
    int free_list;
    vm_page* pgs;                          // none until uvm_page_bootstrap
    vm_page* lastpg;
    pv_head* pvhead;                       // the physical map's per-page records
    uint8_t* attrs;                        // referenced / modified bits per page
};

extern vm_physseg vm_physmem[VM_PHYSSEG_MAX];
extern int vm_nphysseg;

// System-wide counters and tunables; copied whole to user programs.
struct uvmexp_t {
    int32_t page_size, page_mask, page_shift;
    int32_t managed_pages, free_pages, active_pages, inactive_pages, paging_pages, wired_pages;
    int32_t page_colors, color_mask, zeroed_pages;
    int32_t reserve_pagedaemon, reserve_kernel;
    int32_t anon_pages, file_pages, exec_pages;
    int32_t free_min, free_target, inactive_target, wired_max;
    int32_t anon_min, exec_min, file_min;
    int32_t anon_min_pct, exec_min_pct, file_min_pct;
    int32_t anon_max, exec_max, file_max;
    int32_t anon_max_pct, exec_max_pct, file_max_pct;
    int32_t swap_devices, swap_pages, swap_pages_used, swap_only_pages, swap_reads;
    int32_t anons, anons_needed, free_anons;
    int32_t faults, traps, interrupts, switches, soft_interrupts, syscalls, page_ins;
    int32_t swap_ins, swap_outs, pages_swapped_in, pages_swapped_out;
    int32_t forks, forks_waiting, forks_sharing_vm;
    int32_t zero_hits, zero_misses, zero_aborts, color_hits, color_misses;
    int32_t fault_no_ram, fault_no_anon, fault_busy_waits, fault_released, fault_relock,
        fault_relock_ok, fault_anon_get, fault_anon_get_retry, fault_amap_copy,
        fault_neighbour_anon, fault_neighbour_obj, fault_obj_no_io, fault_obj_pager_reads,
        fault_anon_layer, fault_anon_cow, fault_obj_layer, fault_promote_copy,
        fault_promote_zero;
    int32_t pd_wakeups, pd_revs, pd_swapouts, pd_freed, pd_scans, pd_anon_scans,
        pd_obj_scans, pd_reactivated, pd_busy, pd_pageouts, pd_pending, pd_deactivated;
    int32_t pd_reactivate_anon, pd_reactivate_file, pd_reactivate_exec;
};
static_assert(size_is<uvmexp_t, 372>() && offsetof(uvmexp_t, zeroed_pages) == 44 &&
              offsetof(uvmexp_t, swap_only_pages) == 144 &&
              offsetof(uvmexp_t, zero_hits) == 220 && offsetof(uvmexp_t, fault_no_ram) == 240 &&
              offsetof(uvmexp_t, pd_wakeups) == 312 && offsetof(uvmexp_t, pd_reactivate_anon) == 360);
extern uvmexp_t uvmexp;
// Free memory in bytes, in 64 bits: a few gigabytes of free pages do not fit 32.
inline int64_t uvm_free_bytes() { return int64_t(uint32_t(uvmexp.free_pages)) << PAGE_SHIFT; }

struct buf;

// The VM system's global state.
struct uvm_globals {
    pgflbucket* page_free[VM_NFREELIST];   // colour bucket arrays of the two free lists
    int page_free_nextcolor;
    pglist page_active, page_inactive;
    int pageqlock, fpageqlock;
    bool page_init_done;
    bool page_idle_zero;                   // idle loop may zero pages
    int pagedaemon;                        // the page daemon's wait channel
    proc* pagedaemon_proc;
    tailq_head<buf, &buf::b_freelist> aio_done; // finished asynchronous page I/O
    int aiodoned;                          // the "aiodoned" thread's wait channel
    int aiodoned_lock;
    pghash_bucket* page_hash;
    uint32_t page_nhash, page_hashmask;
    int hashlock;
    uvm_object* kernel_object;
};
extern uvm_globals uvm;

extern vaddr_t uvm_maxkaddr;              // highest kernel address whose page tables exist

void uvm_setpagesize();
void uvm_page_physload(uint32_t start, uint32_t end, uint32_t avail_start, uint32_t avail_end,
                       int free_list);
bool uvm_page_physget(paddr_t* pa, int free_list);
bool uvm_page_physget_anylist(paddr_t* pa);
vaddr_t uvm_pageboot_alloc(vsize_t size);
void uvm_page_bootstrap(vaddr_t* kvm_start, vaddr_t* kvm_end);
void uvm_page_physrehash();
void uvm_page_recolor(int ncolors);

vm_page* uvm_pagealloc_strat(uvm_object* obj, int64_t off, vm_anon* anon, int flags, int strat,
                             int free_list);
inline vm_page* uvm_pagealloc(uvm_object* obj, int64_t off, vm_anon* anon, int flags) {
    return uvm_pagealloc_strat(obj, off, anon, flags, UVM_PGA_STRAT_NORMAL, 0);
}
void uvm_pagefree(vm_page* pg);
void uvm_page_rename(vm_page* pg, uvm_object* newobj, int64_t newoff);
void uvm_page_unbusy(vm_page** pgs, int npgs);
vm_page* uvm_pagelookup(uvm_object* obj, int64_t off);
void uvm_pagewire(vm_page* pg);
void uvm_pageunwire(vm_page* pg);
void uvm_pageactivate(vm_page* pg);
void uvm_pagedeactivate(vm_page* pg);
void uvm_pagedequeue(vm_page* pg);
void uvm_pagezero(vm_page* pg);
void uvm_pagecopy(vm_page* src, vm_page* dst);
int uvm_page_freelist_of(const vm_page* pg);
void uvm_page_buckets_init(int free_list);
// Called from the idle loop (assembly).
extern "C" void uvm_pageidlezero();
[[nodiscard]] uint32_t uvm_free_queues_lock();
void uvm_free_queues_unlock(uint32_t s);
// Wakes the page daemon when free or inactive memory runs below its targets.
void uvm_pagedaemon_wake_if_needed();
// Puts a page on its free list (queue of pages not known to be zero) and counts it; called
// at the VM level.
void uvm_page_free_enqueue(vm_page* pg);

// Segment of a page frame, and the page record of a physical address (none if unmanaged).
int vm_physseg_find(uint32_t frame, int* offp);
vm_page* uvm_phys_to_page(paddr_t pa);
inline int uvm_page_color(paddr_t pa) {
    return static_cast<int>((pa >> 12) & static_cast<uint32_t>(uvmexp.color_mask));
}

// Checks the free lists against the counters; returns a description of the first fault or
// null. Used by the hosted tests after each step and by test builds.
const char* uvm_page_check_freelists();
