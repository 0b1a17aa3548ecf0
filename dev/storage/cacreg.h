// Compaq SMART-2 / Smart Array controllers: the command list the controller fetches by bus
// address, its commands and error bits, and the registers of the two board families.
#pragma once

#include <cstdint>

#include "core/types.h"

constexpr int CAC_MAX_CCBS = 20;           // command blocks per controller
constexpr int CAC_SG_SIZE = 32;            // scatter/gather entries per block
constexpr uint32_t CAC_MAX_XFER = 0x1fffe00;
constexpr int CAC_CCB_SIZE = 304;
constexpr int CAC_CCBS_SIZE = CAC_MAX_CCBS * CAC_CCB_SIZE;   // 6080
constexpr uint16_t CAC_REQ_WORDS = 0x43;   // 12-byte request plus 32 entries, in 32-bit words

enum : uint8_t {
    CAC_CMD_GET_LOG_DRV_INFO = 0x10,
    CAC_CMD_GET_CTRL_INFO = 0x11,
    CAC_CMD_READ = 0x20,
    CAC_CMD_WRITE = 0x30,
    CAC_CMD_WRITE_MEDIA = 0x31,            // dumps
    CAC_CMD_START_FIRMWARE = 0x99,
    CAC_CMD_FLUSH_CACHE = 0xc2,
};

// The error byte the controller writes.
enum : int {
    CAC_RET_SOFT_ERROR = 0x02,
    CAC_RET_HARD_ERROR = 0x04,
    CAC_RET_CMD_REJECTED = 0x14,           // hard error or invalid request (0x10)
    // Not the controller's: the driver gave up waiting for the command.
    CAC_RET_TIMED_OUT = 0x100,
};

// Flags of cac_cmd and of a block's driver flags word.
enum : int {
    CAC_CCB_DATA_IN = 0x1,
    CAC_CCB_DATA_OUT = 0x2,
    CAC_CCB_POSTED = 0x4,                  // in the controller
    CAC_CCB_ABANDONED = 0x8,               // its command was ended; freed when the controller returns it
    CAC_CCB_QUEUED = 0x10,                 // on the run queue
};

struct cac_sgb {
    uint32_t length;
    uint32_t addr;
};

struct cac_hdr {                           // the request head the controller reads
    uint8_t drive;
    uint8_t priority;
    uint16_t size;                         // of the request part, in 32-bit words
};

struct cac_req {
    uint16_t next;
    uint8_t command;
    uint8_t error;                         // written by the controller
    uint32_t blkno;
    uint16_t bcount;                       // 512-byte blocks
    uint8_t sgcount;
    uint8_t reserved;
};

// Native (SMART-2) registers.
constexpr int CAC_REG_CMD_FIFO = 0x04;     // write: post; read 0: full
constexpr int CAC_REG_DONE_FIFO = 0x08;    // read: a finished list, 0 none
constexpr int CAC_REG_INTR_MASK = 0x0c;
constexpr int CAC_REG_INTR_PENDING = 0x14;
constexpr uint32_t CAC_INTR_PENDING = 0x1;

// Registers of the later PCI boards.
constexpr int CAC_42XX_STATUS = 0x30;
constexpr int CAC_42XX_MASK = 0x34;
constexpr int CAC_42XX_CMD_FIFO = 0x40;    // reads non-zero while full
constexpr int CAC_42XX_DONE_FIFO = 0x44;   // 0xffffffff when empty; write 0 to pop
constexpr uint32_t CAC_42XX_INTR_PENDING = 0x8;
constexpr uint32_t CAC_42XX_DONE_EMPTY = 0xffffffffu;
constexpr uint32_t CAC_FAILED_BITS = 0x3;  // low bits of a returned address

// Controller information (512 bytes): the logical-drive count first.
constexpr int CAC_CTRL_INFO_SIZE = 512;
// Logical-drive information.
constexpr int CAC_DRV_INFO_SIZE = 23;
