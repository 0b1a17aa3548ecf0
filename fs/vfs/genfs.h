// The generic vnode operations: the small routines that fill most slots of every layer's
// operation table (always succeed, a fixed error, a slot that can never be reached, locking
// through the vnode's own lock, revoking every vnode of a device).
//
// Rules:
// - Each routine takes the argument block of the slot it serves and returns an int.
// - genfs_lock, genfs_unlock and genfs_revoke may sleep: process context only. The no-lock
//   routines never sleep.
// - The page engine (genfs_io.cc): genfs_getpages, genfs_putpages and genfs_gop_write run in
//   process context and may sleep (busy pages, buffer headers, the pager map, g_glock);
//   asynchronous requests never wait for a busy page. Buffer-pool access and v_numoutput
//   change at IPL_BIO.
#pragma once

#include "core/lock.h"
#include "fs/vfs/vnode_if.h"

int genfs_badop(void* args);               // stops the system: the slot is never reached
int genfs_nullop(void* args);              // 0
int genfs_einval(void* args);              // 22
int genfs_eopnotsupp(void* args);          // 45
int genfs_eopnotsupp_rele(void* args);     // releases the vnode arguments, then 45
int genfs_ebadf(void* args);               // 9
int genfs_enoioctl(void* args);            // not handled here (EPASSTHROUGH)
int genfs_poll(void* args);                // always readable and writable
int genfs_seek(void* args);                // 22 for a negative new offset
int genfs_abortop(void* args);             // frees the path buffer unless it is kept
int genfs_fcntl(void* args);               // 0 for F_SETFL, else 45
int genfs_revoke(void* args);              // cleans the vnode and, with REVOKEALL, its aliases
int genfs_lock(void* args);
int genfs_unlock(void* args);
int genfs_islocked(void* args);            // 0 unlocked, 1 shared, 2 exclusive
int genfs_nolock(void* args);
int genfs_nounlock(void* args);
int genfs_noislocked(void* args);
int genfs_lease_check(void* args);
int genfs_mmap(void* args);                // mapping allowed
int genfs_null_putpages(void* args);       // no pages to write
int genfs_fsync(void* args);               // the dirty buffers, then the inode unless data only

// ---- The page engine: pages of a vnode's object filled from and written to its blocks.
struct cred;

// A file system's side of the engine, one table per file system; slots in this order.
struct genfs_ops {
    // The size as the file system stores it (widened to its allocation unit).
    void (*gop_size)(vnode* vp, off_t size, off_t* eobp);
    // Allocates backing blocks for [off, off + len).
    int (*gop_alloc)(vnode* vp, off_t off, off_t len, int flags, cred* cr);
    // Writes a run of consecutive busy pages.
    int (*gop_write)(vnode* vp, vm_page** pgs, int npages, int flags);
};

// First in the private data (v_data) of every vnode of a file system using the engine.
struct genfs_node {
    const genfs_ops* g_op;
    lock g_glock;                          // "glock": shared for read faults, exclusive for
                                           // write faults, orders page-in against allocation
};
inline genfs_node* VTOG(vnode* vp) { return static_cast<genfs_node*>(vp->v_data); }

constexpr int MAX_READ_AHEAD = 16;         // pages of one genfs_getpages call, at most
extern int genfs_rapages;                  // pages per read-ahead request (16, at most 16)
extern int genfs_racount;                  // read-ahead requests after a fault (2)
extern int genfs_rabusy;                   // busy answers tolerated (2)

void genfs_node_init(vnode* vp, const genfs_ops* ops);
int genfs_getpages(void* args);            // vop_getpages
int genfs_putpages(void* args);            // vop_putpages
[[nodiscard]] int genfs_gop_write(vnode* vp, vm_page** pgs, int npages, int flags);
// Raises size to the next multiple of the mount's block size.
void genfs_size(vnode* vp, off_t size, off_t* eobp);
