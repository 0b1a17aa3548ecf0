// The syncer: the one-second wheel of vnodes with delayed writes, its "ioflush" thread and
// the per-mount syncer vnodes (the sync layer).
//
// Rules:
// - The wheel changes at IPL_BIO (buffer completion takes vnodes off it).
// - syncer_lock is held exclusively for a whole pass of the thread and by unmount.
#pragma once

#include "core/lib/queue.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

struct mount;
struct proc;

constexpr int SYNCER_MAXDELAY = 32;
constexpr int SYNCER_LAST = SYNCER_MAXDELAY + 2;   // slots of the wheel
constexpr int MNT_LAZY = 3;                // vfs_sync's wait argument from the syncer

using syncer_list = list_head<vnode, &vnode::v_synclist>;

extern int syncer_maxdelay;                // 32 seconds
extern int syncdelay;                      // 30: re-queue delay, spacing of syncer vnodes
extern int filedelay;                      // 30
extern int dirdelay;                       // 15
extern int metadelay;                      // 10
extern int rushjob;                        // passes to run without sleeping
extern int stat_rush;                      // speed-up requests granted
extern int syncer_delayno;                 // the slot visited next
extern proc* updateproc;                   // the syncer's process
extern syncer_list syncer_workitem_pending[SYNCER_LAST];

// Sets VONWORKLST and queues the vnode `delay` seconds ahead (at most syncer_maxdelay - 2).
void vn_syncer_add_to_worklist(vnode* vp, int delay);
// Takes the vnode off the wheel and clears VONWORKLST.
void vn_syncer_remove_from_worklist(vnode* vp);
// The wheel and syncer_lock, from vntblinit.
void vn_initialize_syncerd();

// Body of the "ioflush" kernel thread; never returns.
[[noreturn]] void sched_sync(void* arg);
// One visit of the next slot; the caller holds syncer_lock. Process context; may sleep.
void syncer_pass(proc* p);
// 1 when the syncer was asked for one more pass at once, 0 when it already rushes enough.
int speedup_syncer();

// The mount's syncer vnode, spread over the wheel; process context, may sleep.
[[nodiscard]] int vfs_allocate_syncvnode(mount* mp);
void vfs_deallocate_syncvnode(mount* mp);

// The sync layer.
extern vop_t* sync_vnodeop_p;
extern const vnodeopv_desc sync_vnodeop_opv_desc;
int sync_fsync(void* args);
int sync_inactive(void* args);
int sync_reclaim(void* args);
int sync_print(void* args);
