// A register model of the TC9021 for the stge driver's hosted tests, reached through the
// port-I/O model with 8-, 16- and 32-bit accesses: the reset and DMA busy bits, the
// interrupt status read that acknowledges, the transmit status FIFO, statistics cleared by
// reading, the bit-banged MII pins, and the two descriptor rings.
//
// The rings move only when a test says so: transmit() works the transmit ring from the
// chip's position while descriptors lack the done bit; receive() stores a frame into the
// posted buffers from the chip's receive position, over as many as it needs, and can be
// told to lie about the length or leave a frame without its end.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include "dev/nic/if_stgereg.h"

#include <deque>

namespace stgetest {

struct tx_frame {
    std::vector<uint8_t> bytes;
    uint64_t control;
    int index;                             // the descriptor's position in the ring
};

struct rx_options {
    uint64_t status = 0;                   // added to the last descriptor's status
    int lie_len = -1;                      // a length written instead of the true one
    bool no_end = false;                   // no descriptor of the frame says it is the last
};

struct stge_model {
    static constexpr uint16_t base = 0x6800;
    static constexpr uint32_t span = 0x100;

    uint8_t regs[0x100] = {};
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    uint16_t isr = 0;
    int resets = 0;
    uint32_t last_reset_mask = 0;
    std::deque<uint32_t> tx_status;
    std::map<uint32_t, uint32_t> stats;    // counters by offset (width as the driver reads)
    miitest::bitbang_bus_model mdio{0, STGE_PHYCTRL_MDATA, STGE_PHYCTRL_MDATA, STGE_PHYCTRL_MCLK, STGE_PHYCTRL_MDIR};
    int tx_polls = 0;                      // DMA control writes asking for a transmit poll

    uint32_t txpos = 0, rxpos = 0;         // bus addresses the chip works at
    std::vector<tx_frame> sent;
    int overruns = 0;

    stge_model();
    ~stge_model();
    void attach();

    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);
    uint32_t reg(uint32_t off, int width) const;
    void set_reg(uint32_t off, uint32_t v, int width);
    int writes_to(uint32_t off) const;

    int transmit(int n = -1);
    bool receive(const std::vector<uint8_t>& frame, const rx_options& o = {});
    void raise(uint16_t causes) { isr |= causes; }
};

}  // namespace stgetest
