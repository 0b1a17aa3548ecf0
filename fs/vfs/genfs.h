// The generic vnode operations: the small routines that fill most slots of every layer's
// operation table (always succeed, a fixed error, a slot that can never be reached, locking
// through the vnode's own lock, revoking every vnode of a device).
//
// Rules:
// - Each routine takes the argument block of the slot it serves and returns an int.
// - genfs_lock, genfs_unlock and genfs_revoke may sleep: process context only. The no-lock
//   routines never sleep.
#pragma once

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

// Page I/O of the generic page engine: pages of a file or a device in and out.
int genfs_getpages(void* args);
int genfs_putpages(void* args);
