// The superblock validation mounting and the checker share, and the directory-entry check:
// every unusable value refused with its reason, the valid layouts accepted, and no byte read
// outside the entry's chunk.
#include "tests/host/support/hosted.h"

#include "tools/ffsimage/ffs_image.h"

#include "fs/ffs/ffs_subr.h"
#include "ufs/dir.h"
#include "ufs/fs.h"

namespace {

// The superblock of an image made the way the root image is.
fs_superblock reference_superblock() {
    ffsimage::entry root;
    // The image holds a root directory and no other entry; the cases need only the layout the
    // builder chooses for it.
    root.kind = ffsimage::entry_kind::dir;
    root.path = "/";
    root.perm = 0755;
    std::vector<uint8_t> img;
    std::string err;
    EXPECT_TRUE(ffsimage::build_image({root}, {}, &img, &err)) << err;
    fs_superblock fs{};
    // The superblock is copied out because the image is gone when this function returns, and each
    // caller gets a copy of its own to change. SBOFF is the byte offset of the superblock in the
    // image.
    __builtin_memcpy(&fs, &img[SBOFF], sizeof fs);
    return fs;
}

// ffs_sbcheck's verdict and the reason it gave.
std::pair<bool, std::string> sbcheck(const fs_superblock& fs) {
    std::string why;
    // The lambda captures nothing, so the string to fill travels through the reporter's argument
    // pointer and comes back as arg. A report replaces the string instead of adding to it, and a
    // message over 255 characters is cut to fit the line. With no report at all the reason stays
    // empty.
    const ffs_reporter r{[](void* arg, const char* fmt, va_list ap) {
        char line[256];
        std::vsnprintf(line, sizeof line, fmt, ap);
        *static_cast<std::string*>(arg) = line;
    }, &why};
    bool ok = ffs_sbcheck(&fs, &r);
    return {ok, why};
}

struct sb_case {
    const char* name;
    std::function<void(fs_superblock&)> change;
    // Matched as a substring, so a case quotes just the part that identifies the check, usually
    // the field with its bad value.
    const char* want;              // in the reason; null: accepted
};

// A case changes one field of a usable superblock, or several when a single change would be caught
// by a different check or would not matter alone. For two groups, fs_ncyl also goes to 160 so that
// 80 cylinders remain for each, and the refusal then comes from the group that starts past the
// file system. The accepted cases mark the near side of a limit, such as a superblock of exactly
// 8192 bytes where 8704 is refused.
TEST(ffs_sbcheck, refuses_each_unusable_value_with_its_reason) {
    // Some values sit just past a limit by arithmetic. An fs_maxcontig of 0x80000 blocks of 4096
    // bytes is 0x80000000 bytes, one more than 31 bits hold. 0x1000000 groups of 0x1000 inodes
    // make 2^36 inode numbers, and an average file size and files per directory of 0x10000 each
    // multiply to 2^32. An fs_cpg of 79 gives 79 * 36 = 2844 sectors, too few for a group of 2880
    // one-sector fragments.
    const sb_case cases[] = {
        {"reference layout", [](fs_superblock&) {}, nullptr},
        {"magic", [](fs_superblock& f) { f.fs_magic = 0x11955; }, "magic 0x11955"},
        {"superblock below its record", [](fs_superblock& f) { f.fs_sbsize = 1024; }, "superblock size 1024"},
        {"superblock not whole sectors", [](fs_superblock& f) { f.fs_sbsize = 1380; }, "superblock size 1380"},
        {"superblock above its transfer", [](fs_superblock& f) { f.fs_sbsize = 8704; }, "superblock size 8704"},
        {"superblock of the whole transfer", [](fs_superblock& f) { f.fs_sbsize = 8192; }, nullptr},
        {"block size not a power of two", [](fs_superblock& f) { f.fs_bsize = 4095; }, "block size 4095"},
        {"block size too large", [](fs_superblock& f) { f.fs_bsize = 131072; }, "block size 131072"},
        {"fragment below a sector", [](fs_superblock& f) { f.fs_fsize = 256; }, "fragment size 256"},
        {"fragments per block", [](fs_superblock& f) { f.fs_frag = 4; }, "fs_frag is 4, want 8"},
        {"block shift", [](fs_superblock& f) { f.fs_bshift = 40; }, "fs_bshift is 40"},
        {"64-bit block mask", [](fs_superblock& f) { f.fs_qbmask = -1; }, "fs_qbmask is -1"},
        {"fragment-to-sector shift", [](fs_superblock& f) { f.fs_fsbtodb = 1; }, "fs_fsbtodb is 1"},
        {"no groups", [](fs_superblock& f) { f.fs_ncg = 0; }, "group geometry ncg 0"},
        {"group of partial blocks", [](fs_superblock& f) { f.fs_fpg = 2881; }, "fpg 2881"},
        {"inodes not whole blocks", [](fs_superblock& f) { f.fs_ipg = 33; }, "ipg 33"},
        {"inode numbers past 31 bits", [](fs_superblock& f) { f.fs_ncg = 0x1000000; f.fs_ipg = 0x1000; }, "group geometry"},
        {"no fragments", [](fs_superblock& f) { f.fs_size = 0; }, "fs_size 0"},
        {"groups shorter than the file system", [](fs_superblock& f) { f.fs_size = 2881; }, "do not fit fs_size 2881"},
        {"a group past the file system", [](fs_superblock& f) { f.fs_ncg = 2; f.fs_ncyl = 160; }, "fs_ncg 2 groups"},
        {"too many groups for the cylinders", [](fs_superblock& f) { f.fs_ncyl = -80; }, "exceeds fs_ncyl -80"},
        {"cylinders short of the group", [](fs_superblock& f) { f.fs_cpg = 79; }, "fs_fpg 2880 is more than 79 cylinders"},
        {"no sectors per track", [](fs_superblock& f) { f.fs_nsect = 0; }, "fs_nsect 0"},
        {"track longer than a cylinder", [](fs_superblock& f) { f.fs_nsect = 37; }, "fs_nsect 37 and fs_spc 36"},
        {"no rotational positions", [](fs_superblock& f) { f.fs_nrpos = 0; }, "fs_nrpos 0"},
        {"positions with fewer sectors counted than per track",
         [](fs_superblock& f) { f.fs_nrpos = 2; f.fs_npsect = 17; }, "npsect 17"},
        {"positions with a negative interleave", [](fs_superblock& f) { f.fs_nrpos = 2; f.fs_interleave = -1; }, "interleave -1"},
        {"positions whose sums overflow",
         [](fs_superblock& f) { f.fs_nrpos = 2; f.fs_interleave = 0x10000000; }, "interleave 268435456"},
        {"positions without tables", [](fs_superblock& f) { f.fs_nrpos = 2; }, nullptr},
        {"tables inside the superblock",
         [](fs_superblock& f) { f.fs_nrpos = 2; f.fs_cpc = 2; f.fs_postbloff = 1380; f.fs_rotbloff = 1388; }, nullptr},
        {"tables past the superblock",
         [](fs_superblock& f) { f.fs_nrpos = 2; f.fs_cpc = 2; f.fs_postbloff = 1530; f.fs_rotbloff = 1388; }, "rotational tables"},
        {"old tables with too many cylinders",
         [](fs_superblock& f) { f.fs_postblformat = FS_42POSTBLFMT; f.fs_nrpos = 8; f.fs_cgsize = 4096; f.fs_cpc = 17; }, "rotational tables"},
        {"negative rotational delay", [](fs_superblock& f) { f.fs_rotdelay = -1; }, "fs_rotdelay -1"},
        {"no revolutions", [](fs_superblock& f) { f.fs_rps = 0; }, "fs_rps 0"},
        {"rotational gap longer than a group",
         [](fs_superblock& f) { f.fs_rotdelay = 1000; f.fs_rps = 1000; }, "fs_rotdelay 1000 ms at fs_rps 1000"},
        {"a usable rotational gap", [](fs_superblock& f) { f.fs_rotdelay = 4; }, nullptr},
        {"no blocks per group for a file", [](fs_superblock& f) { f.fs_maxbpg = 0; }, "fs_maxbpg 0"},
        {"no contiguous blocks", [](fs_superblock& f) { f.fs_maxcontig = -1; }, "fs_maxcontig -1"},
        {"clusters past 31 bits", [](fs_superblock& f) { f.fs_maxcontig = 0x80000; }, "fs_maxcontig 524288"},
        {"cluster summary too long", [](fs_superblock& f) { f.fs_contigsumsize = 17; }, "fs_contigsumsize 17"},
        {"no cluster summary", [](fs_superblock& f) { f.fs_contigsumsize = -1; }, nullptr},
        {"short links longer than the inode holds", [](fs_superblock& f) { f.fs_maxsymlinklen = 61; }, "fs_maxsymlinklen 61"},
        {"old directory format", [](fs_superblock& f) { f.fs_maxsymlinklen = 0; }, nullptr},
        {"files past the addresses", [](fs_superblock& f) { f.fs_maxfilesize += 1; }, "fs_maxfilesize"},
        {"directory placement that overflows",
         [](fs_superblock& f) { f.fs_avgfilesize = 0x10000; f.fs_avgfpdir = 0x10000; }, "fs_avgfilesize 65536"},
        {"group block not whole sectors", [](fs_superblock& f) { f.fs_cgsize = 1137; }, "fs_cgsize 1137"},
        {"group block larger than a block", [](fs_superblock& f) { f.fs_cgsize = 8192; }, "fs_cgsize 8192"},
        {"maps larger than the group block", [](fs_superblock& f) { f.fs_cgsize = 512; }, "do not fit fs_cgsize 512"},
        {"position counts larger than the group block", [](fs_superblock& f) { f.fs_nrpos = 8; }, "do not fit fs_cgsize 1536"},
        {"group block in the superblock", [](fs_superblock& f) { f.fs_cblkno = 24; }, "cblkno 24"},
        {"inodes over the group block", [](fs_superblock& f) { f.fs_iblkno -= 1; }, "overlaps"},
        {"data start not after the inodes", [](fs_superblock& f) { f.fs_dblkno += 8; }, "overlaps"},
        {"negative group offset", [](fs_superblock& f) { f.fs_cgoffset = -1; f.fs_cgmask = 0; }, "group offset -1"},
        {"a group offset that only one group has", [](fs_superblock& f) { f.fs_cgoffset = 100000; f.fs_cgmask = 0; }, nullptr},
        {"summary shorter than the groups", [](fs_superblock& f) { f.fs_cssize = 0; }, "summary array of 0 bytes"},
        {"summary before the file system", [](fs_superblock& f) { f.fs_csaddr = -8; }, "at fragment -8"},
        {"summary past the file system", [](fs_superblock& f) { f.fs_csaddr = 2880; }, "at fragment 2880"},
    };
    for (const sb_case& c : cases) {
        // Taken anew for each case, so that one case's damage cannot cause the refusal the next
        // one expects.
        fs_superblock fs = reference_superblock();
        c.change(fs);
        auto [ok, why] = sbcheck(fs);
        // EXPECT and not ASSERT, so a failing case does not hide the ones after it; the case name
        // and the reason given identify it in the output.
        EXPECT_EQ(ok, c.want == nullptr) << c.name << ": " << why;
        // An accepted case has no text to look for, and a null pointer must not reach find. For a
        // refused case this match is what shows that the intended check fired and not some other
        // one.
        if (c.want) {
            EXPECT_NE(why.find(c.want), std::string::npos) << c.name << ": " << why;
        }
    }
}

// A file system whose sector numbers would not fit 32 bits.
TEST(ffs_sbcheck, refuses_sectors_past_31_bits) {
    fs_superblock fs = reference_superblock();
    // Fragments have to grow to two sectors for this limit to be reachable: at one sector each,
    // any fragment count that fits fs_size would also fit as a sector number. Four fragments of
    // 1024 bytes keep the block at 4096.
    fs.fs_fsize = 1024;
    fs.fs_frag = 4;
    // These fields repeat the two sizes in other forms and must agree with them, or the superblock
    // is refused for a mismatch before its size matters: 1 << 10 is 1024, 1 << 2 is 4, the masks
    // cover the low ten bits, and 1 << 1 is the two sectors of a fragment.
    fs.fs_fshift = 10;
    fs.fs_fragshift = 2;
    fs.fs_fmask = ~1023;
    fs.fs_qfmask = 1023;
    fs.fs_nspf = 2;
    fs.fs_fsbtodb = 1;
    // The count itself fits 31 bits, but shifted left by fs_fsbtodb it becomes 0x80000000 sectors,
    // one past the largest signed 32-bit number.
    fs.fs_size = 0x40000000;
    auto [ok, why] = sbcheck(fs);
    EXPECT_FALSE(ok);
    EXPECT_NE(why.find("fs_size 1073741824"), std::string::npos) << why;
}

// Checks that ffs_oldfscompat and ffs_sbcheck fit together: the same superblock is refused before
// the adjustment and accepted after it, so a caller has to adjust first and check second.
TEST(ffs_sbcheck, accepts_an_old_format_superblock_as_mount_adjusts_it) {
    fs_superblock fs = reference_superblock();
    fs.fs_postblformat = FS_42POSTBLFMT;
    fs.fs_nrpos = -1;
    fs.fs_inodefmt = 0;
    // Zero cannot pass for a mask of a 4096-byte block or a 512-byte fragment, so the adjustment
    // has to derive both masks from the sizes.
    fs.fs_qbmask = fs.fs_qfmask = 0;
    fs.fs_maxfilesize = 0;
    // With more than one rotational position, fewer sectors counted than a track has is refused,
    // as the npsect 17 case above shows, so this zero also has to be filled in.
    fs.fs_npsect = 0;
    fs.fs_interleave = 0;
    // The reference layout's 1536 bytes are too few for eight positions, which the table above
    // refuses with "do not fit fs_cgsize 1536".
    fs.fs_cgsize = 4096;                   // room for eight positions' counts
    // This has to come before the adjustment, which rewrites the superblock in place.
    EXPECT_FALSE(sbcheck(fs).first) << "as on disk";
    ffs_oldfscompat(&fs);
    auto [ok, why] = sbcheck(fs);
    EXPECT_TRUE(ok) << why;
    // Compares the two verdicts: a null reporter drops the reason and must leave the answer as it
    // was.
    EXPECT_FALSE(ffs_sbcheck(&fs, nullptr) != ok) << "no reporter needed";
}

// An entry in a buffer of exactly `room` bytes, so that a read past it is caught.
std::vector<uint8_t> entry_bytes(uint32_t ino, uint16_t reclen, uint8_t b6, uint8_t b7, const std::string& name,
                                 size_t room) {
    // The zero fill supplies the NUL after the name and the padding, so a case that wants a
    // missing NUL has to put other text there.
    std::vector<uint8_t> e(room, 0);
    // Inode number and record length are stored low byte first. Bytes 6 and 7 are passed raw
    // because their meaning depends on the format: type and name length in the new one, while the
    // old one has the length in byte 6.
    uint8_t head[8] = {uint8_t(ino), uint8_t(ino >> 8), uint8_t(ino >> 16), uint8_t(ino >> 24),
                       uint8_t(reclen), uint8_t(reclen >> 8), b6, b7};
    // The room may be shorter than the 8-byte header, as in the case with 4 bytes, so header and
    // name are both cut off at the end of the buffer.
    for (size_t i = 0; i < 8 && i < room; ++i) e[i] = head[i];
    for (size_t i = 0; i < name.size() && 8 + i < room; ++i) e[8 + i] = uint8_t(name[i]);
    return e;
}

// The room serves as both the buffer's size and the chunk length given to the check, so a length
// field that lies about the entry leads straight out of the buffer if it is trusted too early.
TEST(ufs_dirbadentry, checks_what_fits_before_reading_it) {
    struct dir_case {
        const char* name;
        uint32_t ino;
        uint16_t reclen;
        uint8_t b6, b7;
        // A std::string built with an explicit length, where needed, keeps a NUL inside the name
        // that a plain literal would end at.
        std::string text;
        size_t room;
        bool old_format;
        ufs_dirent_fault want;
    };
    // A record needs 8 header bytes, the name and its NUL, rounded up to a multiple of 4: "hello"
    // takes 14, so 16, while "abcd" takes 13 and does not fit a record of 12. With length 2 and
    // the text "abcd", the byte after the name is 'c' and not NUL. In the last case byte 7, which
    // is 0, is read as the length, so an old entry looks like one with an empty name.
    const dir_case cases[] = {
        {"dot", 2, 12, 4, 1, ".", 12, false, ufs_dirent_ok},
        {"whole chunk", 5, 512, 8, 5, "hello", 512, false, ufs_dirent_ok},
        {"whiteout", WINO, 16, DT_WHT, 4, "gone", 16, false, ufs_dirent_ok},
        {"free entry, name not looked at", 0, 12, 0, 3, std::string("a/\0", 3), 12, false, ufs_dirent_ok},
        {"header past the chunk", 5, 12, 8, 1, "", 4, false, ufs_dirent_crosses},
        {"record past the chunk", 5, 12, 8, 1, "", 8, false, ufs_dirent_crosses},
        {"record of 0", 5, 0, 8, 1, "a", 12, false, ufs_dirent_crosses},
        {"record not a multiple of 4", 5, 14, 8, 1, "a", 16, false, ufs_dirent_reclen},
        {"record short of the name", 5, 12, 8, 4, "abcd", 12, false, ufs_dirent_reclen},
        {"empty name", 5, 12, 8, 0, "", 12, false, ufs_dirent_name},
        {"NUL inside the name", 5, 12, 8, 3, std::string("a\0b", 3), 12, false, ufs_dirent_name},
        {"slash in the name", 5, 12, 8, 3, "a/b", 12, false, ufs_dirent_name},
        {"no NUL after the name", 5, 12, 8, 2, "abcd", 12, false, ufs_dirent_name},
        {"old format: length in byte 6", 5, 16, 5, 0, "hello", 16, true, ufs_dirent_ok},
        {"old format read as new", 5, 16, 5, 0, "hello", 16, false, ufs_dirent_name},
    };
    for (const dir_case& c : cases) {
        std::vector<uint8_t> e = entry_bytes(c.ino, c.reclen, c.b6, c.b7, c.text, c.room);
        EXPECT_EQ(ufs_dirbadentry(e.data(), uint32_t(c.room), c.old_format), c.want) << c.name;
    }
}

}  // namespace
