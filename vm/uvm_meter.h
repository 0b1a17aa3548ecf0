// The VM system's counters and the load average, as the scheduler uses them.
#pragma once

#include <cstdint>

// Once a second: recomputes the load averages.
void uvm_meter();
extern uint32_t sched_load_average;        // 1-minute load average, scale 2048
// One more context switch in the VM counters.
void uvm_count_switch();

// The load averages: 1, 5 and 15 minutes in fixed point, scale fscale (2048).
struct loadavg {                           // 16 bytes, fields in this order
    int32_t ldavg[3];
    int32_t fscale;
};
extern loadavg load_average;
