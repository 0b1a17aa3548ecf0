// The attached epic of epic_fixture.h.
#include "tests/host/dev/nic/epic_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

cfdriver epic_cd = {nullptr, "epic", DV_IFNET, 0};

namespace epictest {

epic_fixture::epic_fixture()
    : nic_fixture({&epic_pci_ca, &epic_cd, epic_model::base, epic_model::span, epic_init, epic_intr, epic_start,
                   epic_stop}) {}

void epic_fixture::SetUp() {
    nic_fixture::SetUp();
    epic_copy_small = 0;
    chip = epic_model{};
    chip.phys = &phys;
    if (!chip_attached) chip.attach(&phys);
    chip_attached = true;
}

void epic_fixture::TearDown() {
    if (sc != nullptr) {
        epic_softc* c = core();
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        callout_stop(&c->sc_mii_callout);
        {
            spl_guard s(IPL_NET);
            epic_rxdrain(c);
        }
        release(sc->sc_ih, c->sc_sdhook, ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&core()->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void epic_fixture::make_board(const epic_board& b) {
    make_function(b.product, 0x08, b.pm_state, PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED, 0x10b8);
    pci.at(0, 3, 0).regs[0x2c / 4] = b.subsys;
    chip.set_eeprom(board_address, b.name);
    for (int a : b.phys) phys.add(a, 0x0181, 0xb810, 0x7809).set_link(true);
}

void epic_fixture::attach(const epic_board& b) {
    make_board(b);
    device* d = attach_root("epic");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<epic_pci_softc*>(d);
    ifp = epic_ifp(core());
    intr_arg = core();
}

void epic_fixture::attach_running(const epic_board& b) {
    attach(b);
    ASSERT_NE(core()->sc_control_data, nullptr);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    hosted::console_clear();
}

}  // namespace epictest
