// The logical-disk front end over a test array controller that keeps its logical drive in
// memory: the attach geometry and line, the slot-limited queue restarting from ld_done, a
// refused request, the drain on detach, open and size rules, labels, and dump splitting.
#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/sched.h"

#include "tests/host/fs/vfs/vfs_fixture.h"

#include "arch/i386/intr.h"
#include "core/disk.h"
#include "core/file.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/ld/ldvar.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"

namespace {

// Runs the logical-disk front end against an array controller kept in memory, checking results,
// buffer state, media bytes and console text. Each test calls the fixture's attach, which fills in
// the softc with the controller's hooks and hands it to ld_attach. A request goes from io through
// ldstrategy to the start hook, and complete moves its data and returns it through ld_done. With
// sync set that whole path runs inside ldstrategy; with it cleared the test decides when each
// request ends. The controller, the buffers and their data belong to the fixture, so a request
// still in flight must keep its own buffer slot.
constexpr int FMT_CHR = 0x2000, FMT_BLK = 0x6000;

// The test array controller: one logical drive in memory. Synchronous mode finishes every
// request inside the start hook; otherwise requests stay in flight until complete().
struct memctl {
    // The hooks receive a pointer to this member and cast it back to memctl, so it must stay at
    // offset 0; the static_assert below the struct holds that.
    ld_softc ld{};                         // first, as every controller keeps it
    std::vector<uint8_t> media;
    std::vector<buf*> inflight;
    bool sync = true;
    int start_error = 0;
    int flushes = 0, flush_error = 0;
    std::vector<std::pair<int, int>> dumps;   // (first sector, sectors)

    static memctl* of(ld_softc* ld) { return reinterpret_cast<memctl*>(ld); }
    // A refused request returns before it is queued, so complete never sees it and ending the
    // buffer is left to the front end. In synchronous mode ld_done has already run for the buffer
    // by the time this returns 0.
    static int start(ld_softc* ld, buf* bp) {
        memctl* c = of(ld);
        if (c->start_error != 0) return c->start_error;
        c->inflight.push_back(bp);
        if (c->sync) c->complete();
        return 0;
    }
    static int flush(ld_softc* ld) {
        ++of(ld)->flushes;
        return of(ld)->flush_error;
    }
    static int dump(ld_softc* ld, void*, int blkno, int nsects) {
        of(ld)->dumps.push_back({blkno, nsects});
        return 0;
    }
    // Moves the oldest request in flight and hands it back.
    void complete() {
        // At least one request must be in flight, as front() on an empty vector is undefined.
        buf* bp = inflight.front();
        // Removed before ld_done is called, because ld_done can start the next waiting request,
        // which re-enters start and appends to this same vector.
        inflight.erase(inflight.begin());
        // b_rawblkno counts sectors of the drive's own size, not 512-byte blocks: raw block 2 with
        // 2048-byte sectors is byte 4096.
        size_t off = static_cast<size_t>(bp->b_rawblkno) * static_cast<size_t>(ld.secsize);
        size_t n = static_cast<size_t>(bp->b_bcount);
        // A drive of more than 8192 sectors gets no media from attach, so on a fresh controller
        // any transfer with data that reaches this point ends with EIO and nothing moved.
        if (off + n > media.size()) {
            bp->b_flags |= B_ERROR;
            bp->b_error = EIO;
            bp->b_resid = bp->b_bcount;
        } else {
            if (bp->b_flags & B_READ) memcpy(bp->b_data, &media[off], n);
            else memcpy(&media[off], bp->b_data, n);
            bp->b_resid = 0;
        }
        // ld_done runs with disk interrupts blocked, the level at which a controller's interrupt
        // handler would call it.
        spl_guard s(IPL_BIO);
        ld_done(&ld, bp);
    }
};
static_assert(offsetof(memctl, ld) == 0);

struct ld_fixture : ::testing::Test {
    hosted::vfs_env env;
    memctl c;

    // geometry_follows_the_size also calls this directly, once per case, so it has to bear
    // repeating within one test. It resets the shared kernel state but leaves the controller c as
    // it was.
    void SetUp() override {
        if (kmem_map == nullptr) kmem_map_init();
        hosted::console_clear();
        hosted::intr_reset(0);
        hosted::clock_start();
        disk_init();
        env.buffers(8, 2);
        cold = 1;
        ld_cd.cd_devs = nullptr;
        ld_cd.cd_ndevs = 0;
    }
    void TearDown() override { hosted::intr_reset(0xffffffffu); }

    // Attaches the drive as ld0 and returns the console output.
    std::string attach(int secperunit, int maxqueue = 4, int secsize = 512, int flags = LD_ENABLED) {
        c.ld.dev.dev_unit = 0;
        strcpy(c.ld.dev.dev_name, "ld0");
        c.ld.secperunit = secperunit;
        c.ld.secsize = secsize;
        // Deliberately above the front end's own limit, so that the cut to LD_MAXXFER made by
        // ld_attach can be seen.
        c.ld.maxxfer = 1 << 20;
        c.ld.maxqueuecnt = maxqueue;
        c.ld.flags = flags;
        c.ld.start = memctl::start;
        c.ld.flush = memctl::flush;
        c.ld.dump = memctl::dump;
        // Larger units serve the geometry and label tests, which transfer nothing; skipping the
        // media avoids allocating gigabytes for them.
        if (secperunit <= 8192) {
            c.media.assign(static_cast<size_t>(secperunit) * static_cast<size_t>(secsize), 0);
            // Sector n of 512 bytes starts with the byte n mod 256, so a transfer from a
            // neighbouring sector is noticed: sector 10 starts with 10, sector 11 with 11.
            for (size_t i = 0; i < c.media.size(); ++i) c.media[i] = static_cast<uint8_t>(i / 512 + i);
        }
        // The slot for unit 0 must exist and point at the softc before the entry points are used,
        // since SetUp empties the table.
        config_makeroom(0, &ld_cd);
        ld_cd.cd_devs[0] = &c.ld.dev;
        // Remembers where the console stood, so that the returned text holds just what ld_attach
        // printed.
        size_t from = hosted::console_text().size();
        ld_attach(&c.ld);
        return hosted::console_text().substr(from);
    }
    static dev_t rawdev(bool chr = true, uint32_t part = LD_RAW_PART) {
        return dev_make(chr ? LD_CHAR_MAJOR : LD_BLOCK_MAJOR, ld_minor(0, part));
    }
    buf bufs[4]{};
    std::vector<uint8_t> data[4];
    // Issues one request through the block device and returns slot i's buffer, which may still be
    // in flight when sync is off. Using the same i again overwrites both the buffer and its data,
    // so concurrent requests need different slots. A write sends zeros.
    buf& io(int i, bool read, daddr_t blkno, int32_t bcount, uint32_t part = LD_RAW_PART) {
        data[i].assign(static_cast<size_t>(bcount > 0 ? bcount : 0), 0);
        buf& b = bufs[i];
        b = buf{};
        b.b_dev = rawdev(false, part);
        b.b_flags = B_BUSY | (read ? static_cast<uint32_t>(B_READ) : 0u);
        b.b_blkno = blkno;
        b.b_bcount = bcount;
        b.b_data = reinterpret_cast<char*>(data[i].data());
        ldstrategy(&b);
        return b;
    }
};

TEST_F(ld_fixture, geometry_follows_the_size) {
    // Pairs such as 0x108000 and 0x108001 sit on either side of a step in the head count.
    // Cylinders round down: 41943040 sectors / (64 * 63) is 10402.5, reported as 10402.
    struct { int sectors; int heads; int cyls; } cases[] = {
        {0x108000, 16, 0x108000 / (16 * 63)},
        {0x108001, 32, 0x108001 / (32 * 63)},
        {0x2800000, 64, 10402},            // 20 GB of 512-byte sectors
        {0x2a00001, 128, 0x2a00001 / (128 * 63)},
        {0x5400001, 255, 0x5400001 / (255 * 63)},
    };
    for (auto& k : cases) {
        SetUp();
        std::string out = attach(k.sectors);
        EXPECT_EQ(c.ld.nheads, k.heads) << k.sectors;
        EXPECT_EQ(c.ld.nsectors, 63) << k.sectors;
        EXPECT_EQ(c.ld.ncylinders, k.cyls) << k.sectors;
        if (k.sectors == 0x2800000) {
            EXPECT_EQ(out, "ld0: 20480 MB, 10402 cyl, 64 head, 63 sec, 512 bytes/sect x 41943040 sectors\n");
        }
    }
    EXPECT_EQ(c.ld.maxxfer, LD_MAXXFER) << "the transfer limit is cut to 64 KB";
}

TEST_F(ld_fixture, a_disabled_unit_attaches_nothing_and_opens_nowhere) {
    EXPECT_EQ(attach(1000, 4, 512, 0), "ld0: disabled\n");
    EXPECT_EQ(disk_find("ld0"), nullptr);
    // Unit 0 has a softc in the table but is disabled, hence ENODEV; unit 1 further down has none
    // and gives ENXIO.
    EXPECT_EQ(ldopen(rawdev(), FREAD, FMT_CHR, nullptr), ENODEV);
    EXPECT_EQ(ldsize(rawdev(false, 0)), -1);
    EXPECT_EQ(ld_begin_detach(&c.ld, 0), 0);
    EXPECT_EQ(ldopen(dev_make(LD_CHAR_MAJOR, ld_minor(1, LD_RAW_PART)), FREAD, FMT_CHR, nullptr), ENXIO);
}

TEST_F(ld_fixture, one_slot_queues_the_second_request_until_the_first_is_done) {
    attach(1000, 1);
    c.sync = false;
    buf& a = io(0, true, 10, 1024);
    buf& b = io(1, true, 20, 512);
    ASSERT_EQ(c.inflight.size(), 1u);
    EXPECT_EQ(c.ld.queuecnt, 1);
    // The second request was accepted but waits on the softc's queue, and queuecnt counts just the
    // one handed to the controller.
    EXPECT_EQ(c.ld.queue.first(), &b);
    c.complete();
    EXPECT_TRUE(a.b_flags & B_DONE);
    ASSERT_EQ(c.inflight.size(), 1u) << "started from ld_done";
    EXPECT_EQ(c.inflight[0], &b);
    EXPECT_EQ(c.ld.queue.first(), nullptr);
    c.complete();
    EXPECT_TRUE(b.b_flags & B_DONE);
    EXPECT_EQ(c.ld.queuecnt, 0);
    EXPECT_EQ(0, memcmp(data[0].data(), &c.media[10 * 512], 1024));
    EXPECT_EQ(0, memcmp(data[1].data(), &c.media[20 * 512], 512));
    EXPECT_EQ(c.ld.dk.dk_busy, 0);
    // 1024 + 512 bytes, so both transfers were counted once each.
    EXPECT_EQ(c.ld.dk.dk_bytes, 1536u);
}

TEST_F(ld_fixture, a_refused_request_ends_with_the_controllers_error_and_a_line) {
    attach(1000);
    c.start_error = ENOMEM;
    buf& a = io(0, false, 7, 512);
    EXPECT_TRUE(a.b_flags & B_DONE);
    EXPECT_TRUE(a.b_flags & B_ERROR);
    EXPECT_EQ(a.b_error, ENOMEM);
    // The whole count is left over, as the controller took nothing.
    EXPECT_EQ(a.b_resid, 512);
    EXPECT_EQ(c.ld.queuecnt, 0);
    // Searching for the partition name skips the attach line, which begins with plain "ld0:".
    EXPECT_EQ(hosted::console_text().substr(hosted::console_text().find("ld0d")),
              "ld0d: error writing fsbn 7\n");
}

TEST_F(ld_fixture, strategy_checks) {
    attach(1000);
    // Each case finishes inside ldstrategy, and dk_bytes tells whether data moved. Block 999 is
    // the last sector of the 1000-sector drive, so it is the one case that transfers.
    struct { daddr_t blkno; int32_t bcount; bool error; int32_t resid; size_t moved; } cases[] = {
        {-1, 512, true, 512, 0},
        {0, 100, true, 100, 0},            // not whole sectors: an error without a number
        {0, 0, false, 0, 0},
        {999, 512, false, 0, 512},
    };
    for (auto& k : cases) {
        uint64_t before = c.ld.dk.dk_bytes;
        buf& r = io(0, true, k.blkno, k.bcount);
        EXPECT_TRUE(r.b_flags & B_DONE) << k.blkno << "/" << k.bcount;
        EXPECT_EQ((r.b_flags & B_ERROR) != 0, k.error) << k.blkno << "/" << k.bcount;
        EXPECT_EQ(r.b_error, 0) << k.blkno << "/" << k.bcount;
        EXPECT_EQ(r.b_resid, k.resid) << k.blkno << "/" << k.bcount;
        EXPECT_EQ(c.ld.dk.dk_bytes - before, k.moved) << k.blkno << "/" << k.bcount;
    }
}

TEST_F(ld_fixture, larger_sectors_convert_block_numbers) {
    attach(1000, 4, 2048);
    ASSERT_EQ(ldopen(rawdev(), FREAD, FMT_CHR, nullptr), 0) << hosted::console_text();
    // b_blkno is in 512-byte units: block 8 is byte 4096, which is sector 2 on a drive with
    // 2048-byte sectors.
    io(0, true, 8, 2048);
    EXPECT_EQ(bufs[0].b_rawblkno, 2);
    EXPECT_EQ(0, memcmp(data[0].data(), &c.media[2 * 2048], 2048));
    disklabel lab;
    ldgetdefaultlabel(&c.ld, &lab);
    EXPECT_EQ(lab.d_partitions[LD_RAW_PART].p_size, 4000u) << "in 512-byte blocks";
}

TEST_F(ld_fixture, opens_read_the_label_and_need_a_defined_partition) {
    attach(4000);
    disklabel lab{};
    lab.d_magic = lab.d_magic2 = DISKMAGIC;
    lab.d_secsize = 512;
    lab.d_nsectors = 63;
    lab.d_ntracks = 16;
    lab.d_secpercyl = 1008;
    lab.d_ncylinders = 3;
    lab.d_secperunit = 4000;
    lab.d_npartitions = 4;
    lab.d_partitions[0] = {1000, 100, 1024, FS_FFS, 8, 16};
    lab.d_partitions[1] = {500, 2000, 0, FS_SWAP, 0, 0};
    lab.d_partitions[LD_RAW_PART] = {4000, 0, 0, 0, 0, 0};
    // Computed last, over a field that is still zero from the initialiser; a change to the label
    // after this would make the checksum wrong.
    lab.d_checksum = disklabel_checksum(&lab);
    memset(&c.media[0], 0, 1024);
    // The label lives in the second 512-byte sector; the line above clears both that sector and
    // the one before it.
    memcpy(&c.media[512], &lab, sizeof lab);
    EXPECT_EQ(ldsize(rawdev(false, 1)), 500);
    EXPECT_EQ(ldsize(rawdev(false, 0)), -1) << "not swap";
    EXPECT_EQ(c.ld.dk.dk_openmask, 0) << "ldsize closes what it opened";
    ASSERT_EQ(ldopen(rawdev(false, 0), FREAD, FMT_BLK, nullptr), 0) << hosted::console_text();
    // Partition 2 lies within d_npartitions but has size 0, while partition 9 is beyond the four
    // defined; both are refused alike.
    EXPECT_EQ(ldopen(rawdev(false, 2), FREAD, FMT_BLK, nullptr), ENXIO);
    EXPECT_EQ(ldopen(rawdev(false, 9), FREAD, FMT_BLK, nullptr), ENXIO);
    io(0, true, 5, 512, 0);
    EXPECT_EQ(bufs[0].b_rawblkno, 105) << "partition offset added";
    EXPECT_EQ(0, memcmp(data[0].data(), &c.media[105 * 512], 512));
    // Block 1000 is one past the last block of partition 0, whose blocks run from 0 to 999,
    // although the drive itself goes on.
    io(0, true, 1000, 512, 0);
    EXPECT_EQ(bufs[0].b_resid, 512) << "at the partition's end nothing moves";
    disklabel got;
    EXPECT_EQ(ldioctl(rawdev(false, 0), DIOCGDINFO, &got, FREAD, nullptr), 0);
    EXPECT_EQ(got.d_partitions[0].p_offset, 100u);
    int on = 1;
    // Changing the label or its write protection needs a descriptor open for writing, and FREAD
    // alone is refused.
    EXPECT_EQ(ldioctl(rawdev(false, 0), DIOCWLABEL, &on, FREAD, nullptr), EBADF);
    EXPECT_EQ(ldioctl(rawdev(false, 0), DIOCSDINFO, &got, FREAD, nullptr), EBADF);
    got.d_partitions[4] = {300, 1200, 1024, FS_FFS, 8, 16};
    got.d_npartitions = 5;
    // The sum covers the checksum field itself, so the old value must be cleared before the new
    // one is computed.
    got.d_checksum = 0;
    got.d_checksum = disklabel_checksum(&got);
    ASSERT_EQ(ldioctl(rawdev(false, 0), DIOCWDINFO, &got, FWRITE, nullptr), 0) << hosted::console_text();
    disklabel written;
    memcpy(&written, &c.media[512], sizeof written);
    EXPECT_EQ(written.d_npartitions, 5) << "the new label is on the disk";
    EXPECT_EQ(written.d_partitions[4].p_offset, 1200u);
    EXPECT_EQ(c.ld.dk.dk_label->d_partitions[4].p_size, 300u);
    EXPECT_EQ(c.ld.flags & LD_LABELLING, 0);
    EXPECT_EQ(ldioctl(rawdev(false, 0), 0x20006400, nullptr, FREAD, nullptr), ENOTTY);
    c.flushes = 0;
    c.flush_error = EIO;
    hosted::console_clear();
    // Partition 0 is the one partition still open, so this is the last close. The failed flush is
    // reported on the console and the close still returns 0.
    EXPECT_EQ(ldclose(rawdev(false, 0), FREAD, FMT_BLK, nullptr), 0);
    EXPECT_EQ(c.flushes, 1) << "the last close flushes";
    EXPECT_EQ(hosted::console_text(), "ld0: unable to flush cache\n");
}

TEST_F(ld_fixture, the_default_label) {
    attach(0x2800000);
    disklabel lab;
    EXPECT_EQ(ldioctl(rawdev(), DIOCGDEFLABEL, &lab, FREAD, nullptr), 0);
    EXPECT_EQ(lab.d_type, 15);
    EXPECT_STREQ(lab.d_typename, "unknown");
    EXPECT_STREQ(lab.d_packname, "fictitious");
    EXPECT_EQ(lab.d_ntracks, 64u);
    EXPECT_EQ(lab.d_nsectors, 63u);
    EXPECT_EQ(lab.d_ncylinders, 10402u);
    EXPECT_EQ(lab.d_secpercyl, 64u * 63);
    EXPECT_EQ(lab.d_rpm, 7200);
    EXPECT_EQ(lab.d_npartitions, 4);
    EXPECT_EQ(lab.d_partitions[LD_RAW_PART].p_size, 0x2800000u);
    // A finished label sums to 0 because its stored checksum cancels the sum of the other fields.
    EXPECT_EQ(disklabel_checksum(&lab), 0);
}

TEST_F(ld_fixture, detach_of_an_open_unit_needs_force) {
    attach(1000);
    ASSERT_EQ(ldopen(rawdev(), FREAD, FMT_CHR, nullptr), 0);
    EXPECT_EQ(ld_begin_detach(&c.ld, 0), EBUSY);
    // A refused detach has to leave the unit usable: the detach flag is clear again and the queue
    // limit is back at 4.
    EXPECT_EQ(c.ld.flags & LD_DETACH, 0);
    EXPECT_EQ(c.ld.maxqueuecnt, 4);
    EXPECT_EQ(ld_begin_detach(&c.ld, LD_DETACH_FORCE), 0);
    EXPECT_EQ(io(0, true, 0, 512).b_error, EIO) << "new requests fail";
}

// A busy unit's detach waits for its outstanding requests and no longer: completions wake
// both the drain of ld_begin_detach and, after that timed out, the wait of ld_end_detach.
TEST_F(ld_fixture, detach_drains_the_outstanding_requests) {
    attach(1000, 2);
    c.sync = false;
    buf& a = io(0, true, 1, 512);
    io(1, true, 2, 512);
    io(2, true, 3, 512);                   // waits for a slot
    io(3, true, 4, 512);
    hosted::sched_reset();
    // SetUp leaves cold at 1; it is cleared before the process runs because the detach has to
    // sleep for real.
    cold = 0;
    proc* p = hosted::proc_make(40);
    int begin = -1;
    bool ended = false;
    hosted::proc_spawn(p, [&] {
        // begin keeps its -1 until this call returns, which is how the checks below tell a
        // sleeping drain from a finished one.
        begin = ld_begin_detach(&c.ld, 0);
        if (begin == 0) begin = ld_begin_detach(&c.ld, 0);
        ld_end_detach(&c.ld);
        ended = true;
    });
    hosted::sched_run();
    EXPECT_EQ(begin, -1) << "asleep in the drain";
    c.complete();
    hosted::sched_run();
    EXPECT_EQ(begin, -1) << "one is still outstanding";
    // Thirty seconds pass with one request outstanding, so the drain gives up and the process
    // moves on to ld_end_detach, where it sleeps again.
    hosted::clock_tick(30 * hz);
    hosted::sched_run();
    EXPECT_EQ(begin, EWOULDBLOCK) << "the drain timed out";
    EXPECT_FALSE(ended) << "detach still waits for the last request";
    c.complete();
    hosted::sched_run();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(a.b_flags & B_DONE);
    EXPECT_EQ(bufs[2].b_error, EIO) << "a waiting request fails once detach began";
    EXPECT_EQ(bufs[3].b_error, EIO);
    EXPECT_EQ(hosted::console_text().find("not drained"), std::string::npos);
    EXPECT_EQ(disk_find("ld0"), nullptr);
    EXPECT_GE(c.flushes, 1);
    hosted::fibers_reset();
}

TEST_F(ld_fixture, dumps_go_out_in_pieces_below_the_transfer_limit) {
    attach(1000);
    std::vector<uint8_t> mem(300 * 512);
    ASSERT_EQ(ldopen(rawdev(), FREAD, FMT_CHR, nullptr), 0);
    EXPECT_EQ(lddump(rawdev(false), 10, mem.data(), 300 * 512), 0);
    // The limit of 64 KB is 128 sectors and each piece stays one sector below it: 127 + 127 + 46 =
    // 300, starting at 10, 137 and 264.
    EXPECT_EQ(c.dumps, (std::vector<std::pair<int, int>>{{10, 127}, {137, 127}, {264, 46}}));
    EXPECT_EQ(lddump(rawdev(false), 0, mem.data(), 100), EFAULT) << "not whole sectors";
    // 900 + 200 sectors would end at 1100 on a drive of 1000.
    EXPECT_EQ(lddump(rawdev(false), 900, mem.data(), 200 * 512), EINVAL) << "beyond the partition";
    EXPECT_EQ(lddump(rawdev(false), -1, mem.data(), 512), EINVAL);
    c.ld.dump = nullptr;
    EXPECT_EQ(lddump(rawdev(false), 0, mem.data(), 512), ENXIO);
}

TEST_F(ld_fixture, shutdown_flushes_every_unit) {
    attach(1000);
    // Cleared after attach so that the count covers ld_shutdown alone. The unit was never opened
    // and is flushed all the same.
    c.flushes = 0;
    ld_shutdown(nullptr);
    EXPECT_EQ(c.flushes, 1);
}

}  // namespace
