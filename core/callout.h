// Timed calls: callouts on the hashed timing wheel, run by softclock.
//
// Rules:
// - The wheel and every callout's flags change only at the clock level.
// - softclock runs callout functions at the soft-clock level; they must not sleep.
// - callout_reset and callout_stop may be called at any level, also from the callout's own
//   function.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"

struct callout {                           // embedded in its owner; fields in this order
    list_link<callout> c_list;             // bucket list
    uint64_t c_time;                       // due tick on the hardclock_ticks scale
    void* c_arg;
    void (*c_func)(void*);
    uint32_t c_flags;
};

enum : uint32_t {
    CALLOUT_ACTIVE = 0x1,                  // set by reset, cleared only by stop
    CALLOUT_PENDING = 0x2,                 // on the wheel
};

extern uint64_t hardclock_ticks;
extern uint64_t callout_done_ticks;
extern int ncallout;

void callout_setsize();
void callout_startup();
void callout_init(callout* c);
void callout_reset(callout* c, int ticks, void (*func)(void*), void* arg);
void callout_stop(callout* c);
// At the clock level.
void callout_unlink(callout* c);
inline bool callout_pending(const callout* c) { return c->c_flags & CALLOUT_PENDING; }
inline bool callout_active(const callout* c) { return c->c_flags & CALLOUT_ACTIVE; }
