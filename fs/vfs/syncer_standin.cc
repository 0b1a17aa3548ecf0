// Weak stand-ins for the syncer until its wheel is built: the work-list mark is kept, nothing
// is ever written back by it, and its thread only sleeps.
#include "core/sleep.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/syncer.h"
#include "fs/vfs/vnode.h"

[[gnu::weak]] int filedelay = 30;
[[gnu::weak]] int dirdelay = 15;
[[gnu::weak]] int metadelay = 10;
[[gnu::weak]] lock syncer_lock;

[[gnu::weak]] void vn_syncer_add_to_worklist(vnode* vp, int) { vp->v_flag |= VONWORKLST; }
[[gnu::weak]] void vn_syncer_remove_from_worklist(vnode* vp) { vp->v_flag &= ~VONWORKLST; }
[[gnu::weak]] void vn_initialize_syncerd() { lock_init(&syncer_lock, PVFS, "syncer", 0, 0); }

[[gnu::weak]] void sched_sync(void*) {
    static int syncer_channel;
    for (;;) (void)timed_sleep(&syncer_channel, PVM, "syncer", 0, nullptr);
}
