// The Symphony Labs / Winbond function: DMA refused beside an early W83C553F bridge, and the
// per-drive command on/off times.
#include "tests/host/dev/ata/pciide_fixture.h"

#include "tests/host/dev/ata/ata_model.h"

namespace pciide_test {
namespace {

TEST_F(pciide_fixture, sl82c105_dma_off_beside_an_early_w83c553f) {
    ata_test::channel_model primary;       // empty
    primary.attach();
    searchable_bus();
    for (uint8_t bridge_rev : {5, 6}) {
        pci.funcs.clear();
        pci.add(0, 0, 0, 0x05651050, 0x06010000u | bridge_rev);
        fake_function& f = function(0x010510ad, 0x01018f00);
        f.regs[0x40 / 4] = 0x01;           // channel 0 only
        sc = pciide_softc{};
        strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
        sc.sc_tag = pci_make_tag(nullptr, 0, 1, 1);
        sc.sc_pp = pciide_lookup_product(0x010510ad);
        pci_attach_args pa = attach_args(0x010510ad, 0x01018000);
        pa.pa_dmat = &i386_bus_dma_tag;
        hosted::console_clear();
        sl82c105_chip_map(&sc, &pa);
        const std::string& out = hosted::console_text();
        if (bridge_rev == 5) {
            EXPECT_EQ(out.rfind("pciide0: bus-master DMA support present but disabled due to 83c553 rev. <= 0x05\n", 0), 0u)
                << out;
            EXPECT_EQ(sc.sc_wdcdev.cap & WDC_CAP_DMA, 0);
        } else {
            EXPECT_EQ(out.rfind("pciide0: bus-master DMA support present\n", 0), 0u) << out;
            EXPECT_EQ(sc.sc_wdcdev.cap & WDC_CAP_DMA, WDC_CAP_DMA);
            i386_memio_unmap(sc.sc_dma_iot, sc.sc_dma_ioh, 16);
        }
        EXPECT_NE(out.find("pciide0: secondary channel ignored (disabled)\n"), std::string::npos) << out;
    }
}

// Bits from 13 up are kept. DMA 2 under PIO 4: the DMA pair (2, 0); multiword under PIO 2
// loses DMA and runs on the PIO pair (3, 4).
TEST_F(pciide_fixture, sl82c105_on_off_times_match_the_golden_values) {
    function(0x010510ad, 0x01018f00);
    controller(0x010510ad, WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA, 0);
    conf(0x44) = conf(0x48) = 0xffffffff;
    set_drive(0, 0, DRV_ATA | DRV_DMA, 4, 2, 0);
    set_drive(0, 1, DRV_ATA | DRV_DMA, 2, 1, 0);
    sl82c105_setup_channel(chan(0));
    EXPECT_EQ(conf(0x44), 0xffffe200u);
    EXPECT_EQ(conf(0x48), 0xffffe304u);
    EXPECT_EQ(drive(0, 1)->drive_flags & DRV_DMA, 0);
    expect_status_write(0, 0, "no DMA-capable bits");
}

}  // namespace
}  // namespace pciide_test
