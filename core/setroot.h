// Root and dump device selection, with the console dialogue the ask-for-root boot flag
// starts, and the block-device name table.
//
// Rules:
// - Process context during start-up; the dialogue reads the console polled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/autoconf.h"
#include "core/types.h"

struct device;

extern dev_t root_device_number;           // NODEV until chosen
extern dev_t dump_device_number;           // NODEV: no dump device
extern device md_root_device;              // memory disk 0: the built-in root image
// The chosen file system's root-mount routine; none tries every file system in turn.
extern int (*root_mount_routine)();

// Both arguments are ignored: the root is the memory disk unless the dialogue picks another.
void setroot(device* bootdv, int bootpartition);
// The device a typed name (with an optional partition letter) names, and its number in *devp.
device* parsedisk(char* str, int len, int defpart, dev_t* devp);
// parsedisk, listing the choices when the name names nothing.
device* ask_disk(char* str, int len, int defpart, dev_t* devp, bool isdump);
int find_block_major(const char* name);
const char* find_block_name(int major);
device* find_device(const char* name);

// Disk device numbers: minor = unit * 8 + partition bits 0-2, partition bit 3 in minor bit 19.
constexpr int disk_partition(dev_t dev) {
    uint32_t m = dev_minor(dev);
    return static_cast<int>((m & 7) + 8 * (m >> 19));
}
constexpr dev_t disk_dev(int major, int unit, int part) {
    uint32_t m = static_cast<uint32_t>(unit) * 8 + (part & 7) + (static_cast<uint32_t>(part >> 3) << 19);
    return dev_make(static_cast<uint32_t>(major), m);
}
static_assert(disk_partition(disk_dev(17, 0, 15)) == 15 && disk_partition(disk_dev(0, 3, 2)) == 2);
static_assert(dev_minor(disk_dev(0, 1, 1)) == 9);
