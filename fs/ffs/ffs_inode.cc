// Writing FFS in-core inodes back to their inode blocks, with the time stamps they owe.
//
// Rules:
// - Process context: the inode block is read through the device vnode and may sleep.
// - A read-only mount writes nothing and sets no times.
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/time.h"
#include "fs/ufs/inode.h"
#include "fs/ufs/ufsmount.h"
#include "fs/vfs/buf.h"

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
