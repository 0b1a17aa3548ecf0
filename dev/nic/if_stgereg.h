// The Sundance/Tamarack TC9021 gigabit Ethernet chip: register offsets and bits, and the
// transmit and receive descriptor formats (64-bit little-endian fields).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- Registers (width in the comment).
enum : uint32_t {
    STGE_DMACTL = 0x00,                    // 32
    STGE_TFDLISTPTR_LO = 0x10,             // 32
    STGE_TFDLISTPTR_HI = 0x14,             // 32
    STGE_TX_DMAPOLL_PERIOD = 0x1a,         // 8
    STGE_RFDLISTPTR_LO = 0x1c,             // 32
    STGE_RFDLISTPTR_HI = 0x20,             // 32
    STGE_RX_DMAPOLL_PERIOD = 0x26,         // 8
    STGE_DEBUGCTRL = 0x2c,                 // 16
    STGE_ASICCTRL = 0x30,                  // 32
    STGE_FLOWOFF_THRESH = 0x3c,            // 16
    STGE_FLOWON_THRESH = 0x3e,             // 16
    // The unit is 32 bytes, so a value of 64 stands for 64 * 32 = 2048 bytes; a byte count must be
    // divided by 32 before it is written.
    STGE_TX_STARTTHRESH = 0x44,            // 16, 32-byte units
    // Since the read itself acknowledges, read it once per interrupt and keep the value; a second
    // read would no longer report the same bits.
    STGE_ISR_ACK = 0x5a,                   // 16: read acknowledges
    STGE_IMR = 0x5c,                       // 16
    STGE_ISR = 0x5e,                       // 16
    // Test the valid, underrun and collision bits on one value read, because a further read would
    // take the next entry.
    STGE_TX_STATUS = 0x60,                 // 32: each read takes one entry
    STGE_MACCTRL = 0x6c,                   // 32
    STGE_PHYCTRL = 0x76,                   // 8
    // The six address bytes fill three registers: n = 0, 1, 2 gives 0x78, 0x7a and 0x7c.
    STGE_STATION_ADDR0 = 0x78,             // 16 each, at + 2n
    STGE_MAX_FRAME = 0x84,                 // 16
    STGE_RX_MODE = 0x88,                   // 8
    STGE_HASHTABLE0 = 0x8c,                // 32
    STGE_HASHTABLE1 = 0x90,                // 32
    STGE_RMON_STATS_MASK = 0x98,           // 32
    STGE_STATS_MASK = 0x9c,                // 32
    STGE_RX_DMA_INTCTRL = 0x28,            // 32
};

enum : uint32_t {                          // DMA control
    STGE_DMACTL_TXPOLLNOW = 0x1000,
    STGE_DMACTL_DMA_HALTBUSY = 0x8000,
    STGE_DMACTL_RXEARLY_DISABLE = 0x300000,   // written at init with the shadow
    STGE_DMACTL_MWI_DISABLE = 0x40000,
};
constexpr uint32_t STGE_ASICCTRL_PHYSPEED1000 = 0x80;   // selects the wide reset
// The wide reset is the plain one with one more bit: 0xff0000 | 0x1000000 = 0x1ff0000.
constexpr uint32_t STGE_ASICCTRL_RESET = 0xff0000, STGE_ASICCTRL_RESET_WIDE = 0x1ff0000,
                   STGE_ASICCTRL_RESET_BUSY = 0x4000000;

enum : uint32_t {                          // transmit status
    STGE_TXSTATUS_VALID = 0x80, STGE_TXSTATUS_UNDERRUN = 0x10, STGE_TXSTATUS_EXCESSCOLLS = 0x08,
};

enum : uint16_t {                          // interrupt bits
    STGE_INT_HOSTERR = 0x0002, STGE_INT_TX_DONE = 0x0004, STGE_INT_STATS = 0x0080,
    STGE_INT_TX_DMADONE = 0x0200, STGE_INT_RX_DMADONE = 0x0400, STGE_INT_RFD_LISTEND = 0x0800,
};
constexpr uint16_t STGE_INTRS = STGE_INT_RFD_LISTEND | STGE_INT_RX_DMADONE | STGE_INT_TX_DMADONE | STGE_INT_STATS |
                                STGE_INT_TX_DONE | STGE_INT_HOSTERR;
// 0x800 + 0x400 + 0x200 + 0x80 + 0x04 + 0x02 = 0xe86. The check catches a source added to or
// dropped from the mask by accident.
static_assert(STGE_INTRS == 0xe86);
constexpr uint16_t STGE_ISR_INTLATCH = 0x1;

constexpr uint32_t STGE_MACCTRL_FULLDUPLEX = 0x20, STGE_MACCTRL_INIT = 0x9200000, STGE_MACCTRL_STOP = 0x12400000;
constexpr uint8_t STGE_PHYCTRL_MCLK = 0x01, STGE_PHYCTRL_MDATA = 0x02, STGE_PHYCTRL_MDIR = 0x04,
                  STGE_PHYCTRL_KEEP = 0x28;

enum : uint8_t {                           // receive mode
    STGE_RXMODE_UNICAST = 0x01, STGE_RXMODE_ALLMULTI = 0x02, STGE_RXMODE_BROADCAST = 0x04,
    STGE_RXMODE_PROMISC = 0x08, STGE_RXMODE_MULTIHASH = 0x10,
};

// ---- Descriptors.
constexpr int STGE_NTXFRAGS = 12;
// Two 8-byte words and 12 fragments: 16 + 12 * 8 = 112. The layout is shared with the chip, so
// fields may not be reordered or padded.
struct stge_tfd {                          // 112 bytes
    uint64_t tfd_next;
    uint64_t tfd_control;
    uint64_t tfd_frags[STGE_NTXFRAGS];     // bus address | length << 48
};
static_assert(size_is<stge_tfd, 112>());
struct stge_rfd {                          // 24 bytes
    uint64_t rfd_next;
    uint64_t rfd_status;
    uint64_t rfd_frag;
};
static_assert(size_is<stge_rfd, 24>());

// The length goes into bits 48 to 63: 1514 (0x5ea) becomes 0x05ea000000000000. A length above
// 65535 loses its high bits in the shift.
constexpr uint64_t STGE_FRAG_LEN(uint64_t len) { return len << 48; }
// The inverse of STGE_FRAG_LEN: the shift drops the 48 address bits below the length, so no mask
// is needed.
constexpr uint64_t STGE_FRAG_LEN_OF(uint64_t frag) { return frag >> 48; }

enum : uint64_t {                          // transmit control
    TFD_WORDALIGN = 0x30000,               // always
    TFD_TCPCHECKSUM = 0x40000,
    TFD_UDPCHECKSUM = 0x80000,
    TFD_IPCHECKSUM = 0x100000,
    TFD_TXDMAINDICATE = 0x800000,
    TFD_TFDDONE = 0x80000000,
};
// Twelve fragments give 12 << 24 = 0xc000000, clear of TFD_TXDMAINDICATE in bit 23 below and
// TFD_TFDDONE in bit 31 above.
constexpr uint64_t TFD_FRAGCOUNT(int n) { return static_cast<uint64_t>(n) << 24; }
// With the driver's 256 descriptors this makes 256 / 16 = 16 interrupts for one trip round the
// ring.
constexpr uint32_t STGE_TXINTR_SPACING = 16;   // every 16th descriptor interrupts

enum : uint64_t {                          // receive status
    RFD_RFDDONE = 0x80000000,
    RFD_FRAMEEND = 0x40000000,
    RFD_ERRORS = 0x2f0000,
    RFD_IPDETECTED = 0x8000000,
    RFD_IPERROR = 0x10000000,
    RFD_TCPDETECTED = 0x800000,
    RFD_TCPERROR = 0x1000000,
    RFD_UDPDETECTED = 0x2000000,
    RFD_UDPERROR = 0x4000000,
    // The low 16 bits can report up to 65535, far above STGE_RX_BUFLEN, so the length must be
    // checked against the buffer before use.
    RFD_LEN_MASK = 0xffff,
};
constexpr uint32_t STGE_RX_BUFLEN = 2046;

constexpr uint32_t STGE_TXTHRESH_MAX = 0xfff;
