// The wd disk driver over the channel core and the task-file model: the attach lines, the
// strategy checks, opens, retries and their messages, lost interrupts, dump splitting, the
// default label, the cache flush and the pass-through's access check.
#include "tests/host/dev/ata/ata_fixture.h"

#include "core/file.h"
#include "sys/ataio.h"
#include "sys/disklabel.h"

namespace ata_test {
namespace {

// Open formats: character and block.
constexpr int FMT_CHR = 0x2000, FMT_BLK = 0x6000;

struct wd_fixture : ata_fixture {
    // Attaches a polled controller with one disk; opens the raw partition.
    void bring_up(uint32_t sectors = 20000, int multi = 16) {
        wdc.cap |= WDC_CAP_NOIRQ;
        m.set_disk(0, "QEMU HARDDISK", sectors, multi);
        for (size_t i = 0; i < m.drive[0].media.size(); ++i) m.drive[0].media[i] = static_cast<uint8_t>(i * 3 + i / 512);
        attach();
        ASSERT_NE(wd(0), nullptr);
        ASSERT_EQ(wdopen(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr), 0);
        m.cmds.clear();
        hosted::console_clear();
    }
    buf b{};
    std::vector<uint8_t> data;
    buf& io(bool read, daddr_t blkno, int32_t bcount, uint32_t part = WD_RAW_PART) {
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

TEST_F(wd_fixture, attach_prints_the_model_and_geometry) {
    bring_up();
    wdclose(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr);
    SetUp();
    m.set_disk(0, "  QEMU   HARDDISK  ", 20000);
    wdc.cap |= WDC_CAP_NOIRQ;
    std::string out = attach();
    EXPECT_THAT(out, ::testing::HasSubstr(
        "wd0 at wdc0 channel 0 drive 0: < QEMU HARDDISK>\n"
        "wd0: drive supports 16-sector PIO transfers, LBA addressing\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex(
        "wd0: [0-9.]+ [KMG]B, 1024 cyl, 16 head, 63 sec, 512 bytes/sect x 20000 sectors\n"));
}

TEST_F(wd_fixture, chs_and_oversized_disks) {
    m.set_disk(0, "OLD", 0, 1, false);
    wdc.cap |= WDC_CAP_NOIRQ;
    std::string out = attach();
    EXPECT_THAT(out, ::testing::HasSubstr("wd0: drive supports 1-sector PIO transfers, chs addressing\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("x 1032192 sectors\n"));
    SetUp();
    m.set_disk(0, "HUGE", 16, 16, true, true);
    m.drive[0].identify[102] = 1;          // 2^32 + 16 sectors
    wdc.cap |= WDC_CAP_NOIRQ;
    out = attach();
    EXPECT_THAT(out, ::testing::HasSubstr(
        "wd0: WARNING: disk larger than block numbers reach, using 2147483647 sectors\n"));
    EXPECT_EQ(wd(0)->sc_capacity, 0x7fffffffu);
}

TEST_F(wd_fixture, strategy_checks) {
    bring_up();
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
    EXPECT_EQ(data[0], static_cast<uint8_t>(128 * 512 * 3 + 128));
    wd(0)->sc_flags &= ~WDF_LOADED;
    EXPECT_EQ(io(true, 0, 512).b_error, EIO) << "parameters not loaded";
}

TEST_F(wd_fixture, opens_need_a_defined_partition_except_the_raw_one) {
    bring_up();
    EXPECT_EQ(wdopen(wd_raw(false, 0), FREAD, FMT_BLK, nullptr), ENXIO);
    EXPECT_EQ(wdopen(wd_raw(false, WD_RAW_PART), FREAD, FMT_BLK, nullptr), 0);
    EXPECT_EQ(wd(0)->sc_dk.dk_openmask, 1 << WD_RAW_PART);
    EXPECT_EQ(wdopen(dev_make(WD_CHAR_MAJOR, 8 + WD_RAW_PART), FREAD, FMT_CHR, nullptr), ENXIO) << "no unit 1";
}

TEST_F(wd_fixture, label_on_the_disk_defines_the_partitions_and_their_offsets) {
    bring_up();
    EXPECT_EQ(wdclose(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr), 0);
    disklabel lab{};
    lab.d_magic = lab.d_magic2 = DISKMAGIC;
    lab.d_secsize = 512;
    lab.d_nsectors = 63;
    lab.d_ntracks = 16;
    lab.d_secpercyl = 1008;
    lab.d_ncylinders = 19;
    lab.d_secperunit = 20000;
    lab.d_npartitions = 4;
    lab.d_partitions[0] = {1000, 100, 1024, FS_FFS, 8, 16};
    lab.d_partitions[WD_RAW_PART] = {20000, 0, 0, 0, 0, 0};
    lab.d_checksum = 0;
    lab.d_checksum = disklabel_checksum(&lab);
    memset(&m.drive[0].media[0], 0, 1024);
    memcpy(&m.drive[0].media[512], &lab, sizeof lab);
    ASSERT_EQ(wdopen(wd_raw(false, 0), FREAD, FMT_BLK, nullptr), 0) << hosted::console_text();
    EXPECT_EQ(wd(0)->sc_dk.dk_label->d_partitions[0].p_offset, 100u);
    m.cmds.clear();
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
    for (int i = 0; i < 6; ++i) m.script(0, i < 4 ? WDCC_READMULTI : WDCC_READ, {WDCS_DRDY | WDCS_ERR, WDCE_UNC});
    buf& r = io(true, 4, 2048);
    for (int i = 0; i < 5; ++i) hosted::clock_tick(hz);
    EXPECT_TRUE(r.b_flags & B_DONE);
    EXPECT_EQ(r.b_error, EIO);
    const std::string line = "wd0d: error reading fsbn 4 of 4-7 (wd0 bn 4; cn 0 tn 0 sn 4)";
    const std::string bits = "wd0: (uncorrectable data error)\n";
    std::string want;
    for (int i = 0; i < 5; ++i) want += line + ", retrying\n" + bits;
    want += line + bits + "\n";
    EXPECT_EQ(hosted::console_text(), want);
    std::vector<uint8_t> reads;
    for (auto& c : m.cmds)
        if (c.command == WDCC_READ || c.command == WDCC_READMULTI) reads.push_back(c.command);
    EXPECT_EQ(reads, (std::vector<uint8_t>{WDCC_READMULTI, WDCC_READMULTI, WDCC_READMULTI, WDCC_READMULTI,
                                           WDCC_READ, WDCC_READ}));
}

TEST_F(wd_fixture, error_bits_are_named_by_the_drive_s_ata_version) {
    bring_up();
    struct { int8_t vers; uint8_t err; const char* want; } cases[] = {
        {0, 0, "wd0: (error not notified)\n"},
        {2, 0x82, "wd0: (track 0 not found, bad block detected)\n"},
        {4, 0x82, "wd0: (no media/write protected, interface CRC error)\n"},
        {4, 0x01, "wd0: (obsolete (address mark not found))\n"},
    };
    for (auto& c : cases) {
        hosted::console_clear();
        wd(0)->drvp->ata_vers = c.vers;
        wd(0)->sc_wdc_bio.r_error = c.err;
        wdperror(wd(0));
        EXPECT_EQ(hosted::console_text(), c.want);
    }
}

TEST_F(wd_fixture, a_lost_interrupt_is_reported_timed_out_and_retried) {
    bring_up();
    wdc.cap &= ~WDC_CAP_NOIRQ;
    m.script(0, WDCC_READMULTI, {WDCS_DRDY | WDCS_DSC, 0, true});
    buf& r = io(true, 0, 1024);
    run_irqs();
    EXPECT_FALSE(r.b_flags & B_DONE);
    hosted::clock_tick(10 * hz);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wdc0:0:0: lost interrupt\n"));
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wd0d: device timeout reading fsbn 0 of 0-1"));
    for (int i = 0; i < 20 && !(r.b_flags & B_DONE); ++i) {
        hosted::clock_tick(hz / 2);
        run_irqs();
    }
    EXPECT_TRUE(r.b_flags & B_DONE);
    EXPECT_EQ(r.b_error, 0);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wd0: soft error (corrected)\n"));
    EXPECT_EQ(data[512], static_cast<uint8_t>(512 * 3 + 1));
}

TEST_F(wd_fixture, a_dump_is_written_in_pieces_of_the_multiple_count) {
    bring_up();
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
    EXPECT_EQ(wddump(wd_raw(false), 19990, mem.data(), static_cast<uint32_t>(mem.size())), EINVAL);
}

TEST_F(wd_fixture, default_label) {
    bring_up();
    disklabel lab;
    wdgetdefaultlabel(wd(0), &lab);
    EXPECT_EQ(lab.d_secsize, 512u);
    EXPECT_EQ(lab.d_ntracks, 16u);
    EXPECT_EQ(lab.d_nsectors, 63u);
    EXPECT_EQ(lab.d_ncylinders, 1024u);
    EXPECT_EQ(lab.d_secpercyl, 1008u);
    EXPECT_EQ(lab.d_type, 5);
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
    EXPECT_LT(wd(0)->drvp->ata_vers, 4);
    EXPECT_EQ(wdclose(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr), 0);
    EXPECT_EQ(m.commands(), (std::vector<uint8_t>{WDCC_FLUSHCACHE}));
    EXPECT_FALSE(wd(0)->sc_flags & WDF_LOADED);
}

TEST_F(wd_fixture, pass_through_needs_write_access_except_for_commands_that_only_read) {
    bring_up();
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
        EXPECT_EQ(m.cmds.size(), c.error == 0 ? 1u : 0u) << int(c.cmd);
        if (c.error == 0) {
            EXPECT_EQ(req.retsts, ATARS_OK);
        }
    }
    ata_ioc_request req{};
    req.command = WDCC_CHECK_PWR;
    EXPECT_EQ(wdioctl(wd_raw(), ATAIOC_COMMAND, &req, FREAD, nullptr), EINVAL) << "no timeout";
}

}  // namespace
}  // namespace ata_test
