// The attached stge of stge_fixture.h: its driver record and entry points.
#include "tests/host/dev/nic/stge_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

// Gives a test one stge attached to the register model and takes it down again. SetUp starts from
// a fresh model, attach builds the PCI function and runs the driver's attach routine, and TearDown
// works backwards from a running interface to the shared world's own cleanup. The sc pointer tells
// TearDown whether an attach succeeded.
cfdriver stge_cd = {nullptr, "stge", DV_IFNET, 0};

namespace stgetest {

stge_fixture::stge_fixture()
    : nic_fixture({&stge_ca, &stge_cd, stge_model::base, stge_model::span, stge_init, stge_intr, stge_start, stge_stop}) {}

void stge_fixture::SetUp() {
    nic_fixture::SetUp();
    chip = stge_model{};
    chip.mdio.bus = &phys;
    // The chip loads its station address registers from its EEPROM itself.
    for (int i = 0; i < 3; ++i)
        chip.set_reg(STGE_STATION_ADDR0 + 2u * i, board_address[2 * i] | board_address[2 * i + 1] << 8, 2);
    // The port handlers hold the address of chip, which the assignment above leaves unchanged, so
    // one registration serves the fixture object.
    if (!chip_attached) chip.attach();
    chip_attached = true;
}

void stge_fixture::TearDown() {
    if (sc != nullptr) {
        // Stop comes before the drain, so the chip is idle when partly received buffers are
        // dropped.
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        {
            spl_guard s(IPL_NET);
            stge_rxdrain(sc);
        }
        nictest::free_groups(&sc->sc_ethercom);
        release(sc->sc_ih, sc->sc_sdhook, ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void stge_fixture::attach(const stge_board& b) {
    make_function(b.product, b.revision, b.pm_state, b.pa_flags, b.vendor);
    // Registers and PHYs must be in place before attach_root runs the driver's probing.
    if (b.fibre) chip.set_reg(STGE_ASICCTRL, STGE_ASICCTRL_PHYSPEED1000, 4);
    for (int a : b.phys) phys.add(a, 0x0141, 0x0c20, 0x7949).set_link(true);
    device* d = attach_root("stge");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<stge_softc*>(d);
    ifp = stge_ifp(sc);
    intr_arg = sc;
}

void stge_fixture::attach_running(const stge_board& b) {
    attach(b);
    ASSERT_EQ(init(), 0);
    hosted::console_clear();
}

}  // namespace stgetest
