// The built-in file-system types, registered by vfsinit in this order.
#include "fs/ffs/ffs_extern.h"
#include "fs/vfs/mount.h"

extern vfsops* const vfs_list_initial[] = {&ffs_vfsops, nullptr};
