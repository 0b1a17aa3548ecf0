// Path-name lookup: namei copies the path in and follows symbolic links; lookup walks the
// components through the file systems' VOP_LOOKUP, crossing mount points both ways and
// keeping a process inside its changed root; relookup repeats the last step for rename.
//
// Rules:
// - Process context; sleeps in vnode locks, mount busying and the file systems.
// - One directory is locked at a time while walking, except that a parent kept for the
//   caller (LOCKPARENT on the last component) is locked before its child.
#include "fs/vfs/namei.h"

#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/filedesc.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

// Turns a path name into a vnode and, for callers that ask, keeps its parent directory too. namei
// fills a buffer from pnbuf_cache, gives lookup a referenced starting directory, and calls it
// again with a spliced path whenever it stops at a symbolic link. The two share the nameidata:
// ni_next points at the unread path and ni_pathlen counts it, terminating null included, while
// cn_flags carries requests in and results such as ISSYMLINK and ISLASTCN out. relookup skips the
// parsing and runs one VOP_LOOKUP on a name already held in the componentname.
char* pnbuf_get() { return static_cast<char*>(pool_cache_get(&pnbuf_cache, PR_WAITOK)); }
void pnbuf_put(char* b) { pool_cache_put(&pnbuf_cache, b); }

namespace {
bool is_dotdot(const componentname* cnp) {
    return cnp->cn_namelen == 2 && cnp->cn_nameptr[0] == '.' && cnp->cn_nameptr[1] == '.';
}

// Used only for the log message in lookup; a process without a credential is reported as uid 0.
uid_t proc_uid(const proc* p) {
    return p->p_cred != nullptr && p->p_cred->pc_ucred != nullptr ? p->p_cred->pc_ucred->cr_uid : 0;
}
}  // namespace

// With *ep set, hashes the bytes from name up to it; with *ep null, stops at a slash or the null
// and stores that position in *ep, so lookup gets the component's end from the same scan.
uint32_t namei_hash(const char* name, const char** ep) {
    uint32_t h = 5381;
    if (*ep != nullptr) {
        for (const char* cp = name; cp < *ep; ++cp) h = h * 33 + static_cast<unsigned char>(*cp);
    } else {
        const char* cp = name;
        for (; *cp != '\0' && *cp != '/'; ++cp) h = h * 33 + static_cast<unsigned char>(*cp);
        *ep = cp;
    }
    // Folds higher bits into the low ones: "a" gives 5381 * 33 + 97 = 177670, plus 177670 >> 5 =
    // 5552, so 183222.
    return h + (h >> 5);
}

// Returns 0 with the result in ni_vp, or an error with the path buffer released and HASBUF clear.
// A caller that arrives with HASBUF set lends its own cn_pnbuf, which is overwritten and, on
// failure, released here as well.
int namei(nameidata* ndp) {
    assert_may_sleep();
    componentname* cnp = &ndp->ni_cnd;
    cwdinfo* cwdi = cnp->cn_proc->p_cwdi;
    // A look-up set up without a credential (the kernel's own paths: accounting files,
    // core files, device names given to mount, swap) runs as its process's user: the file
    // systems' directory searches read it.
    if (cnp->cn_cred == nullptr && cnp->cn_proc->p_cred != nullptr) cnp->cn_cred = cnp->cn_proc->p_cred->pc_ucred;
    if (!(cnp->cn_flags & HASBUF)) cnp->cn_pnbuf = pnbuf_get();
    size_t len = 0;
    int error = ndp->ni_segflg == UIO_SYSSPACE
                    ? copy_string_kernel(ndp->ni_dirp, cnp->cn_pnbuf, MAXPATHLEN, &len)
                    : copy_string_from_user(ndp->ni_dirp, cnp->cn_pnbuf, MAXPATHLEN, &len);
    // The copied length includes the null, so 1 means an empty path.
    if (error == 0 && len <= 1) error = ENOENT;
    if (error != 0) {
        pnbuf_put(cnp->cn_pnbuf);
        cnp->cn_flags &= ~HASBUF;
        ndp->ni_vp = nullptr;
        return error;
    }
    ndp->ni_pathlen = static_cast<uint32_t>(len);
    ndp->ni_loopcnt = 0;
    ndp->ni_rootdir = cwdi->cwdi_rdir != nullptr ? cwdi->cwdi_rdir : rootvnode;
    vnode* dp = cnp->cn_pnbuf[0] == '/' ? ndp->ni_rootdir : cwdi->cwdi_cdir;
    vref(dp);

    for (;;) {
        cnp->cn_nameptr = cnp->cn_pnbuf;
        ndp->ni_startdir = dp;
        // lookup takes over the reference on dp and clears ni_startdir, so a failure leaves only
        // the buffer to release here.
        if ((error = lookup(ndp)) != 0) {
            pnbuf_put(cnp->cn_pnbuf);
            cnp->cn_flags &= ~HASBUF;
            return error;
        }
        if (!(cnp->cn_flags & ISSYMLINK)) {
            // With either flag the buffer passes to the caller, who must release cn_pnbuf itself:
            // following a link may have replaced the buffer the look-up began with.
            if (cnp->cn_flags & (SAVENAME | SAVESTART)) {
                cnp->cn_flags |= HASBUF;
            } else {
                pnbuf_put(cnp->cn_pnbuf);
                cnp->cn_flags &= ~HASBUF;
            }
            return 0;
        }

        // A symbolic link: its text replaces the component, the rest of the path follows.
        if ((cnp->cn_flags & LOCKPARENT) && (cnp->cn_flags & ISLASTCN)) (void)VOP_UNLOCK(ndp->ni_dvp, 0);
        // The count covers the whole path, not one component, so links that lead to each other end
        // in ELOOP.
        if (ndp->ni_loopcnt++ >= MAXSYMLINKS) {
            error = ELOOP;
            break;
        }
        if (ndp->ni_vp->v_mount != nullptr && (ndp->ni_vp->v_mount->mnt_flag & MNT_SYMPERM)) {
            if ((error = VOP_ACCESS(ndp->ni_vp, VEXEC, cnp->cn_cred, cnp->cn_proc)) != 0) break;
        }
        // ni_pathlen is 1 when only the null is left. Otherwise ni_next still points into the old
        // buffer, so the link text needs a second buffer until the tail has been copied behind it.
        bool rest = ndp->ni_pathlen > 1;
        char* cp = rest ? pnbuf_get() : cnp->cn_pnbuf;
        iovec aiov{cp, MAXPATHLEN};
        uio auio{};
        auio.uio_iov = &aiov;
        auio.uio_iovcnt = 1;
        auio.uio_offset = 0;
        auio.uio_resid = MAXPATHLEN;
        auio.uio_segflg = UIO_SYSSPACE;
        auio.uio_rw = UIO_READ;
        auio.uio_procp = nullptr;
        error = VOP_READLINK(ndp->ni_vp, &auio, cnp->cn_cred);
        uint32_t linklen = MAXPATHLEN - auio.uio_resid;
        if (error == 0 && linklen == 0) error = ENOENT;
        // ni_pathlen already counts the null, so a path that passes also has room for it. For
        // "l/x" with l reading "d/e", linklen is 3 and ni_pathlen is 3 ("/x" and the null), which
        // gives "d/e/x" and a new ni_pathlen of 6.
        if (error == 0 && linklen + ndp->ni_pathlen >= MAXPATHLEN) error = ENAMETOOLONG;
        if (error != 0) {
            if (rest) pnbuf_put(cp);
            break;
        }
        if (rest) {
            memcpy(cp + linklen, ndp->ni_next, ndp->ni_pathlen);
            pnbuf_put(cnp->cn_pnbuf);
            cnp->cn_pnbuf = cp;
        } else {
            cnp->cn_pnbuf[linklen] = '\0';
        }
        ndp->ni_pathlen += linklen;
        vput(ndp->ni_vp);
        // A relative link continues from the directory that holds it, using the reference lookup
        // left on ni_dvp; an absolute one swaps that for a reference on the process's root.
        dp = ndp->ni_dvp;
        if (cnp->cn_pnbuf[0] == '/') {
            vrele(dp);
            dp = ndp->ni_rootdir;
            vref(dp);
        }
    }
    // Reached only by a break while handling a link: lookup left the link locked and referenced
    // and its parent referenced, with any parent lock dropped above.
    pnbuf_put(cnp->cn_pnbuf);
    cnp->cn_flags &= ~HASBUF;
    vrele(ndp->ni_dvp);
    vput(ndp->ni_vp);
    ndp->ni_vp = nullptr;
    return error;
}

// Consumes the reference on ni_startdir. On success ni_vp is referenced, and locked only with
// LOCKLEAF; ni_dvp stays referenced only for LOCKPARENT or WANTPARENT. A return with ISSYMLINK set
// is not final: the link is still locked and namei must go on.
int lookup(nameidata* ndp) {
    assert_may_sleep();
    componentname* cnp = &ndp->ni_cnd;
    proc* p = cnp->cn_proc;
    cwdinfo* cwdi = p->p_cwdi;
    bool wantparent = cnp->cn_flags & (LOCKPARENT | WANTPARENT);
    bool docache = !(cnp->cn_flags & NOCACHE);
    // A name about to be removed or renamed should not be entered in the name cache; this affects
    // just the last component.
    if (cnp->cn_nameiop == DELETE || (wantparent && cnp->cn_nameiop != CREATE)) docache = false;
    bool rdonly = cnp->cn_flags & RDONLY;
    bool dpunlocked = false;
    int slashes = 0;
    int error = 0;
    ndp->ni_dvp = nullptr;
    cnp->cn_flags &= ~ISSYMLINK;
    vnode* dp = ndp->ni_startdir;
    ndp->ni_startdir = nullptr;
    (void)vn_lock(dp, LK_EXCLUSIVE | LK_RETRY);

    {
        const char* cp = cnp->cn_nameptr;
        if (*cp == '/') {
            while (*cp == '/') ++cp;
            ndp->ni_pathlen -= static_cast<uint32_t>(cp - cnp->cn_nameptr);
            cnp->cn_nameptr = cp;
            if (dp->v_type != VDIR) {
                error = ENOTDIR;
                goto bad;
            }
            // The path was only slashes, so the starting directory is the answer. It has no parent
            // to hand back, hence EISDIR when one is wanted.
            if (*cp == '\0') {
                if (wantparent) {
                    error = EISDIR;
                    goto bad;
                }
                ndp->ni_vp = dp;
                cnp->cn_flags |= ISLASTCN;
                goto terminal;
            }
        }
    }

dirloop:
    {
        cnp->cn_consume = 0;
        const char* end = nullptr;
        cnp->cn_hash = namei_hash(cnp->cn_nameptr, &end);
        cnp->cn_namelen = static_cast<int32_t>(end - cnp->cn_nameptr);
        if (cnp->cn_namelen > static_cast<int32_t>(NAME_MAX)) {
            error = ENAMETOOLONG;
            goto bad;
        }
        // For "usr/lib" ni_pathlen starts at 8; the name takes 3 and the slash 1, leaving 4 for
        // "lib" and its null.
        ndp->ni_pathlen -= static_cast<uint32_t>(cnp->cn_namelen);
        ndp->ni_next = cnp->cn_pnbuf + (end - cnp->cn_pnbuf);
        if (*ndp->ni_next == '/') {
            char* cp = ndp->ni_next;
            while (*cp == '/') ++cp;
            slashes = static_cast<int>(cp - ndp->ni_next);
            ndp->ni_pathlen -= static_cast<uint32_t>(slashes);
            ndp->ni_next = cp;
            cnp->cn_flags |= REQUIREDIR;
        } else {
            slashes = 0;
            cnp->cn_flags &= ~REQUIREDIR;
        }
        if (*ndp->ni_next == '\0') {
            cnp->cn_flags |= ISLASTCN;
            if (docache) cnp->cn_flags |= MAKEENTRY;
            else cnp->cn_flags &= ~MAKEENTRY;
        } else {
            cnp->cn_flags &= ~ISLASTCN;
            cnp->cn_flags |= MAKEENTRY;
        }
        if (is_dotdot(cnp)) cnp->cn_flags |= ISDOTDOT;
        else cnp->cn_flags &= ~ISDOTDOT;
    }

    if (cnp->cn_flags & ISDOTDOT) {
        for (;;) {
            // At the root ".." stays put. The extra reference lets ni_dvp and ni_vp name the same
            // vnode and be released separately. Testing this first also ends the climb before a
            // covered directory is sought.
            if (dp == ndp->ni_rootdir || dp == rootvnode) {
                ndp->ni_dvp = dp;
                ndp->ni_vp = dp;
                vref(dp);
                goto nextname;
            }
            // The directory is unlocked around vn_isunder and locked again before its result is
            // used.
            if (cwdi->cwdi_rdir != nullptr) {
                (void)VOP_UNLOCK(dp, 0);
                bool under = vn_isunder(dp, ndp->ni_rootdir, p);
                (void)vn_lock(dp, LK_EXCLUSIVE | LK_RETRY);
                if (!under) {
                    // Escaped its changed root (a directory moved out from under it): put the
                    // process back at its root rather than let it climb further.
                    log(LOG_WARNING, "chrooted pid %d uid %d (%s) detected outside of its chroot\n",
                        p->p_pid, proc_uid(p), p->p_comm);
                    vput(dp);
                    dp = ndp->ni_rootdir;
                    ndp->ni_dvp = dp;
                    ndp->ni_vp = dp;
                    vref(dp);
                    vref(dp);
                    (void)vn_lock(dp, LK_EXCLUSIVE | LK_RETRY);
                    goto nextname;
                }
            }
            // The ".." of a mounted root belongs to the directory it covers. The loop repeats
            // because that directory may itself be a root or the top of another mount.
            if (!(dp->v_flag & VROOT) || (cnp->cn_flags & NOCROSSMOUNT)) break;
            vnode* tdp = dp;
            dp = dp->v_mount->mnt_vnodecovered;
            vput(tdp);
            vref(dp);
            (void)vn_lock(dp, LK_EXCLUSIVE | LK_RETRY);
        }
    }

unionlookup:
    ndp->ni_dvp = dp;
    ndp->ni_vp = nullptr;
    // Cleared before each call, so that afterwards it tells whether this VOP_LOOKUP unlocked the
    // directory; the release paths choose between vrele and vput by it.
    cnp->cn_flags &= ~PDIRUNLOCK;
    if ((error = VOP_LOOKUP(dp, &ndp->ni_vp, cnp)) != 0) {
        // A name missing from the root of a union mount is sought again in the directory
        // underneath.
        if (error == ENOENT && (dp->v_flag & VROOT) && dp->v_mount != nullptr &&
            (dp->v_mount->mnt_flag & MNT_UNION)) {
            vnode* tdp = dp;
            dp = dp->v_mount->mnt_vnodecovered;
            if (cnp->cn_flags & PDIRUNLOCK) vrele(tdp);
            else vput(tdp);
            vref(dp);
            (void)vn_lock(dp, LK_EXCLUSIVE | LK_RETRY);
            goto unionlookup;
        }
        if (cnp->cn_flags & PDIRUNLOCK) dpunlocked = true;
        // EJUSTRETURN means the name is absent but may be created: the caller gets success with a
        // null ni_vp and the parent in ni_dvp. A trailing slash or a read-only look-up turns it
        // into an error.
        if (error != EJUSTRETURN) goto bad;
        if (cnp->cn_flags & REQUIREDIR) {
            error = ENOENT;
            goto bad;
        }
        if (rdonly) {
            error = EROFS;
            goto bad;
        }
        if (cnp->cn_flags & SAVESTART) {
            ndp->ni_startdir = ndp->ni_dvp;
            vref(ndp->ni_startdir);
        }
        return 0;
    }

    dp = ndp->ni_vp;
    // cn_consume counts from the end of the component, while ni_next has already passed the
    // slashes, so they are subtracted: 5 consumed after 1 slash moves ni_next by 4.
    if (cnp->cn_consume > 0) {
        int skip = cnp->cn_consume - slashes;
        cnp->cn_nameptr += cnp->cn_consume;
        ndp->ni_next += skip;
        ndp->ni_pathlen -= static_cast<uint32_t>(skip);
        cnp->cn_consume = 0;
        if (*ndp->ni_next == '\0') cnp->cn_flags |= ISLASTCN;
    }

    // Loops because a mounted root may be covered in turn. When vfs_busy fails, the condition
    // reads the mount again, since it may have gone.
    for (mount* mp; dp->v_type == VDIR && (mp = dp->v_mountedhere()) != nullptr &&
                    !(cnp->cn_flags & NOCROSSMOUNT);) {
        if (vfs_busy(mp, 0, nullptr) != 0) continue;
        (void)VOP_UNLOCK(dp, 0);
        vnode* tdp;
        error = mp->mnt_op->vfs_root(mp, &tdp);
        vfs_unbusy(mp);
        if (error != 0) {
            dpunlocked = true;
            goto bad2;
        }
        vrele(dp);
        ndp->ni_vp = dp = tdp;
    }

    // REQUIREDIR is set for a component followed by a slash, so links in mid-path are followed
    // even without FOLLOW. The slashes are given back so that namei can join the link text to the
    // rest.
    if (dp->v_type == VLNK && (cnp->cn_flags & (FOLLOW | REQUIREDIR))) {
        ndp->ni_pathlen += static_cast<uint32_t>(slashes);
        ndp->ni_next -= slashes;
        cnp->cn_flags |= ISSYMLINK;
        return 0;
    }
    if (dp->v_type != VDIR && (cnp->cn_flags & REQUIREDIR)) {
        error = ENOTDIR;
        goto bad2;
    }

nextname:
    // The child stays locked and becomes the next directory searched; just the parent's reference
    // is dropped.
    if (!(cnp->cn_flags & ISLASTCN)) {
        cnp->cn_nameptr = ndp->ni_next;
        vrele(ndp->ni_dvp);
        goto dirloop;
    }

terminal:
    if (rdonly && (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME)) {
        error = EROFS;
        // When parent and result are the same vnode it holds two references but one lock: one is
        // dropped here and the other, with the lock, at bad.
        if (ndp->ni_dvp != nullptr && ndp->ni_dvp != dp) goto bad2;
        if (ndp->ni_dvp == dp) vrele(ndp->ni_dvp);
        goto bad;
    }
    if (ndp->ni_dvp != nullptr) {
        if (cnp->cn_flags & SAVESTART) {
            ndp->ni_startdir = ndp->ni_dvp;
            vref(ndp->ni_startdir);
        }
        if (!wantparent) vrele(ndp->ni_dvp);
    }
    if (!(cnp->cn_flags & LOCKLEAF)) (void)VOP_UNLOCK(dp, 0);
    return 0;

bad2:
    // The parent is still locked only if it was kept for the caller, the file system did not
    // unlock it, and it is not dp, whose lock is dropped below.
    if ((cnp->cn_flags & (LOCKPARENT | ISLASTCN)) == (LOCKPARENT | ISLASTCN) &&
        !(cnp->cn_flags & PDIRUNLOCK) && ndp->ni_dvp != dp)
        (void)VOP_UNLOCK(ndp->ni_dvp, 0);
    vrele(ndp->ni_dvp);
bad:
    if (dpunlocked) vrele(dp);
    else vput(dp);
    ndp->ni_vp = nullptr;
    return error;
}

// Reuses cn_nameptr, cn_namelen and the flags as they stand, so the earlier look-up must have kept
// its buffer (SAVENAME or SAVESTART). The caller's reference on dvp is consumed unless the parent
// is wanted.
int relookup(vnode* dvp, vnode** vpp, componentname* cnp) {
    assert_may_sleep();
    bool wantparent = cnp->cn_flags & (LOCKPARENT | WANTPARENT);
    bool rdonly = cnp->cn_flags & RDONLY;
    cnp->cn_flags &= ~ISSYMLINK;
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    if (cnp->cn_nameptr[0] == '\0') panic("relookup: null name");
    if (is_dotdot(cnp)) panic("relookup: lookup on dot-dot");
    int error = VOP_LOOKUP(dvp, vpp, cnp);
    if (error == EJUSTRETURN) {
        if (rdonly) {
            error = EROFS;
            goto bad;
        }
        if (cnp->cn_flags & SAVESTART) vref(dvp);
        return 0;
    }
    if (error != 0) goto bad;
    if (rdonly && (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME)) {
        if ((cnp->cn_flags & (LOCKPARENT | ISLASTCN)) == (LOCKPARENT | ISLASTCN) &&
            !(cnp->cn_flags & PDIRUNLOCK) && dvp != *vpp)
            (void)VOP_UNLOCK(dvp, 0);
        vrele(dvp);
        vput(*vpp);
        *vpp = nullptr;
        return EROFS;
    }
    // The SAVESTART reference is additional, taken before the one below may be dropped, so dvp
    // stays referenced throughout.
    if (cnp->cn_flags & SAVESTART) vref(dvp);
    if (!wantparent) vrele(dvp);
    if (!(cnp->cn_flags & LOCKLEAF)) (void)VOP_UNLOCK(*vpp, 0);
    return 0;
bad:
    vput(dvp);
    *vpp = nullptr;
    return error;
}
