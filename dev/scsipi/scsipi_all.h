// Command bytes and answer layouts shared by SCSI and ATAPI units: the opcodes the mid-layer
// and the peripheral drivers send, the INQUIRY answer and the sense codes tested.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

enum : uint8_t {
    SCSI_TEST_UNIT_READY = 0x00,
    SCSI_REQUEST_SENSE = 0x03,
    SCSI_READ_6 = 0x08,
    SCSI_WRITE_6 = 0x0a,
    SCSI_INQUIRY = 0x12,
    SCSI_MODE_SELECT_6 = 0x15,
    SCSI_MODE_SENSE_6 = 0x1a,
    SCSI_START_STOP = 0x1b,
    SCSI_PREVENT_ALLOW = 0x1e,
    SCSI_READ_CAPACITY = 0x25,
    SCSI_READ_10 = 0x28,
    SCSI_WRITE_10 = 0x2a,
    SCSI_SYNCHRONIZE_CACHE = 0x35,
    SCSI_CHANGE_DEFINITION = 0x40,
    SCSI_READ_TOC = 0x43,
    SCSI_MODE_SELECT_10 = 0x55,
    SCSI_MODE_SENSE_10 = 0x5a,
    SCSI_READ_12 = 0xa8,
    ATAPI_SEND_KEY = 0xa3,
    ATAPI_REPORT_KEY = 0xa4,
    ATAPI_READ_DVD_STRUCTURE = 0xad,
};

// Sense keys.
enum : uint8_t {
    SKEY_NO_SENSE = 0, SKEY_RECOVERED_ERROR = 1, SKEY_NOT_READY = 2, SKEY_MEDIUM_ERROR = 3,
    SKEY_HARDWARE_ERROR = 4, SKEY_ILLEGAL_REQUEST = 5, SKEY_UNIT_ATTENTION = 6,
    SKEY_WRITE_PROTECT = 7, SKEY_BLANK_CHECK = 8, SKEY_VENDOR_UNIQUE = 9, SKEY_COPY_ABORTED = 10,
    SKEY_ABORTED_COMMAND = 11, SKEY_EQUAL = 12, SKEY_VOLUME_OVERFLOW = 13, SKEY_MISCOMPARE = 14,
};

// The INQUIRY answer as asked (74 bytes).
struct scsipi_inquiry_data {               // 74 bytes
    uint8_t device;                        // qualifier bits 5-7, type bits 0-4
    uint8_t dev_qual2;                     // bit 7 removable
    uint8_t version;                       // ANSI version bits 0-2
    uint8_t response_format;
    uint8_t additional_length;
    uint8_t flags1, flags2;
    uint8_t flags3;                        // capability flags
    char vendor[8];
    char product[16];
    char revision[4];
    uint8_t vendor_specific[20];
    uint8_t flags4;                        // clocking (bits 2-3), QAS (bit 1), IUS (bit 0)
    uint8_t reserved;
    uint8_t version_descriptors[16];
};
static_assert(size_is<scsipi_inquiry_data, 74>() && offsetof(scsipi_inquiry_data, vendor) == 8 &&
              offsetof(scsipi_inquiry_data, flags4) == 56);
constexpr int SCSIPI_INQUIRY_LENGTH = 74;

// Qualifier and type of the first byte.
enum : uint8_t {
    SID_QUAL = 0xe0, SID_QUAL_LU_PRESENT = 0x00, SID_QUAL_LU_NOTPRESENT = 0x20,
    SID_QUAL_reserved = 0x40, SID_QUAL_LU_NOT_SUPP = 0x60, SID_TYPE = 0x1f,
};
enum : uint8_t { SID_REMOVABLE = 0x80 };
enum : uint8_t {
    T_DIRECT = 0, T_SEQUENTIAL = 1, T_PROCESSOR = 3, T_CDROM = 5, T_NODEVICE = 31,
};
constexpr uint8_t T_OPTICAL = 7;              // optical memory (magneto-optical disks)
// Capability flags of byte 7.
enum : uint8_t {
    SID_SftRe = 0x01, SID_CmdQue = 0x02, SID_Linked = 0x08, SID_Sync = 0x10, SID_WBus16 = 0x20,
    SID_WBus32 = 0x40, SID_RelAdr = 0x80,
};
// Byte 56.
enum : uint8_t { SID_IUS = 0x01, SID_QAS = 0x02, SID_CLOCKING = 0x0c };
constexpr uint8_t SID_CLOCKING_DT_ONLY = 0x04, SID_CLOCKING_SD_DT = 0x0c;

// Big-endian fields of command and answer bytes.
constexpr uint32_t scsipi_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
constexpr void scsipi_put_be16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
constexpr void scsipi_put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
