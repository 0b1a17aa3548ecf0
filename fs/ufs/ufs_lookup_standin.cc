// Weak stand-ins of the directory search, directory entries and name-space changes, which
// are built with the directory code: every operation answers 45 (not supported), and a name
// cannot be entered.
#include "fs/ufs/ufs_extern.h"

#include "core/lib/libkern.h"

[[gnu::weak]] int ufs_lookup(void*) { return EOPNOTSUPP; }
[[gnu::weak]] int ufs_whiteout(void*) { return EOPNOTSUPP; }
[[gnu::weak]] int ufs_remove(void*) { return EOPNOTSUPP; }
[[gnu::weak]] int ufs_link(void*) { return EOPNOTSUPP; }
[[gnu::weak]] int ufs_rename(void*) { return EOPNOTSUPP; }
[[gnu::weak]] int ufs_mkdir(void*) { return EOPNOTSUPP; }
[[gnu::weak]] int ufs_rmdir(void*) { return EOPNOTSUPP; }
[[gnu::weak]] void ufs_makedirentry(inode*, componentname*, direct*) {}
[[gnu::weak]] int ufs_direnter(vnode*, vnode*, direct*, componentname*, buf*) { return EOPNOTSUPP; }
