// Registers of the SMC91C9x: a 16-byte window banked by the bank-select register at 0x0e,
// the on-chip MMU's commands, the packet layout in the chip's buffer memory, and the
// interrupt bits.
#pragma once

#include <cstdint>

#include "net/if_ether.h"

constexpr uint32_t SMC_IOSIZE = 16;
constexpr uint32_t BANK_SEL_REG_W = 0x0e;
constexpr uint16_t BSR_DETECT_MASK = 0xff00, BSR_DETECT_VALUE = 0x3300;

// Bank 0.
enum : uint32_t { TXMIT_CONTROL_REG_W = 0x00, RECV_CONTROL_REG_W = 0x04, COUNTER_REG_W = 0x06,
                  MEM_INFO_REG_W = 0x08, MEM_CFG_REG_W = 0x0a };
constexpr uint16_t TCR_ENABLE = 0x0001, TCR_SWFDUP = 0x8000;
constexpr uint16_t RCR_SOFTRESET = 0x8000, RCR_STRIP_CRC = 0x0200, RCR_ENABLE = 0x0100, RCR_ALMUL = 0x0004,
                   RCR_PROMISC = 0x0002;
constexpr uint16_t MCR_MEM_MULT_SHIFT = 9, MCR_MEM_MULT_MASK = 0x0e00;
// Bank 1.
enum : uint32_t { CONFIG_REG_W = 0x00, BASE_ADDR_REG_W = 0x02, IAR_ADDR0_REG_W = 0x04, CONTROL_REG_W = 0x0c };
constexpr uint16_t CR_AUI_SELECT = 0x0100, CR_MII_SELECT = 0x8000;
constexpr uint16_t CTR_AUTO_RELEASE = 0x0800, CTR_CR_ENABLE = 0x0040, CTR_TE_ENABLE = 0x0020,
                   CTR_LE_ENABLE = 0x0080;
// Bank 2.
enum : uint32_t { MMU_CMD_REG_W = 0x00, PACKET_NUM_REG_B = 0x02, ALLOC_RESULT_REG_B = 0x03, FIFO_PORTS_REG_W = 0x04,
                  POINTER_REG_W = 0x06, DATA_REG_W = 0x08, DATA_REG_B = 0x08, INTR_STAT_REG_B = 0x0c,
                  INTR_ACK_REG_B = 0x0c, INTR_MASK_REG_B = 0x0d };
enum : uint16_t { MMUCR_ALLOCATE = 0x20, MMUCR_RESET = 0x40, MMUCR_REMOVE_RELEASE = 0x80, MMUCR_RELEASE = 0xa0,
                  MMUCR_ENQUEUE = 0xc0 };
constexpr uint16_t MMUCR_BUSY = 0x0001;
constexpr uint8_t ARR_FAILED = 0x80;
constexpr uint16_t FIFO_REMPTY = 0x8000, FIFO_TX_MASK = 0x007f;
constexpr uint16_t PTR_RCV = 0x8000, PTR_AUTOINC = 0x4000, PTR_READ = 0x2000;
// Bank 3.
enum : uint32_t { MGMT_REG_W = 0x08, REVISION_REG_W = 0x0a };
constexpr uint32_t MR_MDO = 0x01, MR_MDI = 0x02, MR_MCLK = 0x04, MR_MDOE = 0x08;
constexpr uint16_t REV_CHIPID_MASK = 0x00f0, REV_CHIPID_SHIFT = 4, REV_REVISION_MASK = 0x000f;

// Interrupt bits.
constexpr uint8_t IM_RCV_INT = 0x01, IM_TX_INT = 0x02, IM_TX_EMPTY_INT = 0x04, IM_ALLOC_INT = 0x08,
                  IM_RX_OVRN_INT = 0x10, IM_EPH_INT = 0x20;

// Receive status word.
constexpr uint16_t RS_ALGNERR = 0x8000, RS_BADCRC = 0x2000, RS_ODDFRAME = 0x1000, RS_TOOLONG = 0x0800,
                   RS_TOOSHORT = 0x0400;
constexpr uint16_t RS_ERRORS = RS_ALGNERR | RS_BADCRC | RS_TOOLONG | RS_TOOSHORT;
// Transmit status word.
constexpr uint16_t EPHSR_TX_SUC = 0x0001, EPHSR_LATCOL = 0x0200;

enum : int { CHIP_9190 = 3, CHIP_9194 = 4, CHIP_9195 = 5, CHIP_91100 = 7, CHIP_91100FD = 8 };
constexpr int SMC_FRAME_MAX_TX = 1514;     // without the CRC the chip appends
constexpr int SMC_FRAME_MAX_RX = 1518;
constexpr int SMC_FRAME_MIN = ETHER_MIN_FRAMELEN;
