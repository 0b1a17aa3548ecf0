// An fxp attached to the register model of fxp_model.h through the PCI front end's attach
// routine (I/O space), over the shared NIC test world of nic_fixture.h.
#pragma once

#include "tests/host/dev/nic/fxp_model.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "dev/nic/if_fxp_pci.h"

namespace fxptest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct fxp_board {
    uint16_t product = 0x1229;
    uint8_t revision = 8;                  // an i82559
    int pm_state = -1;                     // -1: no power-management capability
    bool phy = true;                       // a PHY at address 1
    uint32_t pa_flags = PCI_FLAGS_IO_ENABLED;
};

class fxp_fixture : public nictest::nic_fixture {
protected:
    fxp_fixture();
    void SetUp() override;
    void TearDown() override;

    void attach(const fxp_board& b = {});
    void tick();

    fxp_model chip;
    fxp_pci_softc* psc = nullptr;
    fxp_softc* sc = nullptr;
    bool chip_attached = false;
};

}  // namespace fxptest
