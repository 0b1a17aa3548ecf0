// The layout of a one-group FFS file system: its geometry (the superblock's fields and the
// group block's map offsets) and its group block (maps and counters) from the fragments and
// inodes in use. The image builder and the newfs tool of the rescue program both use it, so
// their file systems have one format.
//
// Rules:
// - Plain C++ without the standard library's containers: it is built for the host tools and
//   for the user land.
// - Nothing is written before the geometry has passed the checks mounting makes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ufs/fs.h"

struct ffs_layout_params {
    uint64_t bytes;                            // the file system's size
    int32_t bsize, fsize;
    int32_t nsect, ntrak;                      // the disk's shape: sectors a track, tracks a cylinder
    int32_t ipg;                               // inodes wanted (rounded up to whole blocks)
    int32_t time;                              // every time stamp
};

// Fills fs and the group block's template tmpl (offsets only) for a file system of one group:
// null, or what is wrong, written into why (why_size bytes).
const char* ffs_layout_geometry(const ffs_layout_params& p, fs_superblock* fs, cg* tmpl,
                                char* why, size_t why_size);

// The group's first data fragment after the summary area.
inline int32_t ffs_layout_first_data(const fs_superblock* fs) {
    return fs->fs_dblkno + static_cast<int32_t>(numfrags(fs, fs->fs_cssize));
}

// Builds the group block into block (fs_bsize bytes) from the template: used[f] non-zero for
// each fragment in use, modes[ino] the mode of each inode below nmodes (0: free; inodes
// below the root are always in use). Sets fs->fs_cstotal and returns the group's summary.
csum ffs_layout_group(fs_superblock* fs, const cg* tmpl, int32_t time, const uint8_t* used,
                      const uint16_t* modes, uint32_t nmodes, uint8_t* block);
