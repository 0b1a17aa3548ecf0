// The log device (character major 7): one reader, the system logger, reads the message
// buffer as a stream, with poll, SIGIO notification and a count of unread bytes. While it
// is open, log() writes only to the message buffer.
#pragma once

#include <cstdint>

#include "core/kprintf.h"
#include "core/types.h"

struct proc;
struct uio;

extern int log_owner;                      // SIGIO goes to this pid (> 0) or group (< 0)
constexpr int LOG_ASYNC = 0x04, LOG_RDWAIT = 0x08;
extern int log_state;                      // LOG_*

int logopen(dev_t dev, int flags, int mode, proc* p);
int logclose(dev_t dev, int flags, int mode, proc* p);
int logread(dev_t dev, uio* uio, int flags);
int logpoll(dev_t dev, int events, proc* p);
int logioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
// log_open and log_wakeup (called after each message of the printf family: wakes the
// reader, the selecting processes and the SIGIO owner; any context) are in core/kprintf.h.
