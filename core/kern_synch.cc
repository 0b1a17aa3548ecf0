// The sleep queues' bookkeeping, making processes runnable, the decay scheduler and its
// clock hooks (timed_sleep, wakeup and wakeup_one are in core/sleep.cc).
//
// Rules:
// - The clock level is the lock of everything here: sleep queues, run queues, states,
//   priorities and P_SINTR / P_TIMEOUT. sleep_timeout, setrunnable, sched_clock_tick,
//   sched_cpu_recompute, yield_cpu, preempt and sched_suspend_all raise to it themselves and
//   restore the caller's level; every other routine that touches that state expects its
//   caller to hold the clock level and checks so with spl_assert.
// - sched_switch checks the run queues against their bitmask before and after the switch
//   where debug_assert runs.
// - A sleeper is on the queue of its channel, linked through p_forw, until wakeup,
//   wakeup_one, sleep_queue_remove or its timeout takes it off and clears p_wchan. A
//   stopped sleeper may still be on a queue; it is woken as stopped (taken off without
//   becoming runnable).
#include "core/kern_synch.h"

#include "arch/i386/cpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/vm_machdep.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/param.h"

sleep_queue sleep_queues[NSLEEPQ];
const int second_channel = 0;
int autonice_time = 600;
int autonice_value = 4;
uint32_t sched_switch_count;
cpu_info cpu_info_primary;

namespace {
callout sched_cpu_callout;

// Load factor: twice the 1-minute load average.
inline uint32_t load_factor() { return 2 * uint32_t(load_average.ldavg[0]); }
inline uint32_t decay_cpu(uint32_t lf, uint32_t cpu) { return (lf * cpu) / (lf + FSCALE); }

sched_state& spc_of(proc* p) { return (p->p_cpu != nullptr ? p->p_cpu : curcpu())->ci_schedstate; }
}  // namespace

// Unlinks p, whose predecessor on q is prev (null: p is the head).
void sleep_queue_unlink(sleep_queue& q, proc* prev, proc* p) {
    spl_assert(IPL_CLOCK);
    if (prev == nullptr)
        q.sq_head = p->p_forw;
    else
        prev->p_forw = p->p_forw;
    if (q.sq_tail == p) q.sq_tail = prev;
    p->p_forw = nullptr;
}

void need_resched() {
    resched_wanted = 1;
    ast_pending = 1;
}

void sleep_timeout(void* arg) {
    auto* p = static_cast<proc*>(arg);
    uint32_t s = spl_raise(IPL_CLOCK);
    if (p->p_wchan != nullptr) {
        if (p->p_stat == SSLEEP)
            setrunnable(p);
        else
            sleep_queue_remove(p);
        p->p_flag |= P_TIMEOUT;
    }
    spl_restore(s);
}

void sleep_queue_remove(proc* p) {
    spl_assert(IPL_CLOCK);
    if (p->p_wchan == nullptr) return;
    sleep_queue& q = sleep_queue_of(p->p_wchan);
    proc* prev = nullptr;
    for (proc* e = q.sq_head; e != nullptr; prev = e, e = e->p_forw) {
        if (e == p) {
            sleep_queue_unlink(q, prev, p);
            break;
        }
    }
    p->p_wchan = nullptr;
}

void wakeup_channel(const volatile void* chan) {
    spl_assert(IPL_CLOCK);
    sleep_queue& q = sleep_queue_of(chan);
restart:
    proc* prev = nullptr;
    for (proc* p = q.sq_head; p != nullptr;) {
        if (p->p_wchan != chan) {
            prev = p;
            p = p->p_forw;
            continue;
        }
        proc* next = p->p_forw;
        sleep_queue_unlink(q, prev, p);
        p->p_wchan = nullptr;
        if (p->p_stat == SSLEEP) {
            sched_awaken(p);
            goto restart;
        }
        p = next;                          // a stopped sleeper: prev stays
    }
}

void sched_awaken(proc* p) {
    spl_assert(IPL_CLOCK);
    if (p->p_slptime > 1) sched_update_priority(p);
    p->p_slptime = 0;
    p->p_stat = SRUN;
    if (p->p_flag & P_INMEM) {
        runqueue_insert(p);
        need_resched();
    } else {
        wakeup_channel(&proc0);
    }
}

void setrunnable(proc* p) {
    uint32_t s = spl_raise(IPL_CLOCK);
    switch (p->p_stat) {
    case SIDL:
        break;
    case SSTOP:
        if ((p->p_flag & P_TRACED) && p->p_xstat != 0) {
            sigset_add(p->p_siglist, p->p_xstat);
            p->p_sigcheck = 1;
            ast_pending = 1;
        }
        [[fallthrough]];
    case SSLEEP:
        sleep_queue_remove(p);
        break;
    default:
        panic("setrunnable");
    }
    p->p_stat = SRUN;
    if (p->p_flag & P_INMEM) runqueue_insert(p);
    if (p->p_slptime > 1) sched_update_priority(p);
    p->p_slptime = 0;
    if (!(p->p_flag & P_INMEM))
        wakeup_channel(&proc0);
    else if (p->p_priority < curcpu()->ci_schedstate.spc_curpriority)
        need_resched();
    spl_restore(s);
}

void sched_reset_priority(proc* p) {
    spl_assert(IPL_CLOCK);
    uint32_t pri = sched_user_priority(p->p_estcpu, p->p_nice);
    p->p_usrpri = static_cast<uint8_t>(pri);
    if (pri < curcpu()->ci_schedstate.spc_curpriority) need_resched();
}

void sched_update_priority(proc* p) {
    spl_assert(IPL_CLOCK);
    uint32_t lf = load_factor();
    if (p->p_slptime > 5 * lf) {           // 10 × the load average
        p->p_estcpu = 0;
    } else {
        uint32_t cpu = p->p_estcpu;
        --p->p_slptime;                    // the once-a-second pass counted the first second
        while (cpu != 0 && --p->p_slptime != 0) cpu = decay_cpu(lf, cpu);
        p->p_estcpu = cpu;
    }
    sched_reset_priority(p);
}

void sched_clock_tick(proc* p) {
    spl_guard s(IPL_CLOCK);
    p->p_estcpu = p->p_estcpu + 1 > ESTCPULIM ? ESTCPULIM : p->p_estcpu + 1;
    sched_reset_priority(p);
    if (p->p_priority >= PUSER) p->p_priority = p->p_usrpri;
}

void sched_roundrobin(sched_state* spc) {
    spl_assert(IPL_CLOCK);
    spc->spc_rrticks = hz / 10;
    if (curproc != nullptr) {
        if (spc->spc_flags & SPCF_SEENRR)
            spc->spc_flags |= SPCF_SHOULDYIELD;
        else
            spc->spc_flags |= SPCF_SEENRR;
    }
    need_resched();
}

void sched_cpu_recompute(void*) {
    uint32_t lf = load_factor();
    int clkhz = stat_clock_hz();
    proc_list_lock_read();
    for (proc* p = allproc.first; p != nullptr; p = p->p_list.next) {
        ++p->p_swtime;
        if (p->p_stat == SSLEEP || p->p_stat == SSTOP) ++p->p_slptime;
        p->p_pctcpu = (p->p_pctcpu * CCPU_DECAY) >> FSHIFT;
        if (p->p_slptime > 1) continue;
        uint32_t s = spl_raise(IPL_CLOCK);
        if (clkhz == 100)
            p->p_pctcpu += static_cast<uint32_t>(p->p_cpticks);
        else
            p->p_pctcpu += static_cast<uint32_t>(p->p_cpticks) * 100 / static_cast<uint32_t>(clkhz);
        p->p_cpticks = 0;
        p->p_estcpu = decay_cpu(lf, p->p_estcpu);
        sched_reset_priority(p);
        if (p->p_priority >= PUSER) {
            if (p->p_stat == SRUN && (p->p_flag & P_INMEM) && p->p_priority / PPQ != p->p_usrpri / PPQ) {
                runqueue_remove(p);
                p->p_priority = p->p_usrpri;
                runqueue_insert(p);
            } else {
                p->p_priority = p->p_usrpri;
            }
        }
        spl_restore(s);
    }
    proc_list_unlock_read();
    uvm_meter();
    wakeup(&second_channel);
    callout_reset(&sched_cpu_callout, hz, sched_cpu_recompute, nullptr);
}

void sched_switch(proc* p) {
    spl_assert(IPL_CLOCK);
    sched_state& spc = spc_of(p);
    timeval tv;
    clock_microtime(&tv);
    p->p_rtime = timeval_add(p->p_rtime, timeval_sub(tv, spc.spc_runtime));
    int32_t sec = p->p_rtime.tv_sec;

    if (p->p_limit != nullptr) {
        rlimit& cpu = p->p_limit->pl_rlimit[RLIMIT_CPU];
        if (sec >= cpu.rlim_cur) {
            if (sec >= cpu.rlim_max) {
                proc_signal(p, SIGKILL, 0);
            } else {
                proc_signal(p, SIGXCPU, 0);
                if (cpu.rlim_cur < cpu.rlim_max) cpu.rlim_cur += 5;
            }
        }
    }
    if (autonice_time != 0 && sec > autonice_time && p->p_cred != nullptr &&
        p->p_cred->pc_ucred->cr_uid != 0 && p->p_nice == NZERO) {
        p->p_nice = static_cast<uint8_t>(NZERO + autonice_value);
        sched_reset_priority(p);
    }
    spc.spc_flags &= ~(SPCF_SEENRR | SPCF_SHOULDYIELD);
    ++sched_switch_count;
    uvm_count_switch();
    debug_assert(runqueue_check());
    (void)context_switch(p);
    debug_assert(runqueue_check());
    clock_microtime(&spc.spc_runtime);
}

namespace {
// Gives up the processor at user priority, charging the switch to `counter` (voluntary or
// involuntary context switches).
void requeue_and_switch(int32_t rusage::*counter) {
    proc* p = curproc;
    uint32_t s = spl_raise(IPL_CLOCK);
    p->p_priority = p->p_usrpri;
    p->p_stat = SRUN;
    runqueue_insert(p);
    ++(p->p_stats->p_ru.*counter);
    sched_switch(p);
    spl_restore(s);
}
}  // namespace

void yield_cpu() {
    assert_may_sleep();
    requeue_and_switch(&rusage::ru_nvcsw);
}

void preempt(proc* newp) {
    assert_may_sleep();
    if (newp != nullptr) panic("preempt: cpu_preempt not yet implemented");
    requeue_and_switch(&rusage::ru_nivcsw);
}

void sched_suspend_all() {
    proc_list_lock_read();
    uint32_t s = spl_raise(IPL_CLOCK);
    for (proc* p = allproc.first; p != nullptr; p = p->p_list.next) {
        if (p->p_flag & P_SYSTEM) continue;
        if (p->p_stat == SRUN) {
            if (p->p_flag & P_INMEM) runqueue_remove(p);
            p->p_stat = SSTOP;
        } else if (p->p_stat == SSLEEP) {
            p->p_stat = SSTOP;
        }
    }
    spl_restore(s);
    proc_list_unlock_read();
}

// The scheduler's share of the clock interrupt (called from hardclock and statclock, at the
// clock level): statistics ticks, the CPU estimate's growth, the round-robin countdown.
void sched_roundrobin_tick() {
    spl_assert(IPL_CLOCK);
    sched_state& spc = curcpu()->ci_schedstate;
    if (--spc.spc_rrticks <= 0) sched_roundrobin(&spc);
}

void sched_statclock_tick(int mode) {
    spl_assert(IPL_CLOCK);
    sched_state& spc = curcpu()->ci_schedstate;
    proc* p = curproc;
    switch (mode) {
    case STAT_USER_MODE:
        ++p->p_uticks;
        ++spc.spc_cp_time[p->p_nice > NZERO ? CP_NICE : CP_USER];
        break;
    case STAT_INTERRUPT:
        if (p != nullptr) ++p->p_iticks;
        ++spc.spc_cp_time[CP_INTR];
        break;
    default:
        if (p != nullptr) {
            ++p->p_sticks;
            ++spc.spc_cp_time[CP_SYS];
        } else {
            ++spc.spc_cp_time[CP_IDLE];
        }
        break;
    }
    if (p != nullptr) {
        ++p->p_cpticks;
        if ((++spc.spc_schedticks & 3) == 0) sched_clock_tick(p);
    }
}

void sched_time_shift(const timeval* delta) {
    sched_state& spc = curcpu()->ci_schedstate;
    spc.spc_runtime = timeval_add(spc.spc_runtime, *delta);
}
