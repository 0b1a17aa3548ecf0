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

// The device-node layer's routines, shared with the file systems' device-node tables.
extern const vnodeopv_desc spec_vnodeop_opv_desc;
int spec_lookup(void* args);               // 20: a device is no directory
int spec_open(void* args);                 // through the switch; a block device learns its size
int spec_close(void* args);                // the driver's close only at the last close
int spec_read(void* args);
int spec_write(void* args);
int spec_ioctl(void* args);
int spec_poll(void* args);
int spec_fsync(void* args);
int spec_inactive(void* args);
int spec_bmap(void* args);
int spec_strategy(void* args);
int spec_print(void* args);
int spec_pathconf(void* args);
int spec_advlock(void* args);

// The dead layer's routines.
extern const vnodeopv_desc dead_vnodeop_opv_desc;
int dead_lookup(void* args);
int dead_open(void* args);                 // 6
int dead_read(void* args);                 // end of file for a former terminal, else 5
int dead_write(void* args);                // 5
int dead_ioctl(void* args);                // 9
int dead_poll(void* args);                 // the events asked for
int dead_lock(void* args);
int dead_bmap(void* args);                 // 5
int dead_strategy(void* args);             // the buffer fails with 5
int dead_print(void* args);
