// FFS mounting: reading and validating the superblock and summary of a device, unmounting
// with the clean flag, and writing the superblock and summary back.
//
// Rules:
// - Process context throughout; the device vnode is locked around invalidation, open,
//   close and sync.
// - Nothing read from the disk is used before ffs_sbcheck accepted the superblock and the
//   summary reads came back whole: a hostile disk gives 22, never a panic.
#include "fs/ffs/ffs_extern.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/time.h"
#include "core/file.h"
#include "fs/ffs/ffs_subr.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/syncer.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

int doforce = 1;

namespace {

constexpr int32_t SBLOCKSIZE_MIN = 1380;   // the fixed part of a superblock

cred* proc_cred(proc* p) { return p != nullptr ? p->p_cred->pc_ucred : nullptr; }

void report_sb(void*, const char* fmt, va_list ap) {
    printf("ffs_mountfs: bad superblock: ");
    vprintf(fmt, ap);
    printf("\n");
}

// A read of `size` bytes that came back whole, else 22 (short) or the read's error. The
// buffer is returned in *bpp either way (null when none).
int read_whole(vnode* devvp, daddr_t blkno, int size, cred* cr, buf** bpp) {
    int error = bread(devvp, blkno, size, cr, bpp);
    if (error == 0 && ((*bpp)->b_bcount != size || (*bpp)->b_resid != 0)) error = EINVAL;
    return error;
}

// The summary space: the summary array, one int32 per group for the longest cluster when
// cluster summaries are kept, and one uint16 per group of directory counts.
uint32_t summary_space(const fs_superblock* fs) {
    uint32_t size = static_cast<uint32_t>(fs->fs_cssize);
    if (fs->fs_contigsumsize > 0) size += static_cast<uint32_t>(fs->fs_ncg) * sizeof(int32_t);
    return size + static_cast<uint32_t>(fs->fs_ncg) * sizeof(uint16_t);
}

// Reads the summary array into `space` block by block from fs_csaddr.
int read_summary(vnode* devvp, const fs_superblock* fs, uint8_t* space, cred* cr) {
    for (int32_t i = 0; i < fs->fs_cssize; i += fs->fs_bsize) {
        int32_t size = fs->fs_bsize;
        if (i + size > fs->fs_cssize) size = static_cast<int32_t>(fragroundup(fs, fs->fs_cssize - i));
        buf* bp = nullptr;
        int error = read_whole(devvp, fsbtodb(fs, fs->fs_csaddr + static_cast<int32_t>(numfrags(fs, i))),
                               size, cr, &bp);
        if (error != 0) {
            if (bp != nullptr) brelse(bp);
            return error;
        }
        const int32_t have = fs->fs_cssize - i;
        memcpy(space + i, bp->b_data, static_cast<size_t>(have < size ? have : size));
        brelse(bp);
    }
    return 0;
}

int32_t log2_of(int32_t n) {
    int32_t l = 0;
    while ((1 << (l + 1)) <= n) ++l;
    return l;
}

}  // namespace

int ffs_mountfs(vnode* devvp, mount* mp, proc* p) {
    cred* cr = proc_cred(p);
    if (int error = vfs_mountedon(devvp); error != 0) return error;
    if (vcount(devvp) > 1) return EBUSY;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    int error = vinvalbuf(devvp, V_SAVE, cr, p, 0, 0);
    (void)VOP_UNLOCK(devvp, 0);
    if (error != 0) return error;

    const bool ronly = (mp->mnt_flag & MNT_RDONLY) != 0;
    const int mode = ronly ? FREAD : FREAD | FWRITE;
    if (error = VOP_OPEN(devvp, mode, nullptr, p); error != 0) return error;

    buf* bp = nullptr;
    fs_superblock* fs = nullptr;
    ufsmount* ump = nullptr;
    uint8_t* space = nullptr;
    const ffs_reporter why = {report_sb, nullptr};
    error = read_whole(devvp, SBOFF >> DEV_BSHIFT, SBSIZE, cr, &bp);
    if (error != 0) goto out;
    {
        const auto* disk = reinterpret_cast<const fs_superblock*>(bp->b_data);
        error = EINVAL;
        if (disk->fs_magic != FS_MAGIC || disk->fs_sbsize < SBLOCKSIZE_MIN ||
            disk->fs_sbsize > static_cast<int32_t>(SBSIZE))
            goto out;
        fs = static_cast<fs_superblock*>(
            malloc(static_cast<uint32_t>(disk->fs_sbsize), M_UFS_MOUNT, 0));
        memcpy(fs, disk, static_cast<size_t>(disk->fs_sbsize));
    }
    ffs_oldfscompat(fs);
    // The full check first: the tests below divide and multiply by what it vouches for.
    if (!ffs_sbcheck(fs, &why)) goto out;
    if (static_cast<uint32_t>(fs->fs_bsize) < SBLOCKSIZE_MIN ||
        static_cast<uint32_t>(fs->fs_bsize) > MAXBSIZE || fs->fs_cgsize == 0 || fs->fs_cpg == 0 ||
        fs->fs_ncg > fs->fs_ncyl / fs->fs_cpg + 1 ||
        fs->fs_cssize > fragroundup(fs, static_cast<int64_t>(fs->fs_ncg) * sizeof(csum)))
        goto out;
    fs->fs_pendingblocks = 0;
    fs->fs_pendinginodes = 0;
    if (fs->fs_postblformat == FS_42POSTBLFMT && !ronly) {
        error = EROFS;
        goto out;
    }
    ump = static_cast<ufsmount*>(malloc(sizeof(ufsmount), M_UFS_MOUNT, M_ZERO));
    ump->um_fs = fs;
    if (fs->fs_sbsize < static_cast<int32_t>(SBSIZE)) bp->b_flags |= B_INVAL;
    brelse(bp);
    bp = nullptr;

    if (!ronly) {
        // The last fragment must be readable: the file system fits its partition.
        error = read_whole(devvp, fsbtodb(fs, fs->fs_size - 1), fs->fs_fsize, cr, &bp);
        if (error != 0) goto out;
        bp->b_flags |= B_INVAL;
        brelse(bp);
        bp = nullptr;
    }
    fs->fs_ronly = ronly ? 1 : 0;
    if (!ronly) {
        fs->fs_clean = static_cast<int8_t>(fs->fs_clean << 1);
        fs->fs_fmod = 1;
    }

    space = static_cast<uint8_t*>(malloc(summary_space(fs), M_UFS_MOUNT, M_ZERO));
    if (error = read_summary(devvp, fs, space, cr); error != 0) goto out;
    fs->fs_csp = reinterpret_cast<csum*>(space);
    {
        uint8_t* next = space + fs->fs_cssize;
        if (fs->fs_contigsumsize > 0) {
            fs->fs_maxcluster = reinterpret_cast<int32_t*>(next);
            for (int32_t i = 0; i < fs->fs_ncg; ++i) fs->fs_maxcluster[i] = fs->fs_contigsumsize;
            next += static_cast<uint32_t>(fs->fs_ncg) * sizeof(int32_t);
        } else {
            fs->fs_maxcluster = nullptr;
        }
        fs->fs_contigdirs = reinterpret_cast<uint16_t*>(next);
    }
    if (fs->fs_avgfilesize <= 0) fs->fs_avgfilesize = 16384;
    if (fs->fs_avgfpdir <= 0) fs->fs_avgfpdir = 64;

    mp->mnt_data = ump;
    mp->mnt_stat.f_fsid.val[0] = static_cast<int32_t>(devvp->v_rdev());
    mp->mnt_stat.f_fsid.val[1] = makefstype("ffs");
    mp->mnt_maxsymlinklen = fs->fs_maxsymlinklen;
    mp->mnt_fs_bshift = fs->fs_bshift;
    mp->mnt_dev_bshift = DEV_BSHIFT;
    mp->mnt_flag |= MNT_LOCAL;
    ump->um_mountp = mp;
    ump->um_dev = devvp->v_rdev();
    ump->um_devvp = devvp;
    ump->um_nindir = fs->fs_nindir;
    ump->um_lognindir = log2_of(fs->fs_nindir);
    ump->um_bptrtodb = fs->fs_fsbtodb;
    ump->um_seqinc = fs->fs_frag;
    devvp->v_specmountpoint() = mp;
    ump->um_savedmaxfilesize = fs->fs_maxfilesize;
    if (const uint64_t limit = 0x80000000ull * static_cast<uint32_t>(fs->fs_bsize) - 1;
        fs->fs_maxfilesize > limit)
        fs->fs_maxfilesize = limit;
    return 0;

out:
    devvp->v_specmountpoint() = nullptr;
    if (bp != nullptr) brelse(bp);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    (void)VOP_CLOSE(devvp, mode, nullptr, p);
    (void)VOP_UNLOCK(devvp, 0);
    if (space != nullptr) free(space, M_UFS_MOUNT);
    if (ump != nullptr) {
        free(ump, M_UFS_MOUNT);
        mp->mnt_data = nullptr;
    }
    if (fs != nullptr) free(fs, M_UFS_MOUNT);
    return error;
}

int ffs_reload(mount* mp, cred* cr, proc* p) {
    if ((mp->mnt_flag & MNT_RDONLY) == 0) return EINVAL;
    ufsmount* ump = VFSTOUFS(mp);
    vnode* devvp = ump->um_devvp;
    fs_superblock* fs = ump->um_fs;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    int error = vinvalbuf(devvp, 0, cr, p, 0, 0);
    (void)VOP_UNLOCK(devvp, 0);
    if (error != 0) panic("ffs_reload: dirty1");

    buf* bp = nullptr;
    if (error = read_whole(devvp, SBOFF >> DEV_BSHIFT, SBSIZE, cr, &bp); error != 0) {
        if (bp != nullptr) brelse(bp);
        return error;
    }
    // The new superblock is checked whole on a copy; one that no longer matches the sizes
    // of the in-core allocations (superblock, summary space) is refused.
    auto* fresh = static_cast<fs_superblock*>(malloc(SBSIZE, M_UFS_MOUNT, 0));
    memcpy(fresh, bp->b_data, SBSIZE);
    bool usable = fresh->fs_magic == FS_MAGIC && fresh->fs_sbsize == fs->fs_sbsize;
    if (usable) {
        ffs_oldfscompat(fresh);
        const ffs_reporter why = {report_sb, nullptr};
        usable = ffs_sbcheck(fresh, &why) && fresh->fs_ncg == fs->fs_ncg &&
                 fresh->fs_cssize == fs->fs_cssize &&
                 (fresh->fs_contigsumsize > 0) == (fs->fs_contigsumsize > 0) &&
                 fresh->fs_postblformat == fs->fs_postblformat;
    }
    if (!usable) {
        free(fresh, M_UFS_MOUNT);
        brelse(bp);
        return EIO;
    }
    fresh->fs_csp = fs->fs_csp;
    fresh->fs_maxcluster = fs->fs_maxcluster;
    fresh->fs_contigdirs = fs->fs_contigdirs;
    fresh->fs_ronly = fs->fs_ronly;
    memcpy(fs, fresh, static_cast<size_t>(fs->fs_sbsize));
    free(fresh, M_UFS_MOUNT);
    if (fs->fs_sbsize < static_cast<int32_t>(SBSIZE)) bp->b_flags |= B_INVAL;
    brelse(bp);
    mp->mnt_maxsymlinklen = fs->fs_maxsymlinklen;
    ump->um_savedmaxfilesize = fs->fs_maxfilesize;
    if (fs->fs_avgfilesize <= 0) fs->fs_avgfilesize = 16384;
    if (fs->fs_avgfpdir <= 0) fs->fs_avgfpdir = 64;
    fs->fs_pendingblocks = 0;
    fs->fs_pendinginodes = 0;

    if (error = read_summary(devvp, fs, reinterpret_cast<uint8_t*>(fs->fs_csp), cr); error != 0)
        return error;
    if (fs->fs_contigsumsize > 0)
        for (int32_t i = 0; i < fs->fs_ncg; ++i) fs->fs_maxcluster[i] = fs->fs_contigsumsize;
    return 0;
}

int ffs_flushfiles(mount* mp, int flags, proc* p) {
    if (doforce == 0) flags &= ~FORCECLOSE;
    if (int error = vflush(mp, nullptr, flags); error != 0) return error;
    ufsmount* ump = VFSTOUFS(mp);
    (void)vn_lock(ump->um_devvp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_FSYNC(ump->um_devvp, proc_cred(p), FSYNC_WAIT, 0, 0, p);
    (void)VOP_UNLOCK(ump->um_devvp, 0);
    return error;
}

int ffs_unmount(mount* mp, int mntflags, proc* p) {
    const int flags = (mntflags & MNT_FORCE) ? FORCECLOSE : 0;
    if (int error = ffs_flushfiles(mp, flags, p); error != 0) return error;
    ufsmount* ump = VFSTOUFS(mp);
    fs_superblock* fs = ump->um_fs;
    bool pending = false;
    if (fs->fs_pendingblocks != 0 || fs->fs_pendinginodes != 0) {
        printf("%s: unmount pending error: blocks %d files %d\n", fs->fs_fsmnt,
               fs->fs_pendingblocks, fs->fs_pendinginodes);
        fs->fs_pendingblocks = 0;
        fs->fs_pendinginodes = 0;
        pending = true;
    }
    if (fs->fs_ronly == 0 && ffs_cgupdate(ump, MNT_WAIT) == 0 && (fs->fs_clean & FS_WASCLEAN)) {
        if (!pending) fs->fs_clean = FS_ISCLEAN;
        (void)ffs_sbupdate(ump, MNT_WAIT);
    }
    vnode* devvp = ump->um_devvp;
    if (devvp->v_type != VBAD) devvp->v_specmountpoint() = nullptr;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_CLOSE(devvp, fs->fs_ronly ? FREAD : FREAD | FWRITE, nullptr, p);
    vput(devvp);
    free(fs->fs_csp, M_UFS_MOUNT);
    free(fs, M_UFS_MOUNT);
    free(ump, M_UFS_MOUNT);
    mp->mnt_data = nullptr;
    mp->mnt_flag &= ~MNT_LOCAL;
    return error;
}

int ffs_sync(mount* mp, int waitfor, cred* cr, proc* p) {
    ufsmount* ump = VFSTOUFS(mp);
    fs_superblock* fs = ump->um_fs;
    if (fs->fs_fmod != 0 && fs->fs_ronly != 0) {
        printf("fs = %s\n", fs->fs_fsmnt);
        panic("update: rofs mod");
    }
    int allerror = 0;
    if (waitfor != MNT_LAZY) {
        (void)vn_lock(ump->um_devvp, LK_EXCLUSIVE | LK_RETRY);
        if (int error = VOP_FSYNC(ump->um_devvp, cr, waitfor == MNT_WAIT ? FSYNC_WAIT : 0, 0, 0, p);
            error != 0)
            allerror = error;
        (void)VOP_UNLOCK(ump->um_devvp, 0);
    }
    if (fs->fs_fmod != 0) {
        fs->fs_fmod = 0;
        fs->fs_time = static_cast<int32_t>(time_of_day.tv_sec);
        if (int error = ffs_cgupdate(ump, waitfor); error != 0) return error;
    }
    return allerror;
}

int ffs_sbupdate(ufsmount* ump, int waitfor) {
    fs_superblock* fs = ump->um_fs;
    buf* bp = getblk(ump->um_devvp, SBOFF >> DEV_BSHIFT, fs->fs_sbsize, 0, 0);
    ffs_sbcopyout(fs, bp->b_data, ump->um_savedmaxfilesize);
    // Kernel addresses mean nothing on the disk and are not for whoever reads it.
    auto* copy = reinterpret_cast<fs_superblock*>(bp->b_data);
    copy->fs_csp = nullptr;
    copy->fs_maxcluster = nullptr;
    copy->fs_contigdirs = nullptr;
    if (waitfor == MNT_WAIT) return bwrite(bp);
    bawrite(bp);
    return 0;
}

int ffs_cgupdate(ufsmount* ump, int waitfor) {
    fs_superblock* fs = ump->um_fs;
    int allerror = ffs_sbupdate(ump, waitfor);
    int error = 0;
    const auto* space = reinterpret_cast<const uint8_t*>(fs->fs_csp);
    const int32_t blks = static_cast<int32_t>(numfrags(fs, fragroundup(fs, fs->fs_cssize)));
    for (int32_t i = 0; i < blks; i += fs->fs_frag) {
        int32_t size = fs->fs_bsize;
        if (i + fs->fs_frag > blks) size = (blks - i) * fs->fs_fsize;
        buf* bp = getblk(ump->um_devvp, fsbtodb(fs, fs->fs_csaddr + i), size, 0, 0);
        const int32_t have = fs->fs_cssize - i * fs->fs_fsize;
        memset(bp->b_data, 0, static_cast<size_t>(size));
        memcpy(bp->b_data, space + i * fs->fs_fsize, static_cast<size_t>(have < size ? have : size));
        if (waitfor == MNT_WAIT) error = bwrite(bp);
        else bawrite(bp);
    }
    return allerror != 0 ? allerror : error;
}
