// FFS block and inode allocation: where a new block or inode goes (group and place), the
// search of a group's maps, fragment runs grown in place or moved, cluster and rotational
// bookkeeping, and freeing.
//
// Rules:
// - Process context: group blocks are read through the device vnode and every routine may
//   sleep in bread. The caller holds the file's vnode lock; a group block is ours between
//   bread and bdwrite (the buffer's busy flag), so nothing it holds changes while we sleep.
// - Every change keeps four copies in step: the group's maps and cg_cs, the summary entry
//   fs_csp[g], the totals fs_cstotal, and fs_fmod := 1 so the superblock reaches the disk.
// - A group block comes from the disk: it is used only after cg_usable accepted its
//   geometry (magic, group number, map offsets inside the block, counts inside the group).
//   A map found inconsistent while searching or freeing gives a message and a failure, and
//   nothing outside the group is ever read or written; no disk contents stop the system.
// - Bad arguments from kernel callers (a size that is not whole fragments, an inode number
//   beyond the file system) are programming errors and stop the system.
#include "fs/ffs/ffs_extern.h"

#include "core/cred.h"
#include "core/kprintf.h"
#include "core/lib/kern_assert.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/time.h"
#include "fs/ffs/ffs_subr.h"
#include "fs/ffs/ffs_tables.h"
#include "fs/ufs/inode.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/vnode_if.h"

int ffs_log_changeopt = 0;

namespace {

constexpr int NBBY = 8;
constexpr int LOG_NOTICE_PRI = 5;
constexpr int32_t howmany(int32_t x, int32_t y) { return (x + y - 1) / y; }

csum& fs_cs(fs_superblock* fs, int32_t g) { return fs->fs_csp[g]; }
uid_t cred_uid(const cred* cr) { return cr != nullptr ? cr->cr_uid : 0; }

// Free space above the reserve, in fragments; may be negative.
int64_t freespace(const fs_superblock* fs, int32_t percent) {
    return (static_cast<int64_t>(fs->fs_cstotal.cs_nbfree) << fs->fs_fragshift) +
           fs->fs_cstotal.cs_nffree - static_cast<int64_t>(fs->fs_dsize) * percent / 100;
}

// Adds to one counter of the group, its summary entry and the totals.
enum class cnt { nbfree, nffree, nifree, ndir };
void count(fs_superblock* fs, cg* cgp, cnt which, int32_t delta) {
    csum* sums[3] = {&cgp->cg_cs, &fs_cs(fs, cgp->cg_cgx), &fs->fs_cstotal};
    for (csum* s : sums) {
        switch (which) {
        case cnt::nbfree: s->cs_nbfree += delta; break;
        case cnt::nffree: s->cs_nffree += delta; break;
        case cnt::nifree: s->cs_nifree += delta; break;
        case cnt::ndir: s->cs_ndir += delta; break;
        }
    }
}

void cg_bad(const fs_superblock* fs, int32_t g, const char* why) {
    printf("%s: bad cylinder group %d: %s\n", fs->fs_fsmnt, g, why);
}

bool aligned_inside(int32_t off, int64_t bytes, int32_t align, int32_t size) {
    return off >= static_cast<int32_t>(offsetof(cg, cg_space)) && off % align == 0 &&
           bytes >= 0 && off + bytes <= size;
}

// Whether the group block read for group g can be used: the reason it cannot, or null.
// Rotors out of range are only hints and are reset.
const char* cg_unusable(const fs_superblock* fs, cg* cgp, int32_t g) {
    if (!cg_chkmagic(cgp)) return "bad magic";
    if (cgp->cg_cgx != g) return "wrong group number";
    const int32_t size = fs->fs_cgsize;
    const int32_t ndblk = cgp->cg_ndblk;
    if (ndblk <= 0 || ndblk > fs->fs_fpg || cgbase(fs, g) + static_cast<int64_t>(ndblk) > fs->fs_size)
        return "fragment count beyond the group";
    const int64_t mapbytes = howmany(fs->fs_fpg, NBBY);
    const int64_t inobytes = howmany(fs->fs_ipg, NBBY);
    if (cg_is_new_format(cgp)) {
        if (!aligned_inside(cgp->cg_btotoff, int64_t(fs->fs_cpg) * 4, 4, size) ||
            !aligned_inside(cgp->cg_boff, int64_t(fs->fs_cpg) * fs->fs_nrpos * 2, 2, size) ||
            !aligned_inside(cgp->cg_iusedoff, inobytes, 1, size) ||
            !aligned_inside(cgp->cg_freeoff, mapbytes, 1, size))
            return "maps outside the group block";
        if (fs->fs_contigsumsize > 0) {
            const int32_t nclb = cgp->cg_nclusterblks;
            if (nclb < fragstoblks(fs, ndblk) || nclb > fragstoblks(fs, fs->fs_fpg) ||
                !aligned_inside(cgp->cg_clustersumoff, int64_t(fs->fs_contigsumsize + 1) * 4, 4, size) ||
                !aligned_inside(cgp->cg_clusteroff, howmany(nclb, NBBY), 1, size))
                return "cluster maps outside the group block";
        }
    } else {
        if (fs->fs_cpg > 32 || fs->fs_nrpos > 8 || fs->fs_ipg > 256 * NBBY ||
            CG_OLD_FREE_OFF + mapbytes > size || fs->fs_contigsumsize > 0)
            return "maps outside the group block";
    }
    const csum& cs = cgp->cg_cs;
    if (cs.cs_nbfree < 0 || cs.cs_nbfree > fragstoblks(fs, ndblk) || cs.cs_nffree < 0 ||
        cs.cs_nffree > ndblk || cs.cs_nifree < 0 || cs.cs_nifree > fs->fs_ipg || cs.cs_ndir < 0 ||
        cs.cs_ndir > fs->fs_ipg)
        return "counts beyond the group";
    for (int32_t i = 0; i < fs->fs_frag; ++i)
        if (cgp->cg_frsum[i] < 0 || cgp->cg_frsum[i] > ndblk) return "counts beyond the group";
    if (cgp->cg_rotor < 0 || cgp->cg_rotor >= ndblk) cgp->cg_rotor = 0;
    if (cgp->cg_frotor < 0 || cgp->cg_frotor >= ndblk) cgp->cg_frotor = 0;
    if (cgp->cg_irotor < 0 || cgp->cg_irotor >= fs->fs_ipg) cgp->cg_irotor = 0;
    return nullptr;
}

// Reads group g for change. Null when it cannot be read (*errp the error) or is unusable
// (*errp 0, with a message); the buffer is then released.
buf* cg_read(inode* ip, int32_t g, int* errp = nullptr) {
    fs_superblock* fs = ip->i_fs;
    buf* bp = nullptr;
    int error = bread(ip->i_devvp, fsbtodb(fs, cgtod(fs, g)), fs->fs_cgsize, nullptr, &bp);
    if (errp != nullptr) *errp = error;
    if (error != 0) {
        if (bp != nullptr) brelse(bp);
        return nullptr;
    }
    if (const char* why = cg_unusable(fs, reinterpret_cast<cg*>(bp->b_data), g); why != nullptr) {
        cg_bad(fs, g, why);
        brelse(bp);
        return nullptr;
    }
    return bp;
}

cg* cg_of(buf* bp) { return reinterpret_cast<cg*>(bp->b_data); }

void cg_done(fs_superblock* fs, buf* bp) {
    cg_of(bp)->cg_time = static_cast<int32_t>(time_of_day.tv_sec);
    fs->fs_fmod = 1;
    bdwrite(bp);
}

// Free-block counts of the cylinder holding group-relative fragment bno change by delta.
void rotcount(fs_superblock* fs, cg* cgp, int32_t bno, int32_t delta) {
    const int32_t cylno = cbtocylno(fs, bno);
    cg_blks(fs, cgp, cylno)[cbtorpos(fs, bno)] = static_cast<int16_t>(cg_blks(fs, cgp, cylno)[cbtorpos(fs, bno)] + delta);
    cg_blktot(cgp)[cylno] += delta;
}

using group_allocator = int32_t (*)(inode* ip, int32_t g, int32_t pref, int32_t size);

int32_t ffs_alloccgblk(inode* ip, buf* bp, int32_t bpref);

// Group-relative fragment of the first run of exactly `allocsiz` free fragments at or
// after the preference (wrapping), or -1 with a message when the map has none.
int32_t ffs_mapsearch(fs_superblock* fs, cg* cgp, int32_t bpref, int32_t allocsiz) {
    uint8_t* freemap = cg_blksfree(cgp);
    const int32_t mapbytes = howmany(fs->fs_fpg, NBBY);
    int32_t start = (bpref != 0 ? dtogd(fs, bpref) : cgp->cg_frotor) / NBBY;
    const int mask = 1 << (allocsiz - 1 + fs->fs_frag % NBBY);
    int32_t len = mapbytes - start;
    int loc = bytes_scan_table(len, &freemap[start], fragtbl[fs->fs_frag], mask);
    if (loc == 0) {
        len = start + 1;
        start = 0;
        loc = bytes_scan_table(len, &freemap[0], fragtbl[fs->fs_frag], mask);
        if (loc == 0) {
            printf("start = %d, len = %d, fs = %s\n", start, len, fs->fs_fsmnt);
            printf("offset=%d %ld\n", cgp->cg_freeoff,
                   static_cast<long>(freemap - reinterpret_cast<uint8_t*>(cgp)));
            cg_bad(fs, cgp->cg_cgx, "ffs_alloccg: map corrupted");
            return -1;
        }
    }
    int32_t bno = (start + len - loc) * NBBY;
    cgp->cg_frotor = bno;
    for (const int32_t end = bno + NBBY; bno < end && bno < fs->fs_fpg; bno += fs->fs_frag) {
        const int32_t blk = static_cast<int32_t>(blkmap(fs, freemap, static_cast<uint32_t>(bno)) << 1);
        int32_t field = around[allocsiz], subfield = inside[allocsiz];
        for (int32_t pos = 0; pos <= fs->fs_frag - allocsiz; ++pos) {
            if ((blk & field) == subfield) {
                // Map bits past the group's last fragment are never free.
                if (bno + pos + allocsiz > cgp->cg_ndblk) break;
                return bno + pos;
            }
            field <<= 1;
            subfield <<= 1;
        }
    }
    printf("bno = %d, fs = %s\n", bno, fs->fs_fsmnt);
    cg_bad(fs, cgp->cg_cgx, "ffs_alloccg: block not in map");
    return -1;
}

// A whole block from the rotational tables: the first free block of the cylinder's chain
// at the first rotational position from pos with a free block. 0 when none; -1 with a
// message when the tables and the map disagree.
int32_t rotational_search(fs_superblock* fs, cg* cgp, int32_t bpref) {
    const int32_t cylno = cbtocylno(fs, bpref);
    const int32_t pos0 = cbtorpos(fs, bpref);
    const int16_t* cylbp = cg_blks(fs, cgp, cylno);
    int32_t pos = -1;
    for (int32_t i = pos0; i < fs->fs_nrpos && pos < 0; ++i)
        if (cylbp[i] > 0) pos = i;
    for (int32_t i = 0; i < pos0 && pos < 0; ++i)
        if (cylbp[i] > 0) pos = i;
    if (pos < 0) return 0;
    const int32_t p = cylno % fs->fs_cpc;
    const int32_t base = (cylno - p) * fs->fs_spc / (fs->fs_nspf << fs->fs_fragshift);
    const int32_t nblks = fragstoblks(fs, cgp->cg_ndblk);
    int32_t i = fs_postbl(fs, p)[pos];
    if (i == -1) {
        printf("pos = %d, i = %d, fs = %s\n", pos, i, fs->fs_fsmnt);
        cg_bad(fs, cgp->cg_cgx, "ffs_alloccgblk: cyl groups corrupted");
        return -1;
    }
    // The step table has an entry per block of one rotational cycle.
    const int32_t cycle = fs->fs_cpc * fs->fs_spc / (fs->fs_nspf << fs->fs_fragshift);
    const uint8_t* rotbl = fs_rotbl(fs);
    while (i >= 0 && i < cycle && base + i < nblks) {
        if (ffs_isblock(fs, cg_blksfree(cgp), base + i)) return blkstofrags(fs, base + i);
        const int32_t delta = rotbl[i];
        if (delta <= 0 || delta + i > fragstoblks(fs, fs->fs_fpg)) break;
        i += delta;
    }
    printf("pos = %d, i = %d, fs = %s\n", pos, i, fs->fs_fsmnt);
    cg_bad(fs, cgp->cg_cgx, "ffs_alloccgblk: can't find blk in cyl");
    return -1;
}

// A whole free block of the read group, near the preference; its fragment number, or 0.
int32_t ffs_alloccgblk(inode* ip, buf* bp, int32_t bpref) {
    fs_superblock* fs = ip->i_fs;
    cg* cgp = cg_of(bp);
    uint8_t* freemap = cg_blksfree(cgp);
    int32_t bno = -1;
    if (bpref != 0 && dtog(fs, bpref) == cgp->cg_cgx) {
        bpref = dtogd(fs, blknum(fs, bpref));
        if (bpref + fs->fs_frag <= cgp->cg_ndblk && ffs_isblock(fs, freemap, fragstoblks(fs, bpref))) {
            bno = bpref;
        } else if (fs->fs_nrpos > 1 && fs->fs_cpc != 0 && cg_blktot(cgp)[cbtocylno(fs, bpref)] > 0) {
            bno = rotational_search(fs, cgp, bpref);
            if (bno < 0) return 0;
            if (bno == 0) bno = -1;
        }
    } else {
        bpref = cgp->cg_rotor;
    }
    if (bno < 0) {
        bno = ffs_mapsearch(fs, cgp, bpref, fs->fs_frag);
        if (bno < 0) return 0;
        cgp->cg_rotor = bno;
    }
    if (bno + fs->fs_frag > cgp->cg_ndblk || !ffs_isblock(fs, freemap, fragstoblks(fs, bno))) {
        cg_bad(fs, cgp->cg_cgx, "free block not in the map");
        return 0;
    }
    if (cgp->cg_cs.cs_nbfree <= 0) {
        cg_bad(fs, cgp->cg_cgx, "free blocks not counted");
        return 0;
    }
    const int32_t blkno = fragstoblks(fs, bno);
    ffs_clrblock(fs, freemap, blkno);
    ffs_clusteracct(fs, cgp, blkno, -1);
    count(fs, cgp, cnt::nbfree, -1);
    rotcount(fs, cgp, bno, -1);
    fs->fs_fmod = 1;
    return cgp->cg_cgx * fs->fs_fpg + bno;
}

// `size` bytes (whole fragments, at most a block) in group g; the fragment or 0.
int32_t ffs_alloccg(inode* ip, int32_t g, int32_t bpref, int32_t size) {
    fs_superblock* fs = ip->i_fs;
    if (fs_cs(fs, g).cs_nbfree == 0 && size == fs->fs_bsize) return 0;
    buf* bp = cg_read(ip, g);
    if (bp == nullptr) return 0;
    cg* cgp = cg_of(bp);
    if (cgp->cg_cs.cs_nbfree == 0 && size == fs->fs_bsize) {
        brelse(bp);
        return 0;
    }
    if (size == fs->fs_bsize) {
        const int32_t bno = ffs_alloccgblk(ip, bp, bpref);
        if (bno == 0) {
            brelse(bp);
            return 0;
        }
        cg_done(fs, bp);
        return bno;
    }
    const int32_t frags = static_cast<int32_t>(numfrags(fs, size));
    int32_t allocsiz = frags;
    while (allocsiz < fs->fs_frag && cgp->cg_frsum[allocsiz] == 0) ++allocsiz;
    uint8_t* freemap = cg_blksfree(cgp);
    if (allocsiz == fs->fs_frag) {
        // No run long enough in a partial block: break a whole one.
        if (cgp->cg_cs.cs_nbfree == 0) {
            brelse(bp);
            return 0;
        }
        const int32_t bno = ffs_alloccgblk(ip, bp, bpref);
        if (bno == 0) {
            brelse(bp);
            return 0;
        }
        const int32_t rel = dtogd(fs, bno);
        for (int32_t i = frags; i < fs->fs_frag; ++i) setbit(freemap, static_cast<uint32_t>(rel + i));
        const int32_t left = fs->fs_frag - frags;
        count(fs, cgp, cnt::nffree, left);
        cgp->cg_frsum[left] += 1;
        cg_done(fs, bp);
        return bno;
    }
    const int32_t bno = ffs_mapsearch(fs, cgp, bpref, allocsiz);
    if (bno < 0 || cgp->cg_cs.cs_nffree < frags) {
        if (bno >= 0) cg_bad(fs, g, "free fragments not counted");
        brelse(bp);
        return 0;
    }
    for (int32_t i = 0; i < frags; ++i) clrbit(freemap, static_cast<uint32_t>(bno + i));
    count(fs, cgp, cnt::nffree, -frags);
    cgp->cg_frsum[allocsiz] -= 1;
    if (frags != allocsiz) cgp->cg_frsum[allocsiz - frags] += 1;
    cg_done(fs, bp);
    return g * fs->fs_fpg + bno;
}

// Grows the run at bprev from osize to nsize in place when the fragments after it are free:
// bprev, or 0.
int32_t ffs_fragextend(inode* ip, int32_t g, int32_t bprev, int32_t osize, int32_t nsize) {
    fs_superblock* fs = ip->i_fs;
    if (fs_cs(fs, g).cs_nffree < numfrags(fs, nsize - osize)) return 0;
    const int32_t frags = static_cast<int32_t>(numfrags(fs, nsize));
    const int32_t ofrags = static_cast<int32_t>(numfrags(fs, osize));
    const int32_t bbase = fragnum(fs, bprev);
    if (bbase > fragnum(fs, bprev + frags - 1)) return 0;   // would cross into the next block
    buf* bp = cg_read(ip, g);
    if (bp == nullptr) return 0;
    cg* cgp = cg_of(bp);
    uint8_t* freemap = cg_blksfree(cgp);
    const int32_t bno = dtogd(fs, bprev);
    if (bno + frags > cgp->cg_ndblk || cgp->cg_cs.cs_nffree < frags - ofrags) {
        brelse(bp);
        return 0;
    }
    for (int32_t i = ofrags; i < frags; ++i)
        if (isclr(freemap, static_cast<uint32_t>(bno + i))) {
            brelse(bp);
            return 0;
        }
    // The free run after the old end was i - ofrags long; it shrinks by the added fragments.
    int32_t i = frags;
    while (i < fs->fs_frag - bbase && isset(freemap, static_cast<uint32_t>(bno + i))) ++i;
    cgp->cg_frsum[i - ofrags] -= 1;
    if (i != frags) cgp->cg_frsum[i - frags] += 1;
    for (int32_t k = ofrags; k < frags; ++k) clrbit(freemap, static_cast<uint32_t>(bno + k));
    count(fs, cgp, cnt::nffree, -(frags - ofrags));
    cg_done(fs, bp);
    return bprev;
}

// A free inode of group g, the preferred one when free; the inode number or 0.
int32_t ffs_nodealloccg(inode* ip, int32_t g, int32_t ipref, int32_t mode) {
    fs_superblock* fs = ip->i_fs;
    if (fs_cs(fs, g).cs_nifree == 0) return 0;
    buf* bp = cg_read(ip, g);
    if (bp == nullptr) return 0;
    cg* cgp = cg_of(bp);
    if (cgp->cg_cs.cs_nifree == 0) {
        brelse(bp);
        return 0;
    }
    uint8_t* inosused = cg_inosused(cgp);
    int32_t index = -1;
    if (ipref != 0) {
        ipref %= fs->fs_ipg;
        if (isclr(inosused, static_cast<uint32_t>(ipref))) index = ipref;
    }
    if (index < 0) {
        int32_t start = cgp->cg_irotor / NBBY;
        int32_t len = howmany(fs->fs_ipg - cgp->cg_irotor, NBBY);
        int loc = bytes_skip_equal(0xff, len, &inosused[start]);
        if (loc == 0) {
            len = start + 1;
            start = 0;
            loc = bytes_skip_equal(0xff, len, &inosused[0]);
        }
        if (loc == 0) {
            printf("cg = %d, irotor = %d, fs = %s\n", g, cgp->cg_irotor, fs->fs_fsmnt);
            cg_bad(fs, g, "ffs_nodealloccg: map corrupted");
            brelse(bp);
            return 0;
        }
        const int32_t byte = start + len - loc;
        const uint8_t map = inosused[byte];
        for (int32_t bit = 0; bit < NBBY; ++bit)
            if ((map & (1 << bit)) == 0) {
                index = byte * NBBY + bit;
                break;
            }
        // A clear bit past the last inode would be the next group's inode.
        if (index < 0 || index >= fs->fs_ipg) {
            printf("fs = %s\n", fs->fs_fsmnt);
            cg_bad(fs, g, "ffs_nodealloccg: block not in map");
            brelse(bp);
            return 0;
        }
        cgp->cg_irotor = index;
    }
    setbit(inosused, static_cast<uint32_t>(index));
    count(fs, cgp, cnt::nifree, -1);
    if ((mode & IFMT) == IFDIR) count(fs, cgp, cnt::ndir, 1);
    cg_done(fs, bp);
    return g * fs->fs_ipg + index;
}

// Tries the preferred group, then a quadratic rehash, then every group in turn.
int32_t ffs_hashalloc(inode* ip, int32_t g, int32_t pref, int32_t size, group_allocator allocator) {
    fs_superblock* fs = ip->i_fs;
    int32_t result = allocator(ip, g, pref, size);
    if (result != 0) return result;
    const int32_t first = g;
    for (int32_t i = 1; i < fs->fs_ncg; i *= 2) {
        g += i;
        if (g >= fs->fs_ncg) g -= fs->fs_ncg;
        if ((result = allocator(ip, g, 0, size)) != 0) return result;
    }
    g = (first + 2) % fs->fs_ncg;
    for (int32_t i = 2; i < fs->fs_ncg; ++i) {
        if ((result = allocator(ip, g, 0, size)) != 0) return result;
        if (++g == fs->fs_ncg) g = 0;
    }
    return 0;
}

int nospace(fs_superblock* fs, const cred* cr) {
    ffs_fserr(fs, cred_uid(cr), "file system full");
    user_printf("\n%s: write failed, file system is full\n", fs->fs_fsmnt);
    return ENOSPC;
}

int noinodes(fs_superblock* fs, const cred* cr) {
    ffs_fserr(fs, cred_uid(cr), "out of inodes");
    user_printf("\n%s: create/symlink failed, no inodes free\n", fs->fs_fsmnt);
    return ENOSPC;
}

// Grows the file buffer bp, which now lives at fragment bno, from osize to nsize bytes.
void grow_buffer(fs_superblock* fs, buf* bp, int32_t bno, int32_t osize, int32_t nsize) {
    bp->b_blkno = fsbtodb(fs, bno);
    allocbuf(bp, nsize);
    bp->b_flags |= B_DONE;
    memset(bp->b_data + osize, 0, static_cast<size_t>(nsize - osize));
}

}  // namespace

void ffs_fserr(fs_superblock* fs, uid_t uid, const char* msg) {
    log(LOG_ERR, "uid %d comm %s on %s: %s\n", static_cast<int>(uid),
        curproc != nullptr ? curproc->p_comm : "-", fs->fs_fsmnt, msg);
}

int ffs_alloc(inode* ip, daddr_t lbn, daddr_t bpref, int size, cred* cr, daddr_t* bnp) {
    (void)lbn;
    fs_superblock* fs = ip->i_fs;
    *bnp = 0;
    debug_assert(size > 0 && size <= fs->fs_bsize && fragoff(fs, size) == 0);
    if (size == fs->fs_bsize && fs->fs_cstotal.cs_nbfree == 0) return nospace(fs, cr);
    if (cred_uid(cr) != 0 && freespace(fs, fs->fs_minfree) <= 0) return nospace(fs, cr);
    if (bpref < 0 || bpref >= fs->fs_size) bpref = 0;
    const int32_t g = bpref == 0 ? ino_to_cg(fs, ip->i_number) : dtog(fs, bpref);
    const int32_t bno = ffs_hashalloc(ip, g, bpref, size, ffs_alloccg);
    if (bno <= 0) return nospace(fs, cr);
    ip->i_din.di_blocks += size / DEV_BSIZE;
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    *bnp = bno;
    return 0;
}

int ffs_realloccg(inode* ip, daddr_t lbprev, daddr_t bpref, int osize, int nsize, cred* cr,
                  buf** bpp, daddr_t* blknop) {
    fs_superblock* fs = ip->i_fs;
    if (bpp != nullptr) *bpp = nullptr;
    debug_assert(osize > 0 && osize <= fs->fs_bsize && fragoff(fs, osize) == 0);
    debug_assert(nsize > osize && nsize <= fs->fs_bsize && fragoff(fs, nsize) == 0);
    if (cred_uid(cr) != 0 && freespace(fs, fs->fs_minfree) <= 0) return nospace(fs, cr);
    const int32_t bprev = ip->i_din.di_db[lbprev];
    if (bprev == 0) {
        printf("dev = 0x%x, bsize = %d, bprev = %d, fs = %s\n", ip->i_dev, fs->fs_bsize, bprev,
               fs->fs_fsmnt);
        panic("ffs_realloccg: bad bprev");
    }
    // The old run's address comes from the disk: its group and its map must exist, and the
    // run must lie inside one block, before either is looked at.
    if (static_cast<uint32_t>(bprev) >= static_cast<uint32_t>(fs->fs_size) ||
        fragnum(fs, bprev) + numfrags(fs, osize) > fs->fs_frag) {
        printf("bad block %d, ino %d\n", bprev, ip->i_number);
        ffs_fserr(fs, ip->i_din.di_uid, "bad block");
        return EIO;
    }
    buf* bp = nullptr;
    if (bpp != nullptr) {
        if (int error = bread(ip->i_vnode, lbprev, osize, nullptr, &bp); error != 0) {
            if (bp != nullptr) brelse(bp);
            return error;
        }
    }
    const int32_t g = dtog(fs, bprev);
    if (ffs_fragextend(ip, g, bprev, osize, nsize) != 0) {
        ip->i_din.di_blocks += (nsize - osize) / DEV_BSIZE;
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        if (bp != nullptr) {
            if (bp->b_blkno != fsbtodb(fs, bprev)) panic("bad blockno");
            grow_buffer(fs, bp, bprev, osize, nsize);
            *bpp = bp;
        }
        if (blknop != nullptr) *blknop = bprev;
        return 0;
    }
    if (bpref < 0 || bpref >= fs->fs_size) bpref = 0;
    int32_t request;
    switch (fs->fs_optim) {
    case FS_OPTSPACE:
        // Fragments are scarce only while few are free; then whole blocks cost nothing.
        request = nsize;
        if (fs->fs_minfree < 5 ||
            fs->fs_cstotal.cs_nffree > static_cast<int64_t>(fs->fs_dsize) * fs->fs_minfree / 200)
            break;
        if (ffs_log_changeopt)
            log(LOG_NOTICE_PRI, "%s: optimization changed from SPACE to TIME\n", fs->fs_fsmnt);
        fs->fs_optim = FS_OPTTIME;
        break;
    case FS_OPTTIME:
        request = fs->fs_bsize;
        if (fs->fs_cstotal.cs_nffree < static_cast<int64_t>(fs->fs_dsize) * (fs->fs_minfree - 2) / 100)
            break;
        if (ffs_log_changeopt)
            log(LOG_NOTICE_PRI, "%s: optimization changed from TIME to SPACE\n", fs->fs_fsmnt);
        fs->fs_optim = FS_OPTSPACE;
        break;
    default:
        // The preference comes from the disk: an unknown one is reported and replaced.
        printf("dev = 0x%x, optim = %d, fs = %s\n", ip->i_dev, fs->fs_optim, fs->fs_fsmnt);
        printf("%s: ffs_realloccg: bad optim, using TIME\n", fs->fs_fsmnt);
        fs->fs_optim = FS_OPTTIME;
        request = fs->fs_bsize;
        break;
    }
    const int32_t bno = ffs_hashalloc(ip, g, bpref, request, ffs_alloccg);
    if (bno <= 0) {
        if (bp != nullptr) brelse(bp);
        return nospace(fs, cr);
    }
    ffs_blkfree(ip, bprev, osize);
    if (request > nsize) ffs_blkfree(ip, bno + static_cast<int32_t>(numfrags(fs, nsize)), request - nsize);
    ip->i_din.di_blocks += (nsize - osize) / DEV_BSIZE;
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    if (bp != nullptr) {
        grow_buffer(fs, bp, bno, osize, nsize);
        *bpp = bp;
    }
    if (blknop != nullptr) *blknop = bno;
    return 0;
}

int ffs_reallocblks(void*) { return ENOSPC; }

daddr_t ffs_blkpref(inode* ip, daddr_t lbn, int indx, const int32_t* bap) {
    fs_superblock* fs = ip->i_fs;
    // The addresses before come from the disk: one outside the file system is no hint.
    const auto usable = [fs](int32_t b) { return b > 0 && b < fs->fs_size; };
    if (indx % fs->fs_maxbpg == 0 || bap == nullptr || !usable(bap[indx - 1])) {
        if (lbn < static_cast<daddr_t>(NDADDR) + fs->fs_nindir)
            return cgbase(fs, ino_to_cg(fs, ip->i_number)) + fs->fs_frag;
        int32_t startcg;
        if (indx == 0 || bap == nullptr || !usable(bap[indx - 1]))
            startcg = ino_to_cg(fs, ip->i_number) + lbn / fs->fs_maxbpg;
        else
            startcg = dtog(fs, bap[indx - 1] + 1);
        startcg %= fs->fs_ncg;
        const int32_t avgbfree = fs->fs_cstotal.cs_nbfree / fs->fs_ncg;
        for (int32_t g = startcg; g < fs->fs_ncg; ++g)
            if (fs_cs(fs, g).cs_nbfree >= avgbfree) return cgbase(fs, g) + fs->fs_frag;
        for (int32_t g = 0; g < startcg; ++g)
            if (fs_cs(fs, g).cs_nbfree >= avgbfree) return cgbase(fs, g) + fs->fs_frag;
        return 0;
    }
    int32_t nextblk = bap[indx - 1] + fs->fs_frag;
    if (indx < fs->fs_maxcontig ||
        int64_t(bap[indx - fs->fs_maxcontig]) + blkstofrags(fs, fs->fs_maxcontig) != nextblk ||
        fs->fs_rotdelay == 0)
        return nextblk;
    // The last fs_maxcontig blocks are contiguous: leave the rotational gap.
    const int64_t gap = static_cast<int64_t>(fs->fs_rotdelay) * fs->fs_rps * fs->fs_nsect /
                        (static_cast<int64_t>(fs->fs_nspf) * 1000);
    return nextblk + static_cast<int32_t>((gap + fs->fs_frag - 1) / fs->fs_frag * fs->fs_frag);
}

ino_t ffs_dirpref(inode* pip) {
    fs_superblock* fs = pip->i_fs;
    const int32_t ncg = fs->fs_ncg;
    const int32_t avgifree = fs->fs_cstotal.cs_nifree / ncg;
    const int32_t avgbfree = fs->fs_cstotal.cs_nbfree / ncg;
    const int32_t avgndir = fs->fs_cstotal.cs_ndir / ncg;
    if (pip->i_number == ROOTINO) {
        // Top-level directories spread over groups with room and few directories.
        const int32_t prefcg = static_cast<int32_t>(random() % static_cast<uint32_t>(ncg));
        int32_t mincg = prefcg, minndir = fs->fs_ipg;
        for (int32_t k = 0; k < ncg; ++k) {
            const int32_t g = (prefcg + k) % ncg;
            const csum& cs = fs_cs(fs, g);
            if (cs.cs_ndir < minndir && cs.cs_nifree >= avgifree && cs.cs_nbfree >= avgbfree) {
                mincg = g;
                minndir = cs.cs_ndir;
            }
        }
        return static_cast<ino_t>(mincg * fs->fs_ipg);
    }
    const int32_t maxndir = avgndir + fs->fs_ipg / 16 < fs->fs_ipg ? avgndir + fs->fs_ipg / 16 : fs->fs_ipg;
    const int32_t minifree = avgifree - fs->fs_ipg / 4 > 0 ? avgifree - fs->fs_ipg / 4 : 0;
    const int32_t bpg = fs->fs_fpg >> fs->fs_fragshift;
    const int32_t minbfree = avgbfree - bpg / 4 > 0 ? avgbfree - bpg / 4 : 0;
    const int64_t cgsize = static_cast<int64_t>(fs->fs_fsize) * fs->fs_fpg;
    int64_t dirsize = static_cast<int64_t>(fs->fs_avgfilesize) * fs->fs_avgfpdir;
    if (avgndir != 0) {
        const int64_t curdirsize = (cgsize - static_cast<int64_t>(avgbfree) * fs->fs_bsize) / avgndir;
        if (dirsize < curdirsize) dirsize = curdirsize;
    }
    int64_t maxcontigdirs = dirsize > 0 ? cgsize / dirsize : 255;
    if (maxcontigdirs > 255) maxcontigdirs = 255;
    if (fs->fs_avgfpdir > 0 && maxcontigdirs > fs->fs_ipg / fs->fs_avgfpdir)
        maxcontigdirs = fs->fs_ipg / fs->fs_avgfpdir;
    if (maxcontigdirs == 0) maxcontigdirs = 1;
    const int32_t prefcg = ino_to_cg(fs, pip->i_number);
    for (int32_t k = 0; k < ncg; ++k) {
        const int32_t g = (prefcg + k) % ncg;
        const csum& cs = fs_cs(fs, g);
        if (cs.cs_ndir < maxndir && cs.cs_nifree >= minifree && cs.cs_nbfree >= minbfree &&
            fs->fs_contigdirs[g] < maxcontigdirs)
            return static_cast<ino_t>(g * fs->fs_ipg);
    }
    for (int32_t k = 0; k < ncg; ++k) {
        const int32_t g = (prefcg + k) % ncg;
        if (fs_cs(fs, g).cs_nifree >= avgifree) return static_cast<ino_t>(g * fs->fs_ipg);
    }
    return static_cast<ino_t>(prefcg * fs->fs_ipg);
}

int ffs_valloc(void* v) {
    auto* a = static_cast<vop_valloc_args*>(v);
    vnode* pvp = a->a_pvp;
    const int mode = a->a_mode;
    cred* cr = a->a_cred;
    vnode** vpp = a->a_vpp;
    inode* pip = VTOI(pvp);
    fs_superblock* fs = pip->i_fs;
    *vpp = nullptr;
    if (fs->fs_cstotal.cs_nifree == 0) return noinodes(fs, cr);
    const bool dir = (mode & IFMT) == IFDIR;
    ino_t ipref = dir ? ffs_dirpref(pip) : pip->i_number;
    if (ipref >= static_cast<ino_t>(fs->fs_ncg) * static_cast<ino_t>(fs->fs_ipg)) ipref = 0;
    const int32_t g = ino_to_cg(fs, ipref);
    // Runs of directories in one group are bounded so that their files find room there.
    if (dir) {
        if (fs->fs_contigdirs[g] < 65535) ++fs->fs_contigdirs[g];
    } else {
        if (fs->fs_contigdirs[g] > 0) --fs->fs_contigdirs[g];
    }
    const int32_t ino = ffs_hashalloc(pip, g, static_cast<int32_t>(ipref), mode, ffs_nodealloccg);
    if (ino == 0) return noinodes(fs, cr);
    if (static_cast<ino_t>(ino) == pip->i_number) {
        // A damaged map called the directory's own inode free: it is in use (and locked by
        // this caller, so it cannot be fetched). It stays allocated, as the map now says.
        printf("mode = 0%o, inum = %d, fs = %s\n", pip->i_din.di_mode, ino, fs->fs_fsmnt);
        printf("%s: ffs_valloc: dup alloc\n", fs->fs_fsmnt);
        return EIO;
    }
    if (int error = pvp->v_mount->mnt_op->vfs_vget(pvp->v_mount, static_cast<ino_t>(ino), vpp); error != 0) {
        *vpp = nullptr;
        (void)VOP_VFREE(pvp, static_cast<ino_t>(ino), mode);
        return error;
    }
    inode* ip = VTOI(*vpp);
    if (ip->i_din.di_mode != 0) {
        // The map said free, the inode says in use: keep it allocated (the map now agrees
        // with the inode) and report the disk.
        printf("mode = 0%o, inum = %d, fs = %s\n", ip->i_din.di_mode, ino, fs->fs_fsmnt);
        printf("%s: ffs_valloc: dup alloc\n", fs->fs_fsmnt);
        vput(*vpp);
        *vpp = nullptr;
        return EIO;
    }
    if (ip->i_din.di_blocks != 0) {
        printf("free inode %s/%d had %d blocks\n", fs->fs_fsmnt, ino, ip->i_din.di_blocks);
        ip->i_din.di_blocks = 0;
    }
    ip->i_din.di_flags = 0;
    ip->i_din.di_gen += 1;
    return 0;
}

int ffs_vfree(void* v) {
    auto* a = static_cast<vop_vfree_args*>(v);
    return ffs_ifree(a->a_pvp, a->a_ino, a->a_mode);
}

int ffs_ifree(vnode* pvp, ino_t ino, int mode) {
    inode* pip = VTOI(pvp);
    fs_superblock* fs = pip->i_fs;
    if (ino >= static_cast<ino_t>(fs->fs_ipg) * static_cast<ino_t>(fs->fs_ncg)) {
        printf("ifree: range: dev = 0x%x, ino = %d, fs = %s\n", pip->i_dev, ino, fs->fs_fsmnt);
        panic("ifree: range");
    }
    const int32_t g = ino_to_cg(fs, ino);
    int error = 0;
    buf* bp = cg_read(pip, g, &error);
    if (bp == nullptr) return error;
    cg* cgp = cg_of(bp);
    const int32_t index = static_cast<int32_t>(ino % static_cast<ino_t>(fs->fs_ipg));
    uint8_t* inosused = cg_inosused(cgp);
    if (isclr(inosused, static_cast<uint32_t>(index))) {
        printf("dev = 0x%x, ino = %d, fs = %s\n", pip->i_dev, ino, fs->fs_fsmnt);
        cg_bad(fs, g, "ifree: freeing free inode");
        brelse(bp);
        return 0;
    }
    clrbit(inosused, static_cast<uint32_t>(index));
    if (index < cgp->cg_irotor) cgp->cg_irotor = index;
    count(fs, cgp, cnt::nifree, 1);
    if ((mode & IFMT) == IFDIR) count(fs, cgp, cnt::ndir, -1);
    cg_done(fs, bp);
    return 0;
}

void ffs_blkfree(inode* ip, daddr_t bno, long size) {
    fs_superblock* fs = ip->i_fs;
    if (size <= 0 || size > fs->fs_bsize || fragoff(fs, size) != 0 ||
        fragnum(fs, bno) + numfrags(fs, size) > fs->fs_frag) {
        printf("dev = 0x%x, bno = %u bsize = %d, size = %ld, fs = %s\n", ip->i_dev,
               static_cast<uint32_t>(bno), fs->fs_bsize, size, fs->fs_fsmnt);
        panic("blkfree: bad size");
    }
    if (static_cast<uint32_t>(bno) >= static_cast<uint32_t>(fs->fs_size)) {
        printf("bad block %d, ino %d\n", bno, ip->i_number);
        ffs_fserr(fs, ip->i_din.di_uid, "bad block");
        return;
    }
    const int32_t g = dtog(fs, bno);
    buf* bp = cg_read(ip, g);
    if (bp == nullptr) return;
    cg* cgp = cg_of(bp);
    uint8_t* freemap = cg_blksfree(cgp);
    const int32_t rel = dtogd(fs, bno);
    const int32_t frags = static_cast<int32_t>(numfrags(fs, size));
    auto refuse = [&](const char* why) {
        printf("dev = 0x%x, block = %d, fs = %s\n", ip->i_dev, bno, fs->fs_fsmnt);
        cg_bad(fs, g, why);
        brelse(bp);
    };
    if (rel + frags > cgp->cg_ndblk) return refuse("blkfree: block beyond the group");
    if (size == fs->fs_bsize) {
        const int32_t blkno = fragstoblks(fs, rel);
        if (!ffs_isfreeblock(fs, freemap, blkno)) return refuse("blkfree: freeing free block");
        ffs_setblock(fs, freemap, blkno);
        ffs_clusteracct(fs, cgp, blkno, 1);
        count(fs, cgp, cnt::nbfree, 1);
        rotcount(fs, cgp, rel, 1);
    } else {
        for (int32_t i = 0; i < frags; ++i)
            if (isset(freemap, static_cast<uint32_t>(rel + i))) return refuse("blkfree: freeing free frag");
        const int32_t bbase = rel - fragnum(fs, rel);
        ffs_fragacct(fs, blkmap(fs, freemap, static_cast<uint32_t>(bbase)), cgp->cg_frsum, -1);
        for (int32_t i = 0; i < frags; ++i) setbit(freemap, static_cast<uint32_t>(rel + i));
        count(fs, cgp, cnt::nffree, frags);
        ffs_fragacct(fs, blkmap(fs, freemap, static_cast<uint32_t>(bbase)), cgp->cg_frsum, 1);
        // A block whose every fragment is free again counts as a free block.
        const int32_t blkno = fragstoblks(fs, bbase);
        if (ffs_isblock(fs, freemap, blkno)) {
            count(fs, cgp, cnt::nffree, -fs->fs_frag);
            count(fs, cgp, cnt::nbfree, 1);
            ffs_clusteracct(fs, cgp, blkno, 1);
            rotcount(fs, cgp, bbase, 1);
        }
    }
    cg_done(fs, bp);
}

void ffs_clusteracct(fs_superblock* fs, cg* cgp, int32_t blkno, int cnt) {
    if (fs->fs_contigsumsize <= 0) return;
    uint8_t* freemap = cg_clustersfree(cgp);
    if (cnt > 0) setbit(freemap, static_cast<uint32_t>(blkno));
    else clrbit(freemap, static_cast<uint32_t>(blkno));
    int32_t start = blkno + 1;
    int32_t end = start + fs->fs_contigsumsize;
    if (end > cgp->cg_nclusterblks) end = cgp->cg_nclusterblks;
    int32_t i = start;
    while (i < end && isset(freemap, static_cast<uint32_t>(i))) ++i;
    const int32_t forw = i - start;
    start = blkno - 1;
    end = start - fs->fs_contigsumsize;
    if (end < -1) end = -1;
    i = start;
    while (i > end && isset(freemap, static_cast<uint32_t>(i))) --i;
    const int32_t back = start - i;
    int32_t len = back + forw + 1;
    if (len > fs->fs_contigsumsize) len = fs->fs_contigsumsize;
    int32_t* sum = cg_clustersum(cgp);
    sum[len] += cnt;
    if (back > 0) sum[back] -= cnt;
    if (forw > 0) sum[forw] -= cnt;
    int32_t longest = fs->fs_contigsumsize;
    while (longest > 0 && sum[longest] <= 0) --longest;
    fs->fs_maxcluster[cgp->cg_cgx] = longest;
}
