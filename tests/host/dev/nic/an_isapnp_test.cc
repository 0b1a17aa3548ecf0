// The an driver's ISA Plug-and-Play front end on the card model: the match, the attach with
// and without an interrupt, and a failed attach that withdraws its handler.
#include "tests/host/dev/nic/an_fixture.h"

#include "bus/isa/isapnpvar.h"
#include "net/if_var.h"

using namespace antest;
using testing::HasSubstr;

namespace {

class an_isapnp_test : public an_fixture {};

TEST_F(an_isapnp_test, match_by_logical_id) {
    for (const char* id : {"AOL0001", "AOL0002", "TCM5051"}) {
        isapnp_attach_args ipa{};
        strcpy(ipa.ipa_devlogic, id);
        EXPECT_EQ(an_isapnp_match(nullptr, nullptr, &ipa) > 0, strcmp(id, "AOL0001") == 0) << id;
    }
}

TEST_F(an_isapnp_test, attach_with_and_without_an_interrupt) {
    ASSERT_NE(attach_isapnp(), nullptr);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(hosted::console_text(), "an0 at isa0\nan0: Aironet 4800 Network\nan0: 802.11 address: 52:54:00:12:34:56\n");
    EXPECT_EQ(nictest::isa_intr_on(pnp_irq).fun, an_intr);
    EXPECT_EQ(nictest::isa_intr_on(pnp_irq).arg, sc);
    EXPECT_EQ(sc->sc_bh, pnp_base);
    // The card works through the window the bus mapped.
    up();
    card->receive(frame(60, 1));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 1u);

    // No interrupt resource: said, and attached all the same.
    next_case();
    ASSERT_NE(attach_isapnp(0), nullptr);
    ASSERT_NE(sc, nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("an0: couldn't establish interrupt handler\nan0: 802.11 address"));
    EXPECT_EQ(sc->sc_ih, nullptr);
    EXPECT_EQ(nictest::isa_intr_on(pnp_irq).handlers, 0);
    EXPECT_NE(ifunit("an0"), nullptr);
}

TEST_F(an_isapnp_test, failed_attach_withdraws_the_handler) {
    card = std::make_unique<an_card>(pnp_base);
    factory_records(*card);
    card->fail_status[AN_CMD_READCFG] = 0x0100;
    card->attach();
    attach_isapnp();
    EXPECT_EQ(sc, nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("an0: failed to load config data\nan0: failed to attach controller\n"));
    EXPECT_EQ(nictest::isa_intr_on(pnp_irq).handlers, 0);
    EXPECT_EQ(ifunit("an0"), nullptr);
}

}  // namespace
