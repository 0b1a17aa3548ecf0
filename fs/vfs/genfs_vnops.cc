// The generic vnode operations shared by every layer's operation table.
//
// Rules:
// - genfs_lock and genfs_unlock sleep in the lock manager with the vnode lock's own priority
//   and message; genfs_revoke sleeps while another revoke cleans the vnode. Process context.
// - genfs_revoke holds VXLOCK on the vnode while it removes the aliases, so that a concurrent
//   revoke waits for it instead of cleaning the same vnode under it.
#include "fs/vfs/genfs.h"

#include "core/kprintf.h"
#include "core/lock.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode.h"
#include "include/sys/errno.h"
#include "include/sys/fcntl.h"
#include "include/sys/poll.h"

int genfs_badop(void*) {
    panic("genfs: bad op");
    return EOPNOTSUPP;                     // reached only where panic returns (hosted tests)
}

int genfs_nullop(void*) { return 0; }
int genfs_einval(void*) { return EINVAL; }
int genfs_eopnotsupp(void*) { return EOPNOTSUPP; }
int genfs_ebadf(void*) { return EBADF; }
int genfs_enoioctl(void*) { return EPASSTHROUGH; }
int genfs_lease_check(void*) { return 0; }
int genfs_mmap(void*) { return 0; }
int genfs_null_putpages(void*) { return 0; }
int genfs_nolock(void*) { return 0; }
int genfs_nounlock(void*) { return 0; }
int genfs_noislocked(void*) { return 0; }

// Releases each vnode argument as the descriptor says the operation would have: a vnode it
// releases and unlocks is put, one it only releases is released, one it only unlocks is
// unlocked. Used by layers that refuse the operation but owe the caller those releases.
int genfs_eopnotsupp_rele(void* args) {
    auto* a = static_cast<vop_generic_args*>(args);
    const vnodeop_desc* desc = a->a_desc;
    const int flags = desc->vdesc_flags;
    for (int i = 0; i < VDESC_MAX_VPS; i++) {
        const int off = desc->vdesc_vp_offsets[i];
        if (off == VDESC_NO_OFFSET) break;
        const bool rele = flags & vdesc_willrele(i), unlock = flags & vdesc_willunlock(i);
        if (!rele && !unlock) continue;
        vnode* vp = *reinterpret_cast<vnode**>(reinterpret_cast<char*>(args) + off);
        if (vp == nullptr) continue;       // e.g. rename's absent target
        if (rele && unlock) vput(vp);
        else if (rele) vrele(vp);
        else (void)VOP_UNLOCK(vp, 0);
    }
    return EOPNOTSUPP;
}

int genfs_poll(void* args) {
    auto* a = static_cast<vop_poll_args*>(args);
    return a->a_events & (POLLIN | POLLOUT | POLLRDNORM);
}

int genfs_seek(void* args) {
    auto* a = static_cast<vop_seek_args*>(args);
    return a->a_newoff < 0 ? EINVAL : 0;
}

int genfs_abortop(void* args) {
    auto* a = static_cast<vop_abortop_args*>(args);
    componentname* cnp = a->a_cnp;
    if ((cnp->cn_flags & (HASBUF | SAVESTART)) == HASBUF) {
        pool_cache_put(&pnbuf_cache, cnp->cn_pnbuf);
        cnp->cn_flags &= ~HASBUF;
    }
    return 0;
}

int genfs_fcntl(void* args) {
    auto* a = static_cast<vop_fcntl_args*>(args);
    return a->a_command == static_cast<uint32_t>(F_SETFL) ? 0 : EOPNOTSUPP;
}

// Process context; may sleep.
int genfs_lock(void* args) {
    auto* a = static_cast<vop_lock_args*>(args);
    assert_may_sleep();
    return lockmgr(a->a_vp->v_vnlock, static_cast<uint32_t>(a->a_flags), nullptr);
}

// Process context.
int genfs_unlock(void* args) {
    auto* a = static_cast<vop_unlock_args*>(args);
    return lockmgr(a->a_vp->v_vnlock, static_cast<uint32_t>(a->a_flags) | LK_RELEASE, nullptr);
}

int genfs_islocked(void* args) {
    auto* a = static_cast<vop_islocked_args*>(args);
    return lock_status(a->a_vp->v_vnlock);
}

// Process context; may sleep. Every other vnode of the same device and type is made dead
// first (the callers always revoke all aliases); then the vnode itself.
int genfs_revoke(void* args) {
    auto* a = static_cast<vop_revoke_args*>(args);
    vnode* vp = a->a_vp;
    assert_may_sleep();
    if (vp->v_flag & VALIASED) {
        if (vp->v_flag & VXLOCK) {
            // Another revoke is cleaning it: its work covers ours.
            vp->v_flag |= VXWANT;
            (void)timed_sleep(vp, PVCLEAN, "vop_revokeall", 0, nullptr);
            return 0;
        }
        vp->v_flag |= VXLOCK;
        while (vp->v_flag & VALIASED) {
            vnode* vq = *vp->v_specinfo()->si_hashchain;
            while (vq != nullptr &&
                   (vq == vp || vq->v_type != vp->v_type || vq->v_rdev() != vp->v_rdev()))
                vq = vq->v_specinfo()->si_specnext;
            if (vq == nullptr) break;      // the mark outlived its aliases; nothing to remove
            vgone(vq);                     // may clear our VALIASED with the last alias
        }
        vp->v_flag &= ~VXLOCK;
    }
    vgonel(vp, curproc);
    return 0;
}

// Process context; may sleep.
int genfs_fsync(void* args) {
    auto* a = static_cast<vop_fsync_args*>(args);
    const int wait = (a->a_flags & FSYNC_WAIT) ? 1 : 0;
    vflushbuf(a->a_vp, wait);
    if (a->a_flags & FSYNC_DATAONLY) return 0;
    return VOP_UPDATE(a->a_vp, nullptr, nullptr, wait);
}
