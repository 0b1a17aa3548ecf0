// The DEC 21x4x Ethernet chips and their clones: the chip registers (CSRn, placed at n shifted
// by the record's register shift), their bits, the clones' extra registers, the transmit and
// receive descriptor (four little-endian words), the setup frame and the serial ROM layouts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- Register numbers (CSRn); the byte offset is n << shift (3, or 2 on the Winbond).
enum : uint32_t {
    TLP_CSR_BUSMODE = 0,
    TLP_CSR_TXPOLL = 1,                    // write 1: look at the transmit ring
    TLP_CSR_RXPOLL = 2,                    // write 1: look at the receive ring
    TLP_CSR_RXLIST = 3,                    // bus address of the next receive descriptor
    TLP_CSR_TXLIST = 4,                    // bus address of the next transmit descriptor
    TLP_CSR_STATUS = 5,                    // write 1 to clear
    TLP_CSR_OPMODE = 6,
    TLP_CSR_INTEN = 7,
    TLP_CSR_MIIROM = 9,                    // serial ROM and MII lines; the 21040's address ROM
    TLP_CSR_GPP = 12,                      // general-purpose port / SIA status
    TLP_CSR_SIACONN = 13,
    TLP_CSR_SIATXRX = 14,
    TLP_CSR_SIAGEN = 15,
    TLP_CSR_PMAC_MAGIC = 16,               // Macronix
    TLP_CSR_WINB_PAR = 16,                 // Winbond station address, bytes 0-5
    TLP_CSR_WINB_MAR0 = 14,                // Winbond multicast hash
    TLP_CSR_WINB_MAR1 = 15,
    TLP_CSR_PNIC_SROMCTL = 19,             // Lite-On ROM control
    TLP_CSR_PNIC_MII = 20,                 // Lite-On MII management
    TLP_CSR_PNIC_NWAY = 23,                // Lite-On NWay
};

// ADMtek registers at fixed byte offsets (not shifted).
enum : uint32_t {
    TLP_ADM_PAR0 = 0xa4,                   // station address bytes 0-3, byte 0 lowest
    TLP_ADM_PAR1 = 0xa8,                   // bytes 4-5
    TLP_ADM_MAR0 = 0xac,                   // multicast hash
    TLP_ADM_MAR1 = 0xb0,
    TLP_AL981_PHY = 0xb4,                  // PHY register r at + 4r, r 0-10
};
constexpr int TLP_AL981_NPHYREG = 11;

// ---- CSR0 bus mode.
enum : uint32_t {
    BUSMODE_SWR = 0x1,                     // software reset, self-clearing
    BUSMODE_BAR = 0x2,                     // bus arbitration
    BUSMODE_BLE = 0x80,                    // big-endian buffers
    BUSMODE_PBL_1 = 0x100, BUSMODE_PBL_2 = 0x200, BUSMODE_PBL_4 = 0x400,    // bits 8-13: burst
    BUSMODE_PBL_8 = 0x800, BUSMODE_PBL_16 = 0x1000, BUSMODE_PBL_32 = 0x2000,
    BUSMODE_CAL_8LW = 0x4000, BUSMODE_CAL_16LW = 0x8000, BUSMODE_CAL_32LW = 0xc000,   // 14-15
    BUSMODE_DBO = 0x100000,                // big-endian descriptors
    BUSMODE_RME = 0x200000,                // read multiple
    BUSMODE_RLE = 0x800000,                // read line
    BUSMODE_PNIC_MBO = 0x04000000,         // the Lite-On 82C168/169 needs it set
};

// ---- CSR5 status and CSR7 interrupt enable.
enum : uint32_t {
    STATUS_TI = 0x1,                       // transmit interrupt
    STATUS_TPS = 0x2,                      // transmit process stopped
    STATUS_TU = 0x4,                       // transmit buffer unavailable
    STATUS_TJT = 0x8,                      // transmit jabber timeout
    STATUS_UNF = 0x20,                     // transmit underflow
    STATUS_RI = 0x40,                      // receive interrupt
    STATUS_RU = 0x80,                      // receive buffer unavailable
    STATUS_RPS = 0x100,                    // receive process stopped
    STATUS_RWT = 0x200,                    // receive watchdog timeout
    STATUS_FBE = 0x2000,                   // fatal bus error
    STATUS_AIS = 0x8000,                   // abnormal summary
    STATUS_NIS = 0x10000,                  // normal summary
};
constexpr uint32_t STATUS_RS(uint32_t s) { return (s >> 17) & 7; }   // receive process state
constexpr uint32_t STATUS_TS(uint32_t s) { return (s >> 20) & 7; }   // transmit process state
constexpr uint32_t STATUS_EB(uint32_t s) { return (s >> 23) & 7; }   // fatal bus error cause

// ---- CSR6 operation mode.
enum : uint32_t {
    OPMODE_SR = 0x2,                       // start receive
    OPMODE_PR = 0x40,                      // promiscuous
    OPMODE_PM = 0x80,                      // pass all multicast
    OPMODE_FD = 0x200,                     // full duplex
    OPMODE_ST = 0x2000,                    // start transmit
    OPMODE_TR = 0xc000,                    // bits 14-15: transmit threshold
    OPMODE_PS = 0x40000,                   // port select (MII/SYM)
    OPMODE_HBD = 0x80000,                  // heartbeat disable
    OPMODE_SF = 0x200000,                  // store and forward
    OPMODE_TTM = 0x400000,                 // transmit threshold mode (10 Mb/s)
    OPMODE_PCS = 0x800000,
    OPMODE_SCR = 0x1000000,                // scrambler
    OPMODE_MBO = 0x2000000,                // must be one
    // Winbond receive filter bits.
    OPMODE_WINB_APP = 0x8,                 // promiscuous
    OPMODE_WINB_AMP = 0x10,                // accept multicast
    OPMODE_WINB_ABP = 0x20,                // accept broadcast
    OPMODE_WINB_TEIO = 0x20000000,         // 100 Mb/s
};
// The bits that choose the port and duplex of a medium.
constexpr uint32_t OPMODE_MEDIA_BITS = OPMODE_PS | OPMODE_TTM | OPMODE_PCS | OPMODE_SCR | OPMODE_FD;
static_assert(OPMODE_MEDIA_BITS == 0x1c40200);

// ---- CSR9 serial ROM and MII lines.
enum : uint32_t {
    MIIROM_SR_CS = 0x1,                    // ROM chip select
    MIIROM_SR_SCLK = 0x2,                  // ROM clock
    MIIROM_SR_SDI = 0x4,                   // data to the ROM
    MIIROM_SR_SDO = 0x8,                   // data from the ROM
    MIIROM_SROMSEL = 0x800,
    MIIROM_RD = 0x4000,
    MIIROM_MDC = 0x10000,                  // MII clock
    MIIROM_MDO = 0x20000,                  // MII data out
    MIIROM_MIIDIR = 0x40000,               // MII read direction
    MIIROM_MDI = 0x80000,                  // MII data in
    MIIROM_DN = 0x80000000,                // 21040 address ROM and Lite-On ROM: data not valid
};

// ---- CSR12 SIA status (21041 and later) and general-purpose port (21140).
enum : uint32_t {
    SIASTAT_LS100 = 0x2,                   // 100 Mb/s link fail
    SIASTAT_LS10 = 0x4,                    // 10 Mb/s link fail
    SIASTAT_AUI_ACT = 0x100,               // AUI/BNC activity, write 1 to clear
    SIASTAT_LPN = 0x8000,                  // link partner negotiable
    GPP_GPC = 0x100,                       // direction write
};
constexpr uint32_t SIASTAT_ANS(uint32_t s) { return (s >> 12) & 7; }   // 5: complete
constexpr uint32_t SIASTAT_ANS_DONE = 5;
constexpr uint32_t SIASTAT_LPC(uint32_t s) { return s >> 16; }         // partner's code word
// Bits of the partner's code word.
enum : uint32_t { LPC_10T = 0x20, LPC_10T_FD = 0x40, LPC_100TX = 0x80, LPC_100TX_FD = 0x100, LPC_100T4 = 0x200 };
constexpr uint32_t SIATXRX_ANE = 0x80;     // CSR14: autonegotiation enabled

// ---- Lite-On registers.
constexpr uint32_t PNIC_SROMCTL_READ = 0x600;                 // | word address
enum : uint32_t {
    PNIC_MII_READ = 0x60020000, PNIC_MII_WRITE = 0x50020000, PNIC_MII_BUSY = 0x80000000,
    PNIC_MII_PHYSHIFT = 23, PNIC_MII_REGSHIFT = 18,
};
enum : uint32_t {
    PNIC_NWAY_RS = 0x1,                    // reset
    PNIC_NWAY_FD = 0x100,
    PNIC_NWAY_100 = 0x800,
    PNIC_NWAY_NW = 0x1000,                 // autonegotiation enabled
    PNIC_NWAY_CAP_PENDING = 0x02000000,    // cleared when negotiation completes
    PNIC_NWAY_LPAR10HDX = 0x08000000,
    PNIC_NWAY_LPAR10FDX = 0x10000000,
    PNIC_NWAY_LPAR100FDX = 0x20000000,
    PNIC_NWAY_LPAR100HDX = 0x40000000,
    PNIC_NWAY_LPAR_MASK = 0xf8000000,      // bits 27-31
    PNIC_NWAY_LPAR100 = PNIC_NWAY_LPAR100HDX | PNIC_NWAY_LPAR100FDX,
    PNIC_NWAY_LPARFDX = PNIC_NWAY_LPAR100FDX | PNIC_NWAY_LPAR10FDX,
};

// ---- Macronix magic values (CSR16) and the ROM bytes of its set-up.
constexpr uint32_t PMAC_MAGIC_98713 = 0x0f370000, PMAC_MAGIC_98715 = 0x0b3c0000;
constexpr uint32_t PMAC_SIACONN_MASK = 0x1, PMAC_SIATXRX_MASK = 0x711c6, PMAC_SIAGEN_MASK = 0x37;
constexpr int PMAC_SROM_ENADDR_PTR = 0x70, PMAC_SROM_TOGGLE_A = 0x76, PMAC_SROM_TOGGLE_B = 0x77;

// ---- Descriptors.
struct tlp_desc {                          // 16 bytes, little-endian, in this order
    uint32_t td_status;
    uint32_t td_ctl;
    uint32_t td_bufaddr1;
    uint32_t td_bufaddr2;                  // always the next descriptor of the ring
};
static_assert(size_is<tlp_desc, 16>() && offsetof(tlp_desc, td_bufaddr2) == 12);

constexpr uint32_t TDSTAT_OWN = 0x80000000;
// Transmit status.
enum : uint32_t {
    TDSTAT_Tx_JT = 0x4000, TDSTAT_Tx_LC = 0x200, TDSTAT_Tx_EC = 0x100, TDSTAT_Tx_UF = 0x2,
};
constexpr uint32_t TDSTAT_Tx_COLLISIONS(uint32_t s) { return (s >> 3) & 0xf; }
// Receive status.
enum : uint32_t {
    TDSTAT_ES = 0x8000, TDSTAT_Rx_DE = 0x4000, TDSTAT_Rx_RF = 0x800, TDSTAT_Rx_FS = 0x200,
    TDSTAT_Rx_LS = 0x100, TDSTAT_Rx_TL = 0x80, TDSTAT_Rx_CS = 0x40, TDSTAT_Rx_RE = 0x8,
    TDSTAT_Rx_DB = 0x4, TDSTAT_Rx_CE = 0x2,
};
constexpr uint32_t TDSTAT_Rx_LENGTH(uint32_t s) { return (s >> 16) & 0x3fff; }   // bits 16-29
// Errors that keep a frame out even with VLAN-sized frames allowed.
constexpr uint32_t TDSTAT_Rx_HARD = TDSTAT_Rx_DE | TDSTAT_Rx_RF | TDSTAT_Rx_DB | TDSTAT_Rx_CE;
static_assert(TDSTAT_Rx_HARD == 0x4806);
// Control word.
enum : uint32_t {
    TDCTL_Tx_IC = 0x80000000,              // interrupt on completion
    TDCTL_Tx_LS = 0x40000000,              // last segment
    TDCTL_Tx_FS = 0x20000000,              // first segment
    TDCTL_Tx_FT1 = 0x10000000,             // filter-type bits of setup frames
    TDCTL_Tx_SET = 0x08000000,             // setup frame
    TDCTL_ER = 0x02000000,                 // end of ring
    TDCTL_CH = 0x01000000,                 // chained
    TDCTL_Tx_FT0 = 0x00400000,
    TDCTL_SIZE1 = 0x7ff,                   // bits 0-10: buffer-1 length
};

// ---- Rings and control data.
constexpr int TULIP_NTXDESC = 1024, TULIP_NTXDESC_MASK = TULIP_NTXDESC - 1;
constexpr int TULIP_NRXDESC = 64, TULIP_NRXDESC_MASK = TULIP_NRXDESC - 1;
constexpr int TULIP_TXQUEUELEN = 64;       // transmit jobs
constexpr int TULIP_NTXSEGS = 16;          // segments per job (1 on some chips)
constexpr int TULIP_SETUP_PACKET_LEN = 192;
constexpr int TULIP_NEXTTX(int x) { return (x + 1) & TULIP_NTXDESC_MASK; }
constexpr int TULIP_NEXTRX(int x) { return (x + 1) & TULIP_NRXDESC_MASK; }

struct tlp_control_data {                  // one DMA block, in this order
    tlp_desc tcd_txdescs[TULIP_NTXDESC];
    tlp_desc tcd_rxdescs[TULIP_NRXDESC];
    uint32_t tcd_setup_packet[TULIP_SETUP_PACKET_LEN / 4];
};
static_assert(size_is<tlp_control_data, 0x44c0>() && offsetof(tlp_control_data, tcd_rxdescs) == 0x4000 &&
              offsetof(tlp_control_data, tcd_setup_packet) == 0x4400);
constexpr uint32_t TULIP_CDTXOFF(int x) { return offsetof(tlp_control_data, tcd_txdescs) + sizeof(tlp_desc) * x; }
constexpr uint32_t TULIP_CDRXOFF(int x) { return offsetof(tlp_control_data, tcd_rxdescs) + sizeof(tlp_desc) * x; }
constexpr uint32_t TULIP_CDSPOFF = offsetof(tlp_control_data, tcd_setup_packet);

// Receive buffer: the cluster less one byte, to a multiple of 4.
constexpr uint32_t TULIP_RXBUFLEN = (2048 - 1) & ~3u;
static_assert(TULIP_RXBUFLEN == 2044);

// ---- Setup frame filter modes, ORed into the setup descriptor's control word.
enum : uint32_t {
    TDCTL_Tx_FT_PERFECT = 0,
    TDCTL_Tx_FT_HASH = TDCTL_Tx_FT0,                    // hash with one perfect address
    TDCTL_Tx_FT_HASHONLY = TDCTL_Tx_FT1 | TDCTL_Tx_FT0,
};
static_assert(TDCTL_Tx_FT_HASHONLY == 0x10400000);
constexpr int TULIP_MAXADDRS = 16;          // perfect entries
constexpr int TULIP_MCHASHSIZE = 512, TULIP_PNICII_HASHSIZE = 128;
constexpr int TULIP_HASHPERFECT_WORD = 39;  // the station address in hash-plus-one mode

// ---- Serial ROM.
// ISV layout (byte offsets).
enum : int {
    TULIP_ROM_SROM_FORMAT_VERSION = 18,
    TULIP_ROM_CHIP_COUNT = 19,
    TULIP_ROM_IEEE_NETWORK_ADDRESS = 20,
    TULIP_ROM_CHIPn_DEVICE_NUMBER0 = 26,   // + 3n
    TULIP_ROM_CHIPn_INFO_LEAF_OFFSET0 = 27,   // + 3n, 16-bit
    TULIP_ROM_CRC32_CHECKSUM2 = 94,        // over bytes 0-93 (one ROM variant)
    TULIP_ROM_CRC32_CHECKSUM = 126,        // over bytes 0-125
};
constexpr int TULIP_ROM_CHIPn_DEVICE_NUMBER(int n) { return TULIP_ROM_CHIPn_DEVICE_NUMBER0 + 3 * n; }
constexpr int TULIP_ROM_CHIPn_INFO_LEAF_OFFSET(int n) { return TULIP_ROM_CHIPn_INFO_LEAF_OFFSET0 + 3 * n; }

// Media block types of an ISV leaf.
enum : int {
    TULIP_ROM_MB_21140_GPR = 0, TULIP_ROM_MB_21140_MII = 1, TULIP_ROM_MB_21142_SIA = 2,
    TULIP_ROM_MB_21142_MII = 3, TULIP_ROM_MB_21143_SYM = 4, TULIP_ROM_MB_21143_RESET = 5,
};
// Media codes of the ROM.
enum : uint8_t {
    TULIP_ROM_MB_MEDIA_TP = 0x00, TULIP_ROM_MB_MEDIA_BNC = 0x01, TULIP_ROM_MB_MEDIA_AUI = 0x02,
    TULIP_ROM_MB_MEDIA_100TX = 0x03, TULIP_ROM_MB_MEDIA_TP_FDX = 0x04,
    TULIP_ROM_MB_MEDIA_100TX_FDX = 0x05, TULIP_ROM_MB_MEDIA_100T4 = 0x06,
    TULIP_ROM_MB_MEDIA_100FX = 0x07, TULIP_ROM_MB_MEDIA_100FX_FDX = 0x08,
    TULIP_ROM_MB_MEDIA_CODE = 0x3f,        // bits 0-5 of a code byte
    TULIP_ROM_MB_EXT = 0x40,               // three SIA words follow
    TULIP_ROM_MB_EXTENDED = 0x80,          // a block's first byte: extended form
};
// A general-purpose block's command word.
enum : uint16_t {
    TULIP_ROM_MB_PS = 0x0001, TULIP_ROM_MB_OPMODE_BITS = 0x0071, TULIP_ROM_MB_POLARITY = 0x0080,
    TULIP_ROM_MB_DEFAULT = 0x4000, TULIP_ROM_MB_NOINDICATOR = 0x8000,
};
constexpr int TULIP_ROM_MB_BITPOS(uint32_t cmd) { return static_cast<int>((cmd >> 1) & 7); }
// Connection types of a 21041 leaf.
enum : uint32_t { TULIP_ROM_CONN_BNC = 0x0001, TULIP_ROM_CONN_AUI = 0x0002, TULIP_ROM_CONN_10TFDX = 0x0204 };

// The old address-ROM layout: test pattern of bytes 24-31.
constexpr uint8_t TULIP_ROM_TEST_PATTERN[8] = {0xff, 0x00, 0x55, 0xaa, 0xff, 0x00, 0x55, 0xaa};
