// The attached ex of ex_fixture.h.
#include "tests/host/dev/nic/ex_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

cfdriver ex_cd = {nullptr, "ex", DV_IFNET, 0};

namespace extest {

ex_fixture::ex_fixture()
    : nic_fixture({&ex_pci_ca, &ex_cd, ex_model::base, ex_model::span, ex_init, ex_intr, ex_start, ex_stop}) {}

void ex_fixture::SetUp() {
    nic_fixture::SetUp();
    chip = ex_model{};
    chip.mii_bb.bus = &phys;
    if (!chip_attached) chip.attach(&phys);
    chip_attached = true;
    nictest::bar().second_reg = 0x18;
    nictest::bar().second_base = ex_model::func_base;
    nictest::bar().second_span = ex_model::func_span;
}

void ex_fixture::TearDown() {
    if (sc != nullptr) {
        ex_softc* c = core();
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        callout_stop(&c->ex_mii_callout);
        {
            spl_guard s(IPL_NET);
            ex_rxdrain(c);
        }
        if (c->sc_powerhook != nullptr) powerhook_disestablish(c->sc_powerhook);
        release(c->sc_ih, c->sc_sdhook, ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&core()->ex_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void ex_fixture::make_board(const ex_board& b) {
    make_function(b.product, 0x30, b.pm_state, PCI_FLAGS_IO_ENABLED, 0x10b7);
    chip.media_options = b.media_options;
    chip.internal_config = b.internal_config;
    chip.set_address(board_address, 10);
    chip.set_address(board_address, 0x30 + 10);
    for (int a : b.phys) phys.add(a, 0x0180, 0x0000, 0x7809).set_link(true);
}

void ex_fixture::attach(const ex_board& b) {
    make_board(b);
    device* d = attach_root("ex");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<ex_pci_softc*>(d);
    ifp = ex_ifp(core());
    intr_arg = core();
}

void ex_fixture::attach_running(const ex_board& b) {
    attach(b);
    ASSERT_NE(core()->sc_dpd, nullptr);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    hosted::console_clear();
}

}  // namespace extest
