// The 96-byte status record of stat, lstat and fstat, and the file-type bits of its mode.
// Shared by the kernel and user programs (named apart from the host's sys/stat.h, which the
// hosted tests include).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// File-type bits of st_mode (bits 12-15).
enum : uint32_t {
    S_IFMT = 0xf000, S_IFIFO = 0x1000, S_IFCHR = 0x2000, S_IFDIR = 0x4000, S_IFBLK = 0x6000,
    S_IFREG = 0x8000, S_IFLNK = 0xa000, S_IFSOCK = 0xc000,
};

struct stat_time {                         // seconds, nanoseconds
    int32_t tv_sec;
    int32_t tv_nsec;
};

struct stat {                              // 96 bytes, fields in this order
    uint32_t st_dev;                       // the file system's id
    uint32_t st_ino;
    uint32_t st_mode;                      // type bits and permission bits
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_rdev;                      // the device of a device node
    stat_time st_atim;
    stat_time st_mtim;
    stat_time st_ctim;
    int64_t st_size;
    int64_t st_blocks;                     // 512-byte blocks allocated
    uint32_t st_blksize;                   // the preferred I/O size
    uint32_t st_flags;
    uint32_t st_gen;
    uint32_t st_spare[4];
};
static_assert(size_is<stat, 96>() && offsetof(stat, st_atim) == 28 &&
              offsetof(stat, st_size) == 52 && offsetof(stat, st_blksize) == 68);
