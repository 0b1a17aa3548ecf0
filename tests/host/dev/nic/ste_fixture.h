// An ste attached to the register model of ste_model.h through its attach routine, over the
// shared NIC test world of nic_fixture.h.
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/ste_model.h"

#include "dev/nic/if_stevar.h"

namespace stetest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct ste_board {
    uint16_t vendor = 0x13f0, product = 0x0201;
    int pm_state = -1;                     // -1: no power-management capability
    std::vector<int> phys = {1};
    uint32_t pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED | PCI_FLAGS_MWI_OKAY;
};

class ste_fixture : public nictest::nic_fixture {
protected:
    ste_fixture();
    void SetUp() override;
    void TearDown() override;

    void attach(const ste_board& b = {});
    void attach_running(const ste_board& b = {});
    ste_tfd* txd(int i) const { return &sc->sc_control_data->scd_txdescs[i]; }
    ste_rfd* rxd(int i) const { return &sc->sc_control_data->scd_rxdescs[i]; }
    uint32_t txd_addr(int i) const {
        return sc->sc_cddmamap->dm_segs[0].ds_addr + static_cast<uint32_t>(sizeof(ste_tfd)) * i;
    }

    ste_model chip;
    ste_softc* sc = nullptr;
    bool chip_attached = false;
};

}  // namespace stetest
