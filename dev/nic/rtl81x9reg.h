// The RealTek RTL8129 and RTL8139 10/100 Ethernet chips: register offsets and bits, the
// three-wire serial EEPROM's commands, the RTL8129's bit-banged management register and the
// receive ring's frame header.
//
// The chips have no descriptors: frames are written back to back into one 64 KB ring in
// host memory, each behind a 32-bit header, and four transmit slots each take one buffer by
// a start-address register and a status register whose write starts the transmission.
#pragma once

#include <cstdint>

#include "net/if_ether.h"

// ---- Registers (offsets in bytes; width in the comment).
enum : uint32_t {
    RTK_IDR0 = 0x00,                       // 8: station address, bytes 0-5
    RTK_MAR0 = 0x08,                       // 32: multicast hash bits 0-31
    RTK_MAR4 = 0x0c,                       // 32: bits 32-63
    RTK_TXSTAT0 = 0x10,                    // 32: transmit status of slot i at + 4 i
    RTK_TXADDR0 = 0x20,                    // 32: transmit start address of slot i at + 4 i
    RTK_RXADDR = 0x30,                     // 32: receive ring start address
    RTK_COMMAND = 0x37,                    // 8
    RTK_CURRXADDR = 0x38,                  // 16: read address in the ring (driver's position - 16)
    RTK_CURRXBUF = 0x3a,                   // 16: where the chip writes next
    RTK_IMR = 0x3c,                        // 16: interrupt mask
    RTK_ISR = 0x3e,                        // 16: interrupt status, written back to acknowledge
    RTK_TXCFG = 0x40,                      // 32
    RTK_RXCFG = 0x44,                      // 32
    RTK_MISSEDPKT = 0x4c,                  // 32: missed frames, cleared by a write
    RTK_EECMD = 0x50,                      // 8: EEPROM control
    RTK_CFG1 = 0x52,                       // 8
    RTK_MII = 0x5a,                        // 8: RTL8129 management pins
    RTK_BMCR = 0x62,                       // 16: RTL8139 internal PHY registers
    RTK_BMSR = 0x64,
    RTK_ANAR = 0x66,
    RTK_LPAR = 0x68,
    RTK_ANER = 0x6a,
};
constexpr uint32_t RTK_TXSTAT(int i) { return RTK_TXSTAT0 + 4u * static_cast<uint32_t>(i); }
constexpr uint32_t RTK_TXADDR(int i) { return RTK_TXADDR0 + 4u * static_cast<uint32_t>(i); }

// Transmit status of a slot.
enum : uint32_t {
    RTK_TXSTAT_LENMASK = 0x00001fff,       // bits 0-12: bytes to send
    RTK_TXSTAT_THRESH_SHIFT = 16,          // bits 16-21: early transmit threshold, 32-byte units
    RTK_TXSTAT_THRESH_MASK = 0x3f,
    RTK_TXSTAT_TX_UNDERRUN = 0x00004000,
    RTK_TXSTAT_TX_OK = 0x00008000,
    RTK_TXSTAT_COLLCNT = 0x0f000000,       // bits 24-27
    RTK_TXSTAT_COLLCNT_SHIFT = 24,
    RTK_TXSTAT_OUTOFWIN = 0x20000000,      // aborted: collision out of window
    RTK_TXSTAT_TXABRT = 0x40000000,        // aborted: too many collisions
};

// Command register.
enum : uint8_t {
    RTK_CMD_EMPTY_RXBUF = 0x01,            // read: the ring holds nothing unread
    RTK_CMD_TX_ENB = 0x04,
    RTK_CMD_RX_ENB = 0x08,
    RTK_CMD_RESET = 0x10,                  // cleared by the chip when the reset is done
};

// Interrupt status and mask.
enum : uint16_t {
    RTK_ISR_RX_OK = 0x0001,
    RTK_ISR_RX_ERR = 0x0002,
    RTK_ISR_TX_OK = 0x0004,
    RTK_ISR_TX_ERR = 0x0008,
    RTK_ISR_RX_OVERRUN = 0x0010,
    RTK_ISR_PKT_UNDERRUN = 0x0020,
    RTK_ISR_FIFO_OFLOW = 0x0040,
    RTK_ISR_TIMEOUT_EXPIRED = 0x4000,
    RTK_ISR_SYSTEM_ERR = 0x8000,
    RTK_INTRS = 0xc07f,                    // every cause the driver serves
};

constexpr uint32_t RTK_TXCFG_CONFIG = 0x03000400;   // maximum DMA burst, normal inter-frame gap

// Receive configuration: 64 KB + 16 ring without wrap, thresholds, plus the filter bits.
enum : uint32_t {
    RTK_RXCFG_CONFIG = 0x9c00,
    RTK_RXCFG_RX_ALLPHYS = 0x01,           // every station address (promiscuous)
    RTK_RXCFG_RX_INDIV = 0x02,             // our own address
    RTK_RXCFG_RX_MULTI = 0x04,             // multicast frames through the hash
    RTK_RXCFG_RX_BROAD = 0x08,
};

// EEPROM control pins.
enum : uint8_t {
    RTK_EE_DATAOUT = 0x01,                 // data from the EEPROM
    RTK_EE_DATAIN = 0x02,                  // data to the EEPROM
    RTK_EE_CLK = 0x04,
    RTK_EE_SEL = 0x08,                     // chip select
    RTK_EEMODE_PROGRAM = 0x80,             // the pins are the driver's
};
constexpr uint32_t RTK_EECMD_READ = 6;     // a zero, the start bit, then the read opcode 10
enum : int { RTK_EEADDR_LEN0 = 6, RTK_EEADDR_LEN1 = 8 };   // address bits of a 93C46, a 93C56
constexpr int RTK_EE_ID = 0;               // word 0 holds this on an 8-bit-address EEPROM
constexpr uint16_t RTK_EE_SIGNATURE = 0x8129;
constexpr int RTK_EE_EADDR = 7;            // words 7-9: the station address, low byte first

// RTL8129 management pins.
enum : uint8_t {
    RTK_MII_CLK = 0x01,
    RTK_MII_DATAIN = 0x02,                 // from the PHY
    RTK_MII_DATAOUT = 0x04,                // to the PHY
    RTK_MII_DIR = 0x80,                    // the chip drives the data line
};
constexpr int RTK_PHYADDR = 7;             // the RTL8139's internal PHY answers here only

constexpr uint8_t RTK_CFG1_DEFAULT = 0x60;
constexpr uint16_t RTK_IMR_RUNNING = RTK_INTRS;
// While a transmit slot is free a good completion needs no interrupt: the next start
// takes it back. The mask a running chip has then.
constexpr uint16_t RTK_IMR_SLOTS_FREE = RTK_INTRS & ~RTK_ISR_TX_OK;

// ---- The receive ring.
constexpr uint32_t RTK_RXBUFLEN = 65536;   // the chip wraps here
constexpr uint32_t RTK_RXBUF_ALLOC = RTK_RXBUFLEN + 16;
constexpr uint32_t RTK_RXBUF_MASK = RTK_RXBUFLEN - 1;
constexpr uint32_t RTK_RXHDR_LEN = 4;      // bits 0-15 status, 16-31 length with the CRC
constexpr uint16_t RTK_RXSTAT_RXOK = 0x0001;
constexpr uint16_t RTK_RXSTAT_UNFINISHED = 0xfff0;  // the length while the chip still writes
constexpr uint16_t RTK_CURRXADDR_BIAS = 16;         // the read-address register lags by this
constexpr int RTK_RXLEN_MIN = 18;          // an Ethernet header and a CRC
constexpr int RTK_RXLEN_MAX = 1518;

// ---- Transmission.
constexpr int RTK_TX_LIST_CNT = 4;
constexpr int RTK_MIN_FRAMELEN = ETHER_MIN_FRAMELEN;       // shorter frames go out padded with zeros
constexpr int RTK_TXTH_DEFAULT = 8;        // early-transmit threshold: 256 bytes
constexpr int RTK_TXTH_MAX = 48;           // 1536 bytes
constexpr int RTK_TXTH_STEP = 2;
