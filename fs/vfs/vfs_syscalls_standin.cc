// Weak stand-ins for the file-system system calls' unmount and sync until they are built:
// nothing can be unmounted, and sync has nothing to start.
#include "core/param.h"
#include "fs/vfs/mount.h"

[[gnu::weak]] int dounmount(mount* mp, int, proc*) {
    vfs_unbusy(mp);
    return EOPNOTSUPP;
}
[[gnu::weak]] void vfs_sync_all(proc*) {}
