// The ServerWorks chips: timing bytes, mode fields and the Ultra-DMA cable rule by unit.
#include "tests/host/dev/ata/pciide_fixture.h"

namespace pciide_test {
namespace {

TEST_F(pciide_fixture, serverworks_registers_match_the_golden_values) {
    struct {
        const char* name;
        uint32_t id;
        uint8_t udma_cap;
        int channel;
        uint32_t pio_time, dma_time, pio_mode, udma;
        uint8_t udma_out;
    } cases[] = {
        // CSB5 of revision 0x92 with the 80-conductor bit of channel 0 only.
        {"CSB5 channel 0, cable", 0x02121166, 5, 0, 0x00002000, 0x00002000, 0x00040000, 0x00050001, 5},
        {"CSB5 channel 1, no cable", 0x02121166, 5, 1, 0x20000000, 0x20000000, 0x04000000, 0x02000004, 2},
        // The OSB4 has no PIO mode register: it is left alone.
        {"OSB4 channel 0", 0x02111166, 2, 0, 0x00002000, 0x00002000, 0x12345678, 0x00020001, 2},
    };
    for (const auto& c : cases) {
        pci.funcs.clear();
        function(c.id, 0x01018a92);
        bm.status_writes.clear();
        sc = pciide_softc{};
        controller(c.id, WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA | WDC_CAP_UDMA, c.udma_cap);
        conf(0x2c) = 0x40001166;           // subsystem id bit 14: channel 0 has the cable
        conf(0x48) = c.id == 0x02111166 ? 0x12345678 : 0;
        set_drive(c.channel, 0, DRV_ATA | DRV_UDMA, 4, 2, 5);
        serverworks_setup_channel(chan(c.channel));
        EXPECT_EQ(conf(0x40), c.pio_time) << c.name;
        EXPECT_EQ(conf(0x44), c.dma_time) << c.name;
        EXPECT_EQ(conf(0x48), c.pio_mode) << c.name;
        EXPECT_EQ(conf(0x54), c.udma) << c.name;
        EXPECT_EQ(drive(c.channel, 0)->UDMA_mode, c.udma_out) << c.name;
        expect_status_write(c.channel, 0x20, c.name);
    }
}

}  // namespace
}  // namespace pciide_test
