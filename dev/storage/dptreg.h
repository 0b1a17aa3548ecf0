// DPT SmartCache and SmartRAID boards: the EATA registers, the configuration the board
// reports, the command packet and the status packet.
#pragma once

#include <cstdint>

// Registers, offsets from the EATA register base (16 bytes into the PCI I/O window).
constexpr int DPT_DATA = 0;                // 16-bit: configuration by programmed I/O
constexpr int DPT_ADDR = 2;                // 2-5: command block address, low byte first
constexpr int DPT_IMMED = 6;               // immediate-command code
constexpr int DPT_COMMAND = 7;             // write: command
constexpr int DPT_STATUS = 7;              // read: status; reading acknowledges the interrupt
constexpr int DPT_AUX = 8;                 // auxiliary status
constexpr int DPT_NREGS = 16;
constexpr int DPT_PCI_EATA_OFFSET = 16;

enum : uint8_t {
    DPT_ST_ERROR = 0x01,
    DPT_ST_DRQ = 0x08,
    DPT_ST_SEEK = 0x10,
    DPT_ST_READY = 0x40,
    DPT_ST_BUSY = 0x80,
    DPT_ST_CFG_DATA = 0x58,                // ready, seek complete and data request
};
enum : uint8_t { DPT_AUX_BUSY = 0x01, DPT_AUX_INTR = 0x02 };
enum : uint8_t {
    DPT_CMD_RESET = 0xf9,
    DPT_CMD_READ_CONFIG = 0xf0,
    DPT_CMD_IMMEDIATE = 0xfa,
    DPT_CMD_START = 0xff,
};
// Immediate-command codes.
enum : uint8_t { DPT_IMM_INIT = 2, DPT_IMM_ABORT = 3, DPT_IMM_SHUTDOWN = 10 };

// The configuration kept (37 of the 512 bytes the board sends).
constexpr int DPT_CONFIG_KEEP = 37;
constexpr int DPT_CONFIG_SENT = 512;
constexpr int DPT_EC_LEN = 3, DPT_EC_SIG = 4, DPT_EC_FLAGS = 9, DPT_EC_HBA = 12, DPT_EC_QUEUE = 24;
constexpr int DPT_EC_MAXCHANTARG = 33, DPT_EC_MAXLUN = 34;
constexpr uint8_t DPT_EC_HBAVALID = 0x80, DPT_EC_DMASUP = 0x10;

constexpr int DPT_MAX_CHANNELS = 3;
constexpr int DPT_MAX_CCBS = 256;
constexpr int DPT_SG_SIZE = 17;
constexpr uint32_t DPT_MAX_XFER = 65536;
constexpr int DPT_SENSE_SIZE = 32;
constexpr int DPT_SCRATCH_SIZE = 256;

// Command packet control bits.
enum : uint8_t {
    DPT_CP_C0_DATA_IN = 0x80,
    DPT_CP_C0_DATA_OUT = 0x40,
    DPT_CP_C0_INTERPRET = 0x20,
    DPT_CP_C0_SCATTER = 0x08,
    DPT_CP_C0_AUTO_SENSE = 0x04,
    DPT_CP_C2_NOCACHE = 0x04,
    DPT_CP_IDENTIFY = 0xc0,
};

struct eata_sg {                           // big-endian
    uint32_t addr;
    uint32_t len;
};

// The status packet, one per board.
struct eata_sp {                           // 24 bytes
    uint8_t sp_hba_status;                 // low 7 bits
    uint8_t sp_scsi_status;
    uint8_t sp_reserved[6];
    uint32_t sp_ccbid;                     // the block's id; 0xffffffff once used
    uint8_t sp_reserved2[12];
};
static_assert(sizeof(eata_sp) == 24);
constexpr uint32_t DPT_SP_NONE = 0xffffffffu;

// HBA status codes read back.
enum : uint8_t { DPT_HBA_SELTIMEOUT = 1, DPT_HBA_RESET = 3 };
