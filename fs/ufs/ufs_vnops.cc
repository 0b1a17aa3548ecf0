// The UFS vnode operations other than data transfer and directory search: making files,
// device nodes and symbolic links, open and close, access checks, attributes, reading
// directories and links, the block strategy, printing, path limits, advisory locks, the
// time-stamping wrappers of device nodes and FIFOs, and the set-up of a new inode's vnode.
//
// Rules:
// - Each routine takes the argument block of its slot; callers hold the vnode locks the
//   operation's descriptor requires. ufs_makeinode takes a locked directory and returns
//   with it released and the new vnode locked.
// - Process context: everything here may sleep except ufs_strategy's hand-over, which only
//   queues the transfer.
// - Attribute changes check every argument before changing anything.
#include "fs/ufs/ufs_extern.h"

#include "core/cred.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/time.h"
#include "core/uio.h"
#include "fs/fifofs/fifo.h"
#include "fs/ufs/inode.h"
#include "fs/ufs/ufsmount.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/lockf.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/special_layers.h"
#include "fs/vfs/vnode.h"
#include "ufs/dir.h"
#include "vm/uvm_vnode.h"

namespace {
constexpr uint32_t immutable_flags = UF_IMMUTABLE | SF_IMMUTABLE;
constexpr uint32_t append_flags = UF_APPEND | SF_APPEND;
constexpr uint32_t system_flags = 0xffff0000u;
constexpr int FWRITE = 0x2, O_APPEND = 0x8;

bool superuser(const cred* cr) { return cr->cr_uid == 0; }

// Time stamps of a vnode that others still use.
void stamp_if_shared(vnode* vp) {
    if (vp->v_usecount() > 1) ufs_itimes(VTOI(vp), nullptr, nullptr);
}

int ufs_chmod(vnode* vp, uint32_t mode, cred* cr) {
    inode* ip = VTOI(vp);
    if (cr->cr_uid != ip->i_din.di_uid && !superuser(cr)) return EPERM;
    if (!superuser(cr)) {
        if (vp->v_type != VDIR && (mode & ISVTX)) return EFTYPE;
        if (!cred_group_member(ip->i_din.di_gid, cr) && (mode & ISGID)) return EPERM;
    }
    ip->i_din.di_mode = uint16_t((ip->i_din.di_mode & ~0xfffu) | (mode & 0xfffu));
    ip->i_flag |= IN_CHANGE;
    return 0;
}

int ufs_chown(vnode* vp, uid_t uid, gid_t gid, cred* cr) {
    inode* ip = VTOI(vp);
    if (uid == uid_t(VNOVAL)) uid = ip->i_din.di_uid;
    if (gid == gid_t(VNOVAL)) gid = ip->i_din.di_gid;
    // The owner may give the file to one of his own groups, nothing else.
    if ((cr->cr_uid != ip->i_din.di_uid || uid != ip->i_din.di_uid ||
         (gid != ip->i_din.di_gid && !cred_group_member(gid, cr))) &&
        !superuser(cr))
        return EPERM;
    ip->i_din.di_uid = uid;
    ip->i_din.di_gid = gid;
    ip->i_flag |= IN_CHANGE;
    return 0;
}

bool read_only(const vnode* vp) { return vp->v_mount->mnt_flag & MNT_RDONLY; }
bool holds_file_data(const vnode* vp) { return vp->v_type == VREG || vp->v_type == VLNK; }

}  // namespace

int ufs_makeinode(int mode, vnode* dvp, vnode** vpp, componentname* cnp) {
    assert_may_sleep();
    inode* pdir = VTOI(dvp);
    *vpp = nullptr;
    if ((mode & IFMT) == 0) mode |= IFREG;
    vnode* tvp = nullptr;
    if (int error = VOP_VALLOC(dvp, mode, cnp->cn_cred, &tvp); error != 0) {
        pnbuf_put(cnp->cn_pnbuf);
        vput(dvp);
        return error;
    }
    inode* ip = VTOI(tvp);
    ip->i_din.di_gid = pdir->i_din.di_gid;
    ip->i_din.di_uid = cnp->cn_cred->cr_uid;
    ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    ip->i_din.di_mode = uint16_t(mode);
    tvp->v_type = ufs_iftovt(uint32_t(mode));
    ip->i_effnlink = 1;
    ip->i_din.di_nlink = 1;
    if ((ip->i_din.di_mode & ISGID) && !cred_group_member(ip->i_din.di_gid, cnp->cn_cred) &&
        !superuser(cnp->cn_cred))
        ip->i_din.di_mode &= uint16_t(~ISGID);
    if (cnp->cn_flags & ISWHITEOUT) ip->i_din.di_flags |= UF_OPAQUE;

    // The inode reaches the disk before the name that leads to it.
    int error = VOP_UPDATE(tvp, nullptr, nullptr, UPDATE_DIROP);
    if (error == 0) {
        direct newdir;
        ufs_makedirentry(ip, cnp, &newdir);
        error = ufs_direnter(dvp, tvp, &newdir, cnp, nullptr);
    }
    if (error == 0) {
        if (!(cnp->cn_flags & SAVESTART)) pnbuf_put(cnp->cn_pnbuf);
        vput(dvp);
        *vpp = tvp;
        return 0;
    }
    pnbuf_put(cnp->cn_pnbuf);
    vput(dvp);
    // No name leads to the inode: inactivation frees it.
    ip->i_effnlink = 0;
    ip->i_din.di_nlink = 0;
    ip->i_flag |= IN_CHANGE;
    tvp->v_type = VNON;
    vput(tvp);
    return error;
}

// Process context; may sleep.
int ufs_create(void* v) {
    auto* a = static_cast<vop_create_args*>(v);
    return ufs_makeinode(int(ufs_vttoif(a->a_vap->va_type) | (a->a_vap->va_mode & 0xfffu)),
                         a->a_dvp, a->a_vpp, a->a_cnp);
}

// Process context; may sleep.
int ufs_mknod(void* v) {
    auto* a = static_cast<vop_mknod_args*>(v);
    vattr* vap = a->a_vap;
    vnode** vpp = a->a_vpp;
    int error = ufs_makeinode(int(ufs_vttoif(vap->va_type) | (vap->va_mode & 0xfffu)), a->a_dvp,
                              vpp, a->a_cnp);
    if (error != 0) return error;
    inode* ip = VTOI(*vpp);
    mount* mp = (*vpp)->v_mount;
    const ino_t ino = ip->i_number;
    ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    if (vap->va_rdev != dev_t(VNOVAL)) ip->i_din.di_db[0] = int32_t(vap->va_rdev);
    // The vnode is thrown away and made again, so that it is set up as a device alias.
    vput(*vpp);
    (*vpp)->v_type = VNON;
    vgone(*vpp);
    error = mp->mnt_op->vfs_vget(mp, ino, vpp);
    if (error != 0) *vpp = nullptr;
    return error;
}

int ufs_open(void* v) {
    auto* a = static_cast<vop_open_args*>(v);
    if ((VTOI(a->a_vp)->i_din.di_flags & append_flags) && (a->a_mode & (FWRITE | O_APPEND)) == FWRITE)
        return EPERM;
    return 0;
}

int ufs_close(void* v) {
    stamp_if_shared(static_cast<vop_close_args*>(v)->a_vp);
    return 0;
}

int ufs_access(void* v) {
    auto* a = static_cast<vop_access_args*>(v);
    vnode* vp = a->a_vp;
    inode* ip = VTOI(vp);
    if (a->a_mode & VWRITE) {
        // Device nodes and FIFOs stay writable: their data is not on the file system.
        if ((vp->v_type == VDIR || holds_file_data(vp)) && read_only(vp)) return EROFS;
        if (ip->i_din.di_flags & immutable_flags) return EPERM;
    }
    return vaccess(vp->v_type, ip->i_din.di_mode & 0xfffu, ip->i_din.di_uid, ip->i_din.di_gid,
                   a->a_mode, a->a_cred);
}

int ufs_getattr(void* v) {
    auto* a = static_cast<vop_getattr_args*>(v);
    vnode* vp = a->a_vp;
    inode* ip = VTOI(vp);
    vattr* vap = a->a_vap;
    ufs_itimes(ip, nullptr, nullptr);
    const dinode& d = ip->i_din;
    vap->va_fsid = int32_t(ip->i_dev);
    vap->va_fileid = ip->i_number;
    vap->va_mode = d.di_mode & 0xfffu;
    vap->va_nlink = nlink_t(ip->i_effnlink);
    vap->va_uid = d.di_uid;
    vap->va_gid = d.di_gid;
    vap->va_rdev = dev_t(d.di_db[0]);
    vap->va_size = uint64_t(vp->v_size);
    vap->va_atime = {d.di_atime, d.di_atimensec};
    vap->va_mtime = {d.di_mtime, d.di_mtimensec};
    vap->va_ctime = {d.di_ctime, d.di_ctimensec};
    vap->va_flags = d.di_flags;
    vap->va_gen = uint32_t(d.di_gen);
    if (vp->v_type == VBLK)
        vap->va_blocksize = 2048;
    else if (vp->v_type == VCHR)
        vap->va_blocksize = 65536;
    else
        vap->va_blocksize = vp->v_mount->mnt_stat.f_iosize;
    vap->va_bytes = uint64_t(uint32_t(d.di_blocks)) * 512;
    vap->va_type = vp->v_type;
    vap->va_filerev = ip->i_modrev;
    return 0;
}

// Process context; may sleep (truncation, the inode's block).
int ufs_setattr(void* v) {
    auto* a = static_cast<vop_setattr_args*>(v);
    vnode* vp = a->a_vp;
    inode* ip = VTOI(vp);
    vattr* vap = a->a_vap;
    cred* cr = a->a_cred;
    if (vap->va_type != VNON || vap->va_nlink != nlink_t(VNOVAL) ||
        vap->va_fsid != int32_t(VNOVAL) || vap->va_fileid != VNOVAL ||
        vap->va_blocksize != int32_t(VNOVAL) || vap->va_rdev != dev_t(VNOVAL) ||
        vap->va_bytes != uint64_t(int64_t(-1)) || vap->va_gen != VNOVAL)
        return EINVAL;
    if (vap->va_flags != VNOVAL) {
        if (read_only(vp)) return EROFS;
        if (cr->cr_uid != ip->i_din.di_uid && !superuser(cr)) return EPERM;
        if (superuser(cr)) {
            if ((ip->i_din.di_flags & (SF_IMMUTABLE | SF_APPEND)) && securelevel > 0) return EPERM;
            ip->i_din.di_flags = vap->va_flags;
        } else {
            if ((ip->i_din.di_flags & (system_flags | SF_IMMUTABLE | SF_APPEND)) ||
                (vap->va_flags & ~0xffffu))
                return EPERM;
            ip->i_din.di_flags = (ip->i_din.di_flags & ~0xffffu) | (vap->va_flags & 0xffffu);
        }
        ip->i_flag |= IN_CHANGE;
        if (vap->va_flags & (immutable_flags | append_flags)) return 0;
    }
    if (ip->i_din.di_flags & (immutable_flags | append_flags)) return EPERM;
    if (vap->va_uid != uid_t(VNOVAL) || vap->va_gid != gid_t(VNOVAL)) {
        if (read_only(vp)) return EROFS;
        if (int e = ufs_chown(vp, vap->va_uid, vap->va_gid, cr); e != 0) return e;
    }
    // Only files and links have a size to change: a size given to a socket, FIFO or device
    // node is ignored (truncating a socket's node would give it blocks and pages no write
    // could ever place).
    if (vap->va_size != uint64_t(int64_t(-1)) && vp->v_type == VDIR) return EISDIR;
    if (vap->va_size != uint64_t(int64_t(-1)) && holds_file_data(vp)) {
        if (read_only(vp)) return EROFS;
        if (int e = VOP_TRUNCATE(vp, off_t(vap->va_size), 0, cr, curproc); e != 0) return e;
    }
    const bool atime_given = vap->va_atime.tv_sec != int32_t(VNOVAL);
    const bool mtime_given = vap->va_mtime.tv_sec != int32_t(VNOVAL);
    if (atime_given || mtime_given) {
        if (read_only(vp)) return EROFS;
        if (cr->cr_uid != ip->i_din.di_uid && !superuser(cr) &&
            (!(vap->va_vaflags & VA_UTIMES_NULL) || VOP_ACCESS(vp, VWRITE, cr, curproc) != 0))
            return EPERM;
        if (atime_given && !(vp->v_mount->mnt_flag & MNT_NOATIME)) ip->i_flag |= IN_ACCESS;
        if (mtime_given) ip->i_flag |= IN_CHANGE | IN_UPDATE;
        if (int e = VOP_UPDATE(vp, &vap->va_atime, &vap->va_mtime, 0); e != 0) return e;
    }
    if (vap->va_mode != mode_t(VNOVAL)) {
        if (read_only(vp)) return EROFS;
        return ufs_chmod(vp, vap->va_mode, cr);
    }
    return 0;
}

// Process context; may sleep.
int ufs_readdir(void* v) {
    auto* a = static_cast<vop_readdir_args*>(v);
    vnode* vp = a->a_vp;
    uio* uio = a->a_uio;
    const uint32_t count =
        uio->uio_resid - uint32_t((uint64_t(uio->uio_offset) + uio->uio_resid) & (DIRBLKSIZ - 1));
    if (count == 0 || count > uio->uio_resid) return EINVAL;
    const uint32_t lost = uio->uio_resid - count;
    uio->uio_resid = count;
    const off_t start = uio->uio_offset;
    iovec* first_iov = uio->uio_iov;
    char* first_base = static_cast<char*>(first_iov->iov_base);
    int error = 0;
    if (vp->v_mount->mnt_maxsymlinklen > 0) {
        error = VOP_READ(vp, uio, 0, a->a_cred);
    } else {
        // Old format: the name length sits at byte 6; the callers expect it at byte 7.
        char* tmp = static_cast<char*>(malloc(count, M_TEMP, 0));
        iovec aiov = {tmp, count};
        struct uio auio = {&aiov, 1, uio->uio_offset, count, UIO_SYSSPACE, UIO_READ, nullptr};
        error = VOP_READ(vp, &auio, 0, a->a_cred);
        if (error == 0) {
            const uint32_t got = count - auio.uio_resid;
            for (uint32_t at = 0; at + 8 <= got;) {
                auto* dp = reinterpret_cast<direct*>(tmp + at);
                if (dp->d_reclen == 0) {
                    error = EIO;
                    break;
                }
                const uint8_t t = dp->d_namlen;
                dp->d_namlen = dp->d_type;
                dp->d_type = t;
                at += dp->d_reclen;
            }
            if (error == 0) error = uio_move(tmp, int32_t(got), uio);
        }
        free(tmp, M_TEMP);
    }
    if (error == 0 && a->a_ncookies != nullptr) {
        if (uio->uio_segflg != UIO_SYSSPACE || uio->uio_iovcnt != 1 || uio->uio_iov != first_iov)
            panic("ufs_readdir: lost in space");
        const char* base = first_base;
        const char* end = base + (uio->uio_offset - start);
        int n = 0;
        const char* p = base;
        while (p + 8 <= end) {
            const auto* dp = reinterpret_cast<const direct*>(p);
            if (dp->d_reclen == 0 || p + dp->d_reclen > end) break;
            p += dp->d_reclen;
            ++n;
        }
        // Only whole entries are handed out: the offset goes back to the last one's end.
        uio->uio_resid += uint32_t(end - p);
        uio->uio_iov->iov_len += size_t(end - p);
        uio->uio_iov->iov_base = const_cast<char*>(p);
        uio->uio_offset = start + (p - base);
        auto* cookies = static_cast<off_t*>(malloc(uint32_t(n > 0 ? n : 1) * sizeof(off_t), M_TEMP, 0));
        *a->a_ncookies = n;
        *a->a_cookies = cookies;
        off_t off = start;
        for (const char* q = base; q < p;) {
            const auto* dp = reinterpret_cast<const direct*>(q);
            off += dp->d_reclen;
            q += dp->d_reclen;
            *cookies++ = off;
        }
    }
    uio->uio_resid += lost;
    if (a->a_eofflag != nullptr)
        *a->a_eofflag = int64_t(VTOI(vp)->i_din.di_size) <= uio->uio_offset;
    return error;
}

// Process context; may sleep.
int ufs_readlink(void* v) {
    auto* a = static_cast<vop_readlink_args*>(v);
    vnode* vp = a->a_vp;
    inode* ip = VTOI(vp);
    if (di_isshortlink(ip->i_din, vp->v_mount->mnt_maxsymlinklen)) {
        // The target never reaches past the address area, whatever the size claims.
        uint64_t n = ip->i_din.di_size;
        if (n > MAXSYMLINKLEN) n = MAXSYMLINKLEN;
        (void)uio_move(di_shortlink(ip->i_din), int32_t(n), a->a_uio);
        return 0;
    }
    return VOP_READ(vp, a->a_uio, 0, a->a_cred);
}

// Process context; may sleep.
int ufs_symlink(void* v) {
    auto* a = static_cast<vop_symlink_args*>(v);
    vnode** vpp = a->a_vpp;
    int error = ufs_makeinode(int(IFLNK | (a->a_vap->va_mode & 0xfffu)), a->a_dvp, vpp, a->a_cnp);
    if (error != 0) return error;
    vnode* vp = *vpp;
    inode* ip = VTOI(vp);
    const size_t len = strlen(a->a_target);
    // The address area holds MAXSYMLINKLEN bytes, whatever the superblock claims.
    if (len < size_t(vp->v_mount->mnt_maxsymlinklen) && len < MAXSYMLINKLEN) {
        memcpy(di_shortlink(ip->i_din), a->a_target, len);
        ip->i_din.di_size = len;
        uvm_vnp_setsize(vp, int64_t(len));
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
    } else {
        error = vn_rdwr(UIO_WRITE, vp, a->a_target, uint32_t(len), 0, UIO_SYSSPACE, IO_NODELOCKED,
                        a->a_cnp->cn_cred, nullptr, nullptr);
    }
    if (error != 0) {
        vput(vp);
        *vpp = nullptr;
    }
    return error;
}

// May be called at any level; the device's queueing never sleeps.
int ufs_strategy(void* v) {
    auto* a = static_cast<vop_strategy_args*>(v);
    buf* bp = a->a_bp;
    vnode* vp = bp->b_vp;
    if (vp->v_type == VBLK || vp->v_type == VCHR) panic("ufs_strategy: spec");
    inode* ip = VTOI(vp);
    if (bp->b_blkno == bp->b_lblkno) {
        if (int error = VOP_BMAP(vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr); error != 0) {
            bp->b_error = error;
            bp->b_flags |= B_ERROR;
            biodone(bp);
            return error;
        }
        if (bp->b_blkno == -1) memset(bp->b_data, 0, size_t(bp->b_bcount));
    }
    if (bp->b_blkno < 0) {
        biodone(bp);
        return 0;
    }
    bp->b_dev = ip->i_dev;
    return vop_call(ip->i_devvp, *a);
}

int ufs_print(void* v) {
    vnode* vp = static_cast<vop_print_args*>(v)->a_vp;
    const inode* ip = VTOI(vp);
    printf("tag VT_UFS, ino %d, on dev %d, %d", int(ip->i_number), int(dev_major(ip->i_dev)),
           int(dev_minor(ip->i_dev)));
    printf(" flags 0x%x, effnlink %d, nlink %d\n", unsigned(ip->i_flag), int(ip->i_effnlink),
           int(ip->i_din.di_nlink));
    printf("\tmode 0%o, owner %d, group %d, size %qd", unsigned(ip->i_din.di_mode),
           int(ip->i_din.di_uid), int(ip->i_din.di_gid), int64_t(ip->i_din.di_size));
    if (vp->v_type == VFIFO) fifo_printinfo(vp);
    lockmgr_printinfo(vp->v_vnlock);
    printf("\n");
    return 0;
}

int ufs_pathconf(void* v) {
    auto* a = static_cast<vop_pathconf_args*>(v);
    switch (a->a_name) {
    case 1: *a->a_retval = 32767; return 0;        // links
    case 4: *a->a_retval = 255; return 0;          // name
    case 5: *a->a_retval = 1024; return 0;         // path
    case 6: *a->a_retval = 512; return 0;          // pipe buffer
    case 7: *a->a_retval = 1; return 0;            // ownership change restricted
    case 8: *a->a_retval = 1; return 0;            // no truncation
    case 10: *a->a_retval = 1; return 0;           // synchronous I/O
    case 11: *a->a_retval = 42; return 0;          // file-size bits
    default: return EINVAL;
    }
}

int ufs_advlock(void* v) {
    auto* a = static_cast<vop_advlock_args*>(v);
    inode* ip = VTOI(a->a_vp);
    return lf_advlock(a, reinterpret_cast<lockf**>(&ip->i_lockf), int64_t(ip->i_din.di_size));
}

int ufsspec_read(void* v) {
    vnode* vp = static_cast<vop_read_args*>(v)->a_vp;
    if (vp->v_mount == nullptr || !(vp->v_mount->mnt_flag & MNT_NODEVMTIME))
        VTOI(vp)->i_flag |= IN_ACCESS;
    return spec_read(v);
}

int ufsspec_write(void* v) {
    vnode* vp = static_cast<vop_write_args*>(v)->a_vp;
    if (vp->v_mount == nullptr || !(vp->v_mount->mnt_flag & MNT_NODEVMTIME))
        VTOI(vp)->i_flag |= IN_CHANGE | IN_UPDATE;
    return spec_write(v);
}

int ufsspec_close(void* v) {
    stamp_if_shared(static_cast<vop_close_args*>(v)->a_vp);
    return spec_close(v);
}

int ufsfifo_read(void* v) {
    VTOI(static_cast<vop_read_args*>(v)->a_vp)->i_flag |= IN_ACCESS;
    return fifo_read(v);
}

int ufsfifo_write(void* v) {
    VTOI(static_cast<vop_write_args*>(v)->a_vp)->i_flag |= IN_CHANGE | IN_UPDATE;
    return fifo_write(v);
}

int ufsfifo_close(void* v) {
    stamp_if_shared(static_cast<vop_close_args*>(v)->a_vp);
    return fifo_close(v);
}

// Process context; may sleep (checkalias, vgone).
void ufs_vinit(mount* mp, vop_t* specops, vop_t* fifoops, vnode** vpp) {
    vnode* vp = *vpp;
    inode* ip = VTOI(vp);
    vp->v_type = ufs_iftovt(ip->i_din.di_mode);
    switch (vp->v_type) {
    case VCHR:
    case VBLK:
        vp->v_op = specops;
        if (vnode* nvp = checkalias(vp, dev_t(ip->i_din.di_db[0]), mp); nvp != nullptr) {
            // An anonymous vnode of the device exists: the inode moves over to it.
            nvp->v_data = vp->v_data;
            vp->v_data = nullptr;
            vp->v_op = spec_vnodeop_p;
            (void)VOP_UNLOCK(vp, 0);
            vrele(vp);
            vgone(vp);
            (void)vn_lock(nvp, LK_EXCLUSIVE | LK_RETRY);
            vp = nvp;
            ip->i_vnode = vp;
        }
        break;
    case VFIFO:
        vp->v_op = fifoops;
        break;
    default:
        break;
    }
    if (ip->i_number == ROOTINO) vp->v_flag |= VROOT;
    ip->i_modrev = (uint64_t(uint32_t(mono_time.tv_sec)) << 32) + uint64_t(mono_time.tv_usec) * 4294;
    *vpp = vp;
}
