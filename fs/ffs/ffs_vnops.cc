// FFS file data: reading and writing (regular files through the file-data windows,
// directories and symbolic links through the buffer cache), the page operations over the
// page engine, the allocation size of the engine, fsync, and the three operation vectors of
// FFS vnodes (files and directories, device nodes, FIFOs).
//
// Rules:
// - Each routine takes the argument block of its slot; callers hold the vnode lock.
// - Process context: everything here may sleep (windows, buffers, allocation).
// - A failed write leaves the file at its old size and the uio as it was on entry.
// - fsync walks the dirty-buffer list at IPL_BIO and drops the level around each write.
#include "fs/ffs/ffs_extern.h"

#include "arch/i386/intr.h"
#include "core/cred.h"
#include "core/kern_sig.h"
#include "core/kprintf.h"
#include "core/proc.h"
#include "core/resource.h"
#include "core/signal.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "fs/fifofs/fifo.h"
#include "fs/ufs/inode.h"
#include "fs/ufs/ufs_bmap.h"
#include "fs/ufs/ufs_extern.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/special_layers.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_param.h"
#include "vm/uvm_ubc.h"
#include "vm/uvm_vnode.h"

// Moves file data between a caller's uio and the disk, and writes a vnode's dirty data back on
// request. ffs_read and ffs_write check the request, then send regular files through page-backed
// windows and other types through block buffers; ffs_write afterwards settles size, flags and a
// failure in one place. The fsync routines push out pages first, then delayed-write buffers, then
// the inode through ffs_update. The tables at the end bind these routines and the shared UFS,
// device and FIFO ones to operation slots. The inode's di_size and the vnode's v_size both
// describe the file's length and have to move together.
vop_t* ffs_vnodeop_p;
vop_t* ffs_specop_p;
vop_t* ffs_fifoop_p;

// Size rounding and block allocation are FFS's own here, while page writes use the generic
// routine.
constinit const genfs_ops ffs_genfsops = {
    .gop_size = ffs_gop_size, .gop_alloc = ffs_gop_alloc, .gop_write = genfs_gop_write,
};

namespace {
constexpr int64_t write_behind = 65536;    // a sequential writer's dirty pages, at most
constexpr int fsync_priority = 17;

// PAGE_MASK is widened before the complement, so the upper 32 bits of a large offset survive. With
// 4096-byte pages, 5000 truncates to 4096 and rounds up to 8192; a multiple of the page size stays
// as it is in both.
constexpr int64_t page_trunc64(int64_t x) { return x & ~int64_t(PAGE_MASK); }
constexpr int64_t page_round64(int64_t x) { return (x + PAGE_MASK) & ~int64_t(PAGE_MASK); }

// A null credential counts as an ordinary user, so a write without one still clears the set-id
// bits.
bool is_superuser(const cred* cr) { return cr != nullptr && cr->cr_uid == 0; }

// Waits at IPL_BIO until the vnode's writes in progress have drained.
void wait_for_writes(vnode* vp, const char* wmesg) {
    // The caller must already be at IPL_BIO: otherwise the last write could finish between this
    // test and the sleep, and its wakeup would be lost. The count is tested again after each
    // wakeup, and VBWAIT is set anew before each sleep.
    while (vp->v_numoutput > 0) {
        vp->v_flag |= VBWAIT;
        (void)timed_sleep(&vp->v_numoutput, fsync_priority, wmesg, 0, nullptr);
    }
}

// Adapter from the argument block of the update slot to the plain ffs_update call that the rest of
// the code uses directly.
int ffs_update_op(void* v) {
    auto* a = static_cast<vop_update_args*>(v);
    return ffs_update(a->a_vp, a->a_access, a->a_modify, a->a_flags);
}

// Directory and symbolic-link data through the buffer cache, one block at a time, reading
// one block ahead while the file goes on.
int read_by_blocks(vnode* vp, inode* ip, uio* uio) {
    fs_superblock* fs = ip->i_fs;
    int error = 0;
    while (uio->uio_resid > 0) {
        // Recomputed each round from the advancing offset; zero or less means end of file, which
        // ends the loop without an error.
        const int64_t left = int64_t(ip->i_din.di_size) - uio->uio_offset;
        if (left <= 0) break;
        const daddr_t lbn = daddr_t(lblkno(fs, uio->uio_offset));
        const daddr_t nextlbn = lbn + 1;
        // The last block of a small file may be a run of fragments, so the buffer size depends on
        // the file size and can be less than fs_bsize.
        const int size = int(blksize(fs, ip->i_din.di_size, lbn));
        // The piece is cut by the block end, the request and the end of file. With 8192-byte
        // blocks, a 9000-byte file and a read of 5000 at 7000, the first round moves 1192 bytes up
        // to 8192, and the second moves the remaining 808.
        int64_t xfer = fs->fs_bsize - blkoff(fs, uio->uio_offset);
        if (xfer > int64_t(uio->uio_resid)) xfer = uio->uio_resid;
        if (xfer > left) xfer = left;
        buf* bp = nullptr;
        // No read-ahead when the next block would start at or past the end of the file, as there
        // is nothing there to fetch.
        if (lblktosize(fs, nextlbn) >= int64_t(ip->i_din.di_size)) {
            error = bread(vp, lbn, size, nullptr, &bp);
        } else {
            const int nextsize = int(blksize(fs, ip->i_din.di_size, nextlbn));
            error = breadn(vp, lbn, size, &nextlbn, &nextsize, 1, nullptr, &bp);
        }
        // A failed read may still hand back a buffer, and it has to be released here or it would
        // stay busy.
        if (error != 0) {
            if (bp != nullptr) brelse(bp);
            break;
        }
        const int64_t got = size - bp->b_resid;
        if (got < xfer) {
            if (got <= 0) {
                brelse(bp);
                break;
            }
            xfer = got;
        }
        error = uio_move(bp->b_data + blkoff(fs, uio->uio_offset), int32_t(xfer), uio);
        brelse(bp);
        if (error != 0) break;
    }
    return error;
}

// Regular-file data through the windows; a window may be shorter than asked.
int read_by_windows(vnode* vp, inode* ip, uio* uio) {
    int error = 0;
    while (uio->uio_resid > 0) {
        int64_t left = int64_t(ip->i_din.di_size) - uio->uio_offset;
        if (left > int64_t(uio->uio_resid)) left = uio->uio_resid;
        if (left <= 0) break;
        // len goes in as the bytes wanted and comes back as the bytes the window covers; the copy
        // uses the returned value, and the loop asks again for the rest.
        uint32_t len = uint32_t(left);
        void* win = ubc_alloc(&vp->v_uobj, uio->uio_offset, &len, UBC_READ);
        error = uio_move(win, int32_t(len), uio);
        ubc_release(win, 0);
        if (error != 0) break;
    }
    return error;
}

// Directory and symbolic-link writes: whole buffers, allocated as they are filled.
int write_by_blocks(vnode* vp, inode* ip, uio* uio, int ioflag, int aflag, cred* cr) {
    fs_superblock* fs = ip->i_fs;
    // Pages of the range would otherwise hold older bytes than the buffers.
    const int64_t lo = page_trunc64(uio->uio_offset);
    const int64_t hi = page_round64(uio->uio_offset + uio->uio_resid);
    if (int e = VOP_PUTPAGES(vp, lo, hi, PGO_CLEANIT | PGO_FREE | PGO_SYNCIO); e != 0) return e;
    int error = 0;
    while (uio->uio_resid > 0) {
        const daddr_t lbn = daddr_t(lblkno(fs, uio->uio_offset));
        const int blkoffset = int(blkoff(fs, uio->uio_offset));
        int64_t xfer = fs->fs_bsize - blkoffset;
        if (xfer > int64_t(uio->uio_resid)) xfer = uio->uio_resid;
        int flags = aflag;
        // A partial block needs valid bytes around the part being written, so the allocation is
        // asked to supply them. A whole block is about to be overwritten and skips that work.
        if (xfer < fs->fs_bsize) flags |= B_CLRBUF;
        buf* bp = nullptr;
        error = VOP_BALLOC(vp, uio->uio_offset, int(xfer), cr, flags, &bp);
        if (error != 0) break;
        // The size grows before the copy, in the inode and in the VM system together. If the copy
        // then fails, ffs_write cuts the file back.
        if (uint64_t(uio->uio_offset + xfer) > ip->i_din.di_size) {
            ip->i_din.di_size = uint64_t(uio->uio_offset + xfer);
            uvm_vnp_setsize(vp, int64_t(ip->i_din.di_size));
        }
        const int64_t room = blksize(fs, ip->i_din.di_size, lbn) - bp->b_resid;
        if (xfer > room) xfer = room;
        error = uio_move(bp->b_data + blkoffset, int32_t(xfer), uio);
        // Only a whole-block write lands here. After a failed partial write the buffer is still
        // consistent, so it goes on to be written below and the loop ends after that.
        if (error != 0 && !(flags & B_CLRBUF)) {
            // The buffer holds neither the old contents nor the new ones.
            bp->b_flags |= B_INVAL;
            brelse(bp);
            break;
        }
        // Synchronous writes wait for the disk. Otherwise a block filled to its end is started at
        // once, since a sequential writer is done with it, and a partly filled one is delayed in
        // the hope of more data.
        if (ioflag & IO_SYNC) {
            (void)bwrite(bp);
        } else if (xfer + blkoffset == fs->fs_bsize) {
            bawrite(bp);
        } else {
            bdwrite(bp);
        }
        if (error != 0 || xfer == 0) break;
    }
    return error;
}

// Regular-file writes through the windows. Blocks past the old end of the file are
// allocated under glock and their pages created busy, so nobody reads them before they are
// filled; blocks inside the file (holes included) go through ufs_balloc_range.
int write_by_windows(vnode* vp, inode* ip, uio* uio, int ioflag, int aflag, cred* cr) {
    fs_superblock* fs = ip->i_fs;
    genfs_node* gp = VTOG(vp);
    const int64_t osize = int64_t(ip->i_din.di_size);
    const int64_t start = uio->uio_offset;
    const bool async = vp->v_mount->mnt_flag & MNT_ASYNC;
    // Whole new blocks lie between preallocoff and endallocoff. With 8192-byte blocks and
    // 4096-byte pages, 30000 bytes appended to a 10000-byte file give 16384 and 32768: the pieces
    // at 16384 and 24576 count as extending, while the first piece and the 7232-byte tail take the
    // other path.
    const int64_t preallocoff = page_round64(blkroundup(fs, osize > start ? osize : start));
    const int64_t nsize =
        osize > start + int64_t(uio->uio_resid) ? osize : start + int64_t(uio->uio_resid);
    const int64_t endallocoff = nsize - blkoff(fs, nsize);

    // A last fragment run of a small file grows to a whole block before a later block is
    // written, so the file never has fragments anywhere but at its end.
    if (nsize > osize && lblkno(fs, osize) < int64_t(NDADDR) &&
        lblkno(fs, osize) != lblkno(fs, nsize) && blkoff(fs, osize) != 0) {
        const int64_t eob = blkroundup(fs, osize);
        if (int e = ufs_balloc_range(vp, osize, eob - osize, cr, aflag); e != 0) return e;
        // For a synchronous write the grown block is also written out and waited for before any
        // later block is allocated. The VM size is raised to eob first so that the range covers
        // pages inside the file.
        if (aflag & B_SYNC) {
            uvm_vnp_setsize(vp, eob);
            const int64_t lo = page_trunc64(lblktosize(fs, lblkno(fs, osize)));
            if (int e = VOP_PUTPAGES(vp, lo, eob, PGO_CLEANIT | PGO_SYNCIO); e != 0) return e;
        }
    }

    int ubc_flags = UBC_WRITE;
    int error = 0;
    while (uio->uio_resid > 0) {
        const int64_t oldoff = uio->uio_offset;
        // Each round handles at most one file system block, so one allocation decision covers the
        // whole piece.
        int64_t bytelen = fs->fs_bsize - blkoff(fs, oldoff);
        if (bytelen > int64_t(uio->uio_resid)) bytelen = uio->uio_resid;
        const bool extending = oldoff >= preallocoff && oldoff < endallocoff;
        if (extending) {
            (void)lockmgr(&gp->g_glock, LK_EXCLUSIVE, nullptr);
            error = ffs_gop_alloc(vp, oldoff, bytelen, aflag, cr);
            (void)lockmgr(&gp->g_glock, LK_RELEASE, nullptr);
            if (error != 0) break;
            // ubc_flags lives across rounds, so each branch sets or clears the bit explicitly.
            // Left set, it would make pages of existing blocks be treated as new ones.
            ubc_flags |= UBC_FAULTBUSY;
        } else {
            error = ufs_balloc_range(vp, oldoff, bytelen, cr, aflag);
            if (error != 0) break;
            ubc_flags &= ~UBC_FAULTBUSY;
        }
        // One block piece may still span two windows.
        int64_t left = bytelen;
        // A failed copy also ends this loop, but only after the window was released.
        while (left > 0 && error == 0) {
            uint32_t len = uint32_t(left);
            void* win = ubc_alloc(&vp->v_uobj, uio->uio_offset, &len, ubc_flags);
            error = uio_move(win, int32_t(len), uio);
            // Pages created busy must not reach the disk with stale bytes.
            if (error != 0 && extending) memset(win, 0, len);
            ubc_release(win, 0);
            left -= len;
        }
        // The VM size follows only after the piece has been copied, and never shrinks here. It is
        // raised even when the copy failed; ffs_write then trims what should not stay.
        if (oldoff + bytelen > vp->v_size) uvm_vnp_setsize(vp, oldoff + bytelen);
        if (error != 0) break;
        // True when this piece crossed a 64 KB boundary. Going from 57344 to 65536 starts writing
        // the range 0 to 65536, without waiting for it. Mounts with MNT_ASYNC leave the pages
        // dirty.
        if (!async && oldoff / write_behind != uio->uio_offset / write_behind) {
            error = VOP_PUTPAGES(vp, (oldoff / write_behind) * write_behind,
                                 (uio->uio_offset / write_behind) * write_behind, PGO_CLEANIT);
            if (error != 0) break;
        }
    }
    // The flush covers every block touched, from the start of the first to the end of the last,
    // and waits for the disk.
    if (error == 0 && (ioflag & IO_SYNC)) {
        error = VOP_PUTPAGES(vp, page_trunc64(lblktosize(fs, lblkno(fs, start))),
                             page_round64(blkroundup(fs, uio->uio_offset)),
                             PGO_CLEANIT | PGO_SYNCIO);
    }
    return error;
}

}  // namespace

// Tells how far the allocation reaches for a given size. Fragments are allowed only for a direct
// block that is at or past the file's current last block. With 8192-byte blocks and 1024-byte
// fragments, size 10000 gives 10240 for a 5000-byte file, but 16384 for a 50000-byte file, whose
// block 1 is already whole.
void ffs_gop_size(vnode* vp, off_t size, off_t* eobp) {
    const inode* ip = VTOI(vp);
    const fs_superblock* fs = ip->i_fs;
    const int64_t lbn = lblkno(fs, size);
    if (lbn < int64_t(NDADDR) && lblkno(fs, int64_t(ip->i_din.di_size)) <= lbn)
        *eobp = fragroundup(fs, size);
    else
        *eobp = blkroundup(fs, size);
}

// Process context; may sleep.
int ffs_read(void* v) {
    auto* a = static_cast<vop_read_args*>(v);
    vnode* vp = a->a_vp;
    inode* ip = VTOI(vp);
    uio* uio = a->a_uio;
    assert_may_sleep();
    fs_superblock* fs = ip->i_fs;
    // The unsigned comparison also turns a negative offset into a huge one, so it is refused here
    // too.
    if (uint64_t(uio->uio_offset) > uint64_t(fs->fs_maxfilesize)) return EFBIG;
    if (uio->uio_resid == 0) return 0;
    int error = 0;
    // A read at or past the end returns no bytes and no error, yet still marks the access time
    // below.
    if (uio->uio_offset < int64_t(ip->i_din.di_size)) {
        if (vp->v_type == VREG)
            error = read_by_windows(vp, ip, uio);
        else
            error = read_by_blocks(vp, ip, uio);
    }
    if (!(vp->v_mount->mnt_flag & MNT_NOATIME)) {
        ip->i_flag |= IN_ACCESS;
        if ((a->a_ioflag & IO_SYNC) == IO_SYNC) error = ffs_update(vp, nullptr, nullptr, UPDATE_WAIT);
    }
    return error;
}

// Process context; may sleep.
int ffs_write(void* v) {
    auto* a = static_cast<vop_write_args*>(v);
    vnode* vp = a->a_vp;
    inode* ip = VTOI(vp);
    uio* uio = a->a_uio;
    const int ioflag = a->a_ioflag;
    assert_may_sleep();
    switch (vp->v_type) {
    case VREG:
        // The append offset is set before the append-only check, so an IO_APPEND write to such a
        // file passes, while a write at any other offset gets EPERM.
        if (ioflag & IO_APPEND) uio->uio_offset = int64_t(ip->i_din.di_size);
        if ((ip->i_din.di_flags & (UF_APPEND | SF_APPEND)) &&
            uio->uio_offset != int64_t(ip->i_din.di_size))
            return EPERM;
        break;
    case VDIR:
        if ((ioflag & IO_SYNC) == 0) panic("%s: nonsync dir write", "ffs_write");
        break;
    case VLNK:
        break;
    default:
        panic("%s: type", "ffs_write");
    }
    fs_superblock* fs = ip->i_fs;
    // The sign is tested first, because the sum is computed unsigned and a small negative offset
    // could wrap around to a valid-looking end.
    if (uio->uio_offset < 0 ||
        uint64_t(uio->uio_offset) + uio->uio_resid > uint64_t(fs->fs_maxfilesize))
        return EFBIG;
    proc* p = uio->uio_procp;
    // The size limit applies to regular files written for a process; a uio without a process is
    // not limited. The whole request is refused, even if part of it would fit.
    if (vp->v_type == VREG && p != nullptr && p->p_limit != nullptr &&
        uint64_t(uio->uio_offset) + uio->uio_resid >
            uint64_t(p->p_limit->pl_rlimit[RLIMIT_FSIZE].rlim_cur)) {
        proc_signal(p, SIGXFSZ, 1);        // process context: the post takes the clock level
        return EFBIG;
    }
    if (uio->uio_resid == 0) return 0;

    const int aflag = (ioflag & IO_SYNC) ? B_SYNC : 0;
    // Snapshot for the failure path: offset, count and size as they stand before any byte moves,
    // with the append offset already applied.
    const int64_t start = uio->uio_offset;
    const uint32_t resid = uio->uio_resid;
    const int64_t osize = int64_t(ip->i_din.di_size);
    int error = vp->v_type == VREG ? write_by_windows(vp, ip, uio, ioflag, aflag, a->a_cred)
                                   : write_by_blocks(vp, ip, uio, ioflag, aflag, a->a_cred);

    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    // Once any byte was written by someone other than the superuser, the set-user-id and
    // set-group-id bits are dropped, so changed contents don't run with the owner's rights.
    if (resid > uio->uio_resid && !is_superuser(a->a_cred))
        ip->i_din.di_mode &= uint16_t(~(ISUID | ISGID));
    if (error != 0) {
        const int64_t done = uio->uio_offset;   // the bytes before this hold the new data
        if (start >= osize || done == start) {
            // Nothing the file had was replaced: cutting it back to its old size undoes the
            // write, which then fails as a whole.
            (void)VOP_TRUNCATE(vp, osize, ioflag & IO_SYNC, a->a_cred, curproc);
            uio->uio_offset = start;
            uio->uio_resid = resid;
            return error;
        }
        // The write replaced bytes the file had, which no truncate brings back: it reports
        // the bytes it wrote, and keeps nothing past them that it did not write.
        const int64_t keep = done > osize ? done : osize;
        // For a 10000-byte file written from 8000, a failure at 9000 keeps 10000 bytes and a
        // failure at 16384 keeps 16384. Control then falls through to a successful return, and the
        // caller learns of the short write from uio_resid.
        if (int64_t(ip->i_din.di_size) > keep)
            (void)VOP_TRUNCATE(vp, keep, ioflag & IO_SYNC, a->a_cred, curproc);
    }
    if (resid > uio->uio_resid && (ioflag & IO_SYNC) == IO_SYNC)
        return ffs_update(vp, nullptr, nullptr, UPDATE_WAIT);
    return 0;
}

int ffs_getpages(void* v) { return genfs_getpages(v); }
int ffs_putpages(void* v) { return genfs_putpages(v); }

// Process context; may sleep.
int ffs_full_fsync(void* v) {
    auto* a = static_cast<vop_fsync_args*>(v);
    vnode* vp = a->a_vp;
    const int flags = a->a_flags;
    assert_may_sleep();
    // Data of a regular file sits in pages, so these go out before the buffer list is walked.
    // PGO_ALLPAGES makes the zero range mean the whole file.
    if (vp->v_type == VREG) {
        int e = VOP_PUTPAGES(vp, 0, 0,
                             PGO_ALLPAGES | PGO_CLEANIT | ((flags & FSYNC_WAIT) ? PGO_SYNCIO : 0));
        if (e != 0) return e;
    }
    // Retries left for a waiting fsync that still finds dirty buffers. Passes with a count above
    // zero start writes asynchronously; the pass at zero writes each buffer and waits for it.
    int passes = 4;
    // Blocks with negative logical numbers are indirect blocks. A waiting or data-only call leaves
    // them out of its first pass, so data blocks are started before the blocks that point to them.
    bool skipmeta = (flags & (FSYNC_WAIT | FSYNC_DATAONLY)) != 0;
    uint32_t s = spl_raise(IPL_BIO);
    for (;;) {
        // The marks of the previous pass are cleared so that a buffer dirtied again since then is
        // picked up.
        for (buf* bp = vp->v_dirtyblkhd.first; bp != nullptr; bp = vnode_buf_list::next(bp))
            bp->b_flags &= ~B_SCANNED;
        buf* bp = vp->v_dirtyblkhd.first;
        while (bp != nullptr) {
            // Busy buffers belong to someone else, and scanned ones were already handled in this
            // pass; without the second test the restarts from the list head might not end.
            if (bp->b_flags & (B_BUSY | B_SCANNED)) {
                bp = vnode_buf_list::next(bp);
                continue;
            }
            if (!(bp->b_flags & B_DELWRI)) panic("ffs_fsync: not dirty");
            if (skipmeta && bp->b_lblkno < 0) {
                bp = vnode_buf_list::next(bp);
                continue;
            }
            // Claimed while still at IPL_BIO, so nobody else can take the buffer between the test
            // above and the write.
            bp->b_flags |= B_BUSY | B_VFLUSH | B_SCANNED;
            spl_restore(s);
            if (passes == 0 && (flags & FSYNC_WAIT)) {
                // The level was already restored, so this early return leaves nothing raised.
                if (int e = bwrite(bp); e != 0) return e;
            } else {
                bawrite(bp);
            }
            s = spl_raise(IPL_BIO);
            // The list may have changed while the level was down, which makes any saved next
            // pointer stale; the walk starts over from the head.
            bp = vp->v_dirtyblkhd.first;
        }
        // Second round, now with the indirect blocks. It neither waits nor uses up one of the
        // passes.
        if (skipmeta && !(flags & FSYNC_DATAONLY)) {
            skipmeta = false;
            continue;
        }
        if (!(flags & FSYNC_WAIT)) break;
        wait_for_writes(vp, "ffsfsync");
        // A data-only wait ends here without writing the inode. Without FSYNC_WAIT the loop was
        // left above, and a data-only call then does reach ffs_update.
        if (flags & FSYNC_DATAONLY) {
            spl_restore(s);
            return 0;
        }
        if (!vp->v_dirtyblkhd.empty() && passes > 0) {
            --passes;
            continue;
        }
        // A device vnode may be dirtied again by others meanwhile: what is left stays.
        break;
    }
    spl_restore(s);
    return ffs_update(vp, nullptr, nullptr, (flags & FSYNC_WAIT) ? UPDATE_WAIT : 0);
}

// Process context; may sleep.
int ffs_fsync(void* v) {
    auto* a = static_cast<vop_fsync_args*>(v);
    vnode* vp = a->a_vp;
    assert_may_sleep();
    // A range of zero to zero stands for the whole file.
    if (a->a_offlo == 0 && a->a_offhi == 0) return ffs_full_fsync(v);
    // The statistics are filled by the mount call; before that the block size stands in.
    int32_t iosize = vp->v_mount->mnt_stat.f_iosize;
    if (iosize <= 0) iosize = VTOI(vp)->i_fs->fs_bsize;
    // Rounded up to the block just past the range: with 8192-byte blocks, an end of 100000 gives
    // 12 with a remainder, hence 13.
    int64_t blk_high = a->a_offhi / iosize;
    if (a->a_offhi % iosize != 0) ++blk_high;
    if (vp->v_type == VREG) {
        int e = VOP_PUTPAGES(vp, page_trunc64(a->a_offlo), page_round64(a->a_offhi),
                             PGO_CLEANIT | PGO_SYNCIO);
        if (e != 0) return e;
    }
    uint32_t s = spl_raise(IPL_BIO);
    // Blocks below NDADDR are addressed from the inode itself, so only a range reaching further
    // needs indirect blocks written. ufs_getlbns lists the ones on the way to blk_high.
    if (!(a->a_flags & FSYNC_DATAONLY) && blk_high >= int64_t(NDADDR)) {
        indir path[NIADDR + 2];
        int num = 0;
        if (int e = ufs_getlbns(vp, daddr_t(blk_high), path, &num); e != 0) {
            spl_restore(s);
            return e;
        }
        for (int i = 0; i < num; ++i) {
            buf* bp = incore(vp, path[i].in_lbn);
            // Only cached, idle and dirty buffers are written; a block that is not in the cache
            // has nothing pending.
            if (bp == nullptr || (bp->b_flags & B_BUSY) || !(bp->b_flags & B_DELWRI)) continue;
            bp->b_flags |= B_BUSY | B_VFLUSH;
            spl_restore(s);
            bawrite(bp);
            s = spl_raise(IPL_BIO);
        }
    }
    // Runs with IPL_BIO still held, as wait_for_writes requires. The pages above were waited for
    // regardless of FSYNC_WAIT; the flag decides only about buffers and the inode.
    if (a->a_flags & FSYNC_WAIT) wait_for_writes(vp, "fsync_range");
    spl_restore(s);
    return ffs_update(vp, nullptr, nullptr, (a->a_flags & FSYNC_WAIT) ? UPDATE_WAIT : 0);
}

namespace {

// A FIFO node cleaned while open ends its sockets before the inode goes.
int ffsfifo_reclaim(void* v) {
    (void)fifo_reclaim(v);
    return ffs_reclaim(v);
}

// Each entry pairs an operation descriptor with its routine, and the null pair ends the list. The
// default entry answers for operations a table does not name.
constinit const vnodeopv_entry_desc ffs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, ufs_lookup},
    {&vop_create_desc, ufs_create},
    {&vop_whiteout_desc, ufs_whiteout},
    {&vop_mknod_desc, ufs_mknod},
    {&vop_open_desc, ufs_open},
    {&vop_close_desc, ufs_close},
    {&vop_access_desc, ufs_access},
    {&vop_getattr_desc, ufs_getattr},
    {&vop_setattr_desc, ufs_setattr},
    {&vop_read_desc, ffs_read},
    {&vop_write_desc, ffs_write},
    {&vop_lease_desc, genfs_lease_check},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, genfs_poll},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_mmap},
    {&vop_fsync_desc, ffs_fsync},
    {&vop_seek_desc, genfs_seek},
    {&vop_remove_desc, ufs_remove},
    {&vop_link_desc, ufs_link},
    {&vop_rename_desc, ufs_rename},
    {&vop_mkdir_desc, ufs_mkdir},
    {&vop_rmdir_desc, ufs_rmdir},
    {&vop_symlink_desc, ufs_symlink},
    {&vop_readdir_desc, ufs_readdir},
    {&vop_readlink_desc, ufs_readlink},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_blkatoff_desc, ffs_blkatoff},
    {&vop_inactive_desc, ufs_inactive},
    {&vop_reclaim_desc, ffs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, ufs_bmap},
    {&vop_strategy_desc, ufs_strategy},
    {&vop_print_desc, ufs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, ufs_pathconf},
    {&vop_advlock_desc, ufs_advlock},
    {&vop_blkatoff_desc, ffs_blkatoff},
    {&vop_valloc_desc, ffs_valloc},
    {&vop_balloc_desc, ffs_balloc},
    {&vop_reallocblks_desc, ffs_reallocblks},
    {&vop_vfree_desc, ffs_vfree},
    {&vop_truncate_desc, ffs_truncate},
    {&vop_update_desc, ffs_update_op},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_getpages_desc, ffs_getpages},
    {&vop_putpages_desc, ffs_putpages},
    {nullptr, nullptr},
};
constinit const vnodeopv_desc ffs_vnodeop_opv_desc = {&ffs_vnodeop_p, ffs_vnodeop_entries};

// Device nodes keep their attributes, locking and inode life cycle in UFS, while I/O goes to the
// device layer. Directory operations are bad calls here, and truncation is accepted without
// effect, since a device node has no file blocks to free.
constinit const vnodeopv_entry_desc ffs_specop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, spec_lookup},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, spec_open},
    {&vop_close_desc, ufsspec_close},
    {&vop_access_desc, ufs_access},
    {&vop_getattr_desc, ufs_getattr},
    {&vop_setattr_desc, ufs_setattr},
    {&vop_read_desc, ufsspec_read},
    {&vop_write_desc, ufsspec_write},
    {&vop_lease_desc, genfs_nullop},
    {&vop_ioctl_desc, spec_ioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, spec_poll},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_mmap},
    {&vop_fsync_desc, ffs_fsync},
    {&vop_seek_desc, genfs_nullop},
    {&vop_remove_desc, genfs_badop},
    {&vop_link_desc, genfs_badop},
    {&vop_rename_desc, genfs_badop},
    {&vop_mkdir_desc, genfs_badop},
    {&vop_rmdir_desc, genfs_badop},
    {&vop_symlink_desc, genfs_badop},
    {&vop_readdir_desc, genfs_badop},
    {&vop_readlink_desc, genfs_badop},
    {&vop_abortop_desc, genfs_badop},
    {&vop_inactive_desc, ufs_inactive},
    {&vop_reclaim_desc, ffs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, spec_bmap},
    {&vop_strategy_desc, spec_strategy},
    {&vop_print_desc, ufs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, spec_pathconf},
    {&vop_advlock_desc, spec_advlock},
    {&vop_blkatoff_desc, genfs_badop},
    {&vop_valloc_desc, genfs_badop},
    {&vop_reallocblks_desc, genfs_badop},
    {&vop_vfree_desc, ffs_vfree},
    {&vop_truncate_desc, genfs_nullop},
    {&vop_update_desc, ffs_update_op},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {nullptr, nullptr},
};
constinit const vnodeopv_desc ffs_specop_opv_desc = {&ffs_specop_p, ffs_specop_entries};

// FIFO data passes through sockets, so mapping, seeking and strategy calls are refused and
// putpages has no pages to write. Fsync still goes to ffs_fsync, which brings the inode to disk.
constinit const vnodeopv_entry_desc ffs_fifoop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, fifo_lookup},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, fifo_open},
    {&vop_close_desc, ufsfifo_close},
    {&vop_access_desc, ufs_access},
    {&vop_getattr_desc, ufs_getattr},
    {&vop_setattr_desc, ufs_setattr},
    {&vop_read_desc, ufsfifo_read},
    {&vop_write_desc, ufsfifo_write},
    {&vop_lease_desc, genfs_nullop},
    {&vop_ioctl_desc, fifo_ioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, fifo_poll},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_badop},
    {&vop_fsync_desc, ffs_fsync},
    {&vop_seek_desc, genfs_badop},
    {&vop_remove_desc, genfs_badop},
    {&vop_link_desc, genfs_badop},
    {&vop_rename_desc, genfs_badop},
    {&vop_mkdir_desc, genfs_badop},
    {&vop_rmdir_desc, genfs_badop},
    {&vop_symlink_desc, genfs_badop},
    {&vop_readdir_desc, genfs_badop},
    {&vop_readlink_desc, genfs_badop},
    {&vop_abortop_desc, genfs_badop},
    {&vop_inactive_desc, ufs_inactive},
    {&vop_reclaim_desc, ffsfifo_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, fifo_bmap},
    {&vop_strategy_desc, genfs_badop},
    {&vop_print_desc, ufs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, fifo_pathconf},
    {&vop_advlock_desc, genfs_einval},
    {&vop_blkatoff_desc, genfs_badop},
    {&vop_valloc_desc, genfs_badop},
    {&vop_reallocblks_desc, genfs_badop},
    {&vop_vfree_desc, ffs_vfree},
    {&vop_truncate_desc, genfs_nullop},
    {&vop_update_desc, ffs_update_op},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_putpages_desc, genfs_null_putpages},
    {nullptr, nullptr},
};
constinit const vnodeopv_desc ffs_fifoop_opv_desc = {&ffs_fifoop_p, ffs_fifoop_entries};

}  // namespace

// The null pointer ends the list, so a new vector has to be added before it.
constinit const vnodeopv_desc* const ffs_vnodeopv_descs[] = {
    &ffs_vnodeop_opv_desc, &ffs_specop_opv_desc, &ffs_fifoop_opv_desc, nullptr,
};
