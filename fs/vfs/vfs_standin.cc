// Weak stand-ins for the vnode layer: no vnode exists yet, so revocation does nothing, and
// the syncer has no delayed writes to push.
#include "fs/vfs/vnode.h"

#include "core/sleep.h"

[[gnu::weak]] int vn_revoke(vnode*, int) { return 0; }

[[gnu::weak]] void sched_sync(void*) {
    static int syncer_channel;
    for (;;) (void)timed_sleep(&syncer_channel, PVM, "syncer", 0, nullptr);
}
