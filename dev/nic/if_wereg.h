// The WD/SMC 80x3 and 8216 boards' ASIC: its registers at ports 0-15 of the board (the
// DP8390-compatible interface chip follows at 16-31), their bits, the card IDs and the IRQ
// tables of the software-configurable boards.
#pragma once

#include <cstdint>

enum : uint32_t {
    WE_NPORTS = 32,
    WE_NIC_OFFSET = 16,                    // the interface chip's registers
    WE_NIC_NPORTS = 16,

    WE_MSR = 0x00,                         // memory select
    WE_ICR = 0x01,                         // interface configuration
    WE_IRR = 0x04,                         // interrupt request (boards other than 8216-class)
    WE790_HWR = 0x04,                      // 8216-class hardware support register
    WE_LAAR = 0x05,                        // LA address register
    WE790_ICR = 0x06,                      // 8216-class interrupt control
    WE_PROM = 0x08,                        // station address, 6 bytes; bytes 8-15 sum to 0xff
    WE790_RAR = 0x0b,                      // 8216-class RAM address (alternate bank)
    WE790_GCR = 0x0d,                      // 8216-class general control (alternate bank)
    WE_CARD_ID = 0x0e,
    WE_PROM_CKSUM = 0x0f,
};

constexpr uint8_t WE_MSR_RST = 0x80;       // board reset
constexpr uint8_t WE_MSR_MENB = 0x40;      // shared memory on
constexpr uint8_t WE_MSR_ADDR = 0x3f;      // shared-memory address bits 13-18

constexpr uint8_t WE_ICR_16BIT = 0x01;     // 16-bit operation possible (the board's slot)
constexpr uint8_t WE_ICR_IR2 = 0x04;       // IRQ table index, high half

constexpr uint8_t WE_IRR_IEN = 0x80;       // interrupt enable
constexpr uint8_t WE_IRR_IR_MASK = 0x60;   // IRQ table index, low half (bits 5-6)
constexpr uint8_t WE_IRR_OUT2 = 0x04;      // set: 10BASE2, clear: 10BASE5

constexpr uint8_t WE790_HWR_SWH = 0x80;    // registers 0x0b-0x0d switched to their alternate bank
constexpr uint8_t WE_LAAR_M16EN = 0x80;    // 16-bit memory access on
constexpr uint8_t WE_LAAR_L16EN = 0x40;    // part of the prototype on 16-bit boards
constexpr uint8_t WE_LAAR_ADDRHI = 0x1f;   // address bits 19-23
constexpr uint8_t WE790_ICR_EIL = 0x01;    // interrupt enable

constexpr uint8_t WE790_RAR_SZ_MASK = 0x30;
constexpr uint8_t WE790_RAR_SZ8 = 0x00, WE790_RAR_SZ16 = 0x10, WE790_RAR_SZ32 = 0x20, WE790_RAR_SZ64 = 0x30;
constexpr uint8_t WE790_GCR_GPOUT = 0x02;  // set: 10BASE2
constexpr uint8_t WE790_GCR_IR0 = 0x04, WE790_GCR_IR1 = 0x08, WE790_GCR_IR2 = 0x40;
constexpr uint8_t WE790_GCR_LIT = 0x01;    // written with every port change

// Card IDs.
enum : uint8_t {
    WE_TYPE_WD8003S = 0x02, WE_TYPE_WD8003E = 0x03, WE_TYPE_WD8013EBT = 0x05,
    WE_TYPE_WD8003W = 0x24, WE_TYPE_WD8003EB = 0x25, WE_TYPE_WD8013W = 0x26,
    WE_TYPE_WD8013EP = 0x27, WE_TYPE_WD8013WC = 0x28, WE_TYPE_WD8013EPC = 0x29,
    WE_TYPE_SMC8216T = 0x2a, WE_TYPE_SMC8216C = 0x2b, WE_TYPE_WD8013EBP = 0x2c,
};
constexpr uint8_t WE_SOFTCONFIG = 0x20;    // the IRQ and port are set by software

// IRQ tables: none is -1.
constexpr int we_790_irq[8] = {-1, 9, 3, 5, 7, 10, 11, 15};
constexpr int we_584_irq[8] = {9, 3, 5, 7, 10, 11, 15, 4};
