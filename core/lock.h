// The lock manager: long-term shared/exclusive locks a process may sleep on (vnode, mount,
// map, sysctl locks), and spin locks for interrupt-time use.
//
// Rules:
// - Sleep locks are used in process context only; a holder may sleep while holding one.
// - Spin locks (LK_SPIN) are never slept on: lockmgr raises to IPL_CLOCK for the whole call
//   and waits by busy-waiting with the level restored between tests.
// - One processor: the interlock argument is accepted and ignored.
#pragma once

#include <cstdint>

#include "core/types.h"

// Request types (the request word's low 4 bits).
constexpr uint32_t LK_TYPE_MASK = 0xf;
constexpr uint32_t LK_SHARED = 1;
constexpr uint32_t LK_EXCLUSIVE = 2;
constexpr uint32_t LK_UPGRADE = 3;            // shared to exclusive
constexpr uint32_t LK_EXCLUPGRADE = 4;        // fail rather than let another upgrade in first
constexpr uint32_t LK_DOWNGRADE = 5;          // exclusive to shared
constexpr uint32_t LK_RELEASE = 6;
constexpr uint32_t LK_DRAIN = 7;              // wait until unused, then hold exclusively for good

// Option flags (request word and lock) and state bits (lock only).
constexpr uint32_t LK_NOWAIT = 0x10;          // fail with 16 instead of waiting
constexpr uint32_t LK_SLEEPFAIL = 0x20;       // after any sleep, fail with 77
constexpr uint32_t LK_CANRECURSE = 0x40;      // the exclusive holder may lock again
constexpr uint32_t LK_REENABLE = 0x80;        // (request) the release after a drain keeps the lock usable
constexpr uint32_t LK_WANT_UPGRADE = 0x100;
constexpr uint32_t LK_WANT_EXCL = 0x200;
constexpr uint32_t LK_HAVE_EXCL = 0x400;
constexpr uint32_t LK_WAITDRAIN = 0x800;      // a drainer sleeps on lk_flags
constexpr uint32_t LK_DRAINING = 0x4000;
constexpr uint32_t LK_DRAINED = 0x8000;
constexpr uint32_t LK_INTERLOCK = 0x10000;    // accepted and ignored
constexpr uint32_t LK_SETRECURSE = 0x100000;  // recursion allowed from the current depth on
constexpr uint32_t LK_RECURSEFAIL = 0x200000; // refused recursion returns 11 instead of panicking
constexpr uint32_t LK_SPIN = 0x400000;
constexpr uint32_t LK_EXTFLG_MASK = 0x700070; // the option flags in effect for a request

constexpr pid_t LK_NOPROC = -1;        // no holder
constexpr pid_t LK_KERNPROC = -2;      // requester id of spin requests

struct lock {
    int lk_flags;                      // options and state bits
    int lk_sharecount;
    uint16_t lk_exclusivecount;        // recursion depth of the exclusive holder
    uint16_t lk_recurselevel;          // depth from which recursion is allowed; 0 none
    int lk_waitcount;                  // sleepers or spinners
    const char* lk_wmesg;
    pid_t lk_lockholder;               // pid, or processor number for spin locks; -1 none
    int lk_prio;                       // sleep locks only
    int lk_timo;                       // ticks; sleep locks only
};

void lock_init(lock* lkp, int prio, const char* wmesg, int timo, uint32_t flags);
// Sleep locks: process context; may sleep unless LK_NOWAIT. Returns 0, 16 busy, 77 sleep
// failed, 11 refused recursion, or the sleep's error (4 / -3 signal, 35 timeout).
[[nodiscard]] int lockmgr(lock* lkp, uint32_t flags, void* interlock);
// LK_EXCLUSIVE, LK_SHARED or 0.
int lock_status(lock* lkp);
void lockmgr_printinfo(const lock* lkp);
// Releases every level of an exclusive hold; returns the depth.
int lock_release_all(lock* lkp);
void lock_acquire_count(lock* lkp, int count);
