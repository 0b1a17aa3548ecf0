// Storage under a hostile target. The first input byte picks the unit:
// - even: a disk on the memory adapter whose identity, capacity, mode pages, block
//   descriptor, answer lengths and the outcomes of its commands (errors, status, sense key
//   and codes, residuals, unit attentions) come from the input. The bus is probed with the
//   disk driver enabled, and the input then opens the unit, reads and writes through the
//   strategy routine at any block and length, asks for the label and the cache flush,
//   closes it, and at the end the unit is detached by force.
// - odd: a CD drive on the memory adapter as an ATAPI channel whose identity, capacity,
//   whole answers (READ CAPACITY, READ TOC, MODE SENSE, sub-channel, DVD structure), mode
//   pages and outcomes come from the input; the input opens it, reads and writes at any
//   block and length, asks for the label, the table of contents (any format, track and
//   length), sub-channel, last session, volume, play, tray and DVD structures, and at the
//   end the ATAPI bus is detached by force.
#include "tests/fuzz/fuzz_support.h"

#include "tests/host/dev/scsipi/cd_fixture.h"
#include "tests/host/dev/scsipi/scsipi_fixture.h"
#include "tests/host/fs/vfs/vfs_fixture.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include "core/disk.h"
#include "core/file.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/sdvar.h"
#include "sys/disklabel.h"
#include "sys/cdio.h"
#include "sys/dkio.h"
#include "sys/scsiio.h"

#include <deque>
#include "sys/errno.h"

using namespace scsipi_test;

namespace {
// Goes with the character device numbers from dev(true) in the open, close and sd ioctl calls
// below; requests to the strategy routines carry the block number instead.
constexpr int FMT_CHR = 0x2000;

// The vnode layer (before the fixture's set-up) and a buffer cache for the label reads
// (after it), each built once per process: each build of the cache makes a new buffer hash
// table.
hosted::vfs_env& vnode_layer() {
    // Allocated and never deleted, so the reference handed out stays valid until the process ends
    // and no destructor runs at exit.
    static hosted::vfs_env* env = new hosted::vfs_env;
    return *env;
}
void buffer_cache() {
    static bool made = false;
    if (!made) vnode_layer().buffers(8, 2);
    made = true;
}

// One outcome of a command, any of the mid-layer's errors with any status and sense.
outcome pick_outcome(FuzzedDataProvider& in, const uint8_t* opcodes, size_t nopcodes) {
    // XERR_NONE is among the picks, so a command can also succeed while carrying an arbitrary
    // status, sense key and residual. The order of the draws here and below is part of the input
    // format: moving or adding one gives a saved input another meaning.
    static const int errors[] = {XERR_NONE, XERR_SENSE, XERR_SHORTSENSE, XERR_DRIVER_ERROR,
                                 XERR_RESOURCE_SHORTAGE, XERR_SELTIMEOUT, XERR_TIMEOUT, XERR_BUSY,
                                 XERR_RESET, XERR_REQUEUE};
    outcome o;
    o.error = errors[in.ConsumeIntegralInRange<size_t>(0, std::size(errors) - 1)];
    o.status = in.ConsumeIntegral<uint8_t>();
    o.key = in.ConsumeIntegral<uint8_t>();
    o.asc = in.ConsumeIntegral<uint8_t>();
    o.ascq = in.ConsumeIntegral<uint8_t>();
    // Half the draws give -1. The others run from -8 to 70000, so the residual can be negative or
    // larger than the transfer it belongs to.
    o.resid = in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange<int>(-8, 70000);
    // An outcome is either tied to one opcode of the caller's table or left at -1. The table must
    // hold at least one entry, because nopcodes - 1 would wrap to a huge index for zero.
    o.opcode = in.ConsumeBool() ? -1 : opcodes[in.ConsumeIntegralInRange<size_t>(0, nopcodes - 1)];
    o.run = in.ConsumeBool();
    return o;
}

// One run against the disk. The fixture supplies the adapter and its units; this class describes
// unit 0, probes it, drives it and checks that nothing is left behind. A fresh object serves each
// input, so members start from their defaults, while the kernel's globals carry over and have to
// be put back by detach and TearDown.
class sd_run final : public scsipi_fixture {
public:
    // Empty, and there to make the class concrete: the entry point calls run directly, with no
    // test runner around it, which is why run calls SetUp and TearDown itself.
    void TestBody() override {}
    void run(FuzzedDataProvider& in);

private:
    void make_unit(FuzzedDataProvider& in);
    outcome pick_outcome(FuzzedDataProvider& in);
    void op(FuzzedDataProvider& in);
    static dev_t dev(bool chr) { return dev_make(chr ? SD_CHAR_MAJOR : SD_BLOCK_MAJOR, sd_minor(0, SD_RAW_PART)); }
    // Null when the driver has no unit table yet, and also when slot 0 is empty, which is the
    // state expected after detach. The count is tested first because cd_devs[0] may not be read
    // while the table has no entries.
    sd_softc* sd() { return sd_cd.cd_ndevs > 0 ? reinterpret_cast<sd_softc*>(sd_cd.cd_devs[0]) : nullptr; }

    // Stays null if the probe finds nothing or does not finish; the detach step tests it before
    // using it.
    scsibus_softc* bus = nullptr;
    // True only between a successful open and the next close. It keeps closes paired with opens,
    // and requests are sent only while it is set.
    bool opened = false;
    // Backs the one request in progress and is refilled by the next, which works only because a
    // request must be finished when sdstrategy returns.
    std::vector<uint8_t> data;
};

outcome sd_run::pick_outcome(FuzzedDataProvider& in) {
    static const uint8_t opcodes[] = {0x00, 0x03, 0x08, 0x0a, 0x12, 0x15, 0x1a, 0x1b, 0x1e, 0x25, 0x28, 0x2a, 0x35, 0x55, 0x5a};
    // The :: is needed: inside the class the plain name finds the member, whose parameter list
    // does not match this call.
    return ::pick_outcome(in, opcodes, std::size(opcodes));
}

void sd_run::make_unit(FuzzedDataProvider& in) {
    static const uint32_t sizes[] = {512, 256, 1024, 2048, 4096, 520, 0, 1};
    mem_unit& u = a.unit(0);
    uint32_t bsize = sizes[in.ConsumeIntegralInRange<size_t>(0, std::size(sizes) - 1)];
    uint32_t blocks = in.ConsumeIntegralInRange<uint32_t>(0, 256);
    // For the three odd sizes the image is built with 512-byte blocks and the claim is changed
    // afterwards. With 10 blocks and a drawn size of 520, the image holds 10 * 512 bytes while the
    // unit reports blocks of 520. Sizes such as 1024 are used for both.
    u.make_disk(blocks, bsize == 0 || bsize == 1 || bsize == 520 ? 512 : bsize);
    if (bsize == 0 || bsize == 1 || bsize == 520) u.block_size = bsize;   // a claim the image does not back
    // About half the draws take any byte as the device type, so the disk driver may not attach at
    // all; sd() is then null and run skips the operations.
    u.device = in.ConsumeBool() ? in.ConsumeIntegral<uint8_t>() : (in.ConsumeBool() ? T_OPTICAL : T_DIRECT);
    u.removable = in.ConsumeBool();
    u.version = in.ConsumeIntegral<uint8_t>();
    u.flags3 = in.ConsumeIntegral<uint8_t>();
    u.inquiry_len = in.ConsumeIntegralInRange<int>(5, 96);
    // No medium in about one case out of eight, so that most inputs get past the first checks. An
    // input that has run out yields the lowest value, 0, and therefore an empty drive.
    u.medium = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    u.write_protect = in.ConsumeBool();
    u.started = in.ConsumeBool();
    u.unit_attention = in.ConsumeIntegralInRange<int>(0, 2);
    u.mode_bdesc_len = in.ConsumeBool() ? 8 : in.ConsumeIntegralInRange<int>(0, 255);
    // The mask applies to the drawn value alone, since & binds tighter than ?:. The result is
    // either -1 or a number that fits in 24 bits: 0x12345678 becomes 0x345678.
    u.mode_blksize = in.ConsumeBool() ? -1 : in.ConsumeIntegral<uint32_t>() & 0xffffff;
    u.mode_reply_limit = in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange<int>(0, 64);
    // Any 32-bit last block, with no regard to the image, which has 256 blocks at most. When the
    // draw is false the unit's own setting stays.
    if (in.ConsumeBool()) u.capacity_last_lba = in.ConsumeIntegral<uint32_t>();
    for (uint8_t page : {uint8_t(4), uint8_t(5), uint8_t(8)})
        if (in.ConsumeBool()) {
            std::vector<uint8_t> p = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
            // Keeps the top two bits from the input and forces the low six to the page code, so
            // that the page is still recognised while the bytes after it, its length included,
            // stay arbitrary. For page 8, a first byte of 0xff becomes 0xc8. An empty page has no
            // first byte to patch and is stored as it is.
            if (p.size() >= 1) p[0] = static_cast<uint8_t>((p[0] & 0xc0) | page);
            u.mode_pages[page] = p;
        }
    // Whole answers, whatever the command asks.
    for (uint8_t opcode : {uint8_t(SCSI_READ_CAPACITY), uint8_t(SCSI_MODE_SENSE_6), uint8_t(SCSI_MODE_SENSE_10), uint8_t(SCSI_INQUIRY)})
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
            u.answers[opcode] = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
    // Up to six outcomes are queued before the probe, so attach itself can meet errors, not just
    // the later reads and writes.
    for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) u.script.push_back(pick_outcome(in));
}

// Performs one step chosen by the input. A step that does not fit the current state, such as a
// read while closed, does nothing, so any sequence of picks is valid.
void sd_run::op(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
        // A failed open leaves the flag false, so a later step may try again and no close is
        // issued for it.
        if (!opened) opened = sdopen(dev(true), FREAD | FWRITE, FMT_CHR, curproc) == 0;
        break;
    case 1:
        if (opened) {
            (void)sdclose(dev(true), FREAD | FWRITE, FMT_CHR, curproc);
            // Cleared whatever sdclose returned; the unit counts as closed from here on and may be
            // opened again.
            opened = false;
        }
        break;
    case 2:
    case 3: {                              // a read or write at any block, of any length
        if (!opened) break;
        bool read = in.ConsumeBool();
        // Half the draws stay between -4 and 600, near the start of the disk and just before it;
        // the rest take any signed 32-bit value, to reach the range and overflow checks.
        daddr_t blkno = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-4, 600) : in.ConsumeIntegral<int32_t>();
        // Either whole multiples of 512 up to 8192, or any length from -1 to 70000, most of which
        // are no multiple of a block.
        int32_t bcount = in.ConsumeBool() ? 512 * in.ConsumeIntegralInRange<int32_t>(0, 16) : in.ConsumeIntegralInRange<int32_t>(-1, 70000);
        // A length of -1 gets an empty vector but still goes to the driver as -1 in b_bcount.
        // Without the clamp the cast would turn it into an enormous allocation.
        data.assign(static_cast<size_t>(bcount > 0 ? bcount : 0), 0xa5);
        buf b{};
        b.b_dev = dev(false);
        b.b_flags = B_BUSY | (read ? static_cast<uint32_t>(B_READ) : 0u);
        b.b_blkno = blkno;
        b.b_bcount = bcount;
        b.b_data = reinterpret_cast<char*>(data.data());
        sdstrategy(&b);
        // More than a status check: b is on the stack and data is refilled by the next request, so
        // a request still queued here would later use memory that is gone.
        if (!(b.b_flags & B_DONE)) fuzz::fault("sd", "a buffer the adapter finished inline is not done");
        break;
    }
    case 4: {
        if (!opened) break;
        disklabel lp;
        (void)sdioctl(dev(true), DIOCGDINFO, &lp, FREAD, curproc);
        break;
    }
    case 5:
        if (opened) {
            int on = 1;
            (void)sdioctl(dev(true), DIOCSCACHE, &on, FREAD | FWRITE, curproc);
        }
        break;
    case 6:                                // the unit goes on answering differently
        for (int n = in.ConsumeIntegralInRange<int>(1, 3); n > 0; --n) a.script(0, 0, pick_outcome(in));
        break;
    }
}

// Builds the machine, probes the unit, performs up to 24 steps, detaches by force and then looks
// for leftovers. The vnode layer has to exist before SetUp and the buffer cache may be built only
// after it.
void sd_run::run(FuzzedDataProvider& in) {
    vnode_layer();
    SetUp();
    disk_init();
    buffer_cache();
    sd_enabled = true;
    fuzz::check_fixture("sd setup");
    make_unit(in);
    a.chan.flags |= CF_NO_SETTLE;
    // If the guarded attach returns false, the steps are skipped, but the detach and the checks
    // after it still run, because they clear the globals for the next input.
    bool alive = fuzz::guarded("sd attach", [&] {
        bus = reinterpret_cast<scsibus_softc*>(config_found(&a.dev, &a.chan, scsiprint));
    });
    if (alive && sd() != nullptr)
        for (int n = 0; n < 24 && in.remaining_bytes() > 0; ++n)
            if (!fuzz::guarded("sd", [&] { op(in); })) break;
    // Closes first if the device is still open, then detaches the units on the channel and after
    // them the bus itself. The force flag means that a refusal by the bus counts as a fault,
    // whatever state the input left it in.
    fuzz::guarded("sd detach", [&] {
        if (opened) (void)sdclose(dev(true), FREAD | FWRITE, FMT_CHR, curproc);
        a.held.clear();
        if (bus != nullptr) {
            (void)scsipi_target_detach(&a.chan, -1, -1, DETACH_FORCE);
            if (config_detach(reinterpret_cast<device*>(bus), DETACH_FORCE) != 0)
                fuzz::fault("sd", "the bus refused a forced detach");
        }
    });
    // The table may outlive the unit, so an existing table is fine as long as slot 0 is null.
    if (sd_cd.cd_ndevs > 0 && sd_cd.cd_devs[0] != nullptr) fuzz::fault("sd", "the disk is still there after detach");
    if (disk_find("sd0") != nullptr) fuzz::fault("sd", "the disk is still listed after detach");
    TearDown();
    hosted::console_clear();
    fuzz::check_fixture("sd");
    // Looked at after TearDown, when the fixture's own devices should be gone as well, so the list
    // must be completely empty.
    if (device_list.first != nullptr) fuzz::fault("sd", std::string("a device left after detach: ") + device_list.first->dev_name);
    // A count that climbs from one run to the next points to memory that a run does not give back.
    if (getenv("MIRAST_FUZZ_KMEM") != nullptr) fprintf(stderr, "kmem pages %d\n", hosted::kmem_pages_outstanding());
}

// ---- A hostile CD drive on an ATAPI channel.

constexpr uint32_t UBASE = 0x20000000, USIZE = 0x3000;

// The counterpart of sd_run for the CD drive. Requests here may stay queued across steps until the
// clock moves or the drive is detached, so their buffers are kept, and completion is checked once
// at the end instead of after each request.
class cd_run final : public atapi_fixture {
public:
    void TestBody() override {}
    void run(FuzzedDataProvider& in);

private:
    void make_unit(FuzzedDataProvider& in);
    outcome pick_outcome(FuzzedDataProvider& in) {
        static const uint8_t opcodes[] = {0x00, 0x03, 0x12, 0x1b, 0x1e, 0x25, 0x28, 0x2a, 0x42, 0x43, 0x45,
                                          0x47, 0x4b, 0x51, 0x55, 0x5a, 0xa5, 0xad, 0xbe};
        return ::pick_outcome(in, opcodes, std::size(opcodes));
    }
    void op(FuzzedDataProvider& in);
    void ioctl(FuzzedDataProvider& in);
    static dev_t dev(bool chr, uint32_t part) { return dev_make(chr ? CD_CHAR_MAJOR : CD_BLOCK_MAJOR, cd_minor(0, part)); }
    cd_softc* cd() { return cd_cd.cd_ndevs > 0 ? reinterpret_cast<cd_softc*>(cd_cd.cd_devs[0]) : nullptr; }
    mem_unit& unit() { return a.unit(0, 0); }
    // Up to 16 bytes more than the user window holds, so a transfer starting at UBASE can run off
    // its end: USIZE is 0x3000 and the largest length 0x3010.
    uint32_t user_len(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<uint32_t>(0, USIZE + 16); }

    bool opened = false;
    // The partition of the latest open attempt; close, ioctl and the strategy calls build their
    // device number from it, so they address what was opened.
    uint32_t part = CD_RAW_PART;
    // Buffers handed to the strategy routine: one left queued is ended at detach, so they
    // live to the end of the run.
    std::deque<std::vector<uint8_t>> data;
    // A deque does not move its elements when one is added at the back, so pointers the driver
    // holds to earlier buffers stay valid. A vector would move them as it grows.
    std::deque<buf> bufs;
};

void cd_run::make_unit(FuzzedDataProvider& in) {
    static const uint32_t sizes[] = {2048, 512, 2352, 4096, 1024, 0, 1, 2056};
    mem_unit& u = unit();
    uint32_t bsize = sizes[in.ConsumeIntegralInRange<size_t>(0, std::size(sizes) - 1)];
    uint32_t blocks = in.ConsumeIntegralInRange<uint32_t>(0, 64);
    // True for the sizes the image is really built with. A drawn 2352 gives an image of 2048-byte
    // blocks on a unit that claims 2352.
    bool backed = bsize == 2048 || bsize == 512 || bsize == 1024 || bsize == 4096;
    u.make_disk(blocks, backed ? bsize : 2048);
    if (!backed) u.block_size = bsize;     // a claim the image does not back
    u.device = in.ConsumeBool() ? in.ConsumeIntegral<uint8_t>() : T_CDROM;
    u.removable = in.ConsumeIntegralInRange<int>(0, 3) != 0;
    // The channel's own identity data is drawn apart from the unit's device and removable fields,
    // so the two can contradict each other.
    drive_inq.type = in.ConsumeIntegralInRange<int>(0, 3) != 0 ? T_CDROM : in.ConsumeIntegral<uint8_t>();
    drive_inq.removable = in.ConsumeIntegralInRange<int>(0, 3) != 0;
    u.version = in.ConsumeIntegral<uint8_t>();
    u.inquiry_len = in.ConsumeIntegralInRange<int>(5, 96);
    u.medium = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    u.write_protect = in.ConsumeBool();
    u.started = in.ConsumeBool();
    u.unit_attention = in.ConsumeIntegralInRange<int>(0, 2);
    u.mode_bdesc_len = in.ConsumeBool() ? 8 : in.ConsumeIntegralInRange<int>(0, 255);
    u.mode_blksize = in.ConsumeBool() ? -1 : in.ConsumeIntegral<uint32_t>() & 0xffffff;
    u.mode_reply_limit = in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange<int>(0, 64);
    if (in.ConsumeBool()) u.capacity_last_lba = in.ConsumeIntegral<uint32_t>();
    // The audio page and the capabilities page.
    for (uint8_t page : {uint8_t(0x0e), uint8_t(0x2a)})
        if (in.ConsumeBool()) {
            std::vector<uint8_t> p = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
            // The same patch as for the disk's pages: for page 0x2a a first byte of 0x95 becomes
            // 0xaa.
            if (p.size() >= 1) p[0] = static_cast<uint8_t>((p[0] & 0xc0) | page);
            u.mode_pages[page] = p;
        }
    // Whole answers, whatever the command asks: capacity, mode sense, the table of contents,
    // sub-channel, DVD structure, the drive's identity.
    for (uint8_t opcode : {uint8_t(SCSI_READ_CAPACITY), uint8_t(SCSI_MODE_SENSE_10), uint8_t(SCSI_MODE_SENSE_6),
                           uint8_t(SCSI_READ_TOC), uint8_t(0x42), uint8_t(0xad), uint8_t(SCSI_INQUIRY)})
        if (in.ConsumeIntegralInRange<int>(0, 2) == 0)
            u.answers[opcode] = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
    for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) u.script.push_back(pick_outcome(in));
}

// Sends one control request. Results are dropped, since refusing a malformed request is a proper
// answer.
void cd_run::ioctl(FuzzedDataProvider& in) {
    dev_t d = dev(true, part);
    // Drawn afresh for each request, so it may differ from the mode the device was opened with.
    int flag = FREAD | (in.ConsumeBool() ? FWRITE : 0);
    auto call = [&](uint32_t cmd, void* arg) { (void)cdioctl(d, cmd, arg, flag, curproc); };
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0: {
        disklabel lp;
        call(DIOCGDINFO, &lp);
        break;
    }
    case 1: {
        ioc_toc_header h{};
        call(CDIOREADTOCHEADER, &h);
        break;
    }
    case 2: {
        ioc_read_toc_entry te{};
        te.address_format = in.ConsumeIntegralInRange<uint8_t>(0, 3);
        te.starting_track = in.ConsumeIntegral<uint8_t>();
        // One arm gives any 16-bit length up to 65535, far beyond the user window; the other stays
        // within 16 bytes of its size, where the edge is.
        te.data_len = static_cast<uint16_t>(in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() : user_len(in));
        // An address in the simulated user memory, not a host pointer. Nothing here may
        // dereference it; the driver has to go through its user-copy routines.
        te.data = reinterpret_cast<cd_toc_entry*>(static_cast<uintptr_t>(UBASE));
        call(CDIOREADTOCENTRIES, &te);
        break;
    }
    case 3: {
        ioc_read_subchannel rs{};
        rs.address_format = in.ConsumeIntegralInRange<uint8_t>(0, 3);
        rs.data_format = in.ConsumeIntegralInRange<uint8_t>(0, 4);
        rs.track = in.ConsumeIntegral<uint8_t>();
        rs.data_len = static_cast<uint16_t>(in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() : user_len(in));
        rs.data = reinterpret_cast<void*>(static_cast<uintptr_t>(UBASE));
        call(CDIOCREADSUBCHANNEL, &rs);
        break;
    }
    case 4: {
        int arg = in.ConsumeIntegral<int>();
        call(CDIOREADMSADDR, &arg);
        break;
    }
    case 5: {
        // Braced initialisers are evaluated left to right, so a given input fills the same fields
        // with any compiler. Passing the draws as function arguments would not guarantee that.
        ioc_play_track t{in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
                         in.ConsumeIntegral<uint8_t>()};
        call(CDIOCPLAYTRACKS, &t);
        break;
    }
    case 6: {
        ioc_play_blocks b{in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>()};
        call(CDIOCPLAYBLOCKS, &b);
        break;
    }
    case 7: {
        ioc_play_msf m{};
        for (uint8_t* f : {&m.start_m, &m.start_s, &m.start_f, &m.end_m, &m.end_s, &m.end_f}) *f = in.ConsumeIntegral<uint8_t>();
        call(CDIOCPLAYMSF, &m);
        break;
    }
    case 8: {
        ioc_vol v{};
        call(CDIOCGETVOL, &v);
        break;
    }
    case 9: {
        ioc_vol v{{in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
                   in.ConsumeIntegral<uint8_t>()}};
        call(CDIOCSETVOL, &v);
        break;
    }
    case 10: {
        ioc_patch pt{{in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
                      in.ConsumeIntegral<uint8_t>()}};
        call(CDIOCSETPATCH, &pt);
        break;
    }
    case 11: {
        // Requests that are sent without an argument, hence the null pointer in the call below.
        static const uint32_t plain[] = {CDIOCSETMONO, CDIOCSETSTEREO, CDIOCSETMUTE, CDIOCSETLEFT, CDIOCSETRIGHT,
                                         CDIOCRESUME, CDIOCEJECT, CDIOCALLOW};
        call(plain[in.ConsumeIntegralInRange<size_t>(0, std::size(plain) - 1)], nullptr);
        break;
    }
    case 12: {
        int on = in.ConsumeIntegral<int>();
        call(in.ConsumeBool() ? DIOCEJECT : DIOCLOCK, &on);
        break;
    }
    case 13: {
        ioc_load_unload l{in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()};
        call(CDIOCLOADUNLOAD, &l);
        break;
    }
    case 14: {
        // Zeroed first; only the type and the layer number come from the input, so the other
        // fields reach the driver as zero.
        auto* s = new dvd_struct{};
        s->type = in.ConsumeIntegralInRange<uint8_t>(0, 6);
        s->physical.layer_num = in.ConsumeIntegral<uint8_t>();
        call(DVD_READ_STRUCT, s);
        delete s;
        break;
    }
    case 15: {                             // a pass-through command of the user's
        scsireq r{};
        // Fewer bytes than asked for come back when the input runs short, so cmdlen is taken from
        // the vector and not from the drawn length. The limit of 12 is also what bounds the copy
        // into r.cmd.
        std::vector<uint8_t> cdb = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 12));
        memcpy(r.cmd, cdb.data(), cdb.size());
        r.cmdlen = static_cast<uint8_t>(cdb.size());
        r.flags = in.ConsumeBool() ? SCCMD_READ : 0;
        r.datalen = user_len(in);
        r.databuf = UBASE;
        r.senselen = in.ConsumeIntegralInRange<uint8_t>(0, 255);
        r.timeout = 1000;
        call(SCIOCCOMMAND, &r);
        break;
    }
    }
}

// As for the disk, a step that does not fit the state does nothing. Transfers and control requests
// own two picks each, which makes them twice as likely as the other steps.
void cd_run::op(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        if (!opened) {
            // Changed only while closed, so an open device keeps its partition. Numbers up to 15
            // include partitions the label may not have.
            part = in.ConsumeBool() ? CD_RAW_PART : in.ConsumeIntegralInRange<uint32_t>(0, 15);
            opened = cdopen(dev(true, part), FREAD | (in.ConsumeBool() ? FWRITE : 0), FMT_CHR, curproc) == 0;
        }
        break;
    case 1:
        if (opened) {
            (void)cdclose(dev(true, part), FREAD, FMT_CHR, curproc);
            opened = false;
        }
        break;
    case 2:
    case 3: {                              // a read or write at any block, of any length
        if (!opened || bufs.size() >= 32) break;
        bool read = in.ConsumeIntegralInRange<int>(0, 3) != 0;
        daddr_t blkno = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-4, 300) : in.ConsumeIntegral<int32_t>();
        int32_t bcount = in.ConsumeBool() ? 2048 * in.ConsumeIntegralInRange<int32_t>(0, 8) : in.ConsumeIntegralInRange<int32_t>(-1, 70000);
        data.emplace_back(static_cast<size_t>(bcount > 0 ? bcount : 0), 0xa5);
        // Value-initialised, so the fields not set below are zero, as with the disk's local buf.
        buf& b = bufs.emplace_back();
        b.b_dev = dev(false, part);
        b.b_flags = B_BUSY | (read ? static_cast<uint32_t>(B_READ) : 0u);
        b.b_blkno = blkno;
        b.b_bcount = bcount;
        b.b_data = reinterpret_cast<char*>(data.back().data());
        // No completion check here: the request may wait for a retry or a time-out, which only a
        // later clock step delivers.
        cdstrategy(&b);
        break;
    }
    case 4:
    case 5:
        if (opened) ioctl(in);
        break;
    case 6:                                // the drive goes on answering differently
        for (int n = in.ConsumeIntegralInRange<int>(1, 3); n > 0; --n) a.script(0, 0, pick_outcome(in));
        // The medium comes or goes with no unit attention implied; that is a separate draw, so the
        // driver may get no notice of the change.
        if (in.ConsumeBool()) unit().medium = !unit().medium;
        if (in.ConsumeBool()) unit().unit_attention = 1;
        break;
    case 7:                                // time passes: retries and time-outs
        hosted::clock_tick(in.ConsumeIntegralInRange<int>(1, 2 * hz));
        break;
    }
}

// Follows the order of sd_run::run, with user memory and a calling process added for the requests
// that carry user addresses.
void cd_run::run(FuzzedDataProvider& in) {
    vnode_layer();
    SetUp();
    disk_init();
    buffer_cache();
    hosted::user_memory_reset(UBASE, USIZE);
    hosted::set_main_pid(1);               // the calling process, which raw transfers hold
    // The table is global and outlives the run, so the row is set again before each probe.
    config_table[ROW_CD].cf_fstate = FSTATE_STAR;
    fuzz::check_fixture("cd setup");
    make_unit(in);
    a.chan.flags |= CF_NO_SETTLE;
    device* bus = nullptr;
    bool alive = fuzz::guarded("cd attach", [&] { bus = config_found(&a.dev, &a.chan, atapiprint); });
    if (alive && cd() != nullptr)
        for (int n = 0; n < 24 && in.remaining_bytes() > 0; ++n)
            if (!fuzz::guarded("cd", [&] { op(in); })) break;
    fuzz::guarded("cd detach", [&] {
        if (opened && cd() != nullptr) (void)cdclose(dev(true, part), FREAD, FMT_CHR, curproc);
        // Three seconds of ticks let pending retries and time-outs run while the drive still
        // exists, before the forced detach ends what remains.
        hosted::clock_tick(3 * hz);
        a.held.clear();
        if (bus != nullptr && config_detach(bus, DETACH_FORCE) != 0) fuzz::fault("cd", "the bus refused a forced detach");
    });
    // Whatever was still queued must have been ended by the detach; a buffer without B_DONE would
    // leave its waiter asleep for good.
    for (buf& b : bufs)
        if (bus != nullptr && !(b.b_flags & B_DONE)) fuzz::fault("cd", "a buffer is not done after detach");
    if (cd_cd.cd_ndevs > 0 && cd_cd.cd_devs[0] != nullptr) fuzz::fault("cd", "the drive is still there after detach");
    if (disk_find("cd0") != nullptr) fuzz::fault("cd", "the drive is still listed after detach");
    TearDown();
    hosted::console_clear();
    fuzz::check_fixture("cd");
    if (device_list.first != nullptr) fuzz::fault("cd", std::string("a device left after detach: ") + device_list.first->dev_name);
}

}  // namespace

// The lowest bit of the first byte picks the class and the remaining bytes feed it: 0x03 runs the
// CD drive, 0x10 the disk. A single byte is enough, since draws from an exhausted input return
// their lowest value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_machine();
    // Has to come before the provider is built: size - 1 would wrap around for an empty input, and
    // data[0] would not exist.
    if (size == 0) return 0;
    FuzzedDataProvider in(data + 1, size - 1);
    if (data[0] & 1) {
        auto r = std::make_unique<cd_run>();
        r->run(in);
    } else {
        auto r = std::make_unique<sd_run>();
        r->run(in);
    }
    return 0;
}
