// The AMD PCnet-PCI family (Am79c970 to Am79c975) in 32-bit mode: the I/O window, the
// control and status registers (CSRs) and bus configuration registers (BCRs) the pcn driver
// uses, the initialization block and the 16-byte transmit and receive descriptors
// (little-endian words).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "dev/nic/am79900reg.h"
#include "dev/nic/lancereg.h"

// ---- The I/O window once the chip is in 32-bit mode (offsets in bytes).
enum : uint32_t {
    PCN32_APROM = 0x00,                    // station address PROM
    PCN32_RDP = 0x10,                      // register data port: the selected CSR
    PCN32_RAP = 0x14,                      // register address port
    PCN32_RESET = 0x18,                    // reading it resets the chip
    PCN32_BDP = 0x1c,                      // bus configuration data port: the selected BCR
    PCN16_RESET = 0x14,                    // the reset register in 16-bit mode
};

// ---- Control and status registers beyond the family's four (lancereg.h).
enum : uint32_t { LE_CSR4 = 4, LE_CSR5 = 5, LE_CSR7 = 7, LE_CSR15 = 15, LE_CSR80 = 80, LE_CSR88 = 88 };

constexpr uint32_t LE_C3_DEFAULT = 0x1140;   // missed-frame and init-done interrupts masked,
                                             // transmitter kept on after an underrun
constexpr uint32_t LE_C4_DEFAULT = 0x4914;
// Completion interrupts on marked descriptors only (0x4000), with the system interrupt
// enabled (0x0400). 0x8000 turns off the interrupt for every frame sent well: chips that
// honour the marks ignore it, but some PCnet-compatible chips raise a transmit interrupt
// for each good frame unless it is set, one interrupt per frame instead of per eighth.
constexpr uint32_t LE_C5_DEFAULT = 0xc400;
constexpr uint32_t LE_C5_SPND = 0x0001;      // suspend
constexpr uint32_t LE_C7_DEFAULT = 0x8000;

// CSR15: bits 7-8 select the port of the built-in 10 Mb/s interfaces.
constexpr uint32_t LE_C15_PORTSEL_SHIFT = 7;
constexpr uint32_t LE_C15_PORTSEL_MASK = 0x3u << LE_C15_PORTSEL_SHIFT;
enum : uint32_t { PORTSEL_AUI = 0, PORTSEL_10T = 1 };

// CSR80: FIFO watermarks.
constexpr uint32_t LE_C80_RCVFW_SHIFT = 12, LE_C80_XMTSP_SHIFT = 10, LE_C80_XMTFW_SHIFT = 8;
constexpr int LE_C80_RCVFW_MAX = 2, LE_C80_XMTSP_MAX = 3, LE_C80_XMTFW_MAX = 2;
constexpr uint32_t le_c80(int rcvfw, int xmtsp, int xmtfw) {
    return uint32_t(rcvfw) << LE_C80_RCVFW_SHIFT | uint32_t(xmtsp) << LE_C80_XMTSP_SHIFT |
           uint32_t(xmtfw) << LE_C80_XMTFW_SHIFT;
}
static_assert(le_c80(1, 1, 0) == 0x1400);

// CSR88: the chip ID. Part number in bits 12-27, version in bits 28-30.
constexpr uint32_t chipid_partid(uint32_t x) { return (x >> 12) & 0xffff; }
constexpr uint32_t chipid_ver(uint32_t x) { return (x >> 28) & 0x7; }
static_assert(chipid_partid(0x02621003) == 0x2621 && chipid_ver(0x02621003) == 0);

// Part numbers.
enum : int {
    PARTID_Am79c970 = 0x0242,
    PARTID_Am79c970A = 0x2621,
    PARTID_Am79c971 = 0x2623,
    PARTID_Am79c972 = 0x2624,
    PARTID_Am79c973 = 0x2625,
    PARTID_Am79c975 = 0x2627,
};

// ---- Bus configuration registers.
enum : uint32_t { LE_BCR18 = 18, LE_BCR25 = 25, LE_BCR32 = 32, LE_BCR33 = 33, LE_BCR34 = 34 };
constexpr uint32_t LE_B18_BURST = 0x0060;  // burst reads and writes
constexpr uint32_t LE_B18_MEMCMD = 0x0800; // memory read multiple
constexpr uint32_t LE_B32_DANAS = 0x0080;  // the MII's autonegotiation left to the PHY driver
constexpr uint32_t LE_B33_PHYAD_SHIFT = 5;

// ---- Rings and the initialization block.
constexpr int PCN_NTXDESC = 512, PCN_NTXDESC_L2 = 9;
constexpr int PCN_NRXDESC = 128, PCN_NRXDESC_L2 = 7;
constexpr int PCN_TXQUEUELEN = 128;
constexpr int PCN_NTXSEGS = 16;

// Mode word.
enum : uint32_t {
    LE_MODE_DRCVBC = 0x4000,               // no broadcast frames
    LE_MODE_PORTSEL_MII = 0x0180,          // the MII port
};
constexpr uint32_t le_init_mode(uint32_t mode) { return am79900_mode(mode, PCN_NRXDESC_L2, PCN_NTXDESC_L2); }

// At 0x2800 of the control data: the Am79900's 28-byte block.
using pcn_init_block = am79900_initblock;

// Descriptors: four words. Style 3 keeps the status word in word 0 and the buffer address in
// word 2; style 2 the other way round. Word 1 is the control word in both.
struct pcn_desc {
    uint32_t d_word[4];
};
static_assert(size_is<pcn_desc, 16>());

// Control words of either ring.
enum : uint32_t {
    LE_D1_OWN = 0x80000000,                // the chip owns the descriptor
    LE_D1_ERR = 0x40000000,
    LE_D1_STP = 0x02000000,                // start of packet
    LE_D1_ENP = 0x01000000,                // end of packet
    LE_D1_ONES = 0x0000f000,
    LE_D1_BCNT_MASK = 0x00000fff,          // two's complement of the buffer length
};
// Transmit control word.
enum : uint32_t {
    LE_T1_LTINT = 0x10000000,              // written: interrupt when done; read: more than one retry
    LE_T1_MORE = 0x10000000,
    LE_T1_ONE = 0x08000000,                // one retry
};
// Transmit status word.
enum : uint32_t {
    LE_T2_BUFF = 0x80000000,
    LE_T2_UFLO = 0x40000000,               // underrun
    LE_T2_LCOL = 0x10000000,               // late collision
    LE_T2_RTRY = 0x04000000,               // retries exhausted
};
// Receive control word.
enum : uint32_t {
    LE_R1_FRAM = 0x20000000,
    LE_R1_OFLO = 0x10000000,
    LE_R1_CRC = 0x08000000,
    LE_R1_BUFF = 0x04000000,
};
// Receive status word: bits 0-11 the frame's bytes with its CRC.
constexpr uint32_t LE_R2_MCNT_MASK = 0x00000fff;

constexpr int PCN_RXBUF_OFFSET = 2;        // the IP header 4-byte aligned
constexpr uint32_t PCN_RXBUF_LEN = 2046;   // what the chip is told each buffer holds
constexpr uint32_t PCN_RXDESC_ARMED = LE_D1_OWN | LE_D1_ONES | 0x802;   // le_bcnt(2046)
static_assert(PCN_RXDESC_ARMED == 0x8000f802 && (PCN_RXDESC_ARMED & LE_D1_BCNT_MASK) == le_bcnt(PCN_RXBUF_LEN));
constexpr uint32_t PCN_RX_MIN_BYTES = 18;  // an Ethernet header and a CRC
