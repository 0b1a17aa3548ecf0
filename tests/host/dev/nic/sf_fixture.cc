// The attached sf of sf_fixture.h.
#include "tests/host/dev/nic/sf_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

// Sets up and tears down the world an sf driver test runs in. SetUp renews the register model and
// claims its port window once, attach puts a PCI function and its PHYs in place and lets
// autoconfiguration find the driver, and attach_running goes on to bring the interface up. The
// wrapped sub-region call answers from subregion_error, which SetUp sets back to 0.
cfdriver sf_cd = {nullptr, "sf", DV_IFNET, 0};

namespace sftest {
int subregion_error = 0;
}

// A sub-region of a window is the window's handle moved by the offset.
extern "C" int __wrap__Z20i386_memio_subregionjjjjPj(bus_space_tag, bus_space_handle bsh, bus_size_t offset, bus_size_t,
                                                     bus_space_handle* nbshp) {
    // On a forced error *nbshp stays unwritten.
    if (sftest::subregion_error != 0) return sftest::subregion_error;
    *nbshp = bsh + offset;
    return 0;
}

namespace sftest {

sf_fixture::sf_fixture()
    : nic_fixture({&sf_pci_ca, &sf_cd, sf_model::base, sf_model::span, sf_init, sf_intr, sf_start, sf_stop}) {}

void sf_fixture::SetUp() {
    nic_fixture::SetUp();
    subregion_error = 0;
    chip = sf_model{};
    chip.phys = &phys;
    chip.set_address(board_address);
    // The port handlers hold the address of chip, which assigning a fresh sf_model does not
    // change, so one claim lasts for the life of the fixture.
    if (!chip_attached) chip.attach(&phys);
    chip_attached = true;
    nictest::bar().second_reg = 0x10;      // the memory BAR
    nictest::bar().second_fails = true;
}

void sf_fixture::TearDown() {
    if (sc != nullptr && sc->sc_attached) {
        // A running interface is stopped before its receive buffers are drained, and both come
        // before release takes the hooks and ifp.
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        callout_stop(&sc->sc_mii_callout);
        {
            spl_guard s(IPL_NET);
            sf_rxdrain(sc);
        }
        release(sc->sc_ih, sc->sc_sdhook, ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr && sc->sc_attached) ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void sf_fixture::make_board(const sf_board& b) {
    make_function(0x6915, 0x02, b.pm_state, PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED, 0x9004);
    pci.at(0, 3, 0).regs[0x2c / 4] = b.subsys;
    for (int a : b.phys) phys.add(a, 0x0022, 0x5610, 0x7809).set_link(true);
}

void sf_fixture::attach(const sf_board& b) {
    make_board(b);
    device* d = attach_root("sf");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<sf_softc*>(d);
    ifp = sf_ifp(sc);
    intr_arg = sc;
}

void sf_fixture::attach_running(const sf_board& b) {
    attach(b);
    // Without control data the rings do not exist, so init is not tried.
    ASSERT_NE(sc->sc_control_data, nullptr);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    hosted::console_clear();
}

}  // namespace sftest
