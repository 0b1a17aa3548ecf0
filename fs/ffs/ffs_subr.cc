// Block and fragment-run operations on FFS free maps, the superblock's validation and the
// directory-entry check.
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

// With fs_frag 2 the shift is 1, so block 5 starts at bit 10: byte 1, mask 0b11 << 2 = 0x0c. With
// fs_frag 8 the block number is the byte number and the mask is 0xff.
block_bits block_bits_of(const fs_superblock* fs, int32_t h, const char* who) {
    const uint32_t shift = static_cast<uint32_t>(fs->fs_fragshift);
    // The cast turns a negative shift into a huge one, so this test stops it too. A shift above 3
    // would give a mask wider than the byte.
    if (shift > 3) panic("%s: unknown fs_fragshift %d", who, fs->fs_fragshift);
    const uint32_t first = static_cast<uint32_t>(h) << shift;     // the block's first bit
    return {first >> 3, static_cast<uint8_t>(((1u << (1u << shift)) - 1) << (first & 7))};
}

}  // namespace

// True when all of the block's bits are set. A partly set block fails this test and
// ffs_isfreeblock alike, so neither is the negation of the other: with fs_frag 4, bits 0b0110 give
// false from both.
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
    // The complement is computed as an int; the cast brings it back to eight bits, which leaves
    // the bits of neighbouring blocks in the same byte alone.
    map[b.byte] &= static_cast<uint8_t>(~b.mask);
}

// Adds cnt to fraglist[n] for each run of exactly n set bits that is shorter than a block. With
// fs_frag 8, 0b00110100 holds a run of one and a run of two, so fraglist[1] and fraglist[2]
// change. A negative cnt takes runs out of the count again. A wholly set block changes nothing,
// since siz stops below frag.
void ffs_fragacct(const fs_superblock* fs, uint32_t fragmap, int32_t fraglist[], int cnt) {
    const int32_t frag = fs->fs_frag;
    const uint32_t inblk = static_cast<uint32_t>(fragtbl[frag][fragmap & 0xff]) << 1;
    const uint32_t blk = (fragmap & 0xff) << 1;      // a clear bit below the first fragment
    for (int32_t siz = 1; siz < frag; ++siz) {
        // The table byte tells which run lengths occur, so absent ones skip the scan. Different
        // fs_frag values share that byte: after the shift by one, fs_frag 8 tests bits 1 to 7,
        // fs_frag 4 bits 5 to 7, and fs_frag 2 bit 3.
        if (!(inblk & (1u << (siz + frag % 8)))) continue;
        uint32_t field = static_cast<uint32_t>(around[siz]);
        uint32_t subfield = static_cast<uint32_t>(inside[siz]);
        // pos is the bit of blk where the candidate run ends; field and subfield must move in step
        // with it.
        for (int32_t pos = siz; pos <= frag; ++pos) {
            if ((blk & field) == subfield) {
                fraglist[siz] += cnt;
                // Together with the loop's own step this moves siz + 1 places, past the run and
                // the clear bit that must follow it. After a run of two ending at pos 2, the next
                // candidate ends at pos 5.
                pos += siz;
                field <<= siz;
                subfield <<= siz;
            }
            field <<= 1;
            subfield <<= 1;
        }
    }
}

// Fills in, in memory, what older layouts lack, and has to run before ffs_sbcheck, which tests
// these fields. ffs_sbcopyout puts back fs_nrpos, the moved words and the file size limit, but not
// fs_npsect or fs_interleave, which go out as changed here.
void ffs_oldfscompat(fs_superblock* fs) {
    if (static_cast<uint32_t>(fs->fs_npsect) < static_cast<uint32_t>(fs->fs_nsect))
        fs->fs_npsect = fs->fs_nsect;
    if (fs->fs_interleave == 0) fs->fs_interleave = 1;
    if (fs->fs_postblformat == FS_42POSTBLFMT) fs->fs_nrpos = 8;
    if (fs->fs_inodefmt < FS_44INODEFMT) {
        fs->fs_maxfilesize = ffs_maxfilesize(fs);
        // Sign extension before the complement leaves just the low bits: a block mask of -8192
        // becomes 8191, the value ffs_sbcheck requires.
        fs->fs_qbmask = ~static_cast<int64_t>(fs->fs_bmask);
        fs->fs_qfmask = ~static_cast<int64_t>(fs->fs_fmask);
    }
}

// The compiler's own copies: this file is also built into the host tools, which have no
// kernel memcpy.
void ffs_sbcopyout(const fs_superblock* fs, void* dst, uint64_t saved_maxfilesize) {
    // dst must have room for fs_sbsize bytes. The edits below touch the copy alone, so the
    // superblock in memory keeps its converted form while mounted.
    auto* out = static_cast<uint8_t*>(dst);
    __builtin_memcpy(out, fs, static_cast<size_t>(fs->fs_sbsize));
    auto* copy = reinterpret_cast<fs_superblock*>(out);
    if (fs->fs_postblformat == FS_42POSTBLFMT) copy->fs_nrpos = -1;
    if (fs->fs_inodefmt < FS_44INODEFMT) {
        // The old layout keeps fs_state first: the word at 1352 moves to 1336.
        constexpr size_t first = offsetof(fs_superblock, fs_qbmask);
        constexpr size_t state = offsetof(fs_superblock, fs_state);
        // The four words ahead of fs_state move up by four bytes, a rotation of 20 bytes. They go
        // through this array because the old and new places overlap.
        int32_t words[5];
        __builtin_memcpy(words, out + first, sizeof words);
        __builtin_memcpy(out + first, &words[4], 4);
        __builtin_memcpy(out + first + 4, words, 16);
        static_assert(state == first + 16);
    }
    // The caller's saved value replaces the in-core limit for every format, so a limit computed by
    // ffs_oldfscompat does not reach the disk unless the caller passes it.
    copy->fs_maxfilesize = saved_maxfilesize;
    copy->fs_flags &= static_cast<uint8_t>(~FS_INCORE_FLAG);
}

namespace {

constexpr int64_t int32_max = 0x7fffffff;

// Returns false in every case, so a check can report and fail in one statement. Without a reporter
// the refusal is silent.
__attribute__((format(__printf__, 2, 3))) bool sb_refuse(const ffs_reporter* why, const char* fmt, ...) {
    if (why != nullptr && why->vreport != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        why->vreport(why->arg, fmt, ap);
        va_end(ap);
    }
    return false;
}

constexpr bool power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }
// Rounds up to the next power, so the result is exact just for powers of two; ffs_sbcheck
// establishes that for its sizes first. 8192 gives 13.
constexpr int32_t log2_of(int64_t v) {
    int32_t s = 0;
    while ((int64_t(1) << s) < v) ++s;
    return s;
}
constexpr int64_t bytes_for_bits(int64_t bits) { return (bits + 7) / 8; }

}  // namespace

// Stops at the first field that fails. The order matters: sizes come first, then the fields
// derived from them, and later checks divide by fields already proved nonzero. Products are formed
// in 64 bits so that an oversized one is seen rather than wrapped.
bool ffs_sbcheck(const fs_superblock* fs, const ffs_reporter* why) {
    if (fs->fs_magic != FS_MAGIC)
        return sb_refuse(why, "superblock magic 0x%x, want 0x%x", fs->fs_magic, FS_MAGIC);
    // The superblock is read as one SBSIZE transfer and written back as fs_sbsize bytes.
    if (fs->fs_sbsize < int32_t(MINBSIZE) || fs->fs_sbsize > int32_t(SBSIZE) ||
        fs->fs_sbsize % int32_t(DEV_BSIZE) != 0)
        return sb_refuse(why, "superblock size %d is not a multiple of %u from %u to %u", fs->fs_sbsize,
                         DEV_BSIZE, MINBSIZE, SBSIZE);
    // The fragment size is proved positive before the division that uses it.
    if (!power_of_two(fs->fs_bsize) || fs->fs_bsize < int32_t(MINBSIZE) || fs->fs_bsize > int32_t(MAXBSIZE) ||
        !power_of_two(fs->fs_fsize) || fs->fs_fsize < int32_t(DEV_BSIZE) || fs->fs_fsize > fs->fs_bsize ||
        fs->fs_bsize / fs->fs_fsize > int32_t(MAXFRAG))
        return sb_refuse(why, "block size %d and fragment size %d are not a valid pair", fs->fs_bsize,
                         fs->fs_fsize);
    // The shifts and masks every address computation uses, each from its definition.
    struct derived { const char* name; int64_t have, want; };
    const int32_t frag = fs->fs_bsize / fs->fs_fsize;
    // For 8192-byte blocks and 1024-byte fragments: fs_frag 8, fs_bshift 13, fs_fshift 10,
    // fs_fragshift 3, fs_qbmask 8191, fs_nindir 2048.
    const derived d[] = {
        {"fs_frag", fs->fs_frag, frag},
        {"fs_bshift", fs->fs_bshift, log2_of(fs->fs_bsize)},
        {"fs_fshift", fs->fs_fshift, log2_of(fs->fs_fsize)},
        {"fs_fragshift", fs->fs_fragshift, log2_of(frag)},
        {"fs_bmask", fs->fs_bmask, ~(fs->fs_bsize - 1)},
        {"fs_fmask", fs->fs_fmask, ~(fs->fs_fsize - 1)},
        {"fs_qbmask", fs->fs_qbmask, int64_t(fs->fs_bsize - 1)},
        {"fs_qfmask", fs->fs_qfmask, int64_t(fs->fs_fsize - 1)},
        {"fs_nspf", fs->fs_nspf, fs->fs_fsize / int32_t(DEV_BSIZE)},
        {"fs_fsbtodb", fs->fs_fsbtodb, log2_of(fs->fs_fsize / int32_t(DEV_BSIZE))},
        {"fs_nindir", fs->fs_nindir, fs->fs_bsize / int32_t(sizeof(int32_t))},
        {"fs_inopb", fs->fs_inopb, fs->fs_bsize / int32_t(DINODE_SIZE)},
    };
    for (const derived& x : d)
        if (x.have != x.want)
            return sb_refuse(why, "superblock %s is %lld, want %lld", x.name, (long long)x.have,
                             (long long)x.want);

    // Groups hold whole blocks of fragments and whole blocks of inodes, and the total inode count
    // fits a signed 32-bit number.
    if (fs->fs_ncg < 1 || fs->fs_fpg <= 0 || fs->fs_fpg % frag != 0 || fs->fs_ipg <= 0 ||
        fs->fs_ipg % fs->fs_inopb != 0 || fs->fs_cpg <= 0 || int64_t(fs->fs_ncg) * fs->fs_ipg > int32_max)
        return sb_refuse(why, "group geometry ncg %d fpg %d ipg %d cpg %d is not usable", fs->fs_ncg,
                         fs->fs_fpg, fs->fs_ipg, fs->fs_cpg);
    // Sector numbers of every fragment fit 32 bits; the groups cover the file system exactly.
    if (fs->fs_size <= 0 || int64_t(fs->fs_size) * fs->fs_nspf > int32_max)
        return sb_refuse(why, "fs_size %d fragments is not usable", fs->fs_size);
    // The last group may be short but not empty. With 16384 fragments a group and fs_size 40000,
    // just 3 groups pass: 49152 covers it and 32768 does not.
    if (int64_t(fs->fs_ncg) * fs->fs_fpg < fs->fs_size || int64_t(fs->fs_ncg - 1) * fs->fs_fpg >= fs->fs_size)
        return sb_refuse(why, "fs_ncg %d groups of %d fragments do not fit fs_size %d", fs->fs_ncg,
                         fs->fs_fpg, fs->fs_size);
    // Cylinders: every fragment of a group has a cylinder below fs_cpg.
    if (fs->fs_nsect <= 0 || fs->fs_spc < fs->fs_nsect)
        return sb_refuse(why, "fs_nsect %d and fs_spc %d are not usable", fs->fs_nsect, fs->fs_spc);
    if (int64_t(fs->fs_fpg) * fs->fs_nspf > int64_t(fs->fs_cpg) * fs->fs_spc)
        return sb_refuse(why, "fs_fpg %d is more than %d cylinders of %d sectors", fs->fs_fpg, fs->fs_cpg,
                         fs->fs_spc);
    // The extra one admits a partial last group: 100 cylinders at 16 a group allow 7 groups.
    if (fs->fs_ncg > fs->fs_ncyl / fs->fs_cpg + 1)
        return sb_refuse(why, "fs_ncg %d exceeds fs_ncyl %d / fs_cpg %d + 1", fs->fs_ncg, fs->fs_ncyl,
                         fs->fs_cpg);

    // Rotational positions: cbtorpos stays below fs_nrpos without overflow, and the tables lie
    // inside the superblock.
    if (fs->fs_nrpos < 1)
        return sb_refuse(why, "fs_nrpos %d is not usable", fs->fs_nrpos);
    // With a single rotational position neither the layout fields nor the tables are examined.
    if (fs->fs_nrpos > 1) {
        // The highest track number in a cylinder, which bears the largest skew: 1008 sectors at 63
        // a track give 15.
        int64_t tracks = (fs->fs_spc - 1) / fs->fs_nsect;
        if (fs->fs_npsect < fs->fs_nsect || fs->fs_interleave < 1 || fs->fs_trackskew < 0 ||
            tracks * fs->fs_trackskew + int64_t(fs->fs_nsect - 1) * fs->fs_interleave > int32_max ||
            int64_t(fs->fs_nsect) * fs->fs_nrpos > int32_max)
            return sb_refuse(why, "rotational layout npsect %d interleave %d trackskew %d is not usable",
                             fs->fs_npsect, fs->fs_interleave, fs->fs_trackskew);
        // Zero cylinders in the cycle means there are no tables to place.
        if (fs->fs_cpc != 0) {
            const bool old = fs->fs_postblformat == FS_42POSTBLFMT;
            const int64_t space = offsetof(fs_superblock, fs_space);
            const int64_t postbl = fs->fs_postbloff;
            const int64_t rotbl = old ? space : fs->fs_rotbloff;
            // One table byte per block in the cycle. With fs_cpc 16, fs_spc 1008 and 16 sectors a
            // block, that is 1008 bytes.
            const int64_t steps =
                int64_t(fs->fs_cpc) * fs->fs_spc / (int64_t(fs->fs_nspf) << fs->fs_fragshift);
            if (fs->fs_cpc < 0 || fs->fs_cpc > fs->fs_cpg ||
                (old && (fs->fs_cpc > 16 || fs->fs_nrpos != 8)) ||
                (!old && (postbl < space || postbl % 2 != 0 ||
                          postbl + int64_t(fs->fs_cpc) * fs->fs_nrpos * 2 > fs->fs_sbsize)) ||
                rotbl < space || rotbl + steps > fs->fs_sbsize)
                return sb_refuse(why, "rotational tables of %d cylinders lie outside the superblock",
                                 fs->fs_cpc);
        }
    }
    // The allocator's rotational gap: rotdelay ms x rps x nsect / (nspf x 1000), within a group.
    if (fs->fs_rotdelay < 0 || fs->fs_rotdelay > 1000 || fs->fs_rps < 1 || fs->fs_rps > 1000 ||
        int64_t(fs->fs_rotdelay) * fs->fs_rps * fs->fs_nsect / (int64_t(fs->fs_nspf) * 1000) > fs->fs_fpg)
        return sb_refuse(why, "fs_rotdelay %d ms at fs_rps %d is not usable", fs->fs_rotdelay, fs->fs_rps);
    if (fs->fs_maxbpg < 1) return sb_refuse(why, "fs_maxbpg %d is not usable", fs->fs_maxbpg);
    if (fs->fs_maxcontig < 1 || int64_t(fs->fs_maxcontig) * fs->fs_bsize > int32_max)
        return sb_refuse(why, "fs_maxcontig %d is not usable", fs->fs_maxcontig);
    // Zero or a negative value passes and means no cluster maps, which the map size below then
    // leaves out.
    if (fs->fs_contigsumsize > int32_t(FS_MAXCONTIG))
        return sb_refuse(why, "fs_contigsumsize %d above %u", fs->fs_contigsumsize, FS_MAXCONTIG);
    if (fs->fs_maxsymlinklen > int32_t(MAXSYMLINKLEN))
        return sb_refuse(why, "fs_maxsymlinklen %d above %u", fs->fs_maxsymlinklen, MAXSYMLINKLEN);
    // A lower limit is accepted; ffs_truncate refuses growth beyond whatever stands here.
    if (fs->fs_maxfilesize > ffs_maxfilesize(fs))
        return sb_refuse(why, "fs_maxfilesize %llu above the %llu bytes a file can address",
                         (unsigned long long)fs->fs_maxfilesize, (unsigned long long)ffs_maxfilesize(fs));
    if (fs->fs_avgfilesize > 0 && fs->fs_avgfpdir > 0 &&
        int64_t(fs->fs_avgfilesize) * fs->fs_avgfpdir > int32_max)
        return sb_refuse(why, "fs_avgfilesize %d and fs_avgfpdir %d are not usable", fs->fs_avgfilesize,
                         fs->fs_avgfpdir);

    // The group block: whole sectors, inside one block, with room for every map.
    const int64_t maps = int64_t(offsetof(cg, cg_space)) + int64_t(fs->fs_cpg) * 4 +
                         int64_t(fs->fs_cpg) * fs->fs_nrpos * 2 + bytes_for_bits(fs->fs_ipg) +
                         bytes_for_bits(fs->fs_fpg) +
                         (fs->fs_contigsumsize > 0 ? int64_t(fs->fs_contigsumsize + 1) * 4 +
                                                         bytes_for_bits(fs->fs_fpg / frag)
                                                   : 0);
    if (fs->fs_cgsize < int32_t(sizeof(cg)) || fs->fs_cgsize > fs->fs_bsize ||
        fs->fs_cgsize % int32_t(DEV_BSIZE) != 0)
        return sb_refuse(why, "fs_cgsize %d is not usable", fs->fs_cgsize);
    // With fs_cpg 16, fs_nrpos 8, fs_ipg 2048, fs_fpg 16384, fs_frag 8 and fs_contigsumsize 7, the
    // maps take 64 + 256 + 256 + 2048 + 32 + 256 = 2912 bytes after the header.
    if (maps > fs->fs_cgsize)
        return sb_refuse(why, "group maps of %lld bytes do not fit fs_cgsize %d", (long long)maps,
                         fs->fs_cgsize);

    // Each group: its group block after the boot area and superblock, then its inode blocks,
    // all before its data and inside the group (and the file system, for the last group).
    const int64_t cgbytes = (int64_t(fs->fs_cgsize) + fs->fs_fsize - 1) / fs->fs_fsize;
    // cgbytes counts fragments, rounded up. The data start must match exactly: 2048 inodes at 64 a
    // block are 32 blocks, or 256 fragments, so fs_iblkno 32 requires fs_dblkno 288.
    if (int64_t(fs->fs_cblkno) * fs->fs_fsize < int64_t(SBOFF) + SBSIZE ||
        fs->fs_iblkno < fs->fs_cblkno + cgbytes ||
        int64_t(fs->fs_dblkno) != int64_t(fs->fs_iblkno) + int64_t(fs->fs_ipg / fs->fs_inopb) * frag)
        return sb_refuse(why, "group layout sblkno %d cblkno %d iblkno %d dblkno %d overlaps", fs->fs_sblkno,
                         fs->fs_cblkno, fs->fs_iblkno, fs->fs_dblkno);
    // Group g starts fs_cgoffset x (g & ~fs_cgmask) into its fragments; the largest such
    // offset is that of min(ncg - 1, ~fs_cgmask).
    const uint32_t low = ~static_cast<uint32_t>(fs->fs_cgmask);
    const int64_t last = fs->fs_ncg - 1;
    const int64_t shift = int64_t(fs->fs_cgoffset) * (last < int64_t(low) ? last : int64_t(low));
    // With 20 groups and a low mask of 15, the largest offset is 15 steps, but the last group,
    // number 19, is shifted by 19 & 15 = 3 steps.
    const int64_t last_start = int64_t(fs->fs_fpg) * last + int64_t(fs->fs_cgoffset) * (last & low);
    // The first bound keeps the inode blocks inside a full group, the second inside the file
    // system when the last group is short.
    if (fs->fs_cgoffset < 0 || shift + fs->fs_dblkno > fs->fs_fpg || last_start + fs->fs_dblkno > fs->fs_size)
        return sb_refuse(why, "group offset %d mask 0x%x puts inode blocks past a group's end",
                         fs->fs_cgoffset, fs->fs_cgmask);

    // The summary array: one record per group, inside the file system.
    const int64_t cs_need = int64_t(fs->fs_ncg) * int64_t(sizeof(csum));
    const int64_t cs_frags = (int64_t(fs->fs_cssize) + fs->fs_fsize - 1) / fs->fs_fsize;
    // The size may be exact or rounded up to a whole fragment, nothing larger.
    if (fs->fs_cssize < cs_need || fs->fs_cssize > fragroundup(fs, cs_need) || fs->fs_csaddr < 0 ||
        int64_t(fs->fs_csaddr) + cs_frags > fs->fs_size)
        return sb_refuse(why, "summary array of %d bytes at fragment %d is not usable", fs->fs_cssize,
                         fs->fs_csaddr);
    return true;
}

// room is the number of bytes left from ep. Fields are assembled byte by byte, low byte first, so
// ep needs no alignment. Each test bounds the reads of the next, so their order must stay.
ufs_dirent_fault ufs_dirbadentry(const uint8_t* ep, uint32_t room, bool old_format) {
    constexpr uint32_t header = offsetof(direct, d_name);
    if (room < header) return ufs_dirent_crosses;
    const uint32_t reclen = ep[4] | uint32_t(ep[5]) << 8;
    const uint32_t namlen = old_format ? ep[6] : ep[7];
    // A zero length would keep a walk over the entries on the same spot.
    if (reclen == 0 || reclen > room) return ufs_dirent_crosses;
    // DIRSIZ counts the header, the name and its NUL, rounded up to 4, so a 5-byte name needs 16.
    // Passing this puts the terminator read below inside the entry.
    if (reclen % 4 != 0 || reclen < DIRSIZ(namlen)) return ufs_dirent_reclen;
    const uint32_t ino = ep[0] | uint32_t(ep[1]) << 8 | uint32_t(ep[2]) << 16 | uint32_t(ep[3]) << 24;
    // An unused entry needs a sound length, so that a walk can step over it, but its name is not
    // looked at.
    if (ino == 0) return ufs_dirent_ok;
    if (namlen == 0 || ep[header + namlen] != '\0') return ufs_dirent_name;
    for (uint32_t i = 0; i < namlen; ++i)
        if (ep[header + i] == '\0' || ep[header + i] == '/') return ufs_dirent_name;
    return ufs_dirent_ok;
}
