// Weak stand-in for the built-in file-system list until the file systems are built: none.
#include "fs/vfs/mount.h"

[[gnu::weak]] extern vfsops* const vfs_list_initial[] = {nullptr};
