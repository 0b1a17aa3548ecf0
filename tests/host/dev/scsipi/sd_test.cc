// The disk driver sd over the memory adapter: the attach line and geometry (rigid and
// flexible pages, the made-up geometry, optical units, hostile mode-sense answers), open and
// close command sequences, the 6/10-byte command choice, 2048-byte sectors, the flush rules,
// the sense hook (spin-up wait, restart of a stopped pack), ioctls, dumps and detach.
#include "tests/host/dev/scsipi/scsipi_fixture.h"

#include "tests/host/fs/vfs/vfs_fixture.h"
#include "tests/host/support/sched.h"

#include "core/disk.h"
#include "core/file.h"
#include "core/format_bytes.h"
#include "core/kern_clock.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/sdvar.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/scsiio.h"

using namespace scsipi_test;

namespace {
using ops = std::vector<uint8_t>;
// Character opens are recorded in dk_copenmask; dk_openmask has the partitions open by either
// kind.
constexpr int FMT_CHR = 0x2000, FMT_BLK = 0x6000;   // the open kinds

// A test describes the unit at target 0 with disk(), probes it with attach(), and then calls the
// driver's entry points directly with device numbers for sd0. The unit logs the commands it
// receives, and its script makes chosen opcodes fail.
struct sd_test : scsipi_fixture {
    scsibus_softc* bus = nullptr;

    void SetUp() override {
        // The vnode layer and a buffer cache for the label reads; built once, as the
        // processes it points into outlive every test.
        static hosted::vfs_env* env = new hosted::vfs_env;
        scsipi_fixture::SetUp();
        disk_init();
        env->buffers(8, 2);
        sd_enabled = true;
    }
    void TearDown() override {
        // Transfers still held are dropped before the unit goes. The detach is forced because a
        // test may end with the disk open. bus is cleared afterwards, so a second TearDown without
        // a new attach skips the detach.
        a.held.clear();
        if (bus != nullptr) (void)scsipi_target_detach(&a.chan, -1, -1, DETACH_FORCE);
        bus = nullptr;
        scsipi_fixture::TearDown();
    }
    // A fresh adapter and units, for table cases.
    void reset() {
        // The order matters: the old unit is detached while its mem_unit is still intact, then the
        // units and the log are wiped, and then the next row gets a fresh setup.
        TearDown();
        for (auto& t : a.units)
            for (auto& u : t) u = mem_unit{};
        a.sent_log.clear();
        SetUp();
    }
    // A direct-access disk at target 0 whose rigid-geometry page gives `cyls` and `heads`.
    mem_unit& disk(uint32_t blocks, uint32_t bsize = 512, uint32_t cyls = 128, uint8_t heads = 4) {
        mem_unit& u = a.unit(0);
        u.make_disk(blocks, bsize);
        rigid(u, cyls, heads);
        return u;
    }
    static void rigid(mem_unit& u, uint32_t cyls, uint8_t heads) {
        // Page 4 is 24 bytes: two bytes of header and the 22 that p[1] announces. The cylinder
        // count is three bytes, high byte first, so 128 is stored as 00 00 80.
        std::vector<uint8_t> p(24, 0);
        p[0] = 4;
        p[1] = 22;
        p[2] = static_cast<uint8_t>(cyls >> 16);
        p[3] = static_cast<uint8_t>(cyls >> 8);
        p[4] = static_cast<uint8_t>(cyls);
        p[5] = heads;
        u.mode_pages[4] = p;
    }
    static void flexible(mem_unit& u, uint8_t heads, uint8_t sectors, uint16_t cyls) {
        // Page 5 is 32 bytes, 30 after the header. Unlike the rigid page it states the sectors per
        // track, and its cylinder count has two bytes: 256 is stored as 01 00.
        std::vector<uint8_t> p(32, 0);
        p[0] = 5;
        p[1] = 30;
        p[4] = heads;
        p[5] = sectors;
        p[8] = static_cast<uint8_t>(cyls >> 8);
        p[9] = static_cast<uint8_t>(cyls);
        u.mode_pages[5] = p;
    }
    // Probes the bus; the console output.
    std::string attach() {
        // The flag must be set before config_found, since the probe runs inside that call.
        a.chan.flags |= CF_NO_SETTLE;
        return output_of([&] { bus = reinterpret_cast<scsibus_softc*>(config_found(&a.dev, &a.chan, scsiprint)); });
    }
    // The driver's own lines of the attach output (after the bus's line for the unit).
    std::string attach_lines() {
        // When neither word is found the whole output is returned, so a failed comparison shows
        // what was printed instead.
        std::string out = attach();
        size_t at = out.find("fixed\n");
        if (at == std::string::npos) at = out.find("removable\n");
        return at == std::string::npos ? out : out.substr(out.find('\n', at) + 1);
    }
    sd_softc* sd() { return sd_cd.cd_ndevs > 0 ? reinterpret_cast<sd_softc*>(sd_cd.cd_devs[0]) : nullptr; }
    // This does not check for a missing unit, so it is usable only after an attach that found sd0.
    scsipi_periph* periph() { return sd()->periph; }
    static dev_t dev(bool chr = true, uint32_t part = SD_RAW_PART) {
        return dev_make(chr ? SD_CHAR_MAJOR : SD_BLOCK_MAJOR, sd_minor(0, part));
    }
    static int open(bool chr = true, uint32_t part = SD_RAW_PART) {
        return sdopen(dev(chr, part), FREAD | FWRITE, chr ? FMT_CHR : FMT_BLK, curproc);
    }
    static int close(bool chr = true, uint32_t part = SD_RAW_PART) {
        return sdclose(dev(chr, part), FREAD | FWRITE, chr ? FMT_CHR : FMT_BLK, curproc);
    }
    void clear_log(int target = 0) {
        // controls[i] belongs to cmds[i], so the two logs are cleared together to keep their
        // indexes in step.
        a.unit(target).cmds.clear();
        a.unit(target).controls.clear();
    }
    // A raw transfer through the strategy routine.
    buf bufs[4]{};
    std::vector<uint8_t> data[4];
    // The reference stays good until the next call with the same `i`, which wipes the buffer; use
    // another index to keep an earlier result. The block number is in 512-byte units whatever the
    // sector size. Once a completion thread runs, the transfer may still be pending on return.
    buf& io(int i, bool read, daddr_t blkno, int32_t bcount, uint32_t part = SD_RAW_PART) {
        // Filling with 0xa0 + i marks what a write put on the disk, and a read has to replace it.
        // A negative count gets an empty buffer.
        data[i].assign(static_cast<size_t>(bcount > 0 ? bcount : 0), static_cast<uint8_t>(0xa0 + i));
        buf& b = bufs[i];
        b = buf{};
        b.b_dev = dev(false, part);
        b.b_flags = B_BUSY | (read ? static_cast<uint32_t>(B_READ) : 0u);
        b.b_blkno = blkno;
        b.b_bcount = bcount;
        b.b_data = reinterpret_cast<char*>(data[i].data());
        sdstrategy(&b);
        return b;
    }
    // The label with partition 0 of `size` blocks of file-system type `fstype`, installed.
    int set_label(uint8_t fstype, uint32_t size, uint32_t cmd = DIOCSDINFO) {
        disklabel lp;
        // Starting from the driver's current label keeps the geometry and the raw partition, so
        // partition 0 is all that changes.
        if (int e = sdioctl(dev(), DIOCGDINFO, &lp, FREAD, curproc); e != 0) return e;
        lp.d_partitions[0].p_offset = 0;
        lp.d_partitions[0].p_size = size;
        lp.d_partitions[0].p_fstype = fstype;
        // The checksum covers its own field, so that field must be zero while the sum is taken.
        lp.d_checksum = 0;
        lp.d_checksum = disklabel_checksum(&lp);
        return sdioctl(dev(), cmd, &lp, FREAD | FWRITE, curproc);
    }
    static std::string size_text(uint64_t bytes) {
        char b[9];
        (void)format_bytes(b, sizeof b, bytes);
        return b;
    }
};

// ---- Attach and geometry.

TEST_F(sd_test, attach_line_and_geometry) {
    // `setup` runs on a disk that already has 8192 sectors, 128 cylinders and 4 heads, so a row
    // changes just what it is about. The rigid page has no sectors per track, and the driver
    // derives them: 8192 / (128 * 4) = 16.
    struct geo_case {
        const char* name;
        std::function<void(mem_unit&)> setup;
        std::string want;                  // the driver's lines, "%s" for the size
        uint64_t bytes;
    };
    const std::string fict = "; using fictitious geometry\nsd0: ";
    // The made-up geometry has 64 heads of 32 sectors, 2048 per cylinder, so 8192 sectors make 4
    // cylinders. In the row with huge counts 16777215 * 255 exceeds the sector count, and the
    // quotient is 0. A last block of 0xfffffffe means 4294967295 sectors, cut to 2147483647;
    // divided by 512 that is 4194303 per track.
    const geo_case cases[] = {
        {"rigid page", [](mem_unit&) {}, "sd0: %s, 128 cyl, 4 head, 16 sec, 512 bytes/sect x 8192 sectors\n", 8192 * 512ull},
        {"flexible page when the rigid one is refused",
         [](mem_unit& u) {
             // The first MODE SENSE is refused, and the driver asks for page 5 next. The printed
             // geometry accounts for the disk exactly: 256 * 2 * 16 = 8192.
             u.mode_pages.erase(4);
             flexible(u, 2, 16, 256);
             u.script.push_back({.error = XERR_SENSE, .key = SKEY_ILLEGAL_REQUEST, .asc = 0x24, .opcode = SCSI_MODE_SENSE_6});
         },
         "sd0: %s, 256 cyl, 2 head, 16 sec, 512 bytes/sect x 8192 sectors\n", 8192 * 512ull},
        {"rigid page of zeros",
         [](mem_unit& u) { u.mode_pages.erase(4); },
         "sd0: mode sense (4) returned nonsense" + fict + "%s, 4 cyl, 64 head, 32 sec, 512 bytes/sect x 8192 sectors\n",
         8192 * 512ull},
        {"both pages refused",
         [](mem_unit& u) {
             // One refusal is needed for page 4 and one for page 5; with a single one the second
             // request would be answered.
             for (int i = 0; i < 2; ++i)
                 u.script.push_back({.error = XERR_SENSE, .key = SKEY_ILLEGAL_REQUEST, .asc = 0x24, .opcode = SCSI_MODE_SENSE_6});
         },
         "sd0: could not mode sense (4/5)" + fict + "%s, 4 cyl, 64 head, 32 sec, 512 bytes/sect x 8192 sectors\n",
         8192 * 512ull},
        {"no block descriptor: the page follows the header",
         [](mem_unit& u) { u.mode_bdesc_len = 0; },
         "sd0: %s, 128 cyl, 4 head, 16 sec, 512 bytes/sect x 8192 sectors\n", 8192 * 512ull},
        {"answer cut short inside the page",
         [](mem_unit& u) { u.mode_reply_limit = 16; },
         "sd0: mode sense (4) returned nonsense" + fict + "%s, 4 cyl, 64 head, 32 sec, 512 bytes/sect x 8192 sectors\n",
         8192 * 512ull},
        {"block size of 0 counts as 512",
         [](mem_unit& u) { u.mode_blksize = 0; },
         "sd0: %s, 128 cyl, 4 head, 16 sec, 512 bytes/sect x 8192 sectors\n", 8192 * 512ull},
        {"block size the driver cannot address", [](mem_unit& u) { u.mode_blksize = 520; }, "sd0: unformatted media\n", 0},
        {"huge block size", [](mem_unit& u) { u.mode_blksize = 0xffffff; }, "sd0: unformatted media\n", 0},
        {"heads times cylinders beyond 32 bits signed",
         [](mem_unit& u) { rigid(u, 0xffffff, 255); },
         "sd0: %s, 16777215 cyl, 255 head, 0 sec, 512 bytes/sect x 8192 sectors\n", 8192 * 512ull},
        {"capacity beyond the driver's sector numbers",
         [](mem_unit& u) { u.capacity_last_lba = 0xfffffffe; },
         "sd0: %s, 128 cyl, 4 head, 4194303 sec, 512 bytes/sect x 2147483647 sectors\n", 0x7fffffffull * 512},
        // The largest answer says only that the disk has 2^32 sectors or more: no size at all
        // rather than one that wraps to 0 or is made up.
        {"capacity too large to be read",
         [](mem_unit& u) { u.capacity_last_lba = 0xffffffff; },
         "sd0: disk too large for this system: its size cannot be read\nsd0: drive offline\n", 0},
        {"optical unit too large to be read",
         [](mem_unit& u) {
             u.device = T_OPTICAL;
             u.capacity_last_lba = 0xffffffff;
         },
         "sd0: disk too large for this system: its size cannot be read\nsd0: drive offline\n", 0},
        {"optical unit",
         [](mem_unit& u) {
             u.device = T_OPTICAL;
             // The disk's 4 MB in sectors of 2048 bytes are 2048 sectors, which is exactly one
             // cylinder of 64 heads and 32 sectors. The rigid page's 128 cylinders are not used
             // for an optical unit.
             u.block_size = 2048;
         },
         "sd0: %s, 1 cyl, 64 head, 32 sec, 2048 bytes/sect x 2048 sectors\n", 2048 * 2048ull},
        {"start refused",
         [](mem_unit& u) {
             u.script.push_back({.error = XERR_SENSE, .key = SKEY_HARDWARE_ERROR, .asc = 0x44, .opcode = SCSI_START_STOP});
         },
         "sd0(memscsi0:0:0:0): non-media hardware failure, data = 00 00 00 00 44 00 00 00 00 00\n"
         "sd0: drive offline\n",
         0},
    };
    for (const auto& c : cases) {
        reset();
        mem_unit& u = disk(8192);
        // The changes come before the probe, because the attach line is printed from what the unit
        // answers during it.
        c.setup(u);
        std::string want = c.want;
        // Rows without a usable size have no "%s" and are compared as they stand.
        if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, size_text(c.bytes));
        EXPECT_EQ(attach_lines(), want) << c.name;
        // A unit that is offline or unformatted still attaches and is listed, so that a later open
        // can find it.
        ASSERT_NE(sd(), nullptr) << c.name;
        EXPECT_NE(disk_find("sd0"), nullptr) << c.name;
        EXPECT_EQ(periph()->flags & PF_MEDIA_LOADED, 0) << c.name << ": attached without the medium loaded";
    }
}

TEST_F(sd_test, matches_direct_and_optical_units_only_on_scsi_channels) {
    disk(100);
    a.unit(1).make_cdrom(10);
    EXPECT_EQ(attach().find("sd1"), std::string::npos) << "the CD-ROM drive is not a disk";
    // The match routine is called with nothing but these arguments, so the unit type and the
    // channel's bus type must be enough for its decision.
    scsipibus_attach_args sa{};
    sa.sa_periph = periph();
    sa.sa_inqbuf = {T_OPTICAL, 1, "ANY", "THING", "1"};
    EXPECT_EQ(sd_scsi_match(nullptr, nullptr, &sa), 2);
    sa.sa_inqbuf.type = T_CDROM;
    EXPECT_EQ(sd_scsi_match(nullptr, nullptr, &sa), 0);
    sa.sa_inqbuf.type = T_DIRECT;
    // The bus type is changed in a local copy, and the saved pointer is put back before that copy
    // goes out of scope.
    scsipi_bustype atapi = *a.chan.bustype;
    atapi.bustype_type = SCSIPI_BUSTYPE_ATAPI;
    const scsipi_bustype* saved = a.chan.bustype;
    a.chan.bustype = &atapi;
    EXPECT_EQ(sd_scsi_match(nullptr, nullptr, &sa), 0);
    a.chan.bustype = saved;
}

// ---- Open and close.

TEST_F(sd_test, open_and_close_send_the_unit_commands_in_order) {
    // `open_prefix` is what an open sends before the label reads, and `close_tail` is the whole
    // traffic of the last close. PREVENT comes after START and before the geometry is read, so a
    // removable medium is locked in before its size is trusted.
    struct seq_case { const char* name; bool removable; bool write; ops open_prefix; ops close_tail; };
    const seq_case cases[] = {
        {"fixed, clean", false, false, {SCSI_TEST_UNIT_READY, SCSI_START_STOP, SCSI_MODE_SENSE_6, SCSI_READ_CAPACITY},
         {}},
        {"fixed, written", false, true,
         {SCSI_TEST_UNIT_READY, SCSI_START_STOP, SCSI_MODE_SENSE_6, SCSI_READ_CAPACITY}, {SCSI_SYNCHRONIZE_CACHE}},
        {"removable, clean", true, false,
         {SCSI_TEST_UNIT_READY, SCSI_START_STOP, SCSI_PREVENT_ALLOW, SCSI_MODE_SENSE_6, SCSI_READ_CAPACITY},
         {SCSI_PREVENT_ALLOW}},
        {"removable, written", true, true,
         {SCSI_TEST_UNIT_READY, SCSI_START_STOP, SCSI_PREVENT_ALLOW, SCSI_MODE_SENSE_6, SCSI_READ_CAPACITY},
         {SCSI_SYNCHRONIZE_CACHE, SCSI_PREVENT_ALLOW}},
    };
    for (const auto& c : cases) {
        reset();
        mem_unit& u = disk(8192);
        // Removability is part of the inquiry answer, so it has to be set before the probe.
        u.removable = c.removable;
        attach();
        clear_log();
        ASSERT_EQ(open(), 0) << c.name;
        ops got = u.opcodes();
        ASSERT_GE(got.size(), c.open_prefix.size()) << c.name;
        EXPECT_EQ(ops(got.begin(), got.begin() + static_cast<long>(c.open_prefix.size())), c.open_prefix) << c.name;
        // Byte 4 of START STOP UNIT has the start bit at 0 and the eject bit at 1, so 1 starts the
        // unit and 2 stops and ejects. The index relies on the prefix checked above.
        EXPECT_EQ(u.cmds[1][4], 1) << c.name << ": START";
        if (c.removable) {
            EXPECT_EQ(u.cmds[2][4], 1) << c.name << ": PREVENT";
        }
        // The number of label reads is left open: whatever follows the prefix must be READ(6).
        EXPECT_EQ(std::count(got.begin(), got.end(), SCSI_READ_6), static_cast<long>(got.size() - c.open_prefix.size()))
            << c.name << ": then only the label reads";
        EXPECT_TRUE(periph()->flags & PF_MEDIA_LOADED) << c.name;
        EXPECT_EQ(sd()->dk.dk_copenmask, 1 << SD_RAW_PART) << c.name;
        if (c.write) {
            // The write is made before the log is cleared, so the log of the close shows just the
            // flush it causes.
            buf& b = io(0, false, 4, 512);
            EXPECT_FALSE(b.b_flags & B_ERROR) << c.name;
            EXPECT_TRUE(sd()->flags & SD_DIRTY) << c.name;
        }
        clear_log();
        ASSERT_EQ(close(), 0) << c.name;
        EXPECT_EQ(u.opcodes(), c.close_tail) << c.name;
        if (c.removable) {
            // ALLOW is the last command, after the flush, so the medium stays locked in until the
            // cached data is written.
            EXPECT_EQ(u.cmds.back()[4], 0) << c.name << ": ALLOW";
        }
        EXPECT_EQ(periph()->flags & (PF_OPEN | PF_MEDIA_LOADED), 0) << c.name;
        EXPECT_EQ(sd()->flags & (SD_DIRTY | SD_FLUSHING), 0) << c.name;
        // The close also gives back the reference that the open took on the adapter.
        EXPECT_EQ(a.adapt.refcnt, 0) << c.name;
    }
}

TEST_F(sd_test, a_raw_open_succeeds_when_start_is_refused_and_others_fail) {
    mem_unit& u = disk(8192);
    u.removable = true;
    attach();
    // Several refusals are queued, enough for the opens below to meet one each; what is left is
    // dropped before the eject. The pair 4/3 is neither of the two that the sense hook acts on,
    // 4/1 and 4/2.
    for (int i = 0; i < 8; ++i)
        u.script.push_back({.error = XERR_SENSE, .key = SKEY_NOT_READY, .asc = 0x04, .ascq = 0x03, .opcode = SCSI_START_STOP});
    int part_error = open(true, 0);
    EXPECT_NE(part_error, 0);
    EXPECT_EQ(open(false, SD_RAW_PART), part_error) << "a block open of the raw partition gets START's error";
    // Both failed opens have to give back their adapter reference.
    EXPECT_EQ(a.adapt.refcnt, 0);
    ASSERT_EQ(open(true, SD_RAW_PART), 0);
    // The raw character open succeeds without marking the unit open or loaded; it is recorded only
    // in the partition mask.
    EXPECT_EQ(periph()->flags & (PF_OPEN | PF_MEDIA_LOADED), 0);
    EXPECT_EQ(sd()->dk.dk_copenmask, 1 << SD_RAW_PART);
    u.script.clear();
    // Without a medium: no transfers, no label, but the starred requests work.
    buf& b = io(0, true, 0, 512);
    // ENODEV belongs to a unit that never became open. Once PF_OPEN is set and the medium is lost,
    // the same request gets EIO, as the medium change test shows.
    EXPECT_EQ(b.b_error, ENODEV);
    disklabel lp;
    EXPECT_EQ(sdioctl(dev(), DIOCGDINFO, &lp, FREAD, curproc), ENODEV);
    int lock = 1;
    EXPECT_EQ(sdioctl(dev(true, 0), DIOCLOCK, &lock, FREAD, curproc), ENODEV) << "only on the raw partition";
    clear_log();
    // A nonzero argument forces the eject, and then no ALLOW goes out first. With 0 the driver
    // sends ALLOW before the stop.
    int force = 1;
    EXPECT_EQ(sdioctl(dev(), DIOCEJECT, &force, FREAD, curproc), 0);
    ASSERT_EQ(u.opcodes(), (ops{SCSI_START_STOP}));
    EXPECT_EQ(u.cmds[0][4], 2) << "stop and eject";
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(a.adapt.refcnt, 0);
}

TEST_F(sd_test, a_partition_opens_only_when_the_label_has_it) {
    disk(8192);
    attach();
    EXPECT_EQ(open(false, 0), ENXIO);
    EXPECT_EQ(periph()->flags & PF_OPEN, 0) << "the failed first open let the unit go";
    // The raw partition opens without a label, which gives set_label a way in.
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(set_label(FS_FFS, 1000), 0);
    EXPECT_EQ(open(false, 0), 0);
    // The label has four partitions, so number 5 is beyond its table, whereas 0 failed earlier for
    // being empty.
    EXPECT_EQ(open(false, 5), ENXIO);
    // The block open of partition 0 and the character open of the raw partition both count in this
    // mask.
    EXPECT_EQ(sd()->dk.dk_openmask, 1 << 0 | 1 << SD_RAW_PART);
    EXPECT_EQ(close(false, 0), 0);
    EXPECT_EQ(close(), 0);
}

TEST_F(sd_test, a_medium_change_fails_io_until_the_last_close) {
    mem_unit& u = disk(8192);
    u.removable = true;
    attach();
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(set_label(FS_FFS, 1000), 0);
    // The next command is answered with UNIT ATTENTION, the way a drive announces a changed
    // medium.
    u.unit_attention = 1;
    buf* b = nullptr;
    (void)output_of([&] { b = &io(0, true, 0, 512); });
    EXPECT_TRUE(b->b_flags & B_ERROR);
    EXPECT_EQ(periph()->flags & PF_MEDIA_LOADED, 0);
    // Index 1 keeps the first buffer, which b still points to, from being wiped.
    EXPECT_EQ(io(1, true, 0, 512).b_error, EIO) << "the unit is still open";
    EXPECT_EQ(open(false, 0), EIO);
    EXPECT_EQ(open(), 0) << "the raw device opens without the medium";
    disklabel lp;
    EXPECT_EQ(sdioctl(dev(), DIOCGDINFO, &lp, FREAD, curproc), EIO);
    // The raw partition was opened twice, yet one close is enough: opens are bits in a mask, not
    // counts.
    EXPECT_EQ(close(), 0);
    ASSERT_EQ(open(), 0);
    EXPECT_TRUE(periph()->flags & PF_MEDIA_LOADED) << "a new first open loads it again";
    EXPECT_EQ(close(), 0);
}

// ---- Transfers.

TEST_F(sd_test, six_byte_commands_only_within_21_bit_blocks_and_8_bit_counts) {
    // The six-byte forms have 21 bits for the block and 8 for the count, and a count byte of 0
    // means 256, so the driver goes to ten bytes at 256 sectors. Just the first block is tested
    // against 0x1fffff: 255 sectors starting there still use WRITE(6).
    struct cmd_case { const char* name; bool read; daddr_t blkno; uint32_t sectors; int quirks; uint8_t opcode; };
    const cmd_case cases[] = {
        {"write of 256 sectors", false, 100, 256, 0, SCSI_WRITE_10},
        {"write of 255 sectors at the 21-bit limit", false, 0x1fffff, 255, 0, SCSI_WRITE_6},
        {"read beyond 21 bits", true, 0x200000, 1, 0, SCSI_READ_10},
        {"read of 255 sectors at 0", true, 0, 255, 0, SCSI_READ_6},
        {"unit that takes only 10-byte commands", true, 0, 1, QUIRK_ONLY_BIG, SCSI_READ_10},
    };
    mem_unit& u = disk(1024);
    // With 0x400000 sectors claimed, block 0x200000 lies inside the raw partition and the request
    // reaches the unit.
    u.capacity_last_lba = 0x3fffff;        // claims more than the image holds
    attach();
    ASSERT_EQ(open(), 0);
    for (const auto& c : cases) {
        periph()->quirks = c.quirks;
        clear_log();
        (void)output_of([&] { io(0, c.read, c.blkno, static_cast<int32_t>(c.sectors * 512)); });
        // Some rows fail at the unit because the image ends at sector 1024. The command is still
        // logged once, and its encoding is what counts here.
        ASSERT_EQ(u.cmds.size(), 1u) << c.name;
        const auto& cmd = u.cmds[0];
        EXPECT_EQ(cmd[0], c.opcode) << c.name;
        uint32_t lba, count;
        if (cmd.size() == 6) {
            // The top five bits of the block number share byte 1 with other fields, hence the
            // mask: 0x1fffff arrives as 1f ff ff.
            lba = static_cast<uint32_t>(cmd[1] & 0x1f) << 16 | cmd[2] << 8 | cmd[3];
            count = cmd[4];
        } else {
            lba = scsipi_be32(&cmd[2]);
            count = static_cast<uint32_t>(cmd[7] << 8 | cmd[8]);
        }
        EXPECT_EQ(lba, static_cast<uint32_t>(c.blkno)) << c.name;
        EXPECT_EQ(count, c.sectors) << c.name;
    }
    // The last row reads sector 0, so the 0xa0 fill must have been replaced by the image's bytes.
    EXPECT_EQ(0, memcmp(&u.image[0], data[0].data(), 512)) << "the last read moved the data";
    EXPECT_EQ(sd()->dk.dk_busy, 0);
    EXPECT_EQ(close(), 0);
}

// The end of the raw partition is the disk's: transfers at, across and beyond it end there,
// quietly, and never reach the unit past its last sector (which answers such a command with
// ILLEGAL REQUEST, failing the whole transfer). Across the end only whole sectors move.
TEST_F(sd_test, the_raw_partition_ends_with_the_disk) {
    // Exactly at the end a read is an end of file, with no error and nothing moved, while a write
    // gets ENOSPC; further out both get EINVAL. Across the end the count is cut: from block 1022
    // two blocks are left, so 4096 bytes become 1024. With 2048-byte sectors blocks 1020 to 1023
    // are one sector.
    struct end_case {
        const char* name;
        uint32_t secsize;
        bool read;
        daddr_t blkno;                     // 512-byte blocks
        int32_t bcount;
        int error;
        int32_t moved;                     // bytes that reach the unit
    };
    // A disk of 1024 512-byte blocks, or of 256 2048-byte sectors (the same bytes).
    const end_case cases[] = {
        {"read of the last sector", 512, true, 1023, 512, 0, 512},
        {"read at the end", 512, true, 1024, 512, 0, 0},
        {"read across the end", 512, true, 1022, 4096, 0, 1024},
        {"read beyond the end", 512, true, 1025, 512, EINVAL, 0},
        {"write of the last sector", 512, false, 1023, 512, 0, 512},
        {"write at the end", 512, false, 1024, 512, ENOSPC, 0},
        {"write across the end", 512, false, 1023, 65536, 0, 512},
        {"write beyond the end", 512, false, 1032, 512, EINVAL, 0},
        {"read across the end in whole 2048-byte sectors", 2048, true, 1020, 8192, 0, 2048},
        {"write across the end in whole 2048-byte sectors", 2048, false, 1020, 8192, 0, 2048},
        {"write at the end of 2048-byte sectors", 2048, false, 1024, 2048, ENOSPC, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // The sector count shrinks as the sectors grow: 1024 * 512 / 2048 = 256, so the end is at
        // block 1024 in both layouts.
        mem_unit& u = disk(1024 * 512 / c.secsize, c.secsize, 16, 4);
        (void)attach();
        ASSERT_EQ(open(), 0);
        clear_log();
        std::string out = output_of([&] { io(0, c.read, c.blkno, c.bcount); });
        const buf& b = bufs[0];
        EXPECT_EQ(b.b_error, c.error);
        EXPECT_EQ((b.b_flags & B_ERROR) != 0, c.error != 0);
        // b_resid is what was not moved, so the difference is what the caller may count as
        // transferred.
        EXPECT_EQ(b.b_bcount - b.b_resid, c.moved);
        EXPECT_EQ(out, "") << "nothing is printed";
        EXPECT_EQ(u.cmds.size(), c.moved > 0 ? 1u : 0u) << "nothing past the end reaches the unit";
        if (!c.read && c.moved > 0) {
            // The offset is right for both sector sizes, since b_blkno counts 512-byte blocks:
            // block 1020 is byte 522240, the start of 2048-byte sector 255.
            EXPECT_EQ(0, memcmp(&u.image[c.blkno * 512], data[0].data(), c.moved)) << "what fits is written";
        }
        EXPECT_EQ(close(), 0);
    }
}

TEST_F(sd_test, sectors_of_2048_bytes) {
    mem_unit& u = disk(1024, 2048, 16, 4);
    EXPECT_EQ(attach_lines(), "sd0: " + size_text(1024 * 2048ull) + ", 16 cyl, 4 head, 16 sec, 2048 bytes/sect x 1024 sectors\n");
    ASSERT_EQ(open(), 0);
    disklabel lp;
    ASSERT_EQ(sdioctl(dev(), DIOCGDINFO, &lp, FREAD, curproc), 0);
    EXPECT_EQ(lp.d_secsize, 2048u);
    // The disk has 1024 sectors of four blocks each, 1024 * 4 = 4096.
    EXPECT_EQ(lp.d_partitions[SD_RAW_PART].p_size, 4096u) << "the raw partition counts 512-byte blocks";
    clear_log();
    buf& w = io(0, false, 8, 4096);        // 512-byte block 8 is sector 2
    EXPECT_FALSE(w.b_flags & B_ERROR);
    ASSERT_EQ(u.cmds.size(), 1u);
    EXPECT_EQ(u.cmds[0], (std::vector<uint8_t>{SCSI_WRITE_6, 0, 0, 2, 2, 0}));
    EXPECT_EQ(0, memcmp(&u.image[2 * 2048], data[0].data(), 4096));
    // Half a sector cannot be expressed in a command, so the request is refused rather than
    // rounded.
    buf& odd = io(1, true, 0, 1024);
    EXPECT_EQ(odd.b_error, EINVAL) << "not whole sectors";
    // Swap on such a unit is sized in 512-byte blocks: the partition's size times four.
    ASSERT_EQ(set_label(FS_SWAP, 400), 0);
    EXPECT_EQ(sdsize(dev(false, 0)), 1600);
    EXPECT_EQ(sd()->dk.dk_openmask, 1 << SD_RAW_PART) << "sdsize closed what it opened";
    ASSERT_EQ(set_label(FS_FFS, 400), 0);
    EXPECT_EQ(sdsize(dev(false, 0)), -1) << "not swap";
    EXPECT_EQ(close(), 0);
}

TEST_F(sd_test, ancient_units_move_at_most_255_sectors_at_a_time) {
    disk(8192);
    // The version is set before the probe because attach derives SD_ANCIENT from it.
    a.unit(0).version = 0;
    attach();
    ASSERT_TRUE(sd()->flags & SD_ANCIENT);
    // With the adapter's own limit out of the way, the cut seen below is the driver's.
    a.adapt.minphys = [](buf*) {};
    buf b{};
    b.b_dev = dev();
    b.b_bcount = 256 * 512;
    sdminphys(&b);
    EXPECT_EQ(b.b_bcount, 255 * 512);
    // Clearing the flag makes the same unit an ordinary one. The request of 0x4000000 bytes is
    // 131072 sectors, more than the 16-bit count of a ten-byte command, and is cut to 65535.
    sd()->flags &= ~SD_ANCIENT;
    b.b_bcount = 0x4000000;
    sdminphys(&b);
    EXPECT_EQ(b.b_bcount, 0xffff * 512) << "what a 10-byte command can count";
}

// ---- Flushing.

TEST_F(sd_test, flush_rules_at_last_close) {
    // The second and fourth rows differ in their reason for sending nothing: one has nothing to
    // flush, the other has written data but a unit that lacks the command.
    struct flush_case { const char* name; int version; int quirks; bool write; bool want_sync; };
    const flush_case cases[] = {
        {"written", 2, 0, true, true},
        {"clean", 2, 0, false, false},
        {"version 1: nothing to send, flags cleared", 1, 0, true, false},
        {"unit without the command", 2, QUIRK_NO_SYNC_CACHE, true, false},
    };
    for (const auto& c : cases) {
        reset();
        mem_unit& u = disk(8192);
        attach();
        ASSERT_EQ(open(), 0) << c.name;
        // Version and quirks are changed after the open, so the open runs as for an ordinary unit
        // and just the close is affected.
        periph()->version = c.version;
        periph()->quirks |= c.quirks;
        if (c.write) io(0, false, 0, 512);
        clear_log();
        EXPECT_EQ(close(), 0) << c.name;
        EXPECT_EQ(u.opcodes(), c.want_sync ? ops{SCSI_SYNCHRONIZE_CACHE} : ops{}) << c.name;
        // The flags are cleared even where no command was sent; otherwise a unit that cannot flush
        // would stay dirty for good.
        EXPECT_EQ(sd()->flags & (SD_DIRTY | SD_FLUSHING), 0) << c.name;
    }
}

TEST_F(sd_test, a_failed_flush_keeps_the_data_dirty_until_one_succeeds) {
    mem_unit& u = disk(8192);
    attach();
    ASSERT_EQ(open(), 0);
    io(0, false, 0, 512);
    u.script.push_back({.error = XERR_SENSE, .key = SKEY_HARDWARE_ERROR, .asc = 0x44, .opcode = SCSI_SYNCHRONIZE_CACHE});
    // The last close reports success although the flush failed; the failure shows on the console
    // and in the flag kept below.
    std::string out = output_of([&] { EXPECT_EQ(close(), 0); });
    EXPECT_NE(out.find("sd0: cache synchronization failed\n"), std::string::npos) << out;
    // The dirty mark stays, but the flushing mark must go, or the next flush would look as if it
    // were already under way.
    EXPECT_EQ(sd()->flags & (SD_DIRTY | SD_FLUSHING), SD_DIRTY);
    ASSERT_EQ(open(), 0);
    clear_log();
    EXPECT_EQ(close(), 0);
    // Nothing was written during this second open, so the command can only come from the dirty
    // mark kept from before.
    EXPECT_EQ(u.opcodes(), ops{SCSI_SYNCHRONIZE_CACHE});
    EXPECT_EQ(sd()->flags & SD_DIRTY, 0);
}

TEST_F(sd_test, cache_sync_ioctl_and_shutdown_hook) {
    mem_unit& u = disk(8192);
    attach();
    ASSERT_EQ(open(), 0);
    int arg = 0;
    // A flush needs a descriptor open for writing.
    EXPECT_EQ(sdioctl(dev(), DIOCCACHESYNC, &arg, FREAD, curproc), EBADF);
    clear_log();
    EXPECT_EQ(sdioctl(dev(), DIOCCACHESYNC, &arg, FREAD | FWRITE, curproc), 0);
    EXPECT_EQ(u.opcodes(), ops{}) << "clean, no force";
    // A nonzero argument forces the command although the driver has no record of a write.
    arg = 1;
    EXPECT_EQ(sdioctl(dev(), DIOCCACHESYNC, &arg, FREAD | FWRITE, curproc), 0);
    EXPECT_EQ(u.opcodes(), ops{SCSI_SYNCHRONIZE_CACHE});
    io(0, false, 0, 512);
    clear_log();
    sd_shutdown(sd());
    ASSERT_EQ(u.opcodes(), ops{SCSI_SYNCHRONIZE_CACHE});
    // The shutdown flush is polled, so it does not depend on a completion thread or a sleeping
    // caller.
    EXPECT_TRUE(u.controls[0] & XFER_POLL);
    EXPECT_EQ(sd()->flags & SD_DIRTY, 0);
    clear_log();
    sd_shutdown(sd());
    EXPECT_EQ(u.opcodes(), ops{}) << "nothing written since";
    EXPECT_EQ(close(), 0);
}

// ---- The sense hook.

TEST_F(sd_test, a_unit_becoming_ready_is_waited_for_five_seconds) {
    mem_unit& u = disk(8192);
    attach();
    ASSERT_EQ(open(), 0);
    // From here on completions go through the thread, so io() returns early and fibers_run has to
    // move things along.
    start_completion_thread(&a.chan);
    clear_log();
    // Sense 4/1 under NOT READY means the unit is in the process of becoming ready, so waiting is
    // enough and no START is sent.
    u.script.push_back({.error = XERR_SENSE, .key = SKEY_NOT_READY, .asc = 4, .ascq = 1, .opcode = SCSI_READ_6});
    buf* b = nullptr;
    std::string out = output_of([&] {
        b = &io(0, true, 10, 512);
        hosted::fibers_run();
    });
    EXPECT_EQ(out, "sd0: waiting for pack to spin up...\n");
    EXPECT_FALSE(b->b_flags & B_DONE);
    // The frozen queue keeps other commands from the unit while it spins up.
    EXPECT_GT(periph()->freeze, 0);
    // One tick short of five seconds nothing may happen; the single tick after it must thaw the
    // queue and send the read again.
    hosted::clock_tick(5 * hz - 1);
    hosted::fibers_run();
    EXPECT_EQ(u.opcodes(), ops{SCSI_READ_6}) << "no retry before the time";
    hosted::clock_tick(1);
    hosted::fibers_run();
    EXPECT_EQ(u.opcodes(), (ops{SCSI_READ_6, SCSI_READ_6}));
    EXPECT_TRUE(b->b_flags & B_DONE);
    EXPECT_FALSE(b->b_flags & B_ERROR);
    EXPECT_EQ(periph()->freeze, 0);
    EXPECT_EQ(0, memcmp(&u.image[10 * 512], data[0].data(), 512));
}

TEST_F(sd_test, a_stopped_pack_is_restarted_and_the_command_retried) {
    for (bool no_start : {false, true}) {
        reset();
        mem_unit& u = disk(8192);
        attach();
        ASSERT_EQ(open(), 0);
        // The quirk is set after the open, so the open's own START has already gone out.
        if (no_start) periph()->quirks |= QUIRK_NO_START_UNIT;
        start_completion_thread(&a.chan);
        clear_log();
        // Sense 4/2 means that the unit needs a START command, so waiting alone would not help.
        u.script.push_back({.error = XERR_SENSE, .key = SKEY_NOT_READY, .asc = 4, .ascq = 2, .opcode = SCSI_READ_6});
        buf* b = nullptr;
        std::string out = output_of([&] {
            b = &io(0, true, 10, 512);
            hosted::fibers_run();
        });
        EXPECT_TRUE(b->b_flags & B_DONE);
        if (!no_start) {
            EXPECT_EQ(out, "sd0: pack is stopped, restarting...\n");
            ASSERT_EQ(u.opcodes(), (ops{SCSI_READ_6, SCSI_START_STOP, SCSI_READ_6}));
            // The restart is urgent so that it goes ahead of the failed read, which waits for its
            // retry behind the frozen queue.
            EXPECT_TRUE(u.controls[1] & XFER_URGENT);
            EXPECT_FALSE(b->b_flags & B_ERROR);
            // The recovering mark must be gone, or a later stop of the pack could be taken for one
            // already being handled.
            EXPECT_EQ(periph()->flags & PF_RECOVERING, 0);
        } else {
            EXPECT_EQ(out.find("restarting"), std::string::npos) << out;
            EXPECT_TRUE(b->b_flags & B_ERROR) << "left to the usual sense rules";
        }
        // Restarted or given up, the queue must not stay frozen.
        EXPECT_EQ(periph()->freeze, 0);
    }
}

// ---- Ioctls.

TEST_F(sd_test, label_ioctls_in_both_sizes) {
    disk(8192);
    attach();
    ASSERT_EQ(open(), 0);
    disklabel lp;
    ASSERT_EQ(sdioctl(dev(), DIOCGDINFO, &lp, FREAD, curproc), 0);
    EXPECT_EQ(lp.d_magic, DISKMAGIC);
    EXPECT_EQ(lp.d_type, DTYPE_SCSI);
    EXPECT_STREQ(lp.d_typename, "MEMDISK");
    // Ten characters are compared, so the check does not lean on a terminator in the field.
    EXPECT_EQ(std::string(lp.d_packname, 10), "fictitious");
    // A cylinder is 4 heads of 16 sectors, and 128 cylinders of 64 make the 8192 sectors below.
    EXPECT_EQ(lp.d_secpercyl, 64u);
    EXPECT_EQ(lp.d_secperunit, 8192u);
    EXPECT_EQ(lp.d_rpm, 3600);
    EXPECT_EQ(lp.d_npartitions, 4);
    EXPECT_EQ(lp.d_partitions[SD_RAW_PART].p_size, 8192u);
    // The four extra bytes are a guard: filled with 0xee, they show whether the driver copies more
    // than the short form.
    uint8_t old[OLD_DISKLABEL_SIZE + 4];
    memset(old, 0xee, sizeof old);
    ASSERT_EQ(sdioctl(dev(), ODIOCGDINFO, old, FREAD, curproc), 0);
    EXPECT_EQ(0, memcmp(old, &lp, OLD_DISKLABEL_SIZE));
    EXPECT_EQ(old[OLD_DISKLABEL_SIZE], 0xee) << "no byte past the short form";
    // Setting in the short form widens into a zeroed label.
    lp.d_partitions[1] = {500, 100, 0, FS_FFS, 0, 0};
    // The label was edited, so its checksum must be made again before the copy, or the driver
    // would get one that does not match.
    lp.d_checksum = 0;
    lp.d_checksum = disklabel_checksum(&lp);
    memcpy(old, &lp, OLD_DISKLABEL_SIZE);
    EXPECT_EQ(sdioctl(dev(), ODIOCSDINFO, old, FREAD, curproc), EBADF);
    ASSERT_EQ(sdioctl(dev(), ODIOCSDINFO, old, FREAD | FWRITE, curproc), 0);
    // The open succeeds only if partition 1 from the short label was installed.
    EXPECT_EQ(open(false, 1), 0);
    disklabel def;
    ASSERT_EQ(sdioctl(dev(), DIOCGDEFLABEL, &def, FREAD, curproc), 0);
    EXPECT_EQ(def.d_partitions[1].p_size, 0u) << "the default label is built afresh";
    EXPECT_EQ(close(false, 1), 0);
    EXPECT_EQ(close(), 0);
}

TEST_F(sd_test, keep_label_write_label_and_door_lock) {
    mem_unit& u = disk(8192);
    u.removable = true;
    attach();
    ASSERT_EQ(open(), 0);
    int on = 1, off = 0;
    // Write-enabling the label needs a writable descriptor, whereas the door lock and the
    // keep-label setting below work with FREAD.
    EXPECT_EQ(sdioctl(dev(), DIOCWLABEL, &on, FREAD, curproc), EBADF);
    EXPECT_EQ(sdioctl(dev(), DIOCWLABEL, &on, FREAD | FWRITE, curproc), 0);
    EXPECT_TRUE(sd()->flags & SD_WRITE_LABEL);
    clear_log();
    EXPECT_EQ(sdioctl(dev(), DIOCLOCK, &off, FREAD, curproc), 0);
    ASSERT_EQ(u.opcodes(), ops{SCSI_PREVENT_ALLOW});
    // A zero in byte 4 of PREVENT ALLOW unlocks the medium; the open had sent 1.
    EXPECT_EQ(u.cmds[0][4], 0);
    // With this setting the last close leaves the medium marked as loaded, and the next open
    // trusts the geometry it already has.
    EXPECT_EQ(sdioctl(dev(), DIOCKLABEL, &on, FREAD, curproc), 0);
    EXPECT_EQ(close(), 0);
    EXPECT_TRUE(periph()->flags & PF_MEDIA_LOADED) << "the label is kept";
    clear_log();
    ASSERT_EQ(open(), 0);
    ops again = u.opcodes();
    EXPECT_EQ(std::count(again.begin(), again.end(), SCSI_READ_CAPACITY), 0) << "no geometry read again";
    // Turned off again, the setting lets the last close drop the loaded mark as usual.
    EXPECT_EQ(sdioctl(dev(), DIOCKLABEL, &off, FREAD, curproc), 0);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(periph()->flags & PF_MEDIA_LOADED, 0);
}

TEST_F(sd_test, eject_needs_a_removable_unit_and_only_this_partition_open) {
    mem_unit& u = disk(8192);
    u.removable = true;
    attach();
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(set_label(FS_FFS, 1000), 0);
    ASSERT_EQ(open(false, 0), 0);
    int arg = 0;
    // Partition 0 is open as well, and ejecting would pull the medium from under it.
    EXPECT_EQ(sdioctl(dev(), DIOCEJECT, &arg, FREAD, curproc), EBUSY);
    EXPECT_EQ(close(false, 0), 0);
    clear_log();
    EXPECT_EQ(sdioctl(dev(), DIOCEJECT, &arg, FREAD, curproc), 0);
    // ALLOW has to come first, since a drive that is still locked would refuse to eject.
    ASSERT_EQ(u.opcodes(), (ops{SCSI_PREVENT_ALLOW, SCSI_START_STOP}));
    EXPECT_EQ(u.cmds[0][4], 0);
    EXPECT_EQ(u.cmds[1][4], 2);
    EXPECT_FALSE(u.medium);
    EXPECT_EQ(close(), 0);

    reset();
    disk(8192);
    attach();
    ASSERT_EQ(open(), 0);
    // The same requests on a fixed disk are not supported at all, in the new or the old form.
    EXPECT_EQ(sdioctl(dev(), DIOCEJECT, &arg, FREAD, curproc), ENOTTY);
    EXPECT_EQ(sdioctl(dev(), ODIOCEJECT, nullptr, FREAD, curproc), ENOTTY);
    EXPECT_EQ(close(), 0);
}

TEST_F(sd_test, cache_bits_from_the_caching_page) {
    mem_unit& u = disk(8192);
    std::vector<uint8_t> page(20, 0);
    page[0] = 0x88;                        // saveable, page 8
    page[1] = 18;
    page[2] = 0x04;                        // write cache on, read cache on (RCD clear)
    u.mode_pages[8] = page;
    // This is the mask of changeable bits: 0x05 covers both the write cache bit and the read cache
    // disable bit, so both change flags are reported. DKCACHE_SAVE comes from the 0x80 in the
    // page's first byte.
    std::vector<uint8_t> changeable(20, 0);
    changeable[0] = 8;
    changeable[1] = 18;
    changeable[2] = 0x05;
    u.changeable_pages[8] = changeable;
    attach();
    ASSERT_EQ(open(), 0);
    int bits = -1;
    ASSERT_EQ(sdioctl(dev(), DIOCGCACHE, &bits, FREAD, curproc), 0);
    EXPECT_EQ(bits, DKCACHE_READ | DKCACHE_WRITE | DKCACHE_SAVE | DKCACHE_RCHANGE | DKCACHE_WCHANGE);
    int want = DKCACHE_READ;
    EXPECT_EQ(sdioctl(dev(), DIOCSCACHE, &want, FREAD, curproc), EBADF);
    ASSERT_EQ(sdioctl(dev(), DIOCSCACHE, &want, FREAD | FWRITE, curproc), 0);
    ASSERT_EQ(u.mode_selects.size(), 1u);
    // The page starts after the 4-byte header and the 8-byte block descriptor, so its bytes 0 and
    // 2 are sel[12] and sel[14].
    const auto& sel = u.mode_selects[0];
    const auto& cmd = u.cmds.back();
    EXPECT_EQ(cmd[0], SCSI_MODE_SELECT_6);
    EXPECT_EQ(cmd[1], 0x10) << "page format";
    EXPECT_EQ(sel.size(), 4u + 8 + 20) << "header, block descriptor and the page as the unit sent them";
    // The data length and the saveable bit have meaning just in the unit's answer; MODE SELECT
    // reserves both, so they must be zero when the page goes back.
    EXPECT_EQ(sel[0], 0) << "data length zeroed";
    EXPECT_EQ(sel[12], 0x08) << "saveable bit cleared";
    EXPECT_EQ(sel[14], 0x00) << "write cache off, read cache on";
    ASSERT_EQ(sdioctl(dev(), DIOCGCACHE, &bits, FREAD, curproc), 0);
    // The bits are read again from the unit, which shows that it took the page.
    EXPECT_EQ(bits & (DKCACHE_READ | DKCACHE_WRITE), DKCACHE_READ);
    ASSERT_EQ(sdioctl(dev(), DIOCSCACHE, &want, FREAD | FWRITE, curproc), 0);
    EXPECT_EQ(u.mode_selects.size(), 1u) << "no change, no command";
    // A page claiming more bytes than the unit sent is not sent back.
    u.mode_pages[8][1] = 0xff;
    // The request has to differ from the current setting, or the driver would return early and
    // never look at the page length. The claimed 255 bytes go well beyond the 18 that follow the
    // header.
    want = DKCACHE_WRITE;
    EXPECT_EQ(sdioctl(dev(), DIOCSCACHE, &want, FREAD | FWRITE, curproc), EIO);
    EXPECT_EQ(u.mode_selects.size(), 1u);
    // A unit of version 1 is not asked for the page; both requests are turned down.
    periph()->version = 1;
    EXPECT_EQ(sdioctl(dev(), DIOCGCACHE, &bits, FREAD, curproc), EOPNOTSUPP);
    EXPECT_EQ(sdioctl(dev(), DIOCSCACHE, &want, FREAD | FWRITE, curproc), EOPNOTSUPP);
    EXPECT_EQ(close(), 0);
}

TEST_F(sd_test, pass_through_reports_status_and_sense_in_the_request) {
    mem_unit& u = disk(8192);
    attach();
    ASSERT_EQ(open(), 0);
    // Each use gets a fresh record, so a status or sense left by an earlier command cannot satisfy
    // the checks.
    auto tur = [] {
        scsireq r{};
        r.cmdlen = 6;
        r.cmd[0] = SCSI_TEST_UNIT_READY;
        r.timeout = 1000;
        r.senselen = SENSEBUFLEN;
        return r;
    };
    scsireq r = tur();
    ASSERT_EQ(sdioctl(dev(), SCIOCCOMMAND, &r, FREAD | FWRITE, curproc), 0);
    EXPECT_EQ(r.retsts, SCCMD_OK);
    u.script.push_back({.error = XERR_SENSE, .key = SKEY_NOT_READY, .asc = 0x3a, .opcode = SCSI_TEST_UNIT_READY});
    r = tur();
    ASSERT_EQ(sdioctl(dev(), SCIOCCOMMAND, &r, FREAD | FWRITE, curproc), 0) << "the command's failure is in the record";
    EXPECT_EQ(r.retsts, SCCMD_SENSE);
    EXPECT_GT(r.senselen_used, 0);
    // The key is the low four bits of byte 2; the upper bits are flags.
    EXPECT_EQ(r.sense[2] & 0x0f, SKEY_NOT_READY);
    EXPECT_EQ(r.sense[12], 0x3a);
    // The pass-through failure must leave the queue running, since the sense hook's waiting is not
    // for user commands.
    EXPECT_EQ(periph()->freeze, 0);
    r = tur();
    EXPECT_EQ(sdioctl(dev(true, 0), SCIOCCOMMAND, &r, FREAD | FWRITE, curproc), ENOTTY)
        << "only the raw partition hands requests on";
    scsi_addr addr{};
    EXPECT_EQ(sdioctl(dev(), SCIOCIDENTIFY, &addr, FREAD, curproc), 0);
    EXPECT_EQ(close(), 0);
}

// ---- Dumps and detach.

TEST_F(sd_test, dumps_are_one_polled_write_within_the_partition) {
    mem_unit& u = disk(1024, 2048, 16, 4);
    attach();
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(set_label(FS_SWAP, 400), 0);
    // The offset of partition 0 moves the dump.
    disklabel lp;
    ASSERT_EQ(sdioctl(dev(), DIOCGDINFO, &lp, FREAD, curproc), 0);
    lp.d_partitions[0].p_offset = 100;
    lp.d_checksum = 0;
    lp.d_checksum = disklabel_checksum(&lp);
    ASSERT_EQ(sdioctl(dev(), DIOCSDINFO, &lp, FREAD | FWRITE, curproc), 0);
    std::vector<uint8_t> mem(8192, 0x5a);
    EXPECT_EQ(sddump(dev(false, 0), 0, mem.data(), 1024), EFAULT) << "not whole sectors";
    EXPECT_EQ(sddump(dev(false, 0), 400, mem.data(), 2048), EINVAL) << "beyond the partition";
    EXPECT_EQ(sddump(dev(false, 0), 0x7ffffff0, mem.data(), 2048), EINVAL) << "no wrap in the conversion";
    EXPECT_EQ(sddump(dev(false, 0), -4, mem.data(), 2048), EINVAL);
    clear_log();
    // Block 8 is byte 4096, sector 2 of the partition; the offset of 100 makes it 102. The 8192
    // bytes are 4 sectors.
    ASSERT_EQ(sddump(dev(false, 0), 8, mem.data(), 8192), 0);
    ASSERT_EQ(u.cmds.size(), 1u);
    // A dump takes the ten-byte form even where an ordinary write to such an address would use
    // six.
    EXPECT_EQ(u.cmds[0], (std::vector<uint8_t>{SCSI_WRITE_10, 0, 0, 0, 0, 102, 0, 0, 4, 0}));
    EXPECT_TRUE(u.controls[0] & XFER_POLL);
    EXPECT_EQ(0, memcmp(&u.image[102 * 2048], mem.data(), 8192));
    // The polled command must be fully accounted for on return, with none outstanding on the unit.
    EXPECT_EQ(periph()->sent, 0);
    EXPECT_EQ(a.chan.openings, 4) << "the adapter's openings are as before";
    EXPECT_EQ(close(), 0);
}

TEST_F(sd_test, sectors_of_256_bytes_in_transfers_and_dumps) {
    mem_unit& u = disk(4096, 256, 16, 4);
    attach();
    ASSERT_EQ(open(), 0);
    clear_log();
    buf& r = io(0, true, 3, 512);          // 512-byte block 3 is sector 6
    EXPECT_FALSE(r.b_flags & B_ERROR);
    ASSERT_EQ(u.cmds.size(), 1u);
    EXPECT_EQ(u.cmds[0], (std::vector<uint8_t>{SCSI_READ_6, 0, 0, 6, 2, 0}));
    std::vector<uint8_t> mem(512, 0x77);
    // Block 0x800001 times 512 wraps 32 bits to 0x200, which would pass as sector 2.
    EXPECT_EQ(sddump(dev(false), 0x800001, mem.data(), 256), EINVAL);
    clear_log();
    // Block 2 is byte 1024, which is sector 4, and 512 bytes are two sectors of 256.
    ASSERT_EQ(sddump(dev(false), 2, mem.data(), 512), 0);
    EXPECT_EQ(u.cmds[0], (std::vector<uint8_t>{SCSI_WRITE_10, 0, 0, 0, 0, 4, 0, 0, 2, 0}));
    EXPECT_EQ(close(), 0);
}

TEST_F(sd_test, detach_fails_queued_buffers_and_removes_the_disk) {
    disk(8192);
    attach();
    ASSERT_EQ(open(), 0);
    // With one opening the second buffer cannot be sent and stays in the driver's own queue, so
    // the two buffers meet the detach in different states.
    periph()->openings = 1;
    start_completion_thread(&a.chan);
    a.mode = completion::held;
    buf& first = io(0, true, 0, 512);
    buf& second = io(1, true, 8, 512);
    ASSERT_EQ(a.held.size(), 1u);
    EXPECT_EQ(sd()->queue.first(), &second);
    int error = -1;
    // The detach sleeps until the held transfer comes back, so it needs a fiber; the -1 in error
    // shows that it has not returned.
    hosted::fiber_spawn(30, [&] { error = scsipi_target_detach(&a.chan, 0, 0, DETACH_FORCE); });
    hosted::fibers_run();
    EXPECT_TRUE(second.b_flags & B_DONE);
    EXPECT_EQ(second.b_error, EIO);
    EXPECT_FALSE(first.b_flags & B_DONE) << "the adapter still has it";
    EXPECT_EQ(error, -1) << "detach waits for it";
    // Only after the adapter returns the first transfer can the detach finish and the softc go
    // away.
    a.release_all();
    hosted::fibers_run();
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(first.b_flags & B_DONE);
    EXPECT_EQ(disk_find("sd0"), nullptr);
    // The driver may drop the whole device array with its last unit, so either form counts as
    // removed.
    EXPECT_TRUE(sd_cd.cd_devs == nullptr || sd_cd.cd_devs[0] == nullptr);
    // The unit is already gone, so TearDown must not detach it again.
    bus = nullptr;
}

// Last in this file: a failed dump leaves the driver refusing dumps for the rest of the
// program, as it should while the system stops.
TEST_F(sd_test, a_failed_dump_stays_failed) {
    mem_unit& u = disk(1024);
    attach();
    ASSERT_EQ(open(), 0);
    std::vector<uint8_t> mem(512, 0x5a);
    // The script has a single failure, so a second attempt that reached the unit would succeed;
    // the EFAULT below comes from the driver's own memory of the failed dump.
    u.script.push_back({.error = XERR_SENSE, .key = SKEY_HARDWARE_ERROR, .asc = 0x44, .opcode = SCSI_WRITE_10});
    (void)output_of([&] { EXPECT_EQ(sddump(dev(false), 0, mem.data(), 512), EIO); });
    EXPECT_EQ(sddump(dev(false), 0, mem.data(), 512), EFAULT) << "no second try";
    EXPECT_EQ(close(), 0);
}

}  // namespace
