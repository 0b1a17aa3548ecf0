// The record a pollable object keeps of the process selecting on it, and the routines that
// record a selecting process and wake it.
//
// core/select_standin.cc gives weak definitions until the descriptor layer's real ones land.
#pragma once

#include <cstdint>

#include "core/types.h"

struct proc;

struct select_info {                       // fields in this order
    pid_t sel_pid;                          // the selecting process, 0 none
    uint16_t sel_flags;                     // SI_COLLISION
};
constexpr uint16_t SI_COLLISION = 0x1;     // more than one process was selecting

// Poll event bits.
enum : int {
    POLLIN = 0x1, POLLPRI = 0x2, POLLOUT = 0x4, POLLERR = 0x8, POLLHUP = 0x10,
    POLLNVAL = 0x20, POLLRDNORM = 0x40, POLLWRNORM = POLLOUT, POLLRDBAND = 0x80,
    POLLWRBAND = 0x100,
};

// Records p as selecting on sip.
void select_record(proc* p, select_info* sip);
// Wakes the process recorded in sip, and every selecting process after a collision.
void select_wakeup(select_info* sip);
// The poll entry of devices that are always ready: the requested read and write events.
int seltrue(dev_t dev, int events, proc* p);
