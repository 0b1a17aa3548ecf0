// The pager framework: pager map, emergency window and asynchronous page-I/O completion.
//
// Rules:
// - uvm_aio_biodone is called by biodone at interrupt level; it only queues.
// - Map-in and map-out run in thread context; only the page daemon uses the emergency window.
#include "vm/uvm_pager.h"

#include "arch/i386/intr.h"
#include "arch/i386/pmap.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/pool.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_aobj.h"
#include "fs/vfs/buf.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_swap.h"

vm_map* pager_map;
bool pager_map_wanted;
int pager_map_wanted_lock;
vaddr_t pager_emergency_va;
bool pager_emergency_busy;


namespace {
vm_map pager_map_store;
constexpr int max_pages_per_io = 64;       // pages behind one buffer, at most

bool is_pagedaemon() { return curproc != nullptr && curproc == uvm.pagedaemon_proc; }
}  // namespace

void uvm_pager_init() {
    vaddr_t sva = 0, eva;
    pager_map = uvm_km_suballoc(kernel_map, &sva, &eva, PAGER_MAP_SIZE, 0, false,
                                &pager_map_store);
    pager_map_wanted = false;
    pager_emergency_va = uvm_km_valloc(kernel_map, PAGER_EMERGENCY_SIZE);
    pager_emergency_busy = false;
    uvm.aio_done.init();
    const uvm_pagerops* const pagers[] = {&aobj_pager, &uvm_deviceops, &uvm_vnodeops, &ubc_pager};
    for (const uvm_pagerops* ops : pagers)
        if (ops != nullptr && ops->pgo_init != nullptr) ops->pgo_init();
}

// Thread context; sleeps for space only with UVMPAGER_MAPIN_WAITOK (or, for the page
// daemon, for its emergency window).
vaddr_t uvm_pagermapin(vm_page** pps, int npages, int flags) {
    if (flags & UVMPAGER_MAPIN_WAITOK) assert_may_sleep();
    uint32_t prot = VM_PROT_READ | ((flags & UVMPAGER_MAPIN_READ) ? uint32_t(VM_PROT_WRITE) : 0u);
    vsize_t size = static_cast<vsize_t>(npages) << PAGE_SHIFT;
    vaddr_t kva;
    for (;;) {
        kva = vm_map_min(pager_map);
        if (uvm_map(pager_map, &kva, size, nullptr, UVM_UNKNOWN_OFFSET, 0, UVM_FLAG_NOMERGE) == 0)
            break;
        if (is_pagedaemon()) {
            if (!pager_emergency_busy) {
                pager_emergency_busy = true;
                kva = pager_emergency_va;
                break;
            }
            timed_sleep(&pager_emergency_va, PVM | PNORELOCK, "emergva", 0, nullptr);
            continue;
        }
        if ((flags & UVMPAGER_MAPIN_WAITOK) == 0) return 0;
        pager_map_wanted = true;
        timed_sleep(pager_map, PVM | PNORELOCK, "pager_map", 0, nullptr);
    }
    for (int i = 0; i < npages; ++i)
        pmap_kernel_enter(kva + (static_cast<vaddr_t>(i) << PAGE_SHIFT), pps[i]->phys_addr, prot);
    return kva;
}

void uvm_pagermapout(vaddr_t kva, int npages) {
    vsize_t size = static_cast<vsize_t>(npages) << PAGE_SHIFT;
    pmap_kernel_remove(kva, size);
    if (kva == pager_emergency_va) {
        pager_emergency_busy = false;
        wakeup(&pager_emergency_va);
        return;
    }
    vm_map_entry* dead;
    vm_map_lock(pager_map);
    uvm_unmap_remove(pager_map, kva, kva + size, &dead);
    if (pager_map_wanted) {
        pager_map_wanted = false;
        wakeup(pager_map);
    }
    vm_map_unlock(pager_map);
    if (dead != nullptr) uvm_unmap_detach(dead, 0);
}

vm_page* uvm_pager_va_to_page(vaddr_t kva) {
    paddr_t pa;
    if (!pmap_va_to_pa(pmap_kernel(), kva, &pa)) return nullptr;
    return uvm_phys_to_page(pa);
}

// Completion routine of a child of a split transfer; interrupt level. The child counts the
// bytes it was asked for (b_bufsize) off the parent: a disk cuts a transfer at a partition's
// end by lowering b_bcount, or moves nothing there and says so in b_resid, without an error.
// What a read did not move reads as zeroes (the pages would otherwise hand out whatever they
// held before); a write that did not move everything fails the parent, so that its pages
// stay dirty.
void uvm_aio_biodone1(buf* bp) {
    auto* parent = static_cast<buf*>(bp->b_private);
    const int32_t asked = bp->b_bufsize;
    int32_t moved = bp->b_bcount - bp->b_resid;
    if (moved < 0) moved = 0;
    if (bp->b_flags & B_ERROR) {
        parent->b_flags |= B_ERROR;
        parent->b_error = bp->b_error;
    } else if (moved < asked) {
        if (bp->b_flags & B_READ) {
            memset(bp->b_data + moved, 0, static_cast<size_t>(asked - moved));
        } else {
            parent->b_flags |= B_ERROR;
            parent->b_error = EIO;
        }
    }
    parent->b_resid -= asked;
    {
        spl_guard s(IPL_BIO);
        pool_put(&bufpool, bp);
    }
    if (parent->b_resid == 0) biodone(parent);
}

// Called by biodone at interrupt level: queue the buffer for "aiodoned".
void uvm_aio_biodone(buf* bp) {
    spl_guard s(IPL_BIO);
    bp->b_iodone = uvm_aio_aiodone;
    uvm.aio_done.insert_tail(bp);
    wakeup(&uvm.aiodoned);
}

buf* uvm_aio_done_take() {
    spl_guard s(IPL_BIO);
    return uvm.aio_done.remove_head();
}

// Thread context. A failed page-out never loses the page: the data stays in memory, the page
// is marked dirty and reactivated, and for errors other than ENOMEM the swap slots are
// marked bad and dropped from their owners so that the next page-out takes fresh ones.
void uvm_aio_aiodone(buf* bp) {
    int npages = bp->b_bufsize >> PAGE_SHIFT;
    if (npages > max_pages_per_io) npages = max_pages_per_io;
    int error = (bp->b_flags & B_ERROR) ? (bp->b_error != 0 ? bp->b_error : EIO) : 0;
    bool write = (bp->b_flags & B_READ) == 0;
    if (write && (bp->b_flags & B_NOCACHE) == 0 && bioops_iodone != nullptr) bioops_iodone(bp);

    vm_page* pgs[max_pages_per_io];
    vaddr_t kva = reinterpret_cast<vaddr_t>(bp->b_data);
    for (int i = 0; i < npages; ++i)
        pgs[i] = uvm_pager_va_to_page(kva + (static_cast<vaddr_t>(i) << PAGE_SHIFT));
    uvm_pagermapout(kva, npages);

    bool swap = false;
    int slot = 0;
    if (npages > 0 && pgs[0] != nullptr) {
        vm_page* pg = pgs[0];
        swap = (pg->uanon != nullptr && pg->uobject == nullptr) || (pg->pqflags & PQ_AOBJ);
        if (swap && error != 0) {
            slot = pg->uobject != nullptr
                       ? uao_find_swslot(pg->uobject, static_cast<int>(pg->offset >> PAGE_SHIFT))
                       : pg->uanon->swap_slot;
        }
    }
    const bool drop_slots = swap && write && error != 0 && error != ENOMEM;

    for (int i = 0; i < npages; ++i) {
        vm_page* pg = pgs[i];
        if (pg == nullptr) continue;
        if (error != 0 && !write) {
            pg->flags |= PG_RELEASED;      // the read failed: the page is freed when unbusied
            if (swap) uvm_page_unbusy(&pgs[i], 1);
            continue;
        }
        if (error != 0) {
            if (pg->flags & PG_PAGEOUT) {
                pg->flags &= ~PG_PAGEOUT;
                --uvmexp.paging_pages;
            }
            pg->flags &= ~PG_CLEAN;
            uvm_pageactivate(pg);
            if (drop_slots) {
                if (pg->uobject != nullptr)
                    (void)uao_set_swslot(pg->uobject, static_cast<int>(pg->offset >> PAGE_SHIFT), 0);
                else if (pg->uanon != nullptr)
                    pg->uanon->swap_slot = 0;
            }
        } else {
            if (pg->flags & PG_FAKE) {
                pg->flags &= ~PG_FAKE;
                uvm_pageactivate(pg);
                (void)pmap_clear_modify(pg);
            }
            if (pg->flags & PG_PAGEOUT) {
                pg->flags &= ~PG_PAGEOUT;
                --uvmexp.paging_pages;
                pg->flags |= PG_RELEASED;
            }
        }
        if (swap) uvm_page_unbusy(&pgs[i], 1);
    }
    if (!swap) {
        uvm_page_unbusy(pgs, npages);
    } else if (error == 0) {
        uvmexp.swap_only_pages += npages;
    } else if (drop_slots && slot > 0) {
        uvm_swap_markbad(slot, npages);
    }

    spl_guard s(IPL_BIO);
    if (write && (bp->b_flags & B_AGE)) vwakeup(bp);
    pool_put(&bufpool, bp);
}
