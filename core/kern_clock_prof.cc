// Turning profiling on and off for a process: the statistics clock switches to the
// profiling divisor while any process profiles (when there is a separate statistics clock).
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/proc.h"

// At the clock level.
void prof_clock_start(proc* p) {
    if (p->p_flag & P_PROFIL) return;
    p->p_flag |= P_PROFIL;
    if (prof_process_count++ == 0 && stat_clock_rate != 0) prof_divisor = prof_ratio;
}

// At the clock level.
void prof_clock_stop(proc* p) {
    if (!(p->p_flag & P_PROFIL)) return;
    p->p_flag &= ~P_PROFIL;
    if (--prof_process_count == 0 && stat_clock_rate != 0) prof_divisor = 1;
}
