// Registers and command packets of the 3ware Escalade controllers.
#pragma once

#include <cstdint>

// Registers, 32-bit, in the I/O window of BAR 0x10.
constexpr int TWE_REG_CTL = 0x0, TWE_REG_STS = 0x4, TWE_REG_CMD_QUEUE = 0x8, TWE_REG_RESP_QUEUE = 0xc;

// Control register writes.
constexpr uint32_t TWE_CTL_DISABLE_INTRS = 0x00000040;
constexpr uint32_t TWE_CTL_RESET = 0x000f0340;
constexpr uint32_t TWE_CTL_CONNECTED = 0x00044080;      // interrupts enabled, connection up
constexpr uint32_t TWE_CTL_CLEAR_PCI_ABORT = 0x00080000;
constexpr uint32_t TWE_CTL_CLEAR_ATTN = 0x00040000;
constexpr uint32_t TWE_CTL_CLEAR_HOST = 0x00020000;

// Status register bits.
constexpr uint32_t TWE_STS_PCI_ABORT = 0x00080000;
constexpr uint32_t TWE_STS_ATTN = 0x00040000;            // an AEN is queued
constexpr uint32_t TWE_STS_HOST_INTR = 0x00020000;       // command interrupt
constexpr uint32_t TWE_STS_RESP_INTR = 0x00010000;
constexpr uint32_t TWE_STS_CMD_FULL = 0x00008000;
constexpr uint32_t TWE_STS_RESP_EMPTY = 0x00004000;
constexpr uint32_t TWE_STS_READY = 0x00002000;           // microcontroller ready
constexpr uint32_t TWE_STS_ERRORS = 0x00f80000;

constexpr uint32_t twe_resp_id(uint32_t resp) { return (resp >> 4) & 0xff; }

// Opcodes with their scatter/gather offset in bits 5-7 of byte 0.
constexpr uint8_t TWE_OP_INIT_CONNECTION = 0x01;
constexpr uint8_t TWE_OP_GET_PARAM = 0x52;               // list at word 2
constexpr uint8_t TWE_OP_READ = 0x62, TWE_OP_WRITE = 0x63;   // list at word 3

constexpr int TWE_MAX_UNITS = 16;
constexpr int TWE_MAX_QUEUECNT = 129;                    // command slots; slot 0 is reserved
constexpr int TWE_SECTOR_SIZE = 512;
constexpr int TWE_MAX_XFER = 65536;
constexpr int TWE_MAX_SEGS = 17;
constexpr int TWE_SG_ENTRIES = 62;
constexpr int TWE_PACKET_SIZE = 512;
constexpr int TWE_PARAM_SIZE = 512;

// Parameter tables.
constexpr uint16_t TWE_TABLE_UNIT_SUMMARY = 0x0003;      // parameter 3, 16 bytes: bit 0 present
constexpr uint8_t TWE_PARAM_UNIT_SUMMARY = 3;
constexpr uint16_t TWE_TABLE_UNIT_INFO = 0x0300;         // + unit; parameter 4, 4 bytes: sectors
constexpr uint8_t TWE_PARAM_UNIT_CAPACITY = 4;
constexpr uint16_t TWE_TABLE_AEN = 0x0401;               // parameter 2, 2 bytes: code, unit
constexpr uint8_t TWE_PARAM_AEN = 2;

constexpr uint8_t TWE_AEN_QUEUE_EMPTY = 0x00, TWE_AEN_SOFT_RESET = 0x01;

// A command packet, little-endian; the scatter/gather list follows at word 2 or 3.
struct twe_sg_entry {
    uint32_t address;
    uint32_t length;
};
struct twe_cmd {
    uint8_t opcode;                        // bits 0-4 opcode, 5-7 list offset in words
    uint8_t size;                          // words, list included
    uint8_t request_id;
    uint8_t unit_host;                     // bits 0-3 unit
    uint8_t status;                        // written by the controller; 0 success
    uint8_t flags;
    uint16_t count;                        // blocks; 1 for a parameter; 255 credits for a connection
    uint32_t lba;                          // read/write; the parameter list begins here instead
    uint8_t rest[TWE_PACKET_SIZE - 12];
};
static_assert(sizeof(twe_cmd) == TWE_PACKET_SIZE);

// The parameter buffer, both directions.
struct twe_param {
    uint16_t table_id;
    uint8_t param_id;
    uint8_t param_size;
    uint8_t data[TWE_PARAM_SIZE - 4];
};
static_assert(sizeof(twe_param) == TWE_PARAM_SIZE);
