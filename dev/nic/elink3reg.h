// Registers and commands of the 3Com Etherlink III register model: the 16-byte window whose
// offset 0x0e is the command register (write) and the status register (read) in every
// window, the other offsets banked in windows 0-5; the ID port of the ISA cards.
#pragma once

#include <cstdint>

constexpr uint32_t EP_IOSIZE = 16;         // ports the card decodes
constexpr uint32_t EP_COMMAND = 0x0e, EP_STATUS = 0x0e;

// Status register bits.
constexpr uint16_t EP_S_INTR_LATCH = 0x0001;
constexpr uint16_t EP_S_CARD_FAILURE = 0x0002;
constexpr uint16_t EP_S_TX_COMPLETE = 0x0004;
constexpr uint16_t EP_S_TX_AVAIL = 0x0008;
constexpr uint16_t EP_S_RX_COMPLETE = 0x0010;
constexpr uint16_t EP_S_COMMAND_IN_PROGRESS = 0x1000;
constexpr uint16_t EP_S_SERVED = 0x1f;     // the bits ep_intr serves (0-4)

// Command words: code in bits 15-11, argument in bits 10-0.
enum : uint16_t {
    GLOBAL_RESET = 0x0000,
    WINDOW_SELECT = 0x0800,
    START_TRANSCEIVER = 0x1000,
    RX_DISABLE = 0x1800,
    RX_ENABLE = 0x2000,
    RX_RESET = 0x2800,
    RX_DISCARD_TOP_PACK = 0x4000,
    TX_ENABLE = 0x4800,
    TX_DISABLE = 0x5000,
    TX_RESET = 0x5800,
    ACK_INTR = 0x6800,
    SET_INTR_MASK = 0x7000,
    SET_RD_0_MASK = 0x7800,
    SET_RX_FILTER = 0x8000,
    SET_TX_AVAIL_THRESH = 0x9000,
    SET_TX_START_THRESH = 0x9800,
    STOP_TRANSCEIVER = 0xb800,
};
constexpr uint16_t EP_CMD_ARG_MASK = 0x07ff;
constexpr uint16_t TX_AVAIL_THRESH_OFF = 0x7ff;
// Receive filter bits.
enum : uint16_t { FIL_INDIVIDUAL = 0x1, FIL_MULTICAST = 0x2, FIL_BRDCST = 0x4, FIL_PROMISC = 0x8 };
// What ep_init unmasks: adapter failure, transmit complete, transmit available, receive complete.
constexpr uint16_t EP_WATCHED_INTRS = 0x1e;

// Window 0.
enum : uint32_t {
    EP_W0_CONFIG_CTRL = 0x04,
    EP_W0_ADDRESS_CFG = 0x06,
    EP_W0_EEPROM_COMMAND = 0x0a,
    EP_W0_EEPROM_DATA = 0x0c,
};
// Family 4 keeps the EEPROM registers high, with another busy bit.
constexpr uint32_t CORK_W0_EEPROM_COMMAND = 0x200a, CORK_W0_EEPROM_DATA = 0x200c;
enum : uint16_t {
    EEPROM_BUSY = 0x8000,
    EEPROM_TST_MODE = 0x4000,
    CORK_EEPROM_BUSY = 0x0200,
    EEPROM_CMD_RD = 0x0080,
};
enum : uint16_t { IS_AUI = 0x2000, IS_BNC = 0x1000, IS_UTP = 0x0200 };
constexpr uint16_t ENABLE_DRQ_IRQ = 0x0001;
// EEPROM words.
enum : int { EEPROM_ADDR_CFG = 8 };       // bits 0-4 I/O base code, bits 14-15 default port

// Window 1 (family 4: 0x10 higher).
enum : uint32_t {
    EP_W1_TX_PIO_WR_1 = 0x00,
    EP_W1_RX_PIO_RD_1 = 0x00,
    EP_W1_RX_STATUS = 0x08,
    EP_W1_TX_STATUS = 0x0b,
    EP_W1_FREE_TX = 0x0c,
};
constexpr uint32_t EP_W1_CORK_OFFSET = 0x10;
// Window 2: station address, then its mask.
enum : uint32_t { EP_W2_ADDR_0 = 0x00, EP_W2_RECVMASK_0 = 0x06 };
// Window 3.
enum : uint32_t {
    EP_W3_INTERNAL_CONFIG = 0x00,
    EP_W3_INTERNAL_CONFIG_HI = 0x02,
    EP_W3_MAC_CONTROL = 0x06,
    EP_W3_RESET_OPTIONS = 0x08,
};
constexpr uint16_t CONFIG_RAMSIZE = 0x0007, CONFIG_RAMWIDTH = 0x0008;
constexpr uint16_t CONFIG_RAMSPLIT = 0x0003;
constexpr uint16_t CONFIG_MEDIAMASK = 0x0070, CONFIG_MEDIAMASK_SHIFT = 4;
constexpr uint16_t MAC_CONTROL_FDX = 0x0020;
constexpr uint8_t EP_RESET_OPTIONS_MASK = 0x7f;   // bits 0-6: media present
// Transceiver codes (high-word bits 4-6, and the driver data of ep_media_options).
enum : int {
    EPMEDIA_10BASE_T = 0, EPMEDIA_AUI = 1, EPMEDIA_10BASE_2 = 3, EPMEDIA_100BASE_TX = 4,
    EPMEDIA_100BASE_FX = 5, EPMEDIA_MII = 6, EPMEDIA_100BASE_T4 = 7,
};
// Window 4.
enum : uint32_t { EP_W4_FIFO_DIAG = 0x04, EP_W4_CTRLR_STATUS = 0x08, EP_W4_MEDIA_TYPE = 0x0a };
enum : uint16_t {
    MEDIA_TP = 0x00c0,                     // jabber guard and link-beat check
    SQE_ENABLE = 0x0008,
    LINKBEAT_ENABLE = 0x0080,
    MEDIA_LED = 0x0800,                    // link detected
};
enum : uint16_t { FIFOS_TX_OVERRUN = 0x0400, FIFOS_RX_OVERRUN = 0x0800, FIFOS_RX_STATUS_OVERRUN = 0x1000,
                  FIFOS_RX_UNDERRUN = 0x2000 };
// Window 4 physical management lines.
enum : uint32_t { PHYSMGMT_CLK = 0x01, PHYSMGMT_DATA = 0x02, PHYSMGMT_DIR = 0x04 };
// Window 5.
constexpr uint32_t EP_W5_TX_AVAIL_THRESH = 0x02;

// Receive status word.
enum : uint16_t { ERR_INCOMPLETE = 0x8000, ERR_RX = 0x4000, RX_BYTES_MASK = 0x07ff };
constexpr uint16_t ERR_RX_CODE_MASK = 0x7800;
enum : uint16_t {
    ERR_RX_OVERRUN = 0x4000, ERR_RX_RUNT = 0x5800, ERR_RX_ALIGN = 0x6000, ERR_RX_CRC = 0x6800,
    ERR_RX_OVERSIZE = 0x4800, ERR_RX_DRIBBLE = 0x1000,
};
// Transmit status byte.
enum : uint8_t { TXS_COMPLETE = 0x80, TXS_JABBER = 0x20, TXS_UNDERRUN = 0x10, TXS_MAX_COLLISION = 0x08 };

constexpr int EP_FRAME_MAX = 1518;         // the largest frame, padding included
constexpr int EP_TX_AVAIL_BYTES = 1600;    // the transmit-available threshold after reset
constexpr int EP_TX_START_MIN = 20;        // the start threshold after attach, its step

// The ID port of the ISA cards.
constexpr uint16_t ELINK_ID_PORT = 0x100;
enum : uint8_t {
    ELINK_RESET = 0xc0,
    ELINK_RESET_IDLE = 0x00,
    ELINK_ID_READ_EEPROM = 0x80,
    ELINK_ID_SET_TAG0 = 0xd0,
    ELINK_ID_SET_TAG = 0xd1,
    ELINK_ID_ACTIVATE = 0xff,
};
constexpr uint8_t ELINK_509_POLY = 0xcf;
// EEPROM words read through the ID port.
enum : int {
    EEPROM_PROD_ID = 3, EEPROM_MFG_ID = 7, EEPROM_RESOURCE_CFG = 9,
    EEPROM_PNP_16 = 16, EEPROM_PNP_19 = 19, EEPROM_PNP_20 = 20, EEPROM_PNP_21 = 21, EEPROM_PNP_22 = 22,
    EEPROM_PNP_23 = 23,
};
constexpr uint16_t MFG_ID = 0x6d50;
constexpr uint16_t PROD_ID_3C509 = 0x5090, ELINK_PROD_ID_MASK = 0xfff0;

// Chip families and flags.
enum : uint16_t { ELINK_CHIPSET_3C509 = 0, ELINK_CHIPSET_VORTEX = 1, ELINK_CHIPSET_BOOMERANG = 2,
                  ELINK_CHIPSET_CORKSCREW = 4 };
constexpr uint32_t ELINK_FLAGS_MII = 0x4000;
enum : uint8_t { ELINK_BUS_ISA = 0, ELINK_BUS_PCI = 3 };
constexpr uint8_t ELINK_BUS_32BIT = 0x2;   // bus-type bit: 32-bit FIFO transfers
