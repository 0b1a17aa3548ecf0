// The attached ste of ste_fixture.h: its driver record and entry points.
#include "tests/host/dev/nic/ste_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

// Attaches the driver to a freshly reset chip model for each test and takes it down again. SetUp()
// prepares the chip, attach() adds the PCI function and the PHYs before autoconfiguration looks
// for them, and TearDown() treats a null sc as nothing attached.
cfdriver ste_cd = {nullptr, "ste", DV_IFNET, 0};

namespace stetest {

ste_fixture::ste_fixture()
    : nic_fixture({&ste_ca, &ste_cd, ste_model::base, ste_model::span, ste_init, ste_intr, ste_start, ste_stop}) {}

void ste_fixture::SetUp() {
    nic_fixture::SetUp();
    // Assignment resets the registers but keeps the object's address, which the port handlers
    // hold; the ports are therefore attached only once. It also drops the PHY bus, set again
    // below.
    chip = ste_model{};
    chip.mdio.bus = &phys;
    for (int i = 0; i < 3; ++i)
        chip.eeprom[16 + i] = static_cast<uint16_t>(board_address[2 * i] | board_address[2 * i + 1] << 8);
    if (!chip_attached) chip.attach();
    chip_attached = true;
}

void ste_fixture::TearDown() {
    if (sc != nullptr) {
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        {
            spl_guard s(IPL_NET);
            ste_rxdrain(sc);
        }
        nictest::free_groups(&sc->sc_ethercom);
        release(sc->sc_ih, sc->sc_sdhook, ifp);
    }
    nic_fixture::TearDown();
    // Still needs sc, which is why the pointers are cleared last.
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void ste_fixture::attach(const ste_board& b) {
    make_function(b.product, 0, b.pm_state, b.pa_flags, b.vendor);
    for (int a : b.phys) phys.add(a, 0x0141, 0x0c20, 0x7949).set_link(true);
    device* d = attach_root("ste");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<ste_softc*>(d);
    ifp = ste_ifp(sc);
    intr_arg = sc;
}

void ste_fixture::attach_running(const ste_board& b) {
    attach(b);
    ASSERT_EQ(init(), 0);
    hosted::console_clear();
}

}  // namespace stetest
