// The vnode pager: the operations that make a vnode's embedded memory object a pager, the
// page finder of the file systems' get and put routines, and the size and zeroing calls.
//
// Rules:
// - Process context. Attaching is serialised per vnode by VXLOCK (sizing may sleep in the
//   driver or the file system); waiters set VXWANT and sleep on the vnode.
// - Pages are arbitrated by their busy and wanted flags: uvn_findpages hands pages back busy
//   and the caller unbusies them.
// - A vnode's size is learned once, at the first attach; the file system keeps it right
//   afterwards through uvm_vnp_setsize.
#include "vm/uvm_vnode.h"

#include "arch/i386/pmap.h"
#include "conf/conf.h"
#include "core/cred.h"
#include "core/file.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "include/sys/disklabel.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_ubc.h"

extern const uvm_pagerops uvm_vnodeops = {
    .pgo_init = nullptr,
    .pgo_reference = uvn_reference,
    .pgo_detach = uvn_detach,
    .pgo_fault = nullptr,
    .pgo_get = uvn_get,
    .pgo_put = uvn_put,
};

namespace {

vnode* vnode_of(uvm_object* uobj) { return reinterpret_cast<vnode*>(uobj); }
static_assert(offsetof(vnode, v_uobj) == 0, "the object is the vnode's first field");

// The size of the disk partition behind a block-device vnode: 0 or the driver's error.
int blkdev_size(vnode* vp, int64_t* sizep) {
    dev_t dev = vp->v_rdev();
    partinfo pi{};
    int error = bdevsw[dev_major(dev)].d_ioctl(dev, DIOCGPART, &pi, FREAD, curproc);
    if (error != 0) return error;
    if (pi.disklab == nullptr || pi.part == nullptr) return ENXIO;
    *sizep = static_cast<int64_t>(static_cast<uint64_t>(pi.disklab->d_secsize) * pi.part->p_size);
    return 0;
}

enum class step { taken, skipped };

// One position of uvn_findpages: leaves a busy page of uobj at off in *pgp, or nothing.
step findpage(uvm_object* uobj, int64_t off, vm_page** pgp, int flags) {
    if (*pgp != nullptr) return step::skipped;
    for (;;) {
        vm_page* pg = uvm_pagelookup(uobj, off);
        if (pg != nullptr) {
            if (flags & UFP_NOCACHE) return step::skipped;
            if (pg->flags & PG_BUSY) {
                if (flags & UFP_NOWAIT) return step::skipped;
                pg->flags |= PG_WANTED;
                (void)timed_sleep(pg, PVM, "uvn_fp2", 0, nullptr);
                continue;                  // it may be gone or someone else's now
            }
            if ((flags & UFP_NORDONLY) && (pg->flags & PG_RDONLY)) return step::skipped;
            if (flags & UFP_DIRTYONLY) {
                bool dirty = pmap_clear_modify(pg) || !(pg->flags & PG_CLEAN);
                pg->flags |= PG_CLEAN;
                if (!dirty) return step::skipped;
            }
            pg->flags |= PG_BUSY;
            *pgp = pg;
            return step::taken;
        }
        if (flags & UFP_NOALLOC) return step::skipped;
        pg = uvm_pagealloc_strat(uobj, off, nullptr, 0, UVM_PGA_STRAT_NORMAL, 0);
        if (pg != nullptr) {
            if (vnode_of(uobj)->v_flag & VEXECMAP) ++uvmexp.exec_pages;
            else ++uvmexp.file_pages;
            *pgp = pg;                     // busy and fake from the allocator
            return step::taken;
        }
        if (flags & UFP_NOWAIT) return step::skipped;
        uvm_wait("uvn_fp1");
    }
}

}  // namespace

// Process context; may sleep for another attach of the vnode and for the size query.
uvm_object* uvn_attach(vnode* vp, uint32_t) {
    assert_may_sleep();
    while (vp->v_flag & VXLOCK) {
        vp->v_flag |= VXWANT;
        (void)timed_sleep(vp, PVM, "uvn_attach", 0, nullptr);
    }
    if (vp->v_type == VBLK) {
        int maj = static_cast<int>(dev_major(vp->v_rdev()));
        if (maj >= NBLKDEV || bdevsw[maj].d_type != D_DISK) return nullptr;
    }
    if (vp->v_size != -1) return &vp->v_uobj;

    vp->v_flag |= VXLOCK;
    int64_t size = 0;
    int error;
    if (vp->v_type == VBLK) {
        error = blkdev_size(vp, &size);
    } else {
        vattr va;
        error = VOP_GETATTR(vp, &va, curproc->p_cred->pc_ucred, curproc);
        // A file past the largest signed offset cannot be addressed through the object.
        if (error == 0 && va.va_size > static_cast<uint64_t>(INT64_MAX)) error = EFBIG;
        size = static_cast<int64_t>(va.va_size);
    }
    if (vp->v_flag & VXWANT) wakeup(vp);
    vp->v_flag &= ~(VXLOCK | VXWANT);
    if (error != 0) return nullptr;
    vp->v_size = size;
    return &vp->v_uobj;
}

void uvn_reference(uvm_object* uobj) { ++vnode_of(uobj)->v_usecount(); }

// Process context: the last use may sleep in the file system.
void uvn_detach(uvm_object* uobj) { vrele(vnode_of(uobj)); }

int uvn_get(uvm_object* uobj, int64_t offset, vm_page** pps, int* npagesp, int centeridx,
            int access_type, int advice, int flags) {
    return VOP_GETPAGES(vnode_of(uobj), offset, pps, npagesp, centeridx, access_type, advice,
                        flags);
}

int uvn_put(uvm_object* uobj, int64_t start, int64_t end, int flags) {
    return VOP_PUTPAGES(vnode_of(uobj), start, end, flags);
}

int uvn_findpages(uvm_object* uobj, int64_t offset, int* npagesp, vm_page** pps, int flags) {
    const int count = *npagesp;
    const bool backward = flags & UFP_BACKWARD;
    int found = 0, visited = 0;
    for (int n = 0; n < count; ++n) {
        int i = backward ? count - 1 - n : n;
        int64_t off = offset + (backward ? -1 : 1) * (static_cast<int64_t>(n) << PAGE_SHIFT);
        ++visited;
        if (findpage(uobj, off, &pps[i], flags) == step::taken) ++found;
        else if (flags & UFP_DIRTYONLY) break;
    }
    *npagesp = visited;
    return found;
}

// Process context; writing back or dropping the pages past the new end may sleep.
void uvm_vnp_setsize(vnode* vp, int64_t newsize) {
    // Rounded without signed overflow, also for a size near the largest offset.
    uint64_t end = (static_cast<uint64_t>(newsize) + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK);
    if (vp->v_size != -1 && static_cast<uint64_t>(vp->v_size) > end)
        (void)uvn_put(&vp->v_uobj, static_cast<int64_t>(end), 0, PGO_FREE | PGO_SYNCIO);
    vp->v_size = newsize;
}

// Process context; the windows fault the file's pages in.
void uvm_vnp_zerorange(vnode* vp, int64_t off, uint32_t len) {
    while (len > 0) {
        uint32_t n = len;
        void* win = ubc_alloc(&vp->v_uobj, off, &n, UBC_WRITE);
        memset(win, 0, n);
        ubc_release(win, 0);
        off += n;
        len -= n;
    }
}
