// ATA task-file registers, status and error bits, command codes, and the IDENTIFY record.
//
// Rules:
// - Plain constants and one record whose layout is the drive's: words little-endian, in the
//   order the data register delivers them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// Command-block register offsets.
enum : uint32_t {
    wd_data = 0, wd_error = 1, wd_features = 1, wd_seccnt = 2, wd_sector = 3, wd_cyl_lo = 4,
    wd_cyl_hi = 5, wd_sdh = 6, wd_status = 7, wd_command = 7,
};
// Control-block register offset (device control, write).
constexpr uint32_t wd_aux_ctlr = 0;
// Device-control values.
enum : uint8_t { WDCTL_RST = 0x04, WDCTL_IDS = 0x02, WDCTL_4BIT = 0x08 };

// Status bits.
enum : uint8_t {
    WDCS_BSY = 0x80, WDCS_DRDY = 0x40, WDCS_DWF = 0x20, WDCS_DSC = 0x10, WDCS_DRQ = 0x08,
    WDCS_CORR = 0x04, WDCS_ERR = 0x01,
};
// Error-register bits.
enum : uint8_t {
    WDCE_BBK = 0x80, WDCE_CRC = 0x80, WDCE_UNC = 0x40, WDCE_MC = 0x20, WDCE_IDNF = 0x10,
    WDCE_MCR = 0x08, WDCE_ABRT = 0x04, WDCE_TK0NF = 0x02, WDCE_AMNF = 0x01,
};
// Error bits that end a transfer; media-change bits alone do not.
constexpr uint8_t WDCE_FATAL_MASK = 0xd7;

// Drive/head register.
enum : uint8_t { WDSD_IBM = 0xa0, WDSD_LBA = 0x40 };

// Commands.
enum : uint8_t {
    WDCC_RECAL = 0x10, WDCC_READ = 0x20, WDCC_READ_EXT = 0x24, WDCC_READDMA_EXT = 0x25,
    WDCC_READMULTI_EXT = 0x29, WDCC_WRITE = 0x30, WDCC_WRITE_EXT = 0x34,
    WDCC_WRITEDMA_EXT = 0x35, WDCC_WRITEMULTI_EXT = 0x39, WDCC_INIT_DEV_PARAMS = 0x91,
    ATAPI_IDENTIFY_DEVICE = 0xa1, WDCC_SMART = 0xb0, WDCC_READMULTI = 0xc4,
    WDCC_WRITEMULTI = 0xc5, WDCC_SETMULTI = 0xc6, WDCC_READDMA = 0xc8, WDCC_WRITEDMA = 0xca,
    WDCC_CHECK_PWR = 0xe5, WDCC_FLUSHCACHE = 0xe7, WDCC_IDENTIFY = 0xec, WDCC_SETFEATURES = 0xef,
};
// SET FEATURES subcommand: set transfer mode (count = mode byte).
constexpr uint8_t WDSF_SET_MODE = 0x03;
// SMART subcommands that only read.
enum : uint8_t {
    WDSM_RD_DATA = 0xd0, WDSM_RD_THRESHOLDS = 0xd1, WDSM_RD_LOG = 0xd5, WDSM_STATUS = 0xda,
};

// The first 129 words of the IDENTIFY block; the rest of the 512 bytes is read and dropped.
struct ata_params {                        // 258 bytes, words in drive order
    uint16_t atap_config;                  // 0: bits 15-14 = 10 for a packet device
    uint16_t atap_cylinders;               // 1
    uint16_t atap_reserved2;
    uint16_t atap_heads;                   // 3
    uint16_t atap_unused4[2];
    uint16_t atap_sectors;                 // 6
    uint16_t atap_vendor7[3];
    uint8_t atap_serial[20];               // 10-19
    uint16_t atap_unused20[3];
    uint8_t atap_revision[8];              // 23-26
    uint8_t atap_model[40];                // 27-46
    uint16_t atap_multi;                   // 47: low byte, largest multiple count
    uint16_t atap_unused48;
    uint16_t atap_capabilities1;           // 49: bit 9 LBA
    uint16_t atap_capabilities2;           // 50
    uint16_t atap_unused51[2];
    uint16_t atap_extensions;              // 53
    uint16_t atap_curgeom[5];
    uint16_t atap_curmulti;                // 59
    uint16_t atap_capacity[2];             // 60-61, low word first
    uint16_t atap_unused62;
    uint16_t atap_dmamode_supp;            // 63
    uint16_t atap_piomode_supp;            // 64
    uint16_t atap_dmatiming_mimi;          // 65
    uint16_t atap_dmatiming_recom;         // 66
    uint16_t atap_unused67[13];
    uint16_t atap_ata_major;               // 80
    uint16_t atap_ata_minor;               // 81
    uint16_t atap_cmd_set1;                // 82
    uint16_t atap_cmd_set2;                // 83: bit 12 FLUSH CACHE supported
    uint16_t atap_cmd_ext;                 // 84
    uint16_t atap_cmd1_en;                 // 85
    uint16_t atap_cmd2_en;                 // 86: bit 10 48-bit addressing enabled
    uint16_t atap_cmd_def;                 // 87
    uint16_t atap_udmamode_supp;           // 88
    uint16_t atap_unused89[11];
    uint16_t atap_max_lba[4];              // 100-103
    uint16_t atap_unused104[25];
};
static_assert(size_is<ata_params, 258>() && offsetof(ata_params, atap_serial) == 20 &&
              offsetof(ata_params, atap_model) == 54 && offsetof(ata_params, atap_extensions) == 106 &&
              offsetof(ata_params, atap_capacity) == 120 && offsetof(ata_params, atap_cmd_set2) == 166 &&
              offsetof(ata_params, atap_udmamode_supp) == 176 && offsetof(ata_params, atap_max_lba) == 200);

enum : uint16_t {
    WDC_CFG_ATAPI_MASK = 0xc000, WDC_CFG_ATAPI = 0x8000,
    WDC_CAP_LBA = 0x0200,                  // word 49
    WDC_EXT_MODES = 0x0002, WDC_EXT_UDMA_MODES = 0x0004,   // word 53
    WDC_CMD2_LBA48 = 0x0400,               // word 86
    WDC_CMD2_VALID_MASK = 0xc000, WDC_CMD2_VALID = 0x4000, WDC_CMD2_FLUSH = 0x1000,   // word 83
};
