// The CS8900/CS8920 PacketPage: the ports of the 16-byte I/O window, the PacketPage
// registers and bits the cs driver uses, the configuration EEPROM's words and the event
// words of the interrupt status queue.
#pragma once

#include <cstdint>

// Supplies offsets, masks and limits only, with no state or functions. A PacketPage offset goes to
// the pointer port and the value then moves through the data port, so another access between the
// two steps would redirect the transfer. In memory mode the same offset indexes the memory window
// directly.
constexpr uint32_t CS8900_IOSIZE = 16;
constexpr uint32_t CS8900_MEMSIZE = 4096;
constexpr uint16_t EISA_REG_CODE = 0x630e;  // PacketPage 0: these chips' identification

// Ports of the I/O window.
enum : uint32_t {
    PORT_RXTX_DATA = 0x00,
    PORT_TX_CMD = 0x04,
    PORT_TX_LENGTH = 0x06,
    PORT_ISQ = 0x08,
    PORT_PKTPG_PTR = 0x0a,
    PORT_PKTPG_DATA = 0x0c,
};

// PacketPage registers.
enum : uint16_t {
    PKTPG_EISA_NUM = 0x0000,
    PKTPG_PRODUCT_ID = 0x0002,
    PKTPG_INT_NUM = 0x0022,
    PKTPG_DMA_CHANNEL = 0x0024,
    PKTPG_DMA_FRAME_COUNT = 0x0028,
    PKTPG_MEM_BASE = 0x002c,
    PKTPG_EEPROM_CMD = 0x0040,
    PKTPG_EEPROM_DATA = 0x0042,
    PKTPG_FRAME_BYTE_COUNT = 0x0050,
    PKTPG_RX_CFG = 0x0102,
    PKTPG_RX_CTL = 0x0104,
    PKTPG_TX_CFG = 0x0106,
    PKTPG_BUF_CFG = 0x010a,
    PKTPG_LINE_CTL = 0x0112,
    PKTPG_SELF_CTL = 0x0114,
    PKTPG_BUS_CTL = 0x0116,
    PKTPG_TEST_CTL = 0x0118,
    PKTPG_AUTONEG_CTL = 0x011c,
    PKTPG_ISQ = 0x0120,
    PKTPG_RX_EVENT = 0x0124,
    PKTPG_RX_MISS = 0x0130,
    PKTPG_TX_COL = 0x0132,
    PKTPG_SELF_ST = 0x0136,
    PKTPG_BUS_ST = 0x0138,
    PKTPG_TX_CMD = 0x0144,
    PKTPG_TX_LENGTH = 0x0146,
    PKTPG_LOG_ADDR = 0x0150,
    PKTPG_IND_ADDR = 0x0158,
    PKTPG_8920_INT_NUM = 0x0370,
    PKTPG_RX_STATUS = 0x0400,
    PKTPG_RX_LENGTH = 0x0402,
    PKTPG_RX_FRAME = 0x0404,
    // Both frame areas fit a 1518-byte frame: receive spans 0x0404 to 0x09f1, below this offset,
    // and transmit ends at 0x0fed, inside the 4096-byte page.
    PKTPG_TX_FRAME = 0x0a00,
};

// Product ID.
constexpr uint16_t PROD_ID_MASK = 0xe000, PROD_REV_SHIFT = 8, PROD_REV_MASK = 0x1f;
// Compare these after PROD_ID_MASK, but shift before applying PROD_REV_MASK: 0x6700 gives 0x6000,
// a CS8920M, and revision (0x6700 >> 8) & 0x1f = 7.
enum : uint32_t { PROD_ID_CS8900 = 0x0000, PROD_ID_CS8920 = 0x4000, PROD_ID_CS8920M = 0x6000 };

// Register bits.
constexpr uint16_t RX_CFG_SKIP = 0x0040;
// The enables sit at the positions of the receive event bits: 0x0100 + 0x1000 + 0x2000 + 0x4000 =
// 0x7100.
constexpr uint16_t RX_CFG_ALL_IE = 0x7100, RX_CFG_RX_DMA_ONLY = 0x0200;
constexpr uint16_t RX_CTL_PROMISC = 0x0f80, RX_CTL_NORMAL = 0x0f00;
constexpr uint16_t TX_CFG_ALL_IE = 0x8fc0;
constexpr uint16_t BUF_CFG_ALL_IE = 0x0280, BUF_CFG_RX_EARLY = 0xb000;
constexpr uint16_t LINE_CTL_RX_ON = 0x0040, LINE_CTL_TX_ON = 0x0080, LINE_CTL_AUI_ONLY = 0x0100;
constexpr uint16_t SELF_CTL_RESET = 0x0040, SELF_CTL_HC1E = 0x2000, SELF_CTL_HCB1 = 0x8000;
constexpr uint16_t BUS_CTL_USE_SA = 0x0200, BUS_CTL_MEM_MODE = 0x0400, BUS_CTL_DMA_BURST = 0x0800,
                   BUS_CTL_IOCHRDY = 0x1000, BUS_CTL_DMA_SIZE = 0x2000, BUS_CTL_INT_ENBL = 0x8000;
constexpr uint16_t TEST_CTL_FDX = 0x4000;
constexpr uint16_t AUTOCTL_CS8920 = 0x0200;
constexpr uint16_t SELF_ST_INIT_DONE = 0x0080, SELF_ST_SI_BUSY = 0x0100, SELF_ST_EEP_PRES = 0x0200,
                   SELF_ST_EEP_OK = 0x0400, SELF_ST_MEMBASE_TEST = 0x0800;
constexpr uint16_t BUS_ST_TX_BID_ERR = 0x0080, BUS_ST_RDY4TXNOW = 0x0100;
constexpr uint16_t EEPROM_CMD_READ = 0x0200, EEPROM_CMD_ELSEL = 0x0400;

// Interrupt status queue: the register number in bits 0-5.
constexpr uint16_t ISQ_CODE_MASK = 0x003f;
// An entry of 0x0104 masks to 0x04, a receive event, and leaves 0x0100, RX_EVENT_RX_OK. The event
// bits start at 0x0040, so they never overlap the register number.
enum : uint16_t { ISQ_RX_EVENT = 0x04, ISQ_TX_EVENT = 0x08, ISQ_BUFFER_EVENT = 0x0c, ISQ_RX_MISS_EVENT = 0x10,
                  ISQ_TX_COL_EVENT = 0x12 };
constexpr uint16_t RX_EVENT_DRIBBLE = 0x0080, RX_EVENT_RX_OK = 0x0100, RX_EVENT_CRC_ERR = 0x1000,
                   RX_EVENT_RUNT = 0x2000, RX_EVENT_X_DATA = 0x4000;
// TX_EVENT_COLL_MASK covers a four-bit count, not flags: 0x1800 >> 11 is 3 collisions.
constexpr uint16_t TX_EVENT_LOSS_CRS = 0x0040, TX_EVENT_SQE_ERR = 0x0080, TX_EVENT_OUT_WIN = 0x0200,
                   TX_EVENT_JABBER = 0x0400, TX_EVENT_COLL_MASK = 0x7800, TX_EVENT_16_COLL = 0x8000;
constexpr uint16_t BUF_EVENT_SW_INT = 0x0040, BUF_EVENT_RX_DMA = 0x0080, BUF_EVENT_TX_UNDR = 0x0200,
                   BUF_EVENT_RX_128 = 0x0800, BUF_EVENT_RX_DEST = 0x8000;

// Configuration EEPROM words.
enum : int {
    EEPROM_IND_ADDR_H = 0x1c, EEPROM_ISA_CFG = 0x1f, EEPROM_MEM_BASE = 0x20, EEPROM_XMIT_CTL = 0x23,
    EEPROM_ADPTR_CFG = 0x24,
};
constexpr uint16_t ISA_CFG_IRQ_MASK = 0x000f, ISA_CFG_USE_SA = 0x0080, ISA_CFG_IOCHRDY = 0x0100,
                   ISA_CFG_MEM_MODE = 0x8000;
// The media field must be masked and compared whole: 10BASE2 (0x0060) contains the AUI bit
// (0x0040), so a plain bit test would take it for AUI.
constexpr uint16_t ADPTR_CFG_MEDIA = 0x0060, ADPTR_CFG_AUI = 0x0040, ADPTR_CFG_10BASE2 = 0x0060,
                   ADPTR_CFG_DCDC_POL = 0x0080;
constexpr uint16_t XMIT_CTL_FDX = 0x8000;

// The limit is 34952 reads, not a time, so the longest wait depends on bus speed.
constexpr int CS_EEPROM_POLLS = 0x8888;     // SelfST reads before an EEPROM or reset wait gives up
constexpr int CS_ID_READS = 10000;          // identification reads at attach
// 14 bytes of header, 1500 of data and 4 of CRC.
constexpr int CS_FRAME_MAX = 1518;

// Configuration flags.
enum : uint32_t {
    // These values differ from the EEPROM's bits and need translating one by one: ISA_CFG_MEM_MODE
    // is 0x8000, which here means CFGFLG_NOT_EEPROM.
    CFGFLG_MEM_MODE = 0x0001,
    CFGFLG_USE_SA = 0x0002,
    CFGFLG_IOCHRDY = 0x0004,
    CFGFLG_DCDC_POL = 0x0008,
    CFGFLG_DMA_MODE = 0x0020,
    CFGFLG_ATTACHED = 0x0040,
    CFGFLG_CARDBUS_HACK = 0x0080,
    CFGFLG_ENABLED = 0x0100,
    CFGFLG_NOT_EEPROM = 0x8000,
};
