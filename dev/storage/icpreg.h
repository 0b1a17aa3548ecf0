// The ICP-Vortex GDT controllers: the command format of their services, the statuses and
// ioctl subfunctions the driver uses, and the class-5 dual-ported memory (DPMEM) layout.
#pragma once

#include <cstdint>

// Services.
constexpr int ICP_SERVICE_RAW = 3, ICP_SERVICE_CACHE = 9, ICP_SERVICE_SCREEN = 11;

// Opcodes.
enum : uint16_t {
    ICP_OP_INIT = 0, ICP_OP_READ = 1, ICP_OP_WRITE = 2, ICP_OP_INFO = 3, ICP_OP_FLUSH = 4,
    ICP_OP_IOCTL = 5, ICP_OP_DEVTYPE = 9, ICP_OP_MOUNT = 10, ICP_OP_SET_FEAT = 12,
    ICP_OP_GET_FEAT = 13, ICP_OP_UNFREEZE_IO = 26,
};
// The raw service's pass-through command shares the write opcode.
constexpr uint16_t ICP_OP_RAW_CMD = ICP_OP_WRITE;

// Controller statuses.
enum : int { ICP_S_OK = 1, ICP_S_BSY = 7, ICP_S_RAW_SCSI = 12, ICP_S_NO_STATUS = 0x1000 };

// Cache ioctl subfunctions and their parameter sizes.
constexpr uint32_t ICP_IOCTL_HDRV_INFO = 7, ICP_IOCTL_BOARD_INFO = 40, ICP_IOCTL_RAW_DESC = 94;
constexpr uint32_t ICP_IOCTL_CHAN_INFO = 0x20000005;
constexpr int ICP_HDRV_INFO_SIZE = 57, ICP_BOARD_INFO_SIZE = 84, ICP_RAW_DESC_SIZE = 36;
constexpr int ICP_CHAN_INFO_SIZE = 10;
constexpr uint32_t ICP_IOCTL_CHAN_ALL = 0xffff, ICP_IOCTL_CHAN_INFO_ARG = 0x2ffff;

// Feature bit of the raw and cache services: they take scatter/gather lists.
constexpr uint32_t ICP_FEAT_SCATTER_GATHER = 0x1;

// Offsets inside the controller command (which starts 52 bytes into a command block).
constexpr int ICP_CMD_BOARDNODE = 0, ICP_CMD_COMMANDINDEX = 4, ICP_CMD_OPCODE = 8;
constexpr int ICP_CMD_UNION = 10;                 // the service-specific part
// Cache I/O.
constexpr int ICP_CACHE_DEVICENO = 10, ICP_CACHE_BLOCKNO = 12, ICP_CACHE_BLOCKCNT = 16;
constexpr int ICP_CACHE_DESTADDR = 20, ICP_CACHE_SG_CANZ = 24, ICP_CACHE_SG_LST = 28;
constexpr int ICP_CACHE_SG_OFFSET = 52 + ICP_CACHE_SG_LST;    // in the block
// Cache ioctl.
constexpr int ICP_IOCTL_PARAM_SIZE = 10, ICP_IOCTL_SUBFUNC = 12, ICP_IOCTL_CHANNEL = 16;
constexpr int ICP_IOCTL_P_PARAM = 20;
// Raw commands.
constexpr int ICP_RAW_DIRECTION = 12, ICP_RAW_MDISC_TIME = 16, ICP_RAW_MCON_TIME = 20;
constexpr int ICP_RAW_SDATA = 24, ICP_RAW_SDLEN = 28, ICP_RAW_CLEN = 32, ICP_RAW_CMD = 36;
constexpr int ICP_RAW_TARGET = 48, ICP_RAW_LUN = 49, ICP_RAW_BUS = 50, ICP_RAW_PRIORITY = 51;
constexpr int ICP_RAW_SENSE_LEN = 52, ICP_RAW_SENSE_DATA = 56, ICP_RAW_LINK_P = 60;
constexpr int ICP_RAW_SG_RANZ = 64, ICP_RAW_SG_LST = 68;
constexpr int ICP_RAW_SG_OFFSET = 52 + ICP_RAW_SG_LST;        // in the block
constexpr uint32_t ICP_RAW_DATA_IN = 0x01000000;
constexpr int ICP_RAW_CDB_MAX = 12;

constexpr int ICP_CACHE_CMD_LEN = 28, ICP_RAW_CMD_LEN = 68, ICP_INTERNAL_CMD_LEN = 204;
constexpr uint32_t ICP_USE_SG_LIST = 0xffffffff;

constexpr int ICP_MAXCMDS = 124;                  // command blocks
constexpr int ICP_INTERNAL_BLOCKS = 4;            // kept back from the children's budget
constexpr int ICP_MAX_HDRIVES = 35;
constexpr int ICP_MAX_CHANNELS = 6;               // what the raw channel description holds
constexpr int ICP_MAXSG = 17;
constexpr int ICP_MAX_XFER = 65536;
constexpr int ICP_SECTOR_SIZE = 512;
constexpr int ICP_SCRATCH_SIZE = 8192;
constexpr int ICP_SCRATCH_SENSE = 4224;           // 124 sense slots of 32 bytes
constexpr int ICP_SENSE_LEN = 32;
constexpr int ICP_RETRIES = 6;

// Board information (ioctl 40).
constexpr int ICP_BINFO_MEMSIZE = 12, ICP_BINFO_CHAN_COUNT = 18, ICP_BINFO_TYPE_STRING = 32;
constexpr int ICP_BINFO_RAID_STRING = 48, ICP_BINFO_STRING_LEN = 16;
// Host-drive information (ioctl 7).
constexpr int ICP_HDINFO_COUNT = 32, ICP_HDINFO_LINK = 36, ICP_HDINFO_TYPE = 42;
constexpr int ICP_HDINFO_NAME = 48, ICP_HDINFO_FLAGS = 56;

// Class-5 DPMEM (the byte offsets in the window).
constexpr int ICP_MPR_SEMA0 = 0x10, ICP_MPR_EVENT_DONE = 0x12, ICP_MPR_STATUS = 0x14;
constexpr int ICP_MPR_SERVICE = 0x16, ICP_MPR_INFO = 0x18, ICP_MPR_INFO2 = 0x1c;
constexpr int ICP_MPR_LDOOR = 0x20, ICP_MPR_EDOOR = 0x2c, ICP_MPR_EDOOR_EN = 0x34;
constexpr int ICP_MPR_IC = 0x1000;
constexpr int ICP_MPR_S_CMD = 0x1000, ICP_MPR_S_STATUS = 0x1001, ICP_MPR_S_INFO = 0x1004;
constexpr int ICP_MPR_S_CMD_INDEX = 0x1018, ICP_MPR_COMM_QUEUE = 0x1028;
constexpr int ICP_MPR_COMM_SERVICE = 0x102a, ICP_MPR_COMMAND = 0x1230;
constexpr int ICP_MPR_IC_WORDS = 140;             // 32-bit words cleared by the start-up
constexpr uint8_t ICP_MPR_DEINIT = 0xff, ICP_MPR_INIT = 0xfe;
constexpr uint16_t ICP_MPR_COMMAND_OFFSET = 0x230;
constexpr uint32_t ICP_MPR_TEST_PATTERN = 0xc0ffee11;
constexpr uint8_t ICP_MPR_INTR_MASK = 0x04;

// PCI board classes, and the flag for boards whose channels address 127 targets.
constexpr int ICP_PCI = 3, ICP_PCINEW = 4, ICP_MPR = 5;
constexpr int ICP_CLASS_MASK = 0x07, ICP_FC = 0x10;
