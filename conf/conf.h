// The device switches: the block (21 majors) and character (90 majors) tables every device
// number is looked up in, the character-to-block map and the placeholders of absent
// drivers.
//
// Rules:
// - The tables are constant data; a driver's row holds its entries, an absent driver's the
//   placeholders (open and I/O fail with ENXIO).
// - The tty slot may be null; every other slot is always set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/types.h"

struct buf;
struct proc;
struct tty;
struct uio;

enum : int { D_OTHER = 0, D_TAPE = 1, D_DISK = 2, D_TTY = 3 };

struct block_device_switch {               // fields in this order
    int (*d_open)(dev_t dev, int flags, int mode, proc* p);
    int (*d_close)(dev_t dev, int flags, int mode, proc* p);
    void (*d_strategy)(buf* bp);
    int (*d_ioctl)(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
    int (*d_dump)(dev_t dev, daddr_t blkno, void* va, uint32_t size);
    int (*d_psize)(dev_t dev);             // size in 512-byte blocks, or -1
    int d_type;
};

struct char_device_switch {                // fields in this order
    int (*d_open)(dev_t dev, int flags, int mode, proc* p);
    int (*d_close)(dev_t dev, int flags, int mode, proc* p);
    int (*d_read)(dev_t dev, uio* uio, int flags);
    int (*d_write)(dev_t dev, uio* uio, int flags);
    int (*d_ioctl)(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
    void (*d_stop)(tty* tp, int flags);
    tty* (*d_tty)(dev_t dev);              // null when the device is no terminal
    int (*d_poll)(dev_t dev, int events, proc* p);
    paddr_t (*d_mmap)(dev_t dev, off_t offset, int prot);   // page frame, or MMAP_NONE
    int d_type;
};
constexpr paddr_t MMAP_NONE = 0xffffffffu;

constexpr int NBLKDEV = 21;
constexpr int NCHRDEV = 90;
extern const block_device_switch bdevsw[NBLKDEV];
extern const char_device_switch cdevsw[NCHRDEV];

// The block device with the same minor, or NODEV when the character major has no twin.
dev_t dev_chr_to_blk(dev_t dev);
// Physical memory, kernel memory and the I/O minor of the memory devices.
bool dev_is_kmem(dev_t dev);
bool dev_is_zero(dev_t dev);

// The placeholder routines enxio (6), enodev (19) and nullop (0) are the support library's
// fixed-result routines: each converts to any slot whose result is an integer or nothing.

// An absent driver's strategy routine: the buffer fails with ENXIO and completes.
void nostrategy(buf* bp);
// An absent device's size: unknown.
int nosize(dev_t dev);
// A device that cannot be mapped.
paddr_t nommap(dev_t dev, off_t offset, int prot);
