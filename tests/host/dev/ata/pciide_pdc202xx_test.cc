// The Promise chips: the per-drive timing words, the channel's Ultra-66 clock and the ATAPI
// Ultra-DMA word in the bus-master block, against golden values.
#include "tests/host/dev/ata/pciide_fixture.h"

#include "tests/host/dev/ata/ata_model.h"

namespace pciide_test {
namespace {

constexpr int CAP = WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA | WDC_CAP_UDMA | WDC_CAP_IRQACK;

TEST_F(pciide_fixture, promise_timing_words_match_the_golden_values) {
    struct {
        const char* name;
        uint32_t id;
        uint8_t udma_cap;
        uint16_t flags0, flags1;
        uint8_t dma1, udma0, udma1;
        uint32_t tim0, tim1;
        uint8_t udma0_out, udma1_out;
        uint8_t u66;                       // bus-master byte 0x11 afterwards (0x02 before)
        uint32_t atapi;                    // bus-master word 0x20 afterwards (all ones before)
    } cases[] = {
        // The Ultra-66 clock serves the whole channel: one drive at Ultra-DMA 2 holds the other there.
        {"Ultra66, Ultra-DMA 4 beside Ultra-DMA 2", 0x4d38105a, 4, DRV_ATA | DRV_UDMA, DRV_ATA | DRV_UDMA, 2, 4, 2,
         0x004124f1, 0x000124f1, 2, 2, 0x00, 0xffffffff},
        // An ATAPI device in multiword DMA beside an Ultra-DMA disk: no ATAPI Ultra-DMA.
        {"Ultra100, Ultra-DMA disk beside a multiword ATAPI device", 0x4d30105a, 5, DRV_ATA | DRV_UDMA,
         DRV_ATAPI | DRV_DMA, 2, 5, 0, 0x004124f1, 0x000364e1, 5, 0, 0x02, 0},
        {"Ultra100, two multiword drives with ATAPI", 0x4d30105a, 5, DRV_ATA | DRV_DMA, DRV_ATAPI | DRV_DMA, 2, 0, 0,
         0x004364f1, 0x000364e1, 0, 0, 0x00, 0x4000},
    };
    for (const auto& c : cases) {
        pci.funcs.clear();
        function(c.id, 0x01048000);
        bm = busmaster_model{};
        bm.attach();
        bm.other[0x11] = 0x02;
        for (int i = 0; i < 4; ++i) bm.other[0x20 + i] = 0xff;
        sc = pciide_softc{};
        controller(c.id, CAP, c.udma_cap);
        set_drive(0, 0, c.flags0, 4, 2, c.udma0);
        set_drive(0, 1, c.flags1, 4, c.dma1, c.udma1);
        pdc202xx_setup_channel(chan(0));
        EXPECT_EQ(conf(0x60), c.tim0) << c.name;
        EXPECT_EQ(conf(0x64), c.tim1) << c.name;
        EXPECT_EQ(drive(0, 0)->UDMA_mode, c.udma0_out) << c.name;
        EXPECT_EQ(drive(0, 1)->UDMA_mode, c.udma1_out) << c.name;
        EXPECT_EQ(bm.other[0x11], c.u66) << c.name;
        EXPECT_EQ(bm.other_4(0x20), c.atapi) << c.name;
        expect_status_write(0, 0x60, c.name);
    }
}

// The TX2 generation's cable test uses each channel's own bus-master range.
TEST_F(pciide_fixture, promise_tx2_cable_test_reads_the_channels_own_range) {
    function(0x4d68105a, 0x01048000);
    controller(0x4d68105a, CAP, 5);
    bm.other[8 + 3] = 0x04;                // channel 1: 40-conductor
    for (int c = 0; c < 2; ++c) set_drive(c, 0, DRV_ATA | DRV_UDMA, 4, 2, 5);
    pdc_tx2_setup_channel(chan(0));
    pdc_tx2_setup_channel(chan(1));
    EXPECT_EQ(drive(0, 0)->UDMA_mode, 5);
    EXPECT_EQ(drive(1, 0)->UDMA_mode, 2);
    EXPECT_EQ(bm.other[1], 0x0b);
    EXPECT_EQ(bm.other[8 + 1], 0x0b);
}

// An Ultra66 left in RAID mode with channel 1 off: the chip's defaults go in, the RAID bit
// and the empty channel 0's enable are cleared in the state word written back.
TEST_F(pciide_fixture, promise_chip_defaults_and_state_word) {
    ata_test::channel_model primary;       // empty
    primary.attach();
    fake_function& f = function(0x4d38105a, 0x01048001);
    f.regs[0x50 / 4] = 0x1000 | 0x0001;    // channel 0 enabled, RAID mode, compatibility channels
    strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
    sc.sc_tag = pci_make_tag(nullptr, 0, 1, 1);
    sc.sc_pp = pciide_lookup_product(0x4d38105a);
    pci_attach_args pa = attach_args(0x4d38105a, 0x01048001);
    pa.pa_dmat = &i386_bus_dma_tag;
    hosted::console_clear();
    pdc202xx_setup_chip(&sc, &pa);
    EXPECT_EQ(hosted::console_text(),
              "pciide0: bus-master DMA support present\n"
              "pciide0: primary channel configured to compatibility mode\n"
              "pciide0: disabling primary channel (no drives)\n"
              "pciide0: secondary channel configured to compatibility mode\n"
              "pciide0: secondary channel ignored (disabled)\n");
    EXPECT_EQ(conf(0x50), 0u);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(conf(0x60 + 8 * c), 0x00457309u) << c;
        EXPECT_EQ(conf(0x64 + 8 * c), 0x00057309u) << c;
    }
    EXPECT_EQ(bm.other_4(0x1c), 0x01130020u);
    EXPECT_EQ(bm.other[0x1a] & 1, 1);
    EXPECT_EQ(bm.other[0x1b] & 1, 1);
    EXPECT_EQ(sc.sc_wdcdev.UDMA_cap, 4);
    EXPECT_EQ(sc.sc_wdcdev.set_modes, pdc202xx_setup_channel);
    i386_memio_unmap(sc.sc_dma_iot, sc.sc_dma_ioh, 16);
}

}  // namespace
}  // namespace pciide_test
