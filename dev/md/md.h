// The memory disk: regions of kernel memory served as disks (block major 17, raw major 24).
// Unit 0 is the root file-system image built into the kernel's data; further units get
// zeroed kernel memory through MD_SETCONF on their raw partition.
//
// Rules:
// - Every transfer is a memory copy finished (biodone included) before mdstrategy returns; it
//   runs in the caller's context at the caller's level and takes no lock.
// - A configured unit stays configured until the system restarts; nothing is ever freed.
#pragma once

#include <cstdint>

#include "core/types.h"
#include "core/util.h"
#include "core/disk.h"
#include "core/physio.h"
#include "fs/vfs/buf.h"

struct proc;
struct uio;

// One unit's region; also the 12-byte argument of the configuration requests.
struct md_conf {
    uint32_t md_addr;                      // kernel virtual address of the first byte
    uint32_t md_size;                      // bytes
    int32_t md_type;                       // MD_UNCONFIGURED, MD_KMEM_FIXED, MD_KMEM_ALLOCATED
};
static_assert(size_is<md_conf, 12>());

enum : int32_t {
    MD_UNCONFIGURED = 0,
    MD_KMEM_FIXED = 1,                     // the image built into the kernel
    MD_KMEM_ALLOCATED = 2,                 // kernel memory given by MD_SETCONF
};

constexpr uint32_t MD_GETCONF = 0x400c7200;    // out, 12 bytes, group 'r' number 0
constexpr uint32_t MD_SETCONF = 0x800c7201;    // in, 12 bytes, group 'r' number 1
constexpr int MD_MAX_UNITS = 16;
constexpr uint32_t MD_RAW_PART = 3;
constexpr uint32_t MD_BLOCK_MAJOR = 17;
constexpr uint32_t MD_CHAR_MAJOR = 24;

struct md_softc {
    struct {
        int dv_unit;
        char dv_xname[16];                 // "md%d"
    } sc_dev;
    disk sc_dkdev;                         // name = sc_dev.dv_xname, driver {mdstrategy}
    md_conf sc_md;
};

extern int md_unit_count;                  // units attached, 1 to MD_MAX_UNITS
extern md_softc* md_units[MD_MAX_UNITS];   // null where allocation failed

// The built-in image and its length, in the kernel's initialised data.
extern "C" {
extern uint32_t md_root_size;
extern uint8_t md_root_image[];
}

constexpr uint32_t md_unit(dev_t dev) { return dev_minor(dev) / 8; }
constexpr uint32_t md_part(dev_t dev) { return dev_minor(dev) % 8; }

// Start-up, once, with the configured unit count.
void mdattach(int count);
void md_attach(md_softc* sc);
// The machine-dependent halves of attach and open.
void md_attach_hook(int unit, md_conf* md);
void md_open_hook(int unit, md_conf* md);

[[nodiscard]] int mdopen(dev_t dev, int flags, int mode, proc* p);
[[nodiscard]] int mdclose(dev_t dev, int flags, int mode, proc* p);
[[nodiscard]] int mdread(dev_t dev, uio* uio, int flags);
[[nodiscard]] int mdwrite(dev_t dev, uio* uio, int flags);
void mdstrategy(buf* bp);
[[nodiscard]] int mdioctl(dev_t dev, uint32_t cmd, void* data, int flag, proc* p);
[[nodiscard]] int mddump(dev_t dev, daddr_t blkno, void* va, uint32_t size);
int mdsize(dev_t dev);
[[nodiscard]] int md_ioctl_kalloc(md_softc* sc, const md_conf* umd);
