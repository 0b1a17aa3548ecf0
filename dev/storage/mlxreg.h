// Mylex DAC960 controllers: mailbox commands, completion statuses, the answers the driver
// reads, and the registers of the three register interfaces.
#pragma once

#include <cstdint>

constexpr int MLX_NCCBS = 63;              // command blocks, idents 0-62
constexpr int MLX_NSEG = 17;               // scatter/gather entries per block
constexpr int MLX_SGL_SIZE = MLX_NSEG * 8; // 136 bytes per block
constexpr int MLX_SGL_AREA = MLX_NCCBS * MLX_SGL_SIZE;   // 8568
constexpr uint32_t MLX_MAX_XFER = 65536;
constexpr int MLX_MAX_DRIVES = 32;
constexpr int MLX_SPECIAL_RESERVE = 6;     // blocks only special commands may take
constexpr int MLX_MAILBOX = 16;            // bytes 13-15 stay zero
constexpr int MLX_SECTOR = 512;

enum : uint8_t {
    MLX_CMD_DIRECT_CDB = 0x04,
    MLX_CMD_ENQUIRY_OLD = 0x05,
    MLX_CMD_FLUSH = 0x0a,
    MLX_CMD_REBUILDSTAT = 0x0c,
    MLX_CMD_STARTCHANNEL = 0x12,
    MLX_CMD_STOPCHANNEL = 0x13,
    MLX_CMD_REBUILDASYNC = 0x16,
    MLX_CMD_ENQSYSDRIVE = 0x19,
    MLX_CMD_ENQUIRY2 = 0x1c,
    MLX_CMD_CHECKASYNC = 0x1e,
    MLX_CMD_ENQUIRY = 0x53,
    MLX_CMD_LOGOP = 0x72,
    MLX_CMD_READSG_OLD = 0x82,
    MLX_CMD_WRITESG_OLD = 0x83,
    MLX_CMD_READSG = 0xb6,
    MLX_CMD_WRITESG = 0xb7,
};

// Statuses the driver gives blocks itself.
constexpr uint32_t MLX_STATUS_BUSY = 0xbabe;     // in progress
constexpr uint32_t MLX_STATUS_LOST = 0xdead;     // expired: software time-out
constexpr uint32_t MLX_STATUS_WEDGED = 0xdeaf;   // the controller would not take it

constexpr int MLX_ENQUIRY_SIZE = 192, MLX_ENQUIRY_OLD_SIZE = 94, MLX_ENQUIRY2_SIZE = 128;
constexpr int MLX_SYSDRIVE_SIZE = 256, MLX_REBUILDSTAT_SIZE = 12, MLX_EVENTLOG_SIZE = 1024;

constexpr uint16_t MLX_SYSD_ONLINE = 3, MLX_SYSD_CRITICAL = 4, MLX_SYSD_OFFLINE = 0xff;

// ENQUIRY2 offsets.
constexpr int MLX_E2_MODEL = 0, MLX_E2_FWMAJOR = 4, MLX_E2_FWMINOR = 5, MLX_E2_FWBUILD = 6, MLX_E2_FWTURN = 7;
constexpr int MLX_E2_NCHAN = 13, MLX_E2_MEMSIZE = 24, MLX_E2_MAXCMDS = 60;
// ENQUIRY offsets.
constexpr int MLX_ENQ_NDRIVES = 0, MLX_ENQ_EVENTSEQ = 142;

// ---- Register interfaces. Versions 2 and 3.
constexpr int MLX_V3_MAILBOX = 0x00, MLX_V3_MAILBOX_BYTES = 13;
constexpr int MLX_V3_IDBR = 0x40, MLX_V3_ODBR = 0x41, MLX_V3_IER = 0x43;
constexpr int MLX_V3_STATUS_IDENT = 0x0d, MLX_V3_STATUS = 0x0e, MLX_V3_FWERROR = 0x3f;
// Version 4 (32-bit doorbells and mask).
constexpr int MLX_V4_MAILBOX = 0x1000, MLX_V4_IDBR = 0x20, MLX_V4_ODBR = 0x2c, MLX_V4_IER = 0x34;
constexpr int MLX_V4_STATUS_IDENT = 0x1018, MLX_V4_STATUS = 0x101a, MLX_V4_FWERROR = 0x103f;
// Version 5.
constexpr int MLX_V5_MAILBOX = 0x50, MLX_V5_IDBR = 0x60, MLX_V5_ODBR = 0x61, MLX_V5_IER = 0x34;
constexpr int MLX_V5_STATUS_IDENT = 0x5d, MLX_V5_STATUS = 0x5e, MLX_V5_FWERROR = 0x63;

constexpr uint32_t MLX_IDB_FULL = 0x01;    // v2-v4: set while busy; v5: set when free
constexpr uint32_t MLX_IDB_INIT_BUSY = 0x02;   // v2-v4: set while initialising; v5: set when done
constexpr uint32_t MLX_ODB_SAVAIL = 0x01;  // a completion waits
constexpr uint32_t MLX_DB_ACK_STATUS = 0x02;   // written to the inbound doorbell after a completion
constexpr uint32_t MLX_FWERROR_PENDING = 0x04;
