// Select records: which process waits in select or poll on an object, and waking it.
//
// Rules:
// - Records change at the level that guards their object; select_wakeup may be called from
//   interrupt handlers.
#pragma once

#include <cstdint>

#include "core/types.h"

struct proc;

struct select_info {
    pid_t sel_pid;                          // the recorded process; 0: none
    int16_t sel_flags;                      // SI_COLL
};
enum : int16_t { SI_COLL = 0x1 };          // a second process selected on the same object

// Records `selector` in `sip`; a second process makes it a collision.
void select_record(proc* selector, select_info* sip);
// Wakes the recorded process, or every selecting process after a collision.
void select_wakeup(select_info* sip);
