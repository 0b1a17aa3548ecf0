// A tl attached to the register model of tl_model.h through its attach routine, over the
// shared NIC test world of nic_fixture.h.
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/tl_model.h"

#include "dev/nic/if_tlvar.h"

namespace tltest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct tl_board {
    uint16_t vendor = 0x0e11, product = 0xae32;   // a Netelligent 10/100 TX
    std::vector<int> phys = {1};
};

class tl_fixture : public nictest::nic_fixture {
protected:
    tl_fixture();
    void SetUp() override;
    void TearDown() override;

    void make_board(const tl_board& b = {});
    void attach(const tl_board& b = {});
    // Attached and brought up, the console cleared.
    void attach_running(const tl_board& b = {});
    tl_Rx_list* rxl(int i) const { return rx_list(&sc->Rx_list[i]); }
    tl_Tx_list* txl(int i) const { return tx_list(&sc->Tx_list[i]); }
    // The interrupt the chip shows, then the handler.
    int intr_of(uint32_t v) {
        chip.raise(v);
        return intr();
    }

    tl_model chip;
    tl_softc* sc = nullptr;
    bool chip_attached = false;
};

}  // namespace tltest
