// timed_sleep, wakeup and wakeup_one: the sleep queues' entry points.
//
// Rules:
// - Each routine raises to the clock level for its queue, state, flag and priority changes
//   and restores the caller's level; timed_sleep's last steps (stopping the timeout, looking
//   for a signal) run at the caller's level again.
// - timed_sleep only from process context (checked with assert_may_sleep); wakeup and
//   wakeup_one from any context.
#include "core/sleep.h"

#include "arch/i386/cpu.h"
#include "arch/i386/intr.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/param.h"

namespace {
// Appends p to the queue of its channel.
void sleep_queue_append(proc* p) {
    sleep_queue& q = sleep_queue_of(p->p_wchan);
    p->p_forw = nullptr;
    if (q.sq_head == nullptr)
        q.sq_head = p;
    else
        q.sq_tail->p_forw = p;
    q.sq_tail = p;
}

// Whether the action for sig asks for interrupted calls to be restarted.
bool sig_restarts(proc* p, int sig) {
    return p->p_sigacts != nullptr && (p->p_sigacts->sa_actions[sig].sa_flags & SA_RESTART);
}
}  // namespace

// Process context (returns at once while cold); may sleep.
int timed_sleep(const volatile void* chan, int priority, const char* wmesg, int timo, void*) {
    assert_may_sleep();
    proc* p = curproc;
    if (cold || (panicking && (panic_message != nullptr || p == nullptr))) {
        // Nothing can be switched to: let pending interrupts run and carry on.
        uint32_t s = spl_raise(IPL_CLOCK);
        spl_restore(0);
        spl_restore(s);
        return 0;
    }
    // An exiting process ignores every signal, so nothing could end an interruptible sleep
    // of its exit path (a terminal whose output never drains because the process itself holds
    // the other end, a lingering socket): such a sleep ends at once, as a signal ends it.
    if ((priority & PCATCH) && (p->p_flag & P_WEXIT)) return EINTR;
    uint32_t s = spl_raise(IPL_CLOCK);
    p->p_wchan = chan;
    p->p_wmesg = wmesg;
    p->p_slptime = 0;
    p->p_priority = static_cast<uint8_t>(priority & PRIMASK);
    sleep_queue_append(p);
    if (timo != 0) callout_reset(&p->p_tsleep_ch, timo, sleep_timeout, p);

    bool catching = (priority & PCATCH) != 0;
    int sig = 0;
    bool skip_switch = false;              // a signal ended the sleep, or a wakeup did
    if (catching) {
        p->p_flag |= P_SINTR;
        if (p->p_sigcheck) sig = issignal(p);
        if (sig != 0) {
            if (p->p_wchan != nullptr) sleep_queue_remove(p);
            p->p_stat = SONPROC;
        } else if (p->p_wchan == nullptr) {
            // Woken while looking at signals: not interruptible from here on.
            catching = false;
        }
        skip_switch = sig != 0 || !catching;
    }
    if (!skip_switch) {
        p->p_stat = SSLEEP;
        ++p->p_stats->p_ru.ru_nvcsw;
        sched_switch(p);
    }
    // Still at the clock level: the flags and the priority change only there.
    curcpu()->ci_schedstate.spc_curpriority = p->p_usrpri;
    const bool timed_out = p->p_flag & P_TIMEOUT;
    p->p_flag &= ~(P_TIMEOUT | P_SINTR);
    spl_restore(s);

    if (timed_out) {
        if (sig == 0) return EAGAIN;
    } else if (timo != 0) {
        callout_stop(&p->p_tsleep_ch);
    }
    if (catching) {
        if (sig == 0 && p->p_sigcheck) sig = issignal(p);
        if (sig != 0) return sig_restarts(p, sig) ? int(ERESTART) : int(EINTR);
    }
    return 0;
}

// Any context.
void wakeup(const volatile void* chan) {
    uint32_t s = spl_raise(IPL_CLOCK);
    wakeup_channel(chan);
    spl_restore(s);
}

// Any context.
void wakeup_one(const volatile void* chan) {
    uint32_t s = spl_raise(IPL_CLOCK);
    sleep_queue& q = sleep_queue_of(chan);
    proc *best_sleeping = nullptr, *best_sleeping_prev = nullptr;
    proc *best_other = nullptr, *best_other_prev = nullptr;
    proc* prev = nullptr;
    for (proc* p = q.sq_head; p != nullptr; prev = p, p = p->p_forw) {
        if (p->p_wchan != chan) continue;
        if (p->p_stat == SSLEEP) {
            if (best_sleeping == nullptr || p->p_priority < best_sleeping->p_priority) {
                best_sleeping = p;
                best_sleeping_prev = prev;
            }
        } else if (best_other == nullptr || p->p_priority < best_other->p_priority) {
            best_other = p;
            best_other_prev = prev;
        }
    }
    proc* p = best_sleeping != nullptr ? best_sleeping : best_other;
    if (p != nullptr) {
        sleep_queue_unlink(q, best_sleeping != nullptr ? best_sleeping_prev : best_other_prev, p);
        p->p_wchan = nullptr;
        if (p->p_stat == SSLEEP) sched_awaken(p);
    }
    spl_restore(s);
}

