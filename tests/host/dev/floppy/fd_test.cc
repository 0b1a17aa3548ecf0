// The floppy driver against the 765 model: attach with the NVRAM types, the command
// sequences of transfers across heads and cylinders, the end-of-disk rules, the retry ladder
// with its soft and hard error lines, time-outs of a dead controller, opens, the format
// ioctls with the interleave, and a format whose wait times out.
#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/sched.h"

#include "tests/host/dev/floppy/fdc_model.h"
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "arch/i386/bus_dma.h"
#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "core/autoconf.h"
#include "core/disk.h"
#include "core/file.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/uio.h"
#include "dev/console/cons.h"
#include "dev/floppy/fdvar.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/fdio.h"

extern "C" {
uint32_t boot_flags;
// The probe waits seconds for the drive: time does not pass here.
void __wrap__Z5delayj(uint32_t) {}
}

namespace {
// Each parent list holds indexes into config_table and ends with -1: fdc_parent's 0 is the fdc
// row, so the fd row can attach below that controller.
constexpr int16_t no_parents[] = {-1};
constexpr int16_t fdc_parent[] = {0, -1};
constexpr int any_drive[] = {LOC_ANY};
constexpr const char* const fd_locnames[] = {"drive", nullptr};
cfdriver fake_fdc_cd = {nullptr, "fdc", DV_DULL, 0};
// Only the size is given. The match and attach entries stay null because the fixture fills in the
// fdc_softc itself and calls fdcattach() directly.
const cfattach fake_fdc_ca = {sizeof(fdc_softc), nullptr, nullptr, nullptr, nullptr};

// The ISA DMA tag of the tests: a load maps a buffer to its own (host) address.
int fake_create(bus_dma_tag*, uint32_t size, int, uint32_t maxsegsz, uint32_t boundary, int, bus_dmamap_t* mapp) {
    // One static map serves all callers: a second create clears it and hands out the same address,
    // so two maps can't be in use at once.
    static bus_dmamap map;
    map = {};
    map.dm_maxsize = size;
    map.dm_maxsegsz = maxsegsz;
    map.dm_boundary = boundary;
    *mapp = &map;
    return 0;
}
void fake_destroy(bus_dma_tag*, bus_dmamap_t) {}
int fake_load(bus_dma_tag*, bus_dmamap_t m, void* buf, uint32_t len, proc*, int) {
    // The segment address has 32 bits, and fdc_model::transfer() casts it back to a pointer. The
    // round trip holds only where the buffer's host address fits in 32 bits.
    m->dm_segs[0] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf)), len};
    m->dm_nsegs = 1;
    m->dm_mapsize = len;
    return 0;
}
void fake_unload(bus_dma_tag*, bus_dmamap_t m) { m->dm_nsegs = 0; m->dm_mapsize = 0; }
// Nothing to do: the model copies straight to and from the caller's buffer, so there is no bounce
// copy to bring up to date.
void fake_sync(bus_dma_tag*, bus_dmamap_t, uint32_t, uint32_t, int) {}
bus_dma_tag fake_tag = {
    .bounce_thresh = 0, .dmamap_create = fake_create, .dmamap_destroy = fake_destroy,
    .dmamap_load = fake_load, .dmamap_load_mbuf = nullptr, .dmamap_load_uio = nullptr,
    .dmamap_load_raw = nullptr, .dmamap_unload = fake_unload, .dmamap_sync = fake_sync,
    .dmamem_alloc = nullptr, .dmamem_free = nullptr, .dmamem_map = nullptr,
    .dmamem_unmap = nullptr, .dmamem_mmap = nullptr,
};
}  // namespace

cfdata config_table[] = {
    {&fake_fdc_ca, &fake_fdc_cd, 0, FSTATE_FOUND, any_drive, 0, no_parents, fd_locnames},
    {&fd_ca, &fd_cd, 0, FSTATE_STAR, any_drive, 0, fdc_parent, fd_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
// An empty root list and an empty configure(): no device attaches by itself, just what a test
// attaches through the fixture.
const int16_t config_root_table[] = {-1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace fd_test {
namespace {

// The type is the low part of the minor number. Minor 8 is already drive 1 with type 0, so types 0
// to 7 all name drive 0.
constexpr dev_t fd_dev(uint32_t type = 0, bool chr = true) {
    return dev_make(chr ? FD_CHAR_MAJOR : FD_BLOCK_MAJOR, type);
}

// Driver and model meet in two places: the I/O ports, and the isa_dma_state in ic, where the
// driver leaves the map and length of a transfer and the model picks them up. The softc is filled
// by hand in place of a bus probe, so SetUp must run before attach().
struct fd_fixture : ::testing::Test {
    hosted::vfs_env env;
    fdc_model m;
    isa_chipset ic{};
    fdc_softc fdc{};
    proc* p = nullptr;

    void SetUp() override {
        hosted::intr_reset(0);
        // The kernel memory map outlives a test, so just the first test to run creates it.
        if (kmem_map == nullptr) kmem_map_init();
        hosted::sched_reset();
        hosted::ports_reset();
        hosted::console_clear();
        hosted::clock_start();
        disk_init();
        env.buffers(8, 2);
        // The driver's unit table is a global. Emptied here, it keeps no drives of the previous
        // test, and numbering starts at fd0 again.
        fd_cd.cd_devs = nullptr;
        fd_cd.cd_ndevs = 0;
        isa_dma_state& ids = ic.ic_dmastate;
        ids.ids_bst = I386_BUS_SPACE_IO;
        ids.ids_dma1h = 0x00;
        ids.ids_dma2h = 0xc0;
        ids.ids_dmapgh = 0x80;
        ids.ids_dmat = &fake_tag;
        // The limits of the two DMA controllers: 64 KB for the 8-bit channels 0 to 3, 128 KB for
        // the 16-bit channels above.
        for (int c = 0; c < ISA_NDRQ; ++c) ids.ids_maxsize[c] = c < 4 ? 0x10000 : 0x20000;
        ids.ids_initialized = 1;
        ids.ids_drqmap = 0x10;
        m.ids = &ids;
        // The second term alone would make all sectors alike, since 512 is a multiple of 256.
        // Adding 7 per sector gives sector 1 a first byte of 7 and sector 35 one of 245, so a read
        // from the wrong place shows, unless it is off by a multiple of 256 sectors.
        for (size_t i = 0; i < m.media.size(); ++i) m.media[i] = static_cast<uint8_t>(i / 512 * 7 + i);
        strcpy(fdc.sc_dev.dev_name, "fdc0");
        fdc.sc_dev.dev_flags = DVF_ACTIVE;
        fdc.sc_dev.dev_cfdata = &config_table[0];
        fdc.sc_iot = I386_BUS_SPACE_IO;
        // The handle begins at the digital output register, base + 2. The main status at base + 4
        // and the data port at base + 5 are therefore offsets 2 and 3 from it.
        fdc.sc_ioh = fdc_model::base + 2;
        fdc.sc_fdctlioh = fdc_model::base + 7;
        fdc.sc_ic = &ic;
        // The model looks up the map and the length under its own drq, so both must name the same
        // channel.
        fdc.sc_drq = 2;
        p = hosted::proc_make(30);
    }
    void TearDown() override {
        // These callouts lie inside the fixture or point at its drives. Left pending, they would
        // fire in a later test on memory that is gone.
        callout_stop(&fdc.sc_timo_ch);
        callout_stop(&fdc.sc_intr_ch);
        for (int i = 0; i < fd_cd.cd_ndevs; ++i)
            if (fd_softc* f = fd(i)) {
                callout_stop(&f->sc_motoron_ch);
                callout_stop(&f->sc_motoroff_ch);
            }
        hosted::fibers_reset();
        hosted::intr_reset(0xffffffffu);
        hosted::ports_reset();
    }
    // Attaches the controller and its drives; the console output.
    std::string attach() {
        // The kernel's flag for autoconfiguration time. It must be clear again before a test runs
        // processes that sleep.
        cold = 1;
        m.attach();
        size_t from = hosted::console_text().size();
        fdcattach(&fdc);
        cold = 0;
        return hosted::console_text().substr(from);
    }
    // Null both for a unit past the end of the table and for a slot within it that no drive took.
    fd_softc* fd(int unit) { return unit < fd_cd.cd_ndevs ? reinterpret_cast<fd_softc*>(fd_cd.cd_devs[unit]) : nullptr; }
    // Attaches and opens drive 0 with the given minor type.
    void bring_up(uint32_t type = 0) {
        attach();
        // An ASSERT in a helper leaves just the helper: the calling test goes on with its next
        // line.
        ASSERT_NE(fd(0), nullptr) << hosted::console_text();
        ASSERT_EQ(fdopen(fd_dev(type), FREAD | FWRITE, 0x2000, nullptr), 0);
        // The commands of the probe and the open are dropped, so a test can compare the whole
        // sequence of its own request. m.resets is not cleared and still counts the reset of the
        // attach.
        m.commands.clear();
        hosted::console_clear();
    }
    // Runs processes, the controller's interrupts and the clock until done() or the limit;
    // the ticks taken.
    int run(const std::function<bool()>& done, int limit = 120 * hz) {
        int ticks = 0;
        for (;;) {
            hosted::sched_run();
            if (done() || ticks >= limit) return ticks;
            if (m.irq && m.irq_enabled()) {
                // Cleared before the handler runs: the handler issues new commands, and the model
                // may complete one at once and raise irq again. Clearing it afterwards would lose
                // that interrupt.
                m.irq = false;
                spl_guard s(IPL_BIO);
                (void)fdcintr(&fdc);
            } else {
                hosted::clock_tick(1);
                ++ticks;
            }
        }
    }
    // Members rather than locals, because the driver keeps pointers to them after fdstrategy()
    // returns. The next io() overwrites both, so a result must be checked before then.
    buf b{};
    std::vector<uint8_t> data;
    buf& io(bool read, daddr_t blkno, int32_t bcount, uint32_t type = 0) {
        // The fill makes a read that moves nothing differ from the media. A negative count gets an
        // empty buffer.
        data.assign(static_cast<size_t>(bcount > 0 ? bcount : 0), 0x5a);
        b = buf{};
        b.b_dev = fd_dev(type, false);
        b.b_flags = B_BUSY | (read ? static_cast<uint32_t>(B_READ) : 0u);
        b.b_blkno = blkno;
        b.b_bcount = bcount;
        b.b_data = reinterpret_cast<char*>(data.data());
        fdstrategy(&b);
        // The tick count is ignored. If the limit passes first, the buffer comes back without
        // B_DONE, which is why tests check that flag.
        run([&] { return (b.b_flags & B_DONE) != 0; });
        return b;
    }
    // Runs an ioctl as process p.
    int ioctl_as_process(uint32_t cmd, void* arg, int limit = 120 * hz) {
        int error = -1;
        bool done = false;
        hosted::proc_spawn(p, [&] {
            error = fdioctl(fd_dev(), cmd, arg, FREAD | FWRITE, p);
            done = true;
        });
        run([&] { return done; }, limit);
        return error;
    }
    std::vector<std::vector<uint8_t>> transfers() const {
        std::vector<std::vector<uint8_t>> t;
        // Matches the whole first byte, flag bits included, and leaves seeks, sense commands and
        // formats out.
        for (auto& c : m.commands)
            if (c[0] == NE7CMD_READ || c[0] == NE7CMD_WRITE) t.push_back(c);
        return t;
    }
};

TEST_F(fd_fixture, attach_finds_the_drives_nvram_names) {
    EXPECT_EQ(attach(), "fd0 at fdc0 drive 0: 1.44MB, 80 cyl, 2 head, 18 sec\n");
    EXPECT_EQ(fd(1), nullptr) << "drive 1 did not answer the recalibration";
    EXPECT_EQ(fd(0)->sc_deftype, &fd_types[0]);
    // Compared whole, so a motor bit of either drive would fail it.
    EXPECT_EQ(m.dor, FDO_FRST) << "motors off after the probe";
    // The high four bits of the NVRAM byte describe drive 0 and the low four drive 1: 0x42 is type
    // 4, 1.44MB, and type 2, 1.2MB. Types 5 and 6 count as 1.44MB too, and 0 means no drive.
    struct { int nvram; const char* drive0; const char* drive1; } cases[] = {
        {0x42, "1.44MB", "1.2MB"},
        {0x13, "360KB/PC", "720KB"},
        {0x56, "1.44MB", "1.44MB"},
        {0x60, "1.44MB", nullptr},
        {0x00, nullptr, nullptr},
    };
    for (auto& c : cases) {
        const fd_type* t0 = fd_nvtotype("fdc0", c.nvram, 0);
        const fd_type* t1 = fd_nvtotype("fdc0", c.nvram, 1);
        EXPECT_STREQ(t0 ? t0->name : nullptr, c.drive0) << c.nvram;
        EXPECT_STREQ(t1 ? t1->name : nullptr, c.drive1) << c.nvram;
    }
    hosted::console_clear();
    // The message shows the type in the high four bits for either drive: the 7 of drive 0 prints
    // as 0x70, the f of drive 1 as 0xf0.
    EXPECT_EQ(fd_nvtotype("fdc0", 0x7f, 0), nullptr);
    EXPECT_EQ(fd_nvtotype("fdc0", 0x7f, 1), nullptr);
    EXPECT_EQ(hosted::console_text(),
              "fdc0: drive 0: unknown device type 0x70\nfdc0: drive 1: unknown device type 0xf0\n");
}

TEST_F(fd_fixture, a_drive_without_a_type_attaches_with_unknown_density) {
    m.nvram_diskette = 0x00;
    m.drives_present = 0x3;
    EXPECT_EQ(attach(), "fd0 at fdc0 drive 0: density unknown\nfd1 at fdc0 drive 1: density unknown\n");
    // Type 0 in the minor stands for the drive's own default, which the NVRAM did not supply here.
    // Type 1 names its format outright: 80 cylinders of 2 x 18 sectors, 2880 in all.
    EXPECT_EQ(fdopen(fd_dev(0), FREAD, 0x2000, nullptr), ENXIO) << "no default format";
    EXPECT_EQ(fdopen(fd_dev(1), FREAD, 0x2000, nullptr), 0) << "a format named by the minor";
    EXPECT_EQ(fd(0)->sc_type->size, 2880);
}

TEST_F(fd_fixture, a_read_across_heads_and_cylinders_seeks_between_commands) {
    bring_up();
    // Block 35 is the last sector of cylinder 0: 35 = 18 + 17, so head 1, sector 18 counted from
    // 1. The second block is cylinder 1, head 0, sector 1, and no single command reaches across
    // cylinders.
    buf& r = io(true, 35, 1024);
    EXPECT_TRUE(r.b_flags & B_DONE);
    EXPECT_EQ(r.b_error, 0);
    EXPECT_EQ(r.b_resid, 0);
    auto t = transfers();
    ASSERT_EQ(t.size(), 2u);
    //                               op    hd/dr cyl head sec code eot gap1 dtl
    EXPECT_EQ(t[0], (std::vector<uint8_t>{0xe6, 0x04, 0, 1, 18, 2, 18, 0x1b, 0xff}));
    EXPECT_EQ(t[1], (std::vector<uint8_t>{0xe6, 0x00, 1, 0, 1, 2, 18, 0x1b, 0xff}));
    // Each seek is followed by a SENSE INTERRUPT, which collects its status and the cylinder
    // reached before the read is issued.
    EXPECT_EQ(m.opcodes(), (std::vector<uint8_t>{NE7CMD_SPECIFY, NE7CMD_SEEK, NE7CMD_SENSEI, NE7CMD_READ,
                                                 NE7CMD_SPECIFY, NE7CMD_SEEK, NE7CMD_SENSEI, NE7CMD_READ}));
    EXPECT_EQ(0, memcmp(data.data(), &m.media[35 * 512], 1024));
    EXPECT_EQ(m.ccr, 0) << "500 kbit/s";
    EXPECT_EQ(hosted::console_text(), "");
}

TEST_F(fd_fixture, one_command_moves_the_rest_of_a_cylinder) {
    bring_up();
    m.seek_end_in_results = true;          // an 82077's implied seeks: still a success
    // Block 30 is cylinder 0, head 1, sector 13, with 6 sectors left in that cylinder. The 72
    // sectors split into 6 + 36 + 30, and the full cylinder goes in one command that runs on from
    // head 0 to head 1.
    buf& r = io(true, 30, 36 * 512 * 2);
    EXPECT_EQ(r.b_error, 0);
    EXPECT_EQ(hosted::console_text(), "") << "no retries";
    auto t = transfers();
    ASSERT_EQ(t.size(), 3u);
    // Bytes 2 to 4 of a read command are the cylinder, the head and the first sector.
    EXPECT_EQ(std::vector<uint8_t>(t[0].begin() + 2, t[0].begin() + 5), (std::vector<uint8_t>{0, 1, 13}));
    EXPECT_EQ(std::vector<uint8_t>(t[1].begin() + 2, t[1].begin() + 5), (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_EQ(std::vector<uint8_t>(t[2].begin() + 2, t[2].begin() + 5), (std::vector<uint8_t>{2, 0, 1}));
    EXPECT_EQ(0, memcmp(data.data(), &m.media[30 * 512], data.size()));
    // And back: a write lands where the read came from.
    std::vector<uint8_t> want(data.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i * 13);
    data = want;
    // Built by hand, since io() would overwrite the data to be written with its fill pattern.
    b = buf{};
    b.b_dev = fd_dev(0, false);
    b.b_flags = B_BUSY;
    b.b_blkno = 30;
    b.b_bcount = static_cast<int32_t>(want.size());
    b.b_data = reinterpret_cast<char*>(data.data());
    fdstrategy(&b);
    run([&] { return (b.b_flags & B_DONE) != 0; });
    EXPECT_EQ(b.b_error, 0);
    EXPECT_EQ(0, memcmp(&m.media[30 * 512], want.data(), want.size()));
}

TEST_F(fd_fixture, the_end_of_the_disk) {
    bring_up();
    // A request that starts exactly at block 2880 is end of file, one that starts later is an
    // error. At 2879 one sector is left, so 1024 bytes are cut to 512 and b_resid reports the
    // other 512. The refused and empty requests must not reach the controller, hence a command
    // count of 0.
    struct { daddr_t blkno; int32_t bcount; int error; int32_t resid; size_t cmds; } cases[] = {
        {2880, 512, 0, 512, 0},            // at the end: nothing moves, no error
        {2881, 512, EINVAL, 512, 0},
        {2879, 1024, 0, 512, 1},           // cut at the end
        {-1, 512, EINVAL, 512, 0},
        {0, 100, EINVAL, 100, 0},
        {0, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        m.commands.clear();
        buf& r = io(true, c.blkno, c.bcount);
        EXPECT_TRUE(r.b_flags & B_DONE) << c.blkno;
        EXPECT_EQ(r.b_error, c.error) << c.blkno;
        EXPECT_EQ(r.b_resid, c.resid) << c.blkno;
        EXPECT_EQ(transfers().size(), c.cmds) << c.blkno;
    }
}

// Raw reads and writes: the uio advances by what was moved, a request across the end is cut.
TEST_F(fd_fixture, raw_transfers_stop_at_the_end_of_the_disk) {
    bring_up();
    std::vector<uint8_t> mem(4096, 0);
    // Offsets are in bytes: 1474560 is 2880 x 512, the first byte past the disk.
    struct { off_t offset; uint32_t len; bool write; int error; uint32_t moved; } cases[] = {
        {0, 4096, false, 0, 4096},
        {1474560 - 512, 1024, false, 0, 512},   // across the end: cut
        {1474560, 512, false, 0, 0},            // at the end: nothing
        {1474560 + 512, 512, false, EINVAL, 0}, // beyond it
        {100, 512, false, EINVAL, 0},           // not whole blocks
        {1474560 - 1024, 2048, true, 0, 1024},
    };
    for (auto& c : cases) {
        iovec iov = {mem.data(), c.len};
        uio u = {&iov, 1, c.offset, c.len, UIO_SYSSPACE, c.write ? UIO_WRITE : UIO_READ, nullptr};
        int error = -1;
        bool done = false;
        hosted::proc_spawn(p, [&] {
            error = c.write ? fdwrite(fd_dev(), &u, 0) : fdread(fd_dev(), &u, 0);
            done = true;
        });
        run([&] { return done; });
        EXPECT_EQ(error, c.error) << c.offset;
        EXPECT_EQ(c.len - u.uio_resid, c.moved) << c.offset;
        EXPECT_EQ(u.uio_offset, c.offset + static_cast<off_t>(c.moved)) << c.offset;
        if (c.moved > 0) {
            // Fits both directions, since memory and media must agree after either. The write
            // sends what the earlier reads left in mem, sector 2879 followed by sector 1, so it
            // really changes the sectors it lands on.
            EXPECT_EQ(0, memcmp(mem.data(), &m.media[static_cast<size_t>(c.offset)], c.moved)) << c.offset;
        }
    }
}

TEST_F(fd_fixture, errors_climb_the_retry_ladder_to_a_hard_error) {
    bring_up();
    // One failure for each of the six tries: the first, the second seek, three recalibrations and
    // the reset. With five, the last try would succeed.
    m.fail_transfers = 6;
    buf& r = io(true, 0, 512);
    EXPECT_TRUE(r.b_flags & B_ERROR);
    EXPECT_EQ(r.b_error, EIO);
    EXPECT_EQ(r.b_resid, 512);
    constexpr uint8_t S = NE7CMD_SENSEI, RD = NE7CMD_READ, RC = NE7CMD_RECAL;
    // The four SENSE INTERRUPTs in a row collect the status that a reset leaves for each of the
    // four possible drives. They must be taken before the next recalibration.
    EXPECT_EQ(m.opcodes(), (std::vector<uint8_t>{
                               NE7CMD_SPECIFY, NE7CMD_SEEK, S, RD,   // first try
                               RD,                                   // seek again: on the cylinder
                               RC, S, RD, RC, S, RD, RC, S, RD,      // three recalibrations
                               S, S, S, S, RC, S, RD}));             // reset, recalibrate, last try
    EXPECT_EQ(m.resets, 2) << "attach, then the fifth failure";
    EXPECT_EQ(hosted::console_text(),
              "fd0a: hard error reading fsbn 0 (st0 40<abnrml> st1 20<bad_crc> st2 0 "
              "cyl 0 head 0 sec 1)\n");
}

TEST_F(fd_fixture, a_transfer_that_succeeds_on_a_retry_is_a_soft_error) {
    bring_up();
    // Two failures are recovered by the third try, yet still logged. The range 0-1 covers the two
    // blocks of the 1024-byte request.
    m.fail_transfers = 2;
    buf& r = io(true, 0, 1024);
    EXPECT_EQ(r.b_error, 0);
    EXPECT_EQ(0, memcmp(data.data(), &m.media[0], 1024));
    EXPECT_EQ(hosted::console_text(), "fd0a: soft error (corrected) reading fsbn 0 of 0-1\n");
}

TEST_F(fd_fixture, options_silence_and_stop_the_retries) {
    bring_up();
    int opts = FDOPT_NORETRY | FDOPT_SILENT;
    ASSERT_EQ(fdioctl(fd_dev(), FDIOCSETOPTS, &opts, FREAD, nullptr), 0);
    // A single failure is enough: with FDOPT_NORETRY the first one ends the request, and
    // FDOPT_SILENT keeps the hard error line off the console.
    m.fail_transfers = 1;
    buf& r = io(true, 0, 512);
    EXPECT_EQ(r.b_error, EIO);
    EXPECT_EQ(transfers().size(), 1u);
    EXPECT_EQ(hosted::console_text(), "");
    EXPECT_EQ(fdclose(fd_dev(), FREAD, 0x2000, nullptr), 0);
    EXPECT_EQ(fd(0)->sc_opts, 0) << "the last close clears the options";
}

TEST_F(fd_fixture, a_dead_controller_times_out_every_wait_and_fails_the_buffer) {
    bring_up();
    m.dead = true;
    buf& r = io(true, 0, 512);
    EXPECT_TRUE(r.b_flags & B_DONE);
    EXPECT_EQ(r.b_error, EIO);
    const std::string& out = hosted::console_text();
    size_t timeouts = 0;
    // The first search wants the full text, the later ones just the start of the line. The st0 of
    // 80 is the model's answer to a SENSE INTERRUPT with no status to collect, as no seek ever
    // completed.
    for (size_t at = out.find("fd0: timeout (st0 80<invld> cyl 0)\n"); at != std::string::npos;
         at = out.find("fd0: timeout", at + 1))
        ++timeouts;
    EXPECT_EQ(timeouts, 6u) << out;        // seek, seek, recal x3, reset
    EXPECT_NE(out.find("fd0a: hard error reading fsbn 0"), std::string::npos);
    EXPECT_EQ(fdc.sc_state, FDC_IDLE);
    EXPECT_TRUE(fdc.sc_drives.empty());
}

TEST_F(fd_fixture, the_motor_stops_five_seconds_after_the_last_request) {
    bring_up();
    io(true, 0, 512);
    EXPECT_TRUE(m.dor & FDO_MOEN(0));
    // Lets the time pass with nothing to wait for, one tick more than the motor's delay.
    run([] { return false; }, 5 * hz + 1);
    EXPECT_FALSE(m.dor & FDO_MOEN(0));
    EXPECT_EQ(fd(0)->sc_flags & FD_MOTOR, 0);
}

TEST_F(fd_fixture, opening_another_format_of_an_open_drive_is_busy) {
    // Not bring_up(), which would already open the drive with type 0.
    attach();
    ASSERT_EQ(fdopen(fd_dev(2), FREAD, 0x2000, nullptr), 0);
    EXPECT_EQ(fdopen(fd_dev(1), FREAD, 0x2000, nullptr), EBUSY);
    EXPECT_EQ(fdopen(fd_dev(2), FREAD, 0x2000, nullptr), 0);
    EXPECT_STREQ(fd(0)->sc_type->name, "1.2MB");
    // Two opens of type 2 are undone by one close, since the kernel calls a driver's close once,
    // at the last close of the device. After that another type may be chosen.
    EXPECT_EQ(fdclose(fd_dev(2), FREAD, 0x2000, nullptr), 0);
    EXPECT_EQ(fdopen(fd_dev(1), FREAD, 0x2000, nullptr), 0);
    EXPECT_EQ(fdopen(dev_make(FD_CHAR_MAJOR, 8), FREAD, 0x2000, nullptr), ENXIO) << "no fd1";
    EXPECT_EQ(fdsize(fd_dev()), -1);
    EXPECT_EQ(fddump(fd_dev(), 0, nullptr, 512), ENXIO);
}

TEST_F(fd_fixture, interleaved_sector_order) {
    struct { int n, interleave; std::vector<uint8_t> want; } cases[] = {
        {9, 2, {1, 6, 2, 7, 3, 8, 4, 9, 5}},
        {9, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {6, 3, {1, 3, 5, 2, 4, 6}},
        {4, 0, {1, 2, 3, 4}},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> got(static_cast<size_t>(c.n));
        // Ids go interleave slots apart, and a taken slot passes its id to the next free one. For
        // 6 and 3: id 1 takes slot 0, id 2 slot 3, id 3 wraps to the taken slot 0 and moves to 1,
        // which in the end gives 1 3 5 2 4 6. An interleave of 0 acts as 1.
        fd_interleave_order(c.n, c.interleave, got.data());
        EXPECT_EQ(got, c.want) << c.n << "/" << c.interleave;
    }
}

TEST_F(fd_fixture, format_parameters_are_checked_and_set) {
    bring_up();
    fdformat_parms fp{};
    ASSERT_EQ(fdioctl(fd_dev(), FDIOCGETFORMAT, &fp, FREAD, nullptr), 0);
    EXPECT_EQ(fp.fdformat_version, FDFORMAT_VERSION);
    EXPECT_EQ(fp.nbps, 512);
    EXPECT_EQ(fp.ncyl, 80);
    EXPECT_EQ(fp.nspt, 18);
    EXPECT_EQ(fp.ntrk, 2);
    EXPECT_EQ(fp.xfer_rate, 512000);
    EXPECT_EQ(fp.fillbyte, 0xf6);
    EXPECT_EQ(fp.gaplen, 0x6c);
    EXPECT_EQ(fdioctl(fd_dev(), FDIOCSETFORMAT, &fp, FREAD, nullptr), EBADF);
    // Each entry spoils a valid set in one respect, so the EINVAL can come from nothing else. 256
    // does not fit the byte that carries it, and 200 cylinders at 2 steps each would need seeks up
    // to nearly 400, past the 255 of a command byte.
    struct { const char* what; void (*bad)(fdformat_parms&); } bad[] = {
        {"version", [](fdformat_parms& f) { f.fdformat_version = 1; }},
        {"bytes per sector", [](fdformat_parms& f) { f.nbps = 500; }},
        {"rate", [](fdformat_parms& f) { f.xfer_rate = 1000; }},
        {"37 sectors", [](fdformat_parms& f) { f.nspt = 37; }},
        {"no sectors", [](fdformat_parms& f) { f.nspt = 0; }},
        {"3 tracks", [](fdformat_parms& f) { f.ntrk = 3; }},
        {"fill byte", [](fdformat_parms& f) { f.fillbyte = 256; }},
        {"interleave", [](fdformat_parms& f) { f.interleave = 256; }},
        {"no cylinders", [](fdformat_parms& f) { f.ncyl = 0; }},
        {"cylinders past a seek byte", [](fdformat_parms& f) { f.ncyl = 200; f.stepspercyl = 2; }},
    };
    for (auto& c : bad) {
        fdformat_parms f = fp;
        c.bad(f);
        EXPECT_EQ(fdioctl(fd_dev(), FDIOCSETFORMAT, &f, FWRITE, nullptr), EINVAL) << c.what;
    }
    EXPECT_EQ(fd(0)->sc_type->size, 2880) << "nothing changed";
    fdformat_parms f = fp;
    // The derived fields follow: 9 sectors x 2 heads is 18 per cylinder, times 40 cylinders is
    // 720. The rate of 256000 becomes the controller's code 2.
    f.nspt = 9;
    f.ncyl = 40;
    f.interleave = 2;
    f.xfer_rate = 256000;
    ASSERT_EQ(fdioctl(fd_dev(), FDIOCSETFORMAT, &f, FWRITE, nullptr), 0);
    EXPECT_EQ(fd(0)->sc_type->seccyl, 18);
    EXPECT_EQ(fd(0)->sc_type->size, 720);
    EXPECT_EQ(fd(0)->sc_type->rate, 2);
    EXPECT_EQ(fd(0)->sc_type->interleave, 2);
    EXPECT_EQ(fd_types[0].size, 2880) << "the table is not touched";
}

TEST_F(fd_fixture, formatting_a_track_lays_down_interleaved_ids) {
    bring_up();
    // Cylinder 3, head 1 is track 7, from sector 126 on. It is zeroed so that a fill byte found
    // there later can only come from the format.
    memset(&m.media[(3 * 2 + 1) * 18 * 512], 0, 18 * 512);
    fdformat_cmd fc{FDFORMAT_VERSION, 1, 3};
    EXPECT_EQ(ioctl_as_process(FDIOCFORMAT_TRACK, &fc), 0) << hosted::console_text();
    auto ops = m.opcodes();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back(), NE7CMD_FORMAT);
    const std::vector<uint8_t>& c = m.commands.back();
    EXPECT_EQ(c, (std::vector<uint8_t>{NE7CMD_FORMAT, 0x04, 2, 18, 0x6c, 0xf6}));
    // Four bytes for each of the 18 sectors: cylinder, head, sector id and size code, where 2
    // means 512 bytes.
    ASSERT_EQ(m.format_ids.size(), 72u);
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(m.format_ids[4 * i], 3);
        EXPECT_EQ(m.format_ids[4 * i + 1], 1);
        EXPECT_EQ(m.format_ids[4 * i + 2], i + 1) << "interleave 1";
        EXPECT_EQ(m.format_ids[4 * i + 3], 2);
    }
    EXPECT_EQ(m.media[(3 * 2 + 1) * 18 * 512 + 100], 0xf6);
    fdformat_cmd badc{FDFORMAT_VERSION, 2, 3};
    // Called without a process: bad arguments must be refused before the driver would sleep.
    EXPECT_EQ(fdioctl(fd_dev(), FDIOCFORMAT_TRACK, &badc, FWRITE, nullptr), EINVAL) << "head";
    badc = {FDFORMAT_VERSION, 0, 80};
    EXPECT_EQ(fdioctl(fd_dev(), FDIOCFORMAT_TRACK, &badc, FWRITE, nullptr), EINVAL) << "cylinder";
    EXPECT_EQ(fdioctl(fd_dev(), FDIOCFORMAT_TRACK, &fc, FREAD, nullptr), EBADF);
}

// The format's wait gives up after 20 s while the controller still works on the request: the
// request is taken back from the controller (and the controller reset) before the header is
// freed, and nothing touches it afterwards.
TEST_F(fd_fixture, a_format_that_times_out_is_taken_back_before_it_is_freed) {
    bring_up();
    m.dead = true;
    fdformat_cmd fc{FDFORMAT_VERSION, 0, 5};
    int resets = m.resets;
    // The limit of 25 s outlasts the 20 s wait, so the ioctl returns by its own time-out.
    EXPECT_EQ(ioctl_as_process(FDIOCFORMAT_TRACK, &fc, 25 * hz), EIO);
    EXPECT_TRUE(fdc.sc_drives.empty());
    EXPECT_EQ(fdc.sc_state, FDC_IDLE);
    EXPECT_EQ(fd(0)->sc_q.first(), nullptr);
    // -1 stands for an unknown head position, since a reset may have cut a seek short.
    EXPECT_EQ(fd(0)->sc_cylin, -1);
    EXPECT_GT(m.resets, resets) << "the controller was reset";
    size_t printed = hosted::console_text().size();
    run([] { return false; }, 30 * hz);    // no timer of the request is left to fire
    EXPECT_EQ(hosted::console_text().size(), printed) << hosted::console_text().substr(printed);
    // The controller serves the next request.
    m.dead = false;
    buf& r = io(true, 40, 512);
    EXPECT_EQ(r.b_error, 0);
    EXPECT_EQ(0, memcmp(data.data(), &m.media[40 * 512], 512));
}

TEST_F(fd_fixture, the_label_ioctls) {
    bring_up();
    disklabel lab;
    // Sector 1 holds the label. It is cleared so that the first call finds no magic number there.
    memset(&m.media[0], 0, 1024);
    EXPECT_EQ(ioctl_as_process(DIOCGDINFO, &lab), EINVAL) << "no label on the disk";
    disklabel on_disk{};
    on_disk.d_magic = on_disk.d_magic2 = DISKMAGIC;
    on_disk.d_secsize = 512;
    on_disk.d_nsectors = 18;
    on_disk.d_ntracks = 2;
    on_disk.d_secpercyl = 36;
    on_disk.d_ncylinders = 80;
    on_disk.d_secperunit = 2880;
    on_disk.d_npartitions = 3;
    on_disk.d_partitions[0] = {2880, 0, 1024, FS_FFS, 8, 16};
    on_disk.d_partitions[2] = {2880, 0, 0, 0, 0, 0};
    // Computed last, over the finished label and while d_checksum itself is still zero. A field
    // changed after this would make the label invalid.
    on_disk.d_checksum = disklabel_checksum(&on_disk);
    memcpy(&m.media[512], &on_disk, sizeof on_disk);
    // The sector was changed behind the driver's back, and the drive was not reopened: the ioctl
    // has to read the disk again to find the label.
    EXPECT_EQ(ioctl_as_process(DIOCGDINFO, &lab), 0) << hosted::console_text();
    EXPECT_EQ(lab.d_secpercyl, 36u);
    EXPECT_EQ(lab.d_partitions[0].p_fstype, FS_FFS);
    int on = 1;
    EXPECT_EQ(fdioctl(fd_dev(), DIOCWLABEL, &on, FREAD, nullptr), EBADF);
    EXPECT_EQ(fdioctl(fd_dev(), DIOCWLABEL, &on, FWRITE, nullptr), 0);
    EXPECT_EQ(fdioctl(fd_dev(), DIOCWDINFO, &lab, FREAD, nullptr), EBADF);
    EXPECT_EQ(fdioctl(fd_dev(), 0x20006400, nullptr, FREAD, nullptr), ENOTTY);
}

// The prompt goes out with the console already polled, so that a key typed as soon as it
// shows is read rather than taken by the keyboard's interrupt handler; polling ends with the
// answer.
TEST_F(fd_fixture, the_mount_root_prompt_waits_for_return) {
    const std::string prompt = "Insert filesystem floppy and press return.\n";
    // Typed ahead of the prompt: the three letters must be skipped and the return accepted.
    hosted::console_type("abc\r");
    fd_mountroot_hook(nullptr);
    EXPECT_EQ(hosted::console_text(), prompt);
    EXPECT_EQ(hosted::console_polled_text(), prompt) << "polled from before the prompt";
    EXPECT_EQ(cn_pollc_count, 0) << "and no longer once answered";
    hosted::console_clear();
    fd_mountroot_hook(nullptr);            // no more characters: the console has none to give
    EXPECT_EQ(hosted::console_text(), prompt);
    EXPECT_EQ(hosted::console_polled_text(), prompt);
    EXPECT_EQ(cn_pollc_count, 0);
}

}  // namespace
}  // namespace fd_test
