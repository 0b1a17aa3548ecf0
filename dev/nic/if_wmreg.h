// The Intel i8254x gigabit Ethernet chips: register offsets and bits, the EEPROM words the
// driver reads, and the transmit and receive descriptor formats (little-endian, 16 bytes).
//
// Register positions that moved between chip generations are given for both: the i82542
// (types 0-1) and the i82543 and later.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- Registers (32-bit).
enum : uint32_t {
    WMREG_CTRL = 0x0000,
    WMREG_STATUS = 0x0008,
    WMREG_EECD = 0x0010,
    WMREG_CTRL_EXT = 0x0018,
    WMREG_MDIC = 0x0020,
    WMREG_FCAL = 0x0028,
    WMREG_FCAH = 0x002c,
    WMREG_FCT = 0x0030,
    WMREG_VET = 0x0038,
    WMREG_RAL_LO_OLD = 0x0040,             // receive address n at + 8n, i82542 and i82543
    WMREG_ICR = 0x00c0,                    // reading clears it
    WMREG_IMS = 0x00d0,
    WMREG_IMC = 0x00d8,
    WMREG_RCTL = 0x0100,
    WMREG_FCTTV = 0x0170,
    WMREG_TXCW = 0x0178,
    WMREG_RXCW = 0x0180,
    WMREG_MTA_OLD = 0x0200,                // multicast table, i82542 and i82543
    WMREG_TCTL = 0x0400,
    WMREG_TQSA_LO = 0x0408,
    WMREG_TQSA_HI = 0x040c,
    WMREG_TIPG = 0x0410,
    WMREG_VFTA = 0x0600,                   // VLAN filter table, 128 words
    WMREG_RXCSUM = 0x5000,
    WMREG_MTA = 0x5200,                    // multicast table, i82544 and later
    WMREG_RAL_LO = 0x5400,                 // receive address n at + 8n, i82544 and later
};
constexpr int WM_MTA_SIZE = 128;           // words of the multicast table
constexpr int WM_VLAN_FILTER_SIZE = 128;
constexpr int WM_RAL_TABSIZE = 16;         // receive address entries

// Ring registers of the i82542.
enum : uint32_t {
    WMREG_OLD_RDTR0 = 0x0108, WMREG_OLD_RDBAL0 = 0x0110, WMREG_OLD_RDBAH0 = 0x0114,
    WMREG_OLD_RDLEN0 = 0x0118, WMREG_OLD_RDH0 = 0x0120, WMREG_OLD_RDT0 = 0x0128,
    WMREG_OLD_RDTR1 = 0x0130, WMREG_OLD_RDBAL1 = 0x0138, WMREG_OLD_RDBAH1 = 0x013c,
    WMREG_OLD_RDLEN1 = 0x0140, WMREG_OLD_RDH1 = 0x0148, WMREG_OLD_RDT1 = 0x0150,
    WMREG_OLD_FCRTH = 0x0160, WMREG_OLD_FCRTL = 0x0168,
    WMREG_OLD_TBDAL = 0x0420, WMREG_OLD_TBDAH = 0x0424, WMREG_OLD_TDLEN = 0x0428,
    WMREG_OLD_TDH = 0x0430, WMREG_OLD_TDT = 0x0438, WMREG_OLD_TIDV = 0x0440,
};
// Ring registers of the i82543 and later.
enum : uint32_t {
    WMREG_FCRTL = 0x2160, WMREG_FCRTH = 0x2168,
    WMREG_RDBAL = 0x2800, WMREG_RDBAH = 0x2804, WMREG_RDLEN = 0x2808, WMREG_RDH = 0x2810,
    WMREG_RDT = 0x2818, WMREG_RDTR = 0x2820, WMREG_RXDCTL = 0x2828,
    WMREG_TBDAL = 0x3800, WMREG_TBDAH = 0x3804, WMREG_TDLEN = 0x3808, WMREG_TDH = 0x3810,
    WMREG_TDT = 0x3818, WMREG_TIDV = 0x3820, WMREG_TXDCTL = 0x3828,
};

// CTRL.
enum : uint32_t {
    CTRL_SLU = 0x00000040,                 // set link up
    CTRL_ASDE = 0x00000020,                // auto-speed detection
    CTRL_ILOS = 0x00000080,                // invert loss-of-signal
    CTRL_SWDPIN_SHIFT = 18,                // software-definable pin values, bits 18-21
    CTRL_SWDPIO_SHIFT = 22,                // their directions (1 output), bits 22-25
    CTRL_RST = 0x04000000,
    CTRL_RFCE = 0x08000000,                // receive flow control
    CTRL_TFCE = 0x10000000,                // transmit flow control
    CTRL_VME = 0x40000000,                 // VLAN mode
    CTRL_PHY_RESET = 0x80000000,
};
constexpr uint32_t CTRL_SWDPIN(int n) { return 1u << (CTRL_SWDPIN_SHIFT + n); }
constexpr uint32_t CTRL_SWDPIO(int n) { return 1u << (CTRL_SWDPIO_SHIFT + n); }
static_assert(CTRL_SWDPIN(0) == 0x40000 && CTRL_SWDPIN(3) == 0x200000 && CTRL_SWDPIO(0) == 0x400000 &&
              CTRL_SWDPIO(3) == 0x2000000);

// STATUS.
enum : uint32_t { STATUS_FD = 0x1, STATUS_LU = 0x2, STATUS_FUNCID = 0x4, STATUS_TBIMODE = 0x20 };

// EECD: the EEPROM's pins and the software access handshake.
enum : uint32_t {
    EECD_SK = 0x1, EECD_CS = 0x2, EECD_DI = 0x4, EECD_DO = 0x8,
    EECD_EE_REQ = 0x40, EECD_EE_GNT = 0x80, EECD_EE_SIZE = 0x200,
};
constexpr uint32_t UWIRE_OPC_READ = 0x6;   // binary 110, sent before the address

// MDIC.
enum : uint32_t {
    MDIC_DATA_MASK = 0xffff, MDIC_REGADD_SHIFT = 16, MDIC_PHYADD_SHIFT = 21,
    MDIC_OP_WRITE = 0x04000000, MDIC_OP_READ = 0x08000000, MDIC_READY = 0x10000000,
    MDIC_E = 0x40000000,
};

// CTRL_EXT on the i82543: the PHY's reset pin (software-definable pin 4).
enum : uint32_t {
    CTRL_EXT_SWDPINS_MASK = 0x00440d00,    // the pin values and directions the reset sets
    CTRL_EXT_SWDPIO4 = 0x00400000,
    CTRL_EXT_SWDPIN4 = 0x00040000,
};

// Interrupt causes (ICR, IMS, IMC).
enum : uint32_t {
    ICR_TXDW = 0x1,                        // transmit descriptor written back
    ICR_LSC = 0x4,                         // link status change
    ICR_RXSEQ = 0x8,                       // receive sequence error
    ICR_RXDMT0 = 0x10,                     // receive descriptor minimum threshold
    ICR_RXO = 0x40,                        // receiver overrun
    ICR_RXT0 = 0x80,                       // receive timer
    ICR_RXCFG = 0x400,                     // receiving autonegotiation words
};
constexpr uint32_t WM_ICR_PROTO = ICR_TXDW | ICR_LSC | ICR_RXSEQ | ICR_RXDMT0 | ICR_RXO | ICR_RXT0;
static_assert(WM_ICR_PROTO == 0xdd && (WM_ICR_PROTO | ICR_RXCFG) == 0x4dd);

// RCTL.
enum : uint32_t {
    RCTL_EN = 0x2, RCTL_UPE = 0x8, RCTL_MPE = 0x10, RCTL_BAM = 0x8000, RCTL_DPF = 0x400000,
};

// TCTL.
enum : uint32_t {
    TCTL_EN = 0x2, TCTL_PSP = 0x8,
    TCTL_CT_SHIFT = 4,                     // collision threshold, bits 4-11
    TCTL_COLD_SHIFT = 12,                  // collision distance, bits 12-21
    TCTL_COLD_MASK = 0x3ff << 12,
};
constexpr uint32_t TX_COLLISION_THRESHOLD = 0xf;
constexpr uint32_t TX_COLLISION_DISTANCE_FDX = 0x200, TX_COLLISION_DISTANCE_HDX = 0x40;
constexpr uint32_t TCTL_COLD(uint32_t d) { return d << TCTL_COLD_SHIFT; }
static_assert((TCTL_EN | TCTL_PSP | (TX_COLLISION_THRESHOLD << TCTL_CT_SHIFT) |
               TCTL_COLD(TX_COLLISION_DISTANCE_FDX)) == 0x002000fa);

// TXCW: the fibre autonegotiation word the chip sends.
enum : uint32_t {
    TXCW_FD = 0x20, TXCW_HD = 0x40, TXCW_SYM_PAUSE = 0x80, TXCW_ASYM_PAUSE = 0x100,
    TXCW_ANE = 0x80000000,
};

// TIPG prototypes.
enum : uint32_t {
    TIPG_TBI_OLD = 0x00a0080a,             // fibre, i82542
    TIPG_TBI = 0x00602006,                 // fibre, i82543 and later
    TIPG_GMII = 0x00602008,                // copper
};

// RXCSUM.
enum : uint32_t { RXCSUM_IPOFL = 0x100, RXCSUM_TUOFL = 0x200 };

// Flow control.
constexpr uint32_t FCAL_CONST = 0x00c28001, FCAH_CONST = 0x100, FCT_CONST = 0x8808;
constexpr uint32_t FCRTH_DFLT = 0x8000, FCRTL_DFLT = 0x4000, FCTTV_DFLT = 0x100;
constexpr uint32_t TIDV_DFLT = 128;        // transmit interrupt delay
constexpr uint32_t RDTR_DFLT = 0x8000001c; // receive delay timer, with flush on write
constexpr uint32_t TXDCTL_DFLT = 0, RXDCTL_DFLT = 0x10000;

// EEPROM words.
enum : int { EEPROM_OFF_MACADDR = 0, EEPROM_OFF_CFG1 = 10, EEPROM_OFF_SWDPIN = 32 };
enum : uint16_t {
    EEPROM_CFG1_ILOS = 0x10,               // invert loss-of-signal
    EEPROM_CFG1_SWDPIO_SHIFT = 5,          // bits 5-8: pin directions, chips before the i82544
    EEPROM_SWDPIN_SWDPIN_SHIFT = 0,        // bits 0-3: pin values, i82544 and later
    EEPROM_SWDPIN_SWDPIO_SHIFT = 8,        // bits 8-11: pin directions
};

// ---- Descriptors.

struct wiseman_txdesc {                    // a transmit data descriptor
    uint32_t wtx_addr_lo;
    uint32_t wtx_addr_hi;                  // 0
    uint32_t wtx_cmdlen;                   // WTX_CMD_* | length (bits 0-15)
    uint32_t wtx_fields;                   // status (bits 0-7) | WTX_*XSM options (bits 8-15)
};
static_assert(size_is<wiseman_txdesc, 16>());

struct wiseman_tx_ctx {                    // a transmit context descriptor, same slot
    uint32_t tcpip_ipcs;                   // IP: start bits 0-7, checksum offset 8-15, end 16-31
    uint32_t tcpip_tucs;                   // TCP/UDP: the same; end 0 = to the end of the packet
    uint32_t tcpip_cmdlen;                 // WTX_CMD_DEXT | WTX_DTYP_C
    uint32_t tcpip_seg;                    // 0
};
static_assert(size_is<wiseman_tx_ctx, 16>());

enum : uint32_t {
    WTX_CMD_EOP = 0x01000000, WTX_CMD_IFCS = 0x02000000, WTX_CMD_RS = 0x08000000,
    WTX_CMD_DEXT = 0x20000000, WTX_CMD_IDE = 0x80000000,
    WTX_DTYP_C = 0x00000000,               // context descriptor
    WTX_DTYP_D = 0x00100000,               // extended data descriptor
    WTX_ST_DD = 0x1, WTX_ST_EC = 0x2, WTX_ST_LC = 0x4,
    WTX_IXSM = 0x100, WTX_TXSM = 0x200,
};
static_assert((WTX_CMD_EOP | WTX_CMD_IFCS | WTX_CMD_RS) == 0x0b000000);
constexpr uint32_t WTX_LEN_MASK = 0xffff;

// Checksum field words of a context descriptor.
constexpr uint32_t WTX_CSUM(uint32_t start, uint32_t offset, uint32_t end) {
    return (start & 0xff) | ((offset & 0xff) << 8) | ((end & 0xffff) << 16);
}

struct wiseman_rxdesc {
    uint32_t wrx_addr_lo;
    uint32_t wrx_addr_hi;                  // 0
    uint16_t wrx_len;
    uint16_t wrx_cksum;
    uint8_t wrx_status;
    uint8_t wrx_errors;
    uint16_t wrx_special;
};
static_assert(size_is<wiseman_rxdesc, 16>() && offsetof(wiseman_rxdesc, wrx_status) == 12);

enum : uint8_t {
    WRX_ST_DD = 0x1, WRX_ST_EOP = 0x2, WRX_ST_TCPCS = 0x20, WRX_ST_IPCS = 0x40,
    WRX_ER_CE = 0x1, WRX_ER_SE = 0x2, WRX_ER_SEQ = 0x4, WRX_ER_CXE = 0x10, WRX_ER_TCPE = 0x20,
    WRX_ER_IPE = 0x40, WRX_ER_RXE = 0x80,
};
constexpr uint8_t WRX_ER_FRAME = WRX_ER_CE | WRX_ER_SE | WRX_ER_SEQ | WRX_ER_CXE | WRX_ER_RXE;
static_assert(WRX_ER_FRAME == 0x97);
