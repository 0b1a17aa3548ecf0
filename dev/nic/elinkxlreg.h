// The 3Com 3c90x family (3c900 to 3c980, 3c450, 3c555, 3c556): the windowed register file
// the ex driver uses, its commands, and the download (transmit) and upload (receive)
// descriptors in host memory (little-endian words).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- Registers every window shares (byte offsets).
enum : uint32_t {
    ELINK_COMMAND = 0x0e,                  // write: command; read: interrupt status
    ELINK_STATUS = 0x0e,
    ELINK_TXSTATUS = 0x1b,                 // 8 bits; a write pops the entry
    ELINK_DMACTRL = 0x20,                  // 32 bits
    ELINK_DNLISTPTR = 0x24,                // 32 bits
    ELINK_TXFREETHRESH = 0x2f,             // 8 bits
    ELINK_UPPKTSTATUS = 0x30,              // 32 bits
    ELINK_UPLISTPTR = 0x38,                // 32 bits
};

// ---- Registers of one window.
enum : uint32_t {
    ELINK_W0_EEPROM_COMMAND = 0x0a,
    ELINK_W0_EEPROM_DATA = 0x0c,
    ELINK_W2_ADDR = 0x00,                  // 0-5 the station address, 6-11 its mask
    ELINK_W2_RESET_OPTIONS = 0x0c,
    ELINK_W3_INTERNAL_CONFIG = 0x00,       // 32 bits
    ELINK_W3_MAC_CONTROL = 0x06,
    ELINK_W3_MEDIA_OPTIONS = 0x08,
    ELINK_W4_PHYSMGMT = 0x08,
    ELINK_W4_MEDIA_STATUS = 0x0a,
    ELINK_W4_BADSSD = 0x0c,
    ELINK_W6_STATS = 0x00,                 // bytes 0-9, then 16-bit counters at 0x0a and 0x0c
};

// Interrupt status.
enum : uint16_t {
    S_INTR_LATCH = 0x0001,
    S_HOST_ERROR = 0x0002,
    S_TX_COMPLETE = 0x0004,
    S_UPD_STATS = 0x0080,
    S_DN_COMPLETE = 0x0200,
    S_UP_COMPLETE = 0x0400,
    S_COMMAND_IN_PROGRESS = 0x1000,
};
constexpr uint16_t XL_WATCHED_INTERRUPTS = S_HOST_ERROR | S_TX_COMPLETE | S_UPD_STATS | S_DN_COMPLETE | S_UP_COMPLETE;
static_assert(XL_WATCHED_INTERRUPTS == 0x0686);

// Commands: the operation in bits 11-15, its argument below.
enum : uint16_t {
    GLOBAL_RESET = 0x0000,
    WINDOW_SELECT = 0x0800,
    ELINK_STARTCOAX = 0x1000,
    RX_DISABLE = 0x1800,
    RX_ENABLE = 0x2000,
    RX_RESET = 0x2800,
    ELINK_UPUNSTALL = 0x3001,
    ELINK_DNUNSTALL = 0x3003,
    TX_ENABLE = 0x4800,
    TX_DISABLE = 0x5000,
    TX_RESET = 0x5800,
    ACK_INTR = 0x6800,
    SET_INTR_MASK = 0x7000,
    SET_RD_0_MASK = 0x7800,                // the status indications
    SET_RX_FILTER = 0x8000,
    SET_RX_EARLY_THRESH = 0x8800,
    STATS_ENABLE = 0xa800,
    STOP_TRANSCEIVER = 0xb800,
    ELINK_TXRECLTHRESH = 0xc000,
    ELINK_SETHASHFILBIT = 0xcc00,          // set one bit of the 256-bit hash
};
constexpr uint16_t ELINK_RESET_OPT = 0x0010;   // the argument some boards' reset needs

// Receive filter.
enum : uint16_t {
    FIL_INDIVIDUAL = 0x01,
    FIL_MULTICAST = 0x02,                  // every multicast
    FIL_BRDCST = 0x04,
    FIL_PROMISC = 0x08,
    FIL_MULTIHASH = 0x10,
};

// Transmit status.
enum : uint8_t {
    TXS_COMPLETE = 0x80,
    TXS_JABBER = 0x20,
    TXS_UNDERRUN = 0x10,
    TXS_MAX_COLLISION = 0x08,
};

constexpr uint32_t ELINK_DMAC_DEFAULT = 0x20;
constexpr uint32_t ELINK_UPPKTSTATUS_STALLED = 0x2000;
constexpr uint16_t ELINK_EEBUSY = 0x8000;
constexpr uint16_t READ_EEPROM = 0x0080;
constexpr uint16_t READ_EEPROM_WIDE = 0x0200;  // boards with the larger EEPROM
constexpr uint16_t EEPROM_OFFSET_WORDS = 0x30; // where those boards' words start
enum : uint16_t { EEPROM_OEM_ADDR0 = 10, EEPROM_OEM_ADDR1 = 11, EEPROM_OEM_ADDR2 = 12 };

// Reset options.
enum : uint16_t { ELINK_RUNNER_INVERT_LED = 0x0010, ELINK_RUNNER_INVERT_MII_PWR = 0x4000 };
// Internal configuration: the transceiver in bits 20-22 (20-23 cleared for MII).
constexpr uint32_t CONFIG_MEDIAMASK = 0x00700000;
constexpr uint32_t CONFIG_MEDIAMASK_WIDE = 0x00f00000;
constexpr int CONFIG_MEDIAMASK_SHIFT = 20;
constexpr uint32_t ELINKMEDIA_MII = 6;
// MAC control.
constexpr uint16_t MAC_CONTROL_FDX = 0x20;
// Media options.
enum : uint16_t {
    ELINK_MEDIACAP_100BASET4 = 0x01,
    ELINK_MEDIACAP_100BASETX = 0x02,
    ELINK_MEDIACAP_100BASEFX = 0x04,
    ELINK_MEDIACAP_10BASET = 0x08,
    ELINK_MEDIACAP_10BASE2 = 0x10,
    ELINK_MEDIACAP_10BASE5 = 0x20,
    ELINK_MEDIACAP_MII = 0x40,
};
// Physical management.
enum : uint16_t { ELINK_PHY_CLK = 0x1, ELINK_PHY_DATA = 0x2, ELINK_PHY_DIR = 0x4 };
// Media status.
enum : uint16_t {
    SQE_ENABLE = 0x0008,
    JABBER_GUARD_ENABLE = 0x0040,
    LINKBEAT_ENABLE = 0x0080,
    LINKBEAT_DETECT = 0x0800,
    ENABLE_UTP = JABBER_GUARD_ENABLE | LINKBEAT_ENABLE,
};

// ---- Descriptors.
constexpr int EX_NTFRAGS = 32;
constexpr int EX_NDPD = 256;
constexpr int EX_NUPD = 128;
constexpr uint32_t EX_FR_LAST = 0x80000000u;   // on a fragment's length: the last one

struct ex_fraginfo {
    uint32_t fr_addr;
    uint32_t fr_len;
};

struct ex_dpd {                            // 264 bytes
    uint32_t dpd_nextptr;                  // 0: the chain ends here
    uint32_t dpd_fsh;                      // frame start header
    ex_fraginfo dpd_frags[EX_NTFRAGS];
};
static_assert(size_is<ex_dpd, 264>());

struct ex_upd {                            // 16 bytes
    uint32_t upd_nextptr;
    uint32_t upd_pktstatus;
    ex_fraginfo upd_frags[1];
};
static_assert(size_is<ex_upd, 16>());

// Frame start header.
enum : uint32_t {
    EX_DPD_LEN_MASK = 0x00001fff,
    EX_DPD_IPCKSUM = 0x02000000,
    EX_DPD_TCPCKSUM = 0x04000000,
    EX_DPD_UDPCKSUM = 0x08000000,
    EX_DPD_DNIND = 0x80000000,             // interrupt when this one is done
};

// Upload packet status.
enum : uint32_t {
    EX_UPD_PKTLENMASK = 0x00001fff,
    EX_UPD_ERROR = 0x00004000,
    EX_UPD_COMPLETE = 0x00008000,
    EX_UPD_OVERRUN = 0x00010000,
    EX_UPD_RUNT = 0x00020000,
    EX_UPD_ALIGNERR = 0x00040000,
    EX_UPD_CRCERR = 0x00080000,
    EX_UPD_OVERSIZED = 0x00100000,
    EX_UPD_IPCKSUMERR = 0x02000000,
    EX_UPD_TCPCKSUMERR = 0x04000000,
    EX_UPD_UDPCKSUMERR = 0x08000000,
    EX_UPD_IPCHECKED = 0x20000000,
    EX_UPD_TCPCHECKED = 0x40000000,
    EX_UPD_UDPCHECKED = 0x80000000,
    EX_UPD_ERR = 0x001f4000,               // the summary, the kinds and oversize
    EX_UPD_ERR_VLAN = 0x000f0000,          // the kinds only: a tagged frame may be long
};
constexpr uint32_t EX_RXBUF_LEN = 2046;    // what the chip may write behind 2 bytes of alignment
constexpr uint32_t EX_UPD_FRAG_LEN = EX_FR_LAST | EX_RXBUF_LEN;
static_assert(EX_UPD_FRAG_LEN == 0x800007fe);

// Board flags.
enum : int {
    EX_CONF_MII = 0x0001,
    EX_CONF_INTPHY = 0x0002,
    EX_CONF_90XB = 0x0004,
    EX_CONF_INV_LED_POLARITY = 0x0010,
    EX_CONF_INV_MII_POWER = 0x0020,
    EX_CONF_EEPROM_OFF = 0x0040,
    EX_CONF_EEPROM_8BIT = 0x0080,
    EX_CONF_FUNCREG = 0x0100,              // the function status window
    EX_CONF_RESETHACK = 0x0200,
};
constexpr int EX_PHY_INTERNAL = 24;        // the internal PHY's address
