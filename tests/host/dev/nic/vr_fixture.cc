// The attached vr of vr_fixture.h.
#include "tests/host/dev/nic/vr_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

// Builds the world a vr test runs in. SetUp() renews the chip model and hooks up its ports,
// attach() forms a PCI function and configures the driver on it, and TearDown() undoes both. sc
// and ifp are null until attach() finds a device, and TearDown() goes by sc to see what there is
// to release.
cfdriver vr_cd = {nullptr, "vr", DV_IFNET, 0};

namespace vrtest {

vr_fixture::vr_fixture() : nic_fixture({&vr_ca, &vr_cd, vr_model::base, vr_model::span, vr_init, vr_intr, vr_start, vr_stop}) {}

void vr_fixture::SetUp() {
    nic_fixture::SetUp();
    vr_copy_small = 0;
    chip = vr_model{};
    memcpy(chip.eeprom_addr, board_address, 6);
    chip.mii_bb.bus = &phys;
    // The port handlers hold the address of chip, which assigning a new model does not change, so
    // they are claimed once.
    if (!chip_attached) chip.attach(&phys);
    chip_attached = true;
}

void vr_fixture::TearDown() {
    if (sc != nullptr) {
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        callout_stop(&sc->vr_tick_ch);
        {
            spl_guard s(IPL_NET);
            vr_rxdrain(sc);
        }
        release(sc->vr_ih, sc->vr_ats, ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->vr_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void vr_fixture::attach(const vr_board& b) {
    make_function(b.product, 0x40, -1, PCI_FLAGS_IO_ENABLED, 0x1106);
    // Capability ID 1 is power management; the register after it holds the power state.
    if (b.pm_state >= 0) {
        fake_function& f = pci.at(0, 3, 0);
        f.regs[0xdc / 4] = 0x0001;
        f.regs[0xe0 / 4] = static_cast<uint32_t>(b.pm_state);
    }
    for (int a : b.phys) phys.add(a, 0x0101, 0x8f20, 0x7809).set_link(true);
    device* d = attach_root("vr");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<vr_softc*>(d);
    ifp = vr_ifp(sc);
    intr_arg = sc;
}

void vr_fixture::attach_running(const vr_board& b) {
    attach(b);
    ASSERT_NE(sc->vr_cdata, nullptr);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    hosted::console_clear();
}

}  // namespace vrtest
