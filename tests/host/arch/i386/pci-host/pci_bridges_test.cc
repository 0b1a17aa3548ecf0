/*
 * Runs the PCI-ISA match and the host and PCI-PCI bridge attach routines against a fake
 * configuration space and judges them mostly by what they print. An attach case makes a
 * pci_fixture, settles the access mechanism with pci_mode_detect, and only then calls args_of,
 * because making a tag panics while no mechanism is set. Bridge registers are planted before the
 * attach reads them. No child driver is configured here, so a "not configured" line naming a bus
 * or agp shows what the bridge offered.
 */
#include "tests/host/support/hosted.h"

#include "arch/i386/pci-host/pci_bridges.h"
#include "bus/pci/pcivar.h"
#include "bus/pci/ppbvar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "tests/host/bus/pci/pci_fixture.h"

#include "arch/i386/bus_dma.h"

// The ISA bus the PCI-ISA bridge hands on is not attached here: its DMA tag is only named.
bus_dma_tag isa_bus_dma_tag = {};

namespace {

// Adds function 0 of a device on bus 0 to the fixture and returns attach arguments that agree with
// it. The bus stays 0 from the zero initialisation.
pci_attach_args args_of(pci_fixture& f, int dev, uint32_t id, uint32_t class_reg) {
    f.add(0, dev, 0, id, class_reg);
    pci_attach_args pa = {};
    pa.pa_device = dev;
    pa.pa_tag = pci_make_tag(nullptr, 0, dev, 0);
    pa.pa_id = id;
    pa.pa_class = class_reg;
    pa.pa_flags = 0x1f;
    return pa;
}

// The vendor is the low half of an ID and the product the high half. Either a matching class or a
// known ID is enough, but the 0x3057 product of vendor 0x1106 is refused although its class says
// ISA bridge.
TEST(pcib_match, claims_isa_bridges_by_class_and_by_known_id) {
    struct match_case { const char* name; uint32_t id, class_reg; int want; };
    constexpr match_case cases[] = {
        {"ISA bridge class", 0x70008086, 0x06010000, 1},
        {"known ID with another class", 0x71108086, 0x06800000, 1},
        {"known ID 1039:0008", 0x00081039, 0x00000000, 1},
        {"power-management function calling itself an ISA bridge", 0x30571106, 0x06010000, 0},
        {"host bridge", 0x12378086, 0x06000000, 0},
    };
    for (const auto& c : cases) {
        pci_attach_args pa = {};
        pa.pa_id = c.id;
        pa.pa_class = c.class_reg;
        EXPECT_EQ(pcib_match(nullptr, nullptr, &pa), c.want) << c.name;
    }
}

// The two chipsets encode the second bus differently. In the first, 0xff in bits 8-15 of register
// 0x40 means none and 0 yields bus 1. In the second, the low byte of register 0x44 is the bus
// number itself, with 0 meaning none. The last case holds 3 in the same place and must be ignored.
TEST(pchb_attach, second_root_buses_by_chipset) {
    struct bus_case { const char* name; uint32_t id; int reg; uint32_t value; const char* tail; };
    constexpr bus_case cases[] = {
        {"82454KX with 0xff: no second bus", 0x12258086, 0x40, 0x0000ff00, ""},
        {"82454KX with 0: second bus 1", 0x12258086, 0x40, 0x00000000, "pci at pchb0 bus 1 not configured\n"},
        {"ServerWorks with bus byte 0", 0x00051166, 0x44, 0x00000000, ""},
        {"ServerWorks with bus byte 3", 0x00101166, 0x44, 0x00000003, "pci at pchb0 bus 3 not configured\n"},
        {"plain host bridge", 0x12378086, 0x44, 0x00000003, ""},
    };
    for (const auto& c : cases) {
        pci_fixture f(1);
        ASSERT_EQ(pci_mode_detect(), 1);
        pci_attach_args pa = args_of(f, 0, c.id, 0x06000002);
        // The fixture keeps registers as 32-bit words, so offset 0x44 is index 17.
        f.at(0, 0, 0).regs[c.reg / 4] = c.value;
        device self = {};
        strcpy(self.dev_name, "pchb0");
        hosted::console_clear();
        pchb_attach(nullptr, &self, &pa);
        char want[128];
        snprintf(want, sizeof want, "\npchb0: vendor 0x%04x product 0x%04x (rev. 0x02)\n%s", c.id & 0xffff,
                 c.id >> 16, c.tail);
        EXPECT_EQ(hosted::console_text(), want) << c.name;
    }
}

TEST(pchb_attach, fixes_the_dram_leadoff_timing_and_offers_agp) {
    pci_fixture f(1);
    ASSERT_EQ(pci_mode_detect(), 1);
    pci_attach_args pa = args_of(f, 0, 0x71918086, 0x06000000);
    f.at(0, 0, 0).regs[0x76 / 4] = 0x0000f2ff;             // the register at 0x76: bits 8-9 = 2
    f.at(0, 0, 0).regs[1] = PCI_STATUS_CAPLIST_SUPPORT;    // an AGP capability at 0xa0
    // The capability pointer leads to 0xa0, where the low byte 2 is the AGP capability ID and the
    // next byte, 0, ends the list.
    f.at(0, 0, 0).regs[0x34 / 4] = 0xa0;
    f.at(0, 0, 0).regs[0xa0 / 4] = 0x00200002;
    device self = {};
    strcpy(self.dev_name, "pchb0");
    hosted::console_clear();
    pchb_attach(nullptr, &self, &pa);
    EXPECT_THAT(hosted::console_text(), testing::HasSubstr("pchb0: fixing Idle/Pipeline DRAM Leadoff Timing\n"));
    EXPECT_THAT(hosted::console_text(), testing::HasSubstr("agp at pchb0 not configured\n"));
    // Only bits 8-9 change, from 2 to 1; the neighbouring bits must survive the rewrite.
    EXPECT_EQ(f.at(0, 0, 0).regs[0x76 / 4], 0x0000f1ffu);
}

TEST(ppb_attach, a_bridge_firmware_left_unconfigured_gets_no_bus) {
    pci_fixture f(1);
    ASSERT_EQ(pci_mode_detect(), 1);
    pci_attach_args pa = args_of(f, 5, 0x00011b36, 0x06040000);
    ppb_softc sc = {};
    strcpy(sc.sc_dev.dev_name, "ppb0");
    hosted::console_clear();
    ppb_attach(nullptr, &sc.sc_dev, &pa);
    EXPECT_EQ(hosted::console_text(), ": vendor 0x1b36 product 0x0001 (rev. 0x00)\n"
                                      "ppb0: not configured by system firmware\n");
    // The bus number register holds primary, secondary and subordinate bus from the low byte up:
    // here 0, 2 and 2. In the first attach it was still zero.
    f.at(0, 5, 0).regs[0x18 / 4] = 0x00020200;
    hosted::console_clear();
    ppb_attach(nullptr, &sc.sc_dev, &pa);
    EXPECT_EQ(hosted::console_text(), ": vendor 0x1b36 product 0x0001 (rev. 0x00)\n"
                                      "pci at ppb0 bus 2 not configured\n");
    EXPECT_EQ(sc.sc_tag, pa.pa_tag);

    // A bridge on bus 2 that names bus 2 (or 1) behind itself would enumerate for ever.
    pa.pa_bus = 2;
    hosted::console_clear();
    // The register still names secondary bus 2, which is no longer above the bridge's own bus, so
    // the attach refuses it with the same message as an unconfigured bridge.
    ppb_attach(nullptr, &sc.sc_dev, &pa);
    EXPECT_EQ(hosted::console_text(), ": vendor 0x1b36 product 0x0001 (rev. 0x00)\n"
                                      "ppb0: not configured by system firmware\n");
}

}  // namespace
