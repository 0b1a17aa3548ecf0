// The clock tick: hardclock, statclock, softclock and the tick-rate globals.
//
// Rules:
// - hardclock and statclock run in the clock interrupt, at the clock level.
// - softclock is the soft-clock handler (soft level 8).
#pragma once

#include <cstdint>

#include "core/time.h"

struct intr_frame;
struct softintr_handler;

extern int hz;                             // clock interrupts per second
extern int tick;                           // microseconds per tick
extern int stat_clock_rate;                // 0: no separate statistics clock
extern int prof_clock_rate;
extern int prof_divisor;                   // statistics ticks per profiling tick
extern int prof_ratio;                     // profiling rate / statistics rate
extern int prof_process_count;             // processes with profiling on
extern int roundrobin_ticks;               // hz / 10
extern softintr_handler* softclock_handle;

// Statistics ticks per second: the separate statistics clock's rate, or hz without one.
inline int stat_clock_hz() { return stat_clock_rate != 0 ? stat_clock_rate : hz; }

struct clock_rate_record {                 // what sysctl reads, in this order
    int32_t hz, tick, tickadj, stathz, profhz;
};
static_assert(sizeof(clock_rate_record) == 20);

void initclocks();
void hardclock(intr_frame* frame);
void statclock(intr_frame* frame);
void softclock(void* arg);
// Ticks from now until the absolute time `when`; 0 when it is not in the future.
int timeval_to_ticks(const timeval* when);
void clock_rate_fill(clock_rate_record* r);
struct proc;
void prof_clock_start(proc* p);
void prof_clock_stop(proc* p);

// Hooks into the process and scheduling code, called from the clock interrupt at the clock
// level (the scheduler's two check it).
// The running process's virtual (user mode only) and profiling interval timers.
void proc_clock_itimers(bool user_mode);
// The processor's round-robin countdown; calls sched_roundrobin when it runs out.
void sched_roundrobin_tick();
// Records the interrupted pc when the running process profiles.
void statclock_profile(intr_frame* frame, bool user_mode);
// Charges one statistics tick: to user or nice time, interrupt time, or system or idle time.
enum : int { STAT_USER_MODE = 0, STAT_INTERRUPT = 1, STAT_KERNEL = 2 };
void sched_statclock_tick(int mode);
// Moves the processor's run-start time with a setting of the clock.
void sched_time_shift(const timeval* delta);
