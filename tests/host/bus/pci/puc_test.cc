/*
 * Tests the card table, match and attach steps of the multi-port communications driver.
 * puc_find_description picks a table entry from four ids, puc_match accepts a listed card with a
 * normal header, and puc_attach maps the card's BARs and offers each described port to a child
 * driver. The file defines the two bus-space mapping functions itself, so attach works on plain
 * addresses, and the result is read from the console and from the softc.
 */
#include "tests/host/support/hosted.h"

#include "bus/pci/pucvar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "tests/host/bus/pci/pci_fixture.h"

// Bus space without the system-wide reservation: handles are the addresses.
int i386_memio_map(bus_space_tag, bus_addr_t addr, bus_size_t, int, bus_space_handle* bshp) {
    *bshp = addr;
    return 0;
}
// Adding the offset is enough because a handle from i386_memio_map is the address itself.
int i386_memio_subregion(bus_space_tag, bus_space_handle bsh, bus_size_t offset, bus_size_t,
                         bus_space_handle* nbshp) {
    *nbshp = bsh + offset;
    return 0;
}

namespace {

TEST(puc_find_description, masks_pick_the_first_listed_card) {
    struct find_case { uint32_t v, p, sv, sp; const char* want; };
    // The subsystem ids separate cards built on the same chip: 1409:7168 gives one of two names
    // depending on them, and 10b5:9050 gives none unless they match an entry.
    constexpr find_case cases[] = {
        {0x1409, 0x7168, 0x1409, 0x5050, "SUNIX 405X 4S"},          // 0x5050 & 0xeff0 = 0x4050
        {0x1409, 0x7168, 0x0000, 0x0000, "Dolphin Peripherals 4036"},
        {0x1407, 0x0103, 0x0000, 0x0000, "Lava Computers dual serial port"},
        {0x1407, 0x0182, 0x1234, 0x5678, "Lava Computers Octopus-550 8-port serial"},
        {0x10b5, 0x9050, 0xd84d, 0x6808, "Dolphin Peripherals 4035"},
        {0x10b5, 0x9050, 0x0000, 0x0000, nullptr},                 // a bridge chip many cards use
        {0x131f, 0x2081, 0x0000, 0x0000, "SIIG PS8000 8S PCI 16C650 (20x family)"},
        {0xdeaf, 0x9051, 0x0000, 0x0000, "Middle Digital, Inc. Weasel serial port"},
    };
    for (const auto& c : cases) {
        const puc_device_description* d = puc_find_description(c.v, c.p, c.sv, c.sp);
        if (c.want == nullptr) {
            EXPECT_EQ(d, nullptr) << std::hex << c.v << ":" << c.p;
        } else {
            ASSERT_NE(d, nullptr) << c.want;
            EXPECT_STREQ(d->name, c.want);
        }
    }
    int n = 0;
    for (const puc_device_description* d = puc_devices; d->name != nullptr; ++d, ++n)
        for (const puc_port_desc& p : d->ports)
            if (p.type != PUC_PORT_TYPE_NONE) {
                // The six BARs of a normal header lie at 0x10 to 0x24 in steps of 4. A port's
                // offset also selects its mapping slot, as 0x1c is (0x1c - 0x10) / 4 = 3, so
                // another value would fall outside the slots.
                EXPECT_TRUE(p.bar >= 0x10 && p.bar <= 0x24 && (p.bar & 3) == 0) << d->name;
            }
    // The table ends at the first null name. This count has to change with the table.
    EXPECT_EQ(n, 72);
}

TEST(puc_match, only_listed_cards_with_a_normal_header) {
    pci_fixture f(1);
    ASSERT_EQ(pci_mode_detect(), 1);
    f.add(0, 4, 0, 0x98459710, 0x07000000);
    pci_attach_args pa = {};
    // The id is taken from pa, but the header type is read from the registers through the tag, so
    // both are needed.
    pa.pa_tag = pci_make_tag(nullptr, 0, 4, 0);
    pa.pa_id = 0x98459710;
    EXPECT_EQ(puc_match(nullptr, nullptr, &pa), 10);
    f.at(0, 4, 0).regs[3] = 0x00010000;                    // header type 1
    EXPECT_EQ(puc_match(nullptr, nullptr, &pa), 0);
    pa.pa_id = 0x12345678;
    // The header is normal again, so the unlisted id alone causes the refusal.
    f.at(0, 4, 0).regs[3] = 0;
    EXPECT_EQ(puc_match(nullptr, nullptr, &pa), 0);
    EXPECT_EQ(hosted::expect_panic([] { (void)puc_port_type_name(3); }), "puc_port_type_name 3");
}

TEST(puc_attach, offers_each_port_and_skips_those_on_unmapped_bars) {
    pci_fixture f(1);
    ASSERT_EQ(pci_mode_detect(), 1);
    fake_function& fn = f.add(0, 4, 0, 0x98459710, 0x07000000);
    // NetMos 9845: five I/O BARs; the one at 0x1c is not implemented.
    const uint32_t bars[6] = {0xe001, 0xe101, 0xe201, 0, 0xe401, 0};
    for (int i = 0; i < 6; ++i) {
        fn.regs[4 + i] = bars[i];
        // The lowest writable bit of 0xfffffff8 is 8, the size of each BAR. A BAR with no writable
        // bits reads back as 0 and counts as absent.
        fn.bar_writable[i] = bars[i] ? 0xfffffff8 : 0;
    }
    fn.regs[0x3c / 4] = 0x010a;
    pci_attach_args pa = {};
    pa.pa_tag = pci_make_tag(nullptr, 0, 4, 0);
    pa.pa_id = 0x98459710;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED;
    pa.pa_intrpin = 1;
    pa.pa_intrline = 10;
    puc_softc sc = {};
    strcpy(sc.sc_dev.dev_name, "puc0");
    hosted::console_clear();
    puc_attach(nullptr, &sc.sc_dev, &pa);
    // The port on the missing BAR is reported and skipped, but the numbering does not close up:
    // the printer port stays port 4. No child driver is present, hence "not configured".
    EXPECT_EQ(hosted::console_text(),
              ": NetMos NM9845 Quad UART and 1284 Printer port (com, com, com, com, lpt)\n"
              "com at puc0 port 0 not configured\n"
              "com at puc0 port 1 not configured\n"
              "com at puc0 port 2 not configured\n"
              "puc0: com port uses unmapped BAR (0x1c)\n"
              "lpt at puc0 port 4 not configured\n");
    EXPECT_TRUE(sc.sc_bar_mappings[0].mapped);
    EXPECT_EQ(sc.sc_bar_mappings[0].s, 8u);
    EXPECT_FALSE(sc.sc_bar_mappings[3].mapped);

    // An unknown card is reported and gets no ports.
    pa.pa_id = 0x00011234;
    hosted::console_clear();
    puc_attach(nullptr, &sc.sc_dev, &pa);
    EXPECT_THAT(hosted::console_text(), testing::StartsWith(": unknown PCI communications device\n"));
}

}  // namespace
