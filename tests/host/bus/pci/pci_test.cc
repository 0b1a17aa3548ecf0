/*
 * Runs bus enumeration, device probing, capability search and bus attachment against fake
 * configuration space. Most tests use bus_fixture, which detects the access mechanism and prepares
 * a pci_softc; pci_enumerate_bus then walks the devices and functions and hands a pci_attach_args
 * for those present to a callback. The record callback copies them into the global seen, which the
 * fixture empties once, so a test that walks twice must clear it in between. The search test also
 * installs its buses in the global pci_cd and takes them out again at the end.
 */
#include "tests/host/support/hosted.h"

#include "bus/pci/pcivar.h"
#include "tests/host/bus/pci/pci_fixture.h"

namespace {

std::vector<pci_attach_args> seen;
// Keeps a copy, so the entries outlive the callback. Returning 0 keeps the walk going; a nonzero
// value would end it at the first function.
int record(pci_attach_args* pa) {
    seen.push_back(*pa);
    return 0;
}

// A bus 0 ready to be walked. The mechanism must be detected before pci_bus_maxdevs is asked,
// because the answer depends on it: 32 devices under mechanism 1 and 16 under mechanism 2.
struct bus_fixture : pci_fixture {
    pci_softc sc = {};
    explicit bus_fixture(int mech = 1) : pci_fixture(mech) {
        EXPECT_EQ(pci_mode_detect(), mech);
        seen.clear();
        strcpy(sc.sc_dev.dev_name, "pci0");
        // Everything the bus can allow: bit 0 is I/O space, bit 1 memory space, and bits 2 to 4
        // the read-line, read-multiple and write-invalidate commands. Probing a device can only
        // take bits away from this set.
        sc.sc_flags = 0x1f;
        sc.sc_maxndevs = pci_bus_maxdevs(nullptr, 0);
    }
    // The result points into seen, so it is valid only until the next clear or walk. It is null if
    // the function was not reported.
    const pci_attach_args* find(int dev, int fn) {
        for (auto& pa : seen)
            if (pa.pa_device == dev && pa.pa_function == fn) return &pa;
        return nullptr;
    }
};

TEST(pci_enumerate_bus, absent_vendors_functions_and_the_multifunction_quirk) {
    bus_fixture f;
    f.add(0, 0, 0, 0x12378086);                          // single function
    f.add(0, 0, 1, 0x11111111);                          // not probed: device 0 is single-function
    f.add(0, 1, 0, 0x70008086, 0, 0x00800000);           // multi-function header
    f.add(0, 1, 3, 0x71138086);
    f.add(0, 2, 0, 0x12340000);                          // vendor 0: absent
    f.add(0, 4, 0, 0x122e8086);                          // the quirk: all 8 functions probed
    f.add(0, 4, 6, 0x77778086);
    EXPECT_EQ(pci_enumerate_bus(&f.sc, record, nullptr), 0);
    std::vector<std::pair<int, int>> found;
    for (auto& pa : seen) found.push_back({pa.pa_device, pa.pa_function});
    // The order is by device, then by function, and the gap at devices 2 and 3 does not end the
    // walk.
    EXPECT_EQ(found, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {1, 3}, {4, 0}, {4, 6}}));
    ASSERT_NE(pci_quirk_lookup(0x8086, 0x122e), nullptr);
    // The quirk belongs to one vendor and product pair; the neighbouring product number has none.
    EXPECT_EQ(pci_quirk_lookup(0x8086, 0x122f), nullptr);
}

TEST(pci_enumerate_bus, mechanism_2_stops_at_device_15) {
    bus_fixture f(2);
    f.add(0, 15, 0, 0x00011234);
    // Sixteen devices are numbered 0 to 15, so the function added above sits in the last slot
    // walked.
    EXPECT_EQ(f.sc.sc_maxndevs, 16);
    EXPECT_EQ(pci_enumerate_bus(&f.sc, record, nullptr), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pa_device, 15);
}

TEST(pci_probe_device, flags_follow_the_command_register_and_cache_line_size) {
    struct flag_case { const char* name; uint32_t command, bhlc, want; };
    constexpr flag_case cases[] = {
        {"both spaces, cache line 8", 0x3, 0x08, 0x1f},
        {"memory only", 0x2, 0x08, 0x1e},
        {"I/O only", 0x1, 0x08, 0x1d},
        {"cache line 0: no read-line, read-multiple, write-invalidate", 0x3, 0x00, 0x03},
    };
    for (const auto& c : cases) {
        bus_fixture f;
        // The low byte of bhlc is the cache line size, and register 1 holds the command bits: 1
        // for I/O, 2 for memory. With the line size 0 the three burst bits go, leaving 0x1f & 0x03
        // = 0x03.
        f.add(0, 5, 0, 0x10008086, 0x02000000, c.bhlc).regs[1] = c.command;
        ASSERT_EQ(pci_enumerate_bus(&f.sc, record, nullptr), 0);
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].pa_flags, c.want) << c.name;
    }
}

TEST(pci_probe_device, interrupt_pins_swizzle_behind_a_bridge) {
    bus_fixture f;
    pci_tag bridge = pci_make_tag(nullptr, 0, 7, 0);
    f.add(0, 3, 0, 0x10008086).regs[0x3c / 4] = 0x020b;  // pin B, line 11
    f.add(0, 4, 0, 0x10018086).regs[0x3c / 4] = 0x0000;  // no pin
    // On a bus without a bridge the pin is the function's own.
    ASSERT_EQ(pci_enumerate_bus(&f.sc, record, nullptr), 0);
    EXPECT_EQ(f.find(3, 0)->pa_intrpin, 2);
    EXPECT_EQ(f.find(3, 0)->pa_intrtag, pci_make_tag(nullptr, 0, 3, 0));
    EXPECT_EQ(f.find(3, 0)->pa_intrline, 11);

    // Without this, find would return the entry of the first walk, which has the unswizzled pin.
    seen.clear();
    // A non-null bridge tag is what puts the bus behind a bridge; the bus then passes on its own
    // swizzle and interrupt tag.
    f.sc.sc_bridgetag = &bridge;
    f.sc.sc_intrswiz = 0;
    f.sc.sc_intrtag = bridge;
    ASSERT_EQ(pci_enumerate_bus(&f.sc, record, nullptr), 0);
    const pci_attach_args* pa = f.find(3, 0);
    // The bus's swizzle of 0 plus device number 3.
    EXPECT_EQ(pa->pa_intrswiz, 3u);
    EXPECT_EQ(pa->pa_rawintrpin, 2);
    EXPECT_EQ(pa->pa_intrpin, 1) << "((2 + 3 - 1) mod 4) + 1";
    EXPECT_EQ(pa->pa_intrtag, bridge) << "routed through the bridge, not the function";
    // Pin 0 means that the function has no interrupt, and it must skip the swizzle: the formula
    // would turn it into ((0 + 4 - 1) mod 4) + 1 = 4, a pin that does not exist on the device.
    EXPECT_EQ(f.find(4, 0)->pa_intrpin, 0);
}

TEST(pci_enumerate_bus, a_match_ends_the_walk_and_fills_the_record) {
    bus_fixture f;
    f.add(0, 2, 0, 0x11112222);
    f.add(0, 6, 0, 0x33334444);
    pci_attach_args out = {};
    // The callback's nonzero value comes back unchanged as the result of the walk, and the
    // matching arguments are copied to out.
    auto match = [](pci_attach_args* pa) { return pa->pa_id == 0x11112222 ? 7 : 0; };
    EXPECT_EQ(pci_enumerate_bus(&f.sc, match, &out), 7);
    EXPECT_EQ(out.pa_device, 2);
}

TEST(pci_device_search, walks_the_attached_buses_in_unit_order) {
    bus_fixture f;
    f.add(0, 2, 0, 0x11112222);
    f.add(1, 4, 0, 0x33334444);
    // Copying the first bus keeps its device limit and flags, so only the bus number differs.
    pci_softc bus1 = f.sc;
    bus1.sc_bus = 1;
    // The null entry is a unit that is not attached; the search has to step over it to reach bus
    // 1.
    device* units[3] = {&f.sc.sc_dev, nullptr, &bus1.sc_dev};
    pci_cd.cd_devs = units;
    pci_cd.cd_ndevs = 3;
    pci_attach_args out = {};
    EXPECT_EQ(pci_device_search([](pci_attach_args* pa) { return pa->pa_id == 0x33334444 ? 1 : 0; }, &out), 1);
    EXPECT_EQ(out.pa_bus, 1);
    EXPECT_EQ(out.pa_device, 4);
    EXPECT_EQ(pci_device_search([](pci_attach_args*) { return 0; }, &out), 0);
    // units is a local array, so the global must let go of it before the test returns.
    pci_cd.cd_devs = nullptr;
    pci_cd.cd_ndevs = 0;
}

TEST(pci_capability_search, finds_a_capability_and_survives_a_looping_list) {
    bus_fixture f;
    fake_function& fn = f.add(0, 1, 0, 0x12345678);
    fn.regs[1] = PCI_STATUS_CAPLIST_SUPPORT;
    fn.regs[0x34 / 4] = 0x40;
    fn.regs[0x40 / 4] = 0x00005001;                       // power management -> 0x50
    // The low byte is the capability id and the next byte the pointer: 0x00204002 is id 2, next
    // 0x40.
    fn.regs[0x50 / 4] = 0x00204002;                       // AGP 2.0 -> back to 0x40: a loop
    pci_tag tag = pci_make_tag(nullptr, 0, 1, 0);
    int ofs = 0;
    uint32_t value = 0;
    EXPECT_EQ(pci_capability_search(nullptr, tag, 2, &ofs, &value), 1);
    EXPECT_EQ(ofs, 0x50);
    EXPECT_EQ(value, 0x00204002u);
    // Id 5 is not in the list, so the search follows the pointers until something other than a
    // match stops it. Both result pointers may be null.
    EXPECT_EQ(pci_capability_search(nullptr, tag, 5, nullptr, nullptr), 0) << "the loop ends";
    // 0x4f with its two low bits cleared is 0x4c, so the next read stays on a register boundary.
    fn.regs[0x50 / 4] = 0x00004f02;                       // unaligned pointer: masked to 0x4c
    EXPECT_EQ(pci_capability_search(nullptr, tag, 5, nullptr, nullptr), 0);
    fn.regs[3] = 0x00010000;                              // a bridge header: no list at 0x34
    EXPECT_EQ(pci_capability_search(nullptr, tag, 1, nullptr, nullptr), 0);
    // The normal header is put back so that the cleared status bit is the only reason left for the
    // failure.
    fn.regs[3] = 0;
    fn.regs[1] = 0;
    EXPECT_EQ(pci_capability_search(nullptr, tag, 1, nullptr, nullptr), 0) << "no list bit";
}

TEST(pci_attach, announces_the_spaces_and_offers_every_function) {
    struct attach_case { const char* name; uint32_t flags; const char* line; };
    const attach_case cases[] = {
        {"all", 0x1f, "pci0: i/o space, memory space enabled, rd/line, rd/mult, wr/inv ok\n"},
        {"memory and write-invalidate", 0x12, "pci0: memory space enabled, wr/inv ok\n"},
        {"I/O only", 0x01, "pci0: i/o space enabled\n"},
        {"none", 0x04, "pci0: no spaces enabled!\n"},
    };
    for (const auto& c : cases) {
        pci_fixture f(1);
        ASSERT_EQ(pci_mode_detect(), 1);
        f.add(0, 3, 0, 0x100e8086, 0x02000003);
        device parent = {};
        strcpy(parent.dev_name, "mainbus0");
        pci_softc sc = {};
        strcpy(sc.sc_dev.dev_name, "pci0");
        pci_bus_attach_args pba = {};
        pba.pba_busname = "pci";
        pba.pba_flags = c.flags;
        pci_attach(&parent, &sc.sc_dev, &pba);
        // The whole console text is compared, so the console must be empty when pci_attach starts.
        std::string want = std::string(": configuration mode 1\n") + c.line;
        // Bits 0 and 1 are the I/O and memory spaces. With neither, as for 0x04, the functions are
        // not offered and the announcement is the only output.
        if (c.flags & 3)
            want += "vendor 0x8086 product 0x100e (ethernet network, revision 0x03) at pci0 dev 3 "
                    "function 0 not configured\n";
        EXPECT_EQ(hosted::console_text(), want) << c.name;
    }
}

}  // namespace
