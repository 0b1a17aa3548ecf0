// Weak stand-in for the vnode pager's page finder until the vnode pager is built: the
// single-page step over each position, as the file systems' page engine needs it. A file of
// its own, so that only code using it pulls the page allocator into a hosted test.
#include "arch/i386/pmap.h"
#include "core/sleep.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_pager.h"

namespace {
bool uvn_findpage_standin(uvm_object* uobj, int64_t off, vm_page** pgp, int flags) {
    if (*pgp != nullptr) return false;
    for (;;) {
        vm_page* pg = uvm_pagelookup(uobj, off);
        if (pg == nullptr) {
            if (flags & UFP_NOALLOC) return false;
            pg = uvm_pagealloc(uobj, off, nullptr, 0);
            if (pg == nullptr) {
                if (flags & UFP_NOWAIT) return false;
                uvm_wait("uvn_fp1");
                continue;
            }
            *pgp = pg;
            return true;
        }
        if (flags & UFP_NOCACHE) return false;
        if (pg->flags & PG_BUSY) {
            if (flags & UFP_NOWAIT) return false;
            pg->flags |= PG_WANTED;
            (void)timed_sleep(pg, PVM, "uvn_fp2", 0, nullptr);
            continue;
        }
        if ((flags & UFP_NORDONLY) && (pg->flags & PG_RDONLY)) return false;
        if (flags & UFP_DIRTYONLY) {
            bool dirty = pmap_clear_modify(pg) || !(pg->flags & PG_CLEAN);
            pg->flags |= PG_CLEAN;
            if (!dirty) return false;
        }
        pg->flags |= PG_BUSY;
        *pgp = pg;
        return true;
    }
}
}  // namespace

[[gnu::weak]] int uvn_findpages(uvm_object* uobj, int64_t offset, int* npagesp, vm_page** pps,
                                int flags) {
    int found = 0, n = *npagesp, visited = 0;
    bool back = (flags & UFP_BACKWARD) != 0;
    for (int k = 0; k < n; ++k) {
        int i = back ? n - 1 - k : k;
        int64_t off = back ? offset - int64_t(k) * PAGE_SIZE : offset + int64_t(k) * PAGE_SIZE;
        ++visited;
        if (uvn_findpage_standin(uobj, off, &pps[i], flags)) ++found;
        else if (flags & UFP_DIRTYONLY) break;
    }
    *npagesp = visited;
    return found;
}
