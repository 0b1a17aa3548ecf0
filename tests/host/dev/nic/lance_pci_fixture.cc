// The attached le of lance_pci_fixture.h: its records and entry points.
#include "tests/host/dev/nic/lance_pci_fixture.h"

#include "tests/host/dev/nic/dma_model.h"

#include "core/malloc.h"
#include "net/if_var.h"

cfdriver le_cd = {nullptr, "le", DV_IFNET, 0};

namespace lancetest {

using nictest::dma_model;

le_pci_fixture::le_pci_fixture()
    : nic_fixture({&le_pci_ca, &le_cd, 0x7400, 0x20, lance_init, am79900_intr, am79900_start, lance_stop}) {}

void le_pci_fixture::SetUp() {
    nic_fixture::SetUp();
    // The chip's ports stay claimed for the fixture's life (the PCI fixture releases every
    // port model with it): a next case gets a fresh chip at the same place.
    chip = lance_model{};
    chip.base = 0x7400;
    chip.span = 0x20;
    chip.rap_off = PCNET_PCI_RAP;
    chip.rdp_off = PCNET_PCI_RDP;
    chip.bdp_off = PCNET_PCI_BDP;
    chip.addr_mask = 0xffffffff;
    chip.mem = [](uint32_t a) { return dma_model::at(a); };
    memcpy(chip.prom, board_address, 6);
    if (!chip_attached) chip.attach();
    chip_attached = true;
}

void le_pci_fixture::TearDown() {
    if (sc != nullptr) {
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        release(lesc->sc_ih, sc->sc_sh, ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) {
        ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
        if (sc->sc_rbufaddr != nullptr) free(sc->sc_rbufaddr, M_DEVBUF);
        if (sc->sc_tbufaddr != nullptr) free(sc->sc_tbufaddr, M_DEVBUF);
        if (lesc->sc_dmam != nullptr) {
            bus_dma_segment seg = lesc->sc_dmam->dm_segs[0];   // bus and host addresses agree
            lance_dmamem_release(sc, &dma.tag, &seg, &lesc->sc_dmam);
        }
    }
    sc = nullptr;
    lesc = nullptr;
    ifp = nullptr;
}

void le_pci_fixture::attach() {
    make_function(0x2000, 0x10, -1, PCI_FLAGS_IO_ENABLED, 0x1022);
    device* d = attach_root("le");
    ASSERT_NE(d, nullptr);
    lesc = reinterpret_cast<le_pci_softc*>(d);
    sc = &lesc->sc_am79900;
    ifp = lance_ifp(sc);
    intr_arg = sc;
}

void le_pci_fixture::attach_running() {
    attach();
    ASSERT_NE(sc->sc_rbufaddr, nullptr);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    ASSERT_TRUE(chip.running());
    hosted::console_clear();
}

}  // namespace lancetest
