// A register model of an Adaptec AIC-6915 for the sf driver's hosted tests, reached through
// the port-I/O model as the chip's I/O window: the functional registers, and every other
// chip address through the indirect address and data ports (the configuration store, the
// PHYs' registers, the MAC configuration, the filters and the statistics). The soft reset
// clears itself after a number of reads or never; the interrupt status clears when read.
// The transmit producer register reads back only 7 bits of the index written, as the chip
// keeps it. The four rings live at the bus addresses of dma_model.h.
//
// The rings move only when a test says so: transmit() sends descriptors up to the producer
// index and writes their completions, receive() fills the next buffer and writes its
// completion; complete_tx() and complete_rx() write entries a test makes up.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include "dev/nic/aic6915reg.h"

namespace sftest {

struct sf_sent {                           // one frame the chip sent
    std::vector<uint8_t> bytes;
    int desc;                              // its descriptor's index
    uint32_t word0;
    int nfrags;
};

struct sf_rx_options {
    bool ok = true;                        // received without error
    int lie_len = -1;                      // a length written instead of the true one
    int lie_index = -1;                    // a descriptor index written instead of the true one
};

struct sf_model {
    static constexpr uint16_t base = 0x7c00;
    static constexpr uint32_t span = 0x100;

    uint32_t func[64] = {};                // the functional registers, by offset / 4
    std::map<uint32_t, uint32_t> gen;      // every other chip address written or preset
    uint8_t store[128] = {};               // the configuration store
    int reset_reads = 1;                   // reads of 0x40 showing the reset bit; -1: forever
    bool slot64 = false;
    int resets = 0;
    int indirect_accesses = 0;
    uint32_t isr = 0;                      // pending interrupt causes (cleared by reading)
    uint32_t isr_stuck = 0;
    int isr_reads = 0;
    std::vector<uint32_t> txprod_writes;
    std::vector<uint32_t> macconfig_writes;
    miitest::mii_bus_model* phys = nullptr;
    bool mii_never_valid = false;
    bool mii_write_busy = false;
    int txcons = 0;                        // the chip's next transmit descriptor
    int rxcons = 0;                        // the chip's next receive descriptor
    uint32_t tcd_prod = 0, rcd_prod = 0;   // its completion producers
    std::vector<sf_sent> sent;
    int missed = 0;

    void attach(miitest::mii_bus_model* bus);   // claims the port range
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);
    uint32_t& fr(uint32_t off) { return func[(off & 0xff) / 4]; }
    // The station address as the store holds it: byte k of the address at store byte 20 - k.
    void set_address(const uint8_t* a);

    int transmit(int n = -1);
    bool receive(const std::vector<uint8_t>& frame, const sf_rx_options& o = {});
    void complete_tx(uint32_t entry);      // a made-up transmit completion
    void complete_rx(uint32_t word0);      // a made-up receive completion

private:
    int reset_left = 0;
    uint32_t gen_read(uint32_t addr);
    void gen_write(uint32_t addr, uint32_t v);
    void raise(uint32_t bits) { isr |= bits | IS_PCIPadInt; }
};

}  // namespace sftest
