// The layout of an FFS file system: its geometry (the superblock's fields, the number and
// size of its cylinder groups and the group block's map offsets) and each group's block
// (maps and counters) from the fragments and inodes in use. The image builder and the newfs
// tool of the rescue program both use it, so their file systems have one format.
//
// Rules:
// - Plain C++ without the standard library: it is built for the host tools and for the
//   user land.
// - Nothing is written before the geometry has passed the checks mounting makes.
// - Groups start at their first fragment (no per-group offset); every group but the last
//   has fs_fpg fragments, and the last holds at least its metadata and one block of data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ufs/dinode.h"
#include "ufs/fs.h"

struct ffs_layout_params {
    uint64_t bytes;                            // the file system's size
    int32_t bsize, fsize;
    int32_t nsect, ntrak;                      // the shape: sectors a track, tracks a cylinder
    int32_t cpg;                               // cylinders a group; 0: one group when one
                                               // group block maps the whole size, else the
                                               // most one group block maps
    int64_t inodes;                            // inodes in all, at least (whole blocks a group)
    int32_t density;                           // and one inode for each this many bytes (0: none)
    int32_t time;                              // every time stamp
};

// The largest file system the 32-bit sector numbers of the buffer cache reach, in bytes.
constexpr uint64_t ffs_layout_max_bytes = uint64_t(0x7fffffff) * DEV_BSIZE;

// Fills fs and the group block's template tmpl (offsets only) for the parameters: null, or
// what is wrong, written into why (why_size bytes). The file system may come out smaller
// than p.bytes when the groups do not divide it: a last group too small for its metadata
// and a block of data is left out (fs_size says how large it is).
const char* ffs_layout_geometry(const ffs_layout_params& p, fs_superblock* fs, cg* tmpl,
                                char* why, size_t why_size);

// The group-relative fragments [*first, *end) of group g that hold metadata: in group 0 the
// boot area, the superblock, the group block, the inode blocks and the summary array; in
// the others the superblock's copy, the group block and the inode blocks (the fragments
// before the copy hold data).
void ffs_layout_metadata(const fs_superblock* fs, int32_t g, int32_t* first, int32_t* end);

// Group 0's first data fragment after the summary array.
inline int32_t ffs_layout_first_data(const fs_superblock* fs) {
    return fs->fs_dblkno + static_cast<int32_t>(numfrags(fs, fs->fs_cssize));
}

// Fragments in group g (the last group may be short).
inline int32_t ffs_layout_group_frags(const fs_superblock* fs, int32_t g) {
    int32_t n = fs->fs_size - cgbase(fs, g);
    return n < fs->fs_fpg ? n : fs->fs_fpg;
}

// Builds group g's block into block (fs_bsize bytes) from the template: used[f] non-zero for
// each group-relative data fragment in use (null: none; the metadata is always in use),
// modes[i] the mode of the group's inode i below nmodes (0: free; inodes below the root are
// always in use). Returns the group's summary.
csum ffs_layout_group(const fs_superblock* fs, const cg* tmpl, int32_t g, int32_t time,
                      const uint8_t* used, const uint16_t* modes, uint32_t nmodes, uint8_t* block);

// Adds a group's summary to the totals.
void ffs_layout_add(csum* total, const csum& cs);

// The root directory of a new file system in its one fragment `frag`: its inode into *root
// and its data ("." and ".." in one chunk) into dir (fs_fsize bytes).
void ffs_layout_root(const fs_superblock* fs, int32_t frag, dinode* root, uint8_t* dir);
