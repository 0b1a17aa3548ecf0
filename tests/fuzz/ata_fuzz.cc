// The ATA controller under a hostile drive. The first input byte picks the drive:
// - even: an ATA disk (and whatever sits at drive 1) on the task-file model, its IDENTIFY
//   words, the outcome of each command (status, error, lost interrupts, a drive that stays
//   busy, errors before the data phase), busy reads after reset and every read of the
//   channel's registers (status, error, count, the data port) from the input; the input
//   then opens the disk, reads and writes at any block and length, polled or by interrupt,
//   asks for the label and sends pass-through commands, lets time pass and delivers
//   interrupts the drive did not raise; at the end the disk is detached by force.
// - odd: an ATAPI drive on the packet model, its IDENTIFY words, the byte counts of its
//   data phases, phases none of the protocol's, endings with errors, sense, late seek
//   complete and every register read (status, interrupt reason, byte count, data) from the
//   input; the input sends commands polled and by interrupt in any direction and length,
//   with the bus master taking or refusing transfers; at the end the bus is detached.
// A wait of the controller that outlasts 300 s of guest time (the delays it asked for, which
// cost no real time here) is a fault, as is a call the channel never ends.
#include "tests/fuzz/fuzz_support.h"

#include "tests/host/dev/ata/ata_model.h"
#include "tests/host/dev/ata/atapi_model.h"
#include "tests/host/dev/ata/wdc_wiring.h"
#include "tests/host/fs/vfs/vfs_fixture.h"
#include "tests/host/support/fibers.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/disk.h"
#include "core/file.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/subr_autoconf.h"
#include "dev/ata/atareg.h"
#include "dev/ata/wdcvar.h"
#include "dev/ata/wdvar.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "sys/ataio.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"

#include <deque>

extern "C" {
uint32_t boot_flags;
}

namespace {
uint64_t guest_us;                         // the delays asked for
}  // namespace
extern "C" void __wrap__Z5delayj(uint32_t usec) { guest_us += usec; }

namespace {
// A unit driver for ATAPI drives that only records its unit: the commands come from here.
int pdrive_match(device*, cfdata*, void*) { return 1; }
void pdrive_attach(device*, device* self, void* aux) {
    static_cast<scsipibus_attach_args*>(aux)->sa_periph->dev = self;
    printf("\n");
}
int pdrive_detach(device*, int) { return 0; }
const cfattach pdrive_ca = {sizeof(device), pdrive_match, pdrive_attach, pdrive_detach, nullptr};
cfdriver pdrive_cd = {nullptr, "pdrive", DV_DISK, 0};
cfdriver fake_wdc_cd = {nullptr, "wdc", DV_DULL, 0};
const cfattach fake_wdc_ca = {sizeof(wdc_softc), nullptr, nullptr, nullptr, nullptr};
constexpr int16_t no_parents[] = {-1};
constexpr int16_t at_wdc[] = {0, -1};
constexpr int16_t at_atapibus[] = {2, -1};
constexpr int any_locators[] = {LOC_ANY, LOC_ANY};
constexpr const char* const ata_locnames[] = {"channel", "drive", nullptr};
constexpr const char* const drive_locnames[] = {"drive", nullptr};
}  // namespace

cfdata config_table[] = {
    {&fake_wdc_ca, &fake_wdc_cd, 0, FSTATE_FOUND, any_locators, 0, no_parents, ata_locnames},
    {&wd_ca, &wd_cd, 0, FSTATE_STAR, any_locators, 0, at_wdc, ata_locnames},
    {&atapibus_ca, &atapibus_cd, 0, FSTATE_STAR, any_locators, 0, at_wdc, ata_locnames},
    {&pdrive_ca, &pdrive_cd, 0, FSTATE_STAR, any_locators, 0, at_atapibus, drive_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {-1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace {
using namespace ata_test;

constexpr int FMT_CHR = 0x2000;
constexpr uint32_t UBASE = 0x10000000, USIZE = 0x10000;
// The longest the controller may wait in one step, in the model's clock.
constexpr double wait_bound_seconds = 300;

// The register answers of the channel's ports only (the timer stays the model's): each
// read takes one byte saying whether the model's answer stands, is replaced by the input's
// word, or has the input's bits flipped.
class register_answers {
public:
    register_answers(FuzzedDataProvider& in, uint16_t base, uint16_t ctl) {
        hosted::port_read_filter = [&in, base, ctl](uint16_t port, int, uint32_t v) -> uint32_t {
            if (!((port >= base && port < base + 8) || port == ctl)) return v;
            uint8_t mode = in.ConsumeIntegral<uint8_t>();
            if (mode < 176) return v;
            if (mode < 232) return in.ConsumeIntegral<uint32_t>();
            return v ^ in.ConsumeIntegral<uint32_t>();
        };
    }
    ~register_answers() { hosted::port_read_filter = nullptr; }
    register_answers(const register_answers&) = delete;
    register_answers& operator=(const register_answers&) = delete;
};

// Some IDENTIFY words replaced by the input's.
void mangle_identify(FuzzedDataProvider& in, uint16_t* words) {
    static const uint8_t interesting[] = {0, 1, 3, 6, 47, 49, 53, 59, 60, 61, 62, 63, 64, 80, 82, 83, 84, 85, 86,
                                          87, 88, 93, 100, 101, 102, 103, 106, 117, 118, 255};
    for (int n = in.ConsumeIntegralInRange<int>(0, 8); n > 0; --n) {
        size_t w = in.ConsumeBool() ? interesting[in.ConsumeIntegralInRange<size_t>(0, std::size(interesting) - 1)]
                                    : in.ConsumeIntegralInRange<size_t>(0, 255);
        words[w] = in.ConsumeIntegral<uint16_t>();
    }
}

// What the two kinds of run share: the machine, the channel, the clock check.
struct channel_run {
    hosted::vfs_env* env = nullptr;
    wdc_softc wdc{};
    wdc_channel ch{};
    channel_queue q{};
    wdc_channel* chans[2] = {nullptr, nullptr};
    std::deque<std::vector<uint8_t>> data;
    std::deque<buf> bufs;
    std::vector<hosted::fiber_id> fibers;  // the calls made in process context

    // Runs fn as a process (it may sleep on the drive); it goes as far as it can now.
    void in_process(std::function<void()> fn) {
        fibers.push_back(hosted::fiber_spawn(20, std::move(fn)));
        settle();
    }
    // Runs what can run; a panic in a process is a fault as anywhere else.
    void settle() {
        hosted::fibers_run();
        for (hosted::fiber_id f : fibers)
            if (std::string p = hosted::fiber_panic(f); !p.empty()) fuzz::fault("process", "panic: " + p);
    }
    // Every process call and every transfer ended.
    bool quiet() const {
        for (hosted::fiber_id f : fibers)
            if (hosted::fiber_state_of(f) != hosted::fiber_state::done) return false;
        for (const buf& b : bufs)
            if (!(b.b_flags & B_DONE)) return false;
        return true;
    }
    // Every process call ended (the drive answering by itself and the time-outs passed).
    void all_ended(const char* what) {
        for (hosted::fiber_id f : fibers)
            if (hosted::fiber_state_of(f) != hosted::fiber_state::done)
                fuzz::fault(what, "a call never ended, waiting on \"" + hosted::fiber_wmesg(f) + "\"");
    }

    void machine() {
        static hosted::vfs_env* shared = new hosted::vfs_env;
        static bool buffers_made = false;
        env = shared;
        if (kmem_map == nullptr) kmem_map_init();
        hosted::ports_reset();
        hosted::console_clear();
        hosted::intr_reset(0);
        hosted::clock_start();
        hosted::sched_reset();
        disk_init();
        if (!buffers_made) env->buffers(8, 2);   // once: each call makes a new buffer hash table
        buffers_made = true;
        cold = 1;
        wdc_xfer_pool_init();
        for (cfdriver* cd : {&wd_cd, &atapibus_cd, &pdrive_cd}) {
            cd->cd_devs = nullptr;
            cd->cd_ndevs = 0;
        }
        config_table[1].cf_unit = 0;
        hosted::user_memory_reset(UBASE, USIZE);
        hosted::set_main_pid(1);
    }
    // Runs fn and checks that the controller's waits in it stayed within their bounds.
    // `commands` names what the drive was sent, for the report.
    template <class Clock, class Commands>
    bool step(const char* what, Clock seconds, Commands commands, const std::function<void()>& fn, int steps = 1) {
        double before = seconds();
        bool ok = fuzz::guarded(what, fn);
        if (seconds() - before > wait_bound_seconds * steps)
            fuzz::fault(what, "the controller waited " + std::to_string(seconds() - before) + " s; commands:" + commands());
        return ok;
    }
    // Whatever the probe found (lying registers may show either kind of drive), detached.
    void detach_all() {
        for (int i = 0; i < wd_cd.cd_ndevs; ++i)
            if (auto* d = reinterpret_cast<device*>(wd_cd.cd_devs[i]))
                if (config_detach(d, DETACH_FORCE) != 0) fuzz::fault("detach", "a disk refused a forced detach");
        if (ch.atapibus != nullptr && config_detach(ch.atapibus, DETACH_FORCE) != 0)
            fuzz::fault("detach", "the bus refused a forced detach");
    }
    void teardown() {
        callout_stop(&ch.ch_callout);
        hosted::sched_reset();
        cold = 1;
        hosted::intr_reset(0xffffffffu);
        hosted::console_clear();
    }
};

// ---- An ATA disk.

struct ata_run : channel_run {
    channel_model m;
    bool opened = false, opening = false;

    double seconds() const { return static_cast<double>(guest_us) / 1e6; }
    wd_softc* wd() { return wd_cd.cd_ndevs > 0 ? reinterpret_cast<wd_softc*>(wd_cd.cd_devs[0]) : nullptr; }
    static dev_t dev(bool chr) { return dev_make(chr ? WD_CHAR_MAJOR : WD_BLOCK_MAJOR, WD_RAW_PART); }
    void run_irqs(int limit) {
        for (int i = 0; i < limit && m.irq_pending; ++i) {
            m.irq_pending = false;
            spl_guard s(IPL_BIO);
            (void)wdcintr(&ch);
        }
    }
    outcome pick(FuzzedDataProvider& in) {
        static const uint8_t statuses[] = {WDCS_DRDY | WDCS_DSC, WDCS_DRDY | WDCS_ERR, WDCS_DRDY | WDCS_DWF,
                                           WDCS_DRDY | WDCS_DSC | WDCS_CORR, WDCS_ERR, 0};
        outcome o;
        o.status = in.ConsumeBool() ? statuses[in.ConsumeIntegralInRange<size_t>(0, std::size(statuses) - 1)]
                                    : in.ConsumeIntegral<uint8_t>();
        o.error = in.ConsumeIntegral<uint8_t>();
        o.no_irq = in.ConsumeIntegralInRange<int>(0, 3) == 0;
        o.stay_busy = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        o.no_data = in.ConsumeBool();
        return o;
    }
    void script(FuzzedDataProvider& in) {
        static const uint8_t cmds[] = {WDCC_READ, WDCC_WRITE, WDCC_READMULTI, WDCC_WRITEMULTI, WDCC_READ_EXT,
                                       WDCC_WRITE_EXT, WDCC_READMULTI_EXT, WDCC_WRITEMULTI_EXT, WDCC_IDENTIFY,
                                       WDCC_SETMULTI, WDCC_SETFEATURES, WDCC_FLUSHCACHE, WDCC_RECAL,
                                       WDCC_INIT_DEV_PARAMS, WDCC_CHECK_PWR, WDCC_SMART};
        int d = in.ConsumeIntegralInRange<int>(0, 1);
        m.script(d, cmds[in.ConsumeIntegralInRange<size_t>(0, std::size(cmds) - 1)], pick(in));
    }
    void make(FuzzedDataProvider& in);
    void op(FuzzedDataProvider& in);
    void run(FuzzedDataProvider& in);
};

void ata_run::make(FuzzedDataProvider& in) {
    m = channel_model{};
    m.absent_reads = in.ConsumeBool() ? 0xff : in.ConsumeIntegral<uint8_t>();
    uint32_t sectors = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 2048) : in.ConsumeIntegral<uint32_t>();
    m.set_disk(0, "FUZZ DISK", std::min<uint32_t>(sectors, 2048), in.ConsumeIntegralInRange<int>(0, 255), in.ConsumeBool(),
               in.ConsumeBool());
    if (sectors > 2048) {                  // a capacity the media does not back
        m.drive[0].identify[60] = static_cast<uint16_t>(sectors);
        m.drive[0].identify[61] = static_cast<uint16_t>(sectors >> 16);
        m.drive[0].identify[100] = static_cast<uint16_t>(sectors);
        m.drive[0].identify[101] = static_cast<uint16_t>(sectors >> 16);
    }
    mangle_identify(in, m.drive[0].identify);
    m.drive[0].identify_failures = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegralInRange<int>(0, 6) : 0;
    m.drive[0].cyls = in.ConsumeIntegral<uint16_t>();
    m.drive[0].heads = in.ConsumeIntegralInRange<uint16_t>(0, 17);
    m.drive[0].secs = in.ConsumeIntegral<uint8_t>();
    m.drive[0].reset_busy_reads = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegral<uint16_t>() : 0;
    m.drive[0].present = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: break;                         // nobody at drive 1
    case 1:
        m.set_disk(1, "SECOND", in.ConsumeIntegralInRange<uint32_t>(0, 256));
        mangle_identify(in, m.drive[1].identify);
        break;
    case 2:
        m.drive[1].present = true;         // a packet drive's signature on a disk model
        m.drive[1].atapi = true;
        mangle_identify(in, m.drive[1].identify);
        break;
    case 3:
        m.drive[1].present = true;
        m.drive[1].busy_forever = true;
        break;
    }
    for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) script(in);
    wdc.cap = WDC_CAP_DATA16 | (in.ConsumeBool() ? WDC_CAP_NOIRQ : 0) | (in.ConsumeBool() ? WDC_CAP_DATA32 : 0) |
              (in.ConsumeIntegralInRange<int>(0, 3) == 0 ? WDC_CAP_PREATA : 0) |
              (in.ConsumeIntegralInRange<int>(0, 3) == 0 ? WDC_CAP_SINGLE_DRIVE : 0);
}

void ata_run::op(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
        if (!opened && !opening) {
            opening = true;
            in_process([this] {
                opened = wdopen(dev(true), FREAD | FWRITE, FMT_CHR, curproc) == 0;
                opening = false;
            });
        }
        break;
    case 1:
        if (opened) {
            opened = false;
            in_process([] { (void)wdclose(dev(true), FREAD | FWRITE, FMT_CHR, curproc); });
        }
        break;
    case 2:
    case 3: {                              // a read or write at any block, of any length
        if (!opened || bufs.size() >= 8) break;
        bool read = in.ConsumeBool();
        daddr_t blkno = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-4, 2100) : in.ConsumeIntegral<int32_t>();
        int32_t bcount = in.ConsumeBool() ? 512 * in.ConsumeIntegralInRange<int32_t>(0, 130)
                                          : in.ConsumeIntegralInRange<int32_t>(-1, 70000);
        data.emplace_back(static_cast<size_t>(bcount > 0 ? bcount : 0), 0xa5);
        buf& b = bufs.emplace_back();
        b.b_dev = dev(false);
        b.b_flags = B_BUSY | (read ? static_cast<uint32_t>(B_READ) : 0u);
        b.b_blkno = blkno;
        b.b_bcount = bcount;
        b.b_data = reinterpret_cast<char*>(data.back().data());
        wdstrategy(&b);
        break;
    }
    case 4:
        run_irqs(in.ConsumeIntegralInRange<int>(1, 64));
        settle();
        break;
    case 5: {                              // an interrupt the drive did not raise
        {
            spl_guard s(IPL_BIO);
            (void)wdcintr(&ch);
        }
        settle();
        break;
    }
    case 6:
        hosted::clock_tick(in.ConsumeIntegralInRange<int>(1, 12 * hz));
        settle();
        break;
    case 7:
        script(in);
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) m.drive[0].busy_forever = !m.drive[0].busy_forever;
        break;
    case 8:
        if (opened)
            in_process([] {
                disklabel lp;
                (void)wdioctl(dev(true), DIOCGDINFO, &lp, FREAD, curproc);
            });
        break;
    case 9: {                              // a pass-through command of the user's
        if (!opened) break;
        static const uint8_t cmds[] = {WDCC_READ, WDCC_WRITE, WDCC_IDENTIFY, WDCC_CHECK_PWR, WDCC_SMART,
                                       WDCC_SETFEATURES, WDCC_FLUSHCACHE, WDCC_READMULTI};
        ata_ioc_request r{};
        r.command = in.ConsumeBool() ? cmds[in.ConsumeIntegralInRange<size_t>(0, std::size(cmds) - 1)]
                                     : in.ConsumeIntegral<uint8_t>();
        r.flags = in.ConsumeIntegralInRange<uint32_t>(0, 7);
        r.features = in.ConsumeIntegral<uint8_t>();
        r.sec_count = in.ConsumeIntegral<uint8_t>();
        r.sec_num = in.ConsumeIntegral<uint8_t>();
        r.head = in.ConsumeIntegral<uint8_t>();
        r.cylinder = in.ConsumeIntegral<uint16_t>();
        r.datalen = in.ConsumeIntegralInRange<uint32_t>(0, USIZE + 512);
        r.databuf = r.datalen != 0 || in.ConsumeBool() ? UBASE : 0;
        r.timeout = in.ConsumeIntegralInRange<uint32_t>(0, 3000);
        in_process([r]() mutable { (void)wdioctl(dev(true), ATAIOC_COMMAND, &r, FREAD | FWRITE, curproc); });
        break;
    }
    }
}

void ata_run::run(FuzzedDataProvider& in) {
    machine();
    make(in);
    m.attach();
    chans[0] = &ch;
    uint32_t cap = wdc.cap;
    wire_channel(m, wdc, ch, q, chans, 1);
    wdc.cap = cap;
    callout_init(&ch.ch_callout);
    fuzz::check_fixture("ata setup");
    auto clock = [this] { return seconds(); };
    auto sent = [this] {
        std::string t;
        for (const command_record& c : m.cmds) t += " " + std::to_string(c.command);
        return t;
    };
    {
        register_answers answers(in, m.base, m.ctl);
        bool alive = step("ata attach", clock, sent, [&] { wdcattach(&ch); });
        cold = 0;
        if (alive)
            for (int n = 0; n < 24 && in.remaining_bytes() > 0; ++n)
                if (!step("ata", clock, sent, [&] { op(in); })) break;
    }
    // The drive answers by itself again: what is queued ends or times out.
    m.drive[0].busy_forever = m.drive[1].busy_forever = false;
    m.drive[0].scripted.clear();
    m.drive[1].scripted.clear();
    // Each queued transfer may take its retries, a lost interrupt's time-out each: up to
    // an hour of the clock, ended early once every call and transfer is done.
    // The bound is each waiting call's and transfer's, each retried and with a reset
    // between tries.
    step(
        "ata drain", clock, sent,
        [&] {
            for (int i = 0; i < 7200 && !quiet(); ++i) {
                run_irqs(64);
                hosted::clock_tick(hz / 2);
                settle();
            }
        },
        static_cast<int>(6 * (1 + bufs.size() + fibers.size())));
    all_ended("ata");
    step("ata detach", clock, sent, [&] {
        if (opened && wd() != nullptr) in_process([] { (void)wdclose(dev(true), FREAD | FWRITE, FMT_CHR, curproc); });
        detach_all();
    });
    for (buf& b : bufs)
        if (!(b.b_flags & B_DONE)) fuzz::fault("ata", "a buffer is not done after detach");
    if (disk_find("wd0") != nullptr) fuzz::fault("ata", "the disk is still listed after detach");
    teardown();
    fuzz::check_fixture("ata");
    if (device_list.first != nullptr) fuzz::fault("ata", std::string("a device left after detach: ") + device_list.first->dev_name);
}

// ---- An ATAPI drive.

atapi_model* dma_drive;
bool dma_refuse;
void* dma_buf;
uint32_t dma_len;
int fake_dma_init(void*, int, int, void* data, uint32_t len, int) {
    dma_buf = data;
    dma_len = len;
    return dma_refuse ? 1 : 0;
}
void fake_dma_start(void*, int, int) {}
int fake_dma_finish(void*, int, int, int) {
    size_t n = std::min<size_t>(dma_len, dma_drive->data.size());
    if (dma_buf != nullptr && n > 0) memcpy(dma_buf, dma_drive->data.data(), n);
    dma_buf = nullptr;
    return 0;
}

struct atapi_run : channel_run {
    atapi_model m;
    // Interrupt-driven commands, each in a fiber of its own, with their buffers.
    struct pending {
        std::vector<uint8_t> buf;
        std::vector<uint8_t> cmd;
        int result = -1;
    };
    std::deque<pending> cmds;

    double seconds() const { return static_cast<double>(guest_us) / 1e6; }
    scsipi_periph* periph() {
        auto* bus = reinterpret_cast<atapibus_softc*>(ch.atapibus);
        return bus != nullptr ? scsipi_lookup_periph(bus->sc_channel, 0, 0) : nullptr;
    }
    void run_irqs(int limit) {
        for (int i = 0; i < limit && m.irq_pending; ++i) {
            m.irq_pending = false;
            spl_guard s(IPL_BIO);
            (void)wdcintr(&ch);
        }
    }
    void make(FuzzedDataProvider& in);
    void script(FuzzedDataProvider& in);
    std::vector<uint8_t> command(FuzzedDataProvider& in, int len);
    void op(FuzzedDataProvider& in);
    void run(FuzzedDataProvider& in);
};

void atapi_run::script(FuzzedDataProvider& in) {
    for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n)
        m.ask.push_back(in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(0, 4096) : in.ConsumeIntegral<uint16_t>());
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
        m.stuck_phase = in.ConsumeIntegralInRange<int>(0, 15);
        m.stuck_reads = in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange<int>(0, 600);
    }
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        m.end_status = in.ConsumeIntegral<uint8_t>();
        m.end_error = in.ConsumeIntegral<uint8_t>();
    }
    m.sense_key = in.ConsumeIntegral<uint8_t>();
    m.sense_asc = in.ConsumeIntegral<uint8_t>();
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) m.dsc_late = in.ConsumeIntegralInRange<int>(0, 3000);
    dma_refuse = in.ConsumeBool();
}

void atapi_run::make(FuzzedDataProvider& in) {
    m = atapi_model{};
    m.make_cdrom("FUZZ CD", "F1", "1", in.ConsumeIntegralInRange<uint32_t>(0, 32), in.ConsumeBool());
    mangle_identify(in, m.identify);
    m.present = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    m.setfeatures_error = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    m.setfeatures_error_reg = in.ConsumeIntegral<uint8_t>();
    script(in);
    wdc.cap = WDC_CAP_DATA16 | (in.ConsumeBool() ? WDC_CAP_DATA32 : 0) | (in.ConsumeBool() ? WDC_CAP_DMA : 0) |
              (in.ConsumeIntegralInRange<int>(0, 3) == 0 ? WDC_CAP_ATAPI_NOSTREAM : 0);
}

std::vector<uint8_t> atapi_run::command(FuzzedDataProvider& in, int len) {
    static const uint8_t opcodes[] = {SCSI_TEST_UNIT_READY, SCSI_REQUEST_SENSE, SCSI_INQUIRY, SCSI_READ_CAPACITY,
                                      SCSI_READ_10, SCSI_WRITE_10, SCSI_MODE_SENSE_10, SCSI_READ_TOC,
                                      ATAPI_REPORT_KEY, ATAPI_SEND_KEY, 0xbe, 0x43, 0x42, SCSI_START_STOP};
    std::vector<uint8_t> cmd(in.ConsumeBool() ? 12 : in.ConsumeIntegralInRange<size_t>(1, 16), 0);
    cmd[0] = in.ConsumeIntegralInRange<int>(0, 3) != 0 ? opcodes[in.ConsumeIntegralInRange<size_t>(0, std::size(opcodes) - 1)]
                                                        : in.ConsumeIntegral<uint8_t>();
    if (cmd.size() >= 10) {
        cmd[8] = static_cast<uint8_t>(len >> 8);
        cmd[9] = static_cast<uint8_t>(len);
        cmd[5] = in.ConsumeIntegral<uint8_t>();
    }
    return cmd;
}

void atapi_run::op(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
    case 1: {                              // a command, polled or by interrupt
        scsipi_periph* p = periph();
        if (p == nullptr || cmds.size() >= 8) break;
        int len = in.ConsumeBool() ? 2048 * in.ConsumeIntegralInRange<int>(0, 4) : in.ConsumeIntegralInRange<int>(0, 9000);
        uint32_t dir = len == 0 ? 0 : in.ConsumeBool() ? XFER_DATA_IN : XFER_DATA_OUT;
        bool poll = in.ConsumeBool();
        pending& c = cmds.emplace_back();
        c.buf.assign(static_cast<size_t>(len), 0x5a);
        c.cmd = command(in, len);
        int retries = in.ConsumeIntegralInRange<int>(0, 2);
        // From a process either way: a command finds no free transfer record while others
        // are out, and waits for one.
        pending* pc = &c;
        uint32_t flags = dir | (poll ? XFER_POLL : 0);
        in_process([pc, p, len, retries, flags] {
            pc->result = scsipi_command(p, pc->cmd.data(), static_cast<int>(pc->cmd.size()), pc->buf.data(), len,
                                        retries, 1000, nullptr, flags);
        });
        break;
    }
    case 2:
        run_irqs(in.ConsumeIntegralInRange<int>(1, 64));
        settle();
        break;
    case 3: {                              // an interrupt the drive did not raise
        {
            spl_guard s(IPL_BIO);
            (void)wdcintr(&ch);
        }
        settle();
        break;
    }
    case 4:
        hosted::clock_tick(in.ConsumeIntegralInRange<int>(1, 3 * hz));
        settle();
        break;
    case 5:
        script(in);
        break;
    case 6:
        hosted::clock_tick(1);
        settle();
        break;
    }
}

void atapi_run::run(FuzzedDataProvider& in) {
    machine();
    make(in);
    m.attach();
    chans[1] = &ch;
    uint32_t cap = wdc.cap;
    wire_channel(m, wdc, ch, q, chans, 2);
    wdc.cap = cap;
    ch.channel = 1;
    dma_drive = &m;
    wdc.dma_init = fake_dma_init;
    wdc.dma_start = fake_dma_start;
    wdc.dma_finish = fake_dma_finish;
    callout_init(&ch.ch_callout);
    fuzz::check_fixture("atapi setup");
    auto clock = [this] { return seconds(); };
    auto sent = [this] {
        std::string t;
        for (uint8_t c : m.commands) t += " " + std::to_string(c);
        for (const std::vector<uint8_t>& p : m.packets) t += " p" + std::to_string(p.empty() ? -1 : p[0]);
        return t;
    };
    {
        register_answers answers(in, m.base, m.ctl);
        bool alive = step("atapi attach", clock, sent, [&] { wdcattach(&ch); });
        cold = 0;
        if (alive && periph() != nullptr && in.ConsumeBool()) ch.ch_drive[0].drive_flags |= DRV_DMA;
        if (alive)
            for (int n = 0; n < 24 && in.remaining_bytes() > 0; ++n)
                if (!step("atapi", clock, sent, [&] { op(in); })) break;
    }
    // The drive answers by itself again and plays by the protocol: every command ends,
    // by its time-out at the latest.
    m.ask.clear();
    m.stuck_phase = -1;
    m.dsc_late = 0;
    step("atapi drain", clock, sent, [&] {
        for (int i = 0; i < 60; ++i) {
            run_irqs(64);
            hosted::clock_tick(hz / 2);
            settle();
        }
    });
    all_ended("atapi");
    step("atapi detach", clock, sent, [&] { detach_all(); });
    teardown();
    fuzz::check_fixture("atapi");
    if (device_list.first != nullptr)
        fuzz::fault("atapi", std::string("a device left after detach: ") + device_list.first->dev_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_machine();
    if (size == 0) return 0;
    FuzzedDataProvider in(data + 1, size - 1);
    if (data[0] & 1) {
        auto r = std::make_unique<atapi_run>();
        r->run(in);
    } else {
        auto r = std::make_unique<ata_run>();
        r->run(in);
    }
    return 0;
}
