// FFS directory entries: a directory is a sequence of 512-byte chunks of `direct` records;
// an entry never crosses a chunk and the record lengths of a chunk add up to 512.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "ufs/dinode.h"

constexpr uint32_t DIRBLKSIZ = 512;
// A host C library may already define these two with the same values (hosted builds).
#ifndef MAXNAMLEN
constexpr uint32_t MAXNAMLEN = 255;
#endif
// d_type: the file type of the entry's inode (di_mode >> 12); 0 none, 14 whiteout.
#ifndef DT_WHT
constexpr uint8_t DT_WHT = 14;
#endif
constexpr uint8_t iftodt(uint16_t mode) { return static_cast<uint8_t>(mode >> 12); }

struct direct {
    uint32_t d_ino;                            // 0 free slot; WINO whiteout
    uint16_t d_reclen;                         // bytes to the next entry
    uint8_t d_type;                            // old format: low byte of the name length
    uint8_t d_namlen;                          // old format: 0
    char d_name[255 + 1];            // NUL-terminated, NUL-padded to 4 bytes
};
static_assert(offsetof(direct, d_reclen) == 4 && offsetof(direct, d_type) == 6 &&
              offsetof(direct, d_namlen) == 7 && offsetof(direct, d_name) == 8);

// Space an entry with a name of namlen bytes needs: the header, the name, its NUL, padded.
constexpr uint32_t DIRSIZ(uint32_t namlen) { return 12 + 4 * (namlen / 4); }
static_assert(DIRSIZ(1) == 12 && DIRSIZ(3) == 12 && DIRSIZ(4) == 16);

// The first 24 bytes of a new directory: "." (12 bytes) and ".." covering the rest.
struct dirtemplate {
    uint32_t dot_ino;
    uint16_t dot_reclen;                       // 12
    uint8_t dot_type;                          // 4
    uint8_t dot_namlen;                        // 1
    char dot_name[4];                          // ".", NUL-padded
    uint32_t dotdot_ino;
    uint16_t dotdot_reclen;                    // DIRBLKSIZ - 12
    uint8_t dotdot_type;                       // 4
    uint8_t dotdot_namlen;                     // 2
    char dotdot_name[4];                       // "..", NUL-padded
};
static_assert(size_is<dirtemplate, 24>() && offsetof(dirtemplate, dotdot_ino) == 12);
