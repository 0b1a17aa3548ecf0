// Weak stand-ins for what the process and scheduler code needs from subsystems that are not
// there yet; each real definition replaces its stand-in when it lands.
#include "core/proc_standin.h"

#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"


void (*proc_signal_standin_hook)(proc* p, int sig);
uint32_t standin_stack_pages;
standin_protect_call standin_last_protect;

[[gnu::weak]] int cold = 1;
extern "C" {
[[gnu::weak]] volatile int ast_pending = 0;
[[gnu::weak]] int idle_zero_enable = 0;
}
[[gnu::weak]] uint32_t sched_load_average = 0;

[[gnu::weak]] void uvm_meter() {}
[[gnu::weak]] void uvm_count_switch() {}
[[gnu::weak]] uint32_t vmspace_stack_pages(vmspace*) { return standin_stack_pages; }
[[gnu::weak]] int vmspace_protect(vmspace*, vaddr_t start, vsize_t size, int prot) {
    standin_last_protect = {start, size, prot, standin_last_protect.calls + 1};
    return 0;
}

[[gnu::weak]] pgrp* tty_foreground_group(tty*) { return nullptr; }
[[gnu::weak]] void tty_clear_foreground_group(tty*) {}

// Signals: post into the pending set and wake an interruptible sleeper; hand out the lowest
// pending unblocked signal.
[[gnu::weak]] void proc_signal(proc* p, int sig, int) {
    sigset_add(p->p_siglist, sig);
    p->p_sigcheck = 1;
    if (p->p_stat == SSLEEP && (p->p_flag & P_SINTR) && !sigset_has(p->p_sigmask, sig))
        setrunnable(p);
    if (proc_signal_standin_hook != nullptr) proc_signal_standin_hook(p, sig);
}

[[gnu::weak]] int issignal(proc* p) {
    for (int sig = 1; sig <= NSIG; ++sig) {
        if (sigset_has(p->p_siglist, sig) && !sigset_has(p->p_sigmask, sig)) {
            sigset_del(p->p_siglist, sig);
            return sig;
        }
    }
    p->p_sigcheck = 0;
    return 0;
}

#ifndef MIRAST_HAVE_CALLOUT
// A plain list of armed callouts; the hosted tests advance it with callout_standin_tick.
namespace {
callout* armed;
int ticks_now;
}
[[gnu::weak]] void callout_init(callout* c) { memset(c, 0, sizeof *c); }
[[gnu::weak]] void callout_stop(callout* c) {
    if (!(c->c_flags & 0x2)) return;
    *c->c_prevp = c->c_next;
    if (c->c_next) c->c_next->c_prevp = c->c_prevp;
    c->c_flags &= ~0x2;
}
[[gnu::weak]] void callout_reset(callout* c, int ticks, void (*fn)(void*), void* arg) {
    callout_stop(c);
    c->c_time = ticks_now + (ticks <= 0 ? 1 : ticks);
    c->c_func = fn;
    c->c_arg = arg;
    c->c_flags |= 0x2;
    c->c_next = armed;
    if (armed) armed->c_prevp = &c->c_next;
    armed = c;
    c->c_prevp = &armed;
}
// One clock tick: runs every callout that is now due.
void callout_standin_tick() {
    ++ticks_now;
again:
    for (callout* c = armed; c != nullptr; c = c->c_next) {
        if (c->c_time <= ticks_now) {
            callout_stop(c);
            c->c_func(c->c_arg);
            goto again;
        }
    }
}
void callout_standin_reset() {
    armed = nullptr;
    ticks_now = 0;
}
#endif

#if !defined(MIRAST_HAVE_MALLOC) && !defined(MIRAST_HOSTED)
// A small never-freed arena until the kernel allocator exists.
namespace {
alignas(16) uint8_t arena[256 * 1024];
uint32_t arena_used;
}
[[gnu::weak]] void* malloc(uint32_t size, malloc_type, int) {
    size = (size + 15) & ~15u;
    if (arena_used + size > sizeof arena) panic("malloc: stand-in arena exhausted");
    void* v = arena + arena_used;
    arena_used += size;
    memset(v, 0, size);
    return v;
}
[[gnu::weak]] void free(void*, malloc_type) {}
#endif

void* proc_malloc(uint32_t size, int type) {
#ifdef MIRAST_HAVE_MALLOC
    return malloc(size, static_cast<malloc_type>(type), M_ZERO);
#else
    return malloc(size, static_cast<malloc_type>(type), 0x2);
#endif
}
void proc_free(void* v, int type) { free(v, static_cast<malloc_type>(type)); }

#ifdef MIRAST_HAVE_POOL
// Pool flag 2: may wait.
void proc_pool_init(pool* pp, uint32_t size, const char* name) {
    pool_init(pp, size, 0, 0, 0, name, &pool_allocator_kernel);
}
void* proc_pool_get(pool* pp) {
    void* v = pool_get(pp, PR_WAITOK);
    memset(v, 0, pp->pr_size);
    return v;
}
void proc_pool_put(pool* pp, void* v) { pool_put(pp, v); }
#else
void proc_pool_init(pool* pp, uint32_t size, const char* name) {
    pp->pr_wchan = name;
    pp->pr_size = size;
    pp->pr_nout = 0;
}
void* proc_pool_get(pool* pp) {
    ++pp->pr_nout;
    return proc_malloc(pp->pr_size, M_TEMP);
}
void proc_pool_put(pool* pp, void* v) {
    --pp->pr_nout;
    proc_free(v, M_TEMP);
}
#endif

