// The AdvanSys wide chips (ASC-3550, ASC-38C0800, ASC-38C1600) as the wide library sees them:
// the registers of the I/O window, the microcode's variables in the chip's local RAM, the
// serial EEPROM's words with the per-chip defaults, the carrier and request-block formats the
// microcode shares with the host, and the library's result codes.
//
// Rules:
// - Carriers and request blocks are little-endian hardware records; their layouts are
//   checked below and never reordered.
// - Local-RAM variables are byte addresses; words are 16 bits unless a name says BYTE.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- Chip types, as the PCI front end sets them.
enum : uint8_t { ADW_CHIP_ASC3550 = 1, ADW_CHIP_ASC38C0800 = 2, ADW_CHIP_ASC38C1600 = 3 };

// ---- Registers (offsets in the I/O window).
enum : uint32_t {
    ADW_INTR_STATUS_REG = 0x00,            // 8: bits 0-2 pending causes
    ADW_SIGNATURE_WORD = 0x00,             // 16: reads 0x04c1
    ADW_SIGNATURE_BYTE = 0x01,             // 8: reads 0x25
    ADW_INTR_ENABLES = 0x02,               // 8
    ADW_CTRL_REG = 0x02,                   // 16: chip control
    ADW_RAM_ADDR = 0x04,                   // 16: local-RAM address
    ADW_RAM_DATA = 0x06,                   // 16 or 8: local-RAM data, address moves on
    ADW_RISC_CSR = 0x0a,                   // 16
    ADW_SCSI_CFG1 = 0x0e,                  // 16
    ADW_GPIO_DATA = 0x12,                  // 8
    ADW_COMMA = 0x14,                      // 32: ASC-38C1600 command doorbell
    ADW_GPIO_CNTL = 0x16,                  // 8
    ADW_EEP_CMD = 0x1a,                    // 16
    ADW_EEP_DATA = 0x1c,                   // 16
    ADW_DMA_CFG0 = 0x20,                   // 8
    ADW_TICKLE = 0x22,                     // 8
    ADW_PC = 0x2a,                         // 16: RISC program counter
    ADW_SCSI_CTRL = 0x34,                  // 16: SCSI control signals
    ADW_RAM_BIST = 0x38,                   // 8: RAM self test
};
constexpr uint8_t ADW_SIGNATURE_BYTE_VALUE = 0x25;
constexpr uint16_t ADW_SIGNATURE_WORD_VALUE = 0x04c1;

enum : uint8_t { ADW_INTR_PENDING = 0x07, ADW_INTR_RISC = 0x02 };   // interrupt status
constexpr uint8_t ADW_INTR_ENABLE_START = 0x81;
enum : uint16_t { ADW_CTRL_RESET = 0xc6, ADW_CTRL_WR_IO_REG = 0xc5 };
enum : uint16_t { ADW_RISC_RUN = 0x4000, ADW_RISC_STOP = 0 };
// SCSI configuration 1.
enum : uint16_t {
    ADW_CABLE_DETECT = 0x000f,             // bits 0-3
    ADW_TERM_CTL_BITS = 0x00f0,            // bits 4-7
    ADW_HVD_PRESENT = 0x1000,
    ADW_BIG_ENDIAN_CFG = 0x4000,           // bit 14, set at start on the two newer chips
};
// EEPROM commands and status.
enum : uint16_t { ADW_EEP_READ = 0x80, ADW_EEP_WRITE = 0x40, ADW_EEP_WRITE_ABLE = 0x30, ADW_EEP_WRITE_DISABLE = 0,
                  ADW_EEP_DONE = 0x0200 };
enum : uint8_t { ADW_TICKLE_NOP = 0, ADW_TICKLE_A = 1, ADW_TICKLE_B = 2 };
enum : uint8_t { ADW_BIST_PRE_TEST = 0x40, ADW_BIST_RAM_TEST = 0x80, ADW_BIST_NORMAL = 0 };
constexpr uint8_t ADW_BIST_RESULT_MASK = 0x1f, ADW_BIST_PRE_TEST_VALUE = 0x15, ADW_BIST_RAM_TEST_DONE = 0x10;
constexpr uint16_t ADW_CABLE_REVERSED_MASK = 0x3f07;
// DMA configuration per chip.
constexpr uint8_t ADW_DMA_CFG0_3550 = 0x0f, ADW_DMA_CFG0_38C0800 = 0xd3, ADW_DMA_CFG0_38C1600 = 0x53;

// ---- Microcode variables in local RAM.
enum : uint16_t {
    ADW_MC_CODE_BEGIN_ADDR = 0x28,
    ADW_MC_CODE_END_ADDR = 0x2a,
    ADW_MC_CODE_CHK_SUM = 0x2c,
    ADW_MC_VERSION_DATE = 0x38,
    ADW_MC_VERSION_NUM = 0x3a,
    ADW_MC_BIOSMEM = 0x40,                 // 40 words kept across a download
    ADW_MC_BIOS_SIGNATURE = 0x58,
    ADW_MC_BIOS_VERSION = 0x5a,
    ADW_MC_SDTR_SPEED1 = 0x90,             // targets 0-3; then 0x92, 0x94, 0x96
    ADW_MC_CHIP_TYPE = 0x9a,               // byte
    ADW_MC_INTRB_CODE = 0x9b,              // byte: the microcode's event
    ADW_MC_WDTR_ABLE = 0x9c,
    ADW_MC_SDTR_ABLE = 0x9e,
    ADW_MC_TAGQNG_ABLE = 0xa0,
    ADW_MC_DISC_ENABLE = 0xa2,
    ADW_MC_IDLE_CMD_STATUS = 0xa4,
    ADW_MC_IDLE_CMD = 0xa6,
    ADW_MC_IDLE_CMD_PARAMETER = 0xa8,      // low half; the high half at 0xaa
    ADW_MC_DEFAULT_SCSI_CFG0 = 0xac,
    ADW_MC_DEFAULT_SCSI_CFG1 = 0xae,
    ADW_MC_DEFAULT_MEM_CFG = 0xb0,
    ADW_MC_DEFAULT_SEL_MASK = 0xb2,
    ADW_MC_SDTR_DONE = 0xb6,
    ADW_MC_NUMBER_OF_MAX_CMD = 0xd0,       // bytes, one per target
    ADW_MC_DEVICE_HSHK_CFG_TABLE = 0x100,  // a word per target: width and rate
    ADW_MC_WDTR_ABLE_BIOS_31 = 0x120,
    ADW_MC_CONTROL_FLAG = 0x122,
    ADW_MC_WDTR_DONE = 0x124,
    ADW_MC_ICQ = 0x160,                    // low word, high word at 0x162
    ADW_MC_IRQ = 0x164,                    // low word, high word at 0x166
    ADW_MC_PPR_ABLE = 0x17a,
};
constexpr uint16_t ADW_BIOS_SIGNATURE_VALUE = 0x55aa;
constexpr uint16_t ADW_BIOS_WORDS = 40;
enum : uint16_t { ADW_MC_CONTROL_IGN_PERR = 0x0001, ADW_MC_CONTROL_1600_BIT1 = 0x0002 };
constexpr uint16_t ADW_SCSI_CFG0_DEFAULT = 0x2450;   // OR the own id
constexpr uint16_t ADW_MEM_CFG_3550 = 0x48, ADW_MEM_CFG_38C0800 = 0x4c, ADW_MEM_CFG_38C1600 = 0x50;
enum : uint16_t { ADW_IDLE_CMD_SCSI_RESET_START = 0x20, ADW_IDLE_CMD_SCSI_RESET_END = 0x40 };
constexpr int ADW_IDLE_CMD_OK = 1;

// ---- Microcode events (the byte at ADW_MC_INTRB_CODE).
enum : uint8_t {
    ADW_ASYNC_RDMA_FAILURE = 0x01,
    ADW_ASYNC_SCSI_BUS_RESET_DET = 0x02,
    ADW_ASYNC_CARRIER_READY_FAILURE = 0x03,
    ADW_ASYNC_HOST_SCSI_BUS_RESET = 0x80,
};

// ---- The library's results.
enum : int {
    ADW_WARN_BUSRESET_ERROR = 0x0001,
    ADW_ERR_MCODE_CHKSUM = 0x0002,
    ADW_ERR_NO_CARRIER = 0x0004,
    ADW_ERR_HVD_DEVICE = 0x0100,
    ADW_ERR_ILLEGAL_CONNECTION = 0x0400,
    ADW_ERR_SINGLE_END_DEVICE = 0x0800,
    ADW_ERR_REVERSED_CABLE = 0x1000,
    ADW_ERR_BIST_PRE_TEST = 0x2000,
    ADW_ERR_BIST_RAM_TEST = 0x4000,
};
enum : int { ADW_WARN_EEPROM_CHKSUM = 0x0002, ADW_WARN_EEPROM_TERMINATION = 0x0004 };

// ---- The serial EEPROM: 64 words; the library reads and writes words 0-29.
enum : int {
    ADW_EEP_CFG_LSW = 0, ADW_EEP_CFG_MSW = 1, ADW_EEP_DISC_ENABLE = 2, ADW_EEP_WDTR_ABLE = 3,
    ADW_EEP_SDTR_SPEED1 = 4,               // ASC-3550: synchronous negotiation targets
    ADW_EEP_START_MOTOR = 5, ADW_EEP_TAGQNG_ABLE = 6, ADW_EEP_BIOS_SCAN = 7, ADW_EEP_SCAM_TOLERANT = 8,
    ADW_EEP_ADAPTER_SCSI_ID = 9,           // low byte own id, high byte boot delay
    ADW_EEP_BUS_RESET_WAIT = 10,           // low byte reset wait (s), high byte boot id and lun
    ADW_EEP_TERMINATION = 11,              // low byte single-ended, high byte LVD
    ADW_EEP_BIOS_CTRL = 12,
    ADW_EEP_SDTR_SPEED2 = 13,              // ASC-3550: Ultra targets
    ADW_EEP_SDTR_SPEED3 = 14,
    ADW_EEP_MAX_QNG = 15,                  // low byte host commands, high byte per device
    ADW_EEP_DVC_CNTL = 16,
    ADW_EEP_SDTR_SPEED4 = 17,
    ADW_EEP_SERIAL_NUMBER = 18,            // three words
    ADW_EEP_CHECK_SUM = 21,
    ADW_EEP_OEM_NAME = 22,                 // eight words
    ADW_EEP_CONFIG_WORDS = 30,             // words the library reads and writes
    ADW_EEP_WORDS = 64,
};
enum : uint16_t { ADW_BIOS_CTRL_RESET_SCSI_BUS = 0x0200, ADW_BIOS_CTRL_AIPP_DIS = 0x2000 };
enum : uint16_t { ADW_EEP_CFG_LSW_BIT11 = 0x0800, ADW_EEP_CFG_LSW_BIT14 = 0x4000 };
// Termination byte of the configuration.
enum : uint8_t {
    ADW_TERM_3550_MANUAL = 0x40, ADW_TERM_3550_HIGH = 0x20, ADW_TERM_3550_LOW = 0x10,
    ADW_TERM_SE_HI = 0x20, ADW_TERM_SE_LO = 0x10, ADW_TERM_SE = 0x30,
    ADW_TERM_LVD_HI = 0x80, ADW_TERM_LVD_LO = 0x40, ADW_TERM_LVD = 0xc0,
};

// The default EEPROM images, one per chip type (index type - 1); serial-number words are
// the board's and the checksum is computed when written.
extern const uint16_t adw_eeprom_defaults[3][ADW_EEP_WORDS];

// ---- Carriers: 16 bytes, shared with the microcode.
struct adw_carrier {
    uint32_t carr_id;                      // index 0-252
    uint32_t carr_ba;                      // its own bus address
    uint32_t areq_ba;                      // the request block it carries
    uint32_t next_ba;                      // next carrier; low 4 bits flags; 0 the stopper
};
static_assert(size_is<adw_carrier, 16>() && offsetof(adw_carrier, next_ba) == 12);
constexpr int ADW_MAX_CARRIER = 253;
constexpr uint32_t ADW_CARRIER_AREA_SIZE = ADW_MAX_CARRIER * sizeof(adw_carrier);
static_assert(ADW_CARRIER_AREA_SIZE == 4048);
enum : uint32_t { ADW_RQ_DONE = 0x1, ADW_RQ_GOOD = 0x2, ADW_NEXT_VA_MASK = ~uint32_t(0xf) };

// ---- Request blocks: 68 bytes at the start of each CCB; the chip reads bytes 0-59.
struct adw_request {
    uint8_t cntl;                          // 0 as built; cleared at completion
    uint8_t sg_working_ix;                 // the microcode's
    uint8_t target_id;
    uint8_t target_lun;
    uint32_t data_addr;
    uint32_t data_cnt;                     // residual after completion
    uint32_t sense_addr;
    uint32_t carr_ba;                      // set by the library
    uint8_t mflag;
    uint8_t sense_len;
    uint8_t cdb_len;
    uint8_t scsi_cntl;
    uint8_t done_status;                   // ADW_QD_*
    uint8_t scsi_status;
    uint8_t host_status;                   // ADW_QHSTA_*
    uint8_t sg_working_data_ix;
    uint8_t cdb[12];
    uint32_t sg_real_addr;                 // the first SG block
    uint32_t scsiq_rptr;                   // the request's own bus address (set by the library)
    uint8_t cdb16[4];                      // CDB bytes 12-15
    uint32_t ccb_ptr;                      // the CCB's bus address, the handle at completion
    uint32_t carr_va;                      // carrier bus address copy (set by the library)
    uint32_t vsense_addr;                  // sense area, kernel address
    uint32_t vdata_addr;                   // data, kernel address
};
static_assert(size_is<adw_request, 68>() && offsetof(adw_request, done_status) == 24 &&
              offsetof(adw_request, cdb) == 28 && offsetof(adw_request, sg_real_addr) == 40 &&
              offsetof(adw_request, cdb16) == 48 && offsetof(adw_request, ccb_ptr) == 52 &&
              offsetof(adw_request, vdata_addr) == 64);
enum : uint8_t { ADW_QD_NO_ERROR = 0x01, ADW_QD_ABORTED_BY_HOST = 0x02, ADW_QD_WITH_ERROR = 0x04 };
enum : uint8_t {
    ADW_QHSTA_NO_ERROR = 0x00,
    ADW_QHSTA_M_SEL_TIMEOUT = 0x11,
    ADW_QHSTA_M_DATA_OVER_RUN = 0x12,
    ADW_QHSTA_M_UNEXPECTED_BUS_FREE = 0x13,
    ADW_QHSTA_M_QUEUE_ABORTED = 0x15,
    ADW_QHSTA_M_SXFR_SDMA_ERR = 0x16,
    ADW_QHSTA_M_SXFR_SXFR_PERR = 0x17,
    ADW_QHSTA_M_RDMA_PERR = 0x18,
    ADW_QHSTA_M_SXFR_OFF_UFLW = 0x19,
    ADW_QHSTA_M_SXFR_OFF_OFLW = 0x20,
    ADW_QHSTA_M_SXFR_WD_TMO = 0x21,
    ADW_QHSTA_M_SXFR_DESELECTED = 0x22,
    ADW_QHSTA_M_SXFR_XFR_ERR = 0x24,
    ADW_QHSTA_M_SXFR_UNKNOWN_ERROR = 0x25,
    ADW_QHSTA_M_WTM_TIMEOUT = 0x41,
    ADW_QHSTA_M_BAD_CMPL_STATUS_IN = 0x42,
    ADW_QHSTA_M_NO_AUTO_REQ_SENSE = 0x43,
    ADW_QHSTA_M_AUTO_REQ_SENSE_FAIL = 0x44,
    ADW_QHSTA_M_INVALID_DEVICE = 0x45,
    ADW_QHSTA_M_SCSI_BUS_RESET = 0x30,
    ADW_QHSTA_M_SCSI_BUS_RESET_UNSOL = 0x31,
    ADW_QHSTA_M_BUS_DEVICE_RESET = 0x32,
};
constexpr int ADW_MAX_TID = 15;

// ---- Microcode images: a dictionary of 253 little-endian words, then a stream of codes.
struct adw_mcode {
    const uint8_t* image;                  // null or empty: none shipped
    uint32_t size;                         // bytes
    uint32_t sum;                          // 32-bit sum of the expanded words over the whole RAM
};
constexpr uint32_t ADW_MCODE_DICT_WORDS = 253;
constexpr uint32_t ADW_MCODE_DICT_BYTES = ADW_MCODE_DICT_WORDS * 2;   // the stream starts here
enum : uint8_t { ADW_MCODE_REPEAT = 0xff, ADW_MCODE_LITERAL = 0xfe };
// The chip maker's images (index chip type - 1): the ASC-3550's of 4961 bytes, the
// ASC-38C0800's of 5257 and the ASC-38C1600's of 5708. They are not ours to carry; the table
// stays writable so that an image can be supplied in its place.
extern adw_mcode adw_mcode_images[3];
// Local RAM of each chip type, in bytes (index type - 1).
constexpr uint32_t adw_ram_size[3] = {8 * 1024, 16 * 1024, 32 * 1024};
