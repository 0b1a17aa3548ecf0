// An epic attached to the register model of epic_model.h through its PCI front end, over the
// shared NIC test world of nic_fixture.h.
#pragma once

#include "tests/host/dev/nic/epic_model.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "dev/nic/if_epic_pci.h"

namespace epictest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct epic_board {
    uint16_t product = 0x0005;             // an 83C170
    uint32_t subsys = 0;                   // the subsystem ID register
    int pm_state = -1;                     // -1: no power-management capability
    std::vector<int> phys = {3};
    const char* name = "SMC9432TX   ";     // twelve characters in the EEPROM
};

class epic_fixture : public nictest::nic_fixture {
protected:
    epic_fixture();
    void SetUp() override;
    void TearDown() override;

    void make_board(const epic_board& b = {});
    void attach(const epic_board& b = {});
    // Attached and brought up, the console cleared.
    void attach_running(const epic_board& b = {});
    epic_softc* core() const { return &sc->sc_epic; }
    epic_txdesc* txd(int i) const { return &core()->sc_control_data->ecd_txdescs[i]; }
    epic_rxdesc* rxd(int i) const { return &core()->sc_control_data->ecd_rxdescs[i]; }

    epic_model chip;
    epic_pci_softc* sc = nullptr;
    bool chip_attached = false;
};

}  // namespace epictest
