// A wm attached to the register model of wm_model.h through the real attach routine, over
// the shared NIC test world of nic_fixture.h.
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/wm_model.h"

#include "dev/nic/if_wmvar.h"

namespace wmtest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct wm_board {
    uint16_t product = 0x100e;             // i82540EM copper
    uint8_t revision = 3;
    uint32_t status = STATUS_FD | STATUS_LU;
    int pm_state = -1;                     // the power state; -1: no power-management capability
    bool phy = true;                       // a PHY at address 1
};

class wm_fixture : public nictest::nic_fixture {
protected:
    wm_fixture();
    void SetUp() override;
    void TearDown() override;

    // Attaches unit 0 to the board (autoconfiguration makes the record even when attach
    // refuses the board).
    void attach(const wm_board& b = {});

    wm_model chip;
    wm_softc* sc = nullptr;
    bool chip_attached = false;            // the chip's port range is claimed
};

inline int& memio_unmaps() { return nictest::bar().unmaps; }
inline bool& bar_map_fails() { return nictest::bar().fails; }

}  // namespace wmtest
