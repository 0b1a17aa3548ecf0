// A sip or gsip attached to the register model of sip_model.h through the real attach
// routine, over the shared NIC test world of nic_fixture.h. One fixture template serves both
// builds: sip_fixture (SiS 900/7016, DP83815) and gsip_fixture (DP83820).
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/sip_model.h"

#include "dev/nic/if_sipvar.h"

namespace siptest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct sip_board {
    sip_chip chip = sip_chip::sis900;
    uint16_t product = PCI_PRODUCT_SIS_900;
    uint8_t revision = 0x90;
    int pm_state = -1;                     // -1: no power-management capability
    std::vector<int> phys = {1};           // addresses of answering PHYs
    uint16_t dp83820_cfg = 0;              // DP83820 EEPROM word 5 (clock, ten-bit interface)
    std::map<int, uint16_t> eeprom_words;  // EEPROM words changed after the layout is made
};

template <bool G> class sip_fixture_t : public nictest::nic_fixture {
protected:
    using softc = sip_softc_t<G>;
    using desc = typename softc::desc;
    sip_fixture_t();
    void SetUp() override;
    void TearDown() override;

    void attach(const sip_board& b = default_board());
    // Attached and brought up, the console cleared.
    void attach_running(const sip_board& b = default_board());
    static sip_board default_board();
    desc* txd(int i) const { return &sc->sc_control_data->scd_txdescs[i]; }
    desc* rxd(int i) const { return &sc->sc_control_data->scd_rxdescs[i]; }
    // The chip sends everything handed to it and interrupts.
    void complete() {
        chip.transmit();
        intr();
    }

    sip_model chip;
    softc* sc = nullptr;
    bool chip_attached = false;
};

using sip_fixture = sip_fixture_t<false>;
using gsip_fixture = sip_fixture_t<true>;
extern template class sip_fixture_t<false>;
extern template class sip_fixture_t<true>;

}  // namespace siptest
