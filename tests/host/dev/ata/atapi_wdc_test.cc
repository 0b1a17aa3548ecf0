// ATAPI drives on the ATA controller over the task-file model of atapi_model.h: the bus and
// drive lines, the packet phase machine, odd lengths, forced PIO, short data phases, mode
// set-up, the unknown-phase limit, sense, interrupts and seek-complete polling.
#include "tests/host/support/hosted.h"
#include "tests/host/support/fibers.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include "tests/host/dev/ata/atapi_model.h"
#include "tests/host/dev/ata/wdc_wiring.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/ata/wdcvar.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_all.h"

extern "C" {
// Exercises the ATAPI path from scsipi_command down through the controller to the packet model.
// The definitions at the top supply a kernel configuration in which a controller carries an
// atapibus and the bus carries tcd, a small driver for drives that are not disks. SetUp resets the
// shared kernel state, makes a CD-ROM and wires it as channel 1. A test then calls attach(),
// clears `cold` and sends commands, polled in its own context or interrupt-driven from a fiber.
// Scripts set in `m` act on the commands that follow, so they are set just before the command they
// are for.
uint32_t boot_flags;
}

namespace {
bool tcd_enabled;
// Takes whatever is not a disk. With tcd_enabled off it takes nothing, and the bus reports the
// drive as not configured.
int tcd_match(device*, cfdata*, void* aux) {
    auto* sa = static_cast<scsipibus_attach_args*>(aux);
    return tcd_enabled && (sa->sa_inqbuf.type & SID_TYPE) != T_DIRECT ? 1 : 0;
}
// Recording self in the periph ties the drive to its unit. The newline closes the line that the
// bus began for this drive.
void tcd_attach(device*, device* self, void* aux) {
    static_cast<scsipibus_attach_args*>(aux)->sa_periph->dev = self;
    printf("\n");
}
const cfattach tcd_ca = {sizeof(device), tcd_match, tcd_attach, nullptr, nullptr};
cfdriver tcd_cd = {nullptr, "tcd", DV_DISK, 0};
cfdriver fake_wdc_cd = {nullptr, "wdc", DV_DULL, 0};
// No match or attach function: the controller is not found through the table but wired by SetUp.
// Its row is there to be the bus's parent.
const cfattach fake_wdc_ca = {sizeof(wdc_softc), nullptr, nullptr, nullptr, nullptr};
// Parent lists hold row numbers of config_table and end with -1: atapibus hangs off row 0 and tcd
// off row 1. Moving a row means changing these lists.
constexpr int16_t no_parents[] = {-1};
constexpr int16_t at_wdc[] = {0, -1};
constexpr int16_t at_atapibus[] = {1, -1};
constexpr int any1[] = {LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const drive_locnames[] = {"drive", nullptr};
}  // namespace

cfdata config_table[] = {
    {&fake_wdc_ca, &fake_wdc_cd, 0, FSTATE_FOUND, any1, 0, no_parents, channel_locnames},
    {&atapibus_ca, &atapibus_cd, 0, FSTATE_STAR, any1, 0, at_wdc, channel_locnames},
    {&tcd_ca, &tcd_cd, 0, FSTATE_STAR, any1, 0, at_atapibus, drive_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
// No root devices; the tests start attachment themselves with wdcattach.
const int16_t config_root_table[] = {-1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace {
using ata_test::atapi_model;
using ata_test::wire_channel;

int dma_inits;
// Refusing is the default, so a command that takes DMA where PIO is expected fails and does not
// pass unnoticed.
bool dma_refuse = true;
void* dma_buf;
uint32_t dma_len;
int dma_flags_seen;
atapi_model* dma_model;
int fake_dma_init(void*, int, int, void* data, uint32_t len, int flags) {
    ++dma_inits;
    dma_buf = data;
    dma_len = len;
    dma_flags_seen = flags;
    return dma_refuse ? 1 : 0;             // refused: the transfer ends with a driver error
}
void fake_dma_start(void*, int, int) {}
// The bus master has moved what the drive had for it.
int fake_dma_finish(void*, int, int, int) {
    // Copies no more than the shorter of the buffer and the drive's data, then forgets the buffer
    // so that a second call copies nothing.
    size_t n = std::min<size_t>(dma_len, dma_model->data.size());
    if (dma_buf != nullptr && n > 0) memcpy(dma_buf, dma_model->data.data(), n);
    dma_buf = nullptr;
    return 0;
}

struct atapi_wdc : ::testing::Test {
    atapi_model m;
    wdc_softc wdc{};
    wdc_channel ch{};
    channel_queue q{};
    // The channel sits in slot 1 with slot 0 empty, to match the channel number 1 that SetUp
    // stores and the messages show as wdc0:1:0.
    wdc_channel* chans[2] = {nullptr, &ch};

    void SetUp() override {
        // The kernel map outlives a test, so just the first SetUp in the process makes it.
        if (kmem_map == nullptr) kmem_map_init();
        hosted::ports_reset();
        hosted::console_clear();
        hosted::intr_reset(0);
        hosted::clock_start();
        hosted::sched_reset();
        // Attachment runs as it does during boot; the tests clear this before they send commands
        // of their own.
        cold = 1;
        tcd_enabled = true;
        dma_inits = 0;
        dma_refuse = true;
        dma_model = &m;
        // Without this, units would not be numbered from 0 again, and the messages expected below
        // name atapibus0 and tcd0.
        atapibus_cd.cd_devs = tcd_cd.cd_devs = nullptr;
        atapibus_cd.cd_ndevs = tcd_cd.cd_ndevs = 0;
        m.make_cdrom("QEMU DVD-ROM", "QM00003", "2.5+", 64);
        m.attach();
        wire_channel(m, wdc, ch, q, chans, 2);
        wdc.dma_init = fake_dma_init;
        wdc.dma_start = fake_dma_start;
        wdc.dma_finish = fake_dma_finish;
        ch.channel = 1;
    }
    void TearDown() override {
        // The callout is a member of this fixture's channel, so it must not stay pending once the
        // fixture is gone.
        callout_stop(&ch.ch_callout);
        hosted::sched_reset();
        cold = 1;
        hosted::intr_reset(0xffffffffu);
    }
    // Finds fn's output by its position in the console text, so fn must not clear the console.
    std::string output_of(const std::function<void()>& fn) {
        size_t start = hosted::console_text().size();
        fn();
        return hosted::console_text().substr(start);
    }
    std::string attach() {
        return output_of([&] { wdcattach(&ch); });
    }
    // Null before attach(), and also when no driver took the drive, which some tests check for.
    scsipi_periph* periph() {
        auto* bus = reinterpret_cast<atapibus_softc*>(ch.atapibus);
        return bus != nullptr ? scsipi_lookup_periph(bus->sc_channel, 0, 0) : nullptr;
    }
    void run_irqs() {
        for (int i = 0; i < 10000 && m.irq_pending; ++i) {
            // Cleared before the handler runs, because the handler may make the drive raise its
            // next interrupt, and clearing afterwards would lose that one. The limit of 10000
            // stops a drive that never ceases to interrupt.
            m.irq_pending = false;
            spl_guard s(IPL_BIO);
            (void)wdcintr(&ch);
        }
    }
    // A polled command from the test's own context.
    int polled(const std::vector<uint8_t>& cmd, void* data, int len, uint32_t dir, int retries = 0) {
        // The result is an error number: the tests expect 0 for success, 5 for an I/O error and 22
        // for an invalid request.
        return scsipi_command(periph(), cmd.data(), static_cast<int>(cmd.size()), data, len, retries, 1000, nullptr,
                              XFER_POLL | dir);
    }
};

// The length goes into bytes 8 and 9, high byte first: 512 becomes 0x02, 0x00. This is where the
// model looks for it.
std::vector<uint8_t> key_cmd(uint8_t op, int len) {
    return {op, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0};
}

TEST_F(atapi_wdc, the_bus_and_drive_lines) {
    tcd_enabled = false;
    EXPECT_EQ(attach(), "atapibus0 at wdc0 channel 1: 2 targets\n"
                        "atapibus0 drive 0: <QEMU DVD-ROM, QM00003, 2.5+> type 5 cdrom removable not configured\n");
    EXPECT_EQ(periph(), nullptr);
    // A drive no driver took is forgotten by the channel: a rescan finds nothing there.
    EXPECT_EQ(ch.ch_drive[0].drive_flags, 0);
    EXPECT_EQ(atapibus_probe_drives(reinterpret_cast<atapibus_softc*>(ch.atapibus), -1), 0);
    EXPECT_EQ(periph(), nullptr);
}

TEST_F(atapi_wdc, an_attached_drive_keeps_its_unit) {
    EXPECT_EQ(attach(), "atapibus0 at wdc0 channel 1: 2 targets\n"
                        "tcd0 at atapibus0 drive 0: <QEMU DVD-ROM, QM00003, 2.5+> type 5 cdrom removable\n");
    scsipi_periph* p = periph();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->flags & PF_REMOVABLE);
    EXPECT_EQ(p->type, T_CDROM);
    // Word 0 of this drive announces 12-byte packets, so the 16-byte capability must be off.
    EXPECT_EQ(p->cap & CAP_CMD16, 0);
    EXPECT_EQ(ch.ch_drive[0].drv_softc, p->dev);
    EXPECT_EQ(ch.ch_drive[0].PIO_mode, 3);
}

TEST_F(atapi_wdc, a_drive_of_type_31_is_no_drive) {
    // 31 fills the five-bit type field. The bus line still appears, but no drive line and no
    // peripheral.
    m.identify[0] = static_cast<uint16_t>(0x8000 | 31 << 8 | 0x80);
    EXPECT_EQ(attach(), "atapibus0 at wdc0 channel 1: 2 targets\n");
    EXPECT_EQ(periph(), nullptr);
}

TEST_F(atapi_wdc, polled_read_goes_through_the_packet_phases) {
    (void)attach();
    cold = 0;
    ASSERT_NE(periph(), nullptr);
    std::vector<uint8_t> buf(4096, 0xee);
    // Two blocks in uneven pieces: the driver has to take each count from the drive, 1024 and then
    // 3072, and go on in the buffer where it stopped.
    m.ask = {1024, 3072};
    std::vector<uint8_t> cmd = {SCSI_READ_10, 0, 0, 0, 0, 3, 0, 0, 2, 0};
    ASSERT_EQ(polled(cmd, buf.data(), 4096, XFER_DATA_IN), 0);
    ASSERT_FALSE(m.packets.empty());
    std::vector<uint8_t> want_pkt = cmd;
    // The command has 10 bytes but the drive takes 12, so the driver must pad with zeros.
    want_pkt.resize(12, 0);
    EXPECT_EQ(m.packets.back(), want_pkt);
    EXPECT_EQ(m.pkt_byte_counts.back(), 4096);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), m.media.begin() + 3 * 2048));
    EXPECT_EQ(ch.ch_drive[0].state, READY);
    EXPECT_TRUE(q.sc_xfer.empty());
}

TEST_F(atapi_wdc, odd_lengths_move_every_byte_and_some_opcodes_never_use_dma) {
    (void)attach();
    cold = 0;
    ch.ch_drive[0].drive_flags |= DRV_DMA;
    // REPORT KEY of 7 bytes (odd, and an opcode that stays in PIO).
    std::vector<uint8_t> in(8, 0xee);
    // The buffer is one byte longer than the transfer. The seventh byte comes in a 16-bit read
    // whose other half is padding, and the 0xee at the end shows that the padding was not stored.
    ASSERT_EQ(polled(key_cmd(ATAPI_REPORT_KEY, 7), in.data(), 7, XFER_DATA_IN), 0);
    EXPECT_EQ(in, (std::vector<uint8_t>{0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0xee}));
    // SEND KEY of 5 bytes out.
    std::vector<uint8_t> out = {1, 2, 3, 4, 5};
    ASSERT_EQ(polled(key_cmd(ATAPI_SEND_KEY, 5), out.data(), 5, XFER_DATA_OUT), 0);
    EXPECT_EQ(m.written, out);
    // An even REPORT KEY still goes by PIO; a read of the same length takes DMA.
    std::vector<uint8_t> b(2048);
    ASSERT_EQ(polled(key_cmd(ATAPI_REPORT_KEY, 8), b.data(), 8, XFER_DATA_IN), 0);
    EXPECT_EQ(dma_inits, 0);
    std::vector<uint8_t> rd = {SCSI_READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    // The fake refuses DMA, so the error 5 together with one call to it proves that this read took
    // the DMA route.
    std::string msg = output_of([&] { EXPECT_EQ(polled(rd, b.data(), 2048, XFER_DATA_IN), 5); });
    EXPECT_EQ(dma_inits, 1);
    EXPECT_EQ(msg, "tcd0(wdc0:1:0): generic HBA error\n");
}

TEST_F(atapi_wdc, a_dma_read_moves_its_data_through_the_bus_master) {
    (void)attach();
    cold = 0;
    ata_drive_data& d = ch.ch_drive[0];
    d.drive_flags |= DRV_DMA;
    uint32_t xfers = d.n_xfers;
    dma_refuse = false;
    std::vector<uint8_t> buf(4096, 0xee);
    std::vector<uint8_t> rd = {SCSI_READ_10, 0, 0, 0, 0, 5, 0, 0, 2, 0};
    // Blocks 5 and 6. The model opens no data phase for a DMA packet, so the right bytes can only
    // have come through fake_dma_finish.
    ASSERT_EQ(polled(rd, buf.data(), 4096, XFER_DATA_IN), 0);
    EXPECT_EQ(m.dma_packets, 1);
    EXPECT_EQ(dma_len, 4096u);
    EXPECT_EQ(dma_flags_seen, WDC_DMA_READ);
    EXPECT_EQ(d.n_xfers, xfers + 1);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), m.media.begin() + 5 * 2048));
    EXPECT_FALSE(ch.ch_flags & CHF_DMA_WAIT);
}

TEST_F(atapi_wdc, data_phases_longer_than_the_buffer_are_padded_or_drained_with_a_warning) {
    (void)attach();
    cold = 0;
    std::vector<uint8_t> out(512);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 1);
    // The drive asks for 2048 bytes where the command has 512. The host must meet the full count,
    // or the drive stays in its data phase, so 1536 zeros follow the real bytes.
    m.ask = {2048};
    std::string msg = output_of([&] { EXPECT_EQ(polled(key_cmd(ATAPI_SEND_KEY, 512), out.data(), 512, XFER_DATA_OUT), 0); });
    EXPECT_EQ(msg, "wdc_atapi_intr: warning: write only 512 of 2048 requested bytes\n");
    ASSERT_EQ(m.written.size(), 2048u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), m.written.begin()));
    EXPECT_TRUE(std::all_of(m.written.begin() + 512, m.written.end(), [](uint8_t b) { return b == 0; }));
    std::vector<uint8_t> in(512);
    m.ask = {2048};
    msg = output_of([&] { EXPECT_EQ(polled(key_cmd(ATAPI_REPORT_KEY, 512), in.data(), 512, XFER_DATA_IN), 0); });
    EXPECT_EQ(msg, "wdc_atapi_intr: warning: reading only 512 of 2048 bytes\n");
    EXPECT_EQ(in[0], 0x40);
    // 0x40 + 511 is 575, which is 63 modulo 256; the last real byte arrived before the surplus.
    EXPECT_EQ(in[511], static_cast<uint8_t>(0x40 + 511));
    // Idle means that the 1536 surplus bytes were read away too.
    EXPECT_EQ(m.ph, atapi_model::phase::idle);
    // A drive that asks for 0 bytes and then keeps asking (its data request never moves
    // anything): the polled command ends as timed out, the drive is reset, the channel
    // goes on.
    for (uint32_t dir : {XFER_DATA_OUT, XFER_DATA_IN}) {
        SCOPED_TRACE(dir);
        m.ask = {0};
        // Counts the DEVICE RESET commands so far, as attachment or the previous direction may
        // have sent some.
        int resets = static_cast<int>(std::count(m.commands.begin(), m.commands.end(), 0x08));
        (void)output_of([&] {
            EXPECT_NE(polled(key_cmd(dir == XFER_DATA_OUT ? ATAPI_SEND_KEY : ATAPI_REPORT_KEY, 512),
                             dir == XFER_DATA_OUT ? out.data() : in.data(), 512, dir),
                      0);
        });
        EXPECT_GT(std::count(m.commands.begin(), m.commands.end(), 0x08), resets) << "the drive was reset";
        // An ordinary command right afterwards shows that the failed one does not block the
        // channel.
        EXPECT_EQ(polled(key_cmd(ATAPI_REPORT_KEY, 512), in.data(), 512, XFER_DATA_IN), 0);
    }
}

TEST_F(atapi_wdc, a_rejected_pio_mode_falls_back_to_pio_mode_0) {
    (void)attach();
    cold = 0;
    wdc.cap |= WDC_CAP_MODE;
    ata_drive_data& d = ch.ch_drive[0];
    d.drive_flags |= DRV_MODE | DRV_DMA;
    d.PIO_mode = 4;
    d.DMA_mode = 2;
    // The model's error register defaults to 0x04, the abort bit alone, which the driver takes as
    // a refusal of the mode and not as a failed command.
    m.setfeatures_error = true;
    std::vector<uint8_t> b(8);
    std::string msg = output_of([&] { EXPECT_EQ(polled(key_cmd(ATAPI_REPORT_KEY, 8), b.data(), 8, XFER_DATA_IN), 0); });
    EXPECT_EQ(msg, "wdc0:1:0: pio setting rejected, falling back to PIO mode 0\n");
    // One attempt, 0x0c for PIO mode 4; after its refusal the DMA mode is not tried.
    EXPECT_EQ(m.set_modes, (std::vector<uint8_t>{0x08 | 4}));
    EXPECT_EQ(d.drive_flags & (DRV_DMA | DRV_UDMA | DRV_MODE), 0);
    EXPECT_EQ(d.PIO_mode, 0);
    EXPECT_EQ(b[0], 0x40);
    // Accepted modes: PIO, then DMA.
    d.state = RESET;
    // The refusal took these flags away, so they are put back, and the state set to RESET makes
    // the next command go through the mode set-up again.
    d.drive_flags |= DRV_MODE | DRV_DMA;
    d.PIO_mode = 4;
    d.DMA_mode = 2;
    m.setfeatures_error = false;
    m.set_modes.clear();
    ASSERT_EQ(polled(key_cmd(ATAPI_REPORT_KEY, 8), b.data(), 8, XFER_DATA_IN), 0);
    // 0x0c for PIO mode 4, then 0x22 for DMA mode 2.
    EXPECT_EQ(m.set_modes, (std::vector<uint8_t>{0x08 | 4, 0x20 | 2}));
    // Another error ends the command with the error register as its sense.
    d.state = RESET;
    m.setfeatures_error = true;
    // The upper four bits of the error register are the sense key: 0x54 carries key 5, illegal
    // request, which gives 22. The bare 0x04 above carries key 0.
    m.setfeatures_error_reg = 0x54;
    msg = output_of([&] { EXPECT_EQ(polled(key_cmd(ATAPI_REPORT_KEY, 8), b.data(), 8, XFER_DATA_IN), 22); });
    EXPECT_EQ(msg, "wdc0:1:0: piomode error (0x54)\ntcd0(wdc0:1:0): illegal request\n");
    EXPECT_EQ(m.commands.back(), 0x08);
}

TEST_F(atapi_wdc, an_unknown_phase_ends_the_command_after_499_rereads) {
    (void)attach();
    cold = 0;
    std::vector<uint8_t> b(8);
    // A phase that settles at the 500th look is still waited for; one more is too late.
    struct settle_case { int stuck_reads; int want; };
    // With 499 the 500th status read returns the real phase and the command succeeds. With 500 it
    // would take a 501st read, and the driver has given up by then.
    for (const settle_case c : {settle_case{499, 0}, settle_case{500, 5}}) {
        m.stuck_phase = 0x01;
        m.stuck_reads = c.stuck_reads;
        std::string out = output_of([&] { EXPECT_EQ(polled(key_cmd(ATAPI_REPORT_KEY, 8), b.data(), 8, XFER_DATA_IN), c.want); });
        EXPECT_EQ(out, c.want == 0 ? "" : "wdc_atapi_intr: unknown phase 0x1\n") << c.stuck_reads;
        // Whatever the case left of its script is cleared by hand; otherwise a later status read
        // could still run the old packet.
        m.settling = false;
        m.stuck_reads = -1;
        ch.ch_drive[0].state = RESET;
    }
    // stuck_reads is -1 now, so the phase does not settle however often the driver looks.
    m.stuck_phase = 0x01;
    std::string msg = output_of([&] { EXPECT_EQ(polled(key_cmd(ATAPI_REPORT_KEY, 8), b.data(), 8, XFER_DATA_IN), 5); });
    EXPECT_EQ(msg, "wdc_atapi_intr: unknown phase 0x1\n");
    EXPECT_EQ(m.commands.back(), 0x08);    // the drive was reset
    EXPECT_EQ(ch.ch_drive[0].state, RESET);
    // With the error bit the drive's error register is the answer.
    m.stuck_phase = 0x01;
    m.end_status = WDCS_DRDY | WDCS_ERR;
    // Sense key 2, not ready, which gives 5. Without the error bit the same result came with no
    // sense message.
    m.end_error = 0x24;
    msg = output_of([&] { EXPECT_EQ(polled(key_cmd(ATAPI_REPORT_KEY, 8), b.data(), 8, XFER_DATA_IN), 5); });
    EXPECT_EQ(msg, "wdc_atapi_intr: unknown phase 0x1\ntcd0(wdc0:1:0): not ready\n");
}

TEST_F(atapi_wdc, a_drive_error_asks_for_sense_unless_the_quirk_says_not_to) {
    (void)attach();
    cold = 0;
    std::vector<uint8_t> b(2048);
    m.end_status = WDCS_DRDY | WDCS_ERR;
    m.end_error = 0x50;
    m.sense_key = SKEY_ILLEGAL_REQUEST;
    m.sense_asc = 0x24;
    std::string msg = output_of([&] { EXPECT_EQ(polled(key_cmd(ATAPI_REPORT_KEY, 8), b.data(), 8, XFER_DATA_IN), 22); });
    // The ten bytes printed match sense bytes 8 to 17. Byte 12 holds sense_asc, so 0x24 is the
    // fifth.
    EXPECT_EQ(msg, "tcd0(wdc0:1:0): illegal request, data = 00 00 00 00 24 00 00 00 00 00\n");
    ASSERT_GE(m.packets.size(), 2u);
    EXPECT_EQ(m.packets.back()[0], SCSI_REQUEST_SENSE);
    // Now the answer must come from the error register alone: 0x50 carries key 5, so the result is
    // still 22, but no sense data is printed.
    periph()->quirks |= QUIRK_NO_SENSE;
    size_t packets = m.packets.size();
    m.end_status = WDCS_DRDY | WDCS_ERR;
    m.end_error = 0x50;
    msg = output_of([&] { EXPECT_EQ(polled(key_cmd(ATAPI_REPORT_KEY, 8), b.data(), 8, XFER_DATA_IN), 22); });
    EXPECT_EQ(msg, "tcd0(wdc0:1:0): illegal request\n");
    // One packet more, the command itself; a REQUEST SENSE would have made it two.
    EXPECT_EQ(m.packets.size(), packets + 1);
}

TEST_F(atapi_wdc, interrupt_driven_commands_with_an_interrupting_packet_request) {
    // Done before attach(), where the driver learns from IDENTIFY how the drive requests its
    // packet.
    m.make_cdrom("QEMU DVD-ROM", "QM00003", "2.5+", 64, true);
    (void)attach();
    cold = 0;
    ASSERT_NE(periph(), nullptr);
    EXPECT_EQ(periph()->cap & ATAPI_CFG_DRQ_MASK, ATAPI_CFG_IRQ_DRQ);
    std::vector<uint8_t> buf(2048);
    int result = -1;
    // A command without XFER_POLL sleeps until it is done, so it runs in a fiber while the test
    // body delivers the interrupts.
    auto f = hosted::fiber_spawn(20, [&] {
        std::vector<uint8_t> cmd = {SCSI_READ_10, 0, 0, 0, 0, 1, 0, 0, 1, 0};
        result = scsipi_command(periph(), cmd.data(), 10, buf.data(), 2048, 0, 1000, nullptr, XFER_DATA_IN);
    });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "xscmd");
    EXPECT_TRUE(m.packets.empty());        // the packet waits for the drive's interrupt
    run_irqs();
    hosted::fibers_run();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), m.media.begin() + 2048));
    // The watchdog of a finished command must be stopped, or it would fire later with nothing to
    // time.
    EXPECT_FALSE(callout_pending(&ch.ch_callout));
}

TEST_F(atapi_wdc, a_tape_drive_is_polled_for_seek_complete_once_a_tick) {
    m.make_cdrom("TAPE", "T1", "1", 8);
    // Type 1 in place of the CD-ROM's 5 is what makes the driver set DRV_ATAPIST and wait for seek
    // complete.
    m.identify[0] = static_cast<uint16_t>(0x8000 | 1 << 8 | 0x80);   // sequential access
    (void)attach();
    cold = 0;
    ASSERT_NE(periph(), nullptr);
    EXPECT_TRUE(ch.ch_drive[0].drive_flags & DRV_ATAPIST);
    int result = -1;
    m.dsc_late = 250;                      // more than one 10 ms wait
    auto f = hosted::fiber_spawn(20, [&] {
        uint8_t tur[6] = {SCSI_TEST_UNIT_READY};
        result = scsipi_command(periph(), tur, 6, nullptr, 0, 0, 1000, nullptr, 0);
    });
    hosted::fibers_run();
    // Delivers the command's completion. Seek complete is still clear, so the request now waits on
    // the callout and the fiber stays asleep.
    run_irqs();
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "xscmd");
    EXPECT_TRUE(callout_pending(&ch.ch_callout));
    hosted::clock_tick(1);
    EXPECT_EQ(result, -1);
    hosted::clock_tick(1);
    hosted::fibers_run();
    EXPECT_EQ(result, 0);
    // Never set: given up after the timeout's ticks.
    m.dsc_late = 1000000;
    result = -1;
    f = hosted::fiber_spawn(21, [&] {
        uint8_t tur[6] = {SCSI_TEST_UNIT_READY};
        result = scsipi_command(periph(), tur, 6, nullptr, 0, 0, 1000, nullptr, 0);
    });
    hosted::fibers_run();
    run_irqs();
    std::string msg = output_of([&] {
        // The command's timeout is 1000 ms, or hz ticks; twice that bounds the loop if the driver
        // does not give up.
        for (int i = 0; i < 2 * hz && result == -1; ++i) {
            hosted::clock_tick(1);
            hosted::fibers_run();
        }
    });
    // Brings seek complete back at once, so that nothing later waits for the rest of the million
    // reads.
    m.dsc_late = 0;
    m.dsc_reads_left = 0;
    hosted::fibers_run();
    EXPECT_EQ(result, 5);
    // The comparison stops at the first newline; what is printed after it is left open.
    EXPECT_EQ(msg.substr(0, msg.find('\n') + 1), "wdc0:1:0: wait_for_dsc failed\n");
}
}  // namespace
