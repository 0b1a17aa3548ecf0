// The basic system types of user programs; the widths are the kernel's.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t dev_t;                    // major in bits 8-19, minor in bits 0-7 and 20-31
typedef int64_t off_t;
typedef int32_t pid_t;
typedef uint32_t uid_t;
typedef uint32_t gid_t;
typedef uint32_t mode_t;
typedef uint32_t ino_t;
typedef uint32_t nlink_t;
typedef int32_t time_t;
typedef int32_t ssize_t;
typedef int32_t suseconds_t;
typedef int32_t clock_t;
typedef char* caddr_t;

constexpr uint32_t major(dev_t d) { return (d >> 8) & 0xfff; }
constexpr uint32_t minor(dev_t d) { return ((d >> 20) << 8) | (d & 0xff); }
constexpr dev_t makedev(uint32_t maj, uint32_t min) {
    return ((maj & 0xfff) << 8) | (min & 0xff) | ((min & ~0xffu) << 12);
}

// Every public declaration of the library has C linkage, so that its names are plain.
#define ULIB_BEGIN extern "C" {
#define ULIB_END }
