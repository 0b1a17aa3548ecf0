// The attached fxp of fxp_fixture.h: its driver record and entry points.
#include "tests/host/dev/nic/fxp_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

// Puts a driver instance on top of the chip model for each test and takes it apart again. SetUp
// gives the model fresh state, an EEPROM image and the PHY bus before attach() creates the device.
// attach() then fills psc, sc and ifp, and TearDown uses sc to decide whether there is a device to
// release.
cfdriver fxp_cd = {nullptr, "fxp", DV_IFNET, 0};

namespace fxptest {

fxp_fixture::fxp_fixture()
    : nic_fixture({&fxp_pci_ca, &fxp_cd, fxp_model::base, fxp_model::span, fxp_init, fxp_intr, fxp_start, fxp_stop}) {}

void fxp_fixture::SetUp() {
    nic_fixture::SetUp();
    fxp_tx_threshold = 64;
    fxp_rx_copy_short = 0;
    fxp_ucodes = fxp_ucode_table;
    chip = fxp_model{};
    chip.eeprom = fxp_eeprom(board_address, 1);
    chip.phys = &phys;
    // The port handlers capture the address of chip, which the assignment above does not change,
    // so one claim lasts for the life of the fixture.
    if (!chip_attached) chip.attach();
    chip_attached = true;
}

void fxp_fixture::TearDown() {
    if (sc != nullptr) {
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        if (sc->sc_flags & FXPF_ATTACHED) {
            spl_guard s(IPL_NET);
            fxp_rx_release_all(sc);
        }
        if (sc->sc_powerhook != nullptr) powerhook_disestablish(sc->sc_powerhook);
        if (psc->psc_powerhook != nullptr) powerhook_disestablish(psc->psc_powerhook);
        release(sc->sc_ih, sc->sc_sdhook, ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    psc = nullptr;
    ifp = nullptr;
}

void fxp_fixture::attach(const fxp_board& b) {
    make_function(b.product, b.revision, b.pm_state, b.pa_flags);
    if (b.phy) phys.add(1, 0x0141, 0x0c20, 0x7869).set_link(true);
    device* d = attach_root("fxp");
    ASSERT_NE(d, nullptr);
    // Valid because the generic device record begins the softc.
    psc = reinterpret_cast<fxp_pci_softc*>(d);
    sc = &psc->psc_fxp;
    ifp = fxp_ifp(sc);
    intr_arg = sc;
}

void fxp_fixture::tick() { fxp_tick(sc); }

}  // namespace fxptest
