// What the process, scheduling, credential and limit code uses from its neighbours: time
// values and the microsecond clock, callouts, pools and malloc, user-memory copies, signals,
// the VM system's counters, and the autoconfiguration state.
//
// The signal routines are declared here until the signal code has a header of its own;
// core/proc_standin.cc gives their weak definitions until the real ones land.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/hosted_names.h"
#include "core/types.h"

#include "core/time.h"

#include "core/callout.h"

#include "core/kern_clock.h"

// The time of day with microsecond resolution.
#include "arch/i386/clock.h"

// Set from boot until autoconfiguration ends; a sleep then returns at once.
#include "core/autoconf.h"

// Requests a reschedule (with resched_wanted) and signal checks on the way to user mode.
extern "C" volatile int ast_pending;

// Kernel memory. A pool is named by its record; the records are defined by the pool code.
#include "core/pool.h"
#include "core/malloc.h"

// User memory. 0 or an error number (14 bad address, 63 a string too long).
#include "arch/i386/user_access.h"

// Signals.
#include "core/kern_sig.h"

// Exit (process_exit) and wait.
#include "core/kern_exit.h"

// Tracing: whether a tracer may read and write a traced process's registers and memory.
#include "core/sys_process.h"

// The VM system: counters and load average.
#include "vm/uvm_param.h"
#include "vm/uvm_meter.h"

// ---- What process creation and exit use from layers that are not built yet.
struct pgrp;

// Signal actions and group signals are the signal code's (core/kern_sig.h, above).

// Process accounting: the record written at exit.
#include "core/kern_acct.h"
