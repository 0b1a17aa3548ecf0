// Contiguous physical page lists for DMA memory.
//
// Rules:
// - The search and the removal from the free lists happen at the VM level in one go, so the
//   free lists cannot change under the search.
#include "vm/uvm_pglist.h"

#include "core/param.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_param.h"

namespace {
// The page records of [pa, pa + size) when the whole run is free, contiguous and within one
// boundary window, else null.
vm_page* usable_run(paddr_t pa, psize_t size, paddr_t boundary) {
    int off;
    int seg = vm_physseg_find(atop(pa), &off);
    if (seg < 0) return nullptr;
    // The run's last frame must lie in the same segment; a run may end at the segment's end.
    int endoff;
    if (vm_physseg_find(atop(pa + size) - 1, &endoff) != seg) return nullptr;
    vm_page* first = &vm_physmem[seg].pgs[off];
    uint32_t npages = size >> PAGE_SHIFT;
    for (uint32_t i = 0; i < npages; ++i) {
        vm_page* pg = first + i;
        if ((pg->pqflags & PQ_FREE) == 0) return nullptr;
        if (i > 0) {
            paddr_t prev = pg[-1].phys_addr;
            if (pg->phys_addr != prev + PAGE_SIZE) return nullptr;
            if (boundary != 0 && ((pg->phys_addr ^ prev) & ~(boundary - 1)) != 0) return nullptr;
        }
    }
    return first;
}
}  // namespace

int uvm_pglistalloc(psize_t size, paddr_t low, paddr_t high, paddr_t alignment,
                    paddr_t boundary, pglist* rlist, int, bool) {
    if (alignment < PAGE_SIZE) alignment = PAGE_SIZE;
    size = page_round(size);
    if (boundary != 0 && boundary < size) return EINVAL;
    uint64_t try_pa = (static_cast<uint64_t>(low) + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);

    uint32_t s = uvm_free_queues_lock();
    int error = ENOMEM;
    if (uvmexp.free_pages > uvmexp.reserve_pagedaemon + uvmexp.reserve_kernel) {
        for (; try_pa + size <= high; try_pa += alignment) {
            vm_page* first = usable_run(static_cast<paddr_t>(try_pa), size, boundary);
            if (first == nullptr) continue;
            for (uint32_t i = 0; i < (size >> PAGE_SHIFT); ++i) {
                vm_page* pg = first + i;
                int q = (pg->flags & PG_ZERO) ? PGFL_ZEROS : PGFL_UNKNOWN;
                uvm.page_free[uvm_page_freelist_of(pg)][uvm_page_color(pg->phys_addr)]
                    .queues[q].remove(pg);
                --uvmexp.free_pages;
                if (pg->flags & PG_ZERO) --uvmexp.zeroed_pages;
                pg->flags = PG_CLEAN;
                pg->pqflags = 0;
                pg->uobject = nullptr;
                pg->uanon = nullptr;
                rlist->insert_tail(pg);
            }
            error = 0;
            break;
        }
    }
    uvm_pagedaemon_wake_if_needed();
    uvm_free_queues_unlock(s);
    return error;
}

void uvm_pglistfree(pglist* list) {
    uint32_t s = uvm_free_queues_lock();
    while (vm_page* pg = list->remove_head()) uvm_page_free_enqueue(pg);
    uvm_free_queues_unlock(s);
}
