// The processor record of the one processor, and the scheduling state it holds.
#pragma once

#include "core/kern_synch.h"

struct cpu_info {
    sched_state ci_schedstate;
};

extern cpu_info cpu_info_primary;
inline cpu_info* curcpu() { return &cpu_info_primary; }
