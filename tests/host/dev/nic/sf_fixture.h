// An sf attached to the register model of sf_model.h through its PCI front end, over the
// shared NIC test world of nic_fixture.h. The memory BAR does not map unless a test gives it
// memory, so the chip is reached through its I/O window and the indirect ports.
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/sf_model.h"

#include "dev/nic/if_sf_pci.h"

namespace sftest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

extern int subregion_error;                // what the functional window's sub-region answers

struct sf_board {
    uint32_t subsys = 0x00109004;          // an ANA-62022
    int pm_state = -1;
    std::vector<int> phys = {1};
};

class sf_fixture : public nictest::nic_fixture {
protected:
    sf_fixture();
    void SetUp() override;
    void TearDown() override;

    void make_board(const sf_board& b = {});
    void attach(const sf_board& b = {});
    // Attached and brought up, the console cleared.
    void attach_running(const sf_board& b = {});
    sf_control_data* cd() const { return sc->sc_control_data; }

    sf_model chip;
    sf_softc* sc = nullptr;
    bool chip_attached = false;
};

}  // namespace sftest
