// Weak stand-ins for the vnode file operations' lock, revoke, read-write and text-marking
// routines until they are built. No file system exists yet to give a process a terminal
// vnode, so revoking has nothing to do; nor one to read a program from.
#include "core/param.h"
#include "core/sleep.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

// Process context; may sleep. A vnode being cleaned is waited out: with LK_RETRY the lock is
// then taken on what remains (the dead vnode), else 2 is returned.
[[gnu::weak]] int vn_lock(vnode* vp, int flags) {
    int error;
    do {
        if (vp->v_flag & VXLOCK) {
            vp->v_flag |= VXWANT;
            (void)timed_sleep(vp, PVCLEAN, "vn_lock", 0, nullptr);
            error = ENOENT;
        } else {
            error = VOP_LOCK(vp, flags & ~LK_RETRY);
            if (error == 0 || error == EDEADLK || error == EBUSY) return error;
        }
    } while (flags & LK_RETRY);
    return error;
}

[[gnu::weak]] int vn_revoke(vnode*, int) { return 0; }

[[gnu::weak]] int vn_rdwr(int, vnode*, void*, uint32_t, int64_t, int, int, cred*, uint32_t*,
                          proc*) {
    return EIO;
}
[[gnu::weak]] void vn_markexec(vnode*) {}
[[gnu::weak]] int vn_readdir(file*, char*, int, uint32_t, int*, proc*, off_t**, int*) {
    return EOPNOTSUPP;
}
