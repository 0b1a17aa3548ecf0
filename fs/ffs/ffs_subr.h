// Block-level operations on FFS free maps, shared by the allocator and the image tools.
//
// Rules:
// - The map arguments are a group's free-fragment map (or any bitmap in the same layout);
//   h is a group-relative block number (fragstoblks of the block's first fragment).
// - Unknown fs_fragshift values stop the system: the superblock was checked at mount.
#pragma once

#include <cstdint>

#include "ufs/fs.h"

// True when every fragment of block h is free (set).
bool ffs_isblock(const fs_superblock* fs, const uint8_t* map, int32_t h);
// True when every fragment of block h is allocated (clear).
bool ffs_isfreeblock(const fs_superblock* fs, const uint8_t* map, int32_t h);
// Marks block h free.
void ffs_setblock(const fs_superblock* fs, uint8_t* map, int32_t h);
// Marks block h allocated.
void ffs_clrblock(const fs_superblock* fs, uint8_t* map, int32_t h);
// Adds cnt to fraglist[n] for every maximal free run of n < fs_frag fragments in the block
// whose map bits are fragmap (low fs_frag bits).
void ffs_fragacct(const fs_superblock* fs, uint32_t fragmap, int32_t fraglist[], int cnt);

// The largest file the block size and address count allow: NDADDR direct blocks and three
// levels of indirect blocks, less one byte.
constexpr uint64_t ffs_maxfilesize(const fs_superblock* fs) {
    uint64_t nindir = static_cast<uint32_t>(fs->fs_nindir);
    uint64_t bsize = static_cast<uint32_t>(fs->fs_bsize);
    return bsize * NDADDR - 1 + bsize * (nindir + nindir * nindir + nindir * nindir * nindir);
}

// Adjustments of a superblock just read, for the older formats: sector counts, the fixed
// rotational-table format's position count, and the 64-bit masks and size limit that the
// old inode format lacks.
void ffs_oldfscompat(fs_superblock* fs);
// Copies fs_sbsize bytes of the in-core superblock into `dst` as they go to disk: the
// old-format forms of fs_nrpos and of the words at 1336-1355, the maximum file size saved at
// mount, and no in-core flag. The in-core copy is not changed.
void ffs_sbcopyout(const fs_superblock* fs, void* dst, uint64_t saved_maxfilesize);
