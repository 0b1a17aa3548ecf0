// Making sure the block that holds a byte range of a file exists: growing the last fragment
// run of a small file, allocating direct blocks, indirect blocks and the data block below
// them, and undoing a half-built indirect path when the disk fills.
//
// Rules:
// - Process context with the vnode locked; allocation and reads sleep.
// - A new indirect block is written (zeroed) before any pointer to it is: an indirect block
//   never points at a block that was never written.
// - When an allocation fails part-way, every block this call allocated is freed and the
//   pointer that linked the new part of the path is cleared again, so no block is lost and
//   di_blocks is what it was.
#include "fs/ffs/ffs_extern.h"

#include "core/kprintf.h"
#include "core/lib/kern_assert.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "fs/ufs/inode.h"
#include "fs/ufs/ufs_bmap.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_pager.h"
#include "vm/uvm_vnode.h"

namespace {

void clrbuf(buf* bp) {
    memset(bp->b_data, 0, static_cast<size_t>(bp->b_bcount));
    bp->b_resid = 0;
}

// Undoes the indirect part of a failed ffs_balloc: path[0..last] as computed, `unwind` the
// first level whose entry was written (0: the inode's di_ib slot), newblks the blocks
// allocated in this call.
void balloc_unwind(vnode* vp, const indir* path, int last, int unwind, int32_t* allocib,
                   const int32_t* newblks, int nnew) {
    inode* ip = VTOI(vp);
    fs_superblock* fs = ip->i_fs;
    if (unwind >= 0) {
        // Delayed writes along the path reach the disk first, together with their groups.
        for (int i = last; i >= unwind && i > 0; --i) {
            buf* bp = getblk(vp, path[i].in_lbn, fs->fs_bsize, 0, 0);
            if (bp->b_flags & B_DELWRI) {
                const daddr_t cgblk = fsbtodb(fs, cgtod(fs, dtog(fs, dbtofsb(fs, bp->b_blkno))));
                (void)bwrite(bp);
                buf* cbp = getblk(ip->i_devvp, cgblk, fs->fs_cgsize, 0, 0);
                if (cbp->b_flags & B_DELWRI) {
                    (void)bwrite(cbp);
                } else {
                    cbp->b_flags |= B_INVAL;
                    brelse(cbp);
                }
            } else {
                bp->b_flags |= B_INVAL;
                brelse(bp);
            }
        }
        if (unwind == 0) {
            ip->i_flag |= IN_MODIFIED | IN_CHANGE | IN_UPDATE;
            (void)ffs_update(vp, nullptr, nullptr, UPDATE_WAIT);
            *allocib = 0;
            ip->i_flag |= IN_MODIFIED | IN_CHANGE | IN_UPDATE;
            (void)ffs_update(vp, nullptr, nullptr, UPDATE_WAIT);
        } else {
            buf* bp = nullptr;
            if (int r = bread(vp, path[unwind].in_lbn, fs->fs_bsize, nullptr, &bp); r != 0)
                panic("Could not unwind indirect block, error %d", r);
            reinterpret_cast<int32_t*>(bp->b_data)[path[unwind].in_off] = 0;
            (void)bwrite(bp);
        }
        // The new deeper levels are about to be freed: no cached copy may outlive them.
        for (int i = unwind + 1; i <= last; ++i) {
            buf* bp = getblk(vp, path[i].in_lbn, fs->fs_bsize, 0, 0);
            bp->b_flags |= B_INVAL;
            brelse(bp);
        }
    }
    for (int i = 0; i < nnew; ++i) ffs_blkfree(ip, newblks[i], fs->fs_bsize);
    if (nnew > 0) {
        ip->i_din.di_blocks -= nnew * (fs->fs_bsize / static_cast<int32_t>(DEV_BSIZE));
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
    }
}

// The buffer of the new block bno of lbn, cleared when the caller asked.
buf* new_block_buffer(vnode* vp, daddr_t lbn, int size, int32_t bno, int flags) {
    buf* bp = getblk(vp, lbn, size, 0, 0);
    bp->b_blkno = fsbtodb(VTOI(vp)->i_fs, bno);
    if (flags & B_CLRBUF) clrbuf(bp);
    return bp;
}

}  // namespace

int ffs_balloc(void* v) {
    auto* a = static_cast<vop_balloc_args*>(v);
    vnode* vp = a->a_vp;
    inode* ip = VTOI(vp);
    fs_superblock* fs = ip->i_fs;
    dinode& din = ip->i_din;
    cred* cr = a->a_cred;
    const int flags = a->a_flags;
    buf** bpp = a->a_bpp;
    const int64_t lbn64 = lblkno(fs, a->a_startoffset);
    const int64_t size64 = blkoff(fs, a->a_startoffset) + a->a_size;
    if (size64 > fs->fs_bsize) panic("ffs_balloc: blk too big");
    const int size = static_cast<int>(size64);
    if (bpp != nullptr) *bpp = nullptr;
    // Block numbers are 32-bit: an offset whose block does not fit is too large as well.
    if (lbn64 < 0 || lbn64 > INT32_MAX) return EFBIG;
    const daddr_t lbn = static_cast<daddr_t>(lbn64);

    // Writing past a fragment run at the end of a small file: the run becomes a whole block.
    int64_t nb64 = lblkno(fs, static_cast<int64_t>(din.di_size));
    if (nb64 < static_cast<int64_t>(NDADDR) && nb64 < lbn) {
        const daddr_t nb = static_cast<daddr_t>(nb64);
        const int osize = static_cast<int>(blksize(fs, din.di_size, nb));
        if (osize < fs->fs_bsize && osize > 0 && din.di_db[nb] != 0) {
            daddr_t newb = 0;
            int error = ffs_realloccg(ip, nb, ffs_blkpref(ip, nb, nb, din.di_db), osize,
                                      fs->fs_bsize, cr, bpp, &newb);
            if (error != 0) return error;
            din.di_size = static_cast<uint64_t>(lblktosize(fs, nb + 1));
            uvm_vnp_setsize(vp, static_cast<off_t>(din.di_size));
            din.di_db[nb] = newb;
            ip->i_flag |= IN_CHANGE | IN_UPDATE;
            if (bpp != nullptr) {
                if (flags & B_SYNC) (void)bwrite(*bpp);
                else bawrite(*bpp);
                // Released: the caller must not see it if the rest fails.
                *bpp = nullptr;
            }
        }
    }

    if (lbn < static_cast<daddr_t>(NDADDR)) {
        const int32_t nb = din.di_db[lbn];
        const bool whole = din.di_size >= static_cast<uint64_t>(lblktosize(fs, lbn + 1));
        daddr_t newb = 0;
        if (nb != 0 && whole) {
            if (bpp != nullptr) {
                buf* bp = nullptr;
                if (int error = bread(vp, lbn, fs->fs_bsize, nullptr, &bp); error != 0) {
                    brelse(bp);
                    return error;
                }
                *bpp = bp;
            }
            return 0;
        }
        if (nb != 0) {
            // The last block, a fragment run: grow it when the new end is past it.
            const int osize = static_cast<int>(fragroundup(fs, blkoff(fs, static_cast<int64_t>(din.di_size))));
            const int nsize = static_cast<int>(fragroundup(fs, size));
            if (osize == 0) return EIO;    // a block past the end of the file: the inode is bad
            if (nsize <= osize) {
                if (bpp != nullptr) {
                    buf* bp = nullptr;
                    if (int error = bread(vp, lbn, osize, nullptr, &bp); error != 0) {
                        brelse(bp);
                        return error;
                    }
                    *bpp = bp;
                }
                return 0;
            }
            if (int error = ffs_realloccg(ip, lbn, ffs_blkpref(ip, lbn, lbn, din.di_db), osize,
                                          nsize, cr, bpp, &newb);
                error != 0)
                return error;
        } else {
            const int nsize = din.di_size < static_cast<uint64_t>(lblktosize(fs, lbn + 1))
                                  ? static_cast<int>(fragroundup(fs, size))
                                  : fs->fs_bsize;
            if (int error = ffs_alloc(ip, lbn, ffs_blkpref(ip, lbn, lbn, din.di_db), nsize, cr, &newb);
                error != 0)
                return error;
            if (bpp != nullptr) *bpp = new_block_buffer(vp, lbn, nsize, newb, flags);
        }
        din.di_db[lbn] = newb;
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        return 0;
    }

    // Indirect levels.
    indir path[UFS_MAXPATH];
    int num = 0;
    if (int error = ufs_getlbns(vp, lbn, path, &num); error != 0) return error;
    debug_assert(num >= 2);
    const int last = num - 1;
    int32_t newblks[UFS_MAXPATH];
    int nnew = 0;
    int unwind = -1;
    int32_t* allocib = nullptr;
    daddr_t pref = 0;
    int error = 0;
    buf* bp = nullptr;
    int32_t nb = din.di_ib[path[0].in_off];
    if (nb == 0) {
        pref = ffs_blkpref(ip, lbn, 0, nullptr);
        daddr_t newb = 0;
        if ((error = ffs_alloc(ip, lbn, pref, fs->fs_bsize, cr, &newb)) != 0) goto fail;
        nb = newb;
        newblks[nnew++] = nb;
        bp = getblk(vp, path[1].in_lbn, fs->fs_bsize, 0, 0);
        bp->b_blkno = fsbtodb(fs, nb);
        clrbuf(bp);
        if ((error = bwrite(bp)) != 0) goto fail;
        allocib = &din.di_ib[path[0].in_off];
        *allocib = nb;
        unwind = 0;
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
    }
    for (int i = 1;;) {
        if ((error = bread(vp, path[i].in_lbn, fs->fs_bsize, nullptr, &bp)) != 0) {
            brelse(bp);
            goto fail;
        }
        int32_t* bap = reinterpret_cast<int32_t*>(bp->b_data);
        nb = bap[path[i].in_off];
        if (i == last) break;
        ++i;
        if (nb != 0) {
            brelse(bp);
            continue;
        }
        if (pref == 0) pref = ffs_blkpref(ip, lbn, 0, nullptr);
        daddr_t newb = 0;
        if ((error = ffs_alloc(ip, lbn, pref, fs->fs_bsize, cr, &newb)) != 0) {
            brelse(bp);
            goto fail;
        }
        nb = newb;
        newblks[nnew++] = nb;
        buf* nbp = getblk(vp, path[i].in_lbn, fs->fs_bsize, 0, 0);
        nbp->b_blkno = fsbtodb(fs, nb);
        clrbuf(nbp);
        if ((error = bwrite(nbp)) != 0) {
            brelse(bp);
            goto fail;
        }
        if (unwind < 0) unwind = i - 1;
        bap[path[i - 1].in_off] = nb;
        if (flags & B_SYNC) (void)bwrite(bp);
        else bdwrite(bp);
    }

    {
        int32_t* bap = reinterpret_cast<int32_t*>(bp->b_data);
        if (nb == 0) {
            daddr_t newb = 0;
            pref = ffs_blkpref(ip, lbn, path[last].in_off, bap);
            if ((error = ffs_alloc(ip, lbn, pref, fs->fs_bsize, cr, &newb)) != 0) {
                brelse(bp);
                goto fail;
            }
            newblks[nnew++] = newb;
            if (bpp != nullptr) *bpp = new_block_buffer(vp, lbn, fs->fs_bsize, newb, flags);
            bap[path[last].in_off] = newb;
            if (flags & B_SYNC) (void)bwrite(bp);
            else bdwrite(bp);
            return 0;
        }
        brelse(bp);
        if (bpp != nullptr) {
            if (flags & B_CLRBUF) {
                buf* nbp = nullptr;
                if ((error = bread(vp, lbn, fs->fs_bsize, nullptr, &nbp)) != 0) {
                    brelse(nbp);
                    goto fail;
                }
                *bpp = nbp;
            } else {
                buf* nbp = getblk(vp, lbn, fs->fs_bsize, 0, 0);
                nbp->b_blkno = fsbtodb(fs, nb);
                clrbuf(nbp);
                *bpp = nbp;
            }
        }
        return 0;
    }

fail:
    balloc_unwind(vp, path, last, unwind, allocib, newblks, nnew);
    return error;
}

int ffs_gop_alloc(vnode* vp, off_t off, off_t len, int flags, cred* cr) {
    inode* ip = VTOI(vp);
    fs_superblock* fs = ip->i_fs;
    const int64_t delta = blkoff(fs, off);
    off -= delta;
    len += delta;
    while (len > 0) {
        const int size = len < fs->fs_bsize ? static_cast<int>(len) : fs->fs_bsize;
        if (int error = VOP_BALLOC(vp, off, size, cr, flags, nullptr); error != 0) return error;
        // Each call decides fragment or block from the end of file: keep it current.
        if (ip->i_din.di_size < static_cast<uint64_t>(off + size))
            ip->i_din.di_size = static_cast<uint64_t>(off + size);
        off += size;
        len -= size;
    }
    return 0;
}
