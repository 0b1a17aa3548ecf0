// Vnodes: what the rest of the kernel uses of the vnode layer so far, beyond references
// (core/file_deps.h): device vnodes, their use counts and release, locking, revoking every
// access to a device's vnodes, and the syncer thread's body. fs/vfs/vnode_standin.cc gives
// weak stand-ins until the layer lands.
#pragma once

#include <cstdint>

#include "core/types.h"

struct vnode;

enum vtype : int {
    VNON = 0, VREG = 1, VDIR = 2, VBLK = 3, VCHR = 4, VLNK = 5, VSOCK = 6, VFIFO = 7, VBAD = 8,
};

// Drops a use reference of an unlocked vnode.
void vrele(vnode* vp);
// A character-device vnode for dev (none for NODEV, 0); on an allocation error *vpp is none.
[[nodiscard]] int cdevvp(dev_t dev, vnode** vpp);
// 1 and the vnode when a vnode of that device and type exists, else 0.
int vfinddev(dev_t dev, vtype type, vnode** vpp);
// Uses of the device behind vp, over all its aliases.
int vcount(vnode* vp);

struct proc;

// I/O flags of reads and writes.
constexpr int IO_NDELAY = 0x10;            // do not block: 35 instead of waiting

// vn_lock: keep trying after the vnode was cleaned.
constexpr uint32_t LK_RETRY = 0x20000;
// Locks a vnode through its layer, waiting out a cleaning in progress. 0 or the lock's error.
[[nodiscard]] int vn_lock(vnode* vp, int flags);

constexpr int REVOKEALL = 0x1;             // every alias of the device
// VOP_REVOKE: 0 or an error. May sleep.
int vn_revoke(vnode* vp, int flags);

// Body of the "ioflush" kernel thread: the one-second syncer wheel of delayed writes.
[[noreturn]] void sched_sync(void* arg);
