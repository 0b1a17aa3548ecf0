// What the rest of the kernel uses of the vnode layer until it is built, beyond references
// (core/file_deps.h): revoking every access to a device's vnodes, and the syncer thread's
// body. Stand-ins in fs/vfs/vfs_standin.cc.
#pragma once

struct vnode;

constexpr int REVOKEALL = 0x1;             // every alias of the device
// VOP_REVOKE: 0 or an error. May sleep.
int vn_revoke(vnode* vp, int flags);

// Body of the "ioflush" kernel thread: the one-second syncer wheel of delayed writes.
[[noreturn]] void sched_sync(void* arg);
