// /dev/tty, the controlling-terminal device (character major 1): the caller's controlling
// terminal, whatever it is. Close and stop are the switch's nullop.
#pragma once

#include <cstdint>

#include "core/types.h"

struct proc;
struct uio;

// 6 without a controlling terminal.
int devttyopen(dev_t dev, int flags, int mode, proc* p);
// 5 without a controlling terminal, here and below.
int devttyread(dev_t dev, uio* uio, int flags);
int devttywrite(dev_t dev, uio* uio, int flags);
int devttyioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
// Without a controlling terminal: ready for the requested read and write events.
int devttypoll(dev_t dev, int events, proc* p);
