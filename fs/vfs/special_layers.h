// The special vnode layers: dead (cleaned vnodes), fifo, the device-node layer (spec_*:
// device nodes and anonymous device vnodes) and sync (the per-mount syncer vnodes). Their
// vectors are built by vfsinit.
#pragma once

#include "fs/vfs/vnode_if.h"

extern vop_t* dead_vnodeop_p;
extern vop_t* fifo_vnodeop_p;
extern vop_t* spec_vnodeop_p;
extern vop_t* sync_vnodeop_p;
// The four layers, null-terminated.
extern const vnodeopv_desc* const vfs_special_vnodeopv_descs[];
