// Block and fragment-run operations on FFS free maps.
#include "fs/ffs/ffs_subr.h"

#include "core/kprintf.h"
#include "fs/ffs/ffs_tables.h"

bool ffs_isblock(const fs_superblock* fs, const uint8_t* map, int32_t h) {
    switch (fs->fs_fragshift) {
    case 3: return map[h] == 0xff;
    case 2: return ((map[h >> 1] >> ((h & 1) << 2)) & 0x0f) == 0x0f;
    case 1: return ((map[h >> 2] >> ((h & 3) << 1)) & 0x03) == 0x03;
    case 0: return (map[h >> 3] >> (h & 7)) & 0x01;
    }
    panic("ffs_isblock: unknown fs_fragshift %d", fs->fs_fragshift);
}

bool ffs_isfreeblock(const fs_superblock* fs, const uint8_t* map, int32_t h) {
    switch (fs->fs_fragshift) {
    case 3: return map[h] == 0;
    case 2: return ((map[h >> 1] >> ((h & 1) << 2)) & 0x0f) == 0;
    case 1: return ((map[h >> 2] >> ((h & 3) << 1)) & 0x03) == 0;
    case 0: return ((map[h >> 3] >> (h & 7)) & 0x01) == 0;
    }
    panic("ffs_isfreeblock: unknown fs_fragshift %d", fs->fs_fragshift);
}

void ffs_setblock(const fs_superblock* fs, uint8_t* map, int32_t h) {
    switch (fs->fs_fragshift) {
    case 3: map[h] = 0xff; return;
    case 2: map[h >> 1] |= static_cast<uint8_t>(0x0f << ((h & 1) << 2)); return;
    case 1: map[h >> 2] |= static_cast<uint8_t>(0x03 << ((h & 3) << 1)); return;
    case 0: map[h >> 3] |= static_cast<uint8_t>(0x01 << (h & 7)); return;
    }
    panic("ffs_setblock: unknown fs_fragshift %d", fs->fs_fragshift);
}

void ffs_clrblock(const fs_superblock* fs, uint8_t* map, int32_t h) {
    switch (fs->fs_fragshift) {
    case 3: map[h] = 0; return;
    case 2: map[h >> 1] &= static_cast<uint8_t>(~(0x0f << ((h & 1) << 2))); return;
    case 1: map[h >> 2] &= static_cast<uint8_t>(~(0x03 << ((h & 3) << 1))); return;
    case 0: map[h >> 3] &= static_cast<uint8_t>(~(0x01 << (h & 7))); return;
    }
    panic("ffs_clrblock: unknown fs_fragshift %d", fs->fs_fragshift);
}

void ffs_fragacct(const fs_superblock* fs, uint32_t fragmap, int32_t fraglist[], int cnt) {
    const int32_t frag = fs->fs_frag;
    const uint32_t inblk = static_cast<uint32_t>(fragtbl[frag][fragmap & 0xff]) << 1;
    const uint32_t blk = (fragmap & 0xff) << 1;      // a clear bit below the first fragment
    for (int32_t siz = 1; siz < frag; ++siz) {
        if (!(inblk & (1u << (siz + frag % 8)))) continue;
        uint32_t field = static_cast<uint32_t>(around[siz]);
        uint32_t subfield = static_cast<uint32_t>(inside[siz]);
        for (int32_t pos = siz; pos <= frag; ++pos) {
            if ((blk & field) == subfield) {
                fraglist[siz] += cnt;
                pos += siz;
                field <<= siz;
                subfield <<= siz;
            }
            field <<= 1;
            subfield <<= 1;
        }
    }
}

void ffs_oldfscompat(fs_superblock* fs) {
    if (static_cast<uint32_t>(fs->fs_npsect) < static_cast<uint32_t>(fs->fs_nsect))
        fs->fs_npsect = fs->fs_nsect;
    if (fs->fs_interleave == 0) fs->fs_interleave = 1;
    if (fs->fs_postblformat == FS_42POSTBLFMT) fs->fs_nrpos = 8;
    if (fs->fs_inodefmt < FS_44INODEFMT) {
        uint64_t nindir = static_cast<uint32_t>(fs->fs_nindir);
        uint64_t bsize = static_cast<uint32_t>(fs->fs_bsize);
        fs->fs_maxfilesize = bsize * NDADDR - 1 + bsize * (nindir + nindir * nindir + nindir * nindir * nindir);
        fs->fs_qbmask = ~static_cast<int64_t>(fs->fs_bmask);
        fs->fs_qfmask = ~static_cast<int64_t>(fs->fs_fmask);
    }
}

// The compiler's own copies: this file is also built into the host tools, which have no
// kernel memcpy.
void ffs_sbcopyout(const fs_superblock* fs, void* dst, uint64_t saved_maxfilesize) {
    auto* out = static_cast<uint8_t*>(dst);
    __builtin_memcpy(out, fs, static_cast<size_t>(fs->fs_sbsize));
    auto* copy = reinterpret_cast<fs_superblock*>(out);
    if (fs->fs_postblformat == FS_42POSTBLFMT) copy->fs_nrpos = -1;
    if (fs->fs_inodefmt < FS_44INODEFMT) {
        // The old layout keeps fs_state first: the word at 1352 moves to 1336.
        constexpr size_t first = offsetof(fs_superblock, fs_qbmask);
        constexpr size_t state = offsetof(fs_superblock, fs_state);
        int32_t words[5];
        __builtin_memcpy(words, out + first, sizeof words);
        __builtin_memcpy(out + first, &words[4], 4);
        __builtin_memcpy(out + first + 4, words, 16);
        static_assert(state == first + 16);
    }
    copy->fs_maxfilesize = saved_maxfilesize;
    copy->fs_flags &= static_cast<uint8_t>(~FS_INCORE_FLAG);
}
