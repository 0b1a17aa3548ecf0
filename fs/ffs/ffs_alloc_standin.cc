// Weak stand-ins of block and inode freeing until allocation is built: nothing is freed
// (the space stays allocated on disk, which a checker reports and which loses nothing).
#include "fs/ffs/ffs_extern.h"

[[gnu::weak]] void ffs_blkfree(inode*, daddr_t, long) {}

[[gnu::weak]] int ffs_vfree(vnode*, ino_t, int) { return 0; }
