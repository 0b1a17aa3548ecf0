// The attached rtk of rtk_fixture.h: its driver record and entry points.
#include "tests/host/dev/nic/rtk_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

// Connects the driver's entry points to a simulated chip and undoes that after each test. SetUp()
// prepares the chip, attach() creates the device and fills sc and ifp, and TearDown() uses sc to
// tell whether there is anything to release.
cfdriver rtk_cd = {nullptr, "rtk", DV_IFNET, 0};

namespace rtktest {

rtk_fixture::rtk_fixture()
    : nic_fixture({&rtk_pci_ca, &rtk_cd, rtk_model::base, rtk_model::span, rtk_init, rtk_intr, rtk_start, rtk_stop}) {}

void rtk_fixture::SetUp() {
    nic_fixture::SetUp();
    // Assigning in place keeps the address the port handlers captured, but resets the members, so
    // the EEPROM and PHY bus are set again.
    chip = rtk_model{};
    chip.eeprom = rtk_eeprom(board_address);
    chip.phys = &phys;
    if (!chip_attached) chip.attach();
    chip_attached = true;
}

void rtk_fixture::TearDown() {
    if (sc != nullptr) {
        // A running interface is stopped before its interrupt and hooks are released.
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        if (sc->sc_powerhook != nullptr) powerhook_disestablish(sc->sc_powerhook);
        release(sc->sc_ih, sc->sc_sdhook, ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void rtk_fixture::attach(const rtk_board& b) {
    make_function(b.product, 0x10, b.pm_state, PCI_FLAGS_IO_ENABLED, b.vendor);
    // Set before attach_root(), since it decides how the chip answers PHY accesses.
    chip.rtl8129 = b.product == 0x8129;
    if (b.phy) phys.add(1, 0x0141, 0x0c20, 0x7809).set_link(true);
    device* d = attach_root("rtk");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<rtk_softc*>(d);
    ifp = rtk_ifp(sc);
    intr_arg = sc;
}

void rtk_fixture::attach_running(const rtk_board& b) {
    attach(b);
    ASSERT_EQ(sc->sc_flags & RTK_ATTACHED, RTK_ATTACHED);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    hosted::console_clear();
}

}  // namespace rtktest
