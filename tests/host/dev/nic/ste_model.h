// A register model of the Sundance ST-201 for the ste driver's hosted tests, reached through
// the port-I/O model with 8-, 16- and 32-bit accesses: the reset and DMA-halt busy bits, the
// EEPROM behind its control register, the interrupt status read that acknowledges, the
// transmit status FIFO, the station address and hash registers, statistics cleared by
// reading, the bit-banged MII pins, and the two descriptor lists followed through their next
// pointers.
//
// The lists move only when a test says so: transmit() follows the transmit list from its
// pointer, sending each descriptor it reaches (a descriptor reached again is sent again, as
// the chip would), and drops the pointer to 0 at a null next; receive() stores a frame into
// the descriptor the receive pointer names.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include "dev/nic/if_stereg.h"

#include <deque>

namespace stetest {

struct tx_frame {
    std::vector<uint8_t> bytes;
    uint32_t ctl;                          // the control word as handed over
    uint32_t addr;                         // the descriptor's bus address
};

struct rx_options {
    uint32_t status = 0;                   // added to the status word
    int lie_len = -1;                      // a length written instead of the true one
};

struct ste_model {
    static constexpr uint16_t base = 0x6000;
    static constexpr uint32_t span = 0x80;

    uint8_t regs[0x80] = {};               // plain registers, little-endian
    std::vector<std::pair<uint32_t, uint32_t>> writes;   // (offset, value) in order
    uint16_t isr = 0;                      // causes pending
    int resets = 0;
    bool reset_sticks = false;
    int halt_busy_reads = 0;               // DMA control reads showing a halt in progress; -1: always
    bool eeprom_busy = false;              // the EEPROM never comes ready
    std::vector<uint16_t> eeprom = std::vector<uint16_t>(256, 0xffff);
    std::deque<uint8_t> tx_status;         // transmit status entries the chip has queued
    std::map<uint32_t, uint8_t> stats;     // counter values, cleared by reading
    miitest::bitbang_bus_model mdio{0, STE_PHYCTL_MDATA, STE_PHYCTL_MDATA, STE_PHYCTL_MCLK, STE_PHYCTL_MDIR};

    uint32_t txptr = 0, rxptr = 0;         // the list pointers
    std::vector<tx_frame> sent;
    int overruns = 0;

    ste_model();
    ~ste_model();
    void attach();

    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);
    uint32_t reg(uint32_t off, int width) const;
    int writes_to(uint32_t off) const;

    // Follows the transmit list for at most n descriptors (n < 0: until it ends).
    int transmit(int n = -1);
    bool receive(const std::vector<uint8_t>& frame, const rx_options& o = {});
    void raise(uint16_t causes) { isr |= causes; }
};

}  // namespace stetest
