// The page daemon ("pagedaemon") that keeps enough memory free, and the thread
// ("aiodoned") that finishes asynchronous page-outs.
//
// Rules:
// - The scans run only in the page-daemon thread; the page queues change at the VM level.
// - A walk keeps the next page before it works on one; a pager call may sleep and take that
//   page off the inactive queue, and then the walk starts again from the head.
#include "vm/uvm_pdaemon.h"

#include "arch/i386/intr.h"
#include "arch/i386/pmap.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/vnode.h"
#include "vm/uvm.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_aobj.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_pager.h"
#include "vm/uvm_swap.h"

namespace {
constexpr int MAX_DIRTY_REACTIVATIONS = 16;
int pagedaemon_rest;                       // the channel of the page daemon's rest
constexpr int SWAP_CLUSTER = 16;           // pages, 65536 bytes

bool is_vnode_object(const uvm_object* o) { return o != nullptr && o->pgops == &uvm_vnodeops; }
bool is_exec_page(const vm_page* pg) {
    if (!is_vnode_object(pg->uobject)) return false;
    const vnode* vp = reinterpret_cast<const vnode*>(reinterpret_cast<const char*>(pg->uobject) -
                                                     offsetof(vnode, v_uobj));
    return (vp->v_flag & VEXECMAP) != 0;
}
bool swap_backed(const vm_page* pg) { return (pg->pqflags & PQ_SWAPBACKED) != 0; }

// A page its anon only borrowed (a loan) becomes the anon's.
void take_over_loan(vm_page* pg) {
    if (pg->uobject == nullptr && pg->uanon != nullptr && (pg->pqflags & PQ_ANON) == 0) {
        --pg->loan_count;
        pg->pqflags |= PQ_ANON;
    }
}

bool on_inactive(const vm_page* pg) { return (pg->pqflags & PQ_INACTIVE) != 0; }

// The swap cluster being built by an inactive scan.
struct swap_cluster {
    vm_page* pages[SWAP_CLUSTER];
    int npages = 0;
    int slot = 0;                          // first slot of the run; 0 none in progress
    int nslots = 0;

    bool started() const { return slot != 0; }
};

// Writes out a cluster in progress: unused slots go back, the pages go to swap.
void flush_cluster(swap_cluster& c) {
    if (!c.started()) return;
    if (c.npages < c.nslots) uvm_swap_free(c.slot + c.npages, c.nslots - c.npages);
    if (c.npages > 0) {
        ++uvmexp.pd_pageouts;
        (void)uvm_swap_put(c.slot, c.pages, c.npages, 0);
        ++uvmexp.pd_pending;
    }
    c = swap_cluster{};
}

// Whether the pages of one kind are protected from being paged out in this scan.
struct kind_shares {
    bool anon, file, exec;
};
kind_shares protected_kinds() {
    int64_t total = int64_t(uvmexp.active_pages) + uvmexp.inactive_pages + uvmexp.free_pages;
    auto under = [&](int32_t n, int32_t min) { return n <= total * min / 256; };
    auto over = [&](int32_t n, int32_t max) { return n > total * max / 256; };
    bool anon_under = under(uvmexp.anon_pages, uvmexp.anon_min);
    bool file_under = under(uvmexp.file_pages, uvmexp.file_min);
    bool exec_under = under(uvmexp.exec_pages, uvmexp.exec_min);
    bool anon_over = over(uvmexp.anon_pages, uvmexp.anon_max);
    bool file_over = over(uvmexp.file_pages, uvmexp.file_max);
    bool exec_over = over(uvmexp.exec_pages, uvmexp.exec_max);
    return {
        anon_under || (!anon_over && (file_over || exec_over)),
        file_under || (!file_over && (anon_over || exec_over)),
        exec_under || (!exec_over && (anon_over || file_over)),
    };
}
}  // namespace

void uvmpd_tune() {
    int32_t m = uvmexp.managed_pages / 20;
    if (m < 4) m = 4;
    if (m > 64) m = 64;
    if (m < uvmexp.reserve_kernel + 1) m = uvmexp.reserve_kernel + 1;
    uvmexp.free_min = m;
    uvmexp.free_target = m * 4 / 3;
    if (uvmexp.free_target <= m) uvmexp.free_target = m + 1;
    uvmexp.wired_max = uvmexp.managed_pages / 3;
}

void uvmpd_scan_inactive(pglist* queue) {
    const kind_shares prot = protected_kinds();
    swap_cluster c;
    int dirty_reacts = 0;
    vm_page* next;
    for (vm_page* pg = queue->first;; pg = next) {
        // At the end of the walk, or with enough memory on its way: the cluster in progress
        // goes out, and the walk ends.
        if (pg == nullptr || uvmexp.free_pages + uvmexp.paging_pages >= 4 * uvmexp.free_target ||
            dirty_reacts == MAX_DIRTY_REACTIVATIONS) {
            flush_cluster(c);
            break;
        }
        ++uvmexp.pd_scans;
        next = pglist::next(pg);

        if (pmap_clear_reference(pg)) {
            uvm_pageactivate(pg);
            ++uvmexp.pd_reactivated;
            continue;
        }
        if (is_vnode_object(pg->uobject)) {
            if (is_exec_page(pg) ? prot.exec : prot.file) {
                uvm_pageactivate(pg);
                ++(is_exec_page(pg) ? uvmexp.pd_reactivate_exec : uvmexp.pd_reactivate_file);
                continue;
            }
        } else if (swap_backed(pg) || pg->uanon != nullptr) {
            if (prot.anon) {
                uvm_pageactivate(pg);
                ++uvmexp.pd_reactivate_anon;
                continue;
            }
        }

        if (pg->uobject != nullptr) {
            if (pg->flags & PG_BUSY) {
                ++uvmexp.pd_busy;
                continue;
            }
            ++uvmexp.pd_obj_scans;
        } else {
            take_over_loan(pg);
            if (pg->flags & PG_BUSY) {
                ++uvmexp.pd_busy;
                continue;
            }
            ++uvmexp.pd_anon_scans;
        }

        if (!swap_backed(pg)) {
            // A file page: its pager cleans and frees it. The call may sleep.
            uvm_object* uobj = pg->uobject;
            if (uobj == nullptr || uobj->pgops == nullptr || uobj->pgops->pgo_put == nullptr) continue;
            (void)uobj->pgops->pgo_put(uobj, pg->offset, pg->offset + PAGE_SIZE, PGO_CLEANIT | PGO_FREE);
            if (next != nullptr && !on_inactive(next)) next = queue->first;
            continue;
        }

        vm_anon* anon = pg->uanon;
        pmap_page_remove(pg);
        if ((pg->flags & PG_CLEAN) && pmap_clear_modify(pg)) pg->flags &= ~PG_CLEAN;
        if (pg->flags & PG_CLEAN) {
            uvm_pagefree(pg);
            ++uvmexp.pd_freed;
            if (anon != nullptr) anon->an_page = nullptr;
            ++uvmexp.swap_only_pages;
            continue;
        }

        if (uvmexp.free_pages + uvmexp.paging_pages > 4 * uvmexp.free_target) continue;
        // The page changed: its old swap copy is stale.
        int pageidx = static_cast<int>(pg->offset >> PAGE_SHIFT);
        if (pg->pqflags & PQ_ANON) {
            if (anon->swap_slot > 0) uvm_swap_free(anon->swap_slot, 1);
            anon->swap_slot = 0;
        } else {
            uao_dropswap(pg->uobject, pageidx);
        }
        if (uvmexp.swap_only_pages >= uvmexp.swap_pages) {
            ++dirty_reacts;
            uvm_pageactivate(pg);
            continue;
        }

        if (!c.started()) {
            int n = SWAP_CLUSTER;
            int slot = uvm_swap_alloc(&n, true);
            if (slot == 0) continue;       // no slots: the page stays inactive
            c.slot = slot;
            c.nslots = n;
            c.npages = 0;
        }
        pg->flags |= PG_BUSY | PG_PAGEOUT;
        ++uvmexp.paging_pages;
        uvm_pagedequeue(pg);
        ++uvmexp.pd_swapouts;
        int myslot = c.slot + c.npages;
        if (pg->pqflags & PQ_ANON) {
            anon->swap_slot = myslot;
        } else if (uao_set_swslot(pg->uobject, pageidx, myslot) == -1) {
            pg->flags &= ~(PG_BUSY | PG_PAGEOUT);
            --uvmexp.paging_pages;
            uvm_pageactivate(pg);
            continue;
        }
        c.pages[c.npages++] = pg;
        if (c.npages == c.nslots) {
            flush_cluster(c);
            if (next != nullptr && !on_inactive(next)) next = queue->first;
        }
    }
}

void uvmpd_scan() {
    ++uvmexp.pd_revs;
    if (uvmexp.free_pages < uvmexp.free_target && uvmexp.swap_devices > 0) {
        ++uvmexp.pd_swapouts;
        uvm_swapout_threads();
    }
    int32_t freed_before = uvmexp.pd_freed;
    uvmpd_scan_inactive(&uvm.page_inactive);
    bool freed_any = uvmexp.pd_freed != freed_before;

    int32_t inactive_shortage = uvmexp.inactive_target - uvmexp.inactive_pages;
    int32_t swap_shortage = 0;
    if (uvmexp.free_pages < uvmexp.free_target && uvmexp.swap_pages_used == uvmexp.swap_pages &&
        uvmexp.swap_only_pages < uvmexp.swap_pages_used && !freed_any)
        swap_shortage = uvmexp.free_target - uvmexp.free_pages;

    vm_page* next;
    for (vm_page* pg = uvm.page_active.first;
         pg != nullptr && (inactive_shortage > 0 || swap_shortage > 0); pg = next) {
        next = pglist::next(pg);
        if (pg->flags & PG_BUSY) continue;
        take_over_loan(pg);
        if (swap_shortage > 0) {
            // Give back the slots of resident pages: swap is full and they are in memory.
            if ((pg->pqflags & PQ_ANON) && pg->uanon != nullptr && pg->uanon->swap_slot > 0) {
                uvm_swap_free(pg->uanon->swap_slot, 1);
                pg->uanon->swap_slot = 0;
                pg->flags &= ~PG_CLEAN;
                --swap_shortage;
            } else if (pg->pqflags & PQ_AOBJ) {
                int slot = uao_set_swslot(pg->uobject, static_cast<int>(pg->offset >> PAGE_SHIFT), 0);
                if (slot > 0) {
                    uvm_swap_free(slot, 1);
                    pg->flags &= ~PG_CLEAN;
                    --swap_shortage;
                }
            }
        }
        if (inactive_shortage > 0) {
            uvm_pagedeactivate(pg);
            ++uvmexp.pd_deactivated;
            --inactive_shortage;
        }
    }
}

void uvm_pagedaemon(void*) {
    uvm.pagedaemon_proc = curproc;
    int32_t npages = uvmexp.managed_pages;
    uvmpd_tune();
    bool rest = false;
    for (;;) {
        // After a pass that gave nothing back while memory is short and nothing is on its
        // way out, the waiters it woke can only fail again, and each failure would wake this
        // thread at once: the two would keep the processor between them at kernel priority
        // while the processes that could give memory back (by exiting) never ran. Such a
        // pass is followed by a quarter second on a channel no allocation wakes, then by the
        // next pass.
        if (rest)
            (void)timed_sleep(&pagedaemon_rest, PVM | PNORELOCK, "pgrest", hz / 4 > 0 ? hz / 4 : 1, nullptr);
        else
            (void)timed_sleep(&uvm.pagedaemon, PVM | PNORELOCK, "pgdaemon", 0, nullptr);
        ++uvmexp.pd_wakeups;
        const int32_t free_before = uvmexp.free_pages;
        if (npages != uvmexp.managed_pages) {
            npages = uvmexp.managed_pages;
            uvmpd_tune();
        }
        {
            spl_guard s(IPL_VM);
            uvmexp.inactive_target = (uvmexp.active_pages + uvmexp.inactive_pages) / 3;
            if (uvmexp.inactive_target <= uvmexp.free_target)
                uvmexp.inactive_target = uvmexp.free_target + 1;
            if (uvmexp.free_pages + uvmexp.paging_pages < uvmexp.free_target ||
                uvmexp.inactive_pages < uvmexp.inactive_target)
                uvmpd_scan();
        }
        if (uvmexp.free_pages > uvmexp.reserve_kernel || uvmexp.paging_pages == 0)
            wakeup(&uvmexp.free_pages);
        pool_drain(nullptr);
        rest = uvmexp.free_pages < uvmexp.free_target && uvmexp.free_pages <= free_before &&
               uvmexp.paging_pages == 0;
    }
}

void uvm_aiodone_daemon(void*) {
    for (;;) {
        {
            spl_guard s(IPL_BIO);
            while (uvm.aio_done.empty())
                (void)timed_sleep(&uvm.aiodoned, PVM | PNORELOCK, "aiodoned", 0, nullptr);
        }
        // The finished buffers in queue order (ones finishing meanwhile join the end).
        int32_t free = uvmexp.free_pages;
        while (buf* bp = uvm_aio_done_take()) bp->b_iodone(bp);
        if (free <= uvmexp.reserve_kernel) {
            spl_guard s(IPL_VM);
            wakeup(&uvm.pagedaemon);
        } else {
            wakeup(&uvmexp.free_pages);
        }
    }
}
