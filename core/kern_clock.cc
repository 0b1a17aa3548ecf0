// The clock tick and the callout wheel.
//
// Rules:
// - The wheel, every callout's flags and the tick counts change only at the clock level.
// - softclock runs callout functions at the soft-clock level, lowering from the clock level
//   only around each call and every 100 scanned callouts, so the clock is never held long.
// - softclock_next keeps a scan correct when a function or an interrupt stops the callout
//   the scan would look at next.
#include "core/kern_clock.h"

#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"
#include "arch/i386/clock.h"
#include "core/callout.h"
#include "core/kprintf.h"

int hz = 100;
int tick = 1000000 / 100;
int stat_clock_rate = 0;
int prof_clock_rate = 100;
int prof_divisor = 1;
int prof_ratio;
int prof_process_count;
int roundrobin_ticks;
softintr_handler* softclock_handle;

timeval time_of_day;
timeval mono_time;
int64_t time_adjust;
int32_t time_adjust_step;

uint64_t hardclock_ticks;
uint64_t callout_done_ticks;
int ncallout = 548;

namespace {

struct callout_bucket {
    uint64_t earliest;                     // all ones when empty or unknown
    tailq_head<callout, &callout::c_list> calls;
};

constexpr uint32_t CALLOUT_WHEEL_MAX = 1024;
callout_bucket callout_wheel[CALLOUT_WHEEL_MAX];
uint32_t callout_wheel_size = CALLOUT_WHEEL_MAX;
uint32_t callout_wheel_mask = CALLOUT_WHEEL_MAX - 1;

bool softclock_running;
callout* softclock_next;

// The statistics clock's own copy of the profiling divisor and its countdown.
int stat_divisor = 1;
int stat_count = 1;

constexpr uint64_t NO_TICK = ~0ull;

inline callout_bucket* bucket_of(uint64_t t) { return &callout_wheel[t & callout_wheel_mask]; }

inline void timeval_advance(timeval* t, int usec) {
    t->tv_usec += usec;
    while (t->tv_usec >= 1000000) {
        t->tv_usec -= 1000000;
        ++t->tv_sec;
    }
}

}  // namespace

// From allocsys: the wheel gets a power of two at or above ncallout buckets.
void callout_setsize() {
    uint32_t size = 1;
    if (ncallout > 1)
        while (size < static_cast<uint32_t>(ncallout)) size <<= 1;
    if (size > CALLOUT_WHEEL_MAX) size = CALLOUT_WHEEL_MAX;
    callout_wheel_size = size;
    callout_wheel_mask = size - 1;
}

void callout_startup() {
    for (uint32_t i = 0; i < CALLOUT_WHEEL_MAX; ++i) {
        callout_wheel[i].earliest = NO_TICK;
        callout_wheel[i].calls.init();
    }
}

void callout_init(callout* c) { *c = callout{}; }

// Any level; also from the callout's own function.
void callout_reset(callout* c, int ticks, void (*func)(void*), void* arg) {
    if (ticks <= 0) ticks = 1;
    spl_guard s(IPL_CLOCK);
    if (c->c_flags & CALLOUT_PENDING) callout_unlink(c);
    c->c_func = func;
    c->c_arg = arg;
    c->c_flags = CALLOUT_ACTIVE | CALLOUT_PENDING;
    c->c_time = hardclock_ticks + static_cast<uint64_t>(ticks);
    callout_bucket* b = bucket_of(c->c_time);
    if (b->calls.empty()) b->calls.init();   // also a wheel not yet initialised
    b->calls.insert_tail(c);
    if (c->c_time < b->earliest) b->earliest = c->c_time;
}

// At the clock level.
void callout_unlink(callout* c) {
    if (!(c->c_flags & CALLOUT_PENDING)) {
        c->c_flags &= ~CALLOUT_ACTIVE;
        return;
    }
    c->c_flags &= ~(CALLOUT_ACTIVE | CALLOUT_PENDING);
    if (softclock_next == c) softclock_next = c->c_list.next;
    callout_bucket* b = bucket_of(c->c_time);
    b->calls.remove(c);
    if (b->calls.first == nullptr) b->earliest = NO_TICK;
    c->c_func = nullptr;
}

void callout_stop(callout* c) {
    spl_guard s(IPL_CLOCK);
    callout_unlink(c);
}

// Once, from configure_devices, after the machine's configure.
void initclocks() {
    softclock_handle = softintr_establish(IPL_SOFTCLOCK, softclock, nullptr);
    if (softclock_handle == nullptr) panic("initclocks: unable to register softclock intr");
    prof_divisor = 1;
    cpu_initclocks();
    int r = stat_clock_hz();
    if (prof_clock_rate == 0) prof_clock_rate = r;
    prof_ratio = prof_clock_rate / r;
    roundrobin_ticks = hz / 10;
}

// Clock interrupt, clock level.
void hardclock(intr_frame* frame) {
    spl_assert(IPL_CLOCK);
    bool user = (frame->if_cs & 3) == 3;
    proc_clock_itimers(user);
    if (stat_clock_rate == 0) statclock(frame);
    sched_roundrobin_tick();

    int delta = tick;
    if (time_adjust != 0) {
        delta += time_adjust_step;
        time_adjust -= time_adjust_step;
    }
    timeval_advance(&time_of_day, delta);
    timeval_advance(&mono_time, delta);

    ++hardclock_ticks;
    if (bucket_of(hardclock_ticks)->calls.first != nullptr) {
        softintr_schedule(softclock_handle);
    } else if (!softclock_running && callout_done_ticks + 1 == hardclock_ticks) {
        callout_done_ticks = hardclock_ticks;   // an empty tick needs no soft interrupt
    }
}

// Clock interrupt, clock level.
void statclock(intr_frame* frame) {
    spl_assert(IPL_CLOCK);
    bool user = (frame->if_cs & 3) == 3;
    if (prof_divisor != stat_divisor) {
        stat_divisor = stat_count = prof_divisor;
        clock_set_stat_rate(prof_divisor == 1 ? stat_clock_rate : prof_clock_rate);
    }
    statclock_profile(frame, user);
    if (--stat_count > 0) return;
    int mode = user ? STAT_USER_MODE : (frame->if_ppl & CPL_IN_HW_HANDLER) ? STAT_INTERRUPT : STAT_KERNEL;
    stat_count = prof_divisor;
    sched_statclock_tick(mode);
}

// Soft-clock level.
void softclock(void*) {
    spl_assert(IPL_SOFTCLOCK);
    uint32_t s = spl_raise(IPL_CLOCK);
    softclock_running = true;
    int steps = 0;
    while (callout_done_ticks != hardclock_ticks) {
        uint64_t now = ++callout_done_ticks;
        callout_bucket* b = bucket_of(now);
        if (b->calls.first == nullptr || b->earliest > now) continue;
        b->earliest = NO_TICK;
        callout* c = b->calls.first;
        while (c != nullptr) {
            if (c->c_time == now) {
                softclock_next = c->c_list.next;
                b->calls.remove(c);
                void (*func)(void*) = c->c_func;
                void* arg = c->c_arg;
                c->c_func = nullptr;
                c->c_flags &= ~CALLOUT_PENDING;
                spl_restore(s);
                func(arg);
                (void)spl_raise(IPL_CLOCK);
                steps = 0;
                c = softclock_next;
            } else {
                if (c->c_time < b->earliest) b->earliest = c->c_time;
                c = c->c_list.next;
                if (++steps >= 100) {
                    // Let pending interrupts in for a moment.
                    softclock_next = c;
                    spl_restore(s);
                    (void)spl_raise(IPL_CLOCK);
                    c = softclock_next;
                    steps = 0;
                }
            }
        }
        if (b->calls.first == nullptr) b->earliest = NO_TICK;
    }
    softclock_next = nullptr;
    softclock_running = false;
    spl_restore(s);
}

int timeval_to_ticks(const timeval* when) {
    timeval now;
    {
        spl_guard s(IPL_CLOCK);
        now = time_of_day;
    }
    timeval left = timeval_sub(*when, now);
    int32_t sec = left.tv_sec, usec = left.tv_usec;
    if (sec < 0 || (sec == 0 && usec <= 0)) return 0;
    uint32_t ticks;
    if (sec <= 2147) {
        ticks = (static_cast<uint32_t>(sec) * 1000000u + static_cast<uint32_t>(usec) + tick - 1) / tick + 1;
    } else if (sec <= 0x7fffffff / hz) {
        ticks = static_cast<uint32_t>(sec) * hz + (static_cast<uint32_t>(usec) + tick - 1) / tick + 1;
    } else {
        return 0x7fffffff;
    }
    if (ticks > 0x7fffffffu) return 0x7fffffff;
    return static_cast<int>(ticks);
}

void clock_rate_fill(clock_rate_record* r) {
    r->hz = hz;
    r->tick = tick;
    r->tickadj = tickadj;
    r->stathz = stat_clock_hz();
    r->profhz = prof_clock_rate;
}
