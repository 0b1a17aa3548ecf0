// FFS on-disk layout: the superblock, the per-group summary, the cylinder-group block and the
// derived address arithmetic every FFS user needs.
//
// Shared by the kernel, the hosted tests and the host tools (image builder and checker); every
// target is 32-bit, so the three in-core pointer words of the superblock are 4 bytes wide.
// All multi-byte integers are little-endian; byte-swapped file systems are not supported.
//
// Partition layout: bytes 0-8191 boot area; superblock at byte 8192; the summary array at
// fragment fs_csaddr; fs_ncg groups of fs_fpg fragments, each with a group block at
// cgstart + fs_cblkno and its inode blocks from cgstart + fs_iblkno.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/param.h"                     // DEV_BSIZE: device addresses are sectors
#include "core/util.h"
#include "ufs/dinode.h"


constexpr uint32_t SBOFF = 8192;               // byte offset of the superblock
constexpr uint32_t SBSIZE = 8192;              // bytes read for the superblock
constexpr uint32_t BBSIZE = 8192;              // the boot area before it
constexpr int32_t FS_MAGIC = 0x011954;
constexpr int32_t CG_MAGIC = 0x090255;
constexpr uint32_t MINBSIZE = 1380;            // smallest accepted block and superblock size
constexpr uint32_t MAXBSIZE = 65536;
constexpr uint32_t MAXFRAG = 8;
constexpr uint32_t FS_MAXCONTIG = 16;          // longest cluster length kept in the summary

// fs_optim
constexpr int32_t FS_OPTTIME = 0;
constexpr int32_t FS_OPTSPACE = 1;
// fs_clean
constexpr int8_t FS_ISCLEAN = 1;
constexpr int8_t FS_WASCLEAN = 2;
// fs_flags
constexpr uint8_t FS_DOSOFTDEP = 0x02;
constexpr uint8_t FS_INCORE_FLAG = 0x80;       // in-core only; cleared in every copy written
// fs_inodefmt, fs_postblformat
constexpr int32_t FS_44INODEFMT = 2;
constexpr int32_t FS_42POSTBLFMT = -1;
constexpr int32_t FS_DYNAMICPOSTBLFMT = 1;

// The per-group summary; also the totals of the whole file system.
struct csum {                                  // 16 bytes
    int32_t cs_ndir;                           // directories
    int32_t cs_nbfree;                         // free whole blocks
    int32_t cs_nifree;                         // free inodes
    int32_t cs_nffree;                         // free fragments outside free whole blocks
};
static_assert(size_is<csum, 16>());

// The superblock; fs_sbsize bytes of it are meaningful (the rotational tables follow
// fs_space when they are in use). Fields in their defined order.
struct fs_superblock {
    int32_t fs_unused0[2];                     // 0
    int32_t fs_sblkno;                         // 8   superblock fragment offset in a group
    int32_t fs_cblkno;                         // 12  group block, fragments from cgstart
    int32_t fs_iblkno;                         // 16  first inode block, fragments from cgstart
    int32_t fs_dblkno;                         // 20  first data fragment
    int32_t fs_cgoffset;                       // 24  per-group offset of the group start
    int32_t fs_cgmask;                         // 28  mask applied with fs_cgoffset
    int32_t fs_time;                           // 32  last write, seconds
    int32_t fs_size;                           // 36  fragments in the file system
    int32_t fs_dsize;                          // 40  data fragments
    int32_t fs_ncg;                            // 44  cylinder groups
    int32_t fs_bsize;                          // 48  block size
    int32_t fs_fsize;                          // 52  fragment size
    int32_t fs_frag;                           // 56  fragments per block
    int32_t fs_minfree;                        // 60  free-space reserve, percent
    int32_t fs_rotdelay;                       // 64  ms between successive blocks
    int32_t fs_rps;                            // 68  revolutions per second
    int32_t fs_bmask;                          // 72  ~(fs_bsize - 1)
    int32_t fs_fmask;                          // 76  ~(fs_fsize - 1)
    int32_t fs_bshift;                         // 80  log2 fs_bsize
    int32_t fs_fshift;                         // 84  log2 fs_fsize
    int32_t fs_maxcontig;                      // 88  contiguous blocks before a gap
    int32_t fs_maxbpg;                         // 92  blocks per file in one group
    int32_t fs_fragshift;                      // 96  log2 fs_frag
    int32_t fs_fsbtodb;                        // 100 fragment-to-sector shift
    int32_t fs_sbsize;                         // 104 bytes of the superblock
    int32_t fs_unused1[2];                     // 108
    int32_t fs_nindir;                         // 116 addresses per indirect block
    int32_t fs_inopb;                          // 120 inodes per block
    int32_t fs_nspf;                           // 124 sectors per fragment
    int32_t fs_optim;                          // 128 FS_OPTTIME or FS_OPTSPACE
    int32_t fs_npsect;                         // 132 sectors per track with spares
    int32_t fs_interleave;                     // 136
    int32_t fs_trackskew;                      // 140
    int32_t fs_id[2];                          // 144 not used
    int32_t fs_csaddr;                         // 152 fragment of the summary array
    int32_t fs_cssize;                         // 156 bytes of the summary array
    int32_t fs_cgsize;                         // 160 bytes of a group block
    int32_t fs_ntrak;                          // 164 tracks per cylinder, not used
    int32_t fs_nsect;                          // 168 sectors per track
    int32_t fs_spc;                            // 172 sectors per cylinder
    int32_t fs_ncyl;                           // 176 cylinders
    int32_t fs_cpg;                            // 180 cylinders per group
    int32_t fs_ipg;                            // 184 inodes per group
    int32_t fs_fpg;                            // 188 fragments per group
    csum fs_cstotal;                           // 192 totals
    int8_t fs_fmod;                            // 208 modified (in core)
    int8_t fs_clean;                           // 209 FS_ISCLEAN / FS_WASCLEAN
    int8_t fs_ronly;                           // 210 mounted read-only (in core)
    uint8_t fs_flags;                          // 211
    char fs_fsmnt[512];                        // 212 mount point, NUL-padded
    int32_t fs_unused2[30];                    // 724
    uint16_t* fs_contigdirs;                   // 844 in core
    csum* fs_csp;                              // 848 in core: the summary array
    int32_t* fs_maxcluster;                    // 852 in core: longest cluster per group
    int32_t fs_cpc;                            // 856 cylinders per rotational cycle
    int16_t fs_opostbl[16][8];                 // 860 old-format block-list heads
    int32_t fs_unused3[20];                    // 1116
    int32_t fs_avgfilesize;                    // 1196
    int32_t fs_avgfpdir;                       // 1200
    int32_t fs_reserved[26];                   // 1204
    int32_t fs_pendingblocks;                  // 1308
    int32_t fs_pendinginodes;                  // 1312
    int32_t fs_contigsumsize;                  // 1316 cluster summary length; <= 0 none
    int32_t fs_maxsymlinklen;                  // 1320 > 0: new directory format too
    int32_t fs_inodefmt;                       // 1324 FS_44INODEFMT
    uint64_t fs_maxfilesize;                   // 1328
    int64_t fs_qbmask;                         // 1336 ~fs_bmask, 64-bit
    int64_t fs_qfmask;                         // 1344 ~fs_fmask, 64-bit
    int32_t fs_state;                          // 1352
    int32_t fs_postblformat;                   // 1356
    int32_t fs_nrpos;                          // 1360 rotational positions
    int32_t fs_postbloff;                      // 1364 byte offset of int16 [cpc][nrpos]
    int32_t fs_rotbloff;                       // 1368 byte offset of uint8 step table
    int32_t fs_magic;                          // 1372 FS_MAGIC
    uint8_t fs_space[4];                       // 1376 start of the variable tables
};
static_assert(size_is<fs_superblock, 1380>());
static_assert(offsetof(fs_superblock, fs_sblkno) == 8 && offsetof(fs_superblock, fs_cgmask) == 28);
static_assert(offsetof(fs_superblock, fs_time) == 32 && offsetof(fs_superblock, fs_ncg) == 44);
static_assert(offsetof(fs_superblock, fs_bsize) == 48 && offsetof(fs_superblock, fs_rps) == 68);
static_assert(offsetof(fs_superblock, fs_bmask) == 72 && offsetof(fs_superblock, fs_fshift) == 84);
static_assert(offsetof(fs_superblock, fs_maxcontig) == 88 && offsetof(fs_superblock, fs_sbsize) == 104);
static_assert(offsetof(fs_superblock, fs_nindir) == 116 && offsetof(fs_superblock, fs_optim) == 128);
static_assert(offsetof(fs_superblock, fs_npsect) == 132 && offsetof(fs_superblock, fs_trackskew) == 140);
static_assert(offsetof(fs_superblock, fs_csaddr) == 152 && offsetof(fs_superblock, fs_cgsize) == 160);
static_assert(offsetof(fs_superblock, fs_nsect) == 168 && offsetof(fs_superblock, fs_fpg) == 188);
static_assert(offsetof(fs_superblock, fs_cstotal) == 192 && offsetof(fs_superblock, fs_fmod) == 208);
static_assert(offsetof(fs_superblock, fs_clean) == 209 && offsetof(fs_superblock, fs_ronly) == 210);
static_assert(offsetof(fs_superblock, fs_flags) == 211 && offsetof(fs_superblock, fs_fsmnt) == 212);
static_assert(offsetof(fs_superblock, fs_contigdirs) == 844 && offsetof(fs_superblock, fs_csp) == 848);
static_assert(offsetof(fs_superblock, fs_maxcluster) == 852 && offsetof(fs_superblock, fs_cpc) == 856);
static_assert(offsetof(fs_superblock, fs_opostbl) == 860 && offsetof(fs_superblock, fs_avgfilesize) == 1196);
static_assert(offsetof(fs_superblock, fs_avgfpdir) == 1200 && offsetof(fs_superblock, fs_pendingblocks) == 1308);
static_assert(offsetof(fs_superblock, fs_pendinginodes) == 1312 && offsetof(fs_superblock, fs_contigsumsize) == 1316);
static_assert(offsetof(fs_superblock, fs_maxsymlinklen) == 1320 && offsetof(fs_superblock, fs_inodefmt) == 1324);
static_assert(offsetof(fs_superblock, fs_maxfilesize) == 1328 && offsetof(fs_superblock, fs_qbmask) == 1336);
static_assert(offsetof(fs_superblock, fs_qfmask) == 1344 && offsetof(fs_superblock, fs_state) == 1352);
static_assert(offsetof(fs_superblock, fs_postblformat) == 1356 && offsetof(fs_superblock, fs_nrpos) == 1360);
static_assert(offsetof(fs_superblock, fs_postbloff) == 1364 && offsetof(fs_superblock, fs_rotbloff) == 1368);
static_assert(offsetof(fs_superblock, fs_magic) == 1372 && offsetof(fs_superblock, fs_space) == 1376);

// Rotational tables (consulted only when fs_nrpos > 1 and fs_cpc != 0): the block-list heads
// of cylinder p of the rotational cycle, one int16 per position (-1 none), and the step
// table (distance in blocks to the next block with the same position; 0 ends a chain).
inline int16_t* fs_postbl(fs_superblock* fs, int32_t p) {
    if (fs->fs_postblformat == FS_42POSTBLFMT) return fs->fs_opostbl[p];
    return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(fs) + fs->fs_postbloff) + p * fs->fs_nrpos;
}
inline uint8_t* fs_rotbl(fs_superblock* fs) {
    if (fs->fs_postblformat == FS_42POSTBLFMT) return fs->fs_space;
    return reinterpret_cast<uint8_t*>(fs) + fs->fs_rotbloff;
}

// The cylinder-group block; the maps follow the fixed part at the offsets it records.
struct cg {
    int32_t cg_unused0;                        // 0
    int32_t cg_magic;                          // 4   CG_MAGIC
    int32_t cg_time;                           // 8   last change
    int32_t cg_cgx;                            // 12  group number
    int16_t cg_ncyl;                           // 16  cylinders in the group
    int16_t cg_niblk;                          // 18  inode blocks
    int32_t cg_ndblk;                          // 20  fragments in the group
    csum cg_cs;                                // 24  equal to the summary-array entry
    int32_t cg_rotor;                          // 40  last block allocated
    int32_t cg_frotor;                         // 44  where the last fragment search ended
    int32_t cg_irotor;                         // 48  lowest inode index worth searching
    int32_t cg_frsum[MAXFRAG];                 // 52  free runs of n fragments in partial blocks
    int32_t cg_btotoff;                        // 84  int32 [cylinders] free blocks
    int32_t cg_boff;                           // 88  int16 [cylinders][nrpos] free blocks
    int32_t cg_iusedoff;                       // 92  inode-used bitmap
    int32_t cg_freeoff;                        // 96  free-fragment bitmap
    int32_t cg_nextfreeoff;                    // 100 end of the maps
    int32_t cg_clustersumoff;                  // 104 int32 [contigsumsize + 1]
    int32_t cg_clusteroff;                     // 108 free-cluster bitmap
    int32_t cg_nclusterblks;                   // 112 blocks covered by the cluster map
    int32_t cg_sparecon[13];                   // 116
    uint8_t cg_space[4];                       // 168 the maps
};
static_assert(size_is<cg, 172>());
static_assert(offsetof(cg, cg_magic) == 4 && offsetof(cg, cg_ncyl) == 16 && offsetof(cg, cg_ndblk) == 20);
static_assert(offsetof(cg, cg_cs) == 24 && offsetof(cg, cg_rotor) == 40 && offsetof(cg, cg_irotor) == 48);
static_assert(offsetof(cg, cg_frsum) == 52 && offsetof(cg, cg_btotoff) == 84 && offsetof(cg, cg_freeoff) == 96);
static_assert(offsetof(cg, cg_clustersumoff) == 104 && offsetof(cg, cg_nclusterblks) == 112);
static_assert(offsetof(cg, cg_space) == 168);

// Fixed map positions of the old group-block format (magic only in the word at 980).
constexpr uint32_t CG_OLD_MAGIC_OFF = 980;
constexpr uint32_t CG_OLD_BTOT_OFF = 84;       // int32 [32]
constexpr uint32_t CG_OLD_B_OFF = 212;         // int16 [32][8]
constexpr uint32_t CG_OLD_IUSED_OFF = 724;     // 256 bytes
constexpr uint32_t CG_OLD_FREE_OFF = 984;

inline int32_t cg_word(const cg* cgp, uint32_t off) {
    int32_t v;
    __builtin_memcpy(&v, reinterpret_cast<const uint8_t*>(cgp) + off, 4);
    return v;
}
inline bool cg_is_new_format(const cg* cgp) { return cgp->cg_magic == CG_MAGIC; }
// A group block is usable when either magic word matches.
inline bool cg_chkmagic(const cg* cgp) {
    return cgp->cg_magic == CG_MAGIC || cg_word(cgp, CG_OLD_MAGIC_OFF) == CG_MAGIC;
}
inline uint8_t* cg_map(cg* cgp, uint32_t new_off, uint32_t old_off) {
    return reinterpret_cast<uint8_t*>(cgp) + (cg_is_new_format(cgp) ? new_off : old_off);
}
inline int32_t* cg_blktot(cg* cgp) {
    return reinterpret_cast<int32_t*>(cg_map(cgp, cgp->cg_btotoff, CG_OLD_BTOT_OFF));
}
// Free-block counts of cylinder cyl, one per rotational position.
inline int16_t* cg_blks(const fs_superblock* fs, cg* cgp, int32_t cyl) {
    if (cg_is_new_format(cgp))
        return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(cgp) + cgp->cg_boff) +
               cyl * fs->fs_nrpos;
    return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(cgp) + CG_OLD_B_OFF) + cyl * 8;
}
inline uint8_t* cg_inosused(cg* cgp) { return cg_map(cgp, cgp->cg_iusedoff, CG_OLD_IUSED_OFF); }
inline uint8_t* cg_blksfree(cg* cgp) { return cg_map(cgp, cgp->cg_freeoff, CG_OLD_FREE_OFF); }
// The cluster data is always found through the recorded offsets.
inline int32_t* cg_clustersum(cg* cgp) {
    return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(cgp) + cgp->cg_clustersumoff);
}
inline uint8_t* cg_clustersfree(cg* cgp) {
    return reinterpret_cast<uint8_t*>(cgp) + cgp->cg_clusteroff;
}

// Bitmaps: bit (n mod 8) of byte n / 8.
inline bool isset(const uint8_t* map, uint32_t n) { return map[n >> 3] & (1u << (n & 7)); }
inline bool isclr(const uint8_t* map, uint32_t n) { return !isset(map, n); }
inline void setbit(uint8_t* map, uint32_t n) { map[n >> 3] |= static_cast<uint8_t>(1u << (n & 7)); }
inline void clrbit(uint8_t* map, uint32_t n) { map[n >> 3] &= static_cast<uint8_t>(~(1u << (n & 7))); }

// ---- Address arithmetic. Fragment numbers are signed 32-bit; byte offsets 64-bit.
constexpr int32_t cgbase(const fs_superblock* fs, int32_t g) { return fs->fs_fpg * g; }
constexpr int32_t cgstart(const fs_superblock* fs, int32_t g) {
    return cgbase(fs, g) + fs->fs_cgoffset * (g & ~fs->fs_cgmask);
}
constexpr int32_t cgtod(const fs_superblock* fs, int32_t g) { return cgstart(fs, g) + fs->fs_cblkno; }
constexpr int32_t cgimin(const fs_superblock* fs, int32_t g) { return cgstart(fs, g) + fs->fs_iblkno; }
constexpr int32_t cgsblock(const fs_superblock* fs, int32_t g) { return cgstart(fs, g) + fs->fs_sblkno; }
constexpr int32_t cgdmin(const fs_superblock* fs, int32_t g) { return cgstart(fs, g) + fs->fs_dblkno; }

constexpr int32_t fsbtodb(const fs_superblock* fs, int32_t frag) { return frag << fs->fs_fsbtodb; }
constexpr int32_t dbtofsb(const fs_superblock* fs, int32_t sector) { return sector >> fs->fs_fsbtodb; }

// Inode i: group, the fragment of its inode block, its index inside that block.
constexpr int32_t ino_to_cg(const fs_superblock* fs, uint32_t ino) {
    return static_cast<int32_t>(ino / static_cast<uint32_t>(fs->fs_ipg));
}
constexpr int32_t ino_to_fsba(const fs_superblock* fs, uint32_t ino) {
    return cgimin(fs, ino_to_cg(fs, ino)) +
           static_cast<int32_t>(((ino % static_cast<uint32_t>(fs->fs_ipg)) /
                                 static_cast<uint32_t>(fs->fs_inopb))
                                << fs->fs_fragshift);
}
constexpr uint32_t ino_to_fsbo(const fs_superblock* fs, uint32_t ino) {
    return ino % static_cast<uint32_t>(fs->fs_inopb);
}

constexpr int32_t dtog(const fs_superblock* fs, int32_t frag) { return frag / fs->fs_fpg; }
constexpr int32_t dtogd(const fs_superblock* fs, int32_t frag) { return frag % fs->fs_fpg; }
constexpr int32_t fragnum(const fs_superblock* fs, int32_t frag) { return frag & (fs->fs_frag - 1); }
constexpr int32_t blknum(const fs_superblock* fs, int32_t frag) { return frag & ~(fs->fs_frag - 1); }
constexpr int32_t fragstoblks(const fs_superblock* fs, int32_t frags) { return frags >> fs->fs_fragshift; }
constexpr int32_t blkstofrags(const fs_superblock* fs, int32_t blks) { return blks << fs->fs_fragshift; }

constexpr int64_t lblkno(const fs_superblock* fs, int64_t off) { return off >> fs->fs_bshift; }
constexpr int64_t lblktosize(const fs_superblock* fs, int64_t lbn) { return lbn << fs->fs_bshift; }
constexpr int64_t blkoff(const fs_superblock* fs, int64_t off) { return off & fs->fs_qbmask; }
constexpr int64_t fragoff(const fs_superblock* fs, int64_t off) { return off & fs->fs_qfmask; }
constexpr int64_t blkroundup(const fs_superblock* fs, int64_t x) {
    return (x + fs->fs_qbmask) & static_cast<int64_t>(fs->fs_bmask);
}
constexpr int64_t fragroundup(const fs_superblock* fs, int64_t x) {
    return (x + fs->fs_qfmask) & static_cast<int64_t>(fs->fs_fmask);
}
constexpr int64_t numfrags(const fs_superblock* fs, int64_t bytes) { return bytes >> fs->fs_fshift; }

// Cylinder and rotational position of a group-relative fragment.
constexpr int32_t cbtocylno(const fs_superblock* fs, int32_t b) {
    return (b << fs->fs_fsbtodb) / fs->fs_spc;
}
constexpr int32_t cbtorpos(const fs_superblock* fs, int32_t b) {
    if (fs->fs_nrpos <= 1) return 0;
    int32_t s = (b << fs->fs_fsbtodb) % fs->fs_spc;
    return (s / fs->fs_nsect * fs->fs_trackskew + s % fs->fs_nsect * fs->fs_interleave) %
           fs->fs_nsect * fs->fs_nrpos / fs->fs_npsect;
}

// Bytes of logical block lbn of a file of the given size: whole blocks except the last block
// of a file shorter than NDADDR blocks, which is cut to whole fragments.
constexpr int64_t blksize(const fs_superblock* fs, uint64_t file_size, int64_t lbn) {
    if (lbn >= static_cast<int64_t>(NDADDR) ||
        file_size >= static_cast<uint64_t>((lbn + 1) << fs->fs_bshift))
        return fs->fs_bsize;
    return fragroundup(fs, blkoff(fs, static_cast<int64_t>(file_size)));
}

// The 8-bit free-map value of the block starting at fragment h (group-relative), in the low
// fs_frag bits.
inline uint32_t blkmap(const fs_superblock* fs, const uint8_t* map, uint32_t h) {
    return (map[h / 8] >> (h % 8)) & (0xffu >> (8 - fs->fs_frag));
}
