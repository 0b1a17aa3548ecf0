// The Plug-and-Play front end: the identifier table, the resource check, and the 8-port
// range taken as command block whichever place the card lists it in.
#include "tests/host/dev/ata/ata_fixture.h"

#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isapnpvar.h"
#include "dev/ata/wdc_isa.h"

namespace ata_test {
namespace {

isapnp_attach_args card(const char* logic, const char* compat) {
    isapnp_attach_args ipa{};
    strcpy(ipa.ipa_devident, "Aztech Sound");
    strcpy(ipa.ipa_devlogic, logic);
    strcpy(ipa.ipa_devcompat, compat);
    strcpy(ipa.ipa_devclass, "IDE");
    ipa.ipa_iot = I386_BUS_SPACE_IO;
    ipa.ipa_memt = I386_BUS_SPACE_MEM;
    static isa_chipset ic{};
    ipa.ipa_ic = &ic;
    return ipa;
}

TEST(wdc_isapnp, matches_the_listed_identifiers) {
    struct { const char* logic; const char* compat; int want; } cases[] = {
        {"AZT0500", "", 1}, {"ESS0002", "", 1}, {"XYZ1234", "PNP0600", 1}, {"XYZ1234", "PNP0700", 0},
    };
    for (auto& c : cases) {
        isapnp_attach_args ipa = card(c.logic, c.compat);
        EXPECT_EQ(wdc_isapnp_match(nullptr, nullptr, &ipa), c.want) << c.logic << " " << c.compat;
    }
}

struct isapnp_attach_fixture : ata_fixture {
    wdc_isa_softc sc{};
    std::string run(isapnp_attach_args& ipa) {
        isa_io_space();
        strcpy(sc.sc_wdcdev.sc_dev.dev_name, "wdc2");
        sc.sc_wdcdev.sc_dev.dev_flags = DVF_ACTIVE;
        sc.sc_wdcdev.sc_dev.dev_cfdata = &config_table[0];
        hosted::console_clear();
        wdc_isapnp_attach(nullptr, &sc.sc_wdcdev.sc_dev, &ipa);
        return hosted::console_text();
    }
    static void io(isapnp_region& r, uint32_t base, uint32_t len) {
        r.minbase = r.maxbase = base;
        r.length = len;
    }
};

TEST_F(isapnp_attach_fixture, the_8_port_range_is_the_command_block_when_listed_second) {
    m.set_disk(0, "ABCDEFGH", 20000);
    isapnp_attach_args ipa = card("AZT0500", "PNP0600");
    ipa.ipa_nio = 2;
    io(ipa.ipa_io[0], m.ctl, 1);
    io(ipa.ipa_io[1], m.base, 8);
    ipa.ipa_nirq = 1;
    ipa.ipa_irq[0].bits = 1u << 14;
    const std::string out = run(ipa);
    EXPECT_EQ(out.rfind("\nwdc2: Aztech Sound IDE\n", 0), 0u) << out;
    EXPECT_EQ(sc.sc_channel.cmd_ioh, ipa.ipa_io[1].h);
    EXPECT_EQ(sc.sc_channel.ctl_ioh, ipa.ipa_io[0].h);
    EXPECT_EQ(sc.sc_wdcdev.cap & (WDC_CAP_DATA16 | WDC_CAP_DATA32), WDC_CAP_DATA16 | WDC_CAP_DATA32);
    ASSERT_NE(wd(0), nullptr) << out;
    for (int i = 0; i < 2; ++i) i386_memio_unmap(I386_BUS_SPACE_IO, ipa.ipa_io[i].h, ipa.ipa_io[i].length);
}

TEST_F(isapnp_attach_fixture, other_resource_shapes_are_refused) {
    isapnp_attach_args one_range = card("AZT0500", "");
    one_range.ipa_nio = 1;
    one_range.ipa_nirq = 1;
    EXPECT_EQ(run(one_range), "\nwdc2: unexpected configuration\n");
    isapnp_attach_args with_memory = card("AZT0500", "");
    with_memory.ipa_nio = 2;
    with_memory.ipa_nirq = 1;
    with_memory.ipa_nmem = 1;
    EXPECT_EQ(run(with_memory), "\nwdc2: unexpected configuration\n");
}

}  // namespace
}  // namespace ata_test
