// Block and fragment-run operations on FFS free maps.
#include "fs/ffs/ffs_subr.h"

#include "core/kprintf.h"
#include "fs/ffs/ffs_tables.h"

namespace {

// Where block h lies in a free map: its byte and its fs_frag bits within that byte (a block
// never spans bytes, since fs_frag divides 8).
struct block_bits {
    uint32_t byte;
    uint8_t mask;
};

block_bits block_bits_of(const fs_superblock* fs, int32_t h, const char* who) {
    const uint32_t shift = static_cast<uint32_t>(fs->fs_fragshift);
    if (shift > 3) panic("%s: unknown fs_fragshift %d", who, fs->fs_fragshift);
    const uint32_t first = static_cast<uint32_t>(h) << shift;     // the block's first bit
    return {first >> 3, static_cast<uint8_t>(((1u << (1u << shift)) - 1) << (first & 7))};
}

}  // namespace

bool ffs_isblock(const fs_superblock* fs, const uint8_t* map, int32_t h) {
    block_bits b = block_bits_of(fs, h, __func__);
    return (map[b.byte] & b.mask) == b.mask;
}

bool ffs_isfreeblock(const fs_superblock* fs, const uint8_t* map, int32_t h) {
    block_bits b = block_bits_of(fs, h, __func__);
    return (map[b.byte] & b.mask) == 0;
}

void ffs_setblock(const fs_superblock* fs, uint8_t* map, int32_t h) {
    block_bits b = block_bits_of(fs, h, __func__);
    map[b.byte] |= b.mask;
}

void ffs_clrblock(const fs_superblock* fs, uint8_t* map, int32_t h) {
    block_bits b = block_bits_of(fs, h, __func__);
    map[b.byte] &= static_cast<uint8_t>(~b.mask);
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
        fs->fs_maxfilesize = ffs_maxfilesize(fs);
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
