// The Intel i8255x 10/100 Ethernet chips: the system control block's registers, the command
// blocks the command unit runs, the receive frame areas the receive unit fills, the
// statistics dump and the serial EEPROM's words (little-endian formats, bus addresses of 32
// bits).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- System control block (offsets in bytes).
enum : uint32_t {
    FXP_CSR_SCB_RUSCUS = 0,                // 8 bits: unit states
    FXP_CSR_SCB_STATACK = 1,               // 8 bits: interrupt causes, written back to acknowledge
    FXP_CSR_SCB_COMMAND = 2,               // 8 bits: cleared by the chip when it took the command
    FXP_CSR_SCB_INTRCNTL = 3,
    FXP_CSR_SCB_GENERAL = 4,               // 32 bits: the next command's argument
    FXP_CSR_PORT = 8,                      // 32 bits
    FXP_CSR_EEPROMCONTROL = 14,            // 16 bits
    FXP_CSR_MDICONTROL = 16,               // 32 bits
};

// Interrupt causes.
enum : uint8_t {
    FXP_SCB_STATACK_RNR = 0x10,            // receive unit not ready
    FXP_SCB_STATACK_CNA = 0x20,            // command unit left the active state
    FXP_SCB_STATACK_FR = 0x40,             // frame received
    FXP_SCB_STATACK_CXTNO = 0x80,          // command done
};

// Unit states in the status byte: command unit bits 6-7.
constexpr uint8_t FXP_SCB_CUS_MASK = 0xc0, FXP_SCB_CUS_ACTIVE = 0x80;

// Commands.
enum : uint8_t {
    FXP_SCB_COMMAND_CU_START = 0x10, FXP_SCB_COMMAND_CU_RESUME = 0x20,
    FXP_SCB_COMMAND_CU_DUMP_ADR = 0x40, FXP_SCB_COMMAND_CU_BASE = 0x60,
    FXP_SCB_COMMAND_CU_DUMPRESET = 0x70,
    FXP_SCB_COMMAND_RU_START = 0x01, FXP_SCB_COMMAND_RU_BASE = 0x06,
};

// Port commands.
enum : uint32_t { FXP_PORT_SOFTWARE_RESET = 0, FXP_PORT_SELECTIVE_RESET = 2 };

// EEPROM control pins.
enum : uint16_t { FXP_EEPROM_EESK = 0x01, FXP_EEPROM_EECS = 0x02, FXP_EEPROM_EEDI = 0x04, FXP_EEPROM_EEDO = 0x08 };
enum : uint32_t { FXP_EEPROM_OPC_ERASE = 0x7, FXP_EEPROM_OPC_WRITE = 0x5, FXP_EEPROM_OPC_READ = 0x6, FXP_EEPROM_OPC_ENABLE = 0x4 };
// EEPROM words.
enum : int { FXP_EEPROM_ADDR = 0, FXP_EEPROM_PHY = 6, FXP_EEPROM_ID = 10 };
constexpr uint16_t FXP_EEPROM_ID_DYNSTBY = 0x0002;   // dynamic standby
constexpr uint16_t FXP_EEPROM_CHECKSUM = 0xbaba;     // what all the words sum to
constexpr int FXP_PHY_80C24 = 6;                     // the Seeq 80C24 transceiver

// MDI control.
enum : uint32_t {
    FXP_MDI_REG_SHIFT = 16, FXP_MDI_PHY_SHIFT = 21,
    FXP_MDI_WRITE = 0x04000000, FXP_MDI_READ = 0x08000000, FXP_MDI_READY = 0x10000000,
};

// ---- Command blocks.
enum : uint16_t {
    FXP_CB_STATUS_C = 0x8000,              // complete
    FXP_CB_COMMAND_NOP = 0x0, FXP_CB_COMMAND_IAS = 0x1, FXP_CB_COMMAND_CONFIG = 0x2,
    FXP_CB_COMMAND_MCAS = 0x3, FXP_CB_COMMAND_XMIT = 0x4, FXP_CB_COMMAND_UCODE = 0x5,
    FXP_CB_COMMAND_MASK = 0x7,
    FXP_CB_COMMAND_SF = 0x0008,            // flexible transmit mode
    FXP_CB_COMMAND_I = 0x2000,             // interrupt when done
    FXP_CB_COMMAND_S = 0x4000,             // suspend when done
    FXP_CB_COMMAND_EL = 0x8000,            // end of list
};
constexpr uint32_t FXP_NO_LINK = 0xffffffff;

struct fxp_cb_header {
    uint16_t cb_status;
    uint16_t cb_command;
    uint32_t link_addr;
};
static_assert(size_is<fxp_cb_header, 8>());

constexpr int FXP_NTXSEG = 16;
struct fxp_tbd {
    uint32_t tb_addr;
    uint32_t tb_size;
};

struct fxp_cb_tx {                         // 144 bytes
    fxp_cb_header cb;
    uint32_t tbd_array_addr;
    uint16_t byte_count;                   // data inside the block: 0
    uint8_t tx_threshold;                  // units of 8 bytes
    uint8_t tbd_number;
    fxp_tbd tbd[FXP_NTXSEG];               // from byte 16
};
static_assert(size_is<fxp_cb_tx, 144>() && offsetof(fxp_cb_tx, tbd) == 16);

struct fxp_cb_config {                     // 40 bytes: the header, 22 bytes, padding
    fxp_cb_header cb;
    uint8_t bytes[22];
    uint8_t pad[10];
};
static_assert(size_is<fxp_cb_config, 40>());

struct fxp_cb_ias {                        // 16 bytes
    fxp_cb_header cb;
    uint8_t macaddr[6];
    uint8_t pad[2];
};
static_assert(size_is<fxp_cb_ias, 16>());

constexpr int FXP_MAXMCAST = 80;
struct fxp_cb_mcs {                        // 492 bytes
    fxp_cb_header cb;
    uint16_t mc_cnt;                       // bytes of addresses
    uint8_t mc_addr[FXP_MAXMCAST][6];
    uint8_t pad[2];
};
static_assert(size_is<fxp_cb_mcs, 492>() && offsetof(fxp_cb_mcs, mc_addr) == 10);

constexpr int FXP_UCODE_BYTES = 768;
struct fxp_cb_ucode {                      // 776 bytes
    fxp_cb_header cb;
    uint8_t ucode[FXP_UCODE_BYTES];
};
static_assert(size_is<fxp_cb_ucode, 776>());

constexpr int FXP_NSTATS = 17;
struct fxp_stats {                         // 68 bytes of counters
    uint32_t word[FXP_NSTATS];
};
enum : int {
    FXP_STAT_TX_GOOD = 0, FXP_STAT_TX_UNDERRUNS = 3, FXP_STAT_TX_COLLISIONS = 8,
    FXP_STAT_RX_GOOD = 9, FXP_STAT_RX_CRC = 10, FXP_STAT_RX_ALIGNMENT = 11,
    FXP_STAT_RX_RNR = 12, FXP_STAT_RX_OVERRUN = 13,
};

// ---- Receive frame area, at byte 2 of a cluster: only 2-byte aligned.
struct [[gnu::packed, gnu::aligned(2)]] fxp_rfa {
    uint16_t rfa_status;
    uint16_t rfa_control;
    uint32_t link_addr;
    uint32_t rbd_addr;                     // FXP_NO_LINK: no separate buffer descriptors
    uint16_t actual_size;
    uint16_t size;
};
static_assert(size_is<fxp_rfa, 16>());
enum : uint16_t {
    FXP_RFA_STATUS_C = 0x8000, FXP_RFA_STATUS_ERRORS = 0x0f00, FXP_RFA_CONTROL_EL = 0x8000,
};
constexpr int RFA_ALIGNMENT_FUDGE = 2;     // the RFA's place in its cluster
constexpr uint16_t FXP_RFA_BUFSIZE = 2048 - RFA_ALIGNMENT_FUDGE - sizeof(fxp_rfa);
static_assert(FXP_RFA_BUFSIZE == 2030);
