// The attached wm of wm_fixture.h: its driver record and entry points.
#include "tests/host/dev/nic/wm_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

// Connects the wm driver to its chip model for one test at a time. SetUp() resets the model,
// attach() describes the board and runs autoconfiguration, and TearDown() stops and releases
// whatever was attached.
cfdriver wm_cd = {nullptr, "wm", DV_IFNET, 0};

namespace wmtest {

wm_fixture::wm_fixture()
    : nic_fixture({&wm_ca, &wm_cd, wm_model::base, wm_model::span, wm_init, wm_intr, wm_start, wm_stop}) {}

void wm_fixture::SetUp() {
    nic_fixture::SetUp();
    chip = wm_model{};
    chip.eeprom = eeprom_with_address(board_address);
    chip.phys = &phys;
    // The reset above assigns into the same chip object, so its port range needs claiming only
    // once.
    if (!chip_attached) chip.attach();
    chip_attached = true;
}

void wm_fixture::TearDown() {
    if (sc != nullptr) {
        // The interface is stopped before its receive buffers are drained and its handler
        // released.
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        {
            spl_guard s(IPL_NET);
            wm_rxdrain(sc);
        }
        release(sc->sc_ih, sc->sc_sdhook, ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void wm_fixture::attach(const wm_board& b) {
    make_function(b.product, b.revision, b.pm_state, PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED);
    // Status and PHY are set before attach_root(), since the driver examines the board during
    // attach.
    chip.reg(WMREG_STATUS) = b.status;
    if (b.phy) phys.add(1, 0x0141, 0x0c20, 0x7969).set_link(true);
    device* d = attach_root("wm");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<wm_softc*>(d);
    ifp = wm_ifp(sc);
    intr_arg = sc;
}

}  // namespace wmtest
