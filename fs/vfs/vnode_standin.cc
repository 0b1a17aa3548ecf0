// Weak stand-ins for the vnode layer until it lands: no device vnode is ever made, so none
// is found and none is in use, revocation does nothing, and the syncer has no delayed writes
// to push.
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

#include "core/param.h"
#include "core/sleep.h"

[[gnu::weak]] void vrele(vnode*) {}
[[gnu::weak]] int cdevvp(dev_t, vnode** vpp) {
    *vpp = nullptr;
    return 0;
}
[[gnu::weak]] int vfinddev(dev_t, vtype, vnode** vpp) {
    *vpp = nullptr;
    return 0;
}
[[gnu::weak]] int vcount(vnode*) { return 0; }
[[gnu::weak]] int vn_revoke(vnode*, int) { return 0; }

[[gnu::weak]] void sched_sync(void*) {
    static int syncer_channel;
    for (;;) (void)timed_sleep(&syncer_channel, PVM, "syncer", 0, nullptr);
}

// No vnode exists yet, so none of these is ever reached with one; they refuse.
[[gnu::weak]] int vn_lock(vnode*, int) { return ENXIO; }
[[gnu::weak]] int VOP_OPEN(vnode*, int, cred*, proc*) { return ENXIO; }
[[gnu::weak]] int VOP_READ(vnode*, uio*, int, cred*) { return ENXIO; }
[[gnu::weak]] int VOP_WRITE(vnode*, uio*, int, cred*) { return ENXIO; }
[[gnu::weak]] int VOP_IOCTL(vnode*, uint32_t, void*, int, cred*, proc*) { return ENXIO; }
[[gnu::weak]] int VOP_POLL(vnode*, int, proc*) { return 0; }
[[gnu::weak]] int VOP_UNLOCK(vnode*, int) { return 0; }
