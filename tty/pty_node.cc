// The slave's device node follows its pair: the master's opener gets it, root gets it back when
// the pair is free (pty_slave_node_set, called by the master's open and close).
//
// Rules:
// - Process context; the look-up and the attribute change sleep.
// - The node is found by its name under the process's root, and changed only when it is this
//   slave's character device: a missing node, another file by that name or a read-only file
//   system leave everything as it was (a free slave's node stays root's).
#include "core/cred.h"
#include "core/lock.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "tty/pty.h"

// May sleep.
void pty_slave_node_set(int unit, uid_t owner, mode_t mode, proc* p) {
    assert_may_sleep();
    char name[PTY_NODE_NAME_SIZE];
    // A process past the release of its directories (late in exit) has no root to look from.
    if (p == nullptr || p->p_cwdi == nullptr || !pty_slave_node_name(unit, name)) return;
    cred* root = cred_alloc();
    nameidata nd;
    NDINIT(&nd, LOOKUP, NOFOLLOW, UIO_SYSSPACE, name, p);
    nd.ni_cnd.cn_cred = root;
    if (namei(&nd) == 0) {
        vnode* vp = nd.ni_vp;
        if (vp->v_type == VCHR && vp->v_rdev() == dev_make(PTY_SLAVE_MAJOR, static_cast<uint32_t>(unit))) {
            (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
            vattr va;
            vattr_null(&va);
            va.va_uid = owner;
            va.va_mode = mode;
            (void)VOP_SETATTR(vp, &va, root, p);
            (void)VOP_UNLOCK(vp, 0);
        }
        vrele(vp);
    }
    cred_release(root);
}
