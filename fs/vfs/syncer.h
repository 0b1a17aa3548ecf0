// The syncer's work list, as the vnode layer uses it: vnodes with dirty buffers are queued
// with a delay and leave when clean.
//
// Rules:
// - The work list changes at IPL_BIO (buffer completion reassigns buffers).
#pragma once

struct vnode;

extern int filedelay;                      // 30 seconds
extern int dirdelay;                       // 15
extern int metadelay;                      // 10

// Sets VONWORKLST and queues the vnode `delay` seconds ahead.
void vn_syncer_add_to_worklist(vnode* vp, int delay);
// Takes the vnode off the work list and clears VONWORKLST.
void vn_syncer_remove_from_worklist(vnode* vp);
// The syncer's tables, from vntblinit.
void vn_initialize_syncerd();

// Body of the "ioflush" kernel thread: the one-second syncer wheel of delayed writes.
[[noreturn]] void sched_sync(void* arg);
