// An rtk attached to the register model of rtk_model.h through the PCI front end's attach
// routine (I/O space), over the shared NIC test world of nic_fixture.h.
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/rtk_model.h"

#include "dev/nic/if_rtk_pci.h"

namespace rtktest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct rtk_board {
    uint16_t vendor = 0x10ec;
    uint16_t product = 0x8139;             // an RTL8139; 0x8129 an RTL8129
    int pm_state = -1;                     // -1: no power-management capability
    bool phy = true;                       // RTL8129: a PHY at address 1 of its management bus
};

class rtk_fixture : public nictest::nic_fixture {
protected:
    rtk_fixture();
    void SetUp() override;
    void TearDown() override;

    void attach(const rtk_board& b = {});
    // Attached and brought up, the console cleared.
    void attach_running(const rtk_board& b = {});

    rtk_model chip;
    rtk_softc* sc = nullptr;
    bool chip_attached = false;
};

}  // namespace rtktest
