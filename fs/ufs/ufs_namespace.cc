// The FFS operations that change the name space: hard links, removal, rename, making and
// removing directories, and whiteouts.
//
// Rules:
// - Process context: every routine may sleep. Vnodes arrive locked and referenced as their
//   slot's descriptor says and leave released as it says, on every path.
// - Link counts: a count is raised and the inode written before the entry naming it is
//   made, and lowered again when a later step fails. i_effnlink and di_nlink move together.
// - Lock order: a directory before the entries in it, never a vnode's ancestor while
//   holding the vnode. Renames run one at a time (the system call serialises them), so
//   only one process ever holds two directories that are not parent and child.
// - Rename holds nothing else while it checks and counts the source, then looks the target
//   up again; IN_RENAME keeps an rmdir off a directory being moved meanwhile. A source
//   directory that was removed or replaced under the rename gives 2 (ENOENT), never a panic.
#include "fs/ufs/ufs_extern.h"

#include "core/cred.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "fs/ffs/ffs_extern.h"
#include "fs/ufs/inode.h"
#include "ufs/dir.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_vnode.h"

namespace {

constexpr int32_t LINK_MAX = 32767;
constexpr uint32_t IMMUTABLE = UF_IMMUTABLE | SF_IMMUTABLE;
constexpr uint32_t APPEND = UF_APPEND | SF_APPEND;
constexpr uint8_t DT_DIR = 4;

bool is_dir(const inode* ip) { return (ip->i_din.di_mode & IFMT) == IFDIR; }

// The path buffer goes back unless the caller keeps it (SAVESTART).
void free_pathbuf(componentname* cnp) {
    if ((cnp->cn_flags & (HASBUF | SAVESTART)) == HASBUF) {
        pnbuf_put(cnp->cn_pnbuf);
        cnp->cn_flags &= ~HASBUF;
    }
}

void link_up(inode* ip) {
    ip->i_effnlink++;
    ip->i_din.di_nlink++;
    ip->i_flag |= IN_CHANGE;
}

void link_down(inode* ip) {
    ip->i_effnlink--;
    ip->i_din.di_nlink--;
    ip->i_flag |= IN_CHANGE;
}

// The source name of a rename looked up again for removal, directory and entry locked.
// The directory's reference passes to the result (relookup releases it on failure): the
// path buffer's start directory stays the caller's, so no extra reference is taken for it.
int relookup_source(vnode* fdvp, vnode** vpp, componentname* fcnp) {
    const uint32_t savestart = fcnp->cn_flags & SAVESTART;
    fcnp->cn_flags &= ~(LOCKPARENT | WANTPARENT | LOCKLEAF | NOCACHE | FOLLOW | SAVESTART);
    fcnp->cn_flags |= LOCKPARENT | LOCKLEAF;
    fcnp->cn_nameiop = DELETE;
    const int error = relookup(fdvp, vpp, fcnp);
    fcnp->cn_flags |= savestart;
    return error;
}

}  // namespace

int ufs_remove(void* v) {
    auto* a = static_cast<vop_remove_args*>(v);
    vnode* vp = a->a_vp;
    vnode* dvp = a->a_dvp;
    inode* ip = VTOI(vp);
    int error;
    if (vp->v_type == VDIR || (ip->i_din.di_flags & (IMMUTABLE | APPEND)) ||
        (VTOI(dvp)->i_din.di_flags & APPEND))
        error = EPERM;
    else
        error = ufs_dirremove(dvp, ip, a->a_cnp->cn_flags, 0);
    if (dvp == vp) vrele(vp);
    else vput(vp);
    vput(dvp);
    return error;
}

int ufs_link(void* v) {
    auto* a = static_cast<vop_link_args*>(v);
    vnode* dvp = a->a_dvp;
    vnode* vp = a->a_vp;
    componentname* cnp = a->a_cnp;
    int error = 0;
    if (vp->v_type == VDIR) {
        (void)VOP_ABORTOP(dvp, cnp);
        vput(dvp);
        return EPERM;
    }
    if (dvp->v_mount != vp->v_mount) {
        (void)VOP_ABORTOP(dvp, cnp);
        vput(dvp);
        return EXDEV;
    }
    if (dvp != vp && (error = vn_lock(vp, LK_EXCLUSIVE)) != 0) {
        (void)VOP_ABORTOP(dvp, cnp);
        vput(dvp);
        return error;
    }
    inode* ip = VTOI(vp);
    if (ip->i_din.di_nlink >= LINK_MAX) {
        (void)VOP_ABORTOP(dvp, cnp);
        error = EMLINK;
    } else if (ip->i_din.di_flags & (IMMUTABLE | APPEND)) {
        (void)VOP_ABORTOP(dvp, cnp);
        error = EPERM;
    } else {
        link_up(ip);
        error = ffs_update(vp, nullptr, nullptr, UPDATE_DIROP);
        if (error == 0) {
            direct newdir;
            ufs_makedirentry(ip, cnp, &newdir);
            error = ufs_direnter(dvp, vp, &newdir, cnp, nullptr);
        }
        if (error != 0) link_down(ip);
        free_pathbuf(cnp);
    }
    if (dvp != vp) (void)VOP_UNLOCK(vp, 0);
    vput(dvp);
    return error;
}

int ufs_whiteout(void* v) {
    auto* a = static_cast<vop_whiteout_args*>(v);
    vnode* dvp = a->a_dvp;
    componentname* cnp = a->a_cnp;
    const bool new_format = dvp->v_mount->mnt_maxsymlinklen > 0;
    int error = 0;
    switch (a->a_flags) {
    case LOOKUP:
        return new_format ? 0 : EOPNOTSUPP;
    case CREATE: {
        // Old-format entries have no type byte to mark a whiteout with.
        if (!new_format) {
            error = EOPNOTSUPP;
            break;
        }
        direct newdir;
        newdir.d_ino = WINO;
        newdir.d_namlen = uint8_t(cnp->cn_namelen);
        memcpy(newdir.d_name, cnp->cn_nameptr, size_t(cnp->cn_namelen));
        newdir.d_name[cnp->cn_namelen] = '\0';
        newdir.d_type = DT_WHT;
        error = ufs_direnter(dvp, nullptr, &newdir, cnp, nullptr);
        break;
    }
    case DELETE:
        cnp->cn_flags &= ~DOWHITEOUT;
        error = ufs_dirremove(dvp, nullptr, cnp->cn_flags, 0);
        break;
    default:
        panic("ufs_whiteout: unknown op");
    }
    free_pathbuf(cnp);
    return error;
}

int ufs_mkdir(void* v) {
    auto* a = static_cast<vop_mkdir_args*>(v);
    vnode* dvp = a->a_dvp;
    componentname* cnp = a->a_cnp;
    inode* dp = VTOI(dvp);
    vnode* tvp = nullptr;
    int error = 0;
    if (dp->i_din.di_nlink >= LINK_MAX) {
        error = EMLINK;
    } else {
        const int dmode = int((a->a_vap->va_mode & 0777) | IFDIR);
        error = VOP_VALLOC(dvp, dmode, cnp->cn_cred, &tvp);
        if (error == 0) {
            inode* ip = VTOI(tvp);
            ip->i_din.di_uid = cnp->cn_cred->cr_uid;
            ip->i_din.di_gid = dp->i_din.di_gid;
            ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
            ip->i_din.di_mode = uint16_t(dmode);
            tvp->v_type = VDIR;
            ip->i_effnlink = 2;
            ip->i_din.di_nlink = 2;
            if (cnp->cn_flags & ISWHITEOUT) ip->i_din.di_flags |= UF_OPAQUE;

            // The parent's new link (the child's "..") is on disk before the child is.
            link_up(dp);
            error = ffs_update(dvp, nullptr, nullptr, UPDATE_DIROP);
            buf* bp = nullptr;
            if (error == 0) error = VOP_BALLOC(tvp, 0, DIRBLKSIZ, cnp->cn_cred, B_CLRBUF, &bp);
            if (error == 0) {
                dirtemplate dt{};
                dt.dot_ino = ip->i_number;
                dt.dot_reclen = 12;
                dt.dot_name[0] = '.';
                dt.dotdot_ino = dp->i_number;
                dt.dotdot_reclen = DIRBLKSIZ - 12;
                dt.dotdot_name[0] = dt.dotdot_name[1] = '.';
                if (dvp->v_mount->mnt_maxsymlinklen > 0) {
                    dt.dot_type = dt.dotdot_type = DT_DIR;
                    dt.dot_namlen = 1;
                    dt.dotdot_namlen = 2;
                } else {
                    dt.dot_type = 1;
                    dt.dotdot_type = 2;
                }
                ip->i_din.di_size = DIRBLKSIZ;
                ip->i_flag |= IN_CHANGE | IN_UPDATE;
                uvm_vnp_setsize(tvp, DIRBLKSIZ);
                memcpy(bp->b_data, &dt, sizeof dt);
                error = VOP_BWRITE(bp);
            }
            if (error == 0) error = ffs_update(tvp, nullptr, nullptr, UPDATE_DIROP);
            if (error == 0) {
                direct newdir;
                ufs_makedirentry(ip, cnp, &newdir);
                error = ufs_direnter(dvp, tvp, &newdir, cnp, nullptr);
            }
            if (error == 0) {
                *a->a_vpp = tvp;
            } else {
                // Undo: the parent loses the link, the child goes when it is inactivated.
                link_down(dp);
                ip->i_effnlink = 0;
                ip->i_din.di_nlink = 0;
                ip->i_flag |= IN_CHANGE;
                vput(tvp);
            }
        }
    }
    free_pathbuf(cnp);
    vput(dvp);
    return error;
}

int ufs_rmdir(void* v) {
    auto* a = static_cast<vop_rmdir_args*>(v);
    vnode* vp = a->a_vp;
    vnode* dvp = a->a_dvp;
    componentname* cnp = a->a_cnp;
    inode* ip = VTOI(vp);
    inode* dp = VTOI(dvp);
    if (dp == ip || vp->v_mountedhere() != nullptr) {
        if (dp == ip) vrele(dvp);
        else vput(dvp);
        vput(vp);
        return EINVAL;
    }
    int error = 0;
    if (ip->i_flag & IN_RENAME) {
        error = EINVAL;
    } else if (ip->i_effnlink != 2 || !ufs_dirempty(ip, dp->i_number, cnp->cn_cred)) {
        error = ENOTEMPTY;
    } else if ((dp->i_din.di_flags & APPEND) || (ip->i_din.di_flags & (IMMUTABLE | APPEND))) {
        error = EPERM;
    } else {
        const int32_t d_eff = dp->i_effnlink, i_eff = ip->i_effnlink;
        const int16_t i_nlink = ip->i_din.di_nlink;
        dp->i_effnlink--;
        ip->i_effnlink--;
        error = ufs_dirremove(dvp, ip, cnp->cn_flags, 1);
        if (error != 0) {
            // Whatever the removal got to, the counts are as they were.
            dp->i_effnlink = d_eff;
            ip->i_effnlink = i_eff;
            ip->i_din.di_nlink = i_nlink;
        } else {
            cache_purge(dvp);
            dp->i_din.di_nlink--;
            dp->i_flag |= IN_CHANGE;
            ip->i_din.di_nlink--;
            ip->i_flag |= IN_CHANGE;
            error = VOP_TRUNCATE(vp, 0, IO_SYNC, cnp->cn_cred, cnp->cn_proc);
            cache_purge(vp);
        }
    }
    vput(dvp);
    vput(vp);
    return error;
}

int ufs_rename(void* v) {
    auto* a = static_cast<vop_rename_args*>(v);
    vnode* tvp = a->a_tvp;
    vnode* tdvp = a->a_tdvp;
    vnode* fvp = a->a_fvp;
    vnode* fdvp = a->a_fdvp;
    componentname* tcnp = a->a_tcnp;
    componentname* fcnp = a->a_fcnp;
    inode* ip = nullptr;
    inode* xp = nullptr;
    inode* dp = nullptr;
    bool doingdirectory = false;
    ino_t oldparent = 0, newparent = 0;
    int error = 0;

    // Failures before anything changed: every vnode goes back as it came.
    auto abortit = [&](int e) {
        (void)VOP_ABORTOP(tdvp, tcnp);
        if (tdvp == tvp) vrele(tdvp);
        else vput(tdvp);
        if (tvp != nullptr) vput(tvp);
        (void)VOP_ABORTOP(fdvp, fcnp);
        vrele(fdvp);
        vrele(fvp);
        return e;
    };
    // Failures after the source gained its link ("bad" releases the target side first).
    auto out = [&](int e) {
        if (doingdirectory) ip->i_flag &= ~IN_RENAME;
        if (vn_lock(fvp, LK_EXCLUSIVE) == 0) {
            link_down(ip);
            vput(fvp);
        } else {
            vrele(fvp);
        }
        vrele(fdvp);
        return e;
    };
    auto bad = [&](int e) {
        if (xp != nullptr) vput(xp->i_vnode);
        vput(dp->i_vnode);
        return out(e);
    };

    if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount))
        return abortit(EXDEV);
    if (tvp != nullptr &&
        ((VTOI(tvp)->i_din.di_flags & (IMMUTABLE | APPEND)) || (VTOI(tdvp)->i_din.di_flags & APPEND)))
        return abortit(EPERM);

    // Two names of one file: the source name goes, nothing else changes.
    if (fvp == tvp) {
        if (fvp->v_type == VDIR) return abortit(EINVAL);
        // The very same entry: removing "the source" would lose the file.
        if (fdvp == tdvp && fcnp->cn_namelen == tcnp->cn_namelen &&
            memcmp(fcnp->cn_nameptr, tcnp->cn_nameptr, size_t(fcnp->cn_namelen)) == 0)
            return abortit(0);
        (void)VOP_ABORTOP(tdvp, tcnp);
        vput(tdvp);
        vput(tvp);
        vrele(fvp);
        vnode* nvp = nullptr;
        if (int e = relookup_source(fdvp, &nvp, fcnp); e != 0) return e;
        if (nvp == nullptr) {
            vput(fdvp);
            return ENOENT;
        }
        return VOP_REMOVE(fdvp, nvp, fcnp);
    }

    // Nothing stays locked while the source is locked and checked: the source may be an
    // ancestor of the target directory, and a look-up going down through the source would
    // wait for the target directory while this waited for the source. The target name is
    // looked up again below, after the checks.
    if (tvp != nullptr) {
        if (tvp == tdvp) vrele(tvp);
        else vput(tvp);
    }
    tvp = nullptr;
    (void)VOP_UNLOCK(tdvp, 0);
    auto abort_unlocked = [&](int e) {
        (void)VOP_ABORTOP(tdvp, tcnp);
        vrele(tdvp);
        (void)VOP_ABORTOP(fdvp, fcnp);
        vrele(fdvp);
        vrele(fvp);
        return e;
    };

    if (int e = vn_lock(fvp, LK_EXCLUSIVE); e != 0) return abort_unlocked(e);
    dp = VTOI(fdvp);
    ip = VTOI(fvp);
    int refused = 0;
    if (is_dir(ip) && ip->i_effnlink == 0) {
        // Removed since the look-up found it: its entries are gone, it cannot be given a name.
        refused = ENOENT;
    } else if (ip->i_din.di_nlink >= LINK_MAX) {
        refused = EMLINK;
    } else if ((ip->i_din.di_flags & (IMMUTABLE | APPEND)) || (dp->i_din.di_flags & APPEND)) {
        refused = EPERM;
    } else if (is_dir(ip)) {
        // ".", "..", a directory named in itself and one already moving are refused.
        if ((fcnp->cn_namelen == 1 && fcnp->cn_nameptr[0] == '.') || dp == ip ||
            (fcnp->cn_flags & ISDOTDOT) || (tcnp->cn_flags & ISDOTDOT) || (ip->i_flag & IN_RENAME))
            refused = EINVAL;
    }
    if (refused != 0) {
        (void)VOP_UNLOCK(fvp, 0);
        return abort_unlocked(refused);
    }
    if (is_dir(ip)) {
        // From here until the source name goes, an rmdir of it is refused.
        ip->i_flag |= IN_RENAME;
        oldparent = dp->i_number;
        doingdirectory = true;
    }

    dp = VTOI(tdvp);

    // The source's extra link covers the time it has two names.
    link_up(ip);
    if (int e = ffs_update(fvp, nullptr, nullptr, UPDATE_DIROP); e != 0) {
        (void)VOP_UNLOCK(fvp, 0);
        vrele(tdvp);
        return out(e);
    }
    error = VOP_ACCESS(fvp, VWRITE, tcnp->cn_cred, tcnp->cn_proc);
    (void)VOP_UNLOCK(fvp, 0);
    if (oldparent != dp->i_number) newparent = dp->i_number;

    if (doingdirectory && newparent != 0) {
        // Its ".." changes: it needs write access, and must not go below itself. The walk
        // up from the target holds one directory at a time.
        if (error != 0) {
            vrele(tdvp);
            return out(error);
        }
        vref(tdvp);
        (void)vn_lock(tdvp, LK_EXCLUSIVE | LK_RETRY);
        if (dp->i_effnlink == 0) {
            // Removed while nothing was held: no ".." left to walk.
            vput(tdvp);
            vrele(tdvp);
            return out(ENOENT);
        }
        if (int e = checkpath(ip, dp, tcnp->cn_cred); e != 0) {
            vrele(tdvp);
            return out(e);
        }
    }
    // The target directory, then the target in it.
    const uint32_t tsavestart = tcnp->cn_flags & SAVESTART;
    tcnp->cn_flags &= ~SAVESTART;
    error = relookup(tdvp, &tvp, tcnp);
    tcnp->cn_flags |= tsavestart;
    if (error != 0) return out(error);
    dp = VTOI(tdvp);
    xp = tvp != nullptr ? VTOI(tvp) : nullptr;
    if (xp != nullptr &&
        ((xp->i_din.di_flags & (IMMUTABLE | APPEND)) || (dp->i_din.di_flags & APPEND)))
        return bad(EPERM);
    // A link made meanwhile gave the file the target name already: nothing to move.
    if (xp == ip) return bad(0);
    error = 0;

    if (xp == nullptr) {
        if (dp->i_dev != ip->i_dev) panic("rename: EXDEV");
        const bool raise_parent = doingdirectory && newparent != 0;
        if (raise_parent) {
            if (dp->i_din.di_nlink >= LINK_MAX) return bad(EMLINK);
            link_up(dp);
            if (int e = ffs_update(tdvp, nullptr, nullptr, UPDATE_DIROP); e != 0) {
                link_down(dp);
                return bad(e);
            }
        }
        direct newdir;
        ufs_makedirentry(ip, tcnp, &newdir);
        if (int e = ufs_direnter(tdvp, nullptr, &newdir, tcnp, nullptr); e != 0) {
            if (raise_parent) {
                link_down(dp);
                (void)ffs_update(tdvp, nullptr, nullptr, UPDATE_WAIT | UPDATE_DIROP);
            }
            return bad(e);
        }
        vput(tdvp);
    } else {
        if (xp->i_dev != dp->i_dev || xp->i_dev != ip->i_dev) panic("rename: EXDEV");
        if (xp->i_number == ip->i_number) panic("rename: same file");
        const cred* cr = tcnp->cn_cred;
        if ((dp->i_din.di_mode & ISVTX) && cr->cr_uid != 0 && cr->cr_uid != dp->i_din.di_uid &&
            xp->i_din.di_uid != cr->cr_uid)
            return bad(EPERM);
        if (is_dir(xp)) {
            if (xp->i_effnlink > 2 || !ufs_dirempty(xp, dp->i_number, tcnp->cn_cred))
                return bad(ENOTEMPTY);
            if (!doingdirectory) return bad(ENOTDIR);
            cache_purge(tdvp);
        } else if (doingdirectory) {
            return bad(EISDIR);
        }
        if (int e = ufs_dirrewrite(dp, xp, ip->i_number, iftodt(ip->i_din.di_mode),
                                   doingdirectory && newparent != 0 ? 1 : int(doingdirectory));
            e != 0)
            return bad(e);
        if (doingdirectory) {
            // The replaced directory loses "." and its ".." in the target directory (which
            // the moving directory's ".." replaces when the parent changes).
            if (newparent == 0) {
                dp->i_effnlink--;
                dp->i_din.di_nlink--;
                dp->i_flag |= IN_CHANGE;
            }
            xp->i_effnlink--;
            xp->i_din.di_nlink--;
            xp->i_flag |= IN_CHANGE;
            if (int e = VOP_TRUNCATE(tvp, 0, IO_SYNC, tcnp->cn_cred, tcnp->cn_proc); e != 0)
                return bad(e);
        }
        vput(tdvp);
        vput(tvp);
        xp = nullptr;
    }

    // The source name goes: look it up again, the directory may have changed meanwhile.
    // The target name stands from here on, so a source name someone removed meanwhile
    // (ENOENT) is a finished rename, not a failure.
    vnode* nvp = nullptr;
    if (int e = relookup_source(fdvp, &nvp, fcnp); e != 0) {
        if (doingdirectory) ip->i_flag &= ~IN_RENAME;
        vrele(a->a_fvp);
        return e == ENOENT && !doingdirectory ? 0 : e;
    }
    if (nvp == nullptr) {
        if (doingdirectory) ip->i_flag &= ~IN_RENAME;
        vput(fdvp);
        vrele(a->a_fvp);
        return doingdirectory ? ENOENT : 0;
    }
    xp = VTOI(nvp);
    dp = VTOI(fdvp);
    if (xp != ip) {
        // The name now names another file, which stays; a directory that lost its name
        // this way is reported.
        if (doingdirectory) {
            ip->i_flag &= ~IN_RENAME;
            error = ENOENT;
        }
    } else {
        if (doingdirectory && newparent != 0) {
            xp->i_offset = 12;             // the ".." entry, after "." of the template
            error = ufs_dirrewrite(xp, dp, newparent, DT_DIR, 0);
            cache_purge(fdvp);
        }
        if (error == 0) error = ufs_dirremove(fdvp, xp, fcnp->cn_flags, 0);
        xp->i_flag &= ~IN_RENAME;
    }
    if (fdvp == nvp) vrele(nvp);
    else vput(nvp);
    vput(fdvp);
    vrele(a->a_fvp);
    return error;
}
