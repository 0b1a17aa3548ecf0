// The file-system types built into the kernel, registered by vfsinit in this order.
#include "fs/kernfs/kernfs.h"
#include "fs/vfs/mount.h"

constinit vfsops* const vfs_list_initial[] = {&kernfs_vfsops, nullptr};
