// A register model of an AMD LANCE (Am7990 up to the PCnet-PCI) for the le driver's hosted
// tests, reached through the port-I/O model: the register address and data ports at the
// board's offsets, CSR0-3 (CSR0's stop, init, start, demand and acknowledge bits, the
// interrupt and error summaries from the causes), the BCRs behind their data port on the
// PCI chip (BCR20 choosing the 32-bit formats), the station address PROM at the board's
// offsets and stride, and the init block and both descriptor rings in either format, read
// and written through a chip-address-to-host translation: host memory by DMA, or the
// board's own memory.
//
// The rings move only when a test says so: transmit() sends what the driver handed over,
// receive() stores a frame into the next buffers. The chip can be told to misbehave: never
// finish its init, read all ones, raise any cause, drop its receiver or transmitter, finish
// frames with any error, report any count, spread a frame over two buffers.
#pragma once

#include "tests/host/support/hosted.h"

#include "dev/nic/lancereg.h"

namespace lancetest {

struct lance_sent {                        // one frame the chip sent
    std::vector<uint8_t> bytes;
    int desc;                              // its first descriptor
};

struct tx_outcome {                        // how the chip finishes the frames it sends
    uint8_t flags = 0;                     // LE_TFLAG_ONE or LE_TFLAG_MORE
    uint8_t errors = 0;                    // LE_TERR_*: the error flag is set with any
    bool keep_on = false;                  // the transmitter stays on after a buffer error or
                                           // an underflow (it goes off, as the Am7990's does)
};

struct rx_options {
    uint8_t errors = 0;                    // LE_RFLAG_*: the error flag is set with any
    bool no_end = false;                   // the end-of-packet flag left clear
    int count = -1;                        // a byte count written instead of the true one
    bool chained = false;                  // spread over two buffers
};

struct lance_init_rec {                    // an init block as the chip took it
    uint16_t mode;
    uint8_t padr[6];
    uint16_t ladrf[4];
    uint32_t rdra, tdra;
    int rlen, tlen;                        // ring lengths
};

struct lance_model {
    // How the board wires the chip: port offsets from `base`.
    uint16_t base = 0;
    uint32_t span = 0;
    uint32_t rap_off = 0x12, rdp_off = 0x10;
    int bdp_off = -1;                      // the BCR data port; -1: none
    uint32_t prom_off = 0;
    int prom_stride = 1, prom_len = 16;
    uint8_t prom[16] = {};
    // Descriptor formats: 16-byte ones and the 32-bit init block when `wide`; BCR20 sets it
    // on a chip with BCRs.
    bool wide = false;
    uint32_t addr_mask = 0x00ffffff;       // the address lines the chip drives
    std::function<uint8_t*(uint32_t)> mem; // chip address -> host bytes

    uint16_t csr[128] = {};
    uint16_t bcr[32] = {};
    uint16_t rap = 0;

    // Misbehaviour.
    bool never_inits = false;              // the init block is never taken
    bool all_ones = false;                 // every register reads 0xffff

    // What the driver did.
    std::vector<std::pair<uint16_t, uint16_t>> csr_writes, bcr_writes;   // (register, value)
    std::vector<lance_init_rec> inits;
    int tdmd = 0;                          // transmit demands
    std::vector<lance_sent> sent;
    int missed = 0;                        // frames with no buffer owned
    int tx_at = 0, rx_at = 0;              // the chip's places in the rings

    lance_model();
    void attach();                         // claims [base, base + span)
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);

    // Sends the frames the driver handed over, up to n (all when n < 0): their number.
    int transmit(const tx_outcome& o = {}, int n = -1);
    bool receive(const std::vector<uint8_t>& frame, const rx_options& o = {});
    void raise(uint16_t causes) { csr[LE_CSR0] = static_cast<uint16_t>(csr[LE_CSR0] | causes); }
    void turn_off(uint16_t bits) { csr[LE_CSR0] = static_cast<uint16_t>(csr[LE_CSR0] & ~bits); }
    uint16_t csr0() const;
    bool running() const { return (csr[LE_CSR0] & (LE_C0_STRT | LE_C0_STOP)) == LE_C0_STRT; }

    // The rings as the chip last took them.
    const lance_init_rec& init() const { return inits.back(); }
    uint8_t* rxd(int i) const;
    uint8_t* txd(int i) const;
    uint8_t flags_of(const uint8_t* d) const { return wide ? d[7] : d[3]; }
    uint32_t addr_of(const uint8_t* d) const;
    uint16_t length_field_of(const uint8_t* d) const { return static_cast<uint16_t>(d[4] | d[5] << 8); }

private:
    void csr0_write(uint16_t v);
    void take_init();
    void set_flags(uint8_t* d, uint8_t f) const { (wide ? d[7] : d[3]) = f; }
    void set_count(uint8_t* d, uint32_t n) const;
    void set_tx_errors(uint8_t* d, uint8_t e) const { (wide ? d[11] : d[7]) = e; }
    uint32_t buffer_len(const uint8_t* d) const;
};

}  // namespace lancetest
