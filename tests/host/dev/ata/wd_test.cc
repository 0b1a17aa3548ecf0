// The wd disk driver over the channel core and the task-file model: the attach lines, the
// strategy checks, opens, retries and their messages, lost interrupts, dump splitting, the
// default label, the cache flush and the pass-through's access check.
#include "tests/host/dev/ata/ata_fixture.h"

#include "core/file.h"
#include "sys/ataio.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "tests/host/support/fibers.h"

namespace ata_test {
namespace {

// Open formats: character and block.
constexpr int FMT_CHR = 0x2000, FMT_BLK = 0x6000;

// Runs the wd driver against the task-file model with one request in flight at a time. bring_up
// gives a loaded, open disk with an empty command log, and io sends one transfer through
// wdstrategy. ata_fixture's SetUp can be called again inside a test to start over with a fresh
// controller and drive.
struct wd_fixture : ata_fixture {
    // Attaches a polled controller with one disk; opens the raw partition.
    void bring_up(uint32_t sectors = 20000, int multi = 16) {
        // Set before attach so that attach, open and the transfers that follow finish by polling;
        // io can then be checked as soon as it returns. A test that wants interrupts clears the
        // bit afterwards.
        wdc.cap |= WDC_CAP_NOIRQ;
        m.set_disk(0, "QEMU HARDDISK", sectors, multi);
        // Every media byte depends on its position. 512 * 3 is a multiple of 256, so the first
        // byte of sector n is n modulo 256: sector 7 starts with 7, sector 105 with 105. A read
        // from the wrong sector shows in its first byte, unless it is off by a multiple of 256
        // sectors.
        for (size_t i = 0; i < m.drive[0].media.size(); ++i) m.drive[0].media[i] = static_cast<uint8_t>(i * 3 + i / 512);
        attach();
        // A failing ASSERT returns from bring_up alone; the calling test carries on and meets the
        // missing disk itself.
        ASSERT_NE(wd(0), nullptr);
        ASSERT_EQ(wdopen(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr), 0);
        // Drops the commands and messages of attach and open, so that the counts and texts a test
        // compares are its own.
        m.cmds.clear();
        hosted::console_clear();
    }
    // The request and its memory belong to the fixture, because a transfer may still be running
    // when io returns. The next io call overwrites both, so the earlier request must be done by
    // then and its results already checked.
    buf b{};
    std::vector<uint8_t> data;
    buf& io(bool read, daddr_t blkno, int32_t bcount, uint32_t part = WD_RAW_PART) {
        // Zeroed for each request so that bytes left by an earlier read cannot pass for new data.
        // A negative count gets an empty buffer, while b_bcount still carries the bad value to the
        // driver.
        data.assign(static_cast<size_t>(bcount > 0 ? bcount : 0), 0);
        b = buf{};
        b.b_dev = wd_raw(true, part);
        b.b_flags = B_BUSY | (read ? static_cast<uint32_t>(B_READ) : 0u);
        b.b_blkno = blkno;
        b.b_bcount = bcount;
        b.b_data = reinterpret_cast<char*>(data.data());
        wdstrategy(&b);
        return b;
    }
};

// A label of the given geometry with the whole-disk partition only, sealed; `edit` changes it
// before the checksum is taken.
template <class Edit>
disklabel sealed_label(uint32_t sectors, uint32_t nsectors, uint32_t ntracks, uint32_t ncylinders, Edit edit) {
    // Starts from zeroes: partitions that edit does not fill have size 0 and count as undefined
    // when opened.
    disklabel lab{};
    lab.d_magic = lab.d_magic2 = DISKMAGIC;
    lab.d_secsize = 512;
    lab.d_nsectors = nsectors;
    lab.d_ntracks = ntracks;
    lab.d_secpercyl = nsectors * ntracks;
    lab.d_ncylinders = ncylinders;
    lab.d_secperunit = sectors;
    // Four entries just reach the raw partition, which the driver's messages print as letter d,
    // index 3.
    lab.d_npartitions = 4;
    // Size comes first, then offset: the whole disk from sector 0.
    lab.d_partitions[WD_RAW_PART] = {sectors, 0, 0, 0, 0, 0};
    edit(lab);
    // The sum covers the checksum field too, so the field must be 0 while it is computed. Once it
    // is stored, disklabel_checksum over the sealed label gives 0, which is how the tests check a
    // seal. A change made after this point breaks it.
    lab.d_checksum = 0;
    lab.d_checksum = disklabel_checksum(&lab);
    return lab;
}

TEST_F(wd_fixture, attach_prints_the_model_and_geometry) {
    bring_up();
    // The disk is closed before SetUp builds the fixture anew for a second attach with a padded
    // model name.
    wdclose(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr);
    SetUp();
    m.set_disk(0, "  QEMU   HARDDISK  ", 20000);
    wdc.cap |= WDC_CAP_NOIRQ;
    std::string out = attach();
    // The runs of blanks in the model name shrink to one, the leading run included, and the
    // trailing blanks go.
    EXPECT_THAT(out, ::testing::HasSubstr(
        "wd0 at wdc0 channel 0 drive 0: < QEMU HARDDISK>\n"
        "wd0: drive supports 16-sector PIO transfers, LBA addressing\n"));
    // 1024 * 16 * 63 is 1032192, not 20000: the sector total comes from the drive's LBA count and
    // not from the geometry printed beside it. The pattern leaves the rounded size open.
    EXPECT_THAT(out, ::testing::ContainsRegex(
        "wd0: [0-9.]+ [KMG]B, 1024 cyl, 16 head, 63 sec, 512 bytes/sect x 20000 sectors\n"));
}

TEST_F(wd_fixture, chs_and_oversized_disks) {
    // No LBA and a sector count of 0: the capacity has to come from the geometry, 1024 * 16 * 63 =
    // 1032192 sectors.
    m.set_disk(0, "OLD", 0, 1, false);
    wdc.cap |= WDC_CAP_NOIRQ;
    std::string out = attach();
    EXPECT_THAT(out, ::testing::HasSubstr("wd0: drive supports 1-sector PIO transfers, chs addressing\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("x 1032192 sectors\n"));
    SetUp();
    m.set_disk(0, "HUGE", 16, 16, true, true);
    // Identify words 100 to 103 hold the 48-bit sector count, lowest word first, so a 1 in word
    // 102 adds 2^32 to the 16 sectors given to set_disk.
    m.drive[0].identify[102] = 1;          // 2^32 + 16 sectors
    wdc.cap |= WDC_CAP_NOIRQ;
    out = attach();
    EXPECT_THAT(out, ::testing::HasSubstr(
        "wd0: WARNING: disk larger than block numbers reach, using 2147483647 sectors\n"));
    // 0x7fffffff is the largest positive signed 32-bit number, 2147483647; the capacity is held
    // there instead of wrapping to the low 32 bits, which would be 16.
    EXPECT_EQ(wd(0)->sc_capacity, 0x7fffffffu);
}

// A disk larger than block numbers reach is used only up to them; the label copies the
// driver hands out say so (sealed, long and short form), so that the tools can refuse a
// whole-disk copy that would be short. The flag follows the drive, never the label read from
// the disk: a disk that fits loses a flag its label carries, a cut one shows it without.
TEST_F(wd_fixture, label_copies_tell_a_disk_larger_than_block_numbers_reach) {
    // The flag is set through edit and so lies under the checksum: both labels are valid, and the
    // driver has no reason to reject one and fall back to its default label.
    const disklabel flagged = sealed_label(16, 16, 1, 1, [](disklabel& l) { l.d_flags = D_CLIPPED; });
    const disklabel plain = sealed_label(16, 16, 1, 1, [](disklabel&) {});

    struct { const char* name; bool huge; const disklabel* on_disk; bool clipped; } cases[] = {
        {"cut disk, default label", true, nullptr, true},
        {"cut disk, label on it without the flag", true, &plain, true},
        {"disk that fits, default label", false, nullptr, false},
        {"disk that fits, label on it with the flag", false, &flagged, false},
    };
    for (const auto& c : cases) {
        SetUp();
        m.set_disk(0, "HUGE", 16, 16, true, c.huge);
        if (c.huge) m.drive[0].identify[102] = 1;      // 2^32 + 16 sectors
        // The label's place is the start of sector 1, byte 512 of the disk. With no label there,
        // the driver makes up its default one.
        if (c.on_disk != nullptr) memcpy(&m.drive[0].media[512], c.on_disk, sizeof *c.on_disk);
        wdc.cap |= WDC_CAP_NOIRQ;
        attach();
        ASSERT_NE(wd(0), nullptr) << c.name;
        ASSERT_EQ(wdopen(wd_raw(), FREAD, FMT_CHR, nullptr), 0) << c.name;
        disklabel got;
        ASSERT_EQ(wdioctl(wd_raw(), DIOCGDINFO, &got, FREAD, nullptr), 0) << c.name;
        EXPECT_EQ((got.d_flags & D_CLIPPED) != 0, c.clipped) << c.name;
        // Setting or clearing the flag in the copy changes its sum, so the copy has to be sealed
        // again before it is handed out.
        EXPECT_EQ(disklabel_checksum(&got), 0) << c.name << ": still sealed";
        // Checked for the default label alone: the label on the other cut disk states its own size
        // of 16 sectors.
        if (c.huge && c.on_disk == nullptr) {
            EXPECT_EQ(got.d_partitions[WD_RAW_PART].p_size, 0x7fffffffu) << c.name;
        }
        // The older request fills just the first OLD_DISKLABEL_SIZE bytes. Comparing that much,
        // checksum included, shows that both forms get the same flag and the same seal.
        disklabel short_form{};
        ASSERT_EQ(wdioctl(wd_raw(), ODIOCGDINFO, &short_form, FREAD, nullptr), 0) << c.name;
        EXPECT_EQ(memcmp(&short_form, &got, OLD_DISKLABEL_SIZE), 0) << c.name;
        // The correction is made in the copies. In core the flag is present just where the disk's
        // label carried it, even though the copy taken from that label above has lost it.
        EXPECT_EQ(wd(0)->sc_dk.dk_label->d_flags & D_CLIPPED, c.on_disk == &flagged ? D_CLIPPED : 0u)
            << c.name << ": the label in core is left as read";
        EXPECT_EQ(wdclose(wd_raw(), FREAD, FMT_CHR, nullptr), 0) << c.name;
    }
}

TEST_F(wd_fixture, strategy_checks) {
    bring_up();
    // In order: a negative block, a count that is not whole sectors, 256 sectors in one request,
    // an empty request, and 128 sectors, which still go out as a single command. A refused request
    // reports its full count as not transferred and sends nothing; the empty one is done at once
    // without an error.
    struct { daddr_t blkno; int32_t bcount; int error; int32_t resid; size_t cmds; } cases[] = {
        {-1, 512, EINVAL, 512, 0},
        {0, 100, EINVAL, 100, 0},
        {0, 512 * 256, EINVAL, 512 * 256, 0},
        {0, 0, 0, 0, 0},
        {128, 65536, 0, 0, 1},
    };
    for (auto& c : cases) {
        m.cmds.clear();
        buf& r = io(true, c.blkno, c.bcount);
        EXPECT_TRUE(r.b_flags & B_DONE) << c.blkno << "/" << c.bcount;
        EXPECT_EQ(r.b_error, c.error) << c.blkno << "/" << c.bcount;
        EXPECT_EQ(r.b_resid, c.resid) << c.blkno << "/" << c.bcount;
        EXPECT_EQ(m.cmds.size(), c.cmds) << c.blkno << "/" << c.bcount;
    }
    EXPECT_EQ(m.cmds.back().command, WDCC_READMULTI);
    EXPECT_EQ(m.cmds.back().count, 128u) << "one request of 128 sectors";
    // The first byte of sector 128 is 128 modulo 256, so 128.
    EXPECT_EQ(data[0], static_cast<uint8_t>(128 * 512 * 3 + 128));
    // Left to the end because the cases above need a loaded drive. The request itself is valid, so
    // the missing flag is what fails it.
    wd(0)->sc_flags &= ~WDF_LOADED;
    EXPECT_EQ(io(true, 0, 512).b_error, EIO) << "parameters not loaded";
}

// The raw partition is the whole disk: a transfer at its end, across it or beyond it never
// reaches the drive past the last sector, and says nothing on the console.
TEST_F(wd_fixture, raw_partition_ends_with_the_disk) {
    bring_up(20000);
    // At exactly sector 20000 a read ends like end of file, with no error and nothing moved, while
    // a write gets ENOSPC; past that both get EINVAL. A transfer across the end is shortened: 4096
    // bytes at 19998 become 1024, the two sectors left. b_resid counts from the shortened
    // b_bcount, so it is 0 there and a caller has to look at b_bcount to see the cut.
    struct { const char* name; bool read; daddr_t blkno; int32_t bcount; int error; int32_t count_after, resid;
             uint32_t sectors; } cases[] = {
        {"read at the end", true, 20000, 512, 0, 512, 512, 0},
        {"read across the end", true, 19998, 4096, 0, 1024, 0, 2},
        {"read beyond the end", true, 20001, 512, EINVAL, 512, 512, 0},
        {"write at the end", false, 20000, 1024, ENOSPC, 1024, 1024, 0},
        {"write across the end", false, 19999, 65536, 0, 512, 0, 1},
        {"write beyond the end", false, 20005, 512, EINVAL, 512, 512, 0},
        {"last sector", false, 19999, 512, 0, 512, 0, 1},
    };
    for (auto& c : cases) {
        m.cmds.clear();
        hosted::console_clear();
        // A copy of the whole disk, so that a stray write is caught wherever it lands.
        const std::vector<uint8_t> before = m.drive[0].media;
        data.resize(static_cast<size_t>(c.bcount));
        for (size_t i = 0; i < data.size(); ++i) data[i] = c.read ? 0 : static_cast<uint8_t>(i ^ 0xa5);
        // Built here instead of through io, which zeroes its data: the writes need a pattern that
        // can be told from what the disk held.
        buf r{};
        r.b_dev = wd_raw();
        r.b_flags = B_BUSY | (c.read ? static_cast<uint32_t>(B_READ) : 0u);
        r.b_blkno = c.blkno;
        r.b_bcount = c.bcount;
        r.b_data = reinterpret_cast<char*>(data.data());
        wdstrategy(&r);
        EXPECT_TRUE(r.b_flags & B_DONE) << c.name;
        EXPECT_EQ(r.b_error, c.error) << c.name;
        EXPECT_EQ(r.b_bcount, c.count_after) << c.name;
        EXPECT_EQ(r.b_resid, c.resid) << c.name;
        uint32_t moved = 0;
        for (auto& cmd : m.cmds) {
            EXPECT_LE(cmd.lba + cmd.count, 20000u) << c.name;
            // A cache flush moves no sectors, so its count must not enter the sum.
            if (cmd.command != WDCC_FLUSHCACHE) moved += cmd.count;
        }
        EXPECT_EQ(moved, c.sectors) << c.name;
        EXPECT_EQ(m.ignored_cmds, 0) << c.name;
        EXPECT_EQ(hosted::console_text(), "") << c.name;
        if (!c.read) {
            // Exactly the sectors that fit were written.
            std::vector<uint8_t> want = before;
            // For the refused writes n is 0, so the disk must be the same as before.
            size_t at = static_cast<size_t>(c.blkno) * 512, n = size_t{c.sectors} * 512;
            std::copy(data.begin(), data.begin() + static_cast<ptrdiff_t>(n), want.begin() + static_cast<ptrdiff_t>(at));
            EXPECT_TRUE(m.drive[0].media == want) << c.name;
        } else if (c.sectors > 0) {
            // Just the read across the end gets here: 19998 modulo 256 is 30, which differs from
            // the 0 the buffer started with.
            EXPECT_EQ(data[0], static_cast<uint8_t>(c.blkno * 512 * 3 + c.blkno)) << c.name;
        }
    }
}

// Without 48-bit commands a block number is cut to 28 bits, and without LBA the label's
// geometry places it: a transfer beyond what the drive can address would land on other
// sectors, so it is refused before it reaches the drive.
TEST_F(wd_fixture, transfers_beyond_what_the_drive_can_address_are_refused) {
    // The model holds 20000 sectors; a drive may claim more in its 28-bit count.
    struct { const char* name; bool lba48; uint32_t capacity, part_offset; daddr_t blkno; int error; } cases[] = {
        {"28-bit drive, the last sector below 2^28", false, 0x10010000, (1u << 28) - 2, 1, 0},
        {"28-bit drive, the first sector past 2^28", false, 0x10010000, (1u << 28) - 2, 2, EIO},
        {"28-bit drive, past its capacity", false, 20000, 19990, 10, EIO},
        {"48-bit drive, past its capacity", true, 20000, 19990, 10, EIO},
        {"48-bit drive, its last sector", true, 20000, 19990, 9, 0},
    };
    for (auto& c : cases) {
        SetUp();
        wdc.cap |= WDC_CAP_NOIRQ;
        m.set_disk(0, "QEMU HARDDISK", 20000, 16, true, c.lba48);
        // Words 60 and 61 are the low and high half of the 28-bit sector count: 0x10010000 becomes
        // 0 and 0x1001.
        m.drive[0].identify[60] = static_cast<uint16_t>(c.capacity);
        m.drive[0].identify[61] = static_cast<uint16_t>(c.capacity >> 16);
        attach();
        ASSERT_EQ(wdopen(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr), 0);
        disklabel* lp = wd(0)->sc_dk.dk_label;
        // Written straight into the label in core. With 100 sectors the partition contains all the
        // block numbers used, so its own bounds check lets them pass and the refusal has to come
        // from the drive's limit, hence EIO and not EINVAL.
        lp->d_partitions[0] = {100, c.part_offset, 0, FS_FFS, 0, 0};
        m.cmds.clear();
        hosted::console_clear();
        buf& r = io(true, c.blkno, 512, 0);
        if (c.error != 0) {
            EXPECT_TRUE(r.b_flags & B_DONE) << c.name;
            EXPECT_EQ(r.b_error, c.error) << c.name;
            EXPECT_EQ(r.b_resid, 512) << c.name;
            EXPECT_TRUE(m.cmds.empty()) << c.name;
            EXPECT_EQ(hosted::console_text(), "") << c.name;
        } else {
            ASSERT_FALSE(m.cmds.empty()) << c.name;
            // The check stops at the address of the first command: the model has no sector near
            // 2^28, so the result of that transfer says nothing here.
            EXPECT_EQ(m.cmds[0].lba, c.part_offset + static_cast<uint32_t>(c.blkno)) << c.name;
        }
    }
}

// A label read from the disk never sets the drive's sector size, and on a drive addressed
// by cylinder, head and sector its geometry must fit the registers (0 sectors a track
// divided by zero).
TEST_F(wd_fixture, label_geometry_and_sector_size_the_drive_cannot_use) {
    // Unlike sealed_label it keeps d_secpercyl at 1008 whatever the geometry. The accepted case of
    // 32 * 8 = 256 shows that this mismatch alone is no reason for refusal. The raw partition is
    // left at size 0, yet the reads through it below must work.
    auto label = [](uint32_t secsize, uint32_t nsectors, uint32_t ntracks) {
        disklabel lab{};
        lab.d_magic = lab.d_magic2 = DISKMAGIC;
        lab.d_secsize = secsize;
        lab.d_nsectors = nsectors;
        lab.d_ntracks = ntracks;
        lab.d_secpercyl = 1008;
        lab.d_ncylinders = 19;
        lab.d_secperunit = 20000;
        lab.d_npartitions = 4;
        lab.d_partitions[0] = {1000, 100, 1024, FS_FFS, 8, 16};
        lab.d_checksum = 0;
        lab.d_checksum = disklabel_checksum(&lab);
        return lab;
    };
    // The head field has 4 bits and the sector register 8, with sectors counted from 1, so 16
    // tracks and 255 sectors are the most that fit; 17 and 256 are the first values beyond. An LBA
    // drive does not use the geometry, so 0 sectors a track is harmless there, but a sector size
    // other than 512 is refused.
    struct { const char* name; bool lba; disklabel lab; bool accepted; } cases[] = {
        {"chs, 0 sectors a track", false, label(512, 0, 16), false},
        {"chs, 0 tracks", false, label(512, 63, 0), false},
        {"chs, 17 tracks", false, label(512, 63, 17), false},
        {"chs, 256 sectors a track", false, label(512, 256, 16), false},
        {"chs, a geometry it can address", false, label(512, 32, 8), true},
        {"lba, 0 sectors a track", true, label(512, 0, 16), true},
        {"lba, 1024 bytes a sector", true, label(1024, 63, 16), false},
        {"lba, 256 bytes a sector", true, label(256, 63, 16), false},
    };
    for (auto& c : cases) {
        SetUp();
        wdc.cap |= WDC_CAP_NOIRQ;
        m.set_disk(0, "OLD", 20000, 16, c.lba);
        for (size_t i = 0; i < m.drive[0].media.size(); ++i) m.drive[0].media[i] = static_cast<uint8_t>(i * 3 + i / 512);
        // The label replaces sector 1 of the pattern; sectors 7 and 8, read below, keep theirs.
        memcpy(&m.drive[0].media[512], &c.lab, sizeof c.lab);
        attach();
        ASSERT_NE(wd(0), nullptr);
        hosted::console_clear();
        // A bad label does not fail the open of the raw partition. The driver reports it and uses
        // its default label, in which partition 0 has offset 0 instead of 100.
        ASSERT_EQ(wdopen(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr), 0) << c.name;
        const disklabel* lp = wd(0)->sc_dk.dk_label;
        EXPECT_EQ(lp->d_secsize, 512u) << c.name;
        EXPECT_EQ(lp->d_partitions[0].p_offset, c.accepted ? 100u : 0u) << c.name;
        EXPECT_EQ(hosted::console_text(), c.accepted ? "" : "wd0: disk label corrupted\n") << c.name;
        // The disk stays usable: a read of sector 7 comes from sector 7.
        m.cmds.clear();
        // Two sectors, so that on the CHS drive the step from one sector to the next is checked
        // under the label's geometry as well.
        buf& r = io(true, 7, 1024);
        EXPECT_EQ(r.b_error, 0) << c.name;
        EXPECT_EQ(data[0], static_cast<uint8_t>(7 * 512 * 3 + 7)) << c.name;
        EXPECT_EQ(data[512], static_cast<uint8_t>(8 * 512 * 3 + 8)) << c.name;
        // Installing such a label is refused the same way.
        disklabel bad = c.lab;
        EXPECT_EQ(wdioctl(wd_raw(), DIOCSDINFO, &bad, FREAD | FWRITE, nullptr), c.accepted ? 0 : EINVAL) << c.name;
        wdclose(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr);
    }
}

TEST_F(wd_fixture, opens_need_a_defined_partition_except_the_raw_one) {
    bring_up();
    // There is no label on this disk, and the default one defines the raw partition alone.
    EXPECT_EQ(wdopen(wd_raw(false, 0), FREAD, FMT_BLK, nullptr), ENXIO);
    EXPECT_EQ(wdopen(wd_raw(false, WD_RAW_PART), FREAD, FMT_BLK, nullptr), 0);
    // bring_up opened the raw partition as a character device and the line above as a block
    // device; both show as the same bit, and the failed open of partition 0 has left none.
    EXPECT_EQ(wd(0)->sc_dk.dk_openmask, 1 << WD_RAW_PART);
    // Minor numbers run eight to a unit, so 8 + WD_RAW_PART is the raw partition of unit 1.
    EXPECT_EQ(wdopen(dev_make(WD_CHAR_MAJOR, 8 + WD_RAW_PART), FREAD, FMT_CHR, nullptr), ENXIO) << "no unit 1";
}

TEST_F(wd_fixture, label_on_the_disk_defines_the_partitions_and_their_offsets) {
    bring_up();
    // The last close drops the loaded state, so the next open reads the label from the disk
    // instead of keeping the one in core.
    EXPECT_EQ(wdclose(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr), 0);
    disklabel lab = sealed_label(20000, 63, 16, 19, [](disklabel& l) {
        l.d_partitions[0] = {1000, 100, 1024, FS_FFS, 8, 16};
    });
    // Clears the pattern from sectors 0 and 1 before the label goes into the second of them.
    memset(&m.drive[0].media[0], 0, 1024);
    memcpy(&m.drive[0].media[512], &lab, sizeof lab);
    ASSERT_EQ(wdopen(wd_raw(false, 0), FREAD, FMT_BLK, nullptr), 0) << hosted::console_text();
    EXPECT_EQ(wd(0)->sc_dk.dk_label->d_partitions[0].p_offset, 100u);
    m.cmds.clear();
    // Block 5 of partition 0, which starts at 100, must reach the drive as sector 105.
    buf& r = io(true, 5, 512, 0);
    EXPECT_EQ(r.b_error, 0);
    // The drive is set up again after the label was read, then the read goes out.
    EXPECT_EQ(m.commands(), (std::vector<uint8_t>{WDCC_RECAL, WDCC_SETMULTI, WDCC_READ}));
    EXPECT_EQ(m.cmds.back().lba, 105u) << "partition offset added";
    EXPECT_EQ(data[0], static_cast<uint8_t>(105 * 512 * 3 + 105));
    EXPECT_EQ(wdopen(wd_raw(false, 1), FREAD, FMT_BLK, nullptr), ENXIO) << "not in the label";
}

TEST_F(wd_fixture, uncorrectable_errors_are_retried_five_times_the_last_two_sector_by_sector) {
    bring_up();
    // Six failures: the first try and five retries. The model answers by command code, so the
    // first four are set for multiple reads and the last two for the single-sector reads the
    // driver changes to.
    for (int i = 0; i < 6; ++i) m.script(0, i < 4 ? WDCC_READMULTI : WDCC_READ, {WDCS_DRDY | WDCS_ERR, WDCE_UNC});
    buf& r = io(true, 4, 2048);
    // A retry waits on a timer, so each second of clock time lets one more go out; after five the
    // request fails for good.
    for (int i = 0; i < 5; ++i) hosted::clock_tick(hz);
    EXPECT_TRUE(r.b_flags & B_DONE);
    EXPECT_EQ(r.b_error, EIO);
    // 2048 bytes from block 4 are sectors 4 to 7. Sector by sector the failure is still at sector
    // 4, so the text stays the same for all tries.
    const std::string line = "wd0d: error reading fsbn 4 of 4-7 (wd0 bn 4; cn 0 tn 0 sn 4)";
    const std::string bits = "wd0: (uncorrectable data error)\n";
    std::string want;
    for (int i = 0; i < 5; ++i) want += line + ", retrying\n" + bits;
    want += line + "\n" + bits;           // the last error line ends before the bits
    EXPECT_EQ(hosted::console_text(), want);
    // The driver may send other commands between the tries, so the reads are picked out of the
    // log.
    std::vector<uint8_t> reads;
    for (auto& c : m.cmds)
        if (c.command == WDCC_READ || c.command == WDCC_READMULTI) reads.push_back(c.command);
    EXPECT_EQ(reads, (std::vector<uint8_t>{WDCC_READMULTI, WDCC_READMULTI, WDCC_READMULTI, WDCC_READMULTI,
                                           WDCC_READ, WDCC_READ}));
}

TEST_F(wd_fixture, error_bits_are_named_by_the_drive_s_ata_version) {
    bring_up();
    // The same bits get different names: 0x82 is bits 7 and 1, named from the lowest up, and their
    // meaning changed between versions 2 and 4 of the standard. An error register of 0 still
    // prints a line.
    struct { int8_t vers; uint8_t err; const char* want; } cases[] = {
        {0, 0, "wd0: (error not notified)\n"},
        {2, 0x82, "wd0: (track 0 not found, bad block detected)\n"},
        {4, 0x82, "wd0: (no media/write protected, interface CRC error)\n"},
        {4, 0x01, "wd0: (obsolete (address mark not found))\n"},
    };
    for (auto& c : cases) {
        hosted::console_clear();
        // wdperror works from these two stored values, so no transfer has to fail first.
        wd(0)->drvp->ata_vers = c.vers;
        wd(0)->sc_wdc_bio.r_error = c.err;
        wdperror(wd(0));
        EXPECT_EQ(hosted::console_text(), c.want);
    }
}

TEST_F(wd_fixture, a_lost_interrupt_is_reported_timed_out_and_retried) {
    bring_up();
    // Attach and open were polled; from here on the transfer depends on interrupts, so one can go
    // missing.
    wdc.cap &= ~WDC_CAP_NOIRQ;
    // The read ends at the drive, but its interrupt is held back: run_irqs below finds nothing
    // that could complete the request.
    m.script(0, WDCC_READMULTI, {WDCS_DRDY | WDCS_DSC, 0, true});
    buf& r = io(true, 0, 1024);
    run_irqs();
    EXPECT_FALSE(r.b_flags & B_DONE);
    // Ten seconds, enough for the channel's timeout to expire.
    hosted::clock_tick(10 * hz);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wdc0:0:0: lost interrupt\n"));
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wd0d: device timeout reading fsbn 0 of 0-1"));
    // The retry needs the clock to start it and an interrupt to end it, so the two take turns. The
    // limit of 20 rounds makes a retry that never ends fail the test instead of hanging it.
    for (int i = 0; i < 20 && !(r.b_flags & B_DONE); ++i) {
        hosted::clock_tick(hz / 2);
        run_irqs();
    }
    EXPECT_TRUE(r.b_flags & B_DONE);
    EXPECT_EQ(r.b_error, 0);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wd0: soft error (corrected)\n"));
    // The second sector read is sector 1, so its first byte is 1: the data came with the retry,
    // since the buffer began as zeroes.
    EXPECT_EQ(data[512], static_cast<uint8_t>(512 * 3 + 1));
}

TEST_F(wd_fixture, a_dump_is_written_in_pieces_of_the_multiple_count) {
    bring_up();
    // 20 sectors against a multiple count of 16 make one full piece of 16 at 100 and a rest of 4
    // at 116.
    std::vector<uint8_t> mem(20 * 512);
    for (size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(i ^ 0x5a);
    m.cmds.clear();
    EXPECT_EQ(wddump(wd_raw(false), 100, mem.data(), static_cast<uint32_t>(mem.size())), 0);
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    for (auto& c : m.cmds)
        if (c.command == WDCC_WRITEMULTI || c.command == WDCC_WRITE) writes.push_back({c.lba, c.count});
    EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint32_t>>{{100, 16}, {116, 4}}));
    EXPECT_EQ(memcmp(&m.drive[0].media[100 * 512], mem.data(), mem.size()), 0);
    EXPECT_EQ(wddump(wd_raw(false), 0, mem.data(), 100), EFAULT) << "not whole sectors";
    // 19990 + 20 sectors end at 20010, past the partition's 20000.
    EXPECT_EQ(wddump(wd_raw(false), 19990, mem.data(), static_cast<uint32_t>(mem.size())), EINVAL);
    // The dump counts the drive's sectors, whatever the label says (below 512 it divided by 0).
    wd(0)->sc_dk.dk_label->d_secsize = 256;
    m.cmds.clear();
    // 1024 bytes are 2 sectors of 512; counted in the label's 256 they would be 4.
    EXPECT_EQ(wddump(wd_raw(false), 200, mem.data(), 1024), 0);
    ASSERT_FALSE(m.cmds.empty());
    EXPECT_EQ(m.cmds.back().lba, 200u);
    EXPECT_EQ(m.cmds.back().count, 2u);
    EXPECT_EQ(memcmp(&m.drive[0].media[200 * 512], mem.data(), 1024), 0);
    // The raw partition's size in the label is no licence to write past the disk.
    wd(0)->sc_dk.dk_label->d_partitions[WD_RAW_PART].p_size = 40000;
    m.cmds.clear();
    // 19999 + 2 is 20001: inside the 40000 the label now claims, so the partition check passes and
    // the drive's capacity refuses it. That is why the error is EIO here and EINVAL above.
    EXPECT_EQ(wddump(wd_raw(false), 19999, mem.data(), 1024), EIO);
    EXPECT_TRUE(m.cmds.empty());
}

TEST_F(wd_fixture, default_label) {
    bring_up();
    disklabel lab;
    wdgetdefaultlabel(wd(0), &lab);
    EXPECT_EQ(lab.d_secsize, 512u);
    EXPECT_EQ(lab.d_ntracks, 16u);
    EXPECT_EQ(lab.d_nsectors, 63u);
    EXPECT_EQ(lab.d_ncylinders, 1024u);
    // 63 * 16 = 1008. The total below is the drive's 20000 sectors and not 1024 * 1008.
    EXPECT_EQ(lab.d_secpercyl, 1008u);
    EXPECT_EQ(lab.d_type, 5);
    // The name fills all 16 bytes, padded with blanks and with no closing null, so the length must
    // be given.
    EXPECT_EQ(std::string(lab.d_typename, 16), "QEMU HARDDISK   ");
    EXPECT_STREQ(lab.d_packname, "fictitious");
    EXPECT_EQ(lab.d_secperunit, 20000u);
    EXPECT_EQ(lab.d_npartitions, 4);
    EXPECT_EQ(lab.d_partitions[WD_RAW_PART].p_size, 20000u);
    EXPECT_EQ(lab.d_partitions[WD_RAW_PART].p_offset, 0u);
    EXPECT_EQ(lab.d_magic, DISKMAGIC);
    EXPECT_EQ(lab.d_magic2, DISKMAGIC);
    EXPECT_EQ(disklabel_checksum(&lab), 0);
}

TEST_F(wd_fixture, last_close_flushes_a_drive_that_has_flush_cache) {
    bring_up();
    // The version is below 4, so the flush expected below cannot depend on the drive reporting
    // version 4.
    EXPECT_LT(wd(0)->drvp->ata_vers, 4);
    EXPECT_EQ(wdclose(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr), 0);
    EXPECT_EQ(m.commands(), (std::vector<uint8_t>{WDCC_FLUSHCACHE}));
    EXPECT_FALSE(wd(0)->sc_flags & WDF_LOADED);
}

TEST_F(wd_fixture, pass_through_needs_write_access_except_for_commands_that_only_read) {
    bring_up();
    // For SMART the features value decides: the same command passes with a status request and
    // fails with 0xd8 when the device is open for reading alone. Write access lets the refused
    // SETFEATURES through.
    struct { uint8_t cmd, features; int flag; int error; } cases[] = {
        {WDCC_CHECK_PWR, 0, FREAD, 0},
        {WDCC_SMART, WDSM_STATUS, FREAD, 0},
        {WDCC_SMART, 0xd8, FREAD, EBADF},          // enable operations
        {WDCC_SETFEATURES, 0x02, FREAD, EBADF},
        {WDCC_SETFEATURES, 0x02, FREAD | FWRITE, 0},
    };
    for (auto& c : cases) {
        m.cmds.clear();
        ata_ioc_request req{};
        req.flags = ATARF_READREG;
        req.command = c.cmd;
        req.features = c.features;
        req.timeout = 1000;
        EXPECT_EQ(wdioctl(wd_raw(), ATAIOC_COMMAND, &req, c.flag, nullptr), c.error) << int(c.cmd);
        // A refusal must come before the drive sees the command, so the log stays empty.
        EXPECT_EQ(m.cmds.size(), c.error == 0 ? 1u : 0u) << int(c.cmd);
        if (c.error == 0) {
            EXPECT_EQ(req.retsts, ATARS_OK);
        }
    }
    // Valid but for the timeout, which is left at 0; a request without a time limit is not
    // accepted.
    ata_ioc_request req{};
    req.command = WDCC_CHECK_PWR;
    EXPECT_EQ(wdioctl(wd_raw(), ATAIOC_COMMAND, &req, FREAD, nullptr), EINVAL) << "no timeout";
}

// A pass-through command that moves more sectors than its buffer holds leaves the drive in
// its data phase; a drive there takes no further command, and the next disk transfer read
// the rest of the old command's data as its own.
TEST_F(wd_fixture, pass_through_asking_for_more_sectors_than_its_data_leaves_the_channel_usable) {
    // The request names its buffer by user address, so the data must lie in the simulated user
    // memory and not in a test variable.
    constexpr uint32_t ubase = 0x10000000;
    // A sector count of 0 means 256 to an ATA drive, so the second case asks for 131072 bytes with
    // room for 1024. The last has neither a buffer nor a direction flag, though the drive still
    // offers a sector.
    struct { const char* name; uint8_t cmd; uint32_t flags; uint8_t count; uint32_t datalen; } cases[] = {
        {"read of 2 sectors into 512 bytes", WDCC_READ, ATARF_READ, 2, 512},
        {"read of 256 sectors into 1024 bytes", WDCC_READ, ATARF_READ, 0, 1024},
        {"write of 2 sectors from 512 bytes", WDCC_WRITE, ATARF_WRITE, 2, 512},
        {"read of 1 sector without a buffer", WDCC_READ, 0, 1, 0},
    };
    for (auto& c : cases) {
        SetUp();
        bring_up();
        hosted::user_memory_reset(ubase, 65536);
        hosted::set_main_pid(1);
        memset(hosted::user_memory_ptr(ubase, 1024), 0x3c, 1024);
        ata_ioc_request req{};
        req.flags = c.flags;
        req.command = c.cmd;
        req.sec_count = c.count;
        req.sec_num = 1;                   // cylinder 0, head 0, sector 1: the first sector
        req.cylinder = 0;
        req.head = 0;
        req.databuf = c.datalen != 0 ? ubase : 0;
        req.datalen = c.datalen;
        req.timeout = 1000;
        (void)wdioctl(wd_raw(), ATAIOC_COMMAND, &req, FREAD | FWRITE, nullptr);
        // The outcome is read from the request's own status field; which failure it names is left
        // open.
        EXPECT_NE(req.retsts, ATARS_OK) << c.name << ": the command did not end as asked";
        // The next transfer is the drive's next command and brings its own sectors.
        buf& r = io(true, 7, 1024);
        // Sectors 7 and 8 lie beyond what the write case sends, so their pattern is intact.
        // Leftover data of the old command would show as a wrong first byte.
        EXPECT_EQ(r.b_error, 0) << c.name;
        EXPECT_EQ(m.ignored_cmds, 0) << c.name;
        EXPECT_EQ(data[0], static_cast<uint8_t>(7 * 512 * 3 + 7)) << c.name;
        // Byte 1023 of the buffer is the last of sector 8, hence the 8: the value is 5 modulo 256.
        // With the first byte it shows that both sectors arrived in place.
        EXPECT_EQ(data[1023], static_cast<uint8_t>(7 * 512 * 3 + 1023 * 3 + 8)) << c.name;
    }
}

}  // namespace
}  // namespace ata_test
