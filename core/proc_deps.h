// What the process, scheduling, credential and limit code uses from its neighbours: time
// values and the microsecond clock, callouts, pools and malloc, user-memory copies, signals,
// the VM system's counters and stack protection, and the autoconfiguration state.
//
// Where a neighbour's own header exists it is used; otherwise the declarations below stand
// in, with the names the rest of the kernel uses, and core/proc_standin.cc provides weak
// definitions until the real ones land.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/hosted_names.h"
#include "core/types.h"

#if __has_include("core/time.h")
#include "core/time.h"
#else
struct timeval {
    time_t tv_sec;
    int32_t tv_usec;
};
#endif

#if __has_include("core/callout.h")
#include "core/callout.h"
#define MIRAST_HAVE_CALLOUT 1
#else
// A timed call; armed with callout_reset, run from the clock at the soft-clock level.
struct callout {
    callout* c_next;
    callout** c_prevp;
    int c_time;                            // due tick
    void (*c_func)(void*);
    void* c_arg;
    int c_flags;                           // 0x2 pending
};
void callout_init(callout* c);
void callout_reset(callout* c, int ticks, void (*fn)(void*), void* arg);
void callout_stop(callout* c);
#endif

#if __has_include("core/kern_clock.h")
#include "core/kern_clock.h"
#else
extern int hz;                             // clock interrupts per second (100)
extern int stat_clock_rate;                // statistics-clock rate; 0 when there is none
#endif

// The time of day with microsecond resolution.
#if __has_include("arch/i386/clock.h")
#include "arch/i386/clock.h"
#else
void clock_microtime(timeval* tv);
#endif

// Set from boot until autoconfiguration ends; a sleep then returns at once.
extern int cold;

// Requests a reschedule (with resched_wanted) and signal checks on the way to user mode.
extern "C" volatile int ast_pending;

// Kernel memory. A pool is named by its record; the records are defined by the pool code.
#if __has_include("core/pool.h")
#include "core/pool.h"
#define MIRAST_HAVE_POOL 1
#else
struct pool {
    const char* pr_wchan;
    uint32_t pr_size;
    uint32_t pr_nout;
};
#endif
#if __has_include("core/malloc.h")
#include "core/malloc.h"
#define MIRAST_HAVE_MALLOC 1
#else
#include "core/malloc_types.h"
void* malloc(uint32_t size, malloc_type type, int flags);
void free(void* addr, malloc_type type);
#endif

// Pool and malloc calls of this subsystem go through these, so that the few flag and
// signature details of the allocators live in one place.
void proc_pool_init(pool* pp, uint32_t size, const char* name);
void* proc_pool_get(pool* pp);             // may sleep
void proc_pool_put(pool* pp, void* v);
void* proc_malloc(uint32_t size, int type);   // may sleep; zeroed
void proc_free(void* v, int type);

// User memory. 0 or an error number (14 bad address, 63 a string too long).
#if __has_include("arch/i386/user_access.h")
#include "arch/i386/user_access.h"
#else
extern "C" {
[[nodiscard]] int copy_from_user(const void* uaddr, void* kaddr, size_t len);
[[nodiscard]] int copy_to_user(const void* kaddr, void* uaddr, size_t len);
[[nodiscard]] int copy_string_from_user(const void* uaddr, void* kaddr, size_t max, size_t* done);
}
#endif

// Signals.
struct proc;
void proc_signal(proc* p, int sig, int lock);
int issignal(proc* p);

// The VM system: counters, load average and the stack region of an address space.
void uvm_meter();
extern uint32_t sched_load_average;        // 1-minute load average, scale 2048
void uvm_count_switch();                   // one more context switch in the VM counters
struct vmspace;
uint32_t vmspace_stack_pages(vmspace* vm);
// Protects [start, start + size) of the address space; 0 or an error.
int vmspace_protect(vmspace* vm, vaddr_t start, vsize_t size, int prot);
constexpr int STACK_PROT_NONE = 0;         // no access
constexpr int STACK_PROT_ALL = 7;          // read, write, execute
