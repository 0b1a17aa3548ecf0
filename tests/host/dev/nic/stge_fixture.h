// An stge attached to the register model of stge_model.h through its attach routine, over the
// shared NIC test world of nic_fixture.h.
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/stge_model.h"

#include "dev/nic/if_stgevar.h"

namespace stgetest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct stge_board {
    uint16_t vendor = 0x13f0, product = 0x1021;
    uint8_t revision = 6;
    bool fibre = false;                    // the chip control register's 1000 Mb/s PHY bit
    int pm_state = -1;                     // -1: no power-management capability
    std::vector<int> phys = {1};
    uint32_t pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED | PCI_FLAGS_MWI_OKAY;
};

class stge_fixture : public nictest::nic_fixture {
protected:
    stge_fixture();
    void SetUp() override;
    void TearDown() override;

    void attach(const stge_board& b = {});
    void attach_running(const stge_board& b = {});
    stge_tfd* txd(int i) const { return &sc->sc_control_data->scd_txdescs[i]; }
    stge_rfd* rxd(int i) const { return &sc->sc_control_data->scd_rxdescs[i]; }
    uint32_t txd_addr(int i) const {
        return sc->sc_cddmamap->dm_segs[0].ds_addr + static_cast<uint32_t>(sizeof(stge_tfd)) * i;
    }

    stge_model chip;
    stge_softc* sc = nullptr;
    bool chip_attached = false;
};

}  // namespace stgetest
