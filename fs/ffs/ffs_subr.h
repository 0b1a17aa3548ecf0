// FFS routines shared by the kernel and the image tools: block-level operations on free
// maps, the superblock's validation and the directory-entry check.
//
// Rules:
// - The map arguments are a group's free-fragment map (or any bitmap in the same layout);
//   h is a group-relative block number (fragstoblks of the block's first fragment).
// - Unknown fs_fragshift values stop the system: the superblock was checked at mount.
// - ffs_sbcheck and ufs_dirbadentry read only what they are given and never stop the system:
//   their input comes from a disk.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "ufs/dir.h"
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

// Where ffs_sbcheck says why it refuses a superblock: one line, printf-style, no newline.
struct ffs_reporter {
    void (*vreport)(void* arg, const char* fmt, va_list ap);
    void* arg;
};

// True when every value that the file-system code divides by, shifts by, indexes with or
// multiplies into an address is in range and consistent with the others, so that the maps,
// inodes, summary and rotational tables it locates lie inside the file system and every
// address computation fits its type. `fs` is a superblock as mount sees it: magic
// checked or not, after ffs_oldfscompat. On the first value that is not usable it reports
// the reason through `why` (when not null) and returns false; later checks may use only
// values already checked. It does not compare fs_size with the device.
[[nodiscard]] bool ffs_sbcheck(const fs_superblock* fs, const ffs_reporter* why);

// What is wrong with a directory entry, if anything.
enum ufs_dirent_fault : int {
    ufs_dirent_ok = 0,
    ufs_dirent_crosses,     // the header does not fit, or the record is 0 or reaches past the chunk
    ufs_dirent_reclen,      // the record is not a multiple of 4 or is shorter than its name needs
    ufs_dirent_name,        // a used entry's name is empty, holds a NUL or '/', or lacks its NUL
};
// Checks the entry at `ep`, which has `room` readable bytes up to the end of its 512-byte
// chunk (0 to DIRBLKSIZ). Nothing past the header is read before the header is known to fit,
// nothing past the record before the record is known to fit. Entries with inode 0 are free
// and their names are not looked at; whiteouts (WINO) are used entries. `old_format`: the
// name length is byte 6 (file systems whose fs_maxsymlinklen is 0 or less).
[[nodiscard]] ufs_dirent_fault ufs_dirbadentry(const uint8_t* ep, uint32_t room, bool old_format);
