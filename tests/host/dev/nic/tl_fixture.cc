// The attached tl of tl_fixture.h.
#include "tests/host/dev/nic/tl_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

cfdriver tl_cd = {nullptr, "tl", DV_IFNET, 0};

namespace tltest {

tl_fixture::tl_fixture() : nic_fixture({&tl_ca, &tl_cd, tl_model::base, tl_model::span, tl_init, tl_intr, tl_start, tl_stop}) {}

void tl_fixture::SetUp() {
    nic_fixture::SetUp();
    chip = tl_model{};
    chip.mii_bb.bus = &phys;
    for (int i = 0; i < 6; ++i) chip.eeprom.mem[0x83 + i] = board_address[i];
    if (!chip_attached) chip.attach(&phys);
    chip_attached = true;
}

void tl_fixture::TearDown() {
    if (sc != nullptr) {
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        callout_stop(&sc->tl_tick_ch);
        callout_stop(&sc->tl_restart_ch);
        release(sc->tl_if, sc->tl_sdhook, ifp);
        if (sc->ctrl != nullptr) {
            dma.tag.dmamem_unmap(&dma.tag, sc->ctrl, 4096);
            dma.tag.dmamem_free(&dma.tag, &sc->ctrl_segs, sc->ctrl_nsegs);
        }
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->tl_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void tl_fixture::make_board(const tl_board& b) {
    make_function(b.product, 0x10, -1, PCI_FLAGS_IO_ENABLED, b.vendor);
    pci.at(0, 3, 0).regs[0x10 / 4] = tl_model::base | 1;   // I/O space
    for (int a : b.phys) phys.add(a, 0x0022, 0x5410, 0x7809).set_link(true);
}

void tl_fixture::attach(const tl_board& b) {
    make_board(b);
    device* d = attach_root("tl");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<tl_softc*>(d);
    ifp = tl_ifp(sc);
    intr_arg = sc;
}

void tl_fixture::attach_running(const tl_board& b) {
    attach(b);
    ASSERT_NE(sc->ctrl, nullptr);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    hosted::console_clear();
    chip.commands.clear();
    chip.acks.clear();
}

}  // namespace tltest
