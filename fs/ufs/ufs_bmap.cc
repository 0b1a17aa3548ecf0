// Logical-to-physical block mapping of UFS files: direct addresses, indirect paths and
// runs of contiguous blocks.
//
// Rules:
// - Process context: an indirect block not in the cache is read, which sleeps; the buffer is
//   held busy only while its entry is taken.
// - An indirect block read here stays in the file's cache under its metadata number, where
//   block allocation finds and changes it.
#include "fs/ufs/ufs_bmap.h"

#include "fs/ufs/ufs_extern.h"
#include "core/lib/kern_assert.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "fs/ufs/inode.h"
#include "fs/ufs/ufsmount.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

namespace {

constexpr int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

daddr_t blkptrtodb(const ufsmount* ump, int32_t b) { return b << ump->um_bptrtodb; }
// Addresses come from the disk: the sum is taken without overflow.
bool is_sequential(const ufsmount* ump, int32_t a, int32_t b) {
    return int64_t(b) == int64_t(a) + ump->um_seqinc;
}

}  // namespace

int ufs_getlbns(vnode* vp, daddr_t bn, indir* ap, int* nump) {
    const ufsmount* ump = VFSTOUFS(vp->v_mount);
    if (nump != nullptr) *nump = 0;
    const int64_t want = bn;
    const int64_t abn = abs64(bn);
    debug_assert(abn >= static_cast<int64_t>(NDADDR));
    const int L = ump->um_lognindir;
    int64_t r = abn - NDADDR;
    int k = 1;
    for (;; ++k) {
        if (k > static_cast<int>(NIADDR)) return EFBIG;
        const int64_t capacity = int64_t(1) << (k * L);
        if (r < capacity) break;
        r -= capacity;
    }
    int64_t m = -(abn - r + k - 1);
    ap[0] = {static_cast<daddr_t>(m), k - 1, 0};
    int num = 1;
    for (int shift = L * (k - 1); shift >= 0; shift -= L) {
        if (m == want) break;
        const int index = static_cast<int>((r >> shift) & (ump->um_nindir - 1));
        ap[num++] = {static_cast<daddr_t>(m), index, 0};
        m = m + 1 - (static_cast<int64_t>(index) << shift);
    }
    if (nump != nullptr) *nump = num;
    return 0;
}

int ufs_bmaparray(vnode* vp, daddr_t bn, daddr_t* bnp, indir* ap, int* nump, int* runp) {
    inode* ip = VTOI(vp);
    const ufsmount* ump = VFSTOUFS(vp->v_mount);
    const fs_superblock* fs = ip->i_fs;
    int maxrun = 0;
    if (runp != nullptr) {
        *runp = 0;
        const int32_t iosize = vp->v_mount->mnt_stat.f_iosize > 0 ? vp->v_mount->mnt_stat.f_iosize
                                                                  : fs->fs_bsize;
        maxrun = static_cast<int>(MAXBSIZE / static_cast<uint32_t>(iosize)) - 1;
    }
    if (bn >= 0 && bn < static_cast<daddr_t>(NDADDR)) {
        const int32_t* db = ip->i_din.di_db;
        *bnp = db[bn] == 0 ? -1 : blkptrtodb(ump, db[bn]);
        if (*bnp != -1 && runp != nullptr)
            for (++bn; bn < static_cast<daddr_t>(NDADDR) && *runp < maxrun &&
                       is_sequential(ump, db[bn - 1], db[bn]);
                 ++bn)
                ++*runp;
        return 0;
    }
    indir local[UFS_MAXPATH];
    indir* xap = ap != nullptr ? ap : local;
    int num = 0;
    if (int error = ufs_getlbns(vp, bn, xap, &num); error != 0) return error;
    if (nump != nullptr) *nump = num;

    int32_t daddr = ip->i_din.di_ib[xap[0].in_off];
    buf* bp = nullptr;
    for (int level = 1; level < num; ++level) {
        const daddr_t metalbn = xap[level].in_lbn;
        if ((daddr == 0 && incore(vp, metalbn) == nullptr) || metalbn == bn) break;
        if (bp != nullptr) brelse(bp);
        xap[level].in_exists = 1;
        bp = getblk(vp, metalbn, fs->fs_bsize, 0, 0);
        if (bp == nullptr) return ENOMEM;
        if ((bp->b_flags & (B_DONE | B_DELWRI)) == 0) {
            if (daddr == 0) {
                // A stale header with no contents and no address: the level is a hole.
                bp->b_flags |= B_INVAL;
                brelse(bp);
                bp = nullptr;
                break;
            }
            bp->b_blkno = blkptrtodb(ump, daddr);
            bp->b_flags |= B_READ;
            bp->b_flags &= ~(B_DONE | B_ERROR);
            (void)VOP_STRATEGY(bp);
            if (curproc != nullptr && curproc->p_stats != nullptr) ++curproc->p_stats->p_ru.ru_inblock;
            if (int error = biowait(bp); error != 0) {
                brelse(bp);
                return error;
            }
        }
        const int32_t* bap = reinterpret_cast<const int32_t*>(bp->b_data);
        daddr = bap[xap[level].in_off];
        if (level == num - 1 && daddr != 0 && runp != nullptr)
            for (int32_t i = xap[level].in_off + 1; i < ump->um_nindir && *runp < maxrun &&
                                                    is_sequential(ump, bap[i - 1], bap[i]);
                 ++i)
                ++*runp;
    }
    if (bp != nullptr) brelse(bp);
    *bnp = daddr == 0 ? -1 : blkptrtodb(ump, daddr);
    return 0;
}

int ufs_bmap(void* v) {
    auto* a = static_cast<vop_bmap_args*>(v);
    if (a->a_vpp != nullptr) *a->a_vpp = VTOI(a->a_vp)->i_devvp;
    if (a->a_bnp == nullptr) return 0;
    return ufs_bmaparray(a->a_vp, a->a_bn, a->a_bnp, nullptr, nullptr, a->a_runp);
}

// Process context; may sleep (the pages, the allocation). The pages of the first block are
// held busy and dirty while its blocks are allocated, so that nobody sees what a newly
// allocated block held before.
int ufs_balloc_range(vnode* vp, off_t off, off_t len, cred* cr, int flags) {
    assert_may_sleep();
    genfs_node* gp = VTOG(vp);
    const int64_t bsize = int64_t(1) << vp->v_mount->mnt_fs_bshift;
    const int ppb = bsize >> PAGE_SHIFT > 1 ? int(bsize >> PAGE_SHIFT) : 1;
    off_t neweob = 0;
    gp->g_op->gop_size(vp, vp->v_size > off + len ? vp->v_size : off + len, &neweob);
    const int64_t pagestart = (off & ~(bsize - 1)) & ~int64_t(PAGE_MASK);
    const int64_t span = (((neweob + PAGE_MASK) & ~int64_t(PAGE_MASK)) - pagestart) >> PAGE_SHIFT;
    int npages = span < ppb ? int(span) : ppb;
    if (npages <= 0) npages = 1;
    vm_page* pgs[MAXBSIZE >> PAGE_SHIFT] = {};
    if (int e = VOP_GETPAGES(vp, pagestart, pgs, &npages, 0, VM_PROT_READ, 0,
                             PGO_SYNCIO | PGO_PASTEOF);
        e != 0)
        return e;
    for (int i = 0; i < npages; ++i) {
        pgs[i]->flags &= ~PG_CLEAN;
        uvm_pageactivate(pgs[i]);
    }
    (void)lockmgr(&gp->g_glock, LK_EXCLUSIVE, nullptr);
    const int error = gp->g_op->gop_alloc(vp, off, len, flags, cr);
    (void)lockmgr(&gp->g_glock, LK_RELEASE, nullptr);
    for (int i = 0; i < npages; ++i) {
        pgs[i]->flags &= ~PG_RDONLY;
        if (error != 0) pgs[i]->flags |= PG_RELEASED;
    }
    uvm_page_unbusy(pgs, npages);
    return error;
}
