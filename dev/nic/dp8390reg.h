// The National Semiconductor DP8390 Ethernet controller's registers, as this driver and
// its clones (RealTek 8019/8029, the WD/SMC interface chips, the 3C503's controller) use
// them: register numbers of page 0 (write and read sides) and page 1, the command,
// interrupt, receive, transmit and data configuration bits, and the 4-byte header the chip
// writes in front of every received frame.
//
// Registers are 8 bits wide; the chip sees only the low 4 bits of a register number, the
// page being chosen by the command register.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

constexpr int ED_PAGE_SIZE = 256;          // buffer memory pages
constexpr int ED_TXBUF_SIZE = 6;           // pages per transmit buffer (1536 bytes)
constexpr int ED_NREGS = 16;

// Page 0 (write side / read side), and page 1.
enum : uint32_t {
    ED_P0_CR = 0x0,                        // command, on every page
    ED_P0_PSTART = 0x1,                    // receive ring's first page (write)
    ED_P0_PSTOP = 0x2,                     // page after the ring's last (write)
    ED_P0_BNRY = 0x3,                      // boundary: the page before the next unread frame
    ED_P0_TPSR = 0x4,                      // transmit page start (write)
    ED_P0_TSR = 0x4,                       // transmit status (read)
    ED_P0_TBCR0 = 0x5,                     // transmit byte count (write)
    ED_P0_NCR = 0x5,                       // collision count, bits 0-3 (read)
    ED_P0_TBCR1 = 0x6,
    ED_P0_ISR = 0x7,                       // interrupt status; writing 1 clears a bit
    ED_P0_RSAR0 = 0x8,                     // remote DMA start address (write)
    ED_P0_CRDA0 = 0x8,                     // current remote DMA address (read)
    ED_P0_RSAR1 = 0x9,
    ED_P0_CRDA1 = 0x9,
    ED_P0_RBCR0 = 0xa,                     // remote DMA byte count (write)
    ED_P0_RBCR1 = 0xb,
    ED_P0_RCR = 0xc,                       // receive configuration (write)
    ED_P0_TCR = 0xd,                       // transmit configuration (write)
    ED_P0_CNTR0 = 0xd,                     // frame alignment error counter (read)
    ED_P0_DCR = 0xe,                       // data configuration (write)
    ED_P0_CNTR1 = 0xe,                     // CRC error counter (read)
    ED_P0_IMR = 0xf,                       // interrupt mask (write)
    ED_P0_CNTR2 = 0xf,                     // missed frame counter (read)

    ED_P1_PAR0 = 0x1,                      // station address, 6 registers
    ED_P1_CURR = 0x7,                      // current receive page: where the chip writes next
    ED_P1_MAR0 = 0x8,                      // multicast filter, 8 registers

    ED_P2_DCR = 0xe,                       // data configuration read back (page 2)
};

// Command register.
enum : uint8_t {
    ED_CR_STP = 0x01,                      // stop
    ED_CR_STA = 0x02,                      // start
    ED_CR_TXP = 0x04,                      // transmit the packet at TPSR
    ED_CR_RD0 = 0x08,                      // remote read
    ED_CR_RD1 = 0x10,                      // remote write
    ED_CR_RD2 = 0x20,                      // abort or complete remote DMA
    ED_CR_PAGE_0 = 0x00,
    ED_CR_PAGE_1 = 0x40,
    ED_CR_PAGE_2 = 0x80,
    ED_CR_PAGE_3 = 0xc0,                   // the RealTek chips' configuration page
};

// Interrupt status and mask registers.
enum : uint8_t {
    ED_ISR_PRX = 0x01,                     // packet received
    ED_ISR_PTX = 0x02,                     // packet transmitted
    ED_ISR_RXE = 0x04,                     // receive error
    ED_ISR_TXE = 0x08,                     // transmit error
    ED_ISR_OVW = 0x10,                     // receive ring overwrite
    ED_ISR_CNT = 0x20,                     // a tally counter's top bit set
    ED_ISR_RDC = 0x40,                     // remote DMA complete
    ED_ISR_RST = 0x80,                     // the chip is stopped (reset status)
};
// The causes the driver takes interrupts for; counter overflow and remote DMA complete stay
// masked.
constexpr uint8_t ED_IMR_ALL = ED_ISR_PRX | ED_ISR_PTX | ED_ISR_RXE | ED_ISR_TXE | ED_ISR_OVW;

// Receive configuration.
enum : uint8_t {
    ED_RCR_SEP = 0x01,                     // save errored frames
    ED_RCR_AR = 0x02,                      // accept runts
    ED_RCR_AB = 0x04,                      // accept broadcast
    ED_RCR_AM = 0x08,                      // accept multicast through the filter
    ED_RCR_PRO = 0x10,                     // promiscuous
    ED_RCR_MON = 0x20,                     // monitor: check frames, store none
};

// Transmit configuration and status.
constexpr uint8_t ED_TCR_LB0 = 0x02;       // internal loopback
constexpr uint8_t ED_TSR_ABT = 0x08;       // aborted after excessive collisions

// Data configuration.
enum : uint8_t {
    ED_DCR_WTS = 0x01,                     // 16-bit (word) transfers
    ED_DCR_LS = 0x08,                      // loopback select off: normal operation
    ED_DCR_FT1 = 0x40,                     // FIFO threshold
};

// What the chip writes at the start of a received frame's first page.
struct dp8390_ring {                       // 4 bytes, hardware format
    uint8_t rsr;                           // receive status
    uint8_t next_packet;                   // page where the following frame begins
    uint16_t count;                        // bytes of header and frame, little-endian
};
static_assert(size_is<dp8390_ring, 4>() && offsetof(dp8390_ring, count) == 2);
