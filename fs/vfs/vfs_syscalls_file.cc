// The system calls on open files and file attributes: open, the file-handle calls, lseek,
// the positioned vector transfers, access, the stat calls, pathconf, readlink, and the calls
// that change flags, modes, owners, times and sizes of files or flush them.
//
// Rules:
// - Process context at level 0; every call may sleep.
// - The path forms follow a final symbolic link, the l forms do not, the f forms work on the
//   vnode of an open file (getvnode), the fh forms (superuser only) on the vnode a file
//   handle names; every path releases what its look-up, handle or getvnode gave.
// - The vnode is locked only around the operations that need it.
// - A file handle's mount is busy while the file system works on it without a vnode of it
//   held (finding the handle's vnode; fhstatfs's statistics).
#include "fs/vfs/vfs_syscalls.h"

#include "arch/i386/clock.h"
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/file.h"
#include "core/filedesc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/select.h"
#include "core/uio.h"
#include "fs/vfs/lockf.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vfs_vnops.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "include/sys/fcntl.h"
#include "include/sys/filestat.h"

namespace {

constexpr mode_t S_ISUID_BIT = 04000, S_ISGID_BIT = 02000, S_ISTXT_BIT = 01000;
constexpr mode_t ALLPERMS = 07777;         // the permission and set-id bits
constexpr int32_t SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2;   // lseek origins

cred* user_cred(proc* p) { return p->p_cred->pc_ucred; }

// Looks up a user path as p; on success ni_vp holds a reference (locked with LOCKLEAF).
int lookup_user(nameidata* nd, uint32_t flags, uint32_t path, proc* p) {
    NDINIT(nd, LOOKUP, flags, UIO_USERSPACE, reinterpret_cast<const char*>(uintptr_t(path)), p);
    nd->ni_cnd.cn_cred = user_cred(p);
    return namei(nd);
}

// The vnode of a seekable open file, with a use taken: 9 for no descriptor (or one not open
// with `mode`, when given), 29 for a file that is not a vnode or is a FIFO.
int seekable_file(proc* p, int fd, int32_t mode, file** fpp) {
    file* fp = fd_getfile(p->p_fd, fd);
    if (fp == nullptr || (mode != 0 && !(fp->f_flag & mode))) return EBADF;
    if (fp->f_type != DTYPE_VNODE || static_cast<vnode*>(fp->f_data)->v_type == VFIFO) return ESPIPE;
    file_use(fp);
    *fpp = fp;
    return 0;
}

// ---- Attribute changes shared by the path, link and descriptor forms. Each takes an
// unlocked, referenced vnode and leaves it so.

int change_flags(vnode* vp, uint32_t flags, proc* p) {
    (void)VOP_LEASE(vp, p, user_cred(p), LEASE_WRITE);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    vattr va;
    int error = 0;
    // Device nodes keep their flags against all but the superuser.
    if (superuser_check(user_cred(p), &p->p_acflag) != 0) {
        error = VOP_GETATTR(vp, &va, user_cred(p), p);
        if (error == 0 && (va.va_type == VCHR || va.va_type == VBLK)) error = EINVAL;
    }
    if (error == 0) {
        va = va_null;
        va.va_flags = flags;
        error = VOP_SETATTR(vp, &va, user_cred(p), p);
    }
    (void)VOP_UNLOCK(vp, 0);
    return error;
}

int change_mode(vnode* vp, int32_t mode, proc* p) {
    (void)VOP_LEASE(vp, p, user_cred(p), LEASE_WRITE);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    vattr va = va_null;
    va.va_mode = static_cast<mode_t>(mode & ALLPERMS);
    int error = VOP_SETATTR(vp, &va, user_cred(p), p);
    (void)VOP_UNLOCK(vp, 0);
    return error;
}


// `posix`: a caller other than the superuser loses both set-id bits; otherwise a new owner
// clears set-user-id and a new group set-group-id, for everybody.
int change_owner(vnode* vp, uid_t uid, gid_t gid, proc* p, bool posix) {
    (void)VOP_LEASE(vp, p, user_cred(p), LEASE_WRITE);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    vattr va;
    int error = VOP_GETATTR(vp, &va, user_cred(p), p);
    if (error == 0) {
        mode_t mode = va.va_mode, newmode = mode;
        if (posix) {
            if (superuser_check(user_cred(p), &p->p_acflag) != 0) newmode &= ~(S_ISUID_BIT | S_ISGID_BIT);
        } else {
            if (uid != static_cast<uid_t>(VNOVAL)) newmode &= ~S_ISUID_BIT;
            if (gid != static_cast<gid_t>(VNOVAL)) newmode &= ~S_ISGID_BIT;
        }
        va = va_null;
        va.va_uid = uid;
        va.va_gid = gid;
        if (newmode != mode) va.va_mode = newmode;
        error = VOP_SETATTR(vp, &va, user_cred(p), p);
    }
    (void)VOP_UNLOCK(vp, 0);
    return error;
}

// `tptr`: two user time values {seconds, microseconds}, or none for "now". Microseconds
// outside 0..999999 give 22 (scaled to nanoseconds they would overflow or name another
// second).
int change_utimes(vnode* vp, uint32_t tptr, proc* p) {
    timeval tv[2];
    vattr va = va_null;
    if (tptr == 0) {
        clock_microtime(&tv[0]);
        tv[1] = tv[0];
        va.va_vaflags |= VA_UTIMES_NULL;
    } else if (int error = copy_from_user(reinterpret_cast<void*>(uintptr_t(tptr)), tv, sizeof tv);
               error != 0) {
        return error;
    } else if (uint32_t(tv[0].tv_usec) > 999999 || uint32_t(tv[1].tv_usec) > 999999) {
        return EINVAL;
    }
    (void)VOP_LEASE(vp, p, user_cred(p), LEASE_WRITE);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    va.va_atime = timespec{tv[0].tv_sec, tv[0].tv_usec * 1000};
    va.va_mtime = timespec{tv[1].tv_sec, tv[1].tv_usec * 1000};
    int error = VOP_SETATTR(vp, &va, user_cred(p), p);
    (void)VOP_UNLOCK(vp, 0);
    return error;
}

// Runs `change` on the vnode a path names (following a final link when `flags` says so).
template <class Change>
int on_path(proc* p, uint32_t path, uint32_t flags, Change change) {
    nameidata nd;
    if (int error = lookup_user(&nd, flags, path, p); error != 0) return error;
    int error = change(nd.ni_vp);
    vrele(nd.ni_vp);
    return error;
}

// Runs `change` on the vnode of an open file.
template <class Change>
int on_descriptor(proc* p, int fd, Change change) {
    file* fp;
    if (int error = getvnode(p->p_fd, fd, &fp); error != 0) return error;
    int error = change(static_cast<vnode*>(fp->f_data));
    file_unuse(fp, p);
    return error;
}

// Positioned vector transfers: the file offset is neither used nor moved.
int positioned_vector(proc* p, const sys_preadv_args* uap, int32_t mode, int32_t* retval) {
    file* fp;
    if (int error = seekable_file(p, uap->fd, mode, &fp); error != 0) return error;
    off_t offset = uap->offset;
    if (int error = VOP_SEEK(static_cast<vnode*>(fp->f_data), fp->f_offset, offset, fp->f_cred);
        error != 0) {
        file_unuse(fp, p);
        return error;
    }
    return mode == FREAD ? file_do_readv(p, uap->fd, fp, uap->iovp, uap->iovcnt, &offset, 0, retval)
                         : file_do_writev(p, uap->fd, fp, uap->iovp, uap->iovcnt, &offset, 0, retval);
}

int stat_path(proc* p, uint32_t path, uint32_t ub, uint32_t follow) {
    nameidata nd;
    if (int error = lookup_user(&nd, follow | LOCKLEAF, path, p); error != 0) return error;
    stat sb;
    int error = vn_stat(nd.ni_vp, &sb, p);
    vput(nd.ni_vp);
    if (error != 0) return error;
    return copy_to_user(&sb, reinterpret_cast<void*>(uintptr_t(ub)), sizeof sb);
}

// Sets the size of a locked vnode that is not a directory and not running, as `cr`.
int set_size(vnode* vp, off_t length, cred* cr, proc* p) {
    if (vp->v_type == VDIR) return EISDIR;
    if (int error = vn_writechk(vp); error != 0) return error;
    vattr va = va_null;
    va.va_size = static_cast<uint64_t>(length);
    return VOP_SETATTR(vp, &va, cr, p);
}

// The vnode a user file handle names (locked, referenced): 70 for a handle of no mounted
// file system. Nothing but a busy mount keeps it while the file system turns the handle
// into a vnode (which may sleep), so it is busy meanwhile; with `mpp` it stays busy for the
// caller, who ends that with vfs_unbusy.
int handle_vnode(uint32_t ufh, vnode** vpp, mount** mpp = nullptr) {
    fhandle fh;
    if (int error = copy_from_user(reinterpret_cast<void*>(uintptr_t(ufh)), &fh, sizeof fh); error != 0)
        return error;
    // The file system reads only the length it wrote; a longer one is no handle of its.
    if (fh.fh_fid.fid_len > sizeof(fid)) return ESTALE;
    mount* mp = vfs_getvfs(&fh.fh_fsid);
    if (mp == nullptr || vfs_busy(mp, 0, nullptr) != 0) return ESTALE;
    int error = mp->mnt_op->vfs_fhtovp(mp, &fh.fh_fid, vpp);
    if (error == 0 && mpp != nullptr) *mpp = mp;
    else vfs_unbusy(mp);
    return error;
}

// Completes an open of the locked vnode vp into the larval file fp: the file's
// fields, the whole-file lock O_EXLOCK or O_SHLOCK ask for, and the vnode unlocked. On
// failure the vnode is closed and released; the caller frees the file and the slot.
int finish_open(proc* p, file* fp, vnode* vp, int32_t flags) {
    fp->f_flag = flags & FMASK;
    fp->f_type = DTYPE_VNODE;
    fp->f_ops = &vnode_fileops;
    fp->f_data = vp;
    if (flags & (O_EXLOCK | O_SHLOCK)) {
        flock lf{.l_start = 0, .l_len = 0, .l_pid = 0,
                 .l_type = (flags & O_EXLOCK) ? F_WRLCK : F_RDLCK, .l_whence = 0};
        int type = F_FLOCK | ((flags & FNONBLOCK) ? 0 : F_WAIT);
        (void)VOP_UNLOCK(vp, 0);
        if (int error = VOP_ADVLOCK(vp, fp, F_SETLK, &lf, type); error != 0) {
            (void)vn_close(vp, fp->f_flag, fp->f_cred, p);
            return error;
        }
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        fp->f_flag |= FHASLOCK;
    }
    (void)VOP_UNLOCK(vp, 0);
    fp->f_iflags &= ~FIF_LARVAL;
    file_unuse(fp, p);
    return 0;
}

int fsync_descriptor(proc* p, int fd, int flags) {
    file* fp;
    if (int error = getvnode(p->p_fd, fd, &fp); error != 0) return error;
    auto* vp = static_cast<vnode*>(fp->f_data);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_FSYNC(vp, fp->f_cred, flags, 0, 0, p);
    (void)VOP_UNLOCK(vp, 0);
    file_unuse(fp, p);
    return error;
}

}  // namespace

// Process context; may sleep.
int sys_open(proc* p, const sys_open_args* uap, int32_t* retval) {
    filedesc* fdp = p->p_fd;
    int32_t flags = open_mode_from_flags(uap->flags);
    if ((flags & (FREAD | FWRITE)) == 0) return EINVAL;
    file* fp;
    int indx;
    if (int error = file_alloc(p, &fp, &indx); error != 0) return error;
    // A new file never gets the sticky bit.
    int cmode = ((uap->mode & ~p->p_cwdi->cwdi_cmask) & ALLPERMS) & ~S_ISTXT_BIT;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_USERSPACE, reinterpret_cast<const char*>(uintptr_t(uap->path)), p);
    nd.ni_cnd.cn_cred = user_cred(p);
    p->p_dupfd = -indx - 1;                // the descriptor device stores what to duplicate
    if (int error = vn_open(&nd, flags, cmode); error != 0) {
        file_unuse(fp, p);
        if ((error == ENODEV || error == ENXIO) && p->p_dupfd >= 0) {
            int dfd = p->p_dupfd;
            p->p_dupfd = 0;
            error = fd_dup_on_open(p, indx, dfd, flags, error);
            if (error == 0) {
                file_free(fp);
                *retval = indx;
                return 0;
            }
        }
        p->p_dupfd = 0;
        if (error == ERESTART) error = EINTR;
        fd_slot_free(fdp, indx);
        file_free(fp);
        return error;
    }
    p->p_dupfd = 0;
    if (int error = finish_open(p, fp, nd.ni_vp, flags); error != 0) {
        file_unuse(fp, p);
        fd_slot_free(fdp, indx);
        file_free(fp);
        return error;
    }
    *retval = indx;
    return 0;
}

// Process context; may sleep. Superuser only.
int sys_getfh(proc* p, const sys_getfh_args* uap, int32_t*) {
    if (int error = superuser_check(user_cred(p), &p->p_acflag); error != 0) return error;
    nameidata nd;
    if (int error = lookup_user(&nd, FOLLOW | LOCKLEAF, uap->path, p); error != 0) return error;
    vnode* vp = nd.ni_vp;
    fhandle fh{};
    int error = EINVAL;                    // a device's own vnode: no file system to name it
    if (mount* mp = vp->v_mount; mp != nullptr) {
        fh.fh_fsid = mp->mnt_stat.f_fsid;
        error = mp->mnt_op->vfs_vptofh(vp, &fh.fh_fid);
    }
    vput(vp);
    if (error != 0) return error;
    return copy_to_user(&fh, reinterpret_cast<void*>(uintptr_t(uap->fhp)), sizeof fh);
}

// Process context; may sleep. Superuser only; opens like sys_open, never creating.
int sys_fhopen(proc* p, const sys_fhopen_args* uap, int32_t* retval) {
    if (int error = superuser_check(user_cred(p), &p->p_acflag); error != 0) return error;
    int32_t flags = open_mode_from_flags(uap->flags);
    if ((flags & (FREAD | FWRITE)) == 0 || (flags & O_CREAT)) return EINVAL;
    file* fp;
    int indx;
    if (int error = file_alloc(p, &fp, &indx); error != 0) return error;
    vnode* vp = nullptr;
    int error = handle_vnode(uap->fhp, &vp);
    if (error == 0) {
        error = vn_open_vnode(vp, flags, user_cred(p), p);
        if (error != 0) vput(vp);
    }
    if (error == 0) error = finish_open(p, fp, vp, flags);
    if (error != 0) {
        file_unuse(fp, p);
        fd_slot_free(p->p_fd, indx);
        file_free(fp);
        return error;
    }
    *retval = indx;
    return 0;
}

// Process context; may sleep. Superuser only.
int sys_fhstat(proc* p, const sys_fhstat_args* uap, int32_t*) {
    if (int error = superuser_check(user_cred(p), &p->p_acflag); error != 0) return error;
    vnode* vp;
    if (int error = handle_vnode(uap->fhp, &vp); error != 0) return error;
    stat sb;
    int error = vn_stat(vp, &sb, p);
    vput(vp);
    if (error != 0) return error;
    return copy_to_user(&sb, reinterpret_cast<void*>(uintptr_t(uap->buf)), sizeof sb);
}

// Process context; may sleep. Superuser only.
int sys_fhstatfs(proc* p, const sys_fhstat_args* uap, int32_t*) {
    if (int error = superuser_check(user_cred(p), &p->p_acflag); error != 0) return error;
    vnode* vp;
    mount* mp;
    if (int error = handle_vnode(uap->fhp, &vp, &mp); error != 0) return error;
    vput(vp);
    // The mount stays busy until its statistics are read: the vnode no longer holds it.
    statfs sb;
    int error = mp->mnt_op->vfs_statfs(mp, &sb, p);
    sb.f_flags = static_cast<int32_t>(mp->mnt_flag & MNT_VISFLAGMASK);
    sb.f_oflags = static_cast<uint16_t>(mp->mnt_flag & 0xffff);
    vfs_unbusy(mp);
    if (error != 0) return error;
    return copy_to_user(&sb, reinterpret_cast<void*>(uintptr_t(uap->buf)), sizeof sb);
}

// Process context; may sleep. The new offset goes back in both result words.
int sys_lseek(proc* p, const sys_lseek_args* uap, int32_t* retval) {
    file* fp;
    if (int error = seekable_file(p, uap->fd, 0, &fp); error != 0) return error;
    auto* vp = static_cast<vnode*>(fp->f_data);
    off_t newoff;
    int error = 0;
    switch (uap->whence) {
    case SEEK_SET:
        newoff = uap->offset;
        break;
    case SEEK_CUR:
        // A sum past the largest offset is no offset at all.
        if (__builtin_add_overflow(fp->f_offset, uap->offset, &newoff)) error = EINVAL;
        break;
    case SEEK_END: {
        vattr va;
        error = VOP_GETATTR(vp, &va, user_cred(p), p);
        if (error == 0 && (va.va_size > static_cast<uint64_t>(INT64_MAX) ||
                           __builtin_add_overflow(static_cast<off_t>(va.va_size), uap->offset, &newoff)))
            error = EINVAL;
        break;
    }
    default:
        error = EINVAL;
        break;
    }
    if (error == 0) error = VOP_SEEK(vp, fp->f_offset, newoff, fp->f_cred);
    if (error == 0) {
        fp->f_offset = newoff;
        retval[0] = static_cast<int32_t>(static_cast<uint64_t>(newoff));
        retval[1] = static_cast<int32_t>(static_cast<uint64_t>(newoff) >> 32);
    }
    file_unuse(fp, p);
    return error;
}

int sys_preadv(proc* p, const sys_preadv_args* uap, int32_t* retval) {
    return positioned_vector(p, uap, FREAD, retval);
}
int sys_pwritev(proc* p, const sys_preadv_args* uap, int32_t* retval) {
    return positioned_vector(p, uap, FWRITE, retval);
}

// Process context; may sleep. The real ids decide, as a set-id program's user would be judged.
int sys_access(proc* p, const sys_access_args* uap, int32_t*) {
    cred* cr = cred_duplicate(user_cred(p));
    cr->cr_uid = p->p_cred->p_ruid;
    cr->cr_gid = p->p_cred->p_rgid;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_USERSPACE, reinterpret_cast<const char*>(uintptr_t(uap->path)), p);
    nd.ni_cnd.cn_cred = cr;
    int error = namei(&nd);
    if (error == 0) {
        vnode* vp = nd.ni_vp;
        int mode = uap->mode & (VREAD | VWRITE | VEXEC);
        if (mode != 0) {
            error = VOP_ACCESS(vp, mode, cr, p);
            if (error == 0 && (mode & VWRITE)) error = vn_writechk(vp);
        }
        vput(vp);
    }
    cred_release(cr);
    return error;
}

int sys_stat(proc* p, const sys_stat_args* uap, int32_t*) { return stat_path(p, uap->path, uap->ub, FOLLOW); }
int sys_lstat(proc* p, const sys_stat_args* uap, int32_t*) { return stat_path(p, uap->path, uap->ub, NOFOLLOW); }

// Process context; may sleep.
int sys_pathconf(proc* p, const sys_pathconf_args* uap, int32_t* retval) {
    nameidata nd;
    if (int error = lookup_user(&nd, FOLLOW | LOCKLEAF, uap->path, p); error != 0) return error;
    int error = VOP_PATHCONF(nd.ni_vp, uap->name, retval);
    vput(nd.ni_vp);
    return error;
}

// Process context; may sleep. The result is the number of bytes placed (no NUL is added).
int sys_readlink(proc* p, const sys_readlink_args* uap, int32_t* retval) {
    if (uap->count > 0x7fffffffu) return EINVAL;   // no transfer is that long
    nameidata nd;
    if (int error = lookup_user(&nd, NOFOLLOW | LOCKLEAF, uap->path, p); error != 0) return error;
    vnode* vp = nd.ni_vp;
    int error = 0;
    if (vp->v_type != VLNK) error = EINVAL;
    else if (vp->v_mount->mnt_flag & MNT_SYMPERM) error = VOP_ACCESS(vp, VREAD, user_cred(p), p);
    if (error == 0) {
        iovec iov{reinterpret_cast<void*>(uintptr_t(uap->buf)), uap->count};
        uio u{.uio_iov = &iov, .uio_iovcnt = 1, .uio_offset = 0, .uio_resid = uap->count,
              .uio_segflg = UIO_USERSPACE, .uio_rw = UIO_READ, .uio_procp = p};
        error = VOP_READLINK(vp, &u, user_cred(p));
        *retval = static_cast<int32_t>(uap->count - u.uio_resid);
    }
    vput(vp);
    return error;
}

int sys_chflags(proc* p, const sys_path_word_args* uap, int32_t*) {
    return on_path(p, uap->path, FOLLOW, [&](vnode* vp) { return change_flags(vp, uap->value, p); });
}
int sys_lchflags(proc* p, const sys_path_word_args* uap, int32_t*) {
    return on_path(p, uap->path, NOFOLLOW, [&](vnode* vp) { return change_flags(vp, uap->value, p); });
}
int sys_fchflags(proc* p, const sys_fd_word_args* uap, int32_t*) {
    return on_descriptor(p, uap->fd, [&](vnode* vp) { return change_flags(vp, uap->value, p); });
}

int sys_chmod(proc* p, const sys_path_word_args* uap, int32_t*) {
    return on_path(p, uap->path, FOLLOW, [&](vnode* vp) { return change_mode(vp, int32_t(uap->value), p); });
}
int sys_lchmod(proc* p, const sys_path_word_args* uap, int32_t*) {
    return on_path(p, uap->path, NOFOLLOW, [&](vnode* vp) { return change_mode(vp, int32_t(uap->value), p); });
}
int sys_fchmod(proc* p, const sys_fd_word_args* uap, int32_t*) {
    return on_descriptor(p, uap->fd, [&](vnode* vp) { return change_mode(vp, int32_t(uap->value), p); });
}

int sys_chown(proc* p, const sys_chown_args* uap, int32_t*) {
    return on_path(p, uap->path, FOLLOW, [&](vnode* vp) { return change_owner(vp, uap->uid, uap->gid, p, false); });
}
int sys_lchown(proc* p, const sys_chown_args* uap, int32_t*) {
    return on_path(p, uap->path, NOFOLLOW, [&](vnode* vp) { return change_owner(vp, uap->uid, uap->gid, p, false); });
}
int sys_fchown(proc* p, const sys_fchown_args* uap, int32_t*) {
    return on_descriptor(p, uap->fd, [&](vnode* vp) { return change_owner(vp, uap->uid, uap->gid, p, false); });
}
int sys_posix_chown(proc* p, const sys_chown_args* uap, int32_t*) {
    return on_path(p, uap->path, FOLLOW, [&](vnode* vp) { return change_owner(vp, uap->uid, uap->gid, p, true); });
}
int sys_posix_lchown(proc* p, const sys_chown_args* uap, int32_t*) {
    return on_path(p, uap->path, NOFOLLOW, [&](vnode* vp) { return change_owner(vp, uap->uid, uap->gid, p, true); });
}
int sys_posix_fchown(proc* p, const sys_fchown_args* uap, int32_t*) {
    return on_descriptor(p, uap->fd, [&](vnode* vp) { return change_owner(vp, uap->uid, uap->gid, p, true); });
}

int sys_utimes(proc* p, const sys_path_word_args* uap, int32_t*) {
    return on_path(p, uap->path, FOLLOW, [&](vnode* vp) { return change_utimes(vp, uap->value, p); });
}
int sys_lutimes(proc* p, const sys_path_word_args* uap, int32_t*) {
    return on_path(p, uap->path, NOFOLLOW, [&](vnode* vp) { return change_utimes(vp, uap->value, p); });
}
int sys_futimes(proc* p, const sys_fd_word_args* uap, int32_t*) {
    return on_descriptor(p, uap->fd, [&](vnode* vp) { return change_utimes(vp, uap->value, p); });
}

// Process context; may sleep. Needs write access as the caller.
int sys_truncate(proc* p, const sys_truncate_args* uap, int32_t*) {
    if (uap->length < 0) return EINVAL;    // no file has a negative size
    return on_path(p, uap->path, FOLLOW, [&](vnode* vp) {
        (void)VOP_LEASE(vp, p, user_cred(p), LEASE_WRITE);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        int error = vp->v_type == VDIR ? EISDIR : VOP_ACCESS(vp, VWRITE, user_cred(p), p);
        if (error == 0) error = set_size(vp, uap->length, user_cred(p), p);
        (void)VOP_UNLOCK(vp, 0);
        return error;
    });
}

// Process context; may sleep. The open file's mode decides, not the file's permissions now.
int sys_ftruncate(proc* p, const sys_ftruncate_args* uap, int32_t*) {
    if (uap->length < 0) return EINVAL;
    file* fp;
    if (int error = getvnode(p->p_fd, uap->fd, &fp); error != 0) return error;
    int error = EINVAL;
    if (fp->f_flag & FWRITE) {
        auto* vp = static_cast<vnode*>(fp->f_data);
        (void)VOP_LEASE(vp, p, user_cred(p), LEASE_WRITE);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        error = set_size(vp, uap->length, fp->f_cred, p);
        (void)VOP_UNLOCK(vp, 0);
    }
    file_unuse(fp, p);
    return error;
}

int sys_fsync(proc* p, const sys_fd_args* uap, int32_t*) { return fsync_descriptor(p, uap->fd, FSYNC_WAIT); }
int sys_fdatasync(proc* p, const sys_fd_args* uap, int32_t*) {
    return fsync_descriptor(p, uap->fd, FSYNC_WAIT | FSYNC_DATAONLY);
}
