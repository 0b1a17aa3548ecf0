// Sleep queues, making processes runnable, and the decay scheduler's priorities.
//
// Rules:
// - The clock level (IPL_CLOCK) is the scheduler's lock: sleep and run queues, process
//   states, priorities and the flags P_SINTR / P_TIMEOUT change only at that level or above.
//   sleep_timeout, setrunnable, sched_clock_tick, sched_cpu_recompute, yield_cpu, preempt and
//   sched_suspend_all raise to it themselves and restore the caller's level; the others
//   expect the caller to hold it (each says so below) and check it with spl_assert.
// - wakeup, wakeup_one and setrunnable may be called from interrupt handlers, and
//   wakeup_channel and sched_awaken from handlers that hold the clock level; timed_sleep,
//   yield_cpu and preempt only from process context (checked with assert_may_sleep).
#pragma once

#include <cstdint>

#include "core/proc.h"
#include "core/sleep.h"

// Scheduler constants.
constexpr uint32_t PPQ = 4;                // priorities per run queue
constexpr uint32_t NICE_WEIGHT = 2;
constexpr uint32_t ESTCPULIM = 36;         // CPU estimate limit
constexpr uint32_t FSHIFT = 11;
constexpr uint32_t FSCALE = 1u << FSHIFT;  // fixed-point scale 2048
constexpr uint32_t CCPU_DECAY = 1948;      // per-second CPU percentage decay, e^(-1/20) × 2048

// The processor's scheduling state.
enum : uint32_t { SPCF_SEENRR = 0x1, SPCF_SHOULDYIELD = 0x2 };
struct sched_state {
    timeval spc_runtime;                   // when the current process got the processor
    uint32_t spc_flags;                    // SPCF_*
    uint32_t spc_schedticks;               // statistics ticks that hit a process
    uint64_t spc_cp_time[5];               // user, nice, system, interrupt, idle ticks
    uint8_t spc_curpriority;               // user priority of the process now running
    int32_t spc_rrticks;                   // clock ticks to the next round-robin tick
    int32_t spc_pscnt;                     // profiling-divisor count
    int32_t spc_psdiv;                     // profiling divisor
};
enum : int { CP_USER = 0, CP_NICE = 1, CP_SYS = 2, CP_INTR = 3, CP_IDLE = 4 };

constexpr int NSLEEPQ = 128;
struct sleep_queue {
    proc* sq_head;
    proc* sq_tail;
};
extern sleep_queue sleep_queues[NSLEEPQ];
inline sleep_queue& sleep_queue_of(const volatile void* chan) {
    return sleep_queues[(reinterpret_cast<uintptr_t>(chan) >> 8) & (NSLEEPQ - 1)];
}

extern const int second_channel;           // woken once a second
extern int autonice_time;                  // seconds of run time before auto-nice (600)
extern int autonice_value;                 // added to the nice value (4)
extern uint32_t sched_switch_count;        // context switches since boot

// Asks the running process to give up the processor on its way back to user mode.
void need_resched();

// The callout of a timed sleep: runs at the soft-clock level and raises to the clock level.
void sleep_timeout(void* p);
// At the clock level.
void sleep_queue_remove(proc* p);
// At the clock level: unlinks p, whose predecessor on q is prev (null: p is the head).
void sleep_queue_unlink(sleep_queue& q, proc* prev, proc* p);
// At the clock level.
void wakeup_channel(const volatile void* chan);
// Process context.
void yield_cpu();
// Process context.
void preempt(proc* newp);
// At the clock level; returns when p runs again.
void sched_switch(proc* p);
// Any context; raises to the clock level.
void setrunnable(proc* p);
// At the clock level.
void sched_awaken(proc* p);
// At the clock level.
void sched_reset_priority(proc* p);
// At the clock level.
void sched_update_priority(proc* p);
// Any level; raises to the clock level.
void sched_clock_tick(proc* p);
// At the clock level.
void sched_roundrobin(sched_state* s);
// The once-a-second callout (soft-clock level); raises to the clock level per process.
void sched_cpu_recompute(void* unused);
// Process context; raises to the clock level.
void sched_suspend_all();

// The user priority a process's estimate and nice value give.
constexpr uint32_t sched_user_priority(uint32_t estcpu, uint32_t nice) {
    uint32_t pri = PUSER - NICE_WEIGHT * NZERO + estcpu + NICE_WEIGHT * nice;
    return pri > uint32_t(MAXPRI) ? uint32_t(MAXPRI) : pri;
}
static_assert(sched_user_priority(0, 20) == 50 && sched_user_priority(36, 40) == 126);
