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

// The placeholder routines: enxio (6), enodev (19), nullop (0). Each converts to any slot
// type that returns int (or nothing), so one name serves every slot.
template <int E>
struct dev_fixed_result {
    template <class R, class... A>
    using fn = R (*)(A...);
    template <class R, class... A>
    constexpr operator fn<R, A...>() const {
        static_assert(std::is_same_v<R, int> || std::is_void_v<R>, "a fixed result fits int slots only");
        return [](A...) -> R {
            if constexpr (!std::is_void_v<R>) return E;
        };
    }
};
inline constexpr dev_fixed_result<ENXIO> enxio{};
inline constexpr dev_fixed_result<ENODEV> enodev{};
inline constexpr dev_fixed_result<0> nullop{};

// An absent driver's strategy routine: the buffer fails with ENXIO and completes.
void nostrategy(buf* bp);
// An absent device's size: unknown.
int nosize(dev_t dev);
// A device that cannot be mapped.
paddr_t nommap(dev_t dev, off_t offset, int prot);
