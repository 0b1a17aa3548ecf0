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

// Reads and checks the superblock and summary of the device, sets up the mount. The mount's
// MNT_RDONLY flag chooses a read-only or read-write mount. 0 or an error: 16 the device is
// mounted or in use, 22 a bad superblock or summary or a partition shorter than the file
// system, 30 a read-write mount of the old rotational-table format.
[[nodiscard]] int ffs_mountfs(vnode* devvp, mount* mp, proc* p);
// Re-reads the superblock and summary of a read-only mount (22 for a read-write one). A
// superblock that fails the checks or whose sizes (superblock, groups, summary, cluster
// summaries, table format) changed is refused with 5 and the mount keeps the old one.
// The mount's in-core inodes are not re-read yet.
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
