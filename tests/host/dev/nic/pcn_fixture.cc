// The attached pcn of pcn_fixture.h: its driver record and entry points.
#include "tests/host/dev/nic/pcn_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

cfdriver pcn_cd = {nullptr, "pcn", DV_IFNET, 0};

namespace pcntest {

pcn_fixture::pcn_fixture()
    : nic_fixture({&pcn_ca, &pcn_cd, pcn_model::base, pcn_model::span, pcn_init, pcn_intr, pcn_start, pcn_stop}) {}

void pcn_fixture::SetUp() {
    nic_fixture::SetUp();
    pcn_copy_small = 0;
    chip = pcn_model{};
    memcpy(chip.prom, board_address, 6);
    chip.prom[14] = chip.prom[15] = 0x57;  // the PROM's signature bytes
    chip.phys = &phys;
    if (!chip_attached) chip.attach();
    chip_attached = true;
}

void pcn_fixture::TearDown() {
    if (sc != nullptr) {
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        if (sc->sc_flags & PCN_F_HAS_MII) callout_stop(&sc->sc_tick_ch);
        {
            spl_guard s(IPL_NET);
            pcn_rxdrain(sc);
        }
        release(sc->sc_ih, sc->sc_sdhook, ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void pcn_fixture::attach(const pcn_board& b) {
    make_function(0x2000, 0x10, b.pm_state, PCI_FLAGS_IO_ENABLED, 0x1022);
    chip.chip_id = b.chip_id;
    chip.bcr[LE_BCR25] = b.bcr25;
    for (int a : b.phys) phys.add(a, 0x0141, 0x0c20, 0x7809).set_link(true);
    device* d = attach_root("pcn");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<pcn_softc*>(d);
    ifp = pcn_ifp(sc);
    intr_arg = sc;
}

void pcn_fixture::attach_running(const pcn_board& b) {
    attach(b);
    ASSERT_NE(sc->sc_control_data, nullptr);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    hosted::console_clear();
}

}  // namespace pcntest
