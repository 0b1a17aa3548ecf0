// A vr attached to the register model of vr_model.h through its attach routine, over the
// shared NIC test world of nic_fixture.h.
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/vr_model.h"

#include "dev/nic/if_vrvar.h"

namespace vrtest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct vr_board {
    uint16_t product = 0x3065;             // a VT6102
    int pm_state = -1;                     // -1: no power-management capability
    std::vector<int> phys = {1};           // addresses of answering PHYs
};

class vr_fixture : public nictest::nic_fixture {
protected:
    vr_fixture();
    void SetUp() override;
    void TearDown() override;

    void attach(const vr_board& b = {});
    // Attached and brought up, the console cleared.
    void attach_running(const vr_board& b = {});
    vr_desc* txd(int i) const { return &sc->vr_cdata->vcd_txdescs[i]; }
    vr_desc* rxd(int i) const { return &sc->vr_cdata->vcd_rxdescs[i]; }
    uint32_t rx_bus(int i) const { return VR_CDADDR(sc, VR_CDRXOFF(i)); }
    uint32_t tx_bus(int i) const { return VR_CDADDR(sc, VR_CDTXOFF(i)); }

    vr_model chip;
    vr_softc* sc = nullptr;
    bool chip_attached = false;
};

}  // namespace vrtest
