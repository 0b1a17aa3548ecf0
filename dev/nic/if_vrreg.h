// The VIA Rhine family (VT3043, VT6102, VT86C100A): the register window the vr driver uses
// and the 16-byte descriptors of its two 64-entry rings (little-endian words).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "net/if_ether.h"

// ---- Registers (byte offsets).
enum : uint32_t {
    VR_PAR0 = 0x00,                        // station address, bytes 0-5
    VR_RXCFG = 0x06,                       // 8 bits
    VR_TXCFG = 0x07,                       // 8 bits
    VR_COMMAND = 0x08,                     // 16 bits
    VR_ISR = 0x0c,                         // 16 bits, write 1 to clear
    VR_IMR = 0x0e,                         // 16 bits
    VR_MAR0 = 0x10,                        // multicast hash bits 0-31
    VR_MAR1 = 0x14,                        // bits 32-63
    VR_RXADDR = 0x18,                      // bus address of the next receive descriptor
    VR_TXADDR = 0x1c,                      // of the next transmit descriptor
    VR_MIICMD = 0x70,                      // 8 bits: the bit-banged management port
    VR_EECSR = 0x74,                       // 8 bits
};

// Receive configuration.
enum : uint8_t {
    VR_RXCFG_RX_MULTI = 0x04,
    VR_RXCFG_RX_BROAD = 0x08,
    VR_RXCFG_RX_PROMISC = 0x10,
    VR_RXCFG_THRESH = 0xe0,                // bits 5-7; all ones: store and forward
};
constexpr uint8_t VR_TXCFG_THRESH = 0xe0;

// Command.
enum : uint16_t {
    VR_CMD_START = 0x0002,
    VR_CMD_STOP = 0x0004,
    VR_CMD_RX_ON = 0x0008,
    VR_CMD_TX_ON = 0x0010,
    VR_CMD_TX_GO = 0x0020,                 // transmit demand
    VR_CMD_RX_GO = 0x0040,                 // receive demand
    VR_CMD_FDX = 0x0400,
    VR_CMD_RESET = 0x8000,                 // clears itself when done
    VR_CMD_RUN = 0x085a,                   // what starts the chip
};

// Interrupt status and mask.
enum : uint16_t {
    VR_ISR_RX_OK = 0x0001,
    VR_ISR_TX_OK = 0x0002,
    VR_ISR_RX_ERR = 0x0004,
    VR_ISR_TX_ABRT = 0x0008,
    VR_ISR_TX_UNDERRUN = 0x0010,
    VR_ISR_RX_NOBUF = 0x0020,
    VR_ISR_BUSERR = 0x0040,
    VR_ISR_RX_OFLOW = 0x0400,
    VR_ISR_RX_DROPPED = 0x0800,
};
constexpr uint16_t VR_INTRS = 0x087f;      // the causes served, and the mask while running
constexpr uint16_t VR_ISR_RX_RESTART = VR_ISR_RX_ERR | VR_ISR_RX_NOBUF | VR_ISR_RX_OFLOW | VR_ISR_RX_DROPPED;
static_assert(VR_ISR_RX_RESTART == 0x0c24);

// The management port.
enum : uint8_t {
    VR_MIICMD_CLK = 0x01,
    VR_MIICMD_DATAIN = 0x02,
    VR_MIICMD_DATAOUT = 0x04,
    VR_MIICMD_DIR = 0x08,                  // the host drives the data line
    VR_MIICMD_DIRECTPGM = 0x10,
};
constexpr uint8_t VR_EECSR_LOAD = 0x20;    // reload the station address from the EEPROM

// ---- Descriptors: {status, control, buffer address, next descriptor}.
struct vr_desc {
    uint32_t vr_status;
    uint32_t vr_ctl;
    uint32_t vr_data;
    uint32_t vr_next;
};
static_assert(size_is<vr_desc, 16>());

constexpr uint32_t VR_OWN = 0x80000000u;   // both rings: the chip's

// Transmit status and control.
enum : uint32_t {
    VR_TXSTAT_COLLISION = 0x00000001,      // each counts one collision
    VR_TXSTAT_ABT_COLL = 0x00000200,
    VR_TXSTAT_COLLCNT = 0x00000078,        // bits 3-6
    VR_TXSTAT_ERR = 0x00008000,
    VR_TXCTL_BUFLEN = 0x000007ff,          // bits 0-10
    VR_TXCTL_FIXED = 0x00608000,           // first and last fragment, and the fixed bit
    VR_TXCTL_FINT = 0x00800000,            // interrupt when sent
};
constexpr uint32_t vr_txstat_collcnt(uint32_t s) { return (s & VR_TXSTAT_COLLCNT) >> 3; }

// Receive status.
enum : uint32_t {
    VR_RXSTAT_ERR = 0x00000001,
    VR_RXSTAT_CAUSE = 0x000000fe,          // bits 1-7, one cause each
    VR_RXSTAT_ARMED = 0x80000300,          // what a descriptor handed to the chip holds
    VR_RXCTL_ARMED = 0x008087ff,           // buffer length 2047 and the fixed bits
};
constexpr uint32_t vr_rxbytes(uint32_t s) { return (s >> 16) & 0x7ff; }   // bits 16-26, CRC included

constexpr int VR_NTXDESC = 64;
constexpr int VR_NRXDESC = 64;
constexpr uint32_t VR_RXBUF_LEN = VR_RXCTL_ARMED & 0x7ff;   // what the chip may write
constexpr int VR_MIN_FRAMELEN = ETHER_MIN_FRAMELEN;        // shorter frames go out padded with zeros
