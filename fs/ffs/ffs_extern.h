// FFS mount-level operations: mounting a device, unmounting, syncing and writing the
// superblock and cylinder-group summary.
//
// Rules:
// - Process context: every routine may sleep for the disk.
// - A superblock read from a disk is validated whole before anything uses it; a bad one
//   gives 22, never a panic.
#pragma once

#include "fs/ufs/ufsmount.h"
#include "fs/vfs/mount.h"

struct proc;
struct cred;
struct buf;
struct cg;
struct fid;
struct inode;
struct nameidata;
struct pool;
struct statfs;

// The mount request of the mount system call: the device path and the export request.
struct ufs_args {                          // 112 bytes
    const char* fspec;                     // user space
    int32_t export_flags;                  // the export request's flags; the rest unread
    uint8_t export_rest[104];
};
static_assert(size_is<ufs_args, 112>());

// The file handle of an FFS file: its inode and generation numbers.
struct ufid {                              // 12 bytes, inside a fid
    uint16_t ufid_len;                     // 12
    uint16_t ufid_pad;
    ino_t ufid_ino;
    int32_t ufid_gen;
};
static_assert(size_is<ufid, 12>());

extern vfsops ffs_vfsops;                  // "ffs"
extern pool ffs_inode_pool;                // "ffsinopl": in-core inode records
// The vectors of FFS files and directories, device nodes and FIFOs, and the list
// vfs_attach builds them from.
extern vop_t* ffs_vnodeop_p;
extern vop_t* ffs_specop_p;
extern vop_t* ffs_fifoop_p;
extern const vnodeopv_desc* const ffs_vnodeopv_descs[];

// Mounts the root device read-only as the root file system: 0, 19 (not a disk) or the
// mount's error.
[[nodiscard]] int ffs_mountroot();
// The mount call: a new mount, or with MNT_UPDATE a change of the read-only state, a reload
// (MNT_RELOAD) or an export change. `path` and `data` (a ufs_args) are in user space.
[[nodiscard]] int ffs_mount(mount* mp, const char* path, void* data, nameidata* ndp, proc* p);
// Fills the statistics record from the in-core superblock: 0.
int ffs_statfs(mount* mp, statfs* sbp, proc* p);
// The vnode of inode `ino`, referenced and locked: 0 or an error (22 for a number outside
// the file system, the read error of the inode block). No vnode on error.
[[nodiscard]] int ffs_vget(mount* mp, ino_t ino, vnode** vpp);
// 70 (stale) for an inode number outside the file system, a free inode or another
// generation; else ffs_vget's result.
[[nodiscard]] int ffs_fhtovp(mount* mp, fid* fhp, vnode** vpp);
int ffs_vptofh(vnode* vp, fid* fhp);
void ffs_init();                           // the inode pool and hash, counted
void ffs_reinit();
void ffs_done();

// Reads and checks the superblock and summary of the device, sets up the mount. The mount's
// MNT_RDONLY flag chooses a read-only or read-write mount. 0 or an error: 16 the device is
// mounted or in use, 22 a bad superblock or summary or a partition shorter than the file
// system, 30 a read-write mount of the old rotational-table format.
[[nodiscard]] int ffs_mountfs(vnode* devvp, mount* mp, proc* p);
// Re-reads the superblock, summary and every in-core inode of a read-only mount (22 for a
// read-write one). A superblock that fails the checks or whose sizes (superblock, groups,
// summary, cluster summaries, table format) changed is refused with 5 and the mount keeps
// the old one.
[[nodiscard]] int ffs_reload(mount* mp, cred* cr, proc* p);
// Flushes every vnode of the mount (force-close with MNT_FORCE) and the device.
[[nodiscard]] int ffs_flushfiles(mount* mp, int flags, proc* p);
[[nodiscard]] int ffs_unmount(mount* mp, int mntflags, proc* p);
// waitfor: MNT_WAIT, MNT_NOWAIT or MNT_LAZY.
[[nodiscard]] int ffs_sync(mount* mp, int waitfor, cred* cr, proc* p);
// Writes the superblock: bwrite (its error) for MNT_WAIT, else bawrite (0).
[[nodiscard]] int ffs_sbupdate(ufsmount* ump, int waitfor);
// Writes the superblock and the summary array.
[[nodiscard]] int ffs_cgupdate(ufsmount* ump, int waitfor);

extern int doforce;                        // 0: forced unmounts are treated as normal ones

// ---- Block and inode allocation (ffs_alloc.cc). Process context: every routine may sleep
// reading a cylinder group. Allocation fails with 28 and the "file system full" or "out of
// inodes" messages; an unreadable or unusable group is skipped.

// `size` bytes (whole fragments, at most a block) for logical block lbn near bpref; the
// first fragment in *bnp, di_blocks counted. A user other than the super-user gets 28 once
// free space is down to the fs_minfree reserve.
[[nodiscard]] int ffs_alloc(inode* ip, daddr_t lbn, daddr_t bpref, int size, cred* cr, daddr_t* bnp);
// Grows the last fragment run of a small file (direct block lbprev) from osize to nsize
// bytes, in place when the following fragments are free, else by moving it. With bpp the
// file's buffer of the old contents is read, grown and returned with the new bytes zeroed.
[[nodiscard]] int ffs_realloccg(inode* ip, daddr_t lbprev, daddr_t bpref, int osize, int nsize,
                                cred* cr, buf** bpp, daddr_t* blknop);
int ffs_reallocblks(void* args);           // vop_reallocblks: blocks are never rearranged (28)
// vop_valloc: a new inode near the parent (directories spread over groups), returned as a
// locked vnode through the mount's vget; 28, or the vget's error.
int ffs_valloc(void* args);
// vop_vfree: ffs_ifree of the arguments.
int ffs_vfree(void* args);
// Frees inode ino (mode says whether it was a directory): 0 or the group's read error.
[[nodiscard]] int ffs_ifree(vnode* pvp, ino_t ino, int mode);
// Frees `size` bytes (whole fragments inside one block) at fragment bno.
void ffs_blkfree(inode* ip, daddr_t bno, long size);
// Where the block at position indx of the address array bap (null: none laid out) should go.
daddr_t ffs_blkpref(inode* ip, daddr_t lbn, int indx, const int32_t* bap);
// The first inode of the group a new directory under pip should go to.
ino_t ffs_dirpref(inode* pip);
// Cluster bookkeeping for block blkno of the group: cnt +1 freed, -1 allocated.
void ffs_clusteracct(fs_superblock* fs, cg* cgp, int32_t blkno, int cnt);
// Logs "uid %d comm %s on %s: %s" at priority 3.
void ffs_fserr(fs_superblock* fs, uid_t uid, const char* msg);
extern int ffs_log_changeopt;              // nonzero: log changes of fs_optim

// ---- Block mapping with allocation (ffs_balloc.cc). Process context, vnode locked.

// Allocation flags of ffs_balloc.
enum : int {
    B_CLRBUF = 0x1,                        // the returned buffer holds the old contents or zeros
    B_SYNC = 0x2,                          // write new metadata synchronously
};
// vop_balloc: makes sure the block holding [offset, offset + size) (within one block)
// exists, allocating it and missing indirect blocks; with a_bpp, the block's buffer. A
// failure part-way frees everything the call allocated.
int ffs_balloc(void* args);
// The page cache's allocation: ffs_balloc block by block over [off, off + len), keeping
// the file size up to date between calls. 0 or the first error.
[[nodiscard]] int ffs_gop_alloc(vnode* vp, off_t off, off_t len, int flags, cred* cr);

// ---- File data (ffs_vnops.cc). Process context, vnode locked; each takes the argument
// block of its slot.
struct genfs_ops;
extern const genfs_ops ffs_genfsops;       // ffs_gop_size, ffs_gop_alloc, genfs_gop_write
// The allocated size of a file of `size` bytes: whole fragments while it stays within the
// direct blocks and does not shrink below its last block, else whole blocks.
void ffs_gop_size(vnode* vp, off_t size, off_t* eobp);
int ffs_read(void* v);
// A failed write truncates the file back to its old size and restores the uio.
int ffs_write(void* v);
int ffs_fsync(void* v);                    // the range, or everything when both offsets are 0
int ffs_full_fsync(void* v);
int ffs_getpages(void* v);
int ffs_putpages(void* v);
