// The vnode-lock entry every caller of the vnode layer uses: the layer's lock, with the wait
// for a cleaning in progress.
//
// Rules:
// - Process context only; may sleep ("vn_lock" on the vnode's address while it is being
//   cleaned, woken by vclean, and in the layer's lock).
// - With LK_RETRY it returns only with the lock taken, on the dead vnode if the vnode was
//   cleaned meanwhile, or with the layer's error when its lock fails on a vnode that is not
//   being cleaned.
#include "core/lock.h"
#include "core/sleep.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "include/sys/errno.h"

int vn_lock(vnode* vp, int flags) {
    assert_may_sleep();
    int error;
    do {
        if (vp->v_flag & VXLOCK) {
            if (flags & LK_NOWAIT) return EBUSY;
            vp->v_flag |= VXWANT;
            (void)timed_sleep(vp, PVCLEAN, "vn_lock", 0, nullptr);
            error = ENOENT;
        } else {
            error = VOP_LOCK(vp, static_cast<int>((flags & ~LK_RETRY) | LK_INTERLOCK));
            if (error == 0 || error == EDEADLK || error == EBUSY) return error;
            // Trying again helps only once the vnode is being cleaned (its dead state then
            // takes the lock); any other failure would repeat forever on one processor.
            if (!(vp->v_flag & VXLOCK)) return error;
        }
        flags &= ~LK_INTERLOCK;
    } while (flags & LK_RETRY);
    return error;
}

