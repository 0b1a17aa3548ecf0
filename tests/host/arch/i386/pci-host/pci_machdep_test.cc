/*
 * Checks how the PCI configuration mechanism is chosen and then used for tags, register access and
 * bus flags, and how interrupt lines are mapped. pci_mode_detect probes the ports that pci_fixture
 * imitates and leaves its answer in the global pci_mode, on which the tag and access routines
 * depend. A test therefore makes the fixture first, runs the detection, and only then makes tags.
 * A tag must be taken apart under the mode it was made in. The interrupt tests work from attach
 * arguments alone and need no fixture.
 */
#include "tests/host/support/hosted.h"

#include "arch/i386/pci-host/pci_machdep.h"
#include "bus/pci/pcivar.h"
#include "tests/host/bus/pci/pci_fixture.h"

namespace {

// Each case expects its own answer, so a new fixture has to make the detection forget the last
// one.
TEST(pci_mode_detect, finds_the_mechanism_the_ports_answer_to) {
    struct mode_case { const char* name; int mechanism; int want; };
    constexpr mode_case cases[] = {
        {"mechanism 1 address register", 1, 1},
        {"mechanism 2 enable and forward registers", 2, 2},
        {"no chipset: the ports read all ones", 0, 0},
    };
    for (const auto& c : cases) {
        pci_fixture f(c.mechanism);
        EXPECT_EQ(pci_mode_detect(), c.want) << c.name;
        EXPECT_EQ(pci_mode, c.want) << c.name;
        // Settled once: the next call answers the same without touching the ports.
        size_t writes = hosted::port_writes().size();
        EXPECT_EQ(pci_mode_detect(), c.want) << c.name;
        // This holds for the answer 0 too: finding no mechanism is also remembered and not probed
        // again.
        EXPECT_EQ(hosted::port_writes().size(), writes) << c.name;
    }
}

// Reading the ID already goes through the mechanism 1 ports, so port writes as such are expected.
// Only the byte write to 0xcfb, the top byte of the address register at 0xcf8, must be absent.
TEST(pci_mode_detect, a_known_mechanism_1_bridge_is_taken_at_its_id) {
    pci_fixture f(1);
    f.add(0, 0, 0, 0x122d8086);
    EXPECT_EQ(pci_mode_detect(), 1);
    // Recognised by its ID: no address-register test was needed.
    for (const auto& w : hosted::port_writes()) EXPECT_FALSE(w.port == 0xcfb && w.width == 1);
}

TEST(pci_tags, mechanism_2_has_16_devices_and_both_mechanisms_round_trip) {
    pci_fixture f(2);
    ASSERT_EQ(pci_mode_detect(), 2);
    EXPECT_EQ(pci_bus_maxdevs(nullptr, 0), 16);
    // Device 16 and bus 256 are the first values out of range; 15 and 255 are the highest that
    // fit.
    EXPECT_EQ(hosted::expect_panic([] { (void)pci_make_tag(nullptr, 0, 16, 0); }), "pci_make_tag: bad request");
    EXPECT_EQ(hosted::expect_panic([] { (void)pci_make_tag(nullptr, 256, 0, 0); }), "pci_make_tag: bad request");
    for (int mode : {1, 2}) {
        // Set by hand to try both tag layouts without another detection. Making and decomposing
        // the tag happen under the same value.
        pci_mode = mode;
        int b, d, fn;
        pci_decompose_tag(nullptr, pci_make_tag(nullptr, 200, 13, 5), &b, &d, &fn);
        EXPECT_EQ(b, 200) << mode;
        EXPECT_EQ(d, 13) << mode;
        EXPECT_EQ(fn, 5) << mode;
        pci_decompose_tag(nullptr, pci_make_tag(nullptr, 1, 2, 3), nullptr, nullptr, nullptr);
    }
    pci_mode = 1;
    EXPECT_EQ(pci_bus_maxdevs(nullptr, 0), 32);
    EXPECT_EQ(hosted::expect_panic([] { (void)pci_make_tag(nullptr, 0, 32, 0); }), "pci_make_tag: bad request");
    pci_mode = 0;
    // Bus, device and function 0 would be valid in either mode, so the panic comes from the mode
    // alone.
    EXPECT_EQ(hosted::expect_panic([] { (void)pci_make_tag(nullptr, 0, 0, 0); }),
              "pci_make_tag: mode not configured");
    EXPECT_EQ(hosted::expect_panic([] { (void)pci_conf_read(nullptr, 0, 0); }),
              "pci_conf_read: mode not configured");
}

// An access is a sequence of port operations: select the function, move the data, clear the
// selection. An interrupt that made its own access in between would change the selection, so the
// sequence must run at the clock level.
TEST(pci_conf, both_mechanisms_reach_the_function_at_the_clock_level) {
    for (int mode : {1, 2}) {
        pci_fixture f(mode);
        ASSERT_EQ(pci_mode_detect(), mode);
        f.add(3, 9, 2, 0x12345678);
        pci_tag tag = pci_make_tag(nullptr, 3, 9, 2);
        EXPECT_EQ(pci_conf_read(nullptr, tag, PCI_ID_REG), 0x12345678u) << mode;
        pci_conf_write(nullptr, tag, 0x40, 0xcafef00d);
        EXPECT_EQ(f.at(3, 9, 2).regs[0x40 / 4], 0xcafef00du) << mode;
        // Function 3 was not added, and an absent function reads as all ones.
        EXPECT_EQ(pci_conf_read(nullptr, pci_make_tag(nullptr, 3, 9, 3), PCI_ID_REG), 0xffffffffu) << mode;
        EXPECT_EQ(f.unlocked_accesses, 0) << mode;
        EXPECT_EQ(cpl, 0u) << "the level is restored";
        // The address register is left cleared, the mechanism-2 space disabled.
        EXPECT_EQ(mode == 1 ? f.mode1_addr : f.mode2_enable, 0u) << mode;
    }
}

TEST(pci_bus_flags, a_broken_host_bridge_leaves_io_only) {
    pci_fixture f(1);
    ASSERT_EQ(pci_mode_detect(), 1);
    f.add(0, 0, 0, 0x12378086);
    EXPECT_EQ(pci_bus_flags(), 0x1fu);
    f.add(0, 7, 0, 0x04961039);
    // The flags are worked out anew on this call, since adding device 7 changes the answer from
    // 0x1f to 0x01. The broken bridge need not be device 0.
    EXPECT_EQ(pci_bus_flags(), 0x01u);
    EXPECT_THAT(hosted::console_text(),
                testing::HasSubstr("Warning: broken PCI-Host bridge detected; disabling memory-mapped access\n"));
}

TEST(pci_intr_map, routes_lines_and_refuses_what_firmware_left_unrouted) {
    struct map_case { const char* name; uint8_t pin, line; int want_error, want_ih; const char* message; };
    constexpr map_case cases[] = {
        {"no pin", 0, 11, 1, -1, ""},
        {"pin A line 11", 1, 11, 0, 11, ""},
        {"line 2 is the cascade", 2, 2, 0, 9, "pci_intr_map: changed line 2 to line 9\n"},
        {"unrouted line 255", 1, 255, 1, -1, "pci_intr_map: no mapping for pin A (line=ff)\n"},
        {"unrouted line 0", 4, 0, 1, -1, "pci_intr_map: no mapping for pin D (line=00)\n"},
        {"line beyond the ISA lines", 1, 16, 1, -1, "pci_intr_map: bad interrupt line 16\n"},
        {"pin beyond D", 5, 11, 1, -1, "pci_intr_map: bad interrupt pin 5\n"},
    };
    for (const auto& c : cases) {
        hosted::console_clear();
        pci_attach_args pa = {};
        pa.pa_intrpin = c.pin;
        pa.pa_intrline = c.line;
        // A value no case expects, so that the -1 after a refusal is known to have been stored by
        // the call.
        pci_intr_handle ih = 1234;
        EXPECT_EQ(pci_intr_map(&pa, &ih), c.want_error) << c.name;
        EXPECT_EQ(ih, c.want_ih) << c.name;
        EXPECT_EQ(hosted::console_text(), c.message) << c.name;
    }
    EXPECT_STREQ(pci_intr_string(nullptr, 9), "irq 9");
    for (int bogus : {0, 2, 16, -1})
        EXPECT_THAT(hosted::expect_panic([&] { (void)pci_intr_string(nullptr, bogus); }),
                    testing::StartsWith("pci_intr_string: bogus handle")) << bogus;
}

}  // namespace
