// The UFS-level mount operations shared by the file systems built on the UFS inode (FFS and
// the memory file system), and the UFS routines other layers reach.
//
// Rules:
// - Process context: ufs_root and ufs_fhtovp sleep for the inode's block.
#pragma once

#include "core/types.h"
#include "fs/vfs/vnode_if.h"

struct cred;
struct mount;
struct proc;
struct ufid;
struct vnode;

int ufs_start(mount* mp, int flags, proc* p);                        // 0
// The root directory, referenced and locked; 22 when inode 2 is not a directory.
int ufs_root(mount* mp, vnode** vpp);
int ufs_quotactl(mount* mp, int cmds, uid_t uid, void* arg, proc* p);  // 45: no quotas
// No export lists are kept: every client is refused with 13.
int ufs_check_export(mount* mp, void* nam, int* extflagsp, cred** credanonp);
// The mount's vnode of the handle's inode: 70 (stale) when the inode is free or of another
// generation, else vfs_vget's result.
[[nodiscard]] int ufs_fhtovp(mount* mp, const ufid* ufhp, vnode** vpp);
void ufs_init();                           // the inode hash, counted
void ufs_reinit();
void ufs_done();

// ---- From the UFS vnode operations, declared for the FFS inode code.
// Gives a freshly read inode's vnode its type and vector (specops for devices, fifoops for
// FIFOs); may replace *vpp by an existing alias.
void ufs_vinit(mount* mp, vop_t* specops, vop_t* fifoops, vnode** vpp);
// vop_strategy of a file block: maps it to the device and passes it on.
int ufs_strategy(void* v);

// ---- From block mapping, declared for truncation.
// Allocates the blocks under [off, off + len) of the file: 0 or an error.
[[nodiscard]] int ufs_balloc_range(vnode* vp, off_t off, off_t len, cred* cr, int flags);
