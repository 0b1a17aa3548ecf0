// The FFS fragment tables, run accounting and block-map operations, checked against plain
// bit scans for every map byte and against hand-worked cases.
#include "tests/host/support/hosted.h"

#include "fs/ffs/ffs_subr.h"
#include "fs/ffs/ffs_tables.h"
#include "ufs/dir.h"
#include "ufs/fs.h"

namespace {

// Sets the fragment count together with its base-2 logarithm, because the two must agree: 8 gives
// 3, 4 gives 2, 2 gives 1 and 1 gives 0. Another count would also get shift 0, so callers pass
// only these four. The remaining fields stay zero; tests that need sizes or addresses start from
// reference_fs().
fs_superblock fs_with_frag(int32_t frag) {
    fs_superblock fs{};
    fs.fs_frag = frag;
    fs.fs_fragshift = frag == 8 ? 3 : frag == 4 ? 2 : frag == 2 ? 1 : 0;
    return fs;
}

// Maximal runs of set bits among the low `frag` bits of m, counted by length.
std::vector<int> runs_of(uint32_t m, int frag) {
    // Indexed by run length, so 0 to 8 needs nine slots; slot 0 stays 0 because empty runs are
    // skipped.
    std::vector<int> runs(9, 0);
    int run = 0;
    // Goes one step past the last bit so that a run touching the top is closed too. For m = 0xfe
    // and frag = 8 the run of 7 is still open after bit 7 and is recorded at i = 8.
    for (int i = 0; i <= frag; ++i) {
        if (i < frag && (m >> i) & 1) {
            ++run;
        } else {
            if (run) runs[run]++;
            run = 0;
        }
    }
    return runs;
}

// A run of exactly n free fragments shows up as n set bits with a clear bit on either side.
// around[n] selects those n + 2 bits and inside[n] is the value they must have: for n = 3, 0x1f
// and 0x0e. The third check ties the pair together, since the bits in one but not the other are
// the two borders, here 0x11.
TEST(ffs_tables, around_and_inside_frame_runs) {
    for (int n = 0; n <= 8; ++n) {
        EXPECT_EQ(around[n], (1 << (n + 2)) - 1) << n;
        EXPECT_EQ(inside[n], (1 << (n + 1)) - 2) << n;
        EXPECT_EQ(around[n] & ~inside[n], 1 | (1 << (n + 1))) << "one clear bit on each side, n=" << n;
    }
}

// The array is indexed directly by fragments per block, so the slots for 0, 3, 5, 6 and 7 exist
// but must be null.
TEST(ffs_tables, present_only_for_valid_block_fragmentations) {
    for (int f = 0; f <= 8; ++f)
        EXPECT_EQ(fragtbl[f] != nullptr, f == 1 || f == 2 || f == 4 || f == 8) << f;
}

// Every byte, every block size: the table entry names exactly the run lengths a scan of each
// block's bits finds, at bit (n - 1 + f % 8).
TEST(ffs_tables, entries_name_the_maximal_runs_of_every_byte) {
    for (int f : {1, 2, 4, 8}) {
        for (uint32_t m = 0; m < 256; ++m) {
            uint32_t want = 0;
            // A byte holds 8 / f blocks and a run never joins across a block boundary. With f = 4,
            // m = 0x18 is two runs of 1, one per nibble, and wants 0x10; with f = 8 it is one run
            // of 2 and wants 0x02.
            for (int lo = 0; lo < 8; lo += f) {
                std::vector<int> runs = runs_of(m >> lo, f);
                for (int n = 1; n <= f; ++n)
                    if (runs[size_t(n)]) want |= 1u << (n - 1 + f % 8);
            }
            // f = 1, 2 and 4 share one table: look only at this block size's bits.
            uint32_t mask = f == 8 ? 0xff : f == 4 ? 0xf0 : f == 2 ? 0x0c : 0x02;
            EXPECT_EQ(fragtbl[f][m] & mask, want) << "f=" << f << " m=0x" << std::hex << m;
        }
    }
}

// An entry records which lengths occur, not how often: 0x5a has two runs of 1 and one of 2, yet
// only bits 0 and 1 are set. The last two cases mask off the bits that belong to the other block
// sizes sharing the table.
TEST(ffs_tables, hand_worked_entries) {
    EXPECT_EQ(fragtbl[8][0xff], 0x80);              // one run of 8
    EXPECT_EQ(fragtbl[8][0x5a], 0x03);              // runs of 1, 2, 1
    EXPECT_EQ(fragtbl[8][0x7e], 0x20);              // one run of 6
    EXPECT_EQ(fragtbl[4][0xf0] & 0xf0, 0x80);       // a whole four-fragment block
    EXPECT_EQ(fragtbl[2][0x03] & 0x0c, 0x08);       // a whole two-fragment block
}

// The map holds a single block's bits in its low `frag` bits, a set bit meaning a free fragment.
// The result is indexed by run length and has no slot for 8.
struct fragacct_case {
    const char* name;
    int frag;
    uint32_t map;
    std::vector<int> want;                           // frsum[0..7] after adding the map once
};

// A wholly free block adds nothing to the fragment counts, whatever its size, so 0xff with 8
// fragments and 0x0f with 4 both leave every counter at zero.
TEST(ffs_fragacct, counts_runs_inside_partly_used_blocks) {
    const fragacct_case cases[] = {
        {"all allocated",                8, 0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"whole free block not counted", 8, 0xff, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"runs of 1, 2, 1",              8, 0x5a, {0, 2, 1, 0, 0, 0, 0, 0}},
        {"run of 7 at the top",          8, 0xfe, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"run of 7 at the bottom",       8, 0x7f, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"ends free, middle used",       8, 0x81, {0, 2, 0, 0, 0, 0, 0, 0}},
        {"3-fragment run",               8, 0x38, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"4-frag block, run of 3",       4, 0x07, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"4-frag block, whole",          4, 0x0f, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"4-frag block, two singles",    4, 0x05, {0, 2, 0, 0, 0, 0, 0, 0}},
        {"2-frag block, one free",       2, 0x02, {0, 1, 0, 0, 0, 0, 0, 0}},
        {"2-frag block, whole",          2, 0x03, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"1-frag block",                 1, 0x01, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        fs_superblock fs = fs_with_frag(c.frag);
        int32_t frsum[8] = {};
        ffs_fragacct(&fs, c.map, frsum, 1);
        EXPECT_EQ(std::vector<int>(frsum, frsum + 8), c.want) << c.name;
        // Runs on the counters the first call left, so a count taken from the wrong slot would
        // leave a nonzero pair behind.
        ffs_fragacct(&fs, c.map, frsum, -1);
        EXPECT_EQ(std::vector<int>(frsum, frsum + 8), std::vector<int>(8, 0)) << c.name << ": -1 undoes +1";
    }
}

TEST(ffs_fragacct, agrees_with_a_bit_scan_for_every_map) {
    for (int f : {1, 2, 4, 8}) {
        fs_superblock fs = fs_with_frag(f);
        for (uint32_t m = 0; m < (1u << f); ++m) {
            int32_t frsum[8] = {};
            ffs_fragacct(&fs, m, frsum, 1);
            std::vector<int> runs = runs_of(m, f);
            // The plain scan does report a run of length f for a wholly free block, but the
            // accounting must not: for f = 4 and m = 0x0f, runs[4] is 1 while frsum[4] has to be
            // 0.
            for (int n = 1; n < 8; ++n)
                EXPECT_EQ(frsum[n], n < f ? runs[size_t(n)] : 0) << "f=" << f << " m=" << m << " n=" << n;
            EXPECT_EQ(frsum[0], 0);
        }
    }
}

// The expected position follows from the block's first bit, h * frag. Block 5 of 2 fragments
// starts at bit 10, which is byte 1, bits 2 and 3, hence 0x0c.
struct blockmap_case {
    int frag;
    int32_t h;                                       // block number
    size_t byte;
    uint8_t block_bits;                              // the block's bits within that byte
};

// Set bits mean free, so ffs_setblock frees a block and ffs_clrblock allocates it. The two tests
// read against their names: ffs_isblock is true when the whole block is free, ffs_isfreeblock when
// none of it is.
TEST(ffs_blockmap, set_clear_and_test_touch_only_the_block) {
    const blockmap_case cases[] = {
        {8, 2, 2, 0xff}, {4, 3, 1, 0xf0}, {4, 4, 2, 0x0f}, {2, 5, 1, 0x0c}, {1, 11, 1, 0x08},
    };
    for (const auto& c : cases) {
        fs_superblock fs = fs_with_frag(c.frag);
        SCOPED_TRACE("frag " + std::to_string(c.frag) + " block " + std::to_string(c.h));
        uint8_t map[4] = {};
        EXPECT_TRUE(ffs_isfreeblock(&fs, map, c.h));
        EXPECT_FALSE(ffs_isblock(&fs, map, c.h));
        ffs_setblock(&fs, map, c.h);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(map[i], i == c.byte ? c.block_bits : 0) << i;
        EXPECT_TRUE(ffs_isblock(&fs, map, c.h));
        EXPECT_FALSE(ffs_isfreeblock(&fs, map, c.h));
        if (c.frag > 1) {
            // One fragment short: neither wholly free nor wholly allocated.
            uint8_t lowest = c.block_bits & static_cast<uint8_t>(-c.block_bits);
            // Clearing one bit of 0xf0 leaves 0xe0. A one-fragment block is left out above because
            // it has no partly used state.
            map[c.byte] &= static_cast<uint8_t>(~lowest);
            EXPECT_FALSE(ffs_isblock(&fs, map, c.h));
            EXPECT_FALSE(ffs_isfreeblock(&fs, map, c.h));
        }
        // Starts from all ones this time, so that a clear reaching into a neighbouring block would
        // be visible.
        std::memset(map, 0xff, sizeof map);
        ffs_clrblock(&fs, map, c.h);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(map[i], i == c.byte ? uint8_t(~c.block_bits) : 0xff) << i;
        EXPECT_TRUE(ffs_isfreeblock(&fs, map, c.h));
    }
}

TEST(ffs_blockmap, whole_byte_or_nibble_only) {
    fs_superblock fs8 = fs_with_frag(8), fs4 = fs_with_frag(4);
    uint8_t map[1] = {0x7f};
    EXPECT_FALSE(ffs_isblock(&fs8, map, 0));
    map[0] = 0xff;
    EXPECT_TRUE(ffs_isblock(&fs8, map, 0));
    // With 4 fragments a byte holds two blocks, the lower-numbered one in the low nibble.
    map[0] = 0x0f;
    EXPECT_TRUE(ffs_isblock(&fs4, map, 0));
    EXPECT_FALSE(ffs_isblock(&fs4, map, 1));
}

// Shift 4 would mean 16 fragments, more than a map byte holds. fs_frag stays 8 here, which shows
// that the shift is what selects the case. Each message names its own function.
TEST(ffs_blockmap, unknown_fragshift_stops_the_system) {
    fs_superblock fs = fs_with_frag(8);
    fs.fs_fragshift = 4;
    uint8_t map[4] = {};
    EXPECT_EQ(hosted::expect_panic([&] { ffs_isblock(&fs, map, 0); }), "ffs_isblock: unknown fs_fragshift 4");
    EXPECT_EQ(hosted::expect_panic([&] { ffs_isfreeblock(&fs, map, 0); }), "ffs_isfreeblock: unknown fs_fragshift 4");
    EXPECT_EQ(hosted::expect_panic([&] { ffs_setblock(&fs, map, 0); }), "ffs_setblock: unknown fs_fragshift 4");
    EXPECT_EQ(hosted::expect_panic([&] { ffs_clrblock(&fs, map, 0); }), "ffs_clrblock: unknown fs_fragshift 4");
}

// The reference geometry: 4096-byte blocks of 512-byte fragments, 18 sectors a track, 2
// tracks, one group.
fs_superblock reference_fs() {
    // The sizes, shifts and masks describe the same geometry and must change together: 4096 is 1
    // << 12 with offset mask 4095, and 512 is 1 << 9 with 511. A fragment equals a sector, so
    // fs_fsbtodb is 0, and fs_spc is 18 sectors times 2 tracks.
    fs_superblock fs = fs_with_frag(8);
    fs.fs_bsize = 4096; fs.fs_fsize = 512; fs.fs_bshift = 12; fs.fs_fshift = 9;
    fs.fs_bmask = ~4095; fs.fs_fmask = ~511; fs.fs_qbmask = 4095; fs.fs_qfmask = 511;
    fs.fs_fsbtodb = 0; fs.fs_spc = 36; fs.fs_nsect = 18; fs.fs_nrpos = 1;
    fs.fs_ipg = 128; fs.fs_inopb = 32; fs.fs_fpg = 2880; fs.fs_iblkno = 40; fs.fs_cgmask = -1;
    return fs;
}

TEST(ffs_arith, inode_and_block_addresses) {
    fs_superblock fs = reference_fs();
    EXPECT_EQ(ino_to_fsba(&fs, 2), 40);
    EXPECT_EQ(ino_to_fsbo(&fs, 2), 2u);
    // Inode 33 is in inode block 33 / 32 = 1, which begins 8 fragments after fs_iblkno, at 40 + 8;
    // its index there is 33 % 32 = 1.
    EXPECT_EQ(ino_to_fsba(&fs, 33), 48);             // second inode block
    EXPECT_EQ(ino_to_fsbo(&fs, 33), 1u);
    EXPECT_EQ(cbtocylno(&fs, 35), 0);
    EXPECT_EQ(cbtocylno(&fs, 36), 1);
    EXPECT_EQ(cbtorpos(&fs, 100), 0);                // one rotational position
    // Only a file's last block may be short, and only among the 12 direct ones. Size 5000 leaves
    // 904 bytes in block 1, rounded up to 1024, while a single byte in block 12 takes a full 4096.
    struct { uint64_t size; int64_t lbn, want; } sizes[] = {
        {100, 0, 512}, {4096, 0, 4096}, {5000, 1, 1024}, {12 * 4096 + 1, 11, 4096},
        {12 * 4096 + 1, 12, 4096}, {8191, 1, 4096}, {0, 0, 0},
    };
    for (const auto& s : sizes) EXPECT_EQ(blksize(&fs, s.size, s.lbn), s.want) << s.size << " " << s.lbn;
    EXPECT_EQ(blkroundup(&fs, 4097), 8192);
    EXPECT_EQ(fragroundup(&fs, 513), 1024);
    // Eight bytes of header plus the name and its terminating NUL, rounded up to 4: a name of 4
    // needs 8 + 8, a name of 3 only 8 + 4.
    EXPECT_EQ(DIRSIZ(4), 16u);
    EXPECT_EQ(DIRSIZ(3), 12u);
}

TEST(ffs_oldfscompat, adjustments_of_a_superblock_read) {
    struct { const char* name; int32_t npsect, nsect, interleave, postblformat, inodefmt;
             int32_t want_npsect, want_interleave, want_nrpos; bool masks_derived; } cases[] = {
        {"current format untouched", 18, 18, 2, FS_DYNAMICPOSTBLFMT, FS_44INODEFMT, 18, 2, 1, false},
        {"npsect raised to nsect", 10, 18, 1, FS_DYNAMICPOSTBLFMT, FS_44INODEFMT, 18, 1, 1, false},
        {"interleave 0 becomes 1", 18, 18, 0, FS_DYNAMICPOSTBLFMT, FS_44INODEFMT, 18, 1, 1, false},
        {"old table format", 18, 18, 1, FS_42POSTBLFMT, FS_44INODEFMT, 18, 1, 8, false},
        {"old inode format", 18, 18, 1, FS_DYNAMICPOSTBLFMT, 1, 18, 1, 1, true},
    };
    for (const auto& c : cases) {
        fs_superblock fs = reference_fs();
        fs.fs_npsect = c.npsect; fs.fs_nsect = c.nsect; fs.fs_interleave = c.interleave;
        fs.fs_postblformat = c.postblformat; fs.fs_inodefmt = c.inodefmt; fs.fs_nrpos = 1;
        // The masks and the size limit get values that this geometry would never produce, so an
        // untouched field can be told from a derived one. With 1024 addresses per indirect block,
        // the derived limit covers 12 direct blocks and three levels of indirection, less one
        // byte.
        fs.fs_nindir = 1024; fs.fs_qbmask = 0x1234; fs.fs_qfmask = 0x5678; fs.fs_maxfilesize = 77;
        ffs_oldfscompat(&fs);
        EXPECT_EQ(fs.fs_npsect, c.want_npsect) << c.name;
        EXPECT_EQ(fs.fs_interleave, c.want_interleave) << c.name;
        EXPECT_EQ(fs.fs_nrpos, c.want_nrpos) << c.name;
        EXPECT_EQ(fs.fs_qbmask, c.masks_derived ? 4095 : 0x1234) << c.name;
        EXPECT_EQ(fs.fs_qfmask, c.masks_derived ? 511 : 0x5678) << c.name;
        EXPECT_EQ(fs.fs_maxfilesize, c.masks_derived ? 4096ull * 12 - 1 + 4096ull * (1024 + 1024ull * 1024 + 1024ull * 1024 * 1024)
                                                     : 77ull) << c.name;
    }
}

TEST(ffs_sbcopyout, old_formats_written_back_as_read) {
    alignas(8) uint8_t out[2048];
    // Like the kernel's, the in-core superblock is fs_sbsize bytes: the record and its tail.
    struct {
        fs_superblock fs;
        uint8_t tail[1536 - sizeof(fs_superblock)];
    } incore{reference_fs(), {}};
    // The cast-free tail only works if no padding is added, as the copy reads fs_sbsize bytes
    // starting at the record.
    static_assert(sizeof incore == 1536);
    fs_superblock& fs = incore.fs;
    fs.fs_sbsize = sizeof incore;
    fs.fs_inodefmt = FS_44INODEFMT;
    fs.fs_postblformat = FS_42POSTBLFMT;
    fs.fs_nrpos = 8;
    fs.fs_flags = FS_INCORE_FLAG | FS_DOSOFTDEP;
    fs.fs_maxfilesize = 0x7fffffffull;
    // The filler makes a write beyond fs_sbsize show up at byte 1536.
    std::memset(out, 0xee, sizeof out);
    // The last argument is the file size limit to put on the disk; it replaces the in-core
    // 0x7fffffff in the copy only.
    ffs_sbcopyout(&fs, out, 0x123456789ull);
    const auto* copy = reinterpret_cast<const fs_superblock*>(out);
    EXPECT_EQ(copy->fs_nrpos, -1);
    EXPECT_EQ(copy->fs_flags, FS_DOSOFTDEP);
    EXPECT_EQ(copy->fs_maxfilesize, 0x123456789ull);
    EXPECT_EQ(out[1536], 0xee) << "fs_sbsize bytes only";
    EXPECT_EQ(fs.fs_nrpos, 8) << "the in-core copy keeps its values";
    EXPECT_EQ(fs.fs_flags, FS_INCORE_FLAG | FS_DOSOFTDEP);

    fs.fs_postblformat = FS_DYNAMICPOSTBLFMT;
    fs.fs_nrpos = 1;
    fs.fs_inodefmt = 1;
    // On a little-endian machine the two masks are stored as the words 1, 2, 3, 4 and fs_state
    // follows as 5, so each word's new place can be read off after the copy.
    fs.fs_qbmask = 0x0000000200000001ll;
    fs.fs_qfmask = 0x0000000400000003ll;
    fs.fs_state = 5;
    ffs_sbcopyout(&fs, out, 0);
    int32_t words[5];
    std::memcpy(words, out + 1336, sizeof words);
    EXPECT_EQ(std::vector<int32_t>(words, words + 5), (std::vector<int32_t>{5, 1, 2, 3, 4}))
        << "the word at 1352 moves to 1336, the others up by four bytes";
    EXPECT_EQ(copy->fs_nrpos, 1);
}

TEST(ffs_rotational_tables, both_formats) {
    alignas(8) uint8_t sb[2048] = {};
    auto* fs = reinterpret_cast<fs_superblock*>(sb);
    fs->fs_postblformat = FS_DYNAMICPOSTBLFMT;
    fs->fs_nrpos = 4;
    fs->fs_postbloff = 1376;
    fs->fs_rotbloff = 1376 + 2 * 4 * 3;
    // Each cylinder has fs_nrpos 16-bit entries, so cylinder 2 begins 2 * 4 * 2 = 16 bytes into
    // the table.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(fs_postbl(fs, 2)), sb + 1376 + 2 * (2 * 4));
    EXPECT_EQ(fs_rotbl(fs), sb + 1400);
    fs->fs_postblformat = FS_42POSTBLFMT;
    // The old format ignores fs_postbloff and fs_nrpos: the table sits at 860 with 8 entries, 16
    // bytes, per cylinder.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(fs_postbl(fs, 3)), sb + 860 + 3 * 16);
    EXPECT_EQ(fs_rotbl(fs), sb + 1376);
}

TEST(ffs_cg, old_format_group_blocks_use_the_fixed_map_positions) {
    alignas(4) uint8_t block[4096] = {};
    cg* c = reinterpret_cast<cg*>(block);
    fs_superblock fs = reference_fs();
    EXPECT_FALSE(cg_chkmagic(c));
    std::memcpy(block + CG_OLD_MAGIC_OFF, &CG_MAGIC, 4);
    c->cg_iusedoff = 300;                            // ignored in the old format
    c->cg_freeoff = 400;
    EXPECT_TRUE(cg_chkmagic(c));
    EXPECT_EQ(cg_inosused(c), block + 724);
    EXPECT_EQ(cg_blksfree(c), block + 984);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(cg_blktot(c)), block + 84);
    // Cylinder 2 of a table with 8 two-byte counts per cylinder, although fs_nrpos is 1 in this
    // superblock.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(cg_blks(&fs, c, 2)), block + 212 + 2 * 8 * 2);
    // The old magic is still in the block, so this also shows that the current one takes
    // precedence and brings the stored offsets into use.
    c->cg_magic = CG_MAGIC;
    EXPECT_EQ(cg_inosused(c), block + 300);
    EXPECT_EQ(cg_blksfree(c), block + 400);
}

}  // namespace
