// The Adaptec AAC-family firmware interface: FIBs, the common area shared with the
// controller, its eight queues, the synchronous mailbox commands, and the register layout of
// the two board families.
#pragma once

#include <cstddef>
#include <cstdint>

// FIB: a 32-byte header and 480 data bytes, little-endian.
struct aac_fib_header {
    uint32_t xfer_state;
    uint16_t command;
    uint8_t structure_type;
    uint8_t flags;
    uint16_t size;                         // header plus command data
    uint16_t sender_size;
    uint32_t sender_address;               // our kernel address of the FIB
    uint32_t receiver_address;             // its bus address
    uint32_t sender_data;                  // byte offset of the block | 0x80000000
    uint32_t handle[2];
};
constexpr int AAC_FIB_SIZE = 512, AAC_FIB_DATASIZE = 480;
struct aac_fib {
    aac_fib_header header;
    uint8_t data[AAC_FIB_DATASIZE];
};
static_assert(sizeof(aac_fib_header) == 32 && sizeof(aac_fib) == AAC_FIB_SIZE);
static_assert(offsetof(aac_fib_header, sender_data) == 20);

// Transfer states.
constexpr uint32_t AAC_FIBSTATE_SYNC = 0x0d, AAC_FIBSTATE_SYNC_DATA = 0x1020;
constexpr uint32_t AAC_FIBSTATE_BLOCKIO = 0x10a5, AAC_FIBSTATE_FREE = 0x8;
constexpr uint32_t AAC_FIBSTATE_SHUTDOWN = 0x8000;
constexpr uint32_t AAC_SENDERDATA_BLOCK = 0x80000000u;

// FIB commands.
enum : uint16_t {
    AAC_CMD_CONTAINER = 500, AAC_CMD_AIF_REQUEST = 700, AAC_CMD_SHUTDOWN = 702,
    AAC_CMD_ADAPTER_INFO = 703,
};
// Container subcommands.
constexpr uint32_t AAC_CT_GET_INFO = 1, AAC_CT_GET_INFO_ARG = 8, AAC_CT_BLOCK_READ = 6;
constexpr uint32_t AAC_CT_BLOCK_WRITE = 7, AAC_CT_CLOSE = 5, AAC_CT_STABLE = 2;
constexpr int AAC_CONTAINER_INFO_SIZE = 100, AAC_ADAPTER_INFO_SIZE = 88;

// Synchronous mailbox commands.
constexpr uint32_t AAC_MBOX_INIT_STRUCT = 5, AAC_MBOX_SYNC_FIB = 12, AAC_MBOX_GET_FWINFO = 0x11;

// Status and interrupt bits.
constexpr uint32_t AAC_FWSTATE_SELFTEST_FAILED = 0x04, AAC_FWSTATE_UP = 0x80, AAC_FWSTATE_PANIC = 0x100;
constexpr uint32_t AAC_DB_SYNC_COMMAND = 0x01, AAC_DB_COMMAND_READY = 0x02, AAC_DB_RESPONSE_READY = 0x04;
constexpr uint32_t AAC_DB_COMMAND_NOT_FULL = 0x08, AAC_DB_RESPONSE_NOT_FULL = 0x10;
constexpr uint32_t AAC_DB_PRINTF = 0x20;
constexpr uint32_t AAC_DB_QUEUE_SPACE = 0x19;

// Queues.
constexpr int AAC_QUEUES = 8;
enum : int {
    AAC_HOST_NORM_CMD = 0, AAC_ADAP_NORM_CMD = 2, AAC_HOST_NORM_RESP = 4, AAC_ADAP_NORM_RESP = 6,
};
constexpr int AAC_QUEUE_ENTRIES[AAC_QUEUES] = {8, 4, 512, 4, 512, 4, 8, 4};
constexpr uint32_t AAC_QUEUE_BITS[AAC_QUEUES] = {0x8, 0, 0x2, 0, 0x10, 0, 0x4, 0};
constexpr uint32_t AAC_QUEUE_ARRAY[AAC_QUEUES] = {0x40, 0x80, 0xa0, 0x10a0, 0x10c0, 0x20c0, 0x20e0, 0x2120};
constexpr uint32_t AAC_QUEUE_TABLE_SIZE = 8512;

// The common area.
constexpr uint32_t AAC_COMM_ADAPTER_FIBS = 0x0000, AAC_COMM_ADAPTER_FIBS_SIZE = 4096;
constexpr uint32_t AAC_COMM_INIT = 0x1000;
constexpr uint32_t AAC_COMM_QTABLE = (0x1044 + 15) & ~15u;
// The message buffer and the synchronous FIB follow the queue table.
constexpr uint32_t AAC_COMM_PRINTF = AAC_COMM_QTABLE + AAC_QUEUE_TABLE_SIZE, AAC_PRINTF_SIZE = 256;
constexpr uint32_t AAC_COMM_SYNC_FIB = AAC_COMM_PRINTF + AAC_PRINTF_SIZE;
constexpr uint32_t AAC_COMM_SIZE = AAC_COMM_SYNC_FIB + AAC_FIB_SIZE;
// Init structure words.
constexpr uint32_t AAC_INIT_REVISION = 0x00, AAC_INIT_QTABLE = 0x0c, AAC_INIT_FIBS_BUS = 0x14;
constexpr uint32_t AAC_INIT_FIBS_KVA = 0x18, AAC_INIT_FIBS_SIZE = 0x1c, AAC_INIT_FIB_ALIGN = 0x20;
constexpr uint32_t AAC_INIT_PRINTF_BUS = 0x24, AAC_INIT_PRINTF_SIZE = 0x28;
constexpr uint32_t AAC_INIT_STRUCT_REVISION = 3;

constexpr int AAC_NCCBS = 256;
constexpr int AAC_MAX_CONTAINERS = 64;
constexpr int AAC_MAX_SGENTRIES = 17;
constexpr int AAC_MAX_XFER = 65536;
constexpr int AAC_BLOCK_SIZE = 512;
constexpr uint32_t AAC_FIBS_SIZE = AAC_NCCBS * AAC_FIB_SIZE;

// Registers, by family.
constexpr int AAC_FAM0_FWSTATUS = 0x6c, AAC_FAM0_QNOTIFY = 0x20, AAC_FAM0_ISTATUS = 0x2c;
constexpr int AAC_FAM0_MAILBOX = 0x50, AAC_FAM0_IMASK = 0x34;
constexpr int AAC_FAM1_FWSTATUS = 0xc4, AAC_FAM1_QNOTIFY = 0x9e, AAC_FAM1_ISTATUS = 0x9c;
constexpr int AAC_FAM1_ICLEAR = 0x98, AAC_FAM1_MAILBOX = 0xa8, AAC_FAM1_IENABLE = 0xa0;
constexpr int AAC_FAM1_IDISABLE = 0xa4;
constexpr int AAC_FAM1_FWVER_MAJOR = 0xac, AAC_FAM1_FWVER_MINOR = 0xb0;
constexpr uint32_t AAC_FAM0_INTR_ENABLE = 0xffffffd9, AAC_FAM0_INTR_DISABLE = 0xffffffff;
constexpr uint16_t AAC_FAM1_INTR_ENABLE = 0x26, AAC_FAM1_INTR_DISABLE = 0xffff;
