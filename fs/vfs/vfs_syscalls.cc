// The name-space system calls: mount, unmount, sync, quotactl, the statfs calls, chdir,
// fchdir, chroot, fchroot, mknod, mkfifo, link, symlink, undelete, unlink, the rename calls,
// mkdir, rmdir, getdents, umask and revoke, with getvnode and the directory helpers.
//
// Rules:
// - Process context at level 0; every call may sleep.
// - A mount is used across a sleep only while something keeps it from going away: a busy
//   mount (vfs_busy) or a referenced vnode on it, checked again after the sleep.
// - Every error path aborts the look-ups it started (VOP_ABORTOP returns the path buffer)
//   and releases each vnode the way the look-up returned it.
// - Renames run one at a time (rename_lock, from the first look-up to the file system's
//   rename).
#include "fs/vfs/vfs_syscalls.h"

#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/file.h"
#include "core/filedesc.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/syncer.h"
#include "fs/vfs/vfs_vnops.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

namespace {

void* uptr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }
cred* ucred(proc* p) { return p->p_cred->pc_ucred; }
int su(proc* p) { return superuser_check(ucred(p), &p->p_acflag); }

// A look-up of a user path with the caller's credential.
void nd_user(nameidata* nd, uint32_t op, uint32_t flags, uint32_t path, proc* p) {
    NDINIT(nd, op, flags, UIO_USERSPACE, static_cast<const char*>(uptr(path)), p);
    nd->ni_cnd.cn_cred = ucred(p);
}

// Ends a CREATE or DELETE look-up (LOCKPARENT) without using it. `leaf_locked`: the found
// vnode came back locked (LOCKLEAF).
void nd_abort(nameidata* nd, bool leaf_locked) {
    VOP_ABORTOP(nd->ni_dvp, &nd->ni_cnd);
    if (nd->ni_dvp == nd->ni_vp) vrele(nd->ni_dvp);
    else vput(nd->ni_dvp);
    if (nd->ni_vp != nullptr) {
        if (leaf_locked) vput(nd->ni_vp);
        else vrele(nd->ni_vp);
    }
}

uint16_t cmask(proc* p) { return p->p_cwdi->cwdi_cmask; }

// Copies the mount's statistics to the user with its visible flags.
int statfs_out(mount* mp, uint32_t ubuf) {
    statfs* sp = &mp->mnt_stat;
    sp->f_flags = static_cast<int32_t>(mp->mnt_flag & MNT_VISFLAGMASK);
    sp->f_oflags = static_cast<uint16_t>(sp->f_flags & 0xffff);
    return copy_to_user(sp, uptr(ubuf), sizeof(statfs));
}

// The mount part of sys_mount once the vnode is locked: an update of the mount whose root
// vp is, or a new mount on the directory vp. `kept`: vp now belongs to the new mount (as its
// covered vnode, unlocked); otherwise the caller releases it.
int mount_on(proc* p, vnode* vp, const sys_mount_args* uap, nameidata* nd, bool& kept) {
    cred* cr = ucred(p);
    uint32_t flags = static_cast<uint32_t>(uap->flags);
    int error;
    mount* mp;
    uint32_t saved = 0;
    bool update = flags & MNT_UPDATE;
    if (update) {
        mp = vp->v_mount;
        if (!(vp->v_flag & VROOT) || mp == nullptr) return EINVAL;
        saved = mp->mnt_flag;
        if ((flags & MNT_RELOAD) && !(mp->mnt_flag & MNT_RDONLY)) return EOPNOTSUPP;
        if (securelevel >= 2 && flags != (mp->mnt_flag | MNT_RDONLY | MNT_RELOAD | MNT_FORCE | MNT_UPDATE))
            return EPERM;
        // A refused request leaves the mount's flags as they were.
        if (mp->mnt_stat.f_owner != cr->cr_uid && (error = su(p)) != 0) return error;
        if (cr->cr_uid != 0) {
            if (flags & MNT_EXPORTED) return EPERM;
            flags |= MNT_NOSUID | MNT_NODEV;
            if (saved & MNT_NOEXEC) flags |= MNT_NOEXEC;
        }
        if (vfs_busy(mp, LK_NOWAIT, nullptr) != 0) return EPERM;
        mp->mnt_flag |= flags & (MNT_UPDATE | MNT_RELOAD | MNT_FORCE);
    } else {
        if (securelevel >= 2) return EPERM;
        vattr va;
        if ((error = VOP_GETATTR(vp, &va, cr, p)) != 0) return error;
        if (va.va_uid != cr->cr_uid && (error = su(p)) != 0) return error;
        if (cr->cr_uid != 0) {
            if (flags & MNT_EXPORTED) return EPERM;
            flags |= MNT_NOSUID | MNT_NODEV;
            if (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_NOEXEC)) flags |= MNT_NOEXEC;
        }
        if ((error = vinvalbuf(vp, V_SAVE, cr, p, 0, 0)) != 0) return error;
        if (vp->v_type != VDIR) return ENOTDIR;
        char fstypename[MFSNAMELEN];
        size_t done;
        if ((error = copy_string_from_user(uptr(uap->type), fstypename, MFSNAMELEN, &done)) != 0)
            return error;
        vfsops* vfsp = vfs_getopsbyname(fstypename);
        if (vfsp == nullptr) return ENODEV;
        if (vp->v_mountedhere() != nullptr) return EBUSY;
        mp = static_cast<mount*>(malloc(sizeof(mount), M_MOUNT, M_ZERO));
        lock_init(&mp->mnt_lock, PVFS, "vfslock", 0, 0);
        (void)vfs_busy(mp, LK_NOWAIT, nullptr);
        mp->mnt_op = vfsp;
        ++vfsp->vfs_refcount;
        mp->mnt_vnodelist.init();
        mp->mnt_vnodecovered = vp;
        mp->mnt_stat.f_owner = cr->cr_uid;
    }

    if (flags & MNT_RDONLY) mp->mnt_flag |= MNT_RDONLY;
    else if (mp->mnt_flag & MNT_RDONLY) mp->mnt_flag |= MNT_WANTRDWR;
    mp->mnt_flag &= MNT_KEEP_ON_REQUEST;
    mp->mnt_flag |= flags & MNT_TAKE_FROM_REQUEST;
    error = mp->mnt_op->vfs_mount(mp, static_cast<const char*>(uptr(uap->path)), uptr(uap->data), nd, p);

    if (update) {
        if (mp->mnt_flag & MNT_WANTRDWR) mp->mnt_flag &= ~MNT_RDONLY;
        mp->mnt_flag &= ~(MNT_UPDATE | MNT_RELOAD | MNT_FORCE | MNT_WANTRDWR);
        if (error != 0) mp->mnt_flag = saved;
        if (!(mp->mnt_flag & (MNT_RDONLY | MNT_ASYNC))) {
            if (mp->mnt_syncer == nullptr) {
                int e = vfs_allocate_syncvnode(mp);
                if (error == 0) error = e;
            }
        } else if (mp->mnt_syncer != nullptr) {
            vfs_deallocate_syncvnode(mp);
        }
        vfs_unbusy(mp);
        return error;
    }

    cache_purge(vp);
    if (error != 0) {
        vp->v_mountedhere() = nullptr;
        --mp->mnt_op->vfs_refcount;
        vfs_unbusy(mp);
        free(mp, M_MOUNT);
        return error;
    }
    vp->v_mountedhere() = mp;
    dlist_insert_tail<mount, &mount::mnt_list>(mountlist, mp);
    checkdirs(vp);
    (void)VOP_UNLOCK(vp, 0);
    if (!(mp->mnt_flag & (MNT_RDONLY | MNT_ASYNC))) error = vfs_allocate_syncvnode(mp);
    vfs_unbusy(mp);
    (void)mp->mnt_op->vfs_statfs(mp, &mp->mnt_stat, p);
    // The mount stands and keeps its reference to the covered vnode whatever start answers:
    // releasing it here would leave the mount pointing at a vnode it no longer holds.
    kept = true;
    int e = mp->mnt_op->vfs_start(mp, 0, p);
    if (error == 0) error = e;
    return error;
}

}  // namespace

int getvnode(filedesc* fdp, int fd, file** fpp) {
    file* fp = fd_getfile(fdp, fd);
    if (fp == nullptr) return EBADF;
    if (fp->f_type != DTYPE_VNODE) return EINVAL;
    if (static_cast<vnode*>(fp->f_data)->v_type == VBAD) return EBADF;
    file_use(fp);
    *fpp = fp;
    return 0;
}

// Process context; may sleep.
int sys_mount(proc* p, const sys_mount_args* uap, int32_t*) {
    assert_may_sleep();
    if (!dovfsusermount) {
        if (int error = su(p); error != 0) return error;
    }
    nameidata nd;
    nd_user(&nd, LOOKUP, FOLLOW, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    vnode* vp = nd.ni_vp;
    // The file system's mount routine may look the same vnode up again.
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_CANRECURSE | LK_RETRY);
    bool kept = false;
    int error = mount_on(p, vp, uap, &nd, kept);
    if (!kept) vput(vp);
    return error;
}

void checkdirs(vnode* olddp) {
    if (olddp->v_usecount() == 1) return;
    vnode* newdp;
    if (olddp->v_mountedhere()->mnt_op->vfs_root(olddp->v_mountedhere(), &newdp) != 0)
        panic("mount: lost mount");
    proc_list_lock_read();
    for (proc* p = allproc.first; p != nullptr; p = proc_list::next(p)) {
        cwdinfo* c = p->p_cwdi;
        if (c == nullptr) continue;
        if (c->cwdi_cdir == olddp) {
            vrele(olddp);
            vref(newdp);
            c->cwdi_cdir = newdp;
        }
        if (c->cwdi_rdir == olddp) {
            vrele(olddp);
            vref(newdp);
            c->cwdi_rdir = newdp;
        }
    }
    if (rootvnode == olddp) {
        vrele(rootvnode);
        vref(newdp);
        rootvnode = newdp;
    }
    vput(newdp);
}

// Process context; may sleep.
int sys_unmount(proc* p, const sys_unmount_args* uap, int32_t*) {
    assert_may_sleep();
    nameidata nd;
    nd_user(&nd, LOOKUP, FOLLOW | LOCKLEAF, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    vnode* vp = nd.ni_vp;
    mount* mp = vp->v_mount;
    int error = 0;
    // A vnode of no mount (a device's own vnode reached through kernfs) has no owner: only
    // the superuser learns that it is not a mount's root.
    if ((mp == nullptr || mp->mnt_stat.f_owner != ucred(p)->cr_uid) && (error = su(p)) != 0) {
        vput(vp);
        return error;
    }
    if (mp == nullptr || (mp->mnt_flag & MNT_ROOTFS) || !(vp->v_flag & VROOT)) {
        vput(vp);
        return EINVAL;
    }
    // The vnode's reference keeps the mount in place while the syncer lock is awaited; a
    // forced unmount meanwhile takes the vnode off the mount, which shows in v_mount.
    (void)VOP_UNLOCK(vp, 0);
    (void)lockmgr(&syncer_lock, LK_EXCLUSIVE, nullptr);
    if (vp->v_mount != mp || vfs_busy(mp, 0, nullptr) != 0) {
        (void)lockmgr(&syncer_lock, LK_RELEASE, nullptr);
        vrele(vp);
        return EBUSY;
    }
    vrele(vp);
    return dounmount(mp, uap->flags, p);
}

// Process context; may sleep.
void vfs_sync_all(proc* p) {
    cred* cr = p != nullptr && p->p_cred != nullptr ? ucred(p) : nullptr;
    for (mount* mp = mountlist.last, *nmp; mp != nullptr; mp = nmp) {
        if (vfs_busy(mp, LK_NOWAIT, nullptr) != 0) {
            nmp = mp->mnt_list.prev;
            continue;
        }
        if (!(mp->mnt_flag & MNT_RDONLY)) {
            uint32_t async = mp->mnt_flag & MNT_ASYNC;
            mp->mnt_flag &= ~MNT_ASYNC;
            (void)mp->mnt_op->vfs_sync(mp, MNT_NOWAIT, cr, p);
            mp->mnt_flag |= async;
        }
        nmp = mp->mnt_list.prev;           // read while busy: the mount is still listed
        vfs_unbusy(mp);
    }
}

int sys_sync(proc* p, const void*, int32_t*) {
    vfs_sync_all(p);
    return 0;
}

// Process context; may sleep.
int sys_quotactl(proc* p, const sys_quotactl_args* uap, int32_t*) {
    nameidata nd;
    nd_user(&nd, LOOKUP, FOLLOW, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    // The vnode is held until the quota routine returns, so that the mount stays.
    mount* mp = nd.ni_vp->v_mount;
    int error = mp == nullptr ? EINVAL
                              : mp->mnt_op->vfs_quotactl(mp, uap->cmd, static_cast<uid_t>(uap->uid),
                                                         uptr(uap->arg), p);
    vrele(nd.ni_vp);
    return error;
}

// Process context; may sleep.
int sys_statfs(proc* p, const sys_statfs_args* uap, int32_t*) {
    nameidata nd;
    nd_user(&nd, LOOKUP, FOLLOW, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    // A device's own vnode (kernfs hands out the root device's) belongs to no mount.
    mount* mp = nd.ni_vp->v_mount;
    int error = mp == nullptr ? EINVAL : mp->mnt_op->vfs_statfs(mp, &mp->mnt_stat, p);
    if (error == 0) error = statfs_out(mp, uap->buf);
    vrele(nd.ni_vp);
    return error;
}

// Process context; may sleep.
int sys_fstatfs(proc* p, const sys_fstatfs_args* uap, int32_t*) {
    file* fp;
    if (int error = getvnode(p->p_fd, uap->fd, &fp); error != 0) return error;
    mount* mp = static_cast<vnode*>(fp->f_data)->v_mount;
    int error = mp == nullptr ? EBADF : mp->mnt_op->vfs_statfs(mp, &mp->mnt_stat, p);
    if (error == 0) error = statfs_out(mp, uap->buf);
    file_unuse(fp, p);
    return error;
}

// Process context; may sleep.
int sys_getfsstat(proc* p, const sys_getfsstat_args* uap, int32_t* retval) {
    uint32_t maxcount = uap->bufsize < 0 ? 0 : static_cast<uint32_t>(uap->bufsize) / sizeof(statfs);
    uint32_t sfsp = uap->buf, count = 0;
    for (mount* mp = mountlist.first, *nmp; mp != nullptr; mp = nmp) {
        if (vfs_busy(mp, LK_NOWAIT, nullptr) != 0) {
            nmp = mp->mnt_list.next;
            continue;
        }
        if (sfsp != 0 && count < maxcount) {
            // A mount whose refresh fails is neither copied nor counted.
            if ((uap->flags == 0 || uap->flags == MNT_WAIT) &&
                mp->mnt_op->vfs_statfs(mp, &mp->mnt_stat, p) != 0) {
                nmp = mp->mnt_list.next;
                vfs_unbusy(mp);
                continue;
            }
            if (int error = statfs_out(mp, sfsp); error != 0) {
                vfs_unbusy(mp);
                return error;
            }
            sfsp += sizeof(statfs);
        }
        ++count;
        nmp = mp->mnt_list.next;
        vfs_unbusy(mp);
    }
    *retval = static_cast<int32_t>(sfsp != 0 && count > maxcount ? maxcount : count);
    return 0;
}

int change_dir(nameidata* ndp, proc* p) {
    if (int error = namei(ndp); error != 0) return error;
    vnode* vp = ndp->ni_vp;
    int error = vp->v_type != VDIR ? ENOTDIR : VOP_ACCESS(vp, VEXEC, ucred(p), p);
    if (error != 0) vput(vp);
    else (void)VOP_UNLOCK(vp, 0);
    return error;
}

// Process context; may sleep.
int sys_fchdir(proc* p, const sys_fd_args* uap, int32_t*) {
    cwdinfo* cwdi = p->p_cwdi;
    file* fp;
    if (int error = getvnode(p->p_fd, uap->fd, &fp); error != 0) return error;
    auto* vp = static_cast<vnode*>(fp->f_data);
    vref(vp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = vp->v_type != VDIR ? ENOTDIR : VOP_ACCESS(vp, VEXEC, ucred(p), p);
    while (error == 0 && vp->v_mountedhere() != nullptr) {
        mount* mp = vp->v_mountedhere();
        if (vfs_busy(mp, 0, nullptr) != 0) continue;
        vnode* tdp;
        error = mp->mnt_op->vfs_root(mp, &tdp);
        vfs_unbusy(mp);
        if (error != 0) break;
        vput(vp);
        vp = tdp;
    }
    if (error != 0) {
        vput(vp);
        file_unuse(fp, p);
        return error;
    }
    (void)VOP_UNLOCK(vp, 0);
    if (cwdi->cwdi_rdir != nullptr && !vn_isunder(vp, cwdi->cwdi_rdir, p)) {
        vrele(vp);
        file_unuse(fp, p);
        return EPERM;
    }
    vrele(cwdi->cwdi_cdir);
    cwdi->cwdi_cdir = vp;
    file_unuse(fp, p);
    return 0;
}

// Process context; may sleep.
int sys_fchroot(proc* p, const sys_fd_args* uap, int32_t*) {
    cwdinfo* cwdi = p->p_cwdi;
    if (int error = su(p); error != 0) return error;
    file* fp;
    if (int error = getvnode(p->p_fd, uap->fd, &fp); error != 0) return error;
    auto* vp = static_cast<vnode*>(fp->f_data);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = vp->v_type != VDIR ? ENOTDIR : VOP_ACCESS(vp, VEXEC, ucred(p), p);
    (void)VOP_UNLOCK(vp, 0);
    if (error != 0) {
        file_unuse(fp, p);
        return error;
    }
    vref(vp);
    if (!vn_isunder(cwdi->cwdi_cdir, vp, p)) {
        vrele(cwdi->cwdi_cdir);
        vref(vp);
        cwdi->cwdi_cdir = vp;
    }
    if (cwdi->cwdi_rdir != nullptr) vrele(cwdi->cwdi_rdir);
    cwdi->cwdi_rdir = vp;
    file_unuse(fp, p);
    return 0;
}

// Process context; may sleep.
int sys_chdir(proc* p, const sys_path_args* uap, int32_t*) {
    cwdinfo* cwdi = p->p_cwdi;
    nameidata nd;
    nd_user(&nd, LOOKUP, FOLLOW | LOCKLEAF, uap->path, p);
    if (int error = change_dir(&nd, p); error != 0) return error;
    vrele(cwdi->cwdi_cdir);
    cwdi->cwdi_cdir = nd.ni_vp;
    return 0;
}

// Process context; may sleep.
int sys_chroot(proc* p, const sys_path_args* uap, int32_t*) {
    cwdinfo* cwdi = p->p_cwdi;
    if (int error = su(p); error != 0) return error;
    nameidata nd;
    nd_user(&nd, LOOKUP, FOLLOW | LOCKLEAF, uap->path, p);
    if (int error = change_dir(&nd, p); error != 0) return error;
    if (cwdi->cwdi_rdir != nullptr) vrele(cwdi->cwdi_rdir);
    vnode* vp = nd.ni_vp;
    cwdi->cwdi_rdir = vp;
    if (!vn_isunder(cwdi->cwdi_cdir, vp, p)) {
        vrele(cwdi->cwdi_cdir);
        vref(vp);
        cwdi->cwdi_cdir = vp;
    }
    return 0;
}

namespace {
constexpr uint32_t S_IFMT = 0xf000, S_IFCHR = 0x2000, S_IFBLK = 0x6000, S_IFWHT = 0xe000,
                   S_IFBAD = 0xf000;

// The create calls' shared end: a name that exists already is 17; otherwise `make` creates
// it through the directory (which it releases) and the new vnode is released.
template <class Make>
int create_name(nameidata* nd, Make make) {
    if (nd->ni_vp != nullptr) {
        nd_abort(nd, false);
        return EEXIST;
    }
    (void)VOP_LEASE(nd->ni_dvp, nd->ni_cnd.cn_proc, nd->ni_cnd.cn_cred, LEASE_WRITE);
    int error = make();
    if (error == 0 && nd->ni_vp != nullptr) vput(nd->ni_vp);
    return error;
}

// A new name of the given type at a user path, its permission bits less the creation mask,
// made by `make` (nameidata, attributes).
template <class Make>
int create_path(proc* p, uint32_t path, vtype type, uint32_t mode, Make make) {
    nameidata nd;
    nd_user(&nd, CREATE, LOCKPARENT, path, p);
    if (int error = namei(&nd); error != 0) return error;
    vattr va = va_null;
    va.va_type = type;
    va.va_mode = mode & ~uint32_t(cmask(p));
    return create_name(&nd, [&] { return make(&nd, &va); });
}
}  // namespace

// Process context; may sleep.
int sys_mknod(proc* p, const sys_mknod_args* uap, int32_t*) {
    if (int error = su(p); error != 0) return error;
    vattr va = va_null;
    bool whiteout = false;
    uint32_t mode = static_cast<uint32_t>(uap->mode);
    switch (mode & S_IFMT) {
    case S_IFCHR: va.va_type = VCHR; break;
    case S_IFBLK: va.va_type = VBLK; break;
    case S_IFBAD: va.va_type = VBAD; break;
    case S_IFWHT: whiteout = true; break;
    default: va.va_type = VNON; break;
    }
    va.va_mode = (mode & 07777) & ~uint32_t(cmask(p));
    va.va_rdev = uap->dev;
    nameidata nd;
    nd_user(&nd, CREATE, LOCKPARENT, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    if (nd.ni_vp == nullptr && va.va_type == VNON && !whiteout) {
        nd_abort(&nd, false);
        return EINVAL;
    }
    return create_name(&nd, [&] {
        if (!whiteout) return VOP_MKNOD(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va);
        int error = VOP_WHITEOUT(nd.ni_dvp, &nd.ni_cnd, CREATE);
        if (error != 0) VOP_ABORTOP(nd.ni_dvp, &nd.ni_cnd);
        vput(nd.ni_dvp);
        return error;
    });
}

// Process context; may sleep.
int sys_mkfifo(proc* p, const sys_path_mode_args* uap, int32_t*) {
    return create_path(p, uap->path, VFIFO, static_cast<uint32_t>(uap->mode) & 07777,
                       [](nameidata* nd, vattr* va) { return VOP_MKNOD(nd->ni_dvp, &nd->ni_vp, &nd->ni_cnd, va); });
}

// Process context; may sleep.
int sys_link(proc* p, const sys_two_paths_args* uap, int32_t*) {
    nameidata nd;
    nd_user(&nd, LOOKUP, NOFOLLOW, uap->from, p);
    if (int error = namei(&nd); error != 0) return error;
    vnode* vp = nd.ni_vp;
    nd_user(&nd, CREATE, LOCKPARENT, uap->to, p);
    int error = namei(&nd);
    if (error == 0) {
        if (nd.ni_vp != nullptr) {
            nd_abort(&nd, false);
            error = EEXIST;
        } else {
            (void)VOP_LEASE(nd.ni_dvp, p, ucred(p), LEASE_WRITE);
            (void)VOP_LEASE(vp, p, ucred(p), LEASE_WRITE);
            error = VOP_LINK(nd.ni_dvp, vp, &nd.ni_cnd);
        }
    }
    vrele(vp);
    return error;
}

// Process context; may sleep.
int sys_symlink(proc* p, const sys_two_paths_args* uap, int32_t*) {
    char* path = pnbuf_get();
    size_t done;
    int error = copy_string_from_user(uptr(uap->from), path, MAXPATHLEN, &done);
    if (error == 0) {
        error = create_path(p, uap->to, VLNK, 0777, [path](nameidata* nd, vattr* va) {
            return VOP_SYMLINK(nd->ni_dvp, &nd->ni_vp, &nd->ni_cnd, va, path);
        });
    }
    pnbuf_put(path);
    return error;
}

// Process context; may sleep.
int sys_undelete(proc* p, const sys_path_args* uap, int32_t*) {
    nameidata nd;
    nd_user(&nd, DELETE, LOCKPARENT | DOWHITEOUT, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    if (nd.ni_vp != nullptr || !(nd.ni_cnd.cn_flags & ISWHITEOUT)) {
        nd_abort(&nd, false);
        return EEXIST;
    }
    (void)VOP_LEASE(nd.ni_dvp, p, ucred(p), LEASE_WRITE);
    int error = VOP_WHITEOUT(nd.ni_dvp, &nd.ni_cnd, DELETE);
    if (error != 0) VOP_ABORTOP(nd.ni_dvp, &nd.ni_cnd);
    vput(nd.ni_dvp);
    return error;
}

// Process context; may sleep.
int sys_unlink(proc* p, const sys_path_args* uap, int32_t*) {
    nameidata nd;
    nd_user(&nd, DELETE, LOCKPARENT | LOCKLEAF, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    vnode* vp = nd.ni_vp;
    if (vp->v_flag & VROOT) {
        nd_abort(&nd, true);
        return EBUSY;
    }
    (void)VOP_LEASE(nd.ni_dvp, p, ucred(p), LEASE_WRITE);
    (void)VOP_LEASE(vp, p, ucred(p), LEASE_WRITE);
    return VOP_REMOVE(nd.ni_dvp, vp, &nd.ni_cnd);
}

namespace {
// Held across a rename's two look-ups and the file system's rename: renames run one at a
// time, so no other rename can move the source name between this one's look-up of it and
// its removal (the file would keep the name made here although the call failed). Taken
// before any vnode lock, never while holding one.
constinit lock rename_lock = {.lk_flags = 0, .lk_sharecount = 0, .lk_exclusivecount = 0,
                              .lk_recurselevel = 0, .lk_waitcount = 0, .lk_wmesg = "rename",
                              .lk_lockholder = LK_NOPROC, .lk_prio = PVFS, .lk_timo = 0};

int rename_locked(uint32_t from, uint32_t to, proc* p, int retain);
}  // namespace

int rename_files(uint32_t from, uint32_t to, proc* p, int retain) {
    if (int error = lockmgr(&rename_lock, LK_EXCLUSIVE, nullptr); error != 0) return error;
    int error = rename_locked(from, to, p, retain);
    (void)lockmgr(&rename_lock, LK_RELEASE, nullptr);
    return error;
}

namespace {
int rename_locked(uint32_t from, uint32_t to, proc* p, int retain) {
    nameidata fromnd, tond;
    nd_user(&fromnd, DELETE, WANTPARENT | SAVESTART, from, p);
    if (int error = namei(&fromnd); error != 0) return error;
    vnode* fvp = fromnd.ni_vp;
    nd_user(&tond, RENAME, LOCKPARENT | LOCKLEAF | NOCACHE | SAVESTART, to, p);
    int error = namei(&tond);
    if (error != 0) {
        VOP_ABORTOP(fromnd.ni_dvp, &fromnd.ni_cnd);
        vrele(fromnd.ni_dvp);
        vrele(fvp);
        vrele(fromnd.ni_startdir);
        pnbuf_put(fromnd.ni_cnd.cn_pnbuf);
        return error;
    }
    vnode* tdvp = tond.ni_dvp;
    vnode* tvp = tond.ni_vp;
    bool nothing = false;
    if (tvp != nullptr) {
        if (fvp->v_type == VDIR && tvp->v_type != VDIR) error = ENOTDIR;
        else if (fvp->v_type != VDIR && tvp->v_type == VDIR) error = EISDIR;
    }
    if (error == 0 && fvp == tdvp) error = EINVAL;
    if (error == 0 && fvp == tvp) {
        // Two names of one file: the same entry, or retain asked for, means nothing to do.
        const componentname& f = fromnd.ni_cnd;
        const componentname& t = tond.ni_cnd;
        if (retain || (fromnd.ni_dvp == tdvp && f.cn_namelen == t.cn_namelen &&
                       memcmp(f.cn_nameptr, t.cn_nameptr, static_cast<size_t>(f.cn_namelen)) == 0))
            nothing = true;
    }
    if (error == 0 && !nothing) {
        (void)VOP_LEASE(tdvp, p, ucred(p), LEASE_WRITE);
        if (fromnd.ni_dvp != tdvp) (void)VOP_LEASE(fromnd.ni_dvp, p, ucred(p), LEASE_WRITE);
        if (tvp != nullptr) (void)VOP_LEASE(tvp, p, ucred(p), LEASE_WRITE);
        error = VOP_RENAME(fromnd.ni_dvp, fvp, &fromnd.ni_cnd, tdvp, tvp, &tond.ni_cnd);
    } else {
        VOP_ABORTOP(tdvp, &tond.ni_cnd);
        if (tdvp == tvp) vrele(tdvp);
        else vput(tdvp);
        if (tvp != nullptr) vput(tvp);
        VOP_ABORTOP(fromnd.ni_dvp, &fromnd.ni_cnd);
        vrele(fromnd.ni_dvp);
        vrele(fvp);
    }
    vrele(tond.ni_startdir);
    pnbuf_put(tond.ni_cnd.cn_pnbuf);
    vrele(fromnd.ni_startdir);
    pnbuf_put(fromnd.ni_cnd.cn_pnbuf);
    return error;
}
}  // namespace

int sys_rename(proc* p, const sys_two_paths_args* uap, int32_t*) {
    return rename_files(uap->from, uap->to, p, 0);
}

int sys_posix_rename(proc* p, const sys_two_paths_args* uap, int32_t*) {
    return rename_files(uap->from, uap->to, p, 1);
}

// Process context; may sleep.
int sys_mkdir(proc* p, const sys_path_mode_args* uap, int32_t*) {
    return create_path(p, uap->path, VDIR, static_cast<uint32_t>(uap->mode) & 0777,
                       [](nameidata* nd, vattr* va) { return VOP_MKDIR(nd->ni_dvp, &nd->ni_vp, &nd->ni_cnd, va); });
}

// Process context; may sleep.
int sys_rmdir(proc* p, const sys_path_args* uap, int32_t*) {
    nameidata nd;
    nd_user(&nd, DELETE, LOCKPARENT | LOCKLEAF, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    vnode* vp = nd.ni_vp;
    int error = 0;
    if (vp->v_type != VDIR) error = ENOTDIR;
    else if (nd.ni_dvp == vp) error = EINVAL;
    else if (vp->v_flag & VROOT) error = EBUSY;
    if (error != 0) {
        nd_abort(&nd, true);
        return error;
    }
    (void)VOP_LEASE(nd.ni_dvp, p, ucred(p), LEASE_WRITE);
    (void)VOP_LEASE(vp, p, ucred(p), LEASE_WRITE);
    return VOP_RMDIR(nd.ni_dvp, vp, &nd.ni_cnd);
}

// Process context; may sleep.
int sys_getdents(proc* p, const sys_getdents_args* uap, int32_t* retval) {
    file* fp;
    if (int error = getvnode(p->p_fd, uap->fd, &fp); error != 0) return error;
    int error = EBADF;
    if (uap->count > 0x7fffffffu) {
        error = EINVAL;                    // no transfer is that long
    } else if (fp->f_flag & FREAD) {
        int done = 0;
        error = vn_readdir(fp, static_cast<char*>(uptr(uap->buf)), UIO_USERSPACE, uap->count, &done, p,
                           nullptr, nullptr);
        *retval = done;
    }
    file_unuse(fp, p);
    return error;
}

int sys_umask(proc* p, const sys_umask_args* uap, int32_t* retval) {
    cwdinfo* cwdi = p->p_cwdi;
    *retval = cwdi->cwdi_cmask;
    cwdi->cwdi_cmask = static_cast<uint16_t>(uap->newmask & 07777);
    return 0;
}

// Process context; may sleep.
int sys_revoke(proc* p, const sys_path_args* uap, int32_t*) {
    nameidata nd;
    nd_user(&nd, LOOKUP, FOLLOW, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    vnode* vp = nd.ni_vp;
    vattr va;
    int error = VOP_GETATTR(vp, &va, ucred(p), p);
    if (error == 0 && ucred(p)->cr_uid != va.va_uid) error = su(p);
    if (error == 0 && (vp->v_usecount() > 1 || (vp->v_flag & (VALIASED | VLAYER))))
        (void)VOP_REVOKE(vp, REVOKEALL);
    vrele(vp);
    return error;
}
