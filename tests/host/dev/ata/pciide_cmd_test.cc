// The CMD chips: the data and Ultra-DMA timing bytes against golden values, and channel 1 of
// a PCI0646 sharing channel 0's transfer queue (never both at once) where a PCI0649 does not.
#include "tests/host/dev/ata/pciide_fixture.h"

#include "tests/host/dev/ata/ata_model.h"

namespace pciide_test {
namespace {

constexpr int CAP = WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA | WDC_CAP_UDMA | WDC_CAP_IRQACK;

struct cmd_case {
    const char* name;
    uint8_t udma_cap;
    int channel, drive;
    uint16_t flags;
    uint8_t pio, dma, udma;
    uint32_t bicsr;                        // word 0x78: byte 0x79 holds the cable bits
    uint8_t udma_byte, udma_byte_out;      // byte 0x73 / 0x7b before and after
    int data_reg;
    uint8_t data_tim;
    uint8_t pio_out, dma_out, udma_out;
};

constexpr cmd_case cmd_cases[] = {
    // No 80-conductor cable: Ultra-DMA 2, with the 33-MHz timing bit because the chip could go faster.
    {"PCI0648 Ultra-DMA 4 without the cable", 4, 0, 0, DRV_ATA | DRV_UDMA | DRV_DMA, 4, 2, 4, 0, 0, 0x15, 0x54,
     0x3f, 4, 2, 2},
    {"PCI0648 Ultra-DMA 4 with the cable", 4, 0, 0, DRV_ATA | DRV_UDMA, 4, 2, 4, 0x0100, 0x04, 0x11, 0x54,
     0x3f, 4, 2, 4},
    // Channel 1 drive 1: byte 0x7b, enable bit 1 and cycle bits 6-7; timing byte 0x5b.
    {"PCI0649 Ultra-DMA 5, channel 1 drive 1", 5, 1, 1, DRV_ATA | DRV_UDMA, 4, 2, 5, 0x0200, 0, 0x02, 0x5b,
     0x3f, 4, 2, 5},
    // Multiword under PIO 3: DMA lowered to PIO - 2; the drive's Ultra-DMA enable is cleared.
    {"multiword 2 under PIO 3", 5, 0, 1, DRV_ATA | DRV_DMA, 3, 2, 0, 0, 0x02, 0, 0x56, 0x32, 3, 1, 0},
};

TEST_F(pciide_fixture, cmd_timing_bytes_match_the_golden_values) {
    for (const cmd_case& c : cmd_cases) {
        pci.funcs.clear();
        function(0x06491095, 0x01018f00);
        bm.status_writes.clear();
        sc = pciide_softc{};
        controller(0x06491095, CAP, c.udma_cap);
        conf(0x70 + 8 * c.channel) = static_cast<uint32_t>(c.udma_byte) << 24;
        conf(0x78) |= c.bicsr;
        set_drive(c.channel, c.drive, c.flags, c.pio, c.dma, c.udma);
        cmd0643_9_setup_channel(chan(c.channel));
        EXPECT_EQ(conf(0x70 + 8 * c.channel) >> 24, c.udma_byte_out) << c.name;
        EXPECT_EQ(static_cast<uint8_t>(conf(c.data_reg & ~3) >> (8 * (c.data_reg & 3))), c.data_tim) << c.name;
        const ata_drive_data* d = drive(c.channel, c.drive);
        EXPECT_EQ(d->PIO_mode, c.pio_out) << c.name;
        EXPECT_EQ(d->DMA_mode, c.dma_out) << c.name;
        EXPECT_EQ(d->UDMA_mode, c.udma_out) << c.name;
        expect_status_write(c.channel, IDEDMA_CTL_DRV_DMA(c.drive), c.name);
    }
}

struct cmd_queue_fixture : pciide_fixture {
    ata_test::channel_model primary, secondary;   // empty channels at the compatibility ports
    static inline std::vector<int> started;
    static void record_start(wdc_channel* chp, wdc_xfer*) { started.push_back(chp->channel); }

    // Both channels in compatibility mode, nothing on them; then one transfer queued on
    // each channel. The list of channels whose transfer started.
    std::vector<int> run(uint32_t id, uint8_t rev) {
        secondary.base = 0x170;
        secondary.ctl = 0x376;
        primary.attach();
        secondary.attach();
        fake_function& f = function(id, 0x01018000u | rev);
        f.regs[0x50 / 4] = CMD_CTRL_2PORT_WORD;
        sc = pciide_softc{};
        strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
        sc.sc_pc = nullptr;
        sc.sc_tag = pci_make_tag(nullptr, 0, 1, 1);
        sc.sc_pp = pciide_lookup_product(id);
        pci_attach_args pa = attach_args(id, 0x01018000u | rev);
        pa.pa_dmat = &i386_bus_dma_tag;
        hosted::console_clear();
        cmd0643_9_chip_map(&sc, &pa);
        wdc_channel* c0 = chan(0);
        wdc_channel* c1 = chan(1);
        c0->ch_queue->sc_xfer.init();
        c1->ch_queue->sc_xfer.init();
        started.clear();
        for (auto& x : xfers) {
            x = wdc_xfer{};
            x.c_start = record_start;
        }
        { spl_guard s(IPL_BIO);
        wdc_exec_xfer(c0, &xfers[0]);
        wdc_exec_xfer(c1, &xfers[1]);
        }
        return started;
    }
    static constexpr uint32_t CMD_CTRL_2PORT_WORD = 0x08u << 8;   // byte 0x51 bit 0x08
};

TEST_F(cmd_queue_fixture, pci0646_channels_take_turns_on_one_queue) {
    EXPECT_EQ(run(0x06461095, 0x07), std::vector<int>{0});
    EXPECT_EQ(chan(1)->ch_queue, chan(0)->ch_queue);
    const std::string& out = hosted::console_text();
    EXPECT_NE(out.find("pciide0: secondary channel wired to compatibility mode\n"), std::string::npos) << out;
    EXPECT_EQ(sc.sc_wdcdev.UDMA_cap, 2);
    EXPECT_EQ(sc.sc_wdcdev.irqack, cmd646_9_irqack);
    // Channel 0's transfer ends: channel 1's starts.
    { spl_guard s(IPL_BIO);
    chan(0)->ch_flags &= ~CHF_ACTIVE;
    chan(0)->ch_queue->sc_xfer.remove(&xfers[0]);
    wdcstart(chan(0));
    }
    EXPECT_EQ(started, (std::vector<int>{0, 1}));
    // The DMA mode byte: multiple-word DMA.
    EXPECT_EQ((conf(0x70) >> 8) & 0xff, 0x01u);
    // The empty second channel is turned off in the chip.
    EXPECT_EQ(conf(0x50) & CMD_CTRL_2PORT_WORD, 0u);
}

TEST_F(cmd_queue_fixture, pci0649_channels_run_at_once) {
    EXPECT_EQ(run(0x06491095, 0x02), (std::vector<int>{0, 1}));
    EXPECT_NE(chan(1)->ch_queue, chan(0)->ch_queue);
    EXPECT_EQ(sc.sc_wdcdev.UDMA_cap, 5);
}

}  // namespace
}  // namespace pciide_test
