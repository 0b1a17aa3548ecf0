// The file-system types built into the kernel, registered by vfsinit in this order.
#include "fs/ffs/ffs_extern.h"
#include "fs/kernfs/kernfs.h"
#include "fs/mfs/mfsnode.h"
#include "fs/vfs/mount.h"

constinit vfsops* const vfs_list_initial[] = {&ffs_vfsops, &mfs_vfsops, &kernfs_vfsops, nullptr};
