/*
 * Compares the text made by pci_device_info and pci_config_dump with literal strings. The first
 * formats ids and a class register handed to it into the caller's buffer; the second reads a fake
 * function's registers through a tag and prints to the hosted console. The dump tests build a
 * fresh pci_fixture for each case, run pci_mode_detect before making a tag, plant registers, clear
 * the console and then look for fragments in what was printed.
 */
#include "tests/host/support/hosted.h"

#include "bus/pci/pcivar.h"
#include "tests/host/bus/pci/pci_fixture.h"

namespace {

TEST(pci_device_info, class_subclass_interface_and_revision) {
    struct info_case { uint32_t id, class_reg; int showclass; const char* want; };
    // The id holds the vendor in its low half, so 0x56781234 is vendor 0x1234, product 0x5678. The
    // class register reads from the top byte down: 0x0c031010 is class 0x0c, subclass 0x03,
    // interface 0x10, revision 0x10. A zero interface or revision is left out of the text, as the
    // Firewire row shows.
    constexpr info_case cases[] = {
        {0x56781234, 0x03000002, 1, "vendor 0x1234 product 0x5678 (VGA display, revision 0x02)"},
        {0x00018086, 0x0c031010, 1, "vendor 0x8086 product 0x0001 (USB serial bus, interface 0x10, revision 0x10)"},
        {0x00018086, 0x0c000000, 1, "vendor 0x8086 product 0x0001 (Firewire serial bus)"},
        {0x00018086, 0x42000000, 1, "vendor 0x8086 product 0x0001 (class 0x42, subclass 0x00)"},
        {0x00018086, 0x03770000, 1, "vendor 0x8086 product 0x0001 (display subclass 0x77)"},
        {0x00018086, 0xff000000, 1, "vendor 0x8086 product 0x0001 (undefined subclass 0x00)"},
        {0x00018086, 0x03000002, 0, "vendor 0x8086 product 0x0001"},
    };
    for (const auto& c : cases) {
        char buf[256];
        pci_device_info(c.id, c.class_reg, c.showclass, buf, sizeof buf);
        EXPECT_STREQ(buf, c.want);
    }
    EXPECT_EQ(pci_vendor_name(0x8086), nullptr);
    // Sixteen bytes hold 15 characters and the terminating NUL, so the text stops after the "p" of
    // "product".
    char small[16];
    pci_device_info(0x56781234, 0x03000002, 1, small, sizeof small);
    EXPECT_STREQ(small, "vendor 0x1234 p") << "cut at the buffer's end";
}

TEST(pci_config_dump, decodes_the_header_and_leaves_host_bridge_bars_unsized) {
    for (bool host : {false, true}) {
        pci_fixture f(1);
        ASSERT_EQ(pci_mode_detect(), 1);
        // The two runs differ only in the class: 0x06 is a bridge and 0x02 a network device, so
        // the missing size can only come from the class.
        fake_function& fn = f.add(0, 2, 0, 0x70008086, host ? 0x06000000 : 0x02000003, 0x00800010);
        fn.regs[1] = PCI_STATUS_CAPLIST_SUPPORT | 0x0003;
        fn.regs[4] = 0xc001;
        // The lowest writable bit, 0x40, is the size the dump must report; no bit above 15 is
        // writable, hence "16-bit i/o".
        fn.bar_writable[0] = 0x0000ffc0;
        fn.regs[0x34 / 4] = 0x40;
        fn.regs[0x40 / 4] = 0x00024001;                   // loops to itself
        fn.regs[0x3c / 4] = 0x010b;
        hosted::console_clear();
        pci_config_dump(nullptr, pci_make_tag(nullptr, 0, 2, 0), nullptr);
        const std::string& t = hosted::console_text();
        EXPECT_THAT(t, testing::HasSubstr("PCI configuration registers:\n  Common header:\n"
                                          "    0x00: 0x70008086 0x00100003 0x"));
        EXPECT_THAT(t, testing::HasSubstr("      I/O space accesses: on\n"));
        EXPECT_THAT(t, testing::HasSubstr("    Header Type: 0x00+multifunction (0x80)\n"));
        EXPECT_THAT(t, testing::HasSubstr("  Type 0 (\"normal\" device) header:\n    0x10: 0x0000c001"));
        EXPECT_THAT(t, testing::HasSubstr(host ? "      base: 0x0000c000, not sized\n"
                                               : "type: 16-bit i/o\n      base: 0x0000c000, size: 0x00000040\n"));
        EXPECT_THAT(t, testing::HasSubstr("    Interrupt pin: 0x01 (pin A)\n    Interrupt line: 0x0b\n"));
        EXPECT_THAT(t, testing::HasSubstr("    Capability register at 0x40\n      type: 0x01 (Power Management, rev. 2.0)\n"));
        // The first and the last match are at the same place only if the text occurs exactly once.
        EXPECT_EQ(t.find("Capability register at 0x40"), t.rfind("Capability register at 0x40"))
            << "a list that loops is printed once";
        EXPECT_THAT(t, testing::HasSubstr("    Don't know how to pretty-print device-dependent header.\n"));
        // Sizing a BAR overwrites it to see which bits stick, so the dump has to put the old value
        // back.
        EXPECT_EQ(fn.regs[4], 0xc001u);
    }
}

TEST(pci_config_dump, bridge_headers_and_a_header_type_it_does_not_know) {
    struct type_case { uint32_t bhlc; const char* want; };
    // The header type is the third byte of the register: 0x00020000 is type 2. A row checks one
    // fragment, so types 1 and 5 appear twice.
    constexpr type_case cases[] = {
        {0x00010000, "  Type 1 (PCI-PCI bridge) header:\n"},
        {0x00020000, "    Base address register at 0x10 (CardBus socket/ExCA registers)\n"},
        {0x00050000, "  Type 5 header:\n"},
        {0x00050000, "    Don't know how to pretty-print type 5 header.\n"},
        {0x00010000, "    Secondary bus number: 0x02\n"},
    };
    for (const auto& c : cases) {
        pci_fixture f(1);
        ASSERT_EQ(pci_mode_detect(), 1);
        fake_function& fn = f.add(0, 2, 0, 0x00011b36, 0x06040000, c.bhlc);
        // The bytes from the lowest up are the primary, secondary and subordinate bus numbers:
        // 0x00, 0x02, 0x02.
        fn.regs[0x18 / 4] = 0x00020200;
        hosted::console_clear();
        pci_config_dump(nullptr, pci_make_tag(nullptr, 0, 2, 0), nullptr);
        EXPECT_THAT(hosted::console_text(), testing::HasSubstr(c.want));
    }
}

}  // namespace
