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
#include "arch/i386/clock.h"
#include "arch/i386/user_access.h"
#include "conf/conf.h"
#include "core/cred.h"
#include "core/pool.h"
#include "core/setroot.h"
#include "core/subr_autoconf.h"
#include "core/uio.h"
#include "fs/ffs/ffs_subr.h"
#include "fs/ufs/inode.h"
#include "fs/vfs/genfs.h"
#include "fs/ufs/ufs_extern.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/syncer.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

// Mounts, reloads, syncs and unmounts FFS volumes and turns inode numbers and file handles into
// vnodes. ffs_mount and ffs_mountroot both go through ffs_mountfs, which builds the in-core
// superblock, the summary space and the ufsmount that the other operations reach through VFSTOUFS.
// Changes to the superblock are flagged in fs_fmod and reach the disk through ffs_cgupdate, which
// writes the superblock and then the summary array. The clean flag is shifted away when a volume
// becomes writable and is set again only after the files and the summary have been written. The
// mount keeps the caller's reference on the device vnode until ffs_unmount drops it.
int doforce = 1;
// Holds the in-core inodes that ffs_vget allocates; ffs_init creates the pool and ffs_done
// destroys it.
pool ffs_inode_pool;

namespace {

constexpr int32_t SBLOCKSIZE_MIN = 1380;   // the fixed part of a superblock

// A null process, or a process without a credential, gives a null credential; callers pass that on
// as it is.
cred* proc_cred(proc* p) { return p != nullptr ? p->p_cred->pc_ucred : nullptr; }

void report_sb(void*, const char* fmt, va_list ap) {
    printf("ffs_mountfs: bad superblock: ");
    vprintf(fmt, ap);
    printf("\n");
}

// A read of `size` bytes that came back whole, else 22 (short) or the read's error. The
// buffer is returned in *bpp either way (null when none).
int read_whole(vnode* devvp, daddr_t blkno, int size, cred* cr, buf** bpp) {
    // bread can succeed and still deliver less than was asked for, so both the buffer's length and
    // its residual count are compared. Callers must release *bpp on failure too, whenever it is
    // not null.
    int error = bread(devvp, blkno, size, cr, bpp);
    if (error == 0 && ((*bpp)->b_bcount != size || (*bpp)->b_resid != 0)) error = EINVAL;
    return error;
}

// The summary array's byte count is the disk's and need not be a multiple of 4: the arrays
// after it start at the next multiple.
uint32_t summary_bytes(const fs_superblock* fs) {
    // Rounds up to a multiple of 4: a count of 10 gives 13 & ~3 = 12, and 12 stays 12. ffs_mountfs
    // uses the same value to place the next array, so the int32 entries after it are aligned.
    return (static_cast<uint32_t>(fs->fs_cssize) + 3) & ~3u;
}

// The summary space: the summary array, one int32 per group for the longest cluster when
// cluster summaries are kept, and one uint16 per group of directory counts.
uint32_t summary_space(const fs_superblock* fs) {
    // With fs_cssize 160, 10 groups and cluster summaries kept, this gives 160 + 40 + 20 = 220
    // bytes. The order of the terms is the layout that ffs_mountfs carves out, and the two must
    // change together.
    uint32_t size = summary_bytes(fs);
    if (fs->fs_contigsumsize > 0) size += static_cast<uint32_t>(fs->fs_ncg) * sizeof(int32_t);
    return size + static_cast<uint32_t>(fs->fs_ncg) * sizeof(uint16_t);
}

// Reads the summary array into `space` block by block from fs_csaddr.
int read_summary(vnode* devvp, const fs_superblock* fs, uint8_t* space, cred* cr) {
    // With a block size of 8192, a fragment size of 1024 and fs_cssize 9000, the first pass reads
    // 8192 bytes at i = 0. The second has 808 bytes left, reads them as one fragment of 1024 and
    // copies just the 808.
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
        // The copy stops at fs_cssize even though the read was rounded up to whole fragments; the
        // extra bytes would otherwise run into the arrays that follow in the summary space.
        const int32_t have = fs->fs_cssize - i;
        memcpy(space + i, bp->b_data, static_cast<size_t>(have < size ? have : size));
        brelse(bp);
    }
    return 0;
}

// Whether every count of the summary array, and their totals in the superblock, lies
// within what the groups hold: the allocator adds to them and divides by them.
bool summary_usable(const fs_superblock* fs) {
    // Limits for one group, held in 64 bits so that multiplying them by the number of groups below
    // cannot overflow. With fs_fpg 8192 and 8 fragments to a block (shift 3) a group holds at most
    // 1024 free blocks or 8192 free fragments.
    const int64_t blocks = fs->fs_fpg >> fs->fs_fragshift, frags = fs->fs_fpg, inodes = fs->fs_ipg;
    // Tests one set of counts against n groups' worth of blocks, fragments and inodes; directories
    // are limited by the inode count because each one takes an inode. The group entries use n = 1
    // and the superblock totals n = fs_ncg.
    auto within = [](const csum& c, int64_t n, int64_t b, int64_t f, int64_t i) {
        return c.cs_nbfree >= 0 && c.cs_nbfree <= n * b && c.cs_nffree >= 0 && c.cs_nffree <= n * f &&
               c.cs_nifree >= 0 && c.cs_nifree <= n * i && c.cs_ndir >= 0 && c.cs_ndir <= n * i;
    };
    for (int32_t g = 0; g < fs->fs_ncg; ++g) {
        if (!within(fs->fs_csp[g], 1, blocks, frags, inodes)) {
            printf("ffs_mountfs: bad superblock: summary counts of group %d are not usable\n", g);
            return false;
        }
    }
    if (!within(fs->fs_cstotal, fs->fs_ncg, blocks, frags, inodes)) {
        printf("ffs_mountfs: bad superblock: summary totals are not usable\n");
        return false;
    }
    return true;
}

// Rounds down to a power of two: 2048 gives 11, because 1 << 11 fits and 1 << 12 does not. n must
// be at least 1 for the result to mean anything.
int32_t log2_of(int32_t n) {
    int32_t l = 0;
    while ((1 << (l + 1)) <= n) ++l;
    return l;
}

}  // namespace

// Builds the in-core state of a mount in order: open the device, check the superblock, probe the
// device's end, read the summary, then publish through mp. Failures after the open leave through
// `out`, which undoes whatever was reached. The caller's reference on devvp passes to the mount on
// success and stays with the caller on failure.
int ffs_mountfs(vnode* devvp, mount* mp, proc* p) {
    cred* cr = proc_cred(p);
    if (int error = vfs_mountedon(devvp); error != 0) return error;
    // A count above one means that the device is in use through another reference as well. The
    // root device is exempt.
    if (vcount(devvp) > 1 && devvp != rootvp) return EBUSY;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // V_SAVE writes dirty buffers out before discarding them, so the reads below see what earlier
    // users of the device wrote.
    int error = vinvalbuf(devvp, V_SAVE, cr, p, 0, 0);
    (void)VOP_UNLOCK(devvp, 0);
    if (error != 0) return error;

    // The open mode follows the mount flag. The error path must close with the same mode, and
    // ffs_unmount derives its own from fs_ronly.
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
        // Set ahead of the tests, so that each jump to `out` down to the geometry checks returns
        // EINVAL without setting it again.
        error = EINVAL;
        // fs_sbsize becomes both the allocation size and the copy length, so it is bounded first.
        // The lower bound makes sure the fixed fields lie inside the allocation; the upper bound
        // keeps the copy inside the buffer just read.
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
    // Limits of this mount beyond the general check. fs_cgsize and fs_cpg must not be zero, and
    // fs_cpg is tested before the next line divides by it. The summary may be no longer than one
    // csum per group, rounded up to whole fragments.
    if (static_cast<uint32_t>(fs->fs_bsize) < SBLOCKSIZE_MIN ||
        static_cast<uint32_t>(fs->fs_bsize) > MAXBSIZE || fs->fs_cgsize == 0 || fs->fs_cpg == 0 ||
        fs->fs_ncg > fs->fs_ncyl / fs->fs_cpg + 1 ||
        fs->fs_cssize > fragroundup(fs, static_cast<int64_t>(fs->fs_ncg) * sizeof(csum)))
        goto out;
    // Pending counts describe work of a running system, so values left on the disk are dropped and
    // counting starts from zero.
    fs->fs_pendingblocks = 0;
    fs->fs_pendinginodes = 0;
    // The oldest rotational-table format is accepted for reading, but a writable mount of it is
    // refused with EROFS.
    if (fs->fs_postblformat == FS_42POSTBLFMT && !ronly) {
        error = EROFS;
        goto out;
    }
    ump = static_cast<ufsmount*>(malloc(sizeof(ufsmount), M_UFS_MOUNT, M_ZERO));
    ump->um_fs = fs;
    // ffs_sbupdate later asks for this same disk address with fs_sbsize bytes. When that differs
    // from SBSIZE, the longer buffer must not stay in the cache under that address.
    if (fs->fs_sbsize < static_cast<int32_t>(SBSIZE)) bp->b_flags |= B_INVAL;
    brelse(bp);
    bp = nullptr;

    // The last fragment must be readable, read-only or not: the file system fits its
    // partition. A read at a partition's end finds nothing and one across it is cut short,
    // both without an error, and one beyond it fails: the file system's blocks past the end
    // would read as zeroes or fail instead of holding its data.
    error = read_whole(devvp, fsbtodb(fs, fs->fs_size - 1), fs->fs_fsize, cr, &bp);
    if (error != 0) {
        printf("ffs_mountfs: the file system's last fragment (%d) cannot be read: it is larger than "
               "its device\n", fs->fs_size - 1);
        goto out;
    }
    // The probe's one-fragment buffer is not kept, since the same disk bytes may later be read as
    // part of a larger block.
    bp->b_flags |= B_INVAL;
    brelse(bp);
    bp = nullptr;
    fs->fs_ronly = ronly ? 1 : 0;
    if (!ronly) {
        // Moves the FS_ISCLEAN bit to FS_WASCLEAN, so the volume no longer counts as clean on the
        // disk while it is writable, yet unmount can still tell that it started clean. fs_fmod
        // makes ffs_mount or the next ffs_sync write this out.
        fs->fs_clean = static_cast<int8_t>(fs->fs_clean << 1);
        fs->fs_fmod = 1;
    }

    // One zeroed allocation holds the summary and the per-group arrays after it; fs_csp points at
    // its start, so freeing fs_csp releases them together.
    space = static_cast<uint8_t*>(malloc(summary_space(fs), M_UFS_MOUNT, M_ZERO));
    if (error = read_summary(devvp, fs, space, cr); error != 0) goto out;
    fs->fs_csp = reinterpret_cast<csum*>(space);
    if (!summary_usable(fs)) {
        error = EINVAL;
        goto out;
    }
    {
        uint8_t* next = space + summary_bytes(fs);
        if (fs->fs_contigsumsize > 0) {
            fs->fs_maxcluster = reinterpret_cast<int32_t*>(next);
            // No group map has been read yet, so each group starts at the upper limit for its
            // longest free cluster rather than at a measured value.
            for (int32_t i = 0; i < fs->fs_ncg; ++i) fs->fs_maxcluster[i] = fs->fs_contigsumsize;
            next += static_cast<uint32_t>(fs->fs_ncg) * sizeof(int32_t);
        } else {
            fs->fs_maxcluster = nullptr;
        }
        // The directory counts need no set-up here, because M_ZERO already left them at zero.
        fs->fs_contigdirs = reinterpret_cast<uint16_t*>(next);
    }
    // Superblocks that carry no usable averages get defaults of 16384 bytes per file and 64 files
    // per directory.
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
    // Stepping by a whole block's worth of fragments takes an indirect-block pointer from one
    // block's address to that of the next contiguous block.
    ump->um_seqinc = fs->fs_frag;
    devvp->v_specmountpoint() = mp;
    // The disk's own limit is saved before the in-core one is lowered, because ffs_sbupdate hands
    // the saved value to ffs_sbcopyout. Otherwise a mount here would change the limit stored on
    // the volume.
    ump->um_savedmaxfilesize = fs->fs_maxfilesize;
    // Caps files at 2^31 blocks, so block numbers within a file fit a signed 32-bit integer. With
    // 8192-byte blocks the limit is 2^44 - 1 bytes.
    if (const uint64_t limit = 0x80000000ull * static_cast<uint32_t>(fs->fs_bsize) - 1;
        fs->fs_maxfilesize > limit)
        fs->fs_maxfilesize = limit;
    return 0;

out:
    // Shared exit for failures after the open. The pointers start out null, so whatever was not
    // reached is skipped, and bp is still set if a failed read handed back a buffer.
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

// Rereads the superblock, summary and inodes of a read-only mount after the volume was changed
// underneath it, for example by a file system check. The in-core superblock is overwritten in
// place, so pointers to it stay valid.
int ffs_reload(mount* mp, cred* cr, proc* p) {
    if ((mp->mnt_flag & MNT_RDONLY) == 0) return EINVAL;
    ufsmount* ump = VFSTOUFS(mp);
    vnode* devvp = ump->um_devvp;
    fs_superblock* fs = ump->um_fs;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // Without V_SAVE the cached blocks are thrown away instead of written back, so the reads that
    // follow come from the disk.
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
    // Equal sizes are required because the new contents are copied over an allocation of the old
    // fs_sbsize bytes.
    bool usable = fresh->fs_magic == FS_MAGIC && fresh->fs_sbsize == fs->fs_sbsize;
    if (usable) {
        ffs_oldfscompat(fresh);
        const ffs_reporter why = {report_sb, nullptr};
        // The in-core inodes, the buffers and the summary space were sized and placed by
        // the old geometry.
        usable = ffs_sbcheck(fresh, &why) && fresh->fs_ncg == fs->fs_ncg &&
                 fresh->fs_cssize == fs->fs_cssize && fresh->fs_bsize == fs->fs_bsize &&
                 fresh->fs_fsize == fs->fs_fsize && fresh->fs_ipg == fs->fs_ipg &&
                 fresh->fs_fpg == fs->fs_fpg && fresh->fs_inopb == fs->fs_inopb &&
                 fresh->fs_iblkno == fs->fs_iblkno && fresh->fs_cgoffset == fs->fs_cgoffset &&
                 fresh->fs_cgmask == fs->fs_cgmask &&
                 (fresh->fs_contigsumsize > 0) == (fs->fs_contigsumsize > 0) &&
                 fresh->fs_postblformat == fs->fs_postblformat;
    }
    if (!usable) {
        free(fresh, M_UFS_MOUNT);
        brelse(bp);
        return EIO;
    }
    // The pointers and the read-only state belong to memory, not to the disk. They are carried
    // over before the copy below, which would otherwise replace them with whatever the disk held
    // in those fields.
    fresh->fs_csp = fs->fs_csp;
    fresh->fs_maxcluster = fs->fs_maxcluster;
    fresh->fs_contigdirs = fs->fs_contigdirs;
    fresh->fs_ronly = fs->fs_ronly;
    // um_fs and the i_fs of the inodes point at this structure, so its contents are replaced
    // rather than the pointer.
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

    (void)ffs_statfs(mp, &mp->mnt_stat, p);

    // Reads over the existing summary space; it fits because fs_cssize and the block size were
    // required to be unchanged.
    if (error = read_summary(devvp, fs, reinterpret_cast<uint8_t*>(fs->fs_csp), cr); error != 0)
        return error;
    if (!summary_usable(fs)) return EIO;
    if (fs->fs_contigsumsize > 0)
        for (int32_t i = 0; i < fs->fs_ncg; ++i) fs->fs_maxcluster[i] = fs->fs_contigsumsize;

    // Every in-core inode is read again from its block.
loop:
    for (vnode *vp = mp->mnt_vnodelist.first, *nvp; vp != nullptr; vp = nvp) {
        // A vnode that has moved to another mount means the saved position in the list cannot be
        // relied on, so the walk starts again.
        if (vp->v_mount != mp) goto loop;
        nvp = mount_vnode_list::next(vp);
        if (vp->v_data == nullptr) continue;
        // An unused vnode is recycled instead of being refreshed. That changes the list, hence the
        // restart; a vnode still in use goes on to be locked and reread.
        if (vrecycle(vp, nullptr, p) != 0) goto loop;
        if (vget(vp, static_cast<int>(LK_EXCLUSIVE | LK_INTERLOCK)) != 0) goto loop;
        // File data cached before the reload is dropped without being written, since the mount is
        // read-only and the disk is the authority.
        if (vinvalbuf(vp, 0, cr, p, 0, 0) != 0) panic("ffs_reload: dirty2");
        inode* ip = VTOI(vp);
        const auto ino = static_cast<uint32_t>(ip->i_number);
        buf* ibp = nullptr;
        if (error = read_whole(devvp, fsbtodb(fs, ino_to_fsba(fs, ino)), fs->fs_bsize, cr, &ibp);
            error != 0) {
            if (ibp != nullptr) brelse(ibp);
            vput(vp);
            return error;
        }
        // ino_to_fsbo gives the inode's index within its block: index 3 starts at 3 * DINODE_SIZE
        // bytes. The block was read whole, so the entry lies inside the buffer.
        memcpy(&ip->i_din, ibp->b_data + ino_to_fsbo(fs, ino) * DINODE_SIZE, DINODE_SIZE);
        ip->i_effnlink = ip->i_din.di_nlink;
        brelse(ibp);
        vput(vp);
    }
    return 0;
}

int ffs_flushfiles(mount* mp, int flags, proc* p) {
    // Clearing doforce turns forced closing off for the whole file system type, so open files then
    // make the flush fail even when force was asked for.
    if (doforce == 0) flags &= ~FORCECLOSE;
    if (int error = vflush(mp, nullptr, flags); error != 0) return error;
    // The device is synced after the files, because flushing them can leave inode and map blocks
    // dirty in the device's own buffers.
    ufsmount* ump = VFSTOUFS(mp);
    (void)vn_lock(ump->um_devvp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_FSYNC(ump->um_devvp, proc_cred(p), FSYNC_WAIT, 0, 0, p);
    (void)VOP_UNLOCK(ump->um_devvp, 0);
    return error;
}

// Flushes the files, marks the volume clean if it qualifies, closes the device and frees the
// mount's memory. A failed flush returns with the mount intact; after that it is taken down even
// if the close reports an error, which is still returned.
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
    // ffs_cgupdate must succeed first: it writes the summary while the disk still lacks the clean
    // mark, and the mark goes out in a second superblock write. A crash in between leaves a volume
    // that is not taken for clean.
    if (fs->fs_ronly == 0 && ffs_cgupdate(ump, MNT_WAIT) == 0 && (fs->fs_clean & FS_WASCLEAN)) {
        // With blocks or files still pending the flag stays at FS_WASCLEAN. The next writable
        // mount shifts it once more, the test for FS_WASCLEAN fails, and the user is asked to run
        // fsck.
        if (!pending) fs->fs_clean = FS_ISCLEAN;
        (void)ffs_sbupdate(ump, MNT_WAIT);
    }
    vnode* devvp = ump->um_devvp;
    // A device vnode that was revoked has type VBAD, and its mount-point field is then left alone.
    if (devvp->v_type != VBAD) devvp->v_specmountpoint() = nullptr;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_CLOSE(devvp, fs->fs_ronly ? FREAD : FREAD | FWRITE, nullptr, p);
    // Releases both the lock taken above and the reference that the mount has held since
    // ffs_mountfs succeeded.
    vput(devvp);
    // Also frees fs_maxcluster and fs_contigdirs, which point into the same allocation.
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
    // A modified superblock on a read-only mount breaks an invariant of this code, which clears
    // fs_fmod on the way to read-only, so the system stops rather than write it.
    if (fs->fs_fmod != 0 && fs->fs_ronly != 0) {
        printf("fs = %s\n", fs->fs_fsmnt);
        panic("update: rofs mod");
    }
    int allerror = 0;
    // Every file with owed times, dirty buffers or resident pages, as far as it can be
    // locked without waiting.
loop:
    for (vnode *vp = mp->mnt_vnodelist.first, *nvp; vp != nullptr; vp = nvp) {
        if (vp->v_mount != mp) goto loop;
        nvp = mount_vnode_list::next(vp);
        const inode* ip = VTOI(vp);
        if (vp->v_type == VNON || ip == nullptr ||
            ((ip->i_flag & (IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFIED | IN_ACCESSED)) == 0 &&
             vp->v_dirtyblkhd.first == nullptr && vp->v_uobj.uo_npages == 0))
            continue;
        // LK_NOWAIT keeps a sync from blocking on a busy vnode; such a vnode is skipped. ENOENT
        // means the vnode is going away, so the list is walked again from its head.
        if (int error = vget(vp, static_cast<int>(LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK)); error != 0) {
            if (error == ENOENT) goto loop;
            continue;
        }
        // A failed file does not stop the walk: the error is remembered and the remaining files
        // are still written. The last error is the one returned.
        if (int error = VOP_FSYNC(vp, cr, waitfor == MNT_WAIT ? FSYNC_WAIT : 0, 0, 0, p); error != 0)
            allerror = error;
        vput(vp);
    }
    // A lazy sync leaves the device's own dirty buffers to a later pass.
    if (waitfor != MNT_LAZY) {
        (void)vn_lock(ump->um_devvp, LK_EXCLUSIVE | LK_RETRY);
        if (int error = VOP_FSYNC(ump->um_devvp, cr, waitfor == MNT_WAIT ? FSYNC_WAIT : 0, 0, 0, p);
            error != 0)
            allerror = error;
        (void)VOP_UNLOCK(ump->um_devvp, 0);
    }
    if (fs->fs_fmod != 0) {
        // Cleared before the write, so a change made while the write sleeps sets the flag again
        // and is picked up by the next sync.
        fs->fs_fmod = 0;
        fs->fs_time = static_cast<int32_t>(time_of_day.tv_sec);
        if (int error = ffs_cgupdate(ump, waitfor); error != 0) return error;
    }
    return allerror;
}

int ffs_sbupdate(ufsmount* ump, int waitfor) {
    fs_superblock* fs = ump->um_fs;
    // getblk fetches the buffer without reading the disk, which is enough because fs_sbsize bytes
    // of it are filled in here.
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

// Writes the superblock and then the summary array, which it takes from the in-core space behind
// fs_csp. With MNT_WAIT the writes are synchronous; otherwise they are started and their errors
// are not seen here.
int ffs_cgupdate(ufsmount* ump, int waitfor) {
    fs_superblock* fs = ump->um_fs;
    int allerror = ffs_sbupdate(ump, waitfor);
    int error = 0;
    const auto* space = reinterpret_cast<const uint8_t*>(fs->fs_csp);
    // Counts in fragments. With fs_cssize 9000, 1024-byte fragments and 8 to a block, blks is 9:
    // the first pass writes 8192 bytes, and the second, at i = 8, writes (9 - 8) * 1024 bytes, of
    // which 808 are summary data.
    const int32_t blks = static_cast<int32_t>(numfrags(fs, fragroundup(fs, fs->fs_cssize)));
    for (int32_t i = 0; i < blks; i += fs->fs_frag) {
        int32_t size = fs->fs_bsize;
        if (i + fs->fs_frag > blks) size = (blks - i) * fs->fs_fsize;
        buf* bp = getblk(ump->um_devvp, fsbtodb(fs, fs->fs_csaddr + i), size, 0, 0);
        const int32_t have = fs->fs_cssize - i * fs->fs_fsize;
        // The buffer did not come from a read, so it is zeroed first; the tail past fs_cssize
        // would otherwise carry old memory contents to the disk.
        memset(bp->b_data, 0, static_cast<size_t>(size));
        memcpy(bp->b_data, space + i * fs->fs_fsize, static_cast<size_t>(have < size ? have : size));
        if (waitfor == MNT_WAIT) error = bwrite(bp);
        else bawrite(bp);
    }
    return allerror != 0 ? allerror : error;
}

namespace {

int ffs_initcount;                         // ffs_init calls not yet matched by ffs_done

// Up to `max` - 1 bytes of the user string at `uaddr` into `dst` (`size` bytes), the rest
// zeroed; a name that faults is left empty.
int user_name(const char* uaddr, char* dst, size_t size, size_t max) {
    // Zeroing the whole field keeps earlier contents out of the bytes after the name. max must be
    // between 1 and size, since dst[max - 1] is written at the end.
    memset(dst, 0, size);
    size_t done = 0;
    int error = copy_string_from_user(uaddr, dst, max, &done);
    if (error == ENAMETOOLONG) error = 0;      // a cut name is kept cut
    if (error != 0) memset(dst, 0, size);
    dst[max - 1] = '\0';
    return error;
}

}  // namespace

int ffs_mountroot() {
    if (root_device == nullptr || root_device->dev_class != DV_DISK) return ENODEV;
    proc* p = curproc;
    if (bdevvp(root_device_number, &rootvp) != 0) panic("ffs_mountroot: can't setup bdevvp's");
    mount* mp = nullptr;
    if (int error = vfs_rootmountalloc("ffs", "root_device", &mp); error != 0) {
        vrele(rootvp);
        rootvp = nullptr;
        return error;
    }
    if (int error = ffs_mountfs(rootvp, mp, p); error != 0) {
        // Undoes vfs_rootmountalloc by hand: its count on the file system type, its busy state and
        // the mount itself. The mount was not yet on mountlist, so there is nothing to unlink.
        --mp->mnt_op->vfs_refcount;
        vfs_unbusy(mp);
        free(mp, M_MOUNT);
        vrele(rootvp);
        rootvp = nullptr;
        return error;
    }
    dlist_insert_tail<mount, &mount::mnt_list>(mountlist, mp);
    fs_superblock* fs = VFSTOUFS(mp)->um_fs;
    memset(fs->fs_fsmnt, 0, sizeof fs->fs_fsmnt);
    strlcpy(fs->fs_fsmnt, mp->mnt_stat.f_mntonname, MNAMELEN);
    (void)ffs_statfs(mp, &mp->mnt_stat, p);
    vfs_unbusy(mp);
    // The superblock's last write time is handed to the clock code as a starting point for the
    // time of day.
    clock_init_time(static_cast<uint32_t>(fs->fs_time));
    return 0;
}

// Serves new mounts and, with MNT_UPDATE, changes to an existing one: read-write to read-only,
// reload, read-only to read-write, in that order. One call can therefore reload a read-only mount
// and then make it writable.
int ffs_mount(mount* mp, const char* path, void* data, nameidata* ndp, proc* p) {
    ufs_args args;
    if (int error = copy_from_user(data, &args, sizeof args); error != 0) return error;
    mp->mnt_flag &= ~MNT_SOFTDEP;
    const bool update = (mp->mnt_flag & MNT_UPDATE) != 0;
    ufsmount* ump = update ? VFSTOUFS(mp) : nullptr;
    vnode* devvp = nullptr;
    if (args.fspec == nullptr) {
        if (!update) return EINVAL;
        devvp = ump->um_devvp;
        // Takes a reference to match the one namei returns in the other branch, so the code below
        // drops exactly one whichever way devvp was found.
        vref(devvp);
    } else {
        NDINIT(ndp, LOOKUP, FOLLOW, UIO_USERSPACE, args.fspec, p);
        // The look-up checks search permission on each directory with the caller's credential.
        ndp->ni_cnd.cn_cred = proc_cred(p);
        if (int error = namei(ndp); error != 0) return error;
        devvp = ndp->ni_vp;
        if (!update) {
            if (devvp->v_type != VBLK) {
                vrele(devvp);
                return ENOTBLK;
            }
            // The major number indexes the block-device table, so it must lie below NBLKDEV before
            // the device is opened.
            if (dev_major(devvp->v_rdev()) >= static_cast<uint32_t>(NBLKDEV)) {
                vrele(devvp);
                return ENXIO;
            }
        } else if (devvp != ump->um_devvp) {
            vrele(devvp);
            return EINVAL;
        }
    }
    cred* cr = proc_cred(p);
    // A caller other than root needs read permission on the device itself, and write permission
    // too when the mount is or becomes writable.
    if (cr != nullptr && cr->cr_uid != 0) {
        int mode = VREAD;
        if (update ? (mp->mnt_flag & MNT_WANTRDWR) != 0 : (mp->mnt_flag & MNT_RDONLY) == 0)
            mode |= VWRITE;
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        int error = VOP_ACCESS(devvp, mode, cr, p);
        (void)VOP_UNLOCK(devvp, 0);
        if (error != 0) {
            vrele(devvp);
            return error;
        }
    }

    fs_superblock* fs = nullptr;
    if (update) {
        // The mount already holds its own reference on the device, so the one taken for the checks
        // is dropped.
        vrele(devvp);
        fs = ump->um_fs;
        if (fs->fs_ronly == 0 && (mp->mnt_flag & MNT_RDONLY)) {
            // Going read-only closes just the files open for writing. If one cannot be closed, the
            // flush fails and the mount stays writable, because fs_ronly is set only further down.
            int flags = WRITECLOSE;
            if (mp->mnt_flag & MNT_FORCE) flags |= FORCECLOSE;
            int error = ffs_flushfiles(mp, flags, p);
            if (fs->fs_pendingblocks != 0 || fs->fs_pendinginodes != 0) {
                printf("%s: update error: blocks %d files %d\n", fs->fs_fsmnt, fs->fs_pendingblocks,
                       fs->fs_pendinginodes);
                fs->fs_pendingblocks = 0;
                fs->fs_pendinginodes = 0;
            }
            if (error != 0) return error;
            if (ffs_cgupdate(ump, MNT_WAIT) == 0 && (fs->fs_clean & FS_WASCLEAN)) {
                fs->fs_clean = FS_ISCLEAN;
                (void)ffs_sbupdate(ump, MNT_WAIT);
            }
            fs->fs_ronly = 1;
            fs->fs_fmod = 0;
        }
        // Runs before the change to read-write, because ffs_reload refuses a mount without
        // MNT_RDONLY and would otherwise discard state that had become writable.
        if (mp->mnt_flag & MNT_RELOAD) {
            if (int error = ffs_reload(mp, cr, p); error != 0) return error;
        }
        if (fs->fs_ronly != 0 && (mp->mnt_flag & MNT_WANTRDWR)) {
            fs->fs_ronly = 0;
            // Same step as in a fresh writable mount: the clean bit moves to FS_WASCLEAN, and the
            // changed superblock is written near the end of this function.
            fs->fs_clean = static_cast<int8_t>(fs->fs_clean << 1);
            fs->fs_fmod = 1;
        }
        if (args.fspec == nullptr) {
            // No export lists are kept: a request to export is refused, not ignored.
            return args.export_flags != 0 ? EOPNOTSUPP : 0;
        }
    } else {
        if (int error = ffs_mountfs(devvp, mp, p); error != 0) {
            vrele(devvp);
            return error;
        }
        ump = VFSTOUFS(mp);
        fs = ump->um_fs;
    }

    // The names are for display: one that cannot be read is left empty.
    (void)user_name(path, fs->fs_fsmnt, sizeof fs->fs_fsmnt, sizeof fs->fs_fsmnt);
    memcpy(mp->mnt_stat.f_mntonname, fs->fs_fsmnt, MNAMELEN);
    mp->mnt_stat.f_mntonname[MNAMELEN - 1] = '\0';
    (void)user_name(args.fspec, mp->mnt_stat.f_mntfromname, MNAMELEN, MNAMELEN);
    fs->fs_flags &= static_cast<uint8_t>(~FS_DOSOFTDEP);
    // Set by a fresh writable mount or by the change to read-write. The ffs_cgupdate below puts
    // the shifted clean flag on the disk, so a crash from then on is noticed at the next mount.
    if (fs->fs_fmod != 0) {
        fs->fs_fmod = 0;
        if (fs->fs_clean & FS_WASCLEAN) {
            fs->fs_time = static_cast<int32_t>(time_of_day.tv_sec);
        } else {
            printf("%s: file system not clean (fs_clean=%x); please fsck(8)\n",
                   mp->mnt_stat.f_mntfromname, fs->fs_clean);
            printf("%s: lost blocks %d files %d\n", mp->mnt_stat.f_mntfromname,
                   fs->fs_pendingblocks, fs->fs_pendinginodes);
        }
        (void)ffs_cgupdate(ump, MNT_WAIT);
    }
    return 0;
}

int ffs_statfs(mount* mp, statfs* sbp, proc*) {
    const fs_superblock* fs = VFSTOUFS(mp)->um_fs;
    if (fs->fs_magic != FS_MAGIC) panic("ffs_statfs");
    sbp->f_type = 0;
    sbp->f_oflags = 0;
    sbp->f_bsize = fs->fs_fsize;
    sbp->f_iosize = fs->fs_bsize;
    sbp->f_blocks = fs->fs_dsize;
    // Everything is counted in fragments. With 100 free blocks of 8 fragments, 5 loose fragments
    // and 16 pending device blocks at two to a fragment, the sum is 800 + 5 + 8 = 813.
    const int32_t bfree = (fs->fs_cstotal.cs_nbfree << fs->fs_fragshift) + fs->fs_cstotal.cs_nffree +
                          (fs->fs_pendingblocks >> fs->fs_fsbtodb);
    sbp->f_bfree = bfree;
    // Negative once the reserve is in use.
    sbp->f_bavail = static_cast<int32_t>(static_cast<int64_t>(fs->fs_dsize) * (100 - fs->fs_minfree) / 100 -
                                         (fs->fs_dsize - bfree));
    // Inode numbers below ROOTINO are not available to files and are left out of the total.
    sbp->f_files = fs->fs_ncg * fs->fs_ipg - static_cast<int32_t>(ROOTINO);
    sbp->f_ffree = fs->fs_cstotal.cs_nifree + fs->fs_pendinginodes;
    // When the caller passes the mount's own record the names are already in place, and memcpy
    // must not be given overlapping areas.
    if (sbp != &mp->mnt_stat) {
        memcpy(sbp->f_mntonname, mp->mnt_stat.f_mntonname, MNAMELEN);
        memcpy(sbp->f_mntfromname, mp->mnt_stat.f_mntfromname, MNAMELEN);
    }
    if (mp->mnt_op != nullptr) strncpy(sbp->f_fstypename, mp->mnt_op->vfs_name, MFSNAMELEN);
    return 0;
}

int ffs_vget(mount* mp, ino_t ino, vnode** vpp) {
    ufsmount* ump = VFSTOUFS(mp);
    fs_superblock* fs = ump->um_fs;
    const dev_t dev = ump->um_dev;
    *vpp = nullptr;
    // The number comes from a directory entry or a file handle: it must name an inode slot.
    if (static_cast<uint64_t>(ino) >=
        static_cast<uint64_t>(static_cast<uint32_t>(fs->fs_ncg)) * static_cast<uint32_t>(fs->fs_ipg))
        return EINVAL;
    // The usual case: the inode is in core and comes back locked without touching the disk.
    if ((*vpp = ufs_ihashget(dev, ino, LK_EXCLUSIVE)) != nullptr) return 0;
    vnode* vp = nullptr;
    if (int error = getnewvnode(VT_UFS, mp, ffs_vnodeop_p, &vp); error != 0) return error;
    for (;;) {
        // getnewvnode may sleep, and another process can bring in the same inode meanwhile, so the
        // hash is searched again and the spare vnode given back on a hit.
        if ((*vpp = ufs_ihashget(dev, ino, LK_EXCLUSIVE)) != nullptr) {
            ungetnewvnode(vp);
            return 0;
        }
        // With LK_SLEEPFAIL the request fails if it had to sleep, and the hash is searched once
        // more. Leaving the loop thus means that the lock was taken straight after a miss, so two
        // inodes for one number cannot be entered.
        if (lockmgr(&ufs_hashlock, LK_EXCLUSIVE | LK_SLEEPFAIL, nullptr) == 0) break;
    }
    auto* ip = static_cast<inode*>(pool_get(&ffs_inode_pool, PR_WAITOK));
    // Zeroing also leaves the mode at 0, the state the read-error path below depends on.
    memset(ip, 0, sizeof *ip);
    vp->v_data = ip;
    genfs_node_init(vp, &ffs_genfsops);
    ip->i_vnode = vp;
    ip->i_fs = fs;
    ip->i_dev = dev;
    ip->i_number = ino;
    // Entered before the disk read, so a concurrent look-up of this number finds this inode
    // instead of creating a second one; the hash lock can then be released.
    ufs_ihashins(ip);
    (void)lockmgr(&ufs_hashlock, LK_RELEASE, nullptr);

    buf* bp = nullptr;
    if (int error = read_whole(ump->um_devvp, fsbtodb(fs, ino_to_fsba(fs, ino)), fs->fs_bsize, nullptr, &bp);
        error != 0) {
        // The record is left without a mode: the vnode goes straight back for reuse.
        vput(vp);
        if (bp != nullptr) brelse(bp);
        return error;
    }
    memcpy(&ip->i_din, bp->b_data + ino_to_fsbo(fs, ino) * DINODE_SIZE, DINODE_SIZE);
    ip->i_effnlink = ip->i_din.di_nlink;
    brelse(bp);

    // May move the inode over to an existing vnode of the same device.
    ufs_vinit(mp, ffs_specop_p, ffs_fifoop_p, &vp);
    // vp may have been replaced by the call above, so the inode is fetched again through it.
    ip = VTOI(vp);
    ip->i_devvp = ump->um_devvp;
    vref(ip->i_devvp);
    // Older inode formats keep the owner and group in the short fields; copying them over lets the
    // rest of the system read one pair.
    if (fs->fs_inodefmt < FS_44INODEFMT) {
        ip->i_din.di_uid = ip->i_din.di_ouid;
        ip->i_din.di_gid = ip->i_din.di_ogid;
    }
    vp->v_size = static_cast<int64_t>(ip->i_din.di_size);
    *vpp = vp;
    return 0;
}

// Checks the inode number of a handle before ufs_fhtovp uses it. Numbers outside the volume give
// ESTALE here, whereas ffs_vget answers EINVAL for them.
int ffs_fhtovp(mount* mp, fid* fhp, vnode** vpp) {
    ufid ufh;
    // Copied out rather than cast, so the handle's alignment does not matter.
    memcpy(&ufh, fhp, sizeof ufh);
    const fs_superblock* fs = VFSTOUFS(mp)->um_fs;
    if (ufh.ufid_ino < ROOTINO || static_cast<uint64_t>(ufh.ufid_ino) >=
                                      static_cast<uint64_t>(static_cast<uint32_t>(fs->fs_ncg)) *
                                          static_cast<uint32_t>(fs->fs_ipg)) {
        *vpp = nullptr;
        return ESTALE;
    }
    return ufs_fhtovp(mp, &ufh, vpp);
}

int ffs_vptofh(vnode* vp, fid* fhp) {
    const inode* ip = VTOI(vp);
    // The generation number goes in beside the inode number, so a handle kept after its file was
    // removed can be told from one for a new file in the same slot.
    const ufid ufh = {sizeof(ufid), 0, ip->i_number, ip->i_din.di_gen};
    memcpy(fhp, &ufh, sizeof ufh);
    return 0;
}

void ffs_init() {
    // Calls are counted, and just the first one sets up the shared UFS state and the pool.
    // ffs_done mirrors this, so each call here needs its own ffs_done.
    if (ffs_initcount++ > 0) return;
    ufs_init();
    pool_init(&ffs_inode_pool, sizeof(inode), 0, 0, 0, "ffsinopl", &pool_allocator_kernel);
}

void ffs_reinit() { ufs_reinit(); }

void ffs_done() {
    // Tears down at the last matching call. The pool must have no inodes left in use by then.
    if (--ffs_initcount > 0) return;
    ufs_done();
    pool_destroy(&ffs_inode_pool);
}

// Entries are matched to the members of vfsops by position, so their order must follow that
// declaration. The ufs_ entries are served directly by the shared UFS layer.
vfsops ffs_vfsops = {
    "ffs",          ffs_mount,       ufs_start,  ffs_unmount,   ufs_root,    ufs_quotactl,
    ffs_statfs,     ffs_sync,        ffs_vget,   ffs_fhtovp,    ffs_vptofh,  ffs_init,
    ffs_reinit,     ffs_done,        nullptr,    ffs_mountroot, ufs_check_export,
    ffs_vnodeopv_descs, 0, {},
};
