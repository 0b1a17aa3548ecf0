// The character device switch: what a character device number reaches.
//
// conf/conf_standin.cc gives a weak cdevsw_lookup that knows no device until the compiled-in
// table lands.
#pragma once

#include <cstdint>

#include "core/types.h"

struct proc;
struct tty;
struct uio;

struct char_device_switch {                // slots in this order
    int (*d_open)(dev_t dev, int flags, int mode, proc* p);
    int (*d_close)(dev_t dev, int flags, int mode, proc* p);
    int (*d_read)(dev_t dev, uio* uio, int flags);
    int (*d_write)(dev_t dev, uio* uio, int flags);
    int (*d_ioctl)(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
    void (*d_stop)(tty* tp, int flags);
    tty* (*d_tty)(dev_t dev);              // may be null
    int (*d_poll)(dev_t dev, int events, proc* p);
    int32_t (*d_mmap)(dev_t dev, int32_t offset, int prot);
    int d_type;                            // 0 other, 1 tape, 2 disk, 3 terminal
};

// The switch entry of a character device number's major, or null when the major is out of
// the table.
const char_device_switch* cdevsw_lookup(dev_t dev);
