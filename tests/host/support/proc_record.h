// A process record with everything the scheduler and the sleep code look at, for the fake
// scheduler (fibers.cc) and the fake processes (sched.cc). Defined in fibers.cc.
#pragma once

#include "arch/i386/pcb.h"
#include "core/proc.h"

namespace hosted {
// Signals fiber_interrupt posts: both caught, the first with restart.
constexpr int SIG_RESTARTING = 30, SIG_PLAIN = 31;

struct proc_record {
    proc p{};
    pcred pc{};
    cred cr{};
    plimit lim{};
    proc_stats stats{};
    sigacts sa{};
    alignas(16) uint8_t uarea[UAREA_SIZE]{};
};

// Process `pid` of user `uid`: SONPROC, P_INMEM, priorities PUSER, nice 20, credentials,
// limits (all infinite), statistics, u-area and the signal actions of SIG_RESTARTING and
// SIG_PLAIN, all of its own; on no list or queue.
void proc_record_init(proc_record& r, pid_t pid, uint32_t uid = 0);
}  // namespace hosted
