// The AMD and VIA timing routines against golden register values worked out from their
// timing tables, and the VIA chip routine's naming by the south bridge at function 0.
#include "tests/host/dev/ata/pciide_fixture.h"

#include "core/kprintf.h"

namespace pciide_test {
namespace {

constexpr int DATATIM = 0x48, UDMATIM = 0x50;
constexpr int CAP = WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA | WDC_CAP_UDMA | WDC_CAP_IRQACK;
constexpr uint16_t ATA = DRV_ATA;

struct timing_case {
    const char* name;
    uint32_t id;
    uint8_t rev;
    uint8_t udma_cap;
    int channel, drive;
    uint16_t flags;
    uint8_t pio, dma, udma;
    uint32_t datatim, udmatim;             // starting from 0xa8a8a8a8 and 0x03030303
    uint8_t status;
    uint16_t flags_out;
    uint8_t pio_out, dma_out;
    const char* message;                   // expected on the console, or null
};

constexpr timing_case timing_cases[] = {
    // Multiword DMA on an AMD756 before revision 4 is refused: PIO 4 timing only.
    {"AMD756 rev 3, multiword", 0x74091022, 3, 4, 0, 0, ATA | DRV_DMA, 4, 2, 0, 0x2000a8a8, 0x00000303, 0,
     ATA, 4, 2, "pciide0:0:0: multi-word DMA disabled due to chip revision\n"},
    {"AMD756 rev 3, Ultra-DMA 4", 0x74091022, 3, 4, 0, 0, ATA | DRV_DMA | DRV_UDMA, 4, 2, 4, 0x2000a8a8,
     0xc5000303, 0x20, ATA | DRV_UDMA, 4, 2, nullptr},
    // min(PIO 4, DMA 1 + 2) = 3: PIO 3 and DMA 1 share pulse 2 / recovery 2; channel 1 drive 1
    // is byte 0.
    {"AMD766 multiword 1, channel 1 drive 1", 0x74111022, 3, 5, 1, 1, ATA | DRV_DMA, 4, 1, 0, 0xa8a80022,
     0x03030000, 0x40, ATA | DRV_DMA, 3, 1, nullptr},
    // Below PIO 3 the shared timing falls back to mode 0.
    {"AMD768 PIO 2 with DMA 2", 0x74411022, 0, 5, 0, 1, ATA | DRV_DMA, 2, 2, 0, 0x00a8a8a8, 0x00000303,
     0x40, ATA | DRV_DMA, 0, 0, nullptr},
    // VIA, by Ultra-DMA limit: 100 MHz table and the 66 MHz clock bit, 66 MHz table and the
    // clock bit, 33 MHz table alone.
    {"VIA ATA100, Ultra-DMA 5", 0x05711106, 0, 5, 0, 0, ATA | DRV_UDMA, 4, 2, 5, 0x2000a8a8, 0xc0080303, 0x20,
     ATA | DRV_UDMA, 4, 2, nullptr},
    {"VIA ATA66, Ultra-DMA 3 on channel 1", 0x05711106, 0, 4, 1, 0, ATA | DRV_UDMA, 4, 2, 3, 0xa8a82000,
     0x0303c108, 0x20, ATA | DRV_UDMA, 4, 2, nullptr},
    {"VIA ATA33, Ultra-DMA 2", 0x05711106, 0, 2, 0, 0, ATA | DRV_UDMA, 4, 2, 2, 0x2000a8a8, 0xc0000303, 0x20,
     ATA | DRV_UDMA, 4, 2, nullptr},
};

TEST_F(pciide_fixture, amd_and_via_timing_registers_match_the_golden_values) {
    for (const timing_case& c : timing_cases) {
        pci.funcs.clear();
        function(c.id, 0x01018a00u | c.rev);
        bm.status_writes.clear();
        hosted::console_clear();
        sc = pciide_softc{};
        controller(c.id, CAP, c.udma_cap);
        conf(DATATIM) = 0xa8a8a8a8;
        conf(UDMATIM) = 0x03030303;
        set_drive(c.channel, c.drive, c.flags, c.pio, c.dma, c.udma);
        if (pci_vendor(c.id) == 0x1022) amd7x6_setup_channel(chan(c.channel));
        else apollo_setup_channel(chan(c.channel));
        EXPECT_EQ(conf(DATATIM), c.datatim) << c.name;
        EXPECT_EQ(conf(UDMATIM), c.udmatim) << c.name;
        const ata_drive_data* d = drive(c.channel, c.drive);
        EXPECT_EQ(d->drive_flags, c.flags_out) << c.name;
        EXPECT_EQ(d->PIO_mode, c.pio_out) << c.name;
        EXPECT_EQ(d->DMA_mode, c.dma_out) << c.name;
        expect_status_write(c.channel, c.status, c.name);
        if (c.message != nullptr) {
            EXPECT_NE(hosted::console_text().find(c.message), std::string::npos) << c.name;
        }
    }
}

// The south bridge at function 0 names the VIA IDE function and sets its Ultra-DMA limit.
TEST_F(pciide_fixture, via_generation_comes_from_the_south_bridge) {
    struct {
        uint32_t bridge_id;
        uint8_t rev;
        const char* line;
        uint8_t udma_cap;
    } cases[] = {
        {0x05861106, 0x01, ": VIA Technologies VT82C586 (Apollo VP) controller\n", 0},
        {0x05861106, 0x02, ": VIA Technologies VT82C586 (Apollo VP) ATA33 controller\n", 2},
        {0x05961106, 0x12, ": VIA Technologies VT82C596A (Apollo Pro) ATA66 controller\n", 4},
        {0x06861106, 0x40, ": VIA Technologies VT82C686A (Apollo KX133) ATA100 controller\n", 5},
        {0x31471106, 0x00, ": VIA Technologies VT8233A ATA133 controller\n", 5},
        {0x12341106, 0x00, ": VIA Technologies unknown ATA controller\n", 0},
    };
    for (auto& c : cases) {
        pci.funcs.clear();
        pci.add(0, 1, 0, c.bridge_id, 0x06010000u | c.rev);
        fake_function& f = function(0x05711106, 0x01018a06);
        f.regs[0x40 / 4] = 0;              // both channels off: nothing to map
        hosted::console_clear();
        sc = pciide_softc{};
        strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
        sc.sc_pc = nullptr;
        sc.sc_tag = pci_make_tag(nullptr, 0, 1, 1);
        sc.sc_pp = pciide_lookup_product(0x05711106);
        pci_attach_args pa = attach_args(0x05711106, 0x01018a06);
        pa.pa_dmat = &i386_bus_dma_tag;
        apollo_chip_map(&sc, &pa);
        const std::string& out = hosted::console_text();
        EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
        EXPECT_EQ(sc.sc_wdcdev.UDMA_cap, c.udma_cap) << c.line;
        EXPECT_EQ((sc.sc_wdcdev.cap & WDC_CAP_UDMA) != 0, c.udma_cap != 0) << c.line;
        EXPECT_NE(out.find("pciide0: primary channel ignored (disabled)\n"), std::string::npos) << out;
        if (sc.sc_dma_ok) i386_memio_unmap(sc.sc_dma_iot, sc.sc_dma_ioh, 16);
    }
}

}  // namespace
}  // namespace pciide_test
