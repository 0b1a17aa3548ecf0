// Route timer queues: protocols put routes on a queue with a timeout, and a once-a-second
// scan runs (or deletes the route of) every timer whose time is strictly past (see
// net/route.h for the rules).
#include "net/route.h"

#include "arch/i386/intr.h"
#include "core/callout.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/kern_assert.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/time.h"

pool rttimer_pool;
int rt_init_done;

namespace {
list_head<rttimer_queue, &rttimer_queue::rtq_link> rttimer_queues;
callout rt_timer_ch;

uint32_t mono_seconds() {
    spl_guard s(IPL_CLOCK);
    return static_cast<uint32_t>(mono_time.tv_sec);
}

// Takes one timer off its route and its queue and counts it out; `who` names the caller in
// the underflow message.
void rt_timer_unlink(rttimer* r, const char* who) {
    decltype(rtentry::rt_timer)::remove(r);
    rttimer_queue* q = r->rtt_queue;
    q->rtq_head.remove(r);
    if (q->rtq_count > 0) --q->rtq_count; else printf("%s: rtq_count reached 0\n", who);
}

// Runs an expired or destroyed timer: its function, or without one the route's deletion.
void rt_timer_run(rttimer* r) {
    if (r->rtt_func != nullptr) {
        r->rtt_func(r->rtt_rt, r);
    } else {
        (void)rtrequest_addrs(RTM_DELETE_REQ, rt_key(r->rtt_rt), nullptr, nullptr, 0, nullptr);
    }
}
}  // namespace

void rt_timer_init() {
    debug_assert(rt_init_done == 0);
    pool_init(&rttimer_pool, sizeof(rttimer), 0, 0, 0, "rttmrpl", nullptr);
    rttimer_queues.init();
    callout_init(&rt_timer_ch);
    callout_reset(&rt_timer_ch, hz, rt_timer_timer, nullptr);
    rt_init_done = 1;
}

rttimer_queue* rt_timer_queue_create(uint32_t timeout) {
    if (rt_init_done == 0) rt_timer_init();
    auto* q = static_cast<rttimer_queue*>(malloc(sizeof(rttimer_queue), M_ROUTETBL, M_NOWAIT | M_ZERO));
    if (q == nullptr) return nullptr;
    q->rtq_timeout = timeout;
    q->rtq_count = 0;
    q->rtq_head.init();
    rttimer_queues.insert_head(q);
    return q;
}

void rt_timer_queue_change(rttimer_queue* q, uint32_t timeout) { q->rtq_timeout = timeout; }

void rt_timer_queue_destroy(rttimer_queue* q, int run) {
    spl_guard s(IPL_SOFTNET);
    for (rttimer* r; (r = q->rtq_head.first) != nullptr;) {
        rt_timer_unlink(r, "rt_timer_queue_destroy");
        if (run) rt_timer_run(r);
        pool_put(&rttimer_pool, r);
    }
    decltype(rttimer_queues)::remove(q);
}

uint32_t rt_timer_count(const rttimer_queue* q) { return q->rtq_count; }

void rt_timer_remove_all(rtentry* rt) {
    for (rttimer* r; (r = rt->rt_timer.first) != nullptr;) {
        rt_timer_unlink(r, "rt_timer_remove_all");
        pool_put(&rttimer_pool, r);
    }
}

int rt_timer_add(rtentry* rt, void (*func)(rtentry*, rttimer*), rttimer_queue* q) {
    const uint32_t now = mono_seconds();
    for (rttimer* r = rt->rt_timer.first; r != nullptr; r = decltype(rt->rt_timer)::next(r)) {
        if (r->rtt_func != func) continue;
        rt_timer_unlink(r, "rt_timer_add");
        pool_put(&rttimer_pool, r);
        break;
    }
    auto* r = static_cast<rttimer*>(pool_get(&rttimer_pool, PR_NOWAIT));
    if (r == nullptr) return ENOBUFS;
    *r = rttimer{};
    r->rtt_rt = rt;
    r->rtt_time = now;
    r->rtt_func = func;
    r->rtt_queue = q;
    rt->rt_timer.insert_head(r);
    q->rtq_head.insert_tail(r);
    ++q->rtq_count;
    return 0;
}

// Soft-clock level, from the callout; raises IPL_SOFTNET.
void rt_timer_timer(void*) {
    const uint32_t now = mono_seconds();
    {
        spl_guard s(IPL_SOFTNET);
        for (rttimer_queue* q = rttimer_queues.first; q != nullptr; q = decltype(rttimer_queues)::next(q)) {
            for (rttimer* r; (r = q->rtq_head.first) != nullptr && r->rtt_time + q->rtq_timeout < now;) {
                rt_timer_unlink(r, "rt_timer_timer");
                rt_timer_run(r);
                pool_put(&rttimer_pool, r);
            }
        }
    }
    callout_reset(&rt_timer_ch, hz, rt_timer_timer, nullptr);
}
