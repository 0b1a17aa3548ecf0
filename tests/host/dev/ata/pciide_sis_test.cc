// The SiS 5597/5598: the Ultra-DMA generation from the function's revision, the south
// bridge at function 0 and the host bridges on the bus; the channel timing word.
#include "tests/host/dev/ata/pciide_fixture.h"

namespace pciide_test {
namespace {

TEST_F(pciide_fixture, sis_ultra_dma_follows_revision_and_bridges) {
    struct {
        const char* name;
        uint8_t rev;
        uint32_t south_id;
        uint8_t south_rev;
        uint32_t host_id;                  // a host bridge elsewhere on the bus, or 0
        int want_cap;
    } cases[] = {
        {"revision 0xd0 beside a 530 of revision 2", 0xd0, 0x05301039, 2, 0x07301039, 0},
        {"revision 0xd0 beside a 530 of revision 3", 0xd0, 0x05301039, 3, 0, 2},
        {"revision 0xd0 with a 730 host bridge", 0xd0, 0x00081039, 0, 0x07301039, 5},
        {"revision 0xd0 with another SiS host bridge", 0xd0, 0x00081039, 0, 0x06201039, 2},
        {"revision 0xc0", 0xc0, 0x00081039, 0, 0x07301039, 0},
    };
    searchable_bus();
    for (const auto& c : cases) {
        pci.funcs.clear();
        pci.add(0, 1, 0, c.south_id, 0x06010000u | c.south_rev, 0x00800000);
        if (c.host_id != 0) pci.add(0, 0, 0, c.host_id, 0x06000000);
        fake_function& f = function(0x55131039, 0x01018a00u | c.rev);
        f.regs[0x48 / 4] = 0;              // both channels off
        sc = pciide_softc{};
        strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
        sc.sc_tag = pci_make_tag(nullptr, 0, 1, 1);
        sc.sc_pp = pciide_lookup_product(0x55131039);
        pci_attach_args pa = attach_args(0x55131039, 0x01018a00u | c.rev);
        pa.pa_dmat = &i386_bus_dma_tag;
        hosted::console_clear();
        sis_chip_map(&sc, &pa);
        EXPECT_EQ((sc.sc_wdcdev.cap & WDC_CAP_UDMA) != 0, c.want_cap != 0) << c.name;
        if (c.want_cap != 0) {
            EXPECT_EQ(sc.sc_wdcdev.UDMA_cap, c.want_cap) << c.name;
        }
        EXPECT_EQ((conf(0x50) >> 16) & 0x09, 0x09u) << c.name;
        EXPECT_NE(hosted::console_text().find("pciide0: secondary channel ignored (disabled)\n"), std::string::npos);
        if (sc.sc_dma_ok) i386_memio_unmap(sc.sc_dma_iot, sc.sc_dma_ioh, 16);
    }
}

// Built from scratch: drive 0 Ultra-DMA 5 (cycle 8, enable) on PIO 4 (active 3, recovery 1);
// drive 1 multiword 1 with PIO 4 lowered to 3 (active 3, recovery 3).
TEST_F(pciide_fixture, sis_timing_word_matches_the_golden_value) {
    function(0x55131039, 0x01018ad0);
    controller(0x55131039, WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA | WDC_CAP_UDMA, 5);
    conf(0x40) = 0xffffffff;
    set_drive(0, 0, DRV_ATA | DRV_UDMA | DRV_DMA, 4, 2, 5);
    set_drive(0, 1, DRV_ATA | DRV_DMA, 4, 1, 0);
    sis_setup_channel(chan(0));
    EXPECT_EQ(conf(0x40), 0x03038301u);
    EXPECT_EQ(drive(0, 1)->PIO_mode, 3);
    EXPECT_EQ(drive(0, 1)->DMA_mode, 1);
    EXPECT_EQ(drive(0, 0)->drive_flags & DRV_DMA, 0);
    expect_status_write(0, 0x60, "both DMA");
    // Multiword 0 forces PIO 0 on the shared timing.
    set_drive(0, 1, DRV_ATA | DRV_DMA, 4, 0, 0);
    sis_setup_channel(chan(0));
    EXPECT_EQ(drive(0, 1)->PIO_mode, 0);
    EXPECT_EQ(conf(0x40) >> 16, 0x0707u);
}

}  // namespace
}  // namespace pciide_test
