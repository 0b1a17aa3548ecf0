// Weak stand-ins for the vnode layer's device vnodes until it lands: no vnode is ever made,
// so none is found and none is in use.
#include "fs/vfs/vnode.h"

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
