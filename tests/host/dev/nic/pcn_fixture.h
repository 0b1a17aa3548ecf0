// A pcn attached to the register model of pcn_model.h through its attach routine, over the
// shared NIC test world of nic_fixture.h.
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/pcn_model.h"

#include "dev/nic/if_pcnvar.h"

namespace pcntest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct pcn_board {
    uint32_t chip_id = 0x02621003;         // an Am79c970A, as the emulator has it
    int pm_state = -1;                     // -1: no power-management capability
    std::vector<int> phys;                 // addresses of answering PHYs (MII chips)
    uint32_t bcr25 = 0;                    // SRAM size: non-zero moves the start points
};

class pcn_fixture : public nictest::nic_fixture {
protected:
    pcn_fixture();
    void SetUp() override;
    void TearDown() override;

    void attach(const pcn_board& b = {});
    // Attached and brought up, the console cleared.
    void attach_running(const pcn_board& b = {});
    // The initialization block the chip last took.
    const pcn_init_block& block() const { return chip.inits.back(); }
    pcn_desc* rxd(int i) const { return &sc->sc_control_data->pcd_rxdescs[i]; }
    pcn_desc* txd(int i) const { return &sc->sc_control_data->pcd_txdescs[i]; }

    pcn_model chip;
    pcn_softc* sc = nullptr;
    bool chip_attached = false;
};

}  // namespace pcntest
