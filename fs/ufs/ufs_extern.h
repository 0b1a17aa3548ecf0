// The UFS-level mount operations shared by the file systems built on the UFS inode (FFS and
// the memory file system), and the UFS routines other layers reach.
//
// Rules:
// - Process context: ufs_root and ufs_fhtovp sleep for the inode's block.
#pragma once

#include "core/types.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

struct cred;
struct mount;
struct proc;
struct ufid;
struct vnode;
struct buf;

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

// ---- The UFS vnode operations (ufs_vnops.cc). Each takes the argument block of its slot;
// process context, callers hold the locks the operation's descriptor requires.
struct componentname;
struct direct;
struct inode;

// The vnode type of a mode's type bits and the type bits of a vnode type.
constexpr vtype ufs_iftovt(uint32_t mode) {
    constexpr vtype table[16] = {VNON, VFIFO, VCHR, VNON, VDIR, VNON, VBLK, VNON,
                                 VREG, VNON, VLNK, VNON, VSOCK, VNON, VNON, VBAD};
    return table[(mode >> 12) & 0xf];
}
constexpr uint32_t ufs_vttoif(vtype t) {
    constexpr uint32_t table[9] = {0, 0x8000, 0x4000, 0x6000, 0x2000, 0xa000, 0xc000, 0x1000, 0xf000};
    return unsigned(t) < 9 ? table[t] : 0;
}
static_assert(ufs_iftovt(0x2000) == VCHR && ufs_vttoif(VFIFO) == 0x1000);

// Gives a freshly read inode's vnode its type and vector (specops for devices, fifoops for
// FIFOs) and its modification revision; may replace *vpp by an existing alias of the device.
void ufs_vinit(mount* mp, vop_t* specops, vop_t* fifoops, vnode** vpp);
// A new inode of `mode` named by cnp in the locked directory dvp (released on return): the
// new vnode locked in *vpp, or an error with no name entered and the inode freed.
[[nodiscard]] int ufs_makeinode(int mode, vnode* dvp, vnode** vpp, componentname* cnp);
int ufs_create(void* v);
int ufs_mknod(void* v);                    // returns the node set up as a device alias
int ufs_open(void* v);                     // 1: writing an append-only file without append
int ufs_close(void* v);
int ufs_access(void* v);                   // 30 read-only mount, 1 immutable, else vaccess
int ufs_getattr(void* v);
int ufs_setattr(void* v);
int ufs_readdir(void* v);                  // whole 512-byte chunks only
int ufs_readlink(void* v);
int ufs_symlink(void* v);                  // short targets inside the inode
int ufs_strategy(void* v);                 // maps a file block to the device and passes it on
int ufs_print(void* v);
int ufs_pathconf(void* v);
int ufs_advlock(void* v);
int ufsspec_read(void* v);
int ufsspec_write(void* v);
int ufsspec_close(void* v);
int ufsfifo_read(void* v);
int ufsfifo_write(void* v);
int ufsfifo_close(void* v);

// ---- From block mapping (ufs_bmap.cc).
// Allocates the blocks under [off, off + len) of the file: 0 or an error.
[[nodiscard]] int ufs_balloc_range(vnode* vp, off_t off, off_t len, cred* cr, int flags);

// ---- Directories (ufs_lookup.cc). Process context, directory vnode locked; the lookup's
// results stay in the directory inode's scratch fields for the operation that follows.
struct buf;
struct componentname;
struct direct;
struct inode;

// vop_lookup: 0 (found), -2 (not found, may be made: slot in i_offset/i_count), 2, or an
// error: 5 for a damaged entry, 30 for a change on a read-only mount.
int ufs_lookup(void* v);
// vop_blkatoff: the file's block holding byte a_offset (and a pointer to that byte).
int ffs_blkatoff(void* v);
// Fills a new-format entry naming ip under the component's name.
void ufs_makedirentry(inode* ip, componentname* cnp, direct* newdirp);
// Enters dirp in the slot lookup found (compacting the chunk), or in a new chunk; tvp, the
// vnode named (or null), is unlocked while the directory is shortened. 0 or an error.
[[nodiscard]] int ufs_direnter(vnode* dvp, vnode* tvp, direct* dirp, componentname* cnp, buf* newdirbp);
// Removes the entry lookup found (or makes it a whiteout with DOWHITEOUT); ip, when given,
// loses a link.
[[nodiscard]] int ufs_dirremove(vnode* dvp, inode* ip, uint32_t flags, int isrmdir);
// Points the entry at i_offset at newinum; oip loses a link.
[[nodiscard]] int ufs_dirrewrite(inode* dp, inode* oip, ino_t newinum, int newtype, int isrmdir);
// 1 when the directory holds only ".", ".." (naming parentino) and whiteouts, else 0.
[[nodiscard]] int ufs_dirempty(inode* ip, ino_t parentino, cred* cr);
// Whether source may move below target: 0, 17 (target is source), 20, 22 (target is below
// source) or a read error. target's vnode is locked and released on return.
[[nodiscard]] int checkpath(inode* source, inode* target, cred* cr);
// Prints that directory ip is damaged at offset.
void ufs_dirbad(inode* ip, int64_t offset, const char* how);

// ---- Name-space operations (ufs_namespace.cc), each taking its slot's argument block.
int ufs_remove(void* v);
int ufs_link(void* v);
int ufs_whiteout(void* v);
int ufs_rename(void* v);
int ufs_mkdir(void* v);
int ufs_rmdir(void* v);
