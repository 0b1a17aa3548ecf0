// Names inside FFS directories: lookup with the free-slot search for a name to be made,
// entering a name (compacting a chunk when its free space is scattered), removing and
// re-pointing entries, the emptiness test, the rename ancestry check and the report of a
// damaged directory.
//
// Rules:
// - Process context, directory vnode locked: every routine may sleep for a block.
// - Lookup leaves its results in the directory inode's scratch fields (i_offset, i_count,
//   i_endoff, i_diroff, i_ino, i_reclen); they stay valid only while the directory stays
//   locked, and the routine that makes, removes or re-points the entry consumes them.
// - Directory blocks come from a disk: every entry read is checked before any field past its
//   header is used. A damaged entry is reported and the operation fails with 5; nothing reads
//   past its chunk or its buffer and nothing stops the system.
#include "fs/ufs/ufs_extern.h"

#include "core/cred.h"
#include "core/kprintf.h"
#include "core/lib/kern_assert.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/uio.h"
#include "fs/ffs/ffs_extern.h"
#include "fs/ffs/ffs_subr.h"
#include "fs/ufs/inode.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vfs_vnops.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_vnode.h"

namespace {

enum class slot_state { none, compact, found };

constexpr int32_t chunk_mask = DIRBLKSIZ - 1;
constexpr int64_t chunk_roundup(int64_t off) { return (off + chunk_mask) & ~int64_t(chunk_mask); }

// The entry's name length, wherever the format keeps it.
uint32_t entry_namlen(const direct* ep, bool old) { return old ? ep->d_type : ep->d_namlen; }

// The space the entry's name needs (its DIRSIZ).
uint32_t entry_size(const direct* ep, bool old) { return DIRSIZ(entry_namlen(ep, old)); }

int get_inode(vnode* dvp, ino_t ino, vnode** vpp) {
    return dvp->v_mount->mnt_op->vfs_vget(dvp->v_mount, ino, vpp);
}

// True when the entry at `ep` (byte `off` of a buffer of `len` bytes, directory offset
// `diroff`) is sound: its record stays inside its chunk and the buffer, its name fits, and a
// used entry names an inode of the file system (inode 1 only as a whiteout). Otherwise it is
// reported.
bool entry_ok(inode* dp, const uint8_t* base, uint32_t off, uint32_t len, int64_t diroff) {
    uint32_t room = DIRBLKSIZ - (off & chunk_mask);
    if (off >= len) room = 0;
    else if (len - off < room) room = len - off;
    const bool old = dp->i_vnode->v_mount->mnt_maxsymlinklen <= 0;
    if (ufs_dirbadentry(base + off, room, old) != ufs_dirent_ok) {
        ufs_dirbad(dp, diroff, "mangled entry");
        return false;
    }
    const auto* ep = reinterpret_cast<const direct*>(base + off);
    const fs_superblock* fs = dp->i_fs;
    // Inode 1 is never a file: only a whiteout (which old-format directories lack) names it.
    if (ep->d_ino >= uint32_t(fs->fs_ipg) * uint32_t(fs->fs_ncg) ||
        (ep->d_ino == WINO && (old || ep->d_type != DT_WHT))) {
        ufs_dirbad(dp, diroff, "mangled entry");
        return false;
    }
    return true;
}

// The entry naming ip is gone or names another inode.
void drop_link(inode* ip) {
    ip->i_effnlink--;
    ip->i_din.di_nlink--;
    ip->i_flag |= IN_CHANGE;
}

bool is_super_user(const cred* cr) { return cr != nullptr && cr->cr_uid == 0; }

// One call site of the permission check, so that it is expanded here once.
[[gnu::noinline]] int dir_access(vnode* vdp, int mode, componentname* cnp) {
    return VOP_ACCESS(vdp, mode, cnp->cn_cred, cnp->cn_proc);
}

}  // namespace

void ufs_dirbad(inode* ip, int64_t offset, const char* how) {
    const mount* mp = ip->i_vnode != nullptr ? ip->i_vnode->v_mount : nullptr;
    printf("%s: bad dir ino %d at offset %d: %s\n", mp != nullptr ? mp->mnt_stat.f_mntonname : "?",
           int(ip->i_number), int(offset), how);
}

int ffs_blkatoff(void* v) {
    auto* a = static_cast<vop_blkatoff_args*>(v);
    inode* ip = VTOI(a->a_vp);
    fs_superblock* fs = ip->i_fs;
    const int64_t lbn = lblkno(fs, a->a_offset);
    buf* bp = nullptr;
    if (int error = bread(a->a_vp, daddr_t(lbn), int(blksize(fs, ip->i_din.di_size, lbn)), nullptr, &bp);
        error != 0) {
        brelse(bp);
        return error;
    }
    if (a->a_res != nullptr) *a->a_res = bp->b_data + blkoff(fs, a->a_offset);
    *a->a_bpp = bp;
    return 0;
}

int ufs_lookup(void* v) {
    auto* a = static_cast<vop_lookup_args*>(v);
    vnode* vdp = a->a_dvp;
    inode* dp = VTOI(vdp);
    vnode** vpp = a->a_vpp;
    componentname* cnp = a->a_cnp;
    cred* cr = cnp->cn_cred;
    const uint32_t flags = cnp->cn_flags;
    const uint32_t nameiop = cnp->cn_nameiop;
    const bool lockparent = flags & LOCKPARENT;
    const bool wantparent = flags & (LOCKPARENT | WANTPARENT);
    const bool last = flags & ISLASTCN;
    const bool old = vdp->v_mount->mnt_maxsymlinklen <= 0;

    *vpp = nullptr;
    cnp->cn_flags &= ~PDIRUNLOCK;
    if (vdp->v_type != VDIR) return ENOTDIR;
    if (int error = dir_access(vdp, VEXEC, cnp); error != 0) return error;
    if (last && (vdp->v_mount->mnt_flag & MNT_RDONLY) && (nameiop == DELETE || nameiop == RENAME))
        return EROFS;
    if (int error = cache_lookup(vdp, vpp, cnp); error >= 0) return error;

    // A name to be made: look for a slot of slotneeded bytes on the way.
    slot_state slotstatus = slot_state::found;
    int32_t slotoffset = -1, slotsize = 0, slotfreespace = 0;
    const int32_t slotneeded = (cnp->cn_namelen + 12) & ~3;
    if ((nameiop == CREATE || nameiop == RENAME) && last) {
        slotstatus = slot_state::none;
    }

    const int32_t bmask = vdp->v_mount->mnt_stat.f_iosize - 1;
    const int64_t size = int64_t(dp->i_din.di_size);
    buf* bp = nullptr;
    char* blk = nullptr;
    int numdirpasses = 1;
    int64_t offset = 0;
    if (nameiop == LOOKUP && dp->i_diroff > 0 && dp->i_diroff < size) {
        offset = dp->i_diroff;
        if ((offset & bmask) != 0) {
            if (int error = VOP_BLKATOFF(vdp, offset, nullptr, &bp); error != 0) return error;
        }
        numdirpasses = 2;
        ++nchstats.ncs_2passes;
    }
    const bool two_passes = numdirpasses == 2;
    int64_t prevoff = offset;
    int64_t endsearch = chunk_roundup(size);
    int64_t enduseful = 0;
    bool found = false;
    direct* ep = nullptr;

    for (;;) {
        while (offset < endsearch) {
            if ((offset & bmask) == 0 || bp == nullptr) {
                if (bp != nullptr) brelse(bp);
                bp = nullptr;
                if (int error = VOP_BLKATOFF(vdp, offset, nullptr, &bp); error != 0) return error;
            }
            blk = bp->b_data;
            const uint32_t inblk = uint32_t(offset & bmask);
            if (slotstatus == slot_state::none && (offset & chunk_mask) == 0) {
                slotoffset = -1;
                slotfreespace = 0;
            }
            if (!entry_ok(dp, reinterpret_cast<uint8_t*>(blk), inblk, uint32_t(bp->b_bcount), offset)) {
                brelse(bp);
                return EIO;
            }
            ep = reinterpret_cast<direct*>(blk + inblk);
            if (slotstatus != slot_state::found) {
                int32_t freebytes = ep->d_reclen;
                if (ep->d_ino != 0) freebytes -= int32_t(entry_size(ep, old));
                if (freebytes > 0) {
                    if (freebytes >= slotneeded) {
                        slotstatus = slot_state::found;
                        slotoffset = int32_t(offset);
                        slotsize = ep->d_reclen;
                    } else if (slotstatus == slot_state::none) {
                        slotfreespace += freebytes;
                        if (slotoffset == -1) slotoffset = int32_t(offset);
                        if (slotfreespace >= slotneeded) {
                            slotstatus = slot_state::compact;
                            slotsize = int32_t(offset + ep->d_reclen - slotoffset);
                        }
                    }
                }
            }
            if (ep->d_ino != 0 && int32_t(entry_namlen(ep, old)) == cnp->cn_namelen &&
                memcmp(cnp->cn_nameptr, ep->d_name, size_t(cnp->cn_namelen)) == 0) {
                if (!old && ep->d_type == DT_WHT) {
                    slotstatus = slot_state::found;
                    slotoffset = int32_t(offset);
                    slotsize = ep->d_reclen;
                    dp->i_reclen = ep->d_reclen;
                    enduseful = endsearch;
                    cnp->cn_flags |= ISWHITEOUT;
                    numdirpasses--;
                    break;
                }
                dp->i_ino = ep->d_ino;
                dp->i_reclen = ep->d_reclen;
                found = true;
                break;
            }
            prevoff = offset;
            offset += ep->d_reclen;
            if (ep->d_ino != 0) enduseful = offset;
        }
        if (found) break;
        // The second pass covers what the first skipped.
        if (numdirpasses == 2) {
            numdirpasses--;
            offset = 0;
            endsearch = dp->i_diroff;
            continue;
        }
        if (bp != nullptr) brelse(bp);
        bp = nullptr;
        if ((nameiop == CREATE || nameiop == RENAME ||
             (nameiop == DELETE && (cnp->cn_flags & DOWHITEOUT) && (cnp->cn_flags & ISWHITEOUT))) &&
            last && dp->i_effnlink != 0) {
            if (int error = dir_access(vdp, VWRITE, cnp); error != 0) return error;
            if (slotstatus == slot_state::none) {
                dp->i_offset = int32_t(chunk_roundup(size));
                dp->i_count = 0;
                enduseful = dp->i_offset;
            } else if (nameiop == DELETE) {
                dp->i_offset = slotoffset;
                dp->i_count = (dp->i_offset & chunk_mask) == 0 ? 0 : int32_t(dp->i_offset - prevoff);
            } else {
                dp->i_offset = slotoffset;
                dp->i_count = slotsize;
                if (enduseful < slotoffset + slotsize) enduseful = slotoffset + slotsize;
            }
            dp->i_endoff = int32_t(chunk_roundup(enduseful));
            dp->i_flag |= IN_CHANGE | IN_UPDATE;
            cnp->cn_flags |= SAVENAME;
            if (!lockparent) {
                VOP_UNLOCK(vdp, 0);
                cnp->cn_flags |= PDIRUNLOCK;
            }
            return EJUSTRETURN;
        }
        if ((cnp->cn_flags & MAKEENTRY) && nameiop != CREATE) cache_enter(vdp, nullptr, cnp);
        return ENOENT;
    }

    // Found at `offset`: a hit of the wrapped-around pass is counted.
    if (two_passes && numdirpasses == 1) ++nchstats.ncs_pass2;
    if (offset + int64_t(entry_size(ep, old)) > size) {
        ufs_dirbad(dp, offset, "i_size too small");
        dp->i_din.di_size = uint64_t(offset + entry_size(ep, old));
        dp->i_flag |= IN_CHANGE | IN_UPDATE;
    }
    brelse(bp);
    bp = nullptr;
    if (nameiop == LOOKUP && last) dp->i_diroff = int32_t(offset & ~int64_t(chunk_mask));
    dp->i_offset = int32_t(offset);

    vnode* tdp = nullptr;
    if (nameiop == DELETE && last) {
        if (int error = dir_access(vdp, VWRITE, cnp); error != 0) return error;
        dp->i_count = (offset & chunk_mask) == 0 ? 0 : int32_t(offset - prevoff);
        if (dp->i_number == dp->i_ino) {
            vref(vdp);
            *vpp = vdp;
            return 0;
        }
        if (flags & ISDOTDOT) VOP_UNLOCK(vdp, 0);
        int error = get_inode(vdp, dp->i_ino, &tdp);
        if (flags & ISDOTDOT) (void)vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY);
        if (error != 0) return error;
        if ((dp->i_din.di_mode & ISVTX) && !is_super_user(cr) && cr->cr_uid != dp->i_din.di_uid &&
            VTOI(tdp)->i_din.di_uid != cr->cr_uid) {
            vput(tdp);
            return EPERM;
        }
        *vpp = tdp;
        if (!lockparent) {
            VOP_UNLOCK(vdp, 0);
            cnp->cn_flags |= PDIRUNLOCK;
        }
        return 0;
    }

    if (nameiop == RENAME && wantparent && last) {
        if (int error = dir_access(vdp, VWRITE, cnp); error != 0) return error;
        if (dp->i_number == dp->i_ino) return EISDIR;
        if (flags & ISDOTDOT) VOP_UNLOCK(vdp, 0);
        int error = get_inode(vdp, dp->i_ino, &tdp);
        if (flags & ISDOTDOT) (void)vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY);
        if (error != 0) return error;
        *vpp = tdp;
        cnp->cn_flags |= SAVENAME;
        if (!lockparent) {
            VOP_UNLOCK(vdp, 0);
            cnp->cn_flags |= PDIRUNLOCK;
        }
        return 0;
    }

    // "..": the child is unlocked before the parent is locked, so that locks are always
    // taken from the root downwards.
    if (flags & ISDOTDOT) {
        VOP_UNLOCK(vdp, 0);
        cnp->cn_flags |= PDIRUNLOCK;
        if (int error = get_inode(vdp, dp->i_ino, &tdp); error != 0) {
            if (vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY) == 0) cnp->cn_flags &= ~PDIRUNLOCK;
            return error;
        }
        if (lockparent && last) {
            if (int error = vn_lock(vdp, LK_EXCLUSIVE); error != 0) {
                vput(tdp);
                return error;
            }
            cnp->cn_flags &= ~PDIRUNLOCK;
        }
        *vpp = tdp;
    } else if (dp->i_number == dp->i_ino) {
        vref(vdp);
        *vpp = vdp;
    } else {
        if (int error = get_inode(vdp, dp->i_ino, &tdp); error != 0) return error;
        if (!lockparent || !last) {
            VOP_UNLOCK(vdp, 0);
            cnp->cn_flags |= PDIRUNLOCK;
        }
        *vpp = tdp;
    }
    if (cnp->cn_flags & MAKEENTRY) cache_enter(vdp, *vpp, cnp);
    return 0;
}

void ufs_makedirentry(inode* ip, componentname* cnp, direct* newdirp) {
    newdirp->d_ino = ip->i_number;
    newdirp->d_namlen = uint8_t(cnp->cn_namelen);
    memcpy(newdirp->d_name, cnp->cn_nameptr, size_t(cnp->cn_namelen));
    newdirp->d_name[cnp->cn_namelen] = '\0';
    if (ip->i_vnode->v_mount->mnt_maxsymlinklen > 0) newdirp->d_type = iftodt(ip->i_din.di_mode);
    else newdirp->d_type = 0;
}

int ufs_direnter(vnode* dvp, vnode* tvp, direct* dirp, componentname* cnp, buf* newdirbp) {
    (void)newdirbp;
    inode* dp = VTOI(dvp);
    const bool old = dvp->v_mount->mnt_maxsymlinklen <= 0;
    const uint32_t newentrysize = DIRSIZ(dirp->d_namlen);
    cred* cr = cnp->cn_cred;

    if (dp->i_count == 0) {
        // A new chunk at the end of the directory holds only the new entry.
        if ((dp->i_offset & chunk_mask) != 0) panic("ufs_direnter: newblk");
        buf* bp = nullptr;
        if (int error = VOP_BALLOC(dvp, dp->i_offset, DIRBLKSIZ, cr, B_CLRBUF | B_SYNC, &bp); error != 0)
            return error;
        dp->i_din.di_size = uint64_t(dp->i_offset) + DIRBLKSIZ;
        dp->i_flag |= IN_CHANGE | IN_UPDATE;
        uvm_vnp_setsize(dvp, int64_t(dp->i_din.di_size));
        dirp->d_reclen = DIRBLKSIZ;
        if (old) {
            const uint8_t t = dirp->d_type;
            dirp->d_type = dirp->d_namlen;
            dirp->d_namlen = t;
        }
        const int32_t blkmask = dvp->v_mount->mnt_stat.f_iosize - 1;
        memcpy(bp->b_data + (dp->i_offset & blkmask), dirp, newentrysize);
        const int error = VOP_BWRITE(bp);
        dp->i_flag |= IN_CHANGE | IN_UPDATE;
        const int uerror = ffs_update(dvp, nullptr, nullptr, UPDATE_DIROP);
        return error != 0 ? error : uerror;
    }

    // The slot found by lookup: [i_offset, i_offset + i_count), inside one chunk.
    if (dp->i_offset + dp->i_count > int64_t(dp->i_din.di_size))
        dp->i_din.di_size = uint64_t(dp->i_offset + dp->i_count);
    buf* bp = nullptr;
    char* dirbuf = nullptr;
    if (int error = VOP_BLKATOFF(dvp, dp->i_offset, &dirbuf, &bp); error != 0) return error;
    // The region was scanned by lookup while the directory stayed locked; still, an entry
    // that does not fit the region must not be followed.
    const uint32_t inblk = uint32_t(dirbuf - bp->b_data);
    if (dp->i_count <= 0 || (dp->i_offset & chunk_mask) + dp->i_count > int32_t(DIRBLKSIZ) ||
        inblk + uint32_t(dp->i_count) > uint32_t(bp->b_bcount)) {
        ufs_dirbad(dp, dp->i_offset, "mangled entry");
        brelse(bp);
        return EIO;
    }

    // Compaction: the used entries of the region move to its front, the free space to its end.
    auto* ep = reinterpret_cast<direct*>(dirbuf);
    if (!entry_ok(dp, reinterpret_cast<uint8_t*>(bp->b_data), inblk, uint32_t(bp->b_bcount), dp->i_offset) ||
        ep->d_reclen > dp->i_count) {
        brelse(bp);
        return EIO;
    }
    uint32_t dsize = entry_size(ep, old);
    int32_t spacefree = int32_t(ep->d_reclen) - int32_t(dsize);
    for (int32_t loc = ep->d_reclen; loc < dp->i_count;) {
        auto* nep = reinterpret_cast<direct*>(dirbuf + loc);
        if (!entry_ok(dp, reinterpret_cast<uint8_t*>(bp->b_data), inblk + uint32_t(loc),
                      uint32_t(bp->b_bcount), dp->i_offset + loc) ||
            loc + nep->d_reclen > dp->i_count) {
            brelse(bp);
            return EIO;
        }
        if (ep->d_ino != 0) {
            ep->d_reclen = uint16_t(dsize);
            ep = reinterpret_cast<direct*>(reinterpret_cast<char*>(ep) + dsize);
        } else {
            spacefree += int32_t(dsize);
        }
        // Every record holds its DIRSIZ (checked above), so the move stays inside the region.
        dsize = entry_size(nep, old);
        spacefree += int32_t(nep->d_reclen) - int32_t(dsize);
        loc += nep->d_reclen;
        memmove(ep, nep, dsize);
    }

    // Where the new entry goes: over a free or matching whiteout entry, else after ep.
    direct* dest;
    if (ep->d_ino == 0 ||
        (ep->d_ino == WINO && entry_namlen(ep, old) == dirp->d_namlen &&
         memcmp(ep->d_name, dirp->d_name, dirp->d_namlen) == 0)) {
        if (spacefree + int32_t(dsize) < int32_t(newentrysize)) panic("ufs_direnter: compact1");
        dirp->d_reclen = uint16_t(spacefree + int32_t(dsize));
        dest = ep;
    } else {
        if (spacefree < int32_t(newentrysize)) panic("ufs_direnter: compact2");
        dirp->d_reclen = uint16_t(spacefree);
        ep->d_reclen = uint16_t(dsize);
        dest = reinterpret_cast<direct*>(reinterpret_cast<char*>(ep) + dsize);
    }
    if (old) {
        const uint8_t t = dirp->d_type;
        dirp->d_type = dirp->d_namlen;
        dirp->d_namlen = t;
    }
    memcpy(dest, dirp, newentrysize);
    int error = VOP_BWRITE(bp);
    dp->i_flag |= IN_CHANGE | IN_UPDATE;

    // The directory shrinks back to the end of its last used chunk.
    if (error == 0 && dp->i_endoff != 0 && dp->i_endoff < int64_t(dp->i_din.di_size)) {
        if (tvp != nullptr) VOP_UNLOCK(tvp, 0);
        error = VOP_TRUNCATE(dvp, dp->i_endoff, IO_SYNC, cr, cnp->cn_proc);
        if (tvp != nullptr) (void)vn_lock(tvp, LK_EXCLUSIVE | LK_RETRY);
    }
    return error;
}

int ufs_dirremove(vnode* dvp, inode* ip, uint32_t flags, int isrmdir) {
    (void)isrmdir;
    inode* dp = VTOI(dvp);
    buf* bp = nullptr;
    char* at = nullptr;
    if (flags & DOWHITEOUT) {
        // The entry stays, naming the whiteout inode.
        if (int error = VOP_BLKATOFF(dvp, dp->i_offset, &at, &bp); error != 0) return error;
        auto* ep = reinterpret_cast<direct*>(at);
        ep->d_ino = WINO;
        ep->d_type = DT_WHT;
    } else {
        if (dp->i_count < 0 || dp->i_count >= int32_t(DIRBLKSIZ) || dp->i_count > dp->i_offset) return EIO;
        if (int error = VOP_BLKATOFF(dvp, dp->i_offset - dp->i_count, &at, &bp); error != 0) return error;
        auto* ep = reinterpret_cast<direct*>(at);
        if (dp->i_count == 0) {
            ep->d_ino = 0;
        } else {
            // The previous entry ends where the removed one starts, in the same chunk.
            if (ep->d_reclen != dp->i_count || int32_t(ep->d_reclen) + dp->i_reclen > int32_t(DIRBLKSIZ)) {
                ufs_dirbad(dp, dp->i_offset, "mangled entry");
                brelse(bp);
                return EIO;
            }
            ep->d_reclen = uint16_t(ep->d_reclen + dp->i_reclen);
        }
    }
    if (ip != nullptr) drop_link(ip);
    const int error = VOP_BWRITE(bp);
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    return error;
}

int ufs_dirrewrite(inode* dp, inode* oip, ino_t newinum, int newtype, int isrmdir) {
    (void)isrmdir;
    vnode* vdp = dp->i_vnode;
    buf* bp = nullptr;
    char* at = nullptr;
    if (int error = VOP_BLKATOFF(vdp, dp->i_offset, &at, &bp); error != 0) return error;
    // Rename points the ".." of a directory it has not looked up: the entry is checked first.
    if (!entry_ok(dp, reinterpret_cast<uint8_t*>(bp->b_data), uint32_t(at - bp->b_data),
                  uint32_t(bp->b_bcount), dp->i_offset)) {
        brelse(bp);
        return EIO;
    }
    auto* ep = reinterpret_cast<direct*>(at);
    ep->d_ino = newinum;
    if (vdp->v_mount->mnt_maxsymlinklen > 0) ep->d_type = uint8_t(newtype);
    drop_link(oip);
    const int error = VOP_BWRITE(bp);
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    return error;
}

int ufs_dirempty(inode* ip, ino_t parentino, cred* cr) {
    const bool old = ip->i_vnode->v_mount->mnt_maxsymlinklen <= 0;
    constexpr uint32_t minsize = 12;           // the header and a name of up to three bytes
    union {
        direct d;
        uint8_t bytes[minsize];
    } dbuf;
    for (int64_t off = 0; off < int64_t(ip->i_din.di_size);) {
        uint32_t resid = 0;
        const int error = vn_rdwr(UIO_READ, ip->i_vnode, dbuf.bytes, minsize, off, UIO_SYSSPACE,
                                  IO_NODELOCKED, cr, &resid, nullptr);
        if (error != 0 || resid != 0) return 0;
        const direct* dp = &dbuf.d;
        if (dp->d_reclen == 0) return 0;
        off += dp->d_reclen;
        if (dp->d_ino == 0 || dp->d_ino == WINO) continue;
        const uint32_t namlen = entry_namlen(dp, old);
        if (namlen > 2 || namlen == 0 || dp->d_name[0] != '.') return 0;
        if (namlen == 1 && dp->d_ino == ip->i_number) continue;
        if (namlen == 2 && dp->d_name[1] == '.' && dp->d_ino == parentino) continue;
        return 0;
    }
    return 1;
}

int checkpath(inode* source, inode* target, cred* cr) {
    vnode* vp = target->i_vnode;
    int error = 0;
    const bool old = vp->v_mount->mnt_maxsymlinklen <= 0;
    if (target->i_number == source->i_number) {
        error = EEXIST;
    } else if (target->i_number != ROOTINO) {
        dirtemplate dirbuf;
        // A damaged tree could hold a loop of ".." entries: no walk is longer than the number
        // of inodes.
        const uint32_t max_steps = uint32_t(target->i_fs->fs_ipg) * uint32_t(target->i_fs->fs_ncg);
        for (uint32_t steps = 0;; ++steps) {
            if (steps > max_steps) {
                error = ENOTDIR;
                break;
            }
            if (vp->v_type != VDIR) {
                error = ENOTDIR;
                break;
            }
            uint32_t resid = 0;
            error = vn_rdwr(UIO_READ, vp, &dirbuf, sizeof dirbuf, 0, UIO_SYSSPACE, IO_NODELOCKED, cr,
                            &resid, nullptr);
            if (error == 0 && resid != 0) error = EIO;
            if (error != 0) break;
            const uint32_t namlen = old ? dirbuf.dotdot_type : dirbuf.dotdot_namlen;
            if (namlen != 2 || dirbuf.dotdot_name[0] != '.' || dirbuf.dotdot_name[1] != '.') {
                error = ENOTDIR;
                break;
            }
            if (dirbuf.dotdot_ino == source->i_number) {
                error = EINVAL;
                break;
            }
            if (dirbuf.dotdot_ino == ROOTINO) break;
            mount* mp = vp->v_mount;
            vput(vp);
            vp = nullptr;
            error = mp->mnt_op->vfs_vget(mp, dirbuf.dotdot_ino, &vp);
            if (error != 0) {
                vp = nullptr;
                break;
            }
        }
    }
    if (error == ENOTDIR) printf("checkpath: .. not a directory\n");
    if (vp != nullptr) vput(vp);
    return error;
}
