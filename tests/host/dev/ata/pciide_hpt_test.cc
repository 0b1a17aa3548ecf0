// The HighPoint chips: the bus-speed words of each table set, and an HPT370 whose second
// channel cannot be mapped.
#include "tests/host/dev/ata/pciide_fixture.h"

#include "tests/host/dev/ata/ata_model.h"

namespace pciide_test {
namespace {

TEST_F(pciide_fixture, hpt_speed_words_match_the_golden_values) {
    struct {
        const char* name;
        uint32_t id;
        uint8_t rev, udma_cap;
        int nchannels;
        uint32_t cable_word;               // word 0x58: byte 0x5a bit 1 - c = 40-conductor
        uint16_t flags;
        uint8_t pio, dma, udma;
        uint32_t word;
        uint8_t pio_out, dma_out, udma_out;
    } cases[] = {
        // The HPT366 table ends at PIO 3: PIO 4 runs at PIO 3.
        {"HPT366 PIO 4", 0x00041103, 1, 4, 1, 0, DRV_ATA, 4, 0, 0, 0x00c8a731, 3, 0, 0},
        {"HPT374 Ultra-DMA 6", 0x00081103, 7, 6, 2, 0, DRV_ATA | DRV_UDMA, 4, 2, 6, 0x12808242, 4, 2, 6},
        {"HPT374 Ultra-DMA 6 on 40 conductors", 0x00081103, 7, 6, 2, 0x00020000, DRV_ATA | DRV_UDMA, 4, 2, 6,
         0x120c8242, 4, 2, 2},
        {"HPT370 multiword 2 under PIO 3", 0x00041103, 3, 5, 2, 0, DRV_ATA | DRV_DMA, 3, 2, 0, 0x26514e33, 3, 1, 0},
    };
    for (const auto& c : cases) {
        pci.funcs.clear();
        function(c.id, 0x01800000u | c.rev);
        sc = pciide_softc{};
        controller(c.id, WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA | WDC_CAP_UDMA, c.udma_cap);
        sc.sc_wdcdev.nchannels = c.nchannels;
        conf(0x58) = c.cable_word;
        set_drive(0, 0, c.flags, c.pio, c.dma, c.udma);
        hpt_setup_channel(chan(0));
        EXPECT_EQ(conf(0x40), c.word) << c.name;
        EXPECT_EQ(drive(0, 0)->PIO_mode, c.pio_out) << c.name;
        EXPECT_EQ(drive(0, 0)->DMA_mode, c.dma_out) << c.name;
        EXPECT_EQ(drive(0, 0)->UDMA_mode, c.udma_out) << c.name;
    }
}

// Both channels native; the second channel's command ports are taken by another device.
TEST_F(pciide_fixture, hpt370_second_channel_map_failure_keeps_the_first) {
    fake_function& f = function(0x00041103, 0x01800003);
    const uint32_t bars[4] = {0xe000, 0xe010, 0xe020, 0xe030}, sizes[4] = {8, 4, 8, 4};
    for (int i = 0; i < 4; ++i) {
        f.regs[4 + i] = bars[i] | 1u;
        f.bar_writable[i] = ~(sizes[i] - 1) & ~3u;
    }
    f.regs[0x50 / 4] = 0x04;               // channel 0 enabled
    f.regs[0x54 / 4] = 0x04;               // channel 1 enabled
    f.regs[0x58 / 4] = 0x10u << 16;        // interrupts disabled by the BIOS
    ata_test::channel_model first;         // empty, at the first channel's native ports
    first.base = 0xe000;
    first.ctl = 0xe012;
    first.attach();
    bus_space_handle taken;
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0xe020, 8, 0, &taken), 0);
    strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
    sc.sc_tag = pci_make_tag(nullptr, 0, 1, 1);
    sc.sc_pp = pciide_lookup_product(0x00041103);
    pci_attach_args pa = attach_args(0x00041103, 0x01800003);
    pa.pa_dmat = &i386_bus_dma_tag;
    pa.pa_intrpin = 1;
    pa.pa_intrline = 11;
    pa.pa_intrtag = pa.pa_tag;
    hosted::console_clear();
    hpt_chip_map(&sc, &pa);
    EXPECT_EQ(hosted::console_text(),
              ": Triones/Highpoint HPT370 IDE Controller\n"
              "pciide0: bus-master DMA support present\n"
              "pciide0: primary channel wired to native-PCI mode\n"
              "pciide0: using irq 11 for native-PCI interrupt\n"
              "pciide0: secondary channel wired to native-PCI mode\n"
              "pciide0: couldn't map secondary channel cmd regs\n");
    EXPECT_EQ(sc.pciide_channels[0].hw_ok, 1);
    EXPECT_EQ(sc.pciide_channels[1].hw_ok, 0);
    EXPECT_EQ(sc.sc_wdcdev.UDMA_cap, 5);
    // The attached channel still gets its interrupts.
    EXPECT_EQ((conf(0x58) >> 16) & 0x10, 0u);
    i386_memio_unmap(I386_BUS_SPACE_IO, taken, 8);
}

}  // namespace
}  // namespace pciide_test
