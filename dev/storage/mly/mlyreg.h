// The Mylex memory-mailbox controllers (AcceleRAID, eXtremeRAID): registers of the two
// hardware interfaces, the 64-byte command packet, controller requests and their replies.
#pragma once

#include <cstdint>

// Registers by hardware interface, in the order of mly_softc's offsets.
struct mly_regs {
    int cmd_mailbox, status_mailbox, idbr, odbr, error_status, interrupt_status, interrupt_mask;
    uint8_t true_value;                    // XORed into every doorbell and error-status read
};
constexpr mly_regs MLY_REGS[2] = {
    {0x10, 0x18, 0x20, 0x2c, 0x2e, 0x30, 0x34, 0x00},
    {0x50, 0x58, 0x60, 0x61, 0x63, 0x30, 0x34, 0xff},
};

// Inbound doorbell: writes, and read bits after polarity.
constexpr uint8_t MLY_HM_CMDSENT = 0x01, MLY_HM_STSACK = 0x02, MLY_AM_CMDSENT = 0x10;
constexpr uint8_t MLY_HM_CMD_FULL = 0x01, MLY_INIT_IN_PROGRESS = 0x02;
// Outbound doorbell.
constexpr uint8_t MLY_HM_STSREADY = 0x01, MLY_AM_STSREADY = 0x02;
// Error status: a handshake message while this bit (after polarity) is clear.
constexpr uint8_t MLY_MSG_EMPTY = 0x08;
constexpr uint8_t MLY_INTMASK_ALL = 0xff, MLY_INTMASK_ENABLE = 0xfb;

// Handshake message codes (the error-status byte without bit 3).
constexpr uint8_t MLY_MSG_SPINUP = 0x00, MLY_MSG_RACE_RECOVERY_FAIL = 0x60, MLY_MSG_RACE_IN_PROGRESS = 0x70;
constexpr uint8_t MLY_MSG_RACE_ON_CRITICAL = 0xb0, MLY_MSG_PARITY_ERROR = 0xf0;

// Command packet, 64 bytes.
constexpr int MLY_PACKET_SIZE = 64;
constexpr int MLY_PKT_ID = 0, MLY_PKT_OPCODE = 2, MLY_PKT_CONTROL = 3, MLY_PKT_SIZE = 4;
constexpr int MLY_PKT_SENSE_ADDR = 8, MLY_PKT_ADDR = 16, MLY_PKT_TIMEOUT = 19, MLY_PKT_MAXSENSE = 20;
constexpr int MLY_PKT_SUBOP = 21, MLY_PKT_CDBLEN = 21, MLY_PKT_PARAM = 22, MLY_PKT_CDB = 22;
constexpr int MLY_PKT_SG = 32, MLY_PKT_SG_COUNT = 32, MLY_PKT_SG_ADDR = 40;
constexpr uint8_t MLY_OPCODE_IOCTL = 0x20, MLY_OPCODE_SCSI = 0x04;
constexpr uint8_t MLY_CTRL_SG_EXTERNAL = 0x08, MLY_CTRL_DATA_OUT = 0x10;
constexpr uint8_t MLY_TIMEOUT_MINUTES = 0x40, MLY_TIMEOUT_HOURS = 0x80;
constexpr uint8_t MLY_SENSE_MAX_FREE = 64, MLY_SENSE_MAX_SCSI = 32;
constexpr int MLY_SCSI_CDB_MAX = 10;       // bytes 22-31

// Controller requests (sub-opcodes).
constexpr uint8_t MLY_REQ_CTRL_INFO = 0x01, MLY_REQ_LDEV_INFO = 0x03, MLY_REQ_PDEV_INFO = 0x05;
constexpr uint8_t MLY_REQ_HEALTH = 0x11, MLY_REQ_EVENT = 0x15, MLY_REQ_SET_MMBOX = 0x8e;
constexpr uint8_t MLY_REQ_FLUSH = 0x91, MLY_REQ_OWN_DEVICE = 0xd0;
constexpr int MLY_CTRL_INFO_SIZE = 1024, MLY_OWN_DEVICE_SIZE = 128, MLY_HEALTH_SIZE = 128;
constexpr int MLY_EVENT_SIZE = 64, MLY_PDEV_INFO_SIZE = 512, MLY_LDEV_INFO_SIZE = 256;

// Controller information fields.
constexpr int MLY_CI_FW_MAJOR = 0x40, MLY_CI_FW_MINOR = 0x41, MLY_CI_FW_TURN = 0x42, MLY_CI_FW_BUILD = 0x43;
constexpr int MLY_CI_FW_DAY = 0x44, MLY_CI_FW_MONTH = 0x45, MLY_CI_FW_CENTURY = 0x46, MLY_CI_FW_YEAR = 0x47;
constexpr int MLY_CI_MAX_COMMANDS = 0xae, MLY_CI_PHYS_CHANNELS = 0xb0, MLY_CI_VIRT_CHANNELS = 0xb1;
constexpr int MLY_CI_MEMORY_MB = 0xd0;
constexpr int MLY_OWN_SCSI_ID = 0x40;
// Health status.
constexpr int MLY_HEALTH_CHANGE = 16, MLY_HEALTH_NEXT_EVENT = 40;

// The memory mailbox area.
constexpr int MLY_MMBOX_COMMANDS = 64, MLY_MMBOX_STATUS = 512;
constexpr uint32_t MLY_MMBOX_STATUS_OFF = 4096, MLY_MMBOX_HEALTH_OFF = 8192, MLY_MMBOX_SIZE = 9216;

constexpr int MLY_MAX_SEGS = 17;
constexpr uint32_t MLY_SG_SIZE = 16 * MLY_MAX_SEGS;          // one CCB's list
constexpr uint32_t MLY_SGAREA_SIZE = 69632;
constexpr int MLY_MAX_XFER = 65536;
constexpr int MLY_MAX_CCBS = 256;
constexpr int MLY_BOOT_CCBS = 4;
constexpr int MLY_MAX_CHANNELS = 6, MLY_MAX_TARGETS = 16;
