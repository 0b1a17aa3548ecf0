// Storage under a hostile target: a disk on the memory adapter whose identity, capacity,
// mode pages, block descriptor, answer lengths and the outcomes of its commands (errors,
// status, sense key and codes, residuals, unit attentions) come from the input. The bus is
// probed with the disk driver enabled, and the input then opens the unit, reads and writes
// through the strategy routine at any block and length, asks for the label and the cache
// flush, closes it, and at the end the unit is detached by force.
#include "tests/fuzz/fuzz_support.h"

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
#include "sys/dkio.h"
#include "sys/errno.h"

using namespace scsipi_test;

namespace {
constexpr int FMT_CHR = 0x2000;

class sd_run final : public scsipi_fixture {
public:
    void TestBody() override {}
    void run(FuzzedDataProvider& in);

private:
    void make_unit(FuzzedDataProvider& in);
    outcome pick_outcome(FuzzedDataProvider& in);
    void op(FuzzedDataProvider& in);
    static dev_t dev(bool chr) { return dev_make(chr ? SD_CHAR_MAJOR : SD_BLOCK_MAJOR, sd_minor(0, SD_RAW_PART)); }
    sd_softc* sd() { return sd_cd.cd_ndevs > 0 ? reinterpret_cast<sd_softc*>(sd_cd.cd_devs[0]) : nullptr; }

    scsibus_softc* bus = nullptr;
    bool opened = false;
    std::vector<uint8_t> data;
};

outcome sd_run::pick_outcome(FuzzedDataProvider& in) {
    static const int errors[] = {XERR_NONE, XERR_SENSE, XERR_SHORTSENSE, XERR_DRIVER_ERROR,
                                 XERR_RESOURCE_SHORTAGE, XERR_SELTIMEOUT, XERR_TIMEOUT, XERR_BUSY,
                                 XERR_RESET, XERR_REQUEUE};
    static const uint8_t opcodes[] = {0x00, 0x03, 0x08, 0x0a, 0x12, 0x15, 0x1a, 0x1b, 0x1e, 0x25, 0x28, 0x2a, 0x35, 0x55, 0x5a};
    outcome o;
    o.error = errors[in.ConsumeIntegralInRange<size_t>(0, std::size(errors) - 1)];
    o.status = in.ConsumeIntegral<uint8_t>();
    o.key = in.ConsumeIntegral<uint8_t>();
    o.asc = in.ConsumeIntegral<uint8_t>();
    o.ascq = in.ConsumeIntegral<uint8_t>();
    o.resid = in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange<int>(-8, 70000);
    o.opcode = in.ConsumeBool() ? -1 : opcodes[in.ConsumeIntegralInRange<size_t>(0, std::size(opcodes) - 1)];
    o.run = in.ConsumeBool();
    return o;
}

void sd_run::make_unit(FuzzedDataProvider& in) {
    static const uint32_t sizes[] = {512, 256, 1024, 2048, 4096, 520, 0, 1};
    mem_unit& u = a.unit(0);
    uint32_t bsize = sizes[in.ConsumeIntegralInRange<size_t>(0, std::size(sizes) - 1)];
    uint32_t blocks = in.ConsumeIntegralInRange<uint32_t>(0, 256);
    u.make_disk(blocks, bsize == 0 || bsize == 1 || bsize == 520 ? 512 : bsize);
    if (bsize == 0 || bsize == 1 || bsize == 520) u.block_size = bsize;   // a claim the image does not back
    u.device = in.ConsumeBool() ? in.ConsumeIntegral<uint8_t>() : (in.ConsumeBool() ? T_OPTICAL : T_DIRECT);
    u.removable = in.ConsumeBool();
    u.version = in.ConsumeIntegral<uint8_t>();
    u.flags3 = in.ConsumeIntegral<uint8_t>();
    u.inquiry_len = in.ConsumeIntegralInRange<int>(5, 96);
    u.medium = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    u.write_protect = in.ConsumeBool();
    u.started = in.ConsumeBool();
    u.unit_attention = in.ConsumeIntegralInRange<int>(0, 2);
    u.mode_bdesc_len = in.ConsumeBool() ? 8 : in.ConsumeIntegralInRange<int>(0, 255);
    u.mode_blksize = in.ConsumeBool() ? -1 : in.ConsumeIntegral<uint32_t>() & 0xffffff;
    u.mode_reply_limit = in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange<int>(0, 64);
    if (in.ConsumeBool()) u.capacity_last_lba = in.ConsumeIntegral<uint32_t>();
    for (uint8_t page : {uint8_t(4), uint8_t(5), uint8_t(8)})
        if (in.ConsumeBool()) {
            std::vector<uint8_t> p = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
            if (p.size() >= 1) p[0] = static_cast<uint8_t>((p[0] & 0xc0) | page);
            u.mode_pages[page] = p;
        }
    // Whole answers, whatever the command asks.
    for (uint8_t opcode : {uint8_t(SCSI_READ_CAPACITY), uint8_t(SCSI_MODE_SENSE_6), uint8_t(SCSI_MODE_SENSE_10), uint8_t(SCSI_INQUIRY)})
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
            u.answers[opcode] = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
    for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) u.script.push_back(pick_outcome(in));
}

void sd_run::op(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
        if (!opened) opened = sdopen(dev(true), FREAD | FWRITE, FMT_CHR, curproc) == 0;
        break;
    case 1:
        if (opened) {
            (void)sdclose(dev(true), FREAD | FWRITE, FMT_CHR, curproc);
            opened = false;
        }
        break;
    case 2:
    case 3: {                              // a read or write at any block, of any length
        if (!opened) break;
        bool read = in.ConsumeBool();
        daddr_t blkno = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-4, 600) : in.ConsumeIntegral<int32_t>();
        int32_t bcount = in.ConsumeBool() ? 512 * in.ConsumeIntegralInRange<int32_t>(0, 16) : in.ConsumeIntegralInRange<int32_t>(-1, 70000);
        data.assign(static_cast<size_t>(bcount > 0 ? bcount : 0), 0xa5);
        buf b{};
        b.b_dev = dev(false);
        b.b_flags = B_BUSY | (read ? static_cast<uint32_t>(B_READ) : 0u);
        b.b_blkno = blkno;
        b.b_bcount = bcount;
        b.b_data = reinterpret_cast<char*>(data.data());
        sdstrategy(&b);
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

void sd_run::run(FuzzedDataProvider& in) {
    // The vnode layer and a buffer cache for the label reads, built once.
    static hosted::vfs_env* env = new hosted::vfs_env;
    static bool buffers_made = false;
    SetUp();
    disk_init();
    if (!buffers_made) env->buffers(8, 2);   // once: each call makes a new buffer hash table
    buffers_made = true;
    sd_enabled = true;
    fuzz::check_fixture("sd setup");
    make_unit(in);
    a.chan.flags |= CF_NO_SETTLE;
    bool alive = fuzz::guarded("sd attach", [&] {
        bus = reinterpret_cast<scsibus_softc*>(config_found(&a.dev, &a.chan, scsiprint));
    });
    if (alive && sd() != nullptr)
        for (int n = 0; n < 24 && in.remaining_bytes() > 0; ++n)
            if (!fuzz::guarded("sd", [&] { op(in); })) break;
    fuzz::guarded("sd detach", [&] {
        if (opened) (void)sdclose(dev(true), FREAD | FWRITE, FMT_CHR, curproc);
        a.held.clear();
        if (bus != nullptr) {
            (void)scsipi_target_detach(&a.chan, -1, -1, DETACH_FORCE);
            if (config_detach(reinterpret_cast<device*>(bus), DETACH_FORCE) != 0)
                fuzz::fault("sd", "the bus refused a forced detach");
        }
    });
    if (sd_cd.cd_ndevs > 0 && sd_cd.cd_devs[0] != nullptr) fuzz::fault("sd", "the disk is still there after detach");
    if (disk_find("sd0") != nullptr) fuzz::fault("sd", "the disk is still listed after detach");
    TearDown();
    hosted::console_clear();
    fuzz::check_fixture("sd");
    if (device_list.first != nullptr) fuzz::fault("sd", std::string("a device left after detach: ") + device_list.first->dev_name);
    if (getenv("MIRAST_FUZZ_KMEM") != nullptr) fprintf(stderr, "kmem pages %d\n", hosted::kmem_pages_outstanding());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_machine();
    FuzzedDataProvider in(data, size);
    auto r = std::make_unique<sd_run>();
    r->run(in);
    return 0;
}
