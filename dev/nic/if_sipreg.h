// The SiS 900/7016, DP83815 and DP83820 Ethernet chips: register offsets and bits, the
// receive-filter RAM layouts and the two descriptor formats (little-endian words).
//
// The 10/100 chips use a 12-byte descriptor {link, command/status, buffer}; the DP83820 a
// 16-byte one {link, buffer, command/status, extended status}. Everything else that differs
// between the two builds of the driver is in if_sipvar.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- Registers (32-bit).
enum : uint32_t {
    SIP_CR = 0x00,
    SIP_CFG = 0x04,
    SIP_MEAR = 0x08,
    SIP_ISR = 0x10,                        // reading clears it
    SIP_IMR = 0x14,
    SIP_IER = 0x18,
    SIP_ENPHY = 0x1c,                      // SiS PHY access
    SIP_TXDP = 0x20,
    SIP_TXCFG = 0x24,                      // 10/100 chips
    SIP_GPIOR = 0x2c,                      // DP83820
    SIP_DP83820_TXCFG = 0x28,
    SIP_RXDP = 0x30,
    SIP_RXCFG = 0x34,                      // 10/100 chips
    SIP_DP83820_RXCFG = 0x38,
    SIP_FLOWCTL = 0x38,                    // SiS
    SIP_RFCR = 0x48,
    SIP_RFDR = 0x4c,
    SIP_SRR = 0x58,                        // DP83815 silicon revision
    SIP_NS_PHY = 0x80,                     // DP83815 internal PHY register r at + 4r
    SIP_VRCR = 0xbc,                       // DP83820 receive VLAN and checksum control
    SIP_VTCR = 0xc0,                       // DP83820 transmit VLAN and checksum control
    SIP_VDR = 0xc4,                        // DP83820 VLAN protocol value
};

// The DP83815 of silicon revision 0x302 wants these five registers set after a reset.
enum : uint32_t { SIP_NS_PGSEL = 0xcc, SIP_NS_PMDCSR = 0xe4, SIP_NS_TSTDAT = 0xfc, SIP_NS_DSPCFG = 0xf4,
                  SIP_NS_SDCFG = 0xf8 };
constexpr uint32_t SIP_SRR_REV_302 = 0x302;

enum : uint32_t {                          // CR
    CR_TXE = 0x1, CR_TXD = 0x2, CR_RXE = 0x4, CR_RXD = 0x8, CR_RST = 0x100, CR_RELOAD = 0x400,
};

enum : uint32_t {                          // CFG
    CFG_EXT_125 = 0x2,                     // DP83820: external 125 MHz clock
    CFG_EXTSTS_EN = 0x100,                 // DP83820: extended status
    CFG_EDBMASTEN = 0x2000,                // SiS: the 64-bit/burst bit; DP83820 read: 64-bit slot
    CFG_MWI_DIS = 0x8000,
    CFG_MRM_DIS = 0x10000,
    CFG_MODE_1000 = 0x00400000,
    CFG_TBI_EN = 0x01000000,
    CFG_SIS900_REV90 = 0x408,              // the CFG prototype of a SiS 900 of revision 0x90 or 0x03
};

enum : uint32_t {                          // MEAR: the serial EEPROM and (DP83820) the MII pins
    EROM_EEDI = 0x1,                       // to the EEPROM
    EROM_EEDO = 0x2,                       // from the EEPROM
    EROM_EECLK = 0x4,
    EROM_EESEL = 0x8,
    EROM_MDIO = 0x10,
    EROM_MDDIR = 0x20,                     // 1: the host drives MDIO
    EROM_MDC = 0x40,
};
constexpr uint32_t SIP_EEPROM_OPC_READ = 0x6;      // the three command bits 110

enum : uint32_t {                          // ISR and IMR
    ISR_RXOK = 0x2,
    ISR_RXIDLE = 0x10,
    ISR_RXORN = 0x20,
    ISR_TXDESC = 0x80,
    ISR_TXURN = 0x400,
    ISR_HIBERR = 0x8000,
    ISR_RXSOVR = 0x10000,
    ISR_RTABT = 0x100000,                  // 10/100 chips; the DP83820 has its own below
    ISR_RMABT = 0x200000,
    ISR_SSERR = 0x400000,
    ISR_DPERR = 0x800000,
    ISR_PAUSE_ST = 0x04000000,             // SiS
    ISR_PAUSE_END = 0x08000000,
    ISR_DP83820_RTABT = 0x20000,
    ISR_DP83820_RMABT = 0x40000,
    ISR_DP83820_SSERR = 0x80000,
    ISR_DP83820_DPERR = 0x100000,
};
constexpr uint32_t SIP_IMR_PROTO = 0x00f104b2;
constexpr uint32_t GSIP_IMR_PROTO = 0x001f04b2;
static_assert(SIP_IMR_PROTO == (ISR_DPERR | ISR_SSERR | ISR_RMABT | ISR_RTABT | ISR_RXSOVR | ISR_TXURN |
                                ISR_TXDESC | ISR_RXORN | ISR_RXIDLE | ISR_RXOK));
static_assert(GSIP_IMR_PROTO == (ISR_DP83820_DPERR | ISR_DP83820_SSERR | ISR_DP83820_RMABT |
                                 ISR_DP83820_RTABT | ISR_RXSOVR | ISR_TXURN | ISR_TXDESC | ISR_RXORN |
                                 ISR_RXIDLE | ISR_RXOK));

enum : uint32_t {                          // TXCFG
    TXCFG_CSI = 0x80000000, TXCFG_HBI = 0x40000000, TXCFG_ATP = 0x10000000,
    TXCFG_MXDMA_512 = 0x00500000, TXCFG_DP83820_MXDMA = 0x00700000,
    TXCFG_FLTH_SHIFT = 8,                  // fill threshold, 32-byte units
};
enum : uint32_t {                          // RXCFG
    RXCFG_ATX = 0x10000000, RXCFG_MXDMA_512 = 0x00500000, RXCFG_DP83820_MXDMA = 0x00700000,
    RXCFG_DRTH_SHIFT = 1,                  // drain threshold, bits 1-5
};

enum : uint32_t {                          // RFCR
    RFCR_RFEN = 0x80000000, RFCR_AAB = 0x40000000, RFCR_AAM = 0x20000000, RFCR_AAU = 0x10000000,
    RFCR_APM = 0x08000000, RFCR_MHEN = 0x00200000,
};
// SiS filter RAM word n is selected by n << 16; the station address is words 0-2, the hash
// table from word 4. The National chips select by byte address.
constexpr uint32_t RFCR_SIS_ADDR(int n) { return static_cast<uint32_t>(n) << 16; }
constexpr uint32_t RFCR_SIS_HASH(int n) { return 0x40000u + 0x10000u * static_cast<uint32_t>(n); }
constexpr uint32_t RFCR_NS_HASH = 0x200, RFCR_DP83820_HASH = 0x100;

enum : uint32_t {                          // ENPHY (SiS)
    ENPHY_DATA_SHIFT = 16, ENPHY_PHYADDR_SHIFT = 11, ENPHY_REGADDR_SHIFT = 6,
    ENPHY_RWCMD = 0x20,                    // read
    ENPHY_ACCESS = 0x10,                   // set to start, cleared by the chip
};

enum : uint32_t {                          // VRCR, VTCR (DP83820)
    VRCR_IPEN = 0x10, VRCR_VTDEN_VTREN = 0x3, VTCR_PPCHK = 0x8, VTCR_VPPTI = 0x2,
};
constexpr uint32_t SIP_VDR_VLAN = 0x81;

// ---- Descriptors.
enum : uint32_t {                          // command/status
    CMDSTS_OWN = 0x80000000,               // transmit: the chip's; receive: filled by the chip
    CMDSTS_MORE = 0x40000000,
    CMDSTS_INTR = 0x20000000,
    CMDSTS_ABORT = 0x04000000,             // transmit aborted / receive aborted
    CMDSTS_UNDERRUN = 0x02000000,          // transmit underrun / receive overrun
    CMDSTS_TX_ED = 0x00400000,             // excessive deferral
    CMDSTS_RX_RUNT = 0x00200000,
    CMDSTS_EXCOLL = 0x00100000,            // transmit: excessive collisions / receive: invalid symbol
    CMDSTS_TX_CCNT = 0x000f0000,
    CMDSTS_RX_CRCE = 0x00080000,
    CMDSTS_RX_FAE = 0x00040000,
    CMDSTS_RX_COL = 0x00010000,
    CMDSTS_SIZE_MASK = 0x7ff,
    CMDSTS_DP83820_SIZE_MASK = 0xffff,
};
constexpr uint32_t CMDSTS_TX_ERRORS = CMDSTS_ABORT | CMDSTS_UNDERRUN | CMDSTS_TX_ED | CMDSTS_EXCOLL;
constexpr uint32_t CMDSTS_RX_ERRORS = CMDSTS_ABORT | CMDSTS_RX_RUNT | CMDSTS_EXCOLL | CMDSTS_RX_CRCE |
                                      CMDSTS_RX_FAE;
static_assert(CMDSTS_TX_ERRORS == 0x06500000 && CMDSTS_RX_ERRORS == 0x043c0000);
constexpr uint32_t SIP_RXBUF = 2047, GSIP_RXBUF = 2044;   // receive buffer sizes handed to the chip

enum : uint32_t {                          // extended status (DP83820)
    EXTSTS_VPKT = 0x00010000, EXTSTS_VTCI = 0xffff,
    EXTSTS_IPPKT = 0x00020000, EXTSTS_IPERR = 0x00040000,
    EXTSTS_TCPPKT = 0x00080000, EXTSTS_TCPERR = 0x00100000,
    EXTSTS_UDPPKT = 0x00200000, EXTSTS_UDPERR = 0x00400000,
};

struct sip_desc {                          // 12 bytes, the 10/100 chips
    uint32_t sipd_link;
    uint32_t sipd_cmdsts;
    uint32_t sipd_bufptr;
};
static_assert(size_is<sip_desc, 12>() && offsetof(sip_desc, sipd_bufptr) == 8);

struct gsip_desc {                         // 16 bytes, the DP83820
    uint32_t sipd_link;
    uint32_t sipd_bufptr;
    uint32_t sipd_cmdsts;
    uint32_t sipd_extsts;
};
static_assert(size_is<gsip_desc, 16>() && offsetof(gsip_desc, sipd_cmdsts) == 8);

// Products.
enum : uint16_t {
    PCI_VENDOR_SIS = 0x1039, PCI_VENDOR_NS = 0x100b,
    PCI_PRODUCT_SIS_900 = 0x0900, PCI_PRODUCT_SIS_7016 = 0x7016,
    PCI_PRODUCT_NS_DP83815 = 0x0020, PCI_PRODUCT_NS_DP83820 = 0x0022,
};
constexpr uint32_t SIS_REV_630E = 0x81, SIS_REV_630EA1 = 0x83, SIS_REV_630ET = 0x84, SIS_REV_635 = 0x90,
                   SIS_REV_960 = 0x91, SIS_REV_900B = 0x03, SIS_REV_LAST_PHY0_ONLY = 0x8f;
