// The device-node layer: vnodes of type VBLK and VCHR talk to their drivers through the
// block and character device switches. A character device's reads, writes, ioctls and polls
// go straight to its driver; a block device is read and written through the buffer cache in
// blocks of its partition's file-system block size (2048 bytes unless the label says FFS).
//
// Rules:
// - Process context only for open, close, read, write, ioctl and fsync; strategy and bmap run
//   wherever the buffer cache calls them and never sleep themselves.
// - The vnode lock is released around a character driver's open, close, read and write, which
//   may sleep for a long time (terminals); the vnode may be revoked meanwhile, and the
//   relocking then takes the dead vnode.
// - A device is closed only at the last close of all its aliases, or when it is revoked.
// - A device number outside the switches, or a partition entry that cannot be a block size,
//   gives an error or the default size, never an index past a table.
#include "core/cred.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/uio.h"
#include "conf/conf.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/lockf.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/special_layers.h"
#include "fs/vfs/vfs_vnops.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "include/sys/disklabel.h"
#include "include/sys/errno.h"
#include "include/sys/fcntl.h"
#include "include/sys/filestat.h"

namespace {
constexpr int32_t BLKDEV_IOSIZE = 2048;    // block-device I/O size without an FFS label
constexpr int32_t SPEC_MAXBSIZE = 65536;        // the largest buffer
constexpr uintptr_t B_TAPE = 0x200000;     // the tape query's data word (command 0)

const char_device_switch* cdev_of(dev_t dev) {
    uint32_t maj = dev_major(dev);
    return maj < NCHRDEV ? &cdevsw[maj] : nullptr;
}
const block_device_switch* bdev_of(dev_t dev) {
    uint32_t maj = dev_major(dev);
    return maj < NBLKDEV ? &bdevsw[maj] : nullptr;
}

// The block size of block-device I/O: the file system's block of an FFS partition when the
// driver answers DIOCGPART, else BLKDEV_IOSIZE. A label whose block would not fit a buffer
// or is no whole number of sectors keeps the default.
int32_t spec_blocksize(const block_device_switch* bd, dev_t dev) {
    partinfo dpart{};
    if (bd->d_ioctl(dev, DIOCGPART, &dpart, FREAD, curproc) != 0 || dpart.part == nullptr)
        return BLKDEV_IOSIZE;
    const partition* pp = dpart.part;
    if (pp->p_fstype != FS_FFS || pp->p_frag == 0 || pp->p_fsize == 0) return BLKDEV_IOSIZE;
    uint64_t bsize = uint64_t(pp->p_frag) * pp->p_fsize;
    if (bsize > uint64_t(SPEC_MAXBSIZE) || bsize % DEV_BSIZE != 0) return BLKDEV_IOSIZE;
    return static_cast<int32_t>(bsize);
}

// The next piece of a block-device transfer: the device block holding the uio's offset, the
// offset in it and the bytes of it the transfer covers. False when the block number would
// not fit a daddr_t.
struct block_piece {
    daddr_t bn;
    int32_t on;
    int32_t n;
};
bool spec_next_piece(const uio* uio, int32_t bsize, block_piece* piece) {
    int64_t bn = (uio->uio_offset / bsize) * (bsize / int32_t(DEV_BSIZE));
    if (bn > INT32_MAX) return false;
    piece->bn = static_cast<daddr_t>(bn);
    piece->on = static_cast<int32_t>(uio->uio_offset % bsize);
    piece->n = bsize - piece->on;
    if (uint32_t(piece->n) > uio->uio_resid) piece->n = static_cast<int32_t>(uio->uio_resid);
    return true;
}

// A character device's read or write, with the vnode unlocked around the driver (which may
// sleep for a long time) and locked again as the caller held it.
int spec_chr_transfer(vnode* vp, uio* uio, int ioflag, bool write) {
    dev_t dev = vp->v_rdev();
    const char_device_switch* cd = cdev_of(dev);
    if (cd == nullptr) return ENXIO;
    (void)VOP_UNLOCK(vp, 0);
    int error = write ? cd->d_write(dev, uio, ioflag) : cd->d_read(dev, uio, ioflag);
    (void)vn_lock(vp, (write ? LK_EXCLUSIVE : LK_SHARED) | LK_RETRY);
    return error;
}
}  // namespace

int spec_lookup(void* v) {
    *static_cast<vop_lookup_args*>(v)->a_vpp = nullptr;
    return ENOTDIR;
}

int spec_open(void* v) {
    auto* a = static_cast<vop_open_args*>(v);
    vnode* vp = a->a_vp;
    if (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_NODEV)) return ENXIO;
    dev_t dev = vp->v_rdev();
    bool user_write = (a->a_mode & FWRITE) && a->a_cred != FSCRED;
    switch (vp->v_type) {
    case VCHR: {
        const char_device_switch* cd = cdev_of(dev);
        if (cd == nullptr) return ENXIO;
        if (user_write) {
            if (securelevel >= 2 && cd->d_type == D_DISK) return EPERM;
            if (securelevel >= 1) {
                // The raw device of a mounted disk would write under the file system.
                vnode* bvp;
                dev_t blkdev = dev_chr_to_blk(dev);
                if (blkdev != NODEV && vfinddev(blkdev, VBLK, &bvp))
                    if (int error = vfs_mountedon(bvp); error != 0) return error;
                if (dev_is_kmem(dev)) return EPERM;
            }
        }
        if (cd->d_type == D_TTY) vp->v_flag |= VISTTY;
        (void)VOP_UNLOCK(vp, 0);
        int error = cd->d_open(dev, a->a_mode, S_IFCHR, a->a_p);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        return error;
    }
    case VBLK: {
        const block_device_switch* bd = bdev_of(dev);
        if (bd == nullptr) return ENXIO;
        if (user_write && securelevel >= 2 && bd->d_type == D_DISK) return EPERM;
        if (int error = vfs_mountedon(vp); error != 0) return error;
        if (int error = bd->d_open(dev, a->a_mode, S_IFBLK, a->a_p); error != 0) return error;
        partinfo dpart{};
        if (bd->d_ioctl(dev, DIOCGPART, &dpart, FREAD, curproc) == 0 && dpart.disklab != nullptr &&
            dpart.part != nullptr)
            vp->v_size = int64_t(dpart.disklab->d_secsize) * dpart.part->p_size;
        return 0;
    }
    default:
        return 0;
    }
}

int spec_read(void* v) {
    auto* a = static_cast<vop_read_args*>(v);
    vnode* vp = a->a_vp;
    uio* uio = a->a_uio;
    if (uio->uio_resid == 0) return 0;
    dev_t dev = vp->v_rdev();
    switch (vp->v_type) {
    case VCHR:
        return spec_chr_transfer(vp, uio, a->a_ioflag, false);
    case VBLK: {
        const block_device_switch* bd = bdev_of(dev);
        if (bd == nullptr) return ENXIO;
        if (uio->uio_offset < 0) return EINVAL;
        int32_t bsize = spec_blocksize(bd, dev);
        int error;
        block_piece pc;
        do {
            if (!spec_next_piece(uio, bsize, &pc)) return 0;   // beyond any device: nothing
            buf* bp;
            error = bread(vp, pc.bn, bsize, nullptr, &bp);
            if (error != 0) {
                brelse(bp);
                return error;
            }
            // A block cut short at the device's end holds only bsize - b_resid bytes: what
            // lies past them from `on` on was never read.
            int32_t valid = bsize - bp->b_resid - pc.on;
            if (pc.n > valid) pc.n = valid > 0 ? valid : 0;
            error = uio_move(bp->b_data + pc.on, pc.n, uio);
            brelse(bp);
        } while (error == 0 && uio->uio_resid > 0 && pc.n != 0);
        return error;
    }
    default:
        panic("spec_read type");
        return EINVAL;
    }
}

int spec_write(void* v) {
    auto* a = static_cast<vop_write_args*>(v);
    vnode* vp = a->a_vp;
    uio* uio = a->a_uio;
    dev_t dev = vp->v_rdev();
    switch (vp->v_type) {
    case VCHR:
        return spec_chr_transfer(vp, uio, a->a_ioflag, true);
    case VBLK: {
        const block_device_switch* bd = bdev_of(dev);
        if (bd == nullptr) return ENXIO;
        if (uio->uio_resid == 0) return 0;
        if (uio->uio_offset < 0) return EINVAL;
        int32_t bsize = spec_blocksize(bd, dev);
        int error = 0;
        block_piece pc;
        do {
            if (!spec_next_piece(uio, bsize, &pc)) return EINVAL;
            buf* bp;
            if (pc.n == bsize) {
                // Every byte is replaced: nothing to read first.
                bp = getblk(vp, pc.bn, bsize, 0, 0);
            } else if ((error = bread(vp, pc.bn, bsize, nullptr, &bp)) != 0) {
                brelse(bp);
                return error;
            }
            if ((error = uio_move(bp->b_data + pc.on, pc.n, uio)) != 0) {
                // A buffer with valid contents keeps the bytes already taken (the caller's
                // residual counts only those); one never filled goes back unused.
                if (bp->b_flags & (B_DONE | B_DELWRI))
                    bdwrite(bp);
                else
                    brelse(bp);
                return error;
            }
            if (pc.n + pc.on == bsize)
                bawrite(bp);
            else
                bdwrite(bp);
            if (bp->b_flags & B_ERROR) error = bp->b_error;
        } while (error == 0 && uio->uio_resid > 0);
        return error;
    }
    default:
        panic("spec_write type");
        return EINVAL;
    }
}

int spec_ioctl(void* v) {
    auto* a = static_cast<vop_ioctl_args*>(v);
    vnode* vp = a->a_vp;
    dev_t dev = vp->v_rdev();
    switch (vp->v_type) {
    case VCHR: {
        const char_device_switch* cd = cdev_of(dev);
        if (cd == nullptr) return ENXIO;
        return cd->d_ioctl(dev, a->a_command, a->a_data, a->a_fflag, a->a_p);
    }
    case VBLK: {
        const block_device_switch* bd = bdev_of(dev);
        if (bd == nullptr) return ENXIO;
        if (a->a_command == 0 && reinterpret_cast<uintptr_t>(a->a_data) == B_TAPE)
            return bd->d_type == D_TAPE ? 0 : 1;
        return bd->d_ioctl(dev, a->a_command, a->a_data, a->a_fflag, a->a_p);
    }
    default:
        panic("spec_ioctl");
        return ENOTTY;
    }
}

int spec_poll(void* v) {
    auto* a = static_cast<vop_poll_args*>(v);
    vnode* vp = a->a_vp;
    if (vp->v_type == VCHR) {
        if (const char_device_switch* cd = cdev_of(vp->v_rdev()))
            return cd->d_poll(vp->v_rdev(), a->a_events, a->a_p);
    }
    return genfs_poll(v);
}

int spec_fsync(void* v) {
    auto* a = static_cast<vop_fsync_args*>(v);
    if (a->a_vp->v_type == VBLK) vflushbuf(a->a_vp, a->a_flags & FSYNC_WAIT);
    return 0;
}

// Any context the buffer cache calls it from. Writes with dependencies would be announced to
// the buffer-dependency table first; this system keeps none.
int spec_strategy(void* v) {
    buf* bp = static_cast<vop_strategy_args*>(v)->a_bp;
    const block_device_switch* bd = bdev_of(bp->b_dev);
    if (bd == nullptr) {
        bp->b_error = ENXIO;
        bp->b_flags |= B_ERROR;
        biodone(bp);
        return 0;
    }
    bd->d_strategy(bp);
    return 0;
}

int spec_inactive(void* v) {
    (void)VOP_UNLOCK(static_cast<vop_inactive_args*>(v)->a_vp, 0);
    return 0;
}

int spec_bmap(void* v) {
    auto* a = static_cast<vop_bmap_args*>(v);
    if (a->a_vpp != nullptr) *a->a_vpp = a->a_vp;
    if (a->a_bnp != nullptr) *a->a_bnp = a->a_bn;
    if (a->a_runp != nullptr) *a->a_runp = SPEC_MAXBSIZE / int32_t(DEV_BSIZE) - 1;
    return 0;
}

int spec_close(void* v) {
    auto* a = static_cast<vop_close_args*>(v);
    vnode* vp = a->a_vp;
    dev_t dev = vp->v_rdev();
    int count = vcount(vp);
    bool cleaning = (vp->v_flag & VXLOCK) != 0;
    int mode;
    int (*close)(dev_t, int, int, proc*);
    switch (vp->v_type) {
    case VCHR: {
        const char_device_switch* cd = cdev_of(dev);
        if (cd == nullptr) return ENXIO;
        // The session's own reference does not keep its terminal open.
        proc* p = a->a_p;
        if (count == 2 && p != nullptr && p->p_pgrp != nullptr &&
            p->p_pgrp->pg_session->s_ttyvp == vp) {
            p->p_pgrp->pg_session->s_ttyvp = nullptr;
            vrele(vp);
            count = 1;
        }
        mode = S_IFCHR;
        close = cd->d_close;
        break;
    }
    case VBLK: {
        const block_device_switch* bd = bdev_of(dev);
        if (bd == nullptr) return ENXIO;
        // Whatever is cached for the device goes to it before it may close.
        if (int error = vinvalbuf(vp, V_SAVE, a->a_cred, a->a_p, 0, 0); error != 0) return error;
        mode = S_IFBLK;
        close = bd->d_close;
        break;
    }
    default:
        panic("spec_close: not special");
        return EBADF;
    }
    if (count > 1 && !cleaning) return 0;  // other users remain
    int flags = a->a_fflag;
    if (cleaning) flags |= FNONBLOCK;
    bool unlock = (flags & FNONBLOCK) == 0;
    if (unlock) (void)VOP_UNLOCK(vp, 0);
    int error = close(dev, flags, mode, a->a_p);
    if (unlock) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    return error;
}

int spec_print(void* v) {
    vnode* vp = static_cast<vop_print_args*>(v)->a_vp;
    printf("tag VT_NON, dev %d, %d\n", static_cast<int>(dev_major(vp->v_rdev())),
           static_cast<int>(dev_minor(vp->v_rdev())));
    return 0;
}

int spec_pathconf(void* v) {
    auto* a = static_cast<vop_pathconf_args*>(v);
    switch (a->a_name) {
    case 1: *a->a_retval = 32767; return 0;        // link max
    case 2:                                         // max canon
    case 3: *a->a_retval = 255; return 0;           // max input
    case 6: *a->a_retval = 512; return 0;           // pipe buffer
    case 7: *a->a_retval = 1; return 0;             // chown restricted
    case 9: *a->a_retval = 255; return 0;           // disable character
    case 10: *a->a_retval = 1; return 0;            // synchronous I/O
    default: return EINVAL;
    }
}

int spec_advlock(void* v) {
    auto* a = static_cast<vop_advlock_args*>(v);
    return lf_advlock(a, &a->a_vp->v_specinfo()->si_lockf, 0);
}

namespace {
constinit const vnodeopv_entry_desc spec_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, spec_lookup},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, spec_open},
    {&vop_close_desc, spec_close},
    {&vop_access_desc, genfs_ebadf},
    {&vop_getattr_desc, genfs_ebadf},
    {&vop_setattr_desc, genfs_ebadf},
    {&vop_read_desc, spec_read},
    {&vop_write_desc, spec_write},
    {&vop_lease_desc, genfs_nullop},
    {&vop_ioctl_desc, spec_ioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, spec_poll},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_mmap},
    {&vop_fsync_desc, spec_fsync},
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
    {&vop_inactive_desc, spec_inactive},
    {&vop_reclaim_desc, genfs_nullop},
    {&vop_lock_desc, genfs_nolock},
    {&vop_unlock_desc, genfs_nounlock},
    {&vop_bmap_desc, spec_bmap},
    {&vop_strategy_desc, spec_strategy},
    {&vop_print_desc, spec_print},
    {&vop_islocked_desc, genfs_noislocked},
    {&vop_pathconf_desc, spec_pathconf},
    {&vop_advlock_desc, spec_advlock},
    {&vop_blkatoff_desc, genfs_badop},
    {&vop_valloc_desc, genfs_badop},
    {&vop_vfree_desc, genfs_badop},
    {&vop_truncate_desc, genfs_nullop},
    {&vop_update_desc, genfs_nullop},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {nullptr, nullptr},
};
}  // namespace

constinit const vnodeopv_desc spec_vnodeop_opv_desc = {&spec_vnodeop_p, spec_vnodeop_entries};
