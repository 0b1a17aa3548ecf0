// The vnode file operations: opening a file by path and closing it, kernel reads and writes
// at an offset, directory reads for the descriptor layer, the `fileops` table of vnode-backed
// open files, and the checks and accounting around program text. vn_lock, vn_rdwr,
// vn_revoke and vn_markexec are declared with the vnode in fs/vfs/vnode.h.
//
// Rules:
// - Everything here may sleep (vnode locks, the file systems): process context only.
// - vn_open returns the vnode locked and referenced; vn_close takes it unlocked.
// - Reads take the vnode lock shared, writes and controls exclusively, across the whole
//   VOP_READ / VOP_WRITE.
#pragma once

#include <cstdint>

#include "core/file.h"
#include "core/types.h"

struct cred;
struct nameidata;
struct proc;
struct stat;
struct vnode;

// Open flags beyond core/file.h's and include/sys/fcntl.h's.
constexpr int32_t FFSYNC = 0x80;           // writes reach the disk before they return
constexpr int32_t FDSYNC = 0x10000;        // the data of writes does
constexpr int32_t FRSYNC = 0x20000;        // with FFSYNC: reads synchronise too
constexpr int32_t FALTIO = 0x40000;
constexpr int32_t FNOSYMLINK = 0x80000;    // a final symbolic link is not followed

// VOP_LEASE kinds: fs/vfs/vnode_if.h.

// va_vaflags: times set to "now" (no explicit times given); create exclusively.
constexpr uint32_t VA_EXCLUSIVE = 0x2;

// The credentials of the kernel itself, and none.
inline cred* const FSCRED = reinterpret_cast<cred*>(-2);
inline cred* const NOCRED = reinterpret_cast<cred*>(-1);

// Opens the file ndp names (set up by NDINIT; the process and credentials are taken from
// its componentname's process). On success ni_vp is the opened vnode, locked, with a use.
// 0, a look-up or file-system error, 17 (O_EXCL and the file exists), 79 (O_CREAT on a
// symbolic link with FNOSYMLINK or O_EXCL), 45 (a socket), 21 (a directory for writing),
// 26 (a running program for writing) or 5 (no VM object).
[[nodiscard]] int vn_open(nameidata* ndp, int fmode, int cmode);
// What vn_open does once the vnode is found (or created): the refusals, access checks,
// truncation with O_TRUNC, VOP_OPEN, the VM object and the writer count, on the locked
// vnode vp, which stays locked and referenced either way.
[[nodiscard]] int vn_open_vnode(vnode* vp, int fmode, cred* cr, proc* p);
// vn_open of a kernel path, following symbolic links, with open mode `fmode`; the vnode
// comes back locked and referenced.
[[nodiscard]] int vn_open_path(const char* path, int fmode, proc* p, vnode** vpp);
// Undoes vn_open on an unlocked vnode: the close operation's result.
int vn_close(vnode* vp, int flags, cred* cr, proc* p);
// Reads directory entries at fp's offset into (buf, count) of space `segflg`; `done` gets
// the bytes read. 22 for a non-directory.
[[nodiscard]] int vn_readdir(file* fp, char* buf, int segflg, uint32_t count, int* done,
                             proc* p, off_t** cookies, int* ncookies);
// 26 when vp is a running program's text, else 0.
[[nodiscard]] int vn_writechk(vnode* vp);
// Fills the 96-byte status record from the vnode's attributes; 9 for a vnode of no file type.
[[nodiscard]] int vn_stat(vnode* vp, stat* sb, proc* p);
// Lets the vnode lock be taken recursively; returns the previous permission for
// vn_restorerecurse.
uint32_t vn_setrecurse(vnode* vp);
void vn_restorerecurse(vnode* vp, uint32_t flags);

// The fileops slots of vnode files.
int vn_read(file* fp, off_t* offset, uio* uio, cred* cr, int flags);
int vn_write(file* fp, off_t* offset, uio* uio, cred* cr, int flags);
int vn_ioctl(file* fp, uint32_t com, void* data, proc* p);
int vn_fcntl(file* fp, uint32_t com, void* data, proc* p);
int vn_poll(file* fp, int events, proc* p);
int vn_statfile(file* fp, stat* sb, proc* p);
int vn_closefile(file* fp, proc* p);
extern const fileops vnode_fileops;
