// The kernel's basic types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/hosted_names.h"

using dev_t = uint32_t;                    // major in bits 8-19, minor in bits 0-7 and 20-31
using off_t = int64_t;
using pid_t = int32_t;
using uid_t = uint32_t;
using gid_t = uint32_t;
using mode_t = uint32_t;
using ino_t = uint32_t;
using nlink_t = uint32_t;
using time_t = int32_t;
using ssize_t = int32_t;
using daddr_t = int32_t;
using caddr_t = char*;
using vaddr_t = uint32_t;
using paddr_t = uint32_t;
using vsize_t = uint32_t;
using psize_t = uint32_t;

// Splits into major 0xfff and minor 0xfffff, so dev_make cannot be used with that pair for a real
// device.
constexpr dev_t NODEV = 0xffffffffu;

constexpr uint32_t dev_major(dev_t dev) { return (dev >> 8) & 0xfff; }             // bits 8-19
constexpr uint32_t dev_minor(dev_t dev) { return ((dev >> 20) << 8) | (dev & 0xff); }
// Minor bits 8 and up move 12 places to clear the major: (22, 0x1234) gives 0x1600 | 0x34 |
// 0x1200000 = 0x01201634. Bits beyond 12 of major or 20 of minor are dropped.
constexpr dev_t dev_make(uint32_t maj, uint32_t min) {
    return ((maj & 0xfff) << 8) | (min & 0xff) | ((min & ~0xffu) << 12);
}
static_assert(dev_minor(dev_make(22, 0x1234)) == 0x1234 && dev_major(dev_make(22, 0x1234)) == 22);
