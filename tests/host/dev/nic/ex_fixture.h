// An ex attached to the register model of ex_model.h through its PCI front end, over the
// shared NIC test world of nic_fixture.h.
#pragma once

#include "tests/host/dev/nic/ex_model.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "dev/nic/if_ex_pci.h"

namespace extest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct ex_board {
    uint16_t product = 0x9055;             // a 3c905B-TX
    int pm_state = -1;                     // -1: no power-management capability
    uint16_t media_options = 0x004a;       // MII, 10BASE-T, 100BASE-TX
    uint32_t internal_config = 0;          // the default transceiver in bits 20-22
    std::vector<int> phys = {24};          // addresses of answering PHYs
};

class ex_fixture : public nictest::nic_fixture {
protected:
    ex_fixture();
    void SetUp() override;
    void TearDown() override;

    // The board's EEPROM, PCI function and PHYs, ready for attach_root.
    void make_board(const ex_board& b = {});
    void attach(const ex_board& b = {});
    // Attached and brought up, the console cleared.
    void attach_running(const ex_board& b = {});
    ex_softc* core() const { return &sc->sc_ex; }
    int index_of(const ex_txdesc* t) const { return static_cast<int>(t - core()->sc_txdescs); }

    ex_model chip;
    ex_pci_softc* sc = nullptr;
    bool chip_attached = false;
};

}  // namespace extest
