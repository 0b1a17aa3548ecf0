// The 3Com 3C503's gate array: its registers at port + 0x400, their bits, and the I/O bases
// and memory addresses its jumper registers select.
#pragma once

#include <cstdint>

enum : uint32_t {
    ELINK2_NIC_NPORTS = 16,                // the DP8390 registers at the board's port
    ELINK2_ASIC_OFFSET = 0x400,            // the gate array
    ELINK2_ASIC_NPORTS = 16,
    ELINK2_WINDOW_SIZE = 8192,             // the shared-memory window

    ELINK2_PSTR = 0x0,                     // receive page start
    ELINK2_PSPR = 0x1,                     // receive page stop
    ELINK2_BCFR = 0x3,                     // base configuration: one bit, the I/O base
    ELINK2_PCFR = 0x4,                     // PROM/memory configuration: one bit, the memory
    ELINK2_GACFR = 0x5,                    // gate array configuration
    ELINK2_CR = 0x6,                       // control
    ELINK2_IDCFR = 0x8,                    // interrupt selection
    ELINK2_VPTR2 = 0xb,                    // vector pointer
    ELINK2_VPTR1 = 0xc,
    ELINK2_VPTR0 = 0xd,
};

constexpr uint8_t ELINK2_GACFR_BANK1 = 0x09;   // RAM selected, bank 1 (the receive ring)
constexpr uint8_t ELINK2_GACFR_BANK0 = 0x08;   // RAM selected, bank 0 (16-bit boards' transmit buffers)
constexpr uint8_t ELINK2_CR_RST = 0x01;
constexpr uint8_t ELINK2_CR_XSEL = 0x02;       // internal transceiver: 10BASE2
constexpr uint8_t ELINK2_CR_EALO = 0x04;       // station-address PROM in NIC registers 0-5
constexpr uint8_t ELINK2_IDCFR_IRQ2 = 0x10;    // IRQ 9 (line 2 on the bus)
constexpr uint8_t ELINK2_IDCFR_IRQ3 = 0x20;
constexpr uint8_t ELINK2_IDCFR_IRQ4 = 0x40;
constexpr uint8_t ELINK2_IDCFR_IRQ5 = 0x80;

// By BCFR bit 0-7, and PCFR bit 4-7 (bits 0-3 select no memory).
constexpr int ec_iobase[8] = {0x2e0, 0x2a0, 0x280, 0x250, 0x350, 0x330, 0x310, 0x300};
constexpr int ec_membase[8] = {-1, -1, -1, -1, 0xc8000, 0xcc000, 0xd8000, 0xdc000};
