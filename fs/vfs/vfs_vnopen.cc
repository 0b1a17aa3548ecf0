// Opening a file by path: the look-up (creating the file with O_CREAT), the checks of the
// open mode against the file, truncation, the file system's open and the VM object of a
// regular file; and the opens of fixed kernel paths. Kept apart from the other vnode file
// operations, which do not look names up.
//
// Rules:
// - Process context only; may sleep (look-up, vnode locks, the file system).
// - Truncation unlocks the vnode for the lease and locks it again: a revoke meanwhile leaves
//   the dead vnode, whose answers end the open.
#include "fs/vfs/vfs_vnops.h"

#include "core/cred.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "include/sys/errno.h"
#include "include/sys/fcntl.h"
#include "vm/uvm_pager.h"
#include "vm/uvm_param.h"
#include "vm/uvm_vnode.h"

// Process context; may sleep.
int vn_open_vnode(vnode* vp, int fmode, cred* cr, proc* p) {
    int error;
    if (vp->v_type == VSOCK) return EOPNOTSUPP;
    if ((fmode & O_CREAT) == 0) {
        if ((fmode & FREAD) && (error = VOP_ACCESS(vp, VREAD, cr, p)) != 0) return error;
        if (fmode & (FWRITE | int32_t(O_TRUNC))) {
            if (vp->v_type == VDIR) return EISDIR;
            if ((error = vn_writechk(vp)) != 0 || (error = VOP_ACCESS(vp, VWRITE, cr, p)) != 0)
                return error;
        }
    }
    if (fmode & O_TRUNC) {
        (void)VOP_UNLOCK(vp, 0);
        (void)VOP_LEASE(vp, p, cr, LEASE_WRITE);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        vattr va = va_null;
        va.va_size = 0;
        if ((error = VOP_SETATTR(vp, &va, cr, p)) != 0) return error;
    }
    if ((error = VOP_OPEN(vp, fmode, cr, p)) != 0) return error;
    if (vp->v_type == VREG && uvn_attach(vp, (fmode & FWRITE) ? VM_PROT_WRITE : 0) == nullptr) {
        // The file system saw the open: it sees the close too.
        (void)VOP_CLOSE(vp, fmode, cr, p);
        return EIO;
    }
    if (fmode & FWRITE) ++vp->v_writecount;
    return 0;
}

int vn_open(nameidata* ndp, int fmode, int cmode) {
    assert_may_sleep();
    componentname* cnp = &ndp->ni_cnd;
    proc* p = cnp->cn_proc;
    cred* cr = p->p_cred->pc_ucred;
    vnode* vp;
    int error;

    if (fmode & O_CREAT) {
        cnp->cn_nameiop = CREATE;
        // The name must outlive the look-up: the create (or the abort when the file exists)
        // reads it and frees the path buffer.
        cnp->cn_flags = LOCKPARENT | LOCKLEAF | SAVENAME;
        if ((fmode & (O_EXCL | FNOSYMLINK)) == 0) cnp->cn_flags |= FOLLOW;
        if ((error = namei(ndp)) != 0) return error;
        if (ndp->ni_vp == nullptr) {
            vattr va = va_null;
            va.va_type = VREG;
            va.va_mode = static_cast<mode_t>(cmode);
            if (fmode & O_EXCL) va.va_vaflags |= VA_EXCLUSIVE;
            (void)VOP_LEASE(ndp->ni_dvp, p, cr, LEASE_WRITE);
            // The create releases the parent on every path.
            if ((error = VOP_CREATE(ndp->ni_dvp, &ndp->ni_vp, cnp, &va)) != 0) return error;
            fmode &= ~O_TRUNC;             // a new file is empty already
            vp = ndp->ni_vp;
        } else {
            if (ndp->ni_dvp != nullptr) {
                (void)VOP_ABORTOP(ndp->ni_dvp, cnp);
                if (ndp->ni_dvp == ndp->ni_vp)
                    vrele(ndp->ni_dvp);
                else
                    vput(ndp->ni_dvp);
                ndp->ni_dvp = nullptr;
            }
            vp = ndp->ni_vp;
            if (fmode & O_EXCL) {
                error = EEXIST;
                goto bad;
            }
            if (vp->v_type == VLNK) {      // reached only when the link was not followed
                error = EFTYPE;
                goto bad;
            }
            fmode &= ~O_CREAT;
        }
    } else {
        // FNOSYMLINK holds for plain opens too: a final link is refused, not followed.
        cnp->cn_nameiop = LOOKUP;
        cnp->cn_flags = LOCKLEAF | ((fmode & FNOSYMLINK) ? 0u : uint32_t(FOLLOW));
        if ((error = namei(ndp)) != 0) return error;
        vp = ndp->ni_vp;
        if (vp->v_type == VLNK) {
            error = EFTYPE;
            goto bad;
        }
    }
    if ((error = vn_open_vnode(vp, fmode, cr, p)) != 0) goto bad;
    return 0;
bad:
    vput(vp);
    ndp->ni_vp = nullptr;
    return error;
}

int vn_open_path(const char* path, int fmode, proc* p, vnode** vpp) {
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, path, p);
    if (int error = vn_open(&nd, fmode, 0); error != 0) return error;
    *vpp = nd.ni_vp;
    return 0;
}
