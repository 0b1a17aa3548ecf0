// The file side of a core dump: whether the current directory's file system takes core
// files, and creating, checking, truncating and writing the named file through the core
// writer of the process's executable format.
//
// Rules:
// - Process context, in the dying process; may sleep (look-up, vnode lock, the writes).
// - The file is opened relative to the current directory without following a final
//   symbolic link, and written only when it is a regular file with one link that belongs to
//   the process's effective user: a core dump never writes through a link into somebody
//   else's file.
// - The open never waits: a FIFO of that name (anybody may make one in a shared directory)
//   would otherwise hold the dying process, with its memory and descriptors, until a
//   reader came. Without a reader its open fails at once; with one, the type check refuses
//   it before a byte is written.
#include "core/kern_sig.h"

#include "core/cred.h"
#include "core/exec.h"
#include "core/filedesc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vfs_vnops.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "include/sys/fcntl.h"

int core_dump_cwd_check(proc* p) {
    vnode* cwd = p->p_cwdi != nullptr ? p->p_cwdi->cwdi_cdir : nullptr;
    if (cwd == nullptr || cwd->v_mount == nullptr) return 1;
    return (cwd->v_mount->mnt_flag & MNT_NOCOREDUMP) ? 1 : 0;
}

// Process context; may sleep.
int core_dump_to_file(proc* p, const char* name) {
    assert_may_sleep();
    cred* cr = p->p_cred->pc_ucred;
    nameidata nd;
    NDINIT(&nd, LOOKUP, NOFOLLOW, UIO_SYSSPACE, name, p);
    const int32_t fmode = int32_t(FWRITE) | int32_t(FNONBLOCK) | int32_t(O_CREAT) | FNOSYMLINK;
    int error = vn_open(&nd, fmode, 0600);
    if (error != 0) return error;
    vnode* vp = nd.ni_vp;

    vattr va;
    if (vp->v_type != VREG || VOP_GETATTR(vp, &va, cr, p) != 0 || va.va_nlink != 1 ||
        va.va_uid != cr->cr_uid) {
        error = EINVAL;
    } else {
        (void)VOP_LEASE(vp, p, cr, LEASE_WRITE);
        va = va_null;
        va.va_size = 0;
        error = VOP_SETATTR(vp, &va, cr, p);
        if (error == 0) {
            p->p_acflag |= ACORE;
            error = p->p_execsw != nullptr && p->p_execsw->es_coredump != nullptr
                        ? p->p_execsw->es_coredump(p, vp, cr) : ENOEXEC;
        }
    }
    (void)VOP_UNLOCK(vp, 0);
    int cerror = vn_close(vp, fmode, cr, p);
    return error != 0 ? error : cerror;
}
