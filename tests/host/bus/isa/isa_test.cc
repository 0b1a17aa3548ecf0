/*
 * ISA bus search, printing and locator matching run against a small configuration table with
 * made-up drivers. A search builds the attach arguments from a row's locators and hands them to
 * that row's match function, which either records them and refuses or edits them and accepts.
 * Accepted devices are then announced on the captured console, so its text shows both the order of
 * attachment and the resources. The drivers share the probed list and the boards counter, which
 * tests set up before searching.
 */
#include "tests/host/support/hosted.h"

#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "arch/i386/mainbus.h"
#include "bus/isa/isavar.h"
#include "core/lib/libkern.h"
#include "core/subr_autoconf.h"
#include "core/autoconf.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "tests/host/support/kmem.h"

// The DMA controllers' ports are mapped without the system-wide reservation here.
int i386_memio_map(bus_space_tag, bus_addr_t addr, bus_size_t, int, bus_space_handle* bshp) {
    *bshp = addr;
    return 0;
}

namespace {

// What a probe saw; the ranges live only as long as the probe.
struct probe_view {
    // The pointers inside this copy are stale once the probe has returned; only its plain fields
    // may be read later. The ranges themselves are in the members below.
    isa_attach_args ia;
    isa_io io;
    isa_iomem iomem;
    isa_irq irq;
    isa_drq drq[2];
};
std::vector<probe_view> probed;
int boards = 0;                            // boards the "brd" driver finds

// Returns 0 after recording, so the row is seen once and never attaches.
int irqtwo_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    // Reads element 0 of each array and both DRQ entries whatever the counts say, so the caller
    // has to supply storage for them.
    probed.push_back({*ia, ia->ia_io[0], ia->ia_iomem[0], ia->ia_irq[0], {ia->ia_drq[0], ia->ia_drq[1]}});
    return 0;
}
int brd_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (boards == 0) return 0;
    // Starting from 2, the first match leaves 1 and gives port 0x280, the second leaves 0 and
    // gives 0x280 + 0x20 = 0x2a0, and the third is refused.
    --boards;
    ia->ia_io[0] = {0x280 + 0x20 * (1 - boards), 0x20};
    ia->ia_irq[0].ir_irq = 9;
    // Resources the board does not use are counted as zero, which keeps them out of the printed
    // line.
    ia->ia_niomem = 0;
    ia->ia_ndrq = 0;
    return 1;
}
// Accepts without filling in the port size. It stays 0, so the console shows the word "port" with
// no range after it.
int nosize_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    ia->ia_niomem = ia->ia_nirq = ia->ia_ndrq = 0;
    return 1;
}
// Ends the line that the bus began when it announced the device.
void plain_attach(device*, device*, void*) { printf("\n"); }
int accept_match(device*, cfdata*, void*) { return 1; }
constexpr cfattach accept_ca = {sizeof(device), accept_match, plain_attach, nullptr, nullptr};

constexpr cfattach irqtwo_ca = {sizeof(device), irqtwo_match, plain_attach, nullptr, nullptr};
constexpr cfattach brd_ca = {sizeof(device), brd_match, plain_attach, nullptr, nullptr};
constexpr cfattach nosize_ca = {sizeof(device), nosize_match, plain_attach, nullptr, nullptr};
cfdriver isa_cd = {nullptr, "isa", DV_DULL, 0};
cfdriver irqtwo_cd = {nullptr, "irqtwo", DV_DULL, 0};
cfdriver brd_cd = {nullptr, "brd", DV_DULL, 0};
cfdriver nosize_cd = {nullptr, "nosize", DV_DULL, 0};

constexpr int16_t none[] = {-1};
// Lists the rows of config_table that can be the parent, ended by -1. The 0 is the isa row, so
// that row has to stay first.
constexpr int16_t at_isa[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const locnames[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
//                              port   size iomem    iosiz irq drq drq2
constexpr int irqtwo_locs[] = {0x300, 0, 0xd0000, 0x4000, 2, 5, LOC_ANY};
// A wildcard for everything except the two sizes, which are 0.
constexpr int any_isa_locs[] = {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
constexpr int nosize_locs[] = {0x330, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};

}  // namespace

// The autoconfiguration code finds the table by this name. A FSTATE_STAR row can attach repeatedly
// with rising unit numbers, while a FSTATE_NOTFOUND row is for a single unit. The row of null
// pointers ends the table.
cfdata config_table[] = {
    {&isa_ca, &isa_cd, 0, FSTATE_FOUND, any_loc, 0, none, locnames},
    {&irqtwo_ca, &irqtwo_cd, 0, FSTATE_NOTFOUND, irqtwo_locs, 0, at_isa, locnames},
    {&brd_ca, &brd_cd, 0, FSTATE_STAR, any_isa_locs, 0, at_isa, locnames},
    {&nosize_ca, &nosize_cd, 0, FSTATE_NOTFOUND, nosize_locs, 0, at_isa, locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
// No row is a root, so a search from the root finds nothing here.
const int16_t config_root_table[] = {-1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace {

TEST(isa_search, probes_each_row_at_its_locators_and_repeats_wildcard_rows) {
    // Attaching allocates devices, so the kernel map must exist; the check avoids setting it up
    // twice in one test program.
    if (kmem_map == nullptr) kmem_map_init();
    cold = 1;
    hosted::console_clear();
    isa_softc sc = {};
    strcpy(sc.sc_dev.dev_name, "isa0");
    sc.sc_dev.dev_cfdata = &config_table[0];
    sc.sc_iot = 0;
    // Differs from the I/O tag, so ia_memt being 1 shows that the tags were not exchanged.
    sc.sc_memt = 1;
    boards = 2;
    (void)config_search(isa_search, &sc.sc_dev, nullptr);

    ASSERT_EQ(probed.size(), 1u);
    const isa_attach_args& ia = probed[0].ia;
    EXPECT_EQ(ia.ia_nio, 1);
    EXPECT_EQ(probed[0].io.ir_addr, 0x300);
    EXPECT_EQ(probed[0].io.ir_size, 0) << "the size locator is not used";
    EXPECT_EQ(ia.ia_niomem, 1);
    EXPECT_EQ(ia.ia_memt, 1u);
    EXPECT_EQ(ia.ia_nirq, 1);
    EXPECT_EQ(ia.ia_ndrq, 2);
    EXPECT_EQ(ia.ia_pnpname, nullptr);
    // Both boards of the wildcard row attach, then its failed probe ends the row.
    EXPECT_EQ(hosted::console_text(),
              "brd0 at isa0 port 0x280-0x29f irq 9\n"
              "brd1 at isa0 port 0x2a0-0x2bf irq 9\n"
              "nosize0 at isa0 port \n");
    EXPECT_EQ(boards, 0);
}

TEST(isa_search, a_row_at_irq_2_is_probed_at_9) {
    isa_softc sc = {};
    strcpy(sc.sc_dev.dev_name, "isa0");
    sc.sc_dev.dev_cfdata = &config_table[0];
    // Drops the record left by an earlier search. The row is then passed to isa_search directly,
    // without the other rows.
    probed.clear();
    (void)isa_search(&sc.sc_dev, &config_table[1], nullptr);
    ASSERT_EQ(probed.size(), 1u);
    // On PC hardware IRQ 2 carries the second interrupt controller, and a card wired to that line
    // is seen as IRQ 9.
    EXPECT_EQ(probed[0].irq.ir_irq, 9);
    EXPECT_EQ(probed[0].iomem.ir_addr, 0xd0000);
    EXPECT_EQ(probed[0].iomem.ir_size, 0x4000);
    EXPECT_EQ(probed[0].drq[0].ir_drq, 5);
    EXPECT_EQ(probed[0].drq[1].ir_drq, LOC_ANY);
}

TEST(isa_attach_hook, hands_out_the_chipset_once) {
    // A global flag that survives between tests, so it is cleared both before and after.
    isa_has_been_seen = 0;
    isabus_attach_args iba = {};
    isa_attach_hook(nullptr, nullptr, &iba);
    EXPECT_EQ(iba.iba_ic, &i386_isa_chipset);
    EXPECT_EQ(isa_has_been_seen, 1) << "the root bus then offers no second ISA bus";
    EXPECT_EQ(hosted::expect_panic([&] { isa_attach_hook(nullptr, nullptr, &iba); }),
              "isaattach: ISA bus already seen!");
    isa_has_been_seen = 0;
}

TEST(isa_print, ranges_lines_and_names) {
    // A range prints its last address, 0x3f0 + 6 - 1 = 0x3f5, and one of size 1 prints a single
    // number. The memory range of size 0 prints nothing, which leaves two spaces after "iomem",
    // and the wildcard IRQ is left out.
    isa_io io[2] = {{0x3f0, 6}, {0x3f7, 1}};
    isa_iomem mem[1] = {{0xd0000, 0}};
    isa_irq irq[2] = {{6}, {LOC_ANY}};
    isa_drq drq[1] = {{2}};
    const char* compat[] = {"PNP0700", "PNP0701", nullptr};
    isa_attach_args ia = {};
    ia.ia_pnpname = "fdc";
    ia.ia_pnpcompatnames = compat;
    ia.ia_io = io;
    ia.ia_nio = 2;
    ia.ia_iomem = mem;
    ia.ia_niomem = 1;
    ia.ia_irq = irq;
    ia.ia_nirq = 2;
    ia.ia_drq = drq;
    ia.ia_ndrq = 1;
    hosted::console_clear();
    EXPECT_EQ(isa_print(&ia, "isapnp0"), UNCONF);
    EXPECT_EQ(hosted::console_text(),
              "fdc (PNP0700 PNP0701) at isapnp0 port 0x3f0-0x3f5,0x3f7 iomem  irq 6 drq 2");
}

TEST(isa_submatch, locators_must_match_the_records_values) {
    isa_io io[1] = {{0x1f0, 8}};
    isa_irq irq[1] = {{14}};
    isa_attach_args ia = {};
    ia.ia_io = io;
    ia.ia_nio = 1;
    ia.ia_irq = irq;
    ia.ia_nirq = 1;
    struct sub_case { const char* name; int locs[ISACF_NLOCS]; int want; };
    const sub_case cases[] = {
        {"all wildcards", {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY}, 1},
        {"port and irq equal", {0x1f0, 0, LOC_ANY, 0, 14, LOC_ANY, LOC_ANY}, 1},
        {"other port", {0x170, 0, LOC_ANY, 0, 14, LOC_ANY, LOC_ANY}, 0},
        {"memory asked, none offered", {LOC_ANY, 0, 0xd0000, 0, LOC_ANY, LOC_ANY, LOC_ANY}, 0},
        {"drq2 asked, none offered", {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, 3}, 0},
    };
    for (const auto& c : cases) {
        // accept_match agrees to everything, so a result of 0 comes from the comparison of
        // locators and not from the driver.
        cfdata cf = {&accept_ca, &nosize_cd, 0, FSTATE_NOTFOUND, c.locs, 0, at_isa, locnames};
        EXPECT_EQ(isa_submatch(nullptr, &cf, &ia), c.want) << c.name;
    }
    EXPECT_STREQ(isa_intr_typename(IST_LEVEL), "level-triggered");
    EXPECT_EQ(hosted::expect_panic([] { (void)isa_intr_typename(7); }), "isa_intr_typename: invalid type 7");
}

}  // namespace
