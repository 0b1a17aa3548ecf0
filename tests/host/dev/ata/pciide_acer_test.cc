// The Acer M5229: the FIFO and Ultra-DMA word and the PIO timing bytes against golden values.
#include "tests/host/dev/ata/pciide_fixture.h"

namespace pciide_test {
namespace {

TEST_F(pciide_fixture, acer_fifo_and_udma_word_match_the_golden_values) {
    struct {
        const char* name;
        uint8_t udma_cap;
        uint32_t cable_word;               // word 0x48: byte 0x4a bit c = 40-conductor
        uint8_t udma0, udma1;
        uint32_t fifo_udma;
        uint8_t udma0_out, udma1_out;
        bool udma66;                       // 0x4b bit 0x01
    } cases[] = {
        // Revision 0xc3 (limit 4) on a 40-conductor cable: both drives at Ultra-DMA 2 at most.
        {"40-conductor cable", 4, 0x00010000, 4, 3, 0x00aa0088, 2, 2, false},
        {"80-conductor cable", 4, 0, 4, 1, 0x00b80088, 4, 1, true},
    };
    for (const auto& c : cases) {
        pci.funcs.clear();
        function(0x522910b9, 0x01018ac3);
        bm.status_writes.clear();
        sc = pciide_softc{};
        controller(0x522910b9, WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA | WDC_CAP_UDMA,
                   c.udma_cap);
        conf(0x48) = c.cable_word;
        conf(0x54) = 0;
        set_drive(0, 0, DRV_ATA | DRV_UDMA, 4, 2, c.udma0);
        set_drive(0, 1, DRV_ATA | DRV_UDMA, 4, 2, c.udma1);
        acer_setup_channel(chan(0));
        EXPECT_EQ(conf(0x54), c.fifo_udma) << c.name;
        EXPECT_EQ(drive(0, 0)->UDMA_mode, c.udma0_out) << c.name;
        EXPECT_EQ(drive(0, 1)->UDMA_mode, c.udma1_out) << c.name;
        EXPECT_EQ((conf(0x48) >> 24) & 0x01, c.udma66 ? 1u : 0u) << c.name;
        EXPECT_EQ((conf(0x58) >> 16) & 0xffff, 0x3131u) << c.name;   // PIO 4 at 0x5a and 0x5b
        expect_status_write(0, 0x60, c.name);
    }
}

// A PIO-only drive gets FIFO threshold 1 and no Ultra-DMA bits; channel 1's bits stay.
TEST_F(pciide_fixture, acer_pio_drive_keeps_the_other_channel) {
    function(0x522910b9, 0x01018ac4);
    controller(0x522910b9, WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA | WDC_CAP_UDMA, 5);
    conf(0x54) = 0xffffffff;
    set_drive(0, 0, DRV_ATA, 1, 0, 0);
    acer_setup_channel(chan(0));
    EXPECT_EQ(conf(0x54), 0xfff0fff7u);
    EXPECT_EQ((conf(0x58) >> 16) & 0xff, 0x58u);
    expect_status_write(0, 0, "PIO only");
}

}  // namespace
}  // namespace pciide_test
