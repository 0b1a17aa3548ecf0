// FFS in-core inodes: writing them back to their inode blocks with the time stamps they owe,
// truncation, and what happens when the last user lets go or the vnode is reused.
//
// Rules:
// - Process context: inode and indirect blocks are read and may sleep. Callers hold the
//   vnode lock.
// - A read-only mount writes nothing and sets no times.
// - Truncation writes the inode with its new size and addresses before freeing any block,
//   so a crash leaves blocks that are lost, never blocks that are both free and in use.
// - Bytes a truncation removes never come back: the block of the new last byte is
//   allocated and zeroed past the length, in the pages and on the disk, and every size
//   change goes through uvm_vnp_setsize, which drops the pages past the end.
// - Block addresses come from the disk: one outside the file system is not followed or
//   freed, and the truncation reports 5.
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/time.h"
#include "fs/ffs/ffs_extern.h"
#include "fs/ufs/inode.h"
#include "fs/ufs/ufs_bmap.h"
#include "fs/ufs/ufs_extern.h"
#include "fs/ufs/ufsmount.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_object.h"
#include "vm/uvm_vnode.h"

int prtactive;

void ufs_itimes(inode* ip, const timespec* acc, const timespec* mod) {
    if ((ip->i_flag & (IN_ACCESS | IN_CHANGE | IN_UPDATE)) == 0) return;
    const timespec now = {time_of_day.tv_sec, time_of_day.tv_usec * 1000};
    if (ip->i_flag & IN_ACCESS) {
        const timespec& t = acc != nullptr ? *acc : now;
        ip->i_din.di_atime = t.tv_sec;
        ip->i_din.di_atimensec = t.tv_nsec;
        ip->i_flag |= IN_ACCESSED;
    }
    if (ip->i_flag & IN_UPDATE) {
        const timespec& t = mod != nullptr ? *mod : now;
        ip->i_din.di_mtime = t.tv_sec;
        ip->i_din.di_mtimensec = t.tv_nsec;
        ++ip->i_modrev;
        ip->i_flag |= IN_MODIFIED;
    }
    if (ip->i_flag & IN_CHANGE) {
        ip->i_din.di_ctime = now.tv_sec;
        ip->i_din.di_ctimensec = now.tv_nsec;
        ip->i_flag |= IN_MODIFIED;
    }
    ip->i_flag &= ~(IN_ACCESS | IN_CHANGE | IN_UPDATE);
}

int ffs_update(vnode* vp, const timespec* acc, const timespec* mod, int flags) {
    inode* ip = VTOI(vp);
    if (vp->v_mount->mnt_flag & MNT_RDONLY) return 0;
    ufs_itimes(ip, acc, mod);
    if ((ip->i_flag & (IN_MODIFIED | IN_ACCESSED)) == 0) return 0;
    const bool wait = (ip->i_flag & IN_MODIFIED) && (vp->v_mount->mnt_flag & MNT_ASYNC) == 0 &&
                      (flags & (UPDATE_WAIT | UPDATE_DIROP)) != 0;
    fs_superblock* fs = ip->i_fs;
    if (fs->fs_inodefmt < FS_44INODEFMT) {
        ip->i_din.di_ouid = static_cast<uint16_t>(ip->i_din.di_uid);
        ip->i_din.di_ogid = static_cast<uint16_t>(ip->i_din.di_gid);
    }
    buf* bp = nullptr;
    if (int error = bread(ip->i_devvp, fsbtodb(fs, ino_to_fsba(fs, static_cast<uint32_t>(ip->i_number))),
                          fs->fs_bsize, nullptr, &bp);
        error != 0) {
        brelse(bp);
        return error;
    }
    ip->i_flag &= ~(IN_MODIFIED | IN_ACCESSED);
    if (ip->i_effnlink != ip->i_din.di_nlink) panic("ffs_update: bad link cnt");
    memcpy(bp->b_data + ino_to_fsbo(fs, static_cast<uint32_t>(ip->i_number)) * DINODE_SIZE,
           &ip->i_din, DINODE_SIZE);
    if (wait) return bwrite(bp);
    bdwrite(bp);
    return 0;
}

namespace {

enum : int { SINGLE = 0, DOUBLE = 1, TRIPLE = 2 };
constexpr int IO_SYNC = 0x24;

// Whether the run of `size` bytes at fragment `bno` lies inside the file system and inside
// one block (a whole block starts one; a fragment run ends by the block's end). A size of
// 0 is what the file's size gives an address the inode has past its end.
bool in_fs(const fs_superblock* fs, int32_t bno, int64_t size) {
    return bno > 0 && size > 0 && static_cast<int64_t>(bno) + numfrags(fs, size) <= fs->fs_size &&
           fragnum(fs, bno) + numfrags(fs, size) <= fs->fs_frag;
}

// Frees a run the inode named, when it is one in_fs accepts; 5 when it is not.
int free_run(inode* ip, int32_t bno, int64_t size, int32_t* sectors) {
    if (!in_fs(ip->i_fs, bno, size)) {
        printf("%s: inode %u names block %d outside the file system\n", ip->i_fs->fs_fsmnt,
               static_cast<unsigned>(ip->i_number), bno);
        return EIO;
    }
    ffs_blkfree(ip, bno, static_cast<long>(size));
    *sectors += static_cast<int32_t>(size / DEV_BSIZE);
    return 0;
}

int grow(vnode* vp, inode* ip, off_t length, int ioflag, cred* cr, proc* p) {
    fs_superblock* fs = ip->i_fs;
    const off_t osize = static_cast<off_t>(ip->i_din.di_size);
    const int aflag = (ioflag & IO_SYNC) ? 1 : 0;      // B_SYNC
    const int64_t olbn = lblkno(fs, osize);
    if (olbn < static_cast<int64_t>(NDADDR) && olbn < lblkno(fs, length) && blkoff(fs, osize) != 0) {
        // The last fragment run becomes a whole block before a later block exists.
        if (int error = ufs_balloc_range(vp, osize, blkroundup(fs, osize) - osize, cr, aflag); error != 0)
            return error;
    }
    if (int error = ufs_balloc_range(vp, length - 1, 1, cr, aflag); error != 0) {
        vop_truncate_args back{&vop_truncate_desc, vp, osize, ioflag & IO_SYNC, cr, p};
        (void)ffs_truncate(&back);
        return error;
    }
    uvm_vnp_setsize(vp, length);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    return ffs_update(vp, nullptr, nullptr, UPDATE_WAIT);
}

// A shrink to a length inside a block: the block holding the new last byte exists (a hole
// there would leave the file ending in a hole, and the next write into it would allocate
// over what the truncation frees), and the bytes from the length to the end of that block
// are zeros in the page cache and on the disk, so that no later growth shows them again.
int zero_kept_tail(vnode* vp, inode* ip, off_t length, int ioflag, cred* cr) {
    fs_superblock* fs = ip->i_fs;
    const int aflag = (ioflag & IO_SYNC) ? 1 : 0;      // B_SYNC
    const int64_t lbn = lblkno(fs, length);
    // Below the old end the block is whole when it exists; only a hole needs allocating.
    daddr_t bn = 0;
    if (int error = ufs_bmaparray(vp, static_cast<daddr_t>(lbn), &bn, nullptr, nullptr, nullptr); error != 0)
        return error;
    if (bn == -1)
        if (int error = ufs_balloc_range(vp, length - 1, 1, cr, aflag); error != 0) return error;
    const off_t osize = static_cast<off_t>(ip->i_din.di_size);
    off_t end = lblktosize(fs, lbn) + blksize(fs, static_cast<uint64_t>(osize), lbn);
    if (end > osize) end = osize;
    if (end <= length) return 0;
    uvm_vnp_zerorange(vp, length, static_cast<uint32_t>(end - length));
    const int64_t lo = length & ~static_cast<int64_t>(PAGE_MASK);
    const int64_t hi = (end + PAGE_MASK) & ~static_cast<int64_t>(PAGE_MASK);
    return VOP_PUTPAGES(vp, lo, hi, PGO_CLEANIT | PGO_DEACTIVATE | PGO_SYNCIO);
}

}  // namespace

int ffs_truncate(void* v) {
    auto* a = static_cast<vop_truncate_args*>(v);
    vnode* ovp = a->a_vp;
    const off_t length = a->a_length;
    inode* oip = VTOI(ovp);
    fs_superblock* fs = oip->i_fs;
    dinode& din = oip->i_din;
    if (length < 0) return EINVAL;

    if (ovp->v_type == VLNK && di_isshortlink(din, ovp->v_mount->mnt_maxsymlinklen)) {
        // Never more than the address bytes, whatever size the disk claims.
        const uint64_t n = din.di_size < MAXSYMLINKLEN ? din.di_size : MAXSYMLINKLEN;
        memset(di_shortlink(din), 0, static_cast<size_t>(n));
        din.di_size = 0;
        uvm_vnp_setsize(ovp, 0);
        oip->i_flag |= IN_CHANGE | IN_UPDATE;
        return ffs_update(ovp, nullptr, nullptr, UPDATE_WAIT);
    }
    const off_t osize = static_cast<off_t>(din.di_size);
    if (osize == length) {
        oip->i_flag |= IN_CHANGE | IN_UPDATE;
        return ffs_update(ovp, nullptr, nullptr, 0);
    }
    if (static_cast<uint64_t>(length) > fs->fs_maxfilesize) return EFBIG;
    if (osize < length) return grow(ovp, oip, length, a->a_flags, a->a_cred, a->a_p);
    if (ovp->v_type == VREG && blkoff(fs, length) != 0)
        if (int error = zero_kept_tail(ovp, oip, length, a->a_flags, a->a_cred); error != 0)
            return error;

    const int32_t nindir = fs->fs_nindir;
    const daddr_t lastblock = static_cast<daddr_t>(lblkno(fs, length + fs->fs_bsize - 1) - 1);
    int allerror = 0;
    // A cached buffer of a last block that loses fragments still has the old size: written
    // later it would reach the freed fragments. Its data goes out now, the buffer goes away.
    if (lastblock >= 0 && lastblock < static_cast<daddr_t>(NDADDR) &&
        blksize(fs, static_cast<uint64_t>(osize), lastblock) != blksize(fs, static_cast<uint64_t>(length), lastblock) &&
        incore(ovp, lastblock) != nullptr) {
        const int size = static_cast<int>(blksize(fs, static_cast<uint64_t>(osize), lastblock));
        buf* bp = getblk(ovp, lastblock, size, 0, 0);
        if (bp->b_flags & B_DELWRI) {
            if (int error = bwrite(bp); error != 0) allerror = error;
            bp = getblk(ovp, lastblock, size, 0, 0);
        }
        bp->b_flags |= B_INVAL;
        brelse(bp);
    }
    // The pages past the new end go with the size; the kept tail is zero already.
    din.di_size = static_cast<uint64_t>(length);
    uvm_vnp_setsize(ovp, length);

    daddr_t lastiblock[NIADDR];
    lastiblock[SINGLE] = lastblock - static_cast<daddr_t>(NDADDR);
    lastiblock[DOUBLE] = lastiblock[SINGLE] - nindir;
    lastiblock[TRIPLE] = lastiblock[DOUBLE] - nindir * nindir;

    // The inode with the new size and without the addresses that go reaches the disk first.
    int32_t olddb[NDADDR], oldib[NIADDR];
    memcpy(olddb, din.di_db, sizeof olddb);
    memcpy(oldib, din.di_ib, sizeof oldib);
    for (int level = TRIPLE; level >= SINGLE; --level) {
        if (lastiblock[level] < 0) {
            din.di_ib[level] = 0;
            lastiblock[level] = -1;
        }
    }
    for (int32_t i = static_cast<int32_t>(NDADDR) - 1; i > lastblock; --i) din.di_db[i] = 0;
    oip->i_flag |= IN_CHANGE | IN_UPDATE;
    if (int error = ffs_update(ovp, nullptr, nullptr, UPDATE_WAIT); error != 0) allerror = error;

    // Freeing works from the old addresses and the old size.
    int32_t newdb[NDADDR], newib[NIADDR];
    memcpy(newdb, din.di_db, sizeof newdb);
    memcpy(newib, din.di_ib, sizeof newib);
    memcpy(din.di_db, olddb, sizeof olddb);
    memcpy(din.di_ib, oldib, sizeof oldib);
    din.di_size = static_cast<uint64_t>(osize);
    if (int error = vtruncbuf(ovp, lastblock + 1, 0, 0); error != 0) allerror = error;

    int32_t released = 0;
    daddr_t indir_lbn[NIADDR];
    indir_lbn[SINGLE] = -static_cast<daddr_t>(NDADDR);
    indir_lbn[DOUBLE] = indir_lbn[SINGLE] - nindir - 1;
    indir_lbn[TRIPLE] = indir_lbn[DOUBLE] - nindir * nindir - 1;
    for (int level = TRIPLE; level >= SINGLE; --level) {
        const int32_t bn = din.di_ib[level];
        if (bn != 0) {
            if (!in_fs(fs, bn, fs->fs_bsize)) {
                if (int error = free_run(oip, bn, fs->fs_bsize, &released); error != 0) allerror = error;
                if (lastiblock[level] < 0) din.di_ib[level] = 0;
            } else {
                int32_t count = 0;
                if (int error = ffs_indirtrunc(oip, indir_lbn[level], fsbtodb(fs, bn), lastiblock[level],
                                               level, &count);
                    error != 0)
                    allerror = error;
                released += count;
                if (lastiblock[level] < 0) {
                    din.di_ib[level] = 0;
                    if (int error = free_run(oip, bn, fs->fs_bsize, &released); error != 0) allerror = error;
                }
            }
        }
        if (lastiblock[level] >= 0) goto done;
    }

    for (int32_t i = static_cast<int32_t>(NDADDR) - 1; i > lastblock; --i) {
        const int32_t bn = din.di_db[i];
        if (bn == 0) continue;
        din.di_db[i] = 0;
        if (int error = free_run(oip, bn, blksize(fs, din.di_size, i), &released); error != 0)
            allerror = error;
    }
    if (lastblock < 0) goto done;

    // The last block kept may lose fragments at its end.
    if (const int32_t bn = din.di_db[lastblock]; bn != 0) {
        const int64_t oldspace = blksize(fs, din.di_size, lastblock);
        din.di_size = static_cast<uint64_t>(length);
        const int64_t newspace = blksize(fs, din.di_size, lastblock);
        if (newspace == 0) panic("itrunc: newspace");
        if (oldspace > newspace) {
            if (int error = free_run(oip, bn + static_cast<int32_t>(numfrags(fs, newspace)),
                                     oldspace - newspace, &released);
                error != 0)
                allerror = error;
        }
    }

done:
    for (uint32_t i = 0; i < NDADDR; ++i)
        if (newdb[i] != din.di_db[i]) panic("itrunc2");
    for (uint32_t i = 0; i < NIADDR; ++i)
        if (newib[i] != din.di_ib[i]) panic("itrunc1");
    din.di_size = static_cast<uint64_t>(length);
    din.di_blocks -= released;
    if (din.di_blocks < 0) din.di_blocks = 0;          // a count the disk got wrong
    oip->i_flag |= IN_CHANGE;
    return allerror;
}

int ffs_indirtrunc(inode* ip, daddr_t lbn, daddr_t dbn, daddr_t lastbn, int level, int32_t* countp) {
    fs_superblock* fs = ip->i_fs;
    vnode* vp = ip->i_vnode;
    const int32_t nindir = fs->fs_nindir;
    int32_t factor = 1;
    for (int i = SINGLE; i < level; ++i) factor *= nindir;
    daddr_t last = lastbn;
    if (lastbn > 0) last /= factor;
    *countp = 0;

    buf* bp = getblk(vp, lbn, fs->fs_bsize, 0, 0);
    int error = 0;
    if ((bp->b_flags & (B_DONE | B_DELWRI)) == 0) {
        if (curproc != nullptr) ++curproc->p_stats->p_ru.ru_inblock;
        bp->b_flags |= B_READ;
        bp->b_flags &= ~(B_ERROR | B_INVAL);
        if (bp->b_bcount > bp->b_bufsize) panic("ffs_indirtrunc: bad buffer size");
        bp->b_blkno = dbn;
        (void)VOP_STRATEGY(bp);
        error = biowait(bp);
        if (error == 0 && bp->b_resid != 0) error = EIO;
    }
    if (error != 0) {
        bp->b_flags |= B_INVAL;
        brelse(bp);
        return error;
    }

    auto* bap = reinterpret_cast<int32_t*>(bp->b_data);
    int32_t* copy = nullptr;
    int allerror = 0;
    if (lastbn >= 0) {
        // The entries that go are cleared on disk before their blocks are freed.
        copy = static_cast<int32_t*>(malloc(static_cast<uint32_t>(fs->fs_bsize), M_TEMP, 0));
        memcpy(copy, bap, static_cast<size_t>(fs->fs_bsize));
        memset(&bap[last + 1], 0, static_cast<size_t>(nindir - (last + 1)) * sizeof(int32_t));
        allerror = bwrite(bp);
        bap = copy;
    }

    int32_t released = 0;
    daddr_t nlbn = lbn + 1 - (nindir - 1) * factor;
    for (int32_t i = nindir - 1; i > last; --i, nlbn += factor) {
        const int32_t nb = bap[i];
        if (nb == 0) continue;
        if (!in_fs(fs, nb, fs->fs_bsize)) {
            if (int e = free_run(ip, nb, fs->fs_bsize, &released); e != 0) allerror = e;
            continue;
        }
        if (level > SINGLE) {
            int32_t count = 0;
            if (int e = ffs_indirtrunc(ip, nlbn, fsbtodb(fs, nb), -1, level - 1, &count); e != 0)
                allerror = e;
            released += count;
        }
        if (int e = free_run(ip, nb, fs->fs_bsize, &released); e != 0) allerror = e;
    }

    if (level > SINGLE && lastbn >= 0) {
        const int32_t nb = bap[last];
        if (nb != 0) {
            if (!in_fs(fs, nb, fs->fs_bsize)) {
                allerror = EIO;
            } else {
                int32_t count = 0;
                if (int e = ffs_indirtrunc(ip, nlbn, fsbtodb(fs, nb), lastbn % factor, level - 1, &count);
                    e != 0)
                    allerror = e;
                released += count;
            }
        }
    }

    if (copy != nullptr) {
        free(copy, M_TEMP);
    } else {
        bp->b_flags |= B_INVAL;
        brelse(bp);
    }
    *countp = released;
    return allerror;
}

int ufs_inactive(void* v) {
    auto* a = static_cast<vop_inactive_args*>(v);
    vnode* vp = a->a_vp;
    inode* ip = VTOI(vp);
    if (prtactive != 0 && vp->v_usecount() != 0) vprint("ufs_inactive: pushing active", vp);
    int error = 0;
    if (ip->i_din.di_mode != 0) {
        if (ip->i_din.di_nlink <= 0 && (vp->v_mount->mnt_flag & MNT_RDONLY) == 0) {
            if (ip->i_din.di_size != 0) error = VOP_TRUNCATE(vp, 0, 0, nullptr, a->a_p);
            ip->i_din.di_db[0] = 0;                       // the device number
            const int mode = ip->i_din.di_mode;
            ip->i_din.di_mode = 0;
            ip->i_flag |= IN_CHANGE | IN_UPDATE;
            (void)VOP_VFREE(vp, ip->i_number, mode);
        }
        if (ip->i_flag & (IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFIED | IN_ACCESSED))
            (void)ffs_update(vp, nullptr, nullptr, 0);
    }
    (void)VOP_UNLOCK(vp, 0);
    if (ip->i_din.di_mode == 0) (void)vrecycle(vp, nullptr, a->a_p);
    return error;
}

int ufs_reclaim(vnode* vp, proc*) {
    if (prtactive != 0 && vp->v_usecount() != 0) vprint("ufs_reclaim: pushing active", vp);
    inode* ip = VTOI(vp);
    ufs_ihashrem(ip);
    cache_purge(vp);
    if (ip->i_devvp != nullptr) {
        vrele(ip->i_devvp);
        ip->i_devvp = nullptr;
    }
    return 0;
}

int ffs_reclaim(void* v) {
    auto* a = static_cast<vop_reclaim_args*>(v);
    vnode* vp = a->a_vp;
    if (int error = ufs_reclaim(vp, a->a_p); error != 0) return error;
    pool_put(&ffs_inode_pool, vp->v_data);
    vp->v_data = nullptr;
    return 0;
}
