// A register model of an SMC 83C170 for the epic driver's hosted tests, reached through the
// port-I/O model: the command register, the write-1-to-clear interrupt status with its
// pending bit under the mask, a 93C46-style serial EEPROM on the EEPROM control pins (whose
// ready bit may never come), the MII engine with its busy bits over PHY models (which may
// stay busy), and both rings read and written through the bus addresses of dma_model.h. The
// transmitter sends the frame length the descriptor gives, reading on past the last fragment
// as the chip would.
//
// The rings move only when a test says so: transmit() sends what the driver handed over,
// receive() stores a frame into the next descriptor's buffer.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include "dev/nic/smc83c170reg.h"

namespace epictest {

struct epic_sent {                         // one frame the chip sent
    std::vector<uint8_t> bytes;            // the frame length's worth
    int nfrags;
    uint16_t control;
};

struct epic_rx_options {
    uint16_t status = ER_RXSTAT_PKTINTACT;
    int lie_len = -1;                      // a length written instead of the true one
};

struct epic_model {
    static constexpr uint16_t base = 0x7a00;
    static constexpr uint32_t span = 0x100;

    uint16_t eeprom[64] = {};
    bool eeprom_never_ready = false;
    std::vector<uint32_t> commands;
    std::vector<uint32_t> genctl_writes;
    uint32_t intstat = 0, intmask = 0, genctl = 0, nvctl = 0x0001, miicfg = 0;
    uint32_t lan[3] = {}, mc[4] = {}, rxcon = 0x300, txcon = 0, txstat = 0x5a;
    uint32_t prcdar = 0, ptcdar = 0;
    uint32_t intstat_stuck = 0;            // bits every status read shows again
    int intstat_reads = 0;
    int test_writes = 0;
    std::vector<uint32_t> nvctl_writes;
    bool rx_on = false;
    int tx_queued = 0;                     // transmit-queued commands
    // The MII engine.
    miitest::mii_bus_model* phys = nullptr;
    int mii_busy_reads = 1;                // control reads showing busy after a command
    bool mii_stuck = false;
    uint32_t mmdata = 0;
    std::vector<epic_sent> sent;
    int missed = 0;

    void attach(miitest::mii_bus_model* bus);   // claims the port range
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);

    int transmit(uint16_t status = ET_TXSTAT_PACKETTX, int n = -1);
    bool receive(const std::vector<uint8_t>& frame, const epic_rx_options& o = {});
    // The EEPROM's words for a station address and a 12-character name.
    void set_eeprom(const uint8_t* addr, const char* name12);

private:
    uint32_t eectl = 0;
    int ee_bits = 0;                       // bits shifted in since chip select
    uint32_t ee_in = 0;
    int ee_out = -1;                       // the data bit on DO next; -1: none
    uint16_t ee_word = 0;
    bool ee_do = false;
    uint32_t mmctl = 0;
    int mii_busy_left = 0;
    void eeprom_write(uint32_t v);
};

}  // namespace epictest
