// The 128-byte on-disk inode of FFS and the file-type and permission bits of its mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

constexpr uint32_t NDADDR = 12;                // direct addresses in an inode
constexpr uint32_t NIADDR = 3;                 // single, double, triple indirect
constexpr uint32_t ROOTINO = 2;                // the root directory
constexpr uint32_t WINO = 1;                   // directory entries of whiteouts name this
constexpr uint32_t DINODE_SIZE = 128;
constexpr uint32_t MAXSYMLINKLEN = 60;         // bytes 40-99 of the inode

// di_mode: type in bits 12-15, permissions below.
constexpr uint16_t IFMT = 0xf000;
constexpr uint16_t IFIFO = 0x1000;
constexpr uint16_t IFCHR = 0x2000;
constexpr uint16_t IFDIR = 0x4000;
constexpr uint16_t IFBLK = 0x6000;
constexpr uint16_t IFREG = 0x8000;
constexpr uint16_t IFLNK = 0xa000;
constexpr uint16_t IFSOCK = 0xc000;
constexpr uint16_t ISUID = 0x800;
constexpr uint16_t ISGID = 0x400;
constexpr uint16_t ISVTX = 0x200;
constexpr uint16_t IPERMS = 0x1ff;

// di_flags
constexpr uint32_t UF_IMMUTABLE = 0x2;
constexpr uint32_t UF_APPEND = 0x4;
constexpr uint32_t UF_OPAQUE = 0x8;
constexpr uint32_t SF_IMMUTABLE = 0x20000;
constexpr uint32_t SF_APPEND = 0x40000;

struct dinode {                                // 128 bytes, fields in this order
    uint16_t di_mode;                          // 0
    int16_t di_nlink;                          // 2
    uint16_t di_ouid;                          // 4   owner, old inode format
    uint16_t di_ogid;                          // 6   group, old inode format
    uint64_t di_size;                          // 8
    int32_t di_atime;                          // 16
    int32_t di_atimensec;
    int32_t di_mtime;                          // 24
    int32_t di_mtimensec;
    int32_t di_ctime;                          // 32
    int32_t di_ctimensec;
    int32_t di_db[NDADDR];              // 40  direct blocks; di_rdev; short link
    int32_t di_ib[NIADDR];                     // 88   single, double, triple indirect
    uint32_t di_flags;                         // 100
    int32_t di_blocks;                         // 104 sectors allocated, indirect included
    int32_t di_gen;                            // 108
    uint32_t di_uid;                           // 112
    uint32_t di_gid;                           // 116
    int32_t di_spare[2];                       // 120
};
static_assert(size_is<dinode, DINODE_SIZE>());
static_assert(offsetof(dinode, di_nlink) == 2 && offsetof(dinode, di_ouid) == 4 && offsetof(dinode, di_size) == 8);
static_assert(offsetof(dinode, di_atime) == 16 && offsetof(dinode, di_mtime) == 24 && offsetof(dinode, di_ctime) == 32);
static_assert(offsetof(dinode, di_db) == 40 && offsetof(dinode, di_ib) == 88 && offsetof(dinode, di_flags) == 100);
static_assert(offsetof(dinode, di_blocks) == 104 && offsetof(dinode, di_gen) == 108);
static_assert(offsetof(dinode, di_uid) == 112 && offsetof(dinode, di_gid) == 116);

// A device node keeps its device number in the first direct address.
inline uint32_t di_rdev(const dinode& di) { return static_cast<uint32_t>(di.di_db[0]); }
// A short symbolic link keeps its target in the 60 address bytes at 40-99.
inline char* di_shortlink(dinode& di) { return reinterpret_cast<char*>(di.di_db); }
inline const char* di_shortlink(const dinode& di) { return reinterpret_cast<const char*>(di.di_db); }
// Whether a symbolic link keeps its target in the inode: on current file systems
// (maxsymlinklen > 0) every target shorter than maxsymlinklen, whatever else the inode
// holds; on old ones (0) a link without blocks.
constexpr bool di_isshortlink(const dinode& di, int32_t maxsymlinklen) {
    return maxsymlinklen > 0 ? di.di_size < static_cast<uint64_t>(maxsymlinklen)
                             : maxsymlinklen == 0 && di.di_blocks == 0;
}
