// Weak stand-ins for the generic page engine until it is built: no vnode has pages to bring
// in or write out through it yet.
#include "fs/vfs/genfs.h"

#include "include/sys/errno.h"

[[gnu::weak]] int genfs_getpages(void*) { return EOPNOTSUPP; }
[[gnu::weak]] int genfs_putpages(void*) { return 0; }   // nothing to write out
