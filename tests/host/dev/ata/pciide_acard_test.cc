// The Acard chips: timing and Ultra-DMA registers of both generations against golden values.
#include "tests/host/dev/ata/pciide_fixture.h"

namespace pciide_test {
namespace {

constexpr int CAP = WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA | WDC_CAP_UDMA;

// ATP860 on a 40-conductor cable: Ultra-DMA 4 runs at 2 (active 3, recovery 1, mode value 3).
TEST_F(pciide_fixture, atp860_caps_ultra_dma_on_a_40_conductor_cable) {
    function(0x00061191, 0x01048000);
    controller(0x00061191, CAP, 4);
    conf(0x40) = conf(0x44) = 0xffffffff;
    conf(0x48) = 0x100;                    // channel 0: 40-conductor
    set_drive(0, 0, DRV_ATA | DRV_UDMA, 4, 2, 4);
    acard_setup_channel(chan(0));
    EXPECT_EQ(drive(0, 0)->UDMA_mode, 2);
    EXPECT_EQ(conf(0x40), 0xffff0031u);
    EXPECT_EQ(conf(0x44), 0xffffff03u);
    expect_status_write(0, 0x20, "Ultra-DMA");
}

// ATP850U, PIO only on channel 1 drive 1: the timing word from scratch, the channel's
// Ultra-DMA bits cleared and its PIO enable set.
TEST_F(pciide_fixture, atp850_pio_drive_sets_the_channel_pio_enable) {
    function(0x00051191, 0x01048000);
    controller(0x00051191, CAP, 2);
    conf(0x44) = conf(0x54) = 0xffffffff;
    conf(0x48) = 0;
    set_drive(1, 1, DRV_ATA | DRV_DMA, 4, 2, 0);
    sc.sc_wdcdev.cap &= ~WDC_CAP_DMA;      // multiword needs the controller's DMA
    acard_setup_channel(chan(1));
    EXPECT_EQ(drive(1, 1)->drive_flags & (DRV_DMA | DRV_UDMA), 0);
    EXPECT_EQ(conf(0x44), 0x03010000u);
    EXPECT_EQ(conf(0x54), 0xffffff0fu);
    EXPECT_EQ(conf(0x48), 0x40000u);
}

}  // namespace
}  // namespace pciide_test
