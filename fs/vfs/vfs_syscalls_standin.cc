// Weak stand-ins for the file-system system calls' unmount and sync until they are built:
// nothing can be unmounted, and sync has nothing to start.
#include "core/lock.h"
#include "core/param.h"
#include "fs/vfs/mount.h"

// Lets go of the busy mount and of the syncer lock the caller took, as the real one does.
[[gnu::weak]] int dounmount(mount* mp, int, proc*) {
    vfs_unbusy(mp);
    (void)lockmgr(&syncer_lock, LK_RELEASE, nullptr);
    return EOPNOTSUPP;
}
[[gnu::weak]] void vfs_sync_all(proc*) {}
