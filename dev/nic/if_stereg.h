// The Sundance ST-201 10/100 Ethernet chip: register offsets and bits, and the transmit and
// receive descriptor formats (little-endian words).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- Registers (width in the comment).
enum : uint32_t {
    STE_DMACTL = 0x00,                     // 32
    STE_TX_DMALIST_PTR = 0x04,             // 32: 0 while the transmit engine has no list
    STE_TX_DMAPOLL_PERIOD = 0x0a,          // 8
    STE_RX_DMALIST_PTR = 0x10,             // 32
    STE_RX_DMAPOLL_PERIOD = 0x16,          // 8
    STE_ASICCTL = 0x30,                    // 32
    STE_EEPROM_DATA = 0x34,                // 16
    STE_EEPROM_CTL = 0x36,                 // 16
    STE_TX_STARTTHRESH = 0x3c,             // 16
    STE_TX_STATUS = 0x46,                  // 8 read, 16 write
    STE_ISR_ACK = 0x4a,                    // 16: read acknowledges
    STE_IMR = 0x4c,                        // 16
    STE_ISR = 0x4e,                        // 16
    STE_MACCTL0 = 0x50,                    // 16
    STE_MACCTL1 = 0x52,                    // 16
    STE_PAR0 = 0x54,                       // 8 each: station address byte i at + i
    STE_RX_MODE = 0x5c,                    // 8
    STE_TX_RECLAIM_THRESH = 0x5d,          // 8
    STE_PHYCTL = 0x5e,                     // 8
    STE_MAR0 = 0x60,                       // 16 each: hash bits 0-15 .. 48-63 at + 2n
    STE_STATS = 0x68,                      // 0x68-0x7f, cleared by reading
};

enum : uint32_t {                          // DMA control
    STE_DMACTL_TXDMA_STALL = 0x400,
    STE_DMACTL_TXDMA_UNSTALL = 0x800,
    STE_DMACTL_RXDMA_STALL_BOTH = 0x500,   // both engines halt
    STE_DMACTL_RXDMA_COMPLETE = 0x200,     // written at init with the shadow
    STE_DMACTL_DMA_HALTINPROG = 0x8000,
    STE_DMACTL_MWI_DISABLE = 0x100000,
};
constexpr uint32_t STE_ASICCTL_RESET = 0x1ff0000, STE_ASICCTL_RESET_BUSY = 0x4000000;
constexpr uint16_t STE_EEPROM_READ = 0x200, STE_EEPROM_BUSY = 0x8000;

enum : uint8_t {                           // transmit status byte
    STE_TXSTATUS_VALID = 0x80, STE_TXSTATUS_UNDERRUN = 0x10, STE_TXSTATUS_EXCESSCOLLS = 0x08,
    STE_TXSTATUS_RECLAIMERR = 0x02,
};

enum : uint16_t {                          // interrupt bits
    STE_INT_HOSTERR = 0x0002, STE_INT_TX_DONE = 0x0004, STE_INT_STATS = 0x0080, STE_INT_TX_DMADONE = 0x0200,
    STE_INT_RX_DMADONE = 0x0400,
};
constexpr uint16_t STE_INTRS = STE_INT_RX_DMADONE | STE_INT_TX_DMADONE | STE_INT_TX_DONE | STE_INT_HOSTERR;
static_assert(STE_INTRS == 0x606);
constexpr uint16_t STE_ISR_INTLATCH = 0x1;

constexpr uint16_t STE_MACCTL0_FULLDUPLEX = 0x20, STE_MACCTL0_RCVLARGEFRAMES = 0x40;
constexpr uint16_t STE_MACCTL1_INIT = 0x920, STE_MACCTL1_STOP = 0x1240;

enum : uint8_t {                           // receive mode
    STE_RXMODE_UNICAST = 0x01, STE_RXMODE_ALLMULTI = 0x02, STE_RXMODE_BROADCAST = 0x04,
    STE_RXMODE_PROMISC = 0x08, STE_RXMODE_MULTIHASH = 0x10,
};

enum : uint8_t { STE_PHYCTL_MCLK = 0x01, STE_PHYCTL_MDATA = 0x02, STE_PHYCTL_MDIR = 0x04 };

// ---- Descriptors.
constexpr int STE_NTXFRAGS = 16;
struct ste_frag {
    uint32_t frag_addr;
    uint32_t frag_len;                     // bit 31 marks the last fragment
};
struct ste_tfd {                           // 136 bytes
    uint32_t tfd_next;                     // bus address of the next descriptor; 0 ends the list
    uint32_t tfd_ctl;
    ste_frag tfd_frags[STE_NTXFRAGS];
};
static_assert(size_is<ste_tfd, 136>());
struct ste_rfd {                           // 16 bytes
    uint32_t rfd_next;
    uint32_t rfd_status;
    ste_frag rfd_frag;
};
static_assert(size_is<ste_rfd, 16>());

constexpr uint32_t STE_FRAG_LAST = 0x80000000;
constexpr uint32_t STE_TXCTL_DMAINTR = 0x80000000, STE_TXCTL_DMADONE = 0x10000;
constexpr uint32_t STE_TXCTL_INDEX_SHIFT = 2;
constexpr uint32_t STE_RXSTAT_DMADONE = 0x8000, STE_RXSTAT_FRAME_ERR = 0x4000, STE_RXSTAT_LEN_MASK = 0x1fff;
constexpr uint32_t STE_RX_BUFLEN = 2046;   // a cluster less the 2 bytes that align the IP header
constexpr uint32_t STE_RXFRAG_LEN = STE_FRAG_LAST | STE_RX_BUFLEN;
static_assert(STE_RXFRAG_LEN == 0x800007fe);

constexpr uint32_t STE_TXTHRESH_INIT = 1504, STE_TXTHRESH_MAX = 8188;
