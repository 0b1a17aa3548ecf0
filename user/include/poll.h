// Waiting for input or output on several descriptors.
#pragma once

#include "sys/poll.h"
#include "sys/types.h"

typedef uint32_t nfds_t;

ULIB_BEGIN
// timeout in milliseconds, -1 for none: the count of descriptors with events, 0 on timeout.
int poll(struct pollfd* fds, nfds_t n, int timeout);
ULIB_END
