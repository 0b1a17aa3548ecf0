// The vnode file operations: the fileops table through which the descriptor layer reads,
// writes, controls, polls, stats and closes a vnode-backed file; the close that undoes an
// open; directory reads; and the checks and accounting around program text. Opening by path
// is vfs_vnopen.cc's, kernel transfers vfs_rdwr.cc's and the lock entry vfs_vnlock.cc's.
//
// Rules:
// - Process context only: every routine may sleep in the vnode lock or the file system.
// - A vnode unlocked in the middle of an operation (a directory read that crosses to a
//   covered directory) may have been revoked when it is locked again; the dead layer then
//   answers the rest.
#include "fs/vfs/vfs_vnops.h"

#include "core/cred.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "include/sys/errno.h"
#include "include/sys/fcntl.h"
#include "include/sys/filestat.h"
#include "include/sys/ioctl.h"
#include "include/sys/ttycom.h"
#include "vm/uvm_page.h"

namespace {
cred* proc_cred_of(proc* p) { return p->p_cred->pc_ucred; }
}  // namespace

int vn_writechk(vnode* vp) { return (vp->v_flag & VTEXT) ? ETXTBSY : 0; }

void vn_markexec(vnode* vp) {
    if (vp->v_flag & VEXECMAP) return;
    uvmexp.file_pages -= vp->v_uobj.uo_npages;
    uvmexp.exec_pages += vp->v_uobj.uo_npages;
    vp->v_flag |= VEXECMAP;
}

int vn_close(vnode* vp, int flags, cred* cr, proc* p) {
    assert_may_sleep();
    if ((flags & FWRITE) && vp->v_writecount > 0) --vp->v_writecount;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_CLOSE(vp, flags, cr, p);
    vput(vp);
    return error;
}

int vn_readdir(file* fp, char* buf, int segflg, uint32_t count, int* done, proc* p,
               off_t** cookies, int* ncookies) {
    assert_may_sleep();
    for (;;) {
        vnode* vp = static_cast<vnode*>(fp->f_data);
        if (vp->v_type != VDIR) return EINVAL;
        iovec iov{buf, count};
        uio u{&iov, 1, fp->f_offset, count, segflg, UIO_READ, p};
        int eof = 0;
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        int error = VOP_READDIR(vp, &u, fp->f_cred, &eof, cookies, ncookies);
        fp->f_offset = u.uio_offset;
        (void)VOP_UNLOCK(vp, 0);
        if (error != 0) return error;
        // An empty union-mounted root goes on in the directory it covers, from its start.
        vnode* covered = (vp->v_flag & VROOT) && vp->v_mount != nullptr &&
                                 (vp->v_mount->mnt_flag & MNT_UNION)
                             ? vp->v_mount->mnt_vnodecovered
                             : nullptr;
        if (u.uio_resid == count && covered != nullptr) {
            vref(covered);
            fp->f_data = covered;
            fp->f_offset = 0;
            vrele(vp);
            continue;
        }
        *done = static_cast<int>(count - u.uio_resid);
        return 0;
    }
}

int vn_stat(vnode* vp, stat* sb, proc* p) {
    vattr va;
    if (int error = VOP_GETATTR(vp, &va, proc_cred_of(p), p); error != 0) return error;
    uint32_t type_bits;
    switch (vp->v_type) {
    case VREG: type_bits = S_IFREG; break;
    case VDIR: type_bits = S_IFDIR; break;
    case VBLK: type_bits = S_IFBLK; break;
    case VCHR: type_bits = S_IFCHR; break;
    case VLNK: type_bits = S_IFLNK; break;
    case VSOCK: type_bits = S_IFSOCK; break;
    case VFIFO: type_bits = S_IFIFO; break;
    default: return EBADF;
    }
    *sb = {};
    sb->st_dev = static_cast<uint32_t>(va.va_fsid);
    sb->st_ino = va.va_fileid;
    sb->st_mode = (va.va_mode & ~S_IFMT) | type_bits;   // the type is the vnode's alone
    sb->st_nlink = va.va_nlink;
    sb->st_uid = va.va_uid;
    sb->st_gid = va.va_gid;
    sb->st_rdev = va.va_rdev;
    sb->st_size = static_cast<int64_t>(va.va_size);
    sb->st_atim = {va.va_atime.tv_sec, va.va_atime.tv_nsec};
    sb->st_mtim = {va.va_mtime.tv_sec, va.va_mtime.tv_nsec};
    sb->st_ctim = {va.va_ctime.tv_sec, va.va_ctime.tv_nsec};
    sb->st_blksize = static_cast<uint32_t>(va.va_blocksize);
    sb->st_flags = va.va_flags;
    sb->st_gen = 0;
    sb->st_blocks = static_cast<int64_t>(va.va_bytes / DEV_BSIZE);
    return 0;
}

int vn_read(file* fp, off_t* offset, uio* uio, cred* cr, int flags) {
    vnode* vp = static_cast<vnode*>(fp->f_data);
    int ioflag = 0;
    if (fp->f_flag & FNONBLOCK) ioflag |= IO_NDELAY;
    if ((fp->f_flag & (FFSYNC | FRSYNC)) == (FFSYNC | FRSYNC)) ioflag |= IO_SYNC;
    if (fp->f_flag & FALTIO) ioflag |= IO_ALTSEMANTICS;
    (void)VOP_LEASE(vp, uio->uio_procp, cr, LEASE_READ);
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    uio->uio_offset = *offset;
    uint32_t count = uio->uio_resid;
    int error = VOP_READ(vp, uio, ioflag, cr);
    if (flags & FOF_UPDATE_OFFSET) *offset += count - uio->uio_resid;
    (void)VOP_UNLOCK(vp, 0);
    return error;
}

int vn_write(file* fp, off_t* offset, uio* uio, cred* cr, int flags) {
    vnode* vp = static_cast<vnode*>(fp->f_data);
    int ioflag = IO_UNIT;
    if (vp->v_type == VREG && (fp->f_flag & O_APPEND)) ioflag |= IO_APPEND;
    if (fp->f_flag & FNONBLOCK) ioflag |= IO_NDELAY;
    if ((fp->f_flag & FFSYNC) ||
        (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_SYNCHRONOUS)))
        ioflag |= IO_SYNC;
    else if (fp->f_flag & FDSYNC)
        ioflag |= IO_DSYNC;
    if (fp->f_flag & FALTIO) ioflag |= IO_ALTSEMANTICS;
    (void)VOP_LEASE(vp, uio->uio_procp, cr, LEASE_WRITE);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    uio->uio_offset = *offset;
    uint32_t count = uio->uio_resid;
    int error = VOP_WRITE(vp, uio, ioflag, cr);
    if (flags & FOF_UPDATE_OFFSET) {
        if (ioflag & IO_APPEND)
            *offset = uio->uio_offset;     // wherever the end of the file was
        else
            *offset += count - uio->uio_resid;
    }
    (void)VOP_UNLOCK(vp, 0);
    return error;
}

int vn_ioctl(file* fp, uint32_t com, void* data, proc* p) {
    vnode* vp = static_cast<vnode*>(fp->f_data);
    switch (vp->v_type) {
    case VREG:
    case VDIR: {
        if (com == FIONREAD) {
            vattr va;
            if (int error = VOP_GETATTR(vp, &va, proc_cred_of(p), p); error != 0) return error;
            // An offset past the end has nothing to read; a count beyond an int is cut.
            int64_t left = static_cast<int64_t>(va.va_size) - fp->f_offset;
            if (left < 0 || va.va_size > uint64_t(INT64_MAX)) left = 0;
            if (left > INT32_MAX) left = INT32_MAX;
            *static_cast<int32_t*>(data) = static_cast<int32_t>(left);
            return 0;
        }
        if (com == FIONBIO || com == FIOASYNC) return 0;
        return EPASSTHROUGH;
    }
    case VFIFO:
    case VCHR:
    case VBLK: {
        int error = VOP_IOCTL(vp, com, data, fp->f_flag, proc_cred_of(p), p);
        if (error == 0 && com == TTY_SET_CONTROLLING && p->p_pgrp != nullptr) {
            session* sp = p->p_pgrp->pg_session;
            vref(vp);                      // before the old one goes: it may be this one
            if (sp->s_ttyvp != nullptr) vrele(sp->s_ttyvp);
            sp->s_ttyvp = vp;
        }
        return error;
    }
    default:
        return EPASSTHROUGH;
    }
}

int vn_fcntl(file* fp, uint32_t com, void* data, proc* p) {
    vnode* vp = static_cast<vnode*>(fp->f_data);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_FCNTL(vp, com, data, fp->f_flag, proc_cred_of(p), p);
    (void)VOP_UNLOCK(vp, 0);
    return error;
}

int vn_poll(file* fp, int events, proc* p) {
    return VOP_POLL(static_cast<vnode*>(fp->f_data), events, p);
}

int vn_statfile(file* fp, stat* sb, proc* p) {
    return vn_stat(static_cast<vnode*>(fp->f_data), sb, p);
}

int vn_closefile(file* fp, proc* p) {
    return vn_close(static_cast<vnode*>(fp->f_data), fp->f_flag, fp->f_cred, p);
}

constinit const fileops vnode_fileops = {
    .fo_read = vn_read, .fo_write = vn_write, .fo_ioctl = vn_ioctl, .fo_fcntl = vn_fcntl,
    .fo_poll = vn_poll, .fo_stat = vn_statfile, .fo_close = vn_closefile,
};

uint32_t vn_setrecurse(vnode* vp) {
    uint32_t was = static_cast<uint32_t>(vp->v_vnlock->lk_flags) & LK_CANRECURSE;
    vp->v_vnlock->lk_flags |= static_cast<int>(LK_CANRECURSE);
    return was;
}

void vn_restorerecurse(vnode* vp, uint32_t flags) {
    vp->v_vnlock->lk_flags = static_cast<int>(
        (static_cast<uint32_t>(vp->v_vnlock->lk_flags) & ~LK_CANRECURSE) | (flags & LK_CANRECURSE));
}
