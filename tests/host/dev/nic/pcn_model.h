// A register model of an AMD PCnet-PCI chip for the pcn driver's hosted tests, reached
// through the port-I/O model: the 16-bit and 32-bit access modes (the chip starts in the
// first; a 32-bit write to the data port selects the second, where narrow accesses do
// nothing and the address PROM answers byte reads with 0xff), the reset registers, the
// CSRs and BCRs behind the address port (CSR0's start, stop, init and acknowledge bits,
// the interrupt flag from the unmasked causes, suspend in CSR5), PHYs behind BCR33/34, and
// the initialization block and both descriptor rings read and written through the bus
// addresses of dma_model.h in the descriptor style BCR20 selects.
//
// The rings move only when a test says so: transmit() sends the packets the driver handed
// over, receive() stores a frame into the next buffers.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include "dev/nic/if_pcnreg.h"

namespace pcntest {

struct pcn_sent {                          // one frame the chip sent
    std::vector<uint8_t> bytes;
    int first, descs;                      // its descriptors
    bool interrupt;                        // one of them asked for a completion interrupt
};

struct tx_result {                         // how the chip finishes the frames it sends
    uint32_t status = 0;                   // status-word bits (underrun, buffer, collisions)
    uint32_t retries = 0;                  // LE_T1_ONE or LE_T1_MORE in the control word
};

struct rx_options {
    uint32_t errors = 0;                   // receive control-word error bits (ERR added)
    int lie_mcnt = -1;                     // a byte count written instead of the true one
    bool spill = false;                    // spread over two buffers
};

struct pcn_model {
    static constexpr uint16_t base = 0x7400;
    static constexpr uint32_t span = 0x20;

    uint32_t chip_id = 0x02621003;         // what CSR88 answers: an Am79c970A
    uint8_t prom[16] = {};                 // the station address first
    bool dwio = false;                     // 32-bit accesses selected
    int resets = 0;
    int narrow_in_dwio = 0;                // narrow accesses made in 32-bit mode
    bool never_inits = false;              // the initialization block is never taken
    bool never_suspends = false;
    bool ok_interrupts_unless_disabled = false;   // a good frame interrupts unless CSR5 0x8000
    uint32_t csr0_stuck = 0;               // bits every CSR0 read adds
    uint32_t rap = 0;
    uint32_t csr[128] = {};
    uint32_t bcr[64] = {};
    std::vector<std::pair<uint32_t, uint32_t>> csr_writes;   // (register, value), in order
    // PHYs behind BCR33/34 (MII chips).
    miitest::mii_bus_model* phys = nullptr;
    int mii_frames = 0;                    // BCR34 accesses
    // What the last init took.
    std::vector<pcn_init_block> inits;
    int tdmd = 0;                          // transmit demands
    std::vector<pcn_sent> sent;
    int missed = 0;                        // frames with no buffer owned

    pcn_model();
    void attach();                         // claims the port range
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);

    // Sends the frames the driver handed over, up to n (all when n < 0).
    int transmit(const tx_result& r = {}, int n = -1);
    bool receive(const std::vector<uint8_t>& frame, const rx_options& o = {});

    pcn_desc* tx_desc(int i) const;
    pcn_desc* rx_desc(int i) const;
    uint32_t& status_of(pcn_desc* d) const { return d->d_word[style() == 3 ? 0 : 2]; }
    uint32_t& addr_of(pcn_desc* d) const { return d->d_word[style() == 3 ? 2 : 0]; }
    int style() const { return static_cast<int>(bcr[LE_BCR20] & 0xff); }
    uint32_t csr0() const;
    bool suspended() const { return (csr[LE_CSR5] & LE_C5_SPND) != 0; }
    int tx_at = 0, rx_at = 0;              // the chip's places in the rings

private:
    void reset();
    void csr0_write(uint32_t v);
    uint32_t csr_read(uint32_t r);
    void csr_write(uint32_t r, uint32_t v);
    uint32_t bcr_read(uint32_t r);
    void bcr_write(uint32_t r, uint32_t v);
    int tx_size() const;
    int rx_size() const;
};

}  // namespace pcntest
