// The Intel 82586's shared-memory structures: the system configuration pointer, the
// intermediate pointer, the system control block, command blocks, transmit buffer
// descriptors, receive frame and buffer descriptors; their fields as byte offsets.
#pragma once

#include <cstdint>

// SCP and ISCP.
constexpr int IE_SCP_BUS_USE = 2, IE_SCP_ISCP = 8, IE_SCP_SZ = 12;
constexpr int IE_ISCP_BUSY = 0, IE_ISCP_SCB = 2, IE_ISCP_BASE = 4, IE_ISCP_SZ = 8;

// SCB.
constexpr int IE_SCB_STATUS = 0, IE_SCB_CMD = 2, IE_SCB_CMDLST = 4, IE_SCB_RCVLST = 6, IE_SCB_ERRCRC = 8,
              IE_SCB_ERRALN = 10, IE_SCB_ERRRES = 12, IE_SCB_ERROVR = 14, IE_SCB_SZ = 16;
constexpr uint16_t IE_ST_WHENCE = 0xf000, IE_ST_CMD_DONE = 0x8000, IE_ST_RECV = 0x4000, IE_ST_CNA = 0x2000,
                   IE_ST_RNR = 0x1000;
constexpr uint16_t IE_CUS_MASK = 0x0700, IE_CUS_ACTIVE = 0x0200;
constexpr uint16_t IE_RUS_MASK = 0x0070, IE_RUS_SUSPEND = 0x0010, IE_RUS_NOSPACE = 0x0020, IE_RUS_READY = 0x0040;
constexpr uint16_t IE_CUC_MASK = 0x0700, IE_CUC_START = 0x0100, IE_CUC_SUSPEND = 0x0300, IE_CUC_ABORT = 0x0400;
constexpr uint16_t IE_RUC_MASK = 0x0070, IE_RUC_START = 0x0010, IE_RUC_RESUME = 0x0020, IE_RUC_SUSPEND = 0x0030,
                   IE_RUC_ABORT = 0x0040;

// Command blocks.
enum : int { IE_CMD_COMMON_STATUS = 0, IE_CMD_COMMON_CMD = 2, IE_CMD_COMMON_LINK = 4 };
constexpr uint16_t IE_STAT_COMPL = 0x8000, IE_STAT_BUSY = 0x4000, IE_STAT_OK = 0x2000;
constexpr uint16_t IE_CMD_LAST = 0x8000, IE_CMD_SUSPEND = 0x4000, IE_CMD_INTR = 0x2000;
enum : uint16_t { IE_CMD_NOP = 0, IE_CMD_IASETUP = 1, IE_CMD_CONFIG = 2, IE_CMD_MCAST = 3, IE_CMD_XMIT = 4,
                  IE_CMD_TDR = 5 };
constexpr int IE_CMD_CFG_SZ = 18, IE_CMD_NOP_SZ = 6, IE_CMD_XMIT_SZ = 16;
constexpr int IE_CMD_IAS_EADDR = 6, IE_CMD_MCAST_BYTES = 6, IE_CMD_MCAST_MADDR = 8, IE_CMD_TDR_TIME = 6,
              IE_CMD_XMIT_DESC = 6;
constexpr uint16_t IE_TDR_SUCCESS = 0x8000, IE_TDR_XCVR = 0x4000, IE_TDR_OPEN = 0x2000, IE_TDR_SHORT = 0x1000,
                   IE_TDR_TIME = 0x07ff;
constexpr uint16_t IE_XS_ABORTED = 0x1000, IE_XS_NOCARRIER = 0x0400, IE_XS_LOSTCTS = 0x0200,
                   IE_XS_UNDERRUN = 0x0100, IE_XS_EXCMAX = 0x0020, IE_XS_MAXCOLL = 0x000f;

// Transmit buffer descriptor.
enum : int { IE_XBD_LEN = 0, IE_XBD_NEXT = 2, IE_XBD_BUF = 4, IE_XBD_SZ = 8 };
constexpr uint16_t IE_XBD_LAST = 0x8000;

// Receive frame descriptor.
enum : int { IE_RFRAME_STATUS = 0, IE_RFRAME_LAST = 2, IE_RFRAME_NEXT = 4, IE_RFRAME_BUFDESC = 6, IE_RFRAME_SZ = 24 };
constexpr uint16_t IE_FD_COMPLETE = 0x8000, IE_FD_BUSY = 0x4000, IE_FD_OK = 0x2000, IE_FD_RNR = 0x0200;
constexpr uint16_t IE_FD_EOL = 0x8000, IE_FD_SUSP = 0x4000;

// Receive buffer descriptor.
enum : int { IE_RBD_STATUS = 0, IE_RBD_NEXT = 2, IE_RBD_BUFADDR = 4, IE_RBD_BUFLEN = 8, IE_RBD_SZ = 12 };
constexpr uint16_t IE_RBD_LAST = 0x8000, IE_RBD_USED = 0x4000, IE_RBD_CNTMASK = 0x3fff, IE_RBD_EOL = 0x8000;

constexpr int IE_RBUF_SIZE = 256;
constexpr int IE_TBUF_SIZE = 1518;         // also the largest frame
constexpr int IE_FRAME_MIN = 64;           // shorter frames go out padded to this
constexpr int IE_NTXBUF = 2;
constexpr int IE_NRXBUF_PER_FRAME = 3;
// The transmit half of the buffer area and one receive frame with its buffers.
constexpr int IE_TX_AREA = 2 * IE_CMD_NOP_SZ + 2 * IE_CMD_XMIT_SZ + 2 * IE_XBD_SZ + 2 * IE_TBUF_SIZE;
constexpr int IE_RX_FRAME_AREA = IE_RFRAME_SZ + IE_NRXBUF_PER_FRAME * (IE_RBD_SZ + IE_RBUF_SIZE);
static_assert(IE_TX_AREA == 3096 && IE_RX_FRAME_AREA == 828);
