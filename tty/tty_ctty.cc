// /dev/tty (character major 1): each entry reaches the caller's controlling terminal through
// the session's terminal vnode.
//
// Rules:
// - Process context; read and write hold the vnode's lock around the operation.
// - A process has a controlling terminal when it carries P_CONTROLT and its session still
//   has the terminal's vnode.
#include "tty/tty_ctty.h"

#include "core/lock.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/select.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "tty/tty.h"

namespace {

vnode* controlling_vnode(const proc* p) {
    if (p == nullptr || !(p->p_flag & P_CONTROLT) || p->p_pgrp == nullptr) return nullptr;
    return p->p_pgrp->pg_session->s_ttyvp;
}

}  // namespace

int devttyopen(dev_t, int flags, int, proc* p) {
    vnode* vp = controlling_vnode(p);
    if (vp == nullptr) return ENXIO;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_OPEN(vp, flags, nullptr, p);
    (void)VOP_UNLOCK(vp, 0);
    return error;
}

namespace {

// A read or a write, with the vnode locked around it.
int locked_transfer(uio* uio, int flags, int (*op)(vnode*, ::uio*, int, cred*)) {
    vnode* vp = controlling_vnode(curproc);
    if (vp == nullptr) return EIO;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = op(vp, uio, flags, nullptr);
    (void)VOP_UNLOCK(vp, 0);
    return error;
}

}  // namespace

int devttyread(dev_t, uio* uio, int flags) { return locked_transfer(uio, flags, VOP_READ); }
int devttywrite(dev_t, uio* uio, int flags) { return locked_transfer(uio, flags, VOP_WRITE); }

int devttyioctl(dev_t, uint32_t cmd, void* data, int flags, proc* p) {
    vnode* vp = controlling_vnode(p);
    if (vp == nullptr) return EIO;
    // Through /dev/tty the terminal is already controlling; only the real device can make it so.
    if (cmd == TTY_SET_CONTROLLING) return EINVAL;
    if (cmd == TTY_DETACH_CONTROLLING) {
        if (p->p_pgrp->pg_session->s_leader == p) return EINVAL;
        p->p_flag &= ~P_CONTROLT;
        return 0;
    }
    return VOP_IOCTL(vp, cmd, data, flags, nullptr, p);
}

int devttypoll(dev_t dev, int events, proc* p) {
    vnode* vp = controlling_vnode(p);
    if (vp == nullptr) return seltrue(dev, events, p);
    return VOP_POLL(vp, events, p);
}
