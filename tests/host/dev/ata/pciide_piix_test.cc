// The Intel timing routines against golden register values worked out from the chips'
// timing tables: PIIX (one timing per channel), PIIX3 (a slave timing), ICH2 (Ultra-DMA with
// cable detection and clock bits).
#include "tests/host/dev/ata/pciide_fixture.h"

namespace pciide_test {
namespace {

constexpr int IDETIM = 0x40, SIDETIM = 0x44, UDMAREG = 0x48, IDE_CONFIG = 0x54;
constexpr int CAP = WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA | WDC_CAP_IRQACK;
constexpr uint16_t ATA = DRV_ATA;

struct piix_case {
    const char* name;
    uint32_t id;
    int cap;
    uint8_t udma_cap;
    int channel;
    uint16_t flags0, flags1;
    uint8_t pio0, dma0, udma0, pio1, dma1, udma1;
    uint32_t idetim_in, config_in;
    uint32_t idetim, sidetim, udmareg, config;
    uint8_t status;                        // DMA-capable bits written, 0 none
    uint8_t pio0_out, pio1_out, udma0_out;
};

constexpr piix_case piix_cases[] = {
    // PIO 4 with multiword 2 share ISP 2 / RTC 3: fast timing, IORDY and prefetch, both timings.
    {"PIIX3 drive 0, PIO 4 + DMA 2", 0x70108086, CAP, 0, 0, ATA | DRV_DMA, 0, 4, 2, 0, 0, 0, 0,
     0x80008000, 0, 0x8000a307, 0, 0, 0, 0x20, 4, 0, 0},
    // The slave's DMA timing goes to SIDETIM with the slave-timing enable; its PIO 3 timing
    // differs from DMA 1's, so PIO drops to 0 and the drive gets fast timing for DMA only.
    {"PIIX3 drive 1 on channel 1, PIO 3 + DMA 1", 0x70108086, CAP, 0, 1, 0, ATA | DRV_DMA, 0, 0, 0, 3, 1, 0,
     0x80008000, 0, 0xc0908000, 0x000000a0, 0, 0, 0x40, 0, 0, 0},
    // Ultra-DMA 5 without the 80-conductor cable bit: mode 2, both clock bits cleared.
    {"ICH2 Ultra-DMA 5, no cable", 0x244b8086, CAP | WDC_CAP_UDMA, 5, 0, ATA | DRV_DMA | DRV_UDMA, 0, 4, 2, 5, 0,
     0, 0, 0x80008000, 0x00001003, 0x8000a307, 0, 0x00020001, 0x00000402, 0x20, 4, 0, 2},
    // With the cable: mode 5 and the 100 MHz clock.
    {"ICH2 Ultra-DMA 5 with cable", 0x244b8086, CAP | WDC_CAP_UDMA, 5, 0, ATA | DRV_DMA | DRV_UDMA, 0, 4, 2, 5,
     0, 0, 0, 0x80008000, 0x00000010, 0x8000a307, 0, 0x00010001, 0x00001410, 0x20, 4, 0, 5},
    // A PIO-only drive 1 whose PIO 1 timing differs from drive 0's DMA 2 drops to PIO 0.
    {"PIIX DMA drive with a PIO 1 drive", 0x12308086, CAP, 0, 0, ATA | DRV_DMA, ATA, 4, 2, 0, 1, 0, 0,
     0x00008000, 0, 0x0000a307, 0, 0, 0, 0x20, 4, 0, 0},
    // A channel the chip does not decode is left as it is.
    {"PIIX3 channel off", 0x70108086, CAP, 0, 1, ATA, 0, 4, 0, 0, 0, 0, 0, 0x00008000, 0, 0x00008000, 0, 0, 0,
     0, 4, 0, 0},
};

TEST_F(pciide_fixture, piix_timing_registers_match_the_golden_values) {
    for (const piix_case& c : piix_cases) {
        pci.funcs.clear();
        function(c.id, 0x01018000);
        bm.status_writes.clear();
        sc = pciide_softc{};
        controller(c.id, c.cap, c.udma_cap);
        conf(IDETIM) = c.idetim_in;
        conf(SIDETIM) = 0;
        conf(UDMAREG) = 0;
        conf(IDE_CONFIG) = c.config_in;
        set_drive(c.channel, 0, c.flags0, c.pio0, c.dma0, c.udma0);
        set_drive(c.channel, 1, c.flags1, c.pio1, c.dma1, c.udma1);
        if (pci_product(c.id) == 0x1230) piix_setup_channel(chan(c.channel));
        else piix3_4_setup_channel(chan(c.channel));
        EXPECT_EQ(conf(IDETIM), c.idetim) << c.name;
        EXPECT_EQ(conf(SIDETIM), c.sidetim) << c.name;
        EXPECT_EQ(conf(UDMAREG), c.udmareg) << c.name;
        EXPECT_EQ(conf(IDE_CONFIG), c.config) << c.name;
        expect_status_write(c.channel, c.status, c.name);
        EXPECT_EQ(drive(c.channel, 0)->PIO_mode, c.pio0_out) << c.name;
        EXPECT_EQ(drive(c.channel, 1)->PIO_mode, c.pio1_out) << c.name;
        EXPECT_EQ(drive(c.channel, 0)->UDMA_mode, c.udma0_out) << c.name;
    }
}

TEST(piix_timings, words_per_mode) {
    // ISP in bits 12-13 and RTC in bits 8-9 of the channel's half; the slave's in SIDETIM.
    EXPECT_EQ(piix_setup_idetim_timings(4, 0, 0), 0x2300u);
    EXPECT_EQ(piix_setup_idetim_timings(2, 1, 1), 0x23000000u);
    EXPECT_EQ(piix_setup_idetim_timings(2, 0, 0), 0x1000u);
    EXPECT_EQ(piix_setup_sidetim_timings(3, 0, 0), 0x9u);
    EXPECT_EQ(piix_setup_sidetim_timings(1, 1, 1), 0xa0u);
}

}  // namespace
}  // namespace pciide_test
