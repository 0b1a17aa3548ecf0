// Registers, local-RAM layout, EEPROM words and queue-block format of the AdvanSys ASC
// (narrow) SCSI chips. The chip has 16 I/O ports; three banks share some offsets. Its RISC
// processor runs the chip maker's microcode out of a local RAM that the host reaches a
// 16-bit word at a time through an address and a data register.
#pragma once

#include <cstdint>

// ---- Ports (offsets from the I/O base).
enum : uint32_t {
    ASC_SIGNATURE_WORD = 0x0,              // 16: 0x04c1 or 0x00c1
    ASC_SIGNATURE_BYTE = 0x1,              // 8: 0x25
    ASC_CONFIG_LSW = 0x2,                  // 16; in bank 1 the stop and reset command words
    ASC_CHIP_VERSION = 0x3,                // 8
    ASC_CONFIG_MSW = 0x4,                  // 16
    ASC_SCSI_ID_SEL = 0x5,                 // 8, bank 1: write an id, reads back its bit
    ASC_EEP_DATA = 0x6,                    // 16
    ASC_EEP_CMD = 0x7,                     // 8; in bank 1 the ISA DMA speed (bits 0-2)
    ASC_DMA_SPEED = 0x7,
    ASC_LRAM_DATA = 0x8,                   // 16: the address advances by 2 on every access
    ASC_BANK1_STATUS = 0x9,                // 8, bank 1: reads 0 after a good reset
    ASC_LRAM_ADDR = 0xa,                   // 16
    ASC_SYN_OFFSET = 0xb,                  // 8, bank 0: synchronous register of the selected id
    ASC_PC = 0xc,                          // 16: RISC program counter
    ASC_VARIANT = 0xd,                     // 8
    ASC_STATUS = 0xe,                      // 16 read
    ASC_CMD = 0xe,                         // 16 write
    ASC_CONTROL = 0xf,                     // 8
};
constexpr int ASC_NPORTS = 16;

constexpr uint8_t ASC_SIGNATURE = 0x25;
constexpr uint16_t ASC_SIGNATURE_1 = 0x04c1, ASC_SIGNATURE_2 = 0x00c1;

// Configuration low word, bits.
enum : uint16_t {
    ASC_CFG0_HOST_INT_ON = 0x0020,
    ASC_CFG0_DMA_MASK = 0x0003,            // bits 0-1: ISA DMA channel code
    ASC_CFG0_IRQ_MASK = 0x000c,            // bits 2-3: interrupt code
    ASC_CFG0_ID_MASK = 0x0700,             // bits 8-10: the chip's SCSI id
};
constexpr int ASC_CFG0_ID_SHIFT = 8, ASC_CFG0_IRQ_SHIFT = 2;
// Configuration high word: bits that must never stay set, and the external-RAM-absent bit.
enum : uint16_t { ASC_CFG1_BAD = 0x3080, ASC_CFG1_SMALL_RAM = 0x0800, ASC_CFG1_PCI_LOW = 0x003f };

// Status (read at ASC_STATUS).
enum : uint16_t {
    ASC_CSW_INT_PENDING = 0x0001,
    ASC_CSW_SCSI_RESET_LATCH = 0x0002,
    ASC_CSW_SCSI_RESET_ACTIVE = 0x0008,
    ASC_CSW_HALTED = 0x0010,
    ASC_CSW_AUTO_CONFIG = 0x4000,          // the I/O port increment switch is on
};
// Commands (written at ASC_CMD).
enum : uint16_t { ASC_CIW_INT_ACK = 0x0100, ASC_CIW_CLR_SCSI_RESET_INT = 0x1000 };
// Stop and reset sequences, written at ASC_CONFIG_LSW in bank 1.
enum : uint16_t { ASC_CIW_SEQ_A = 0x6280, ASC_CIW_SEQ_B = 0x7380 };

// Control (ASC_CONTROL).
enum : uint8_t {
    ASC_CC_CHIP_RESET = 0x80,
    ASC_CC_SCSI_RESET = 0x40,
    ASC_CC_HALT = 0x20,
    ASC_CC_MCODE_HALT = 0x10,              // with the halted status: a halt to service
    ASC_CC_KEEP = 0x08,                    // kept across bank changes
    ASC_CC_BANK_ONE = 0x02,
    ASC_CC_BANK_TWO = 0x03,
};

// Bus types.
enum : uint16_t {
    ASC_IS_ISA = 0x0001, ASC_IS_ISAPNP = 0x0081, ASC_IS_PCI = 0x0004, ASC_IS_PCI_ULTRA = 0x0104,
};
constexpr bool asc_is_isa(uint16_t bt) { return (bt & ASC_IS_ISA) != 0; }
constexpr bool asc_is_pci(uint16_t bt) { return (bt & ASC_IS_PCI) != 0; }

// ---- Local RAM (byte addresses).
enum : uint16_t {
    ASCV_MSGOUT_BEG = 0x0000,              // 8 bytes
    ASCV_MSGIN_BEG = 0x0008,               // 8 bytes
    ASCV_SDTR_DATA_BEG = 0x0010,           // + id: initial synchronous data
    ASCV_SDTR_DONE_BEG = 0x0018,           // + id: negotiated synchronous data
    ASCV_MAX_DVC_QNG_BEG = 0x0020,         // + id: maximum queued commands
    ASCV_ASCDVC_ERR_CODE_W = 0x0030,
    ASCV_MCODE_CHKSUM_W = 0x0032,
    ASCV_MCODE_SIZE_W = 0x0034,
    ASCV_STOP_CODE_B = 0x0036,
    ASCV_OVERRUN_PADDR_D = 0x0038,
    ASCV_OVERRUN_BSIZE_D = 0x003c,
    ASCV_HALTCODE_W = 0x0040,
    ASCV_NEXTRDY_B = 0x0048,               // 1
    ASCV_DONENEXT_B = 0x0049,              // the maximum queue count
    ASCV_USE_TAGGED_QNG_B = 0x004a,
    ASCV_SCSIBUSY_B = 0x004b,
    ASCV_Q_DONE_IN_PROGRESS_B = 0x004c,
    ASCV_CURCDB_B = 0x004d,                // the queue of the current command, read at a halt
    ASCV_TOTAL_READY_Q_B = 0x004f,         // maximum + 1
    ASCV_BUSY_QHEAD_B = 0x004f,
    ASCV_DISC1_QHEAD_B = 0x0050,           // maximum + 2
    ASCV_DISC_ENABLE_B = 0x0052,
    ASCV_CAN_TAGGED_QNG_B = 0x0053,
    ASCV_HOSTSCSI_ID_B = 0x0055,
    ASCV_FREE_Q_HEAD_W = 0x0058,
    ASCV_DONE_Q_TAIL_W = 0x005a,
    ASCV_HOST_FLAG_B = 0x005d,
    ASCV_TOTAL_QNG_B = 0x0064,
    ASCV_WTM_FLAG_B = 0x0068,
    ASCV_RISC_FLAG_B = 0x006a,
    ASC_QADR_BEG = 0x4000,                 // block 0: outstanding commands per target index
    ASC_EXT_RAM_PROBE = 0x7c40,
};
enum : uint8_t { ASC_HOST_FLAG_IN_ISR = 0x01, ASC_HOST_FLAG_ACK_INT = 0x02 };
enum : uint8_t { ASC_RISC_FLAG_GEN_INT = 0x01 };
constexpr uint16_t ASC_MCODE_START_ADDR = 0x0080;

// Library error codes stored at ASCV_ASCDVC_ERR_CODE_W.
enum : uint16_t { ASC_IERR_Q_STATUS = 0x0d, ASC_IERR_SG_LIST = 0x18, ASC_IERR_FREE_QUEUES = 0x17 };

// Halt codes (ASCV_HALTCODE_W).
enum : uint16_t {
    ASC_HALT_EXTMSG_IN = 0x8000,
    ASC_HALT_CHK_CONDITION = 0x8100,
    ASC_HALT_SS_QUEUE_FULL = 0x8200,
    ASC_HALT_DISABLE_ASYN_USE_SYN_FIX = 0x8300,
    ASC_HALT_ENABLE_ASYN_USE_SYN_FIX = 0x8400,
    ASC_HALT_SDTR_REJECTED = 0x4000,
    ASC_HALT_DEFAULT = 0x00fe,
};

// Queue-work stop byte (ASCV_STOP_CODE_B).
enum : uint8_t {
    ASC_STOP_REQ_RISC_STOP = 0x01, ASC_STOP_ACK_RISC_STOP = 0x03, ASC_STOP_CLEAN_UP_BUSY_Q = 0x10,
    ASC_STOP_CLEAN_UP_DISC_Q = 0x20, ASC_STOP_HOST_REQ_RISC_HALT = 0x41,
};

// ---- Queue blocks: block n at ASC_QADR_BEG + 64 n.
constexpr uint16_t ASC_QBLK_SIZE = 64;
constexpr uint16_t asc_qno_to_qaddr(unsigned q) { return uint16_t(ASC_QADR_BEG + q * ASC_QBLK_SIZE); }
enum : uint16_t {
    ASC_SCSIQ_B_FWD = 0, ASC_SCSIQ_B_BWD = 1, ASC_SCSIQ_B_STATUS = 2, ASC_SCSIQ_B_QNO = 3,
    ASC_SCSIQ_B_CNTL = 4, ASC_SCSIQ_B_SG_QUEUE_CNT = 5, ASC_SCSIQ_B_TARGET_ID = 6, ASC_SCSIQ_B_LUN = 7,
    ASC_SCSIQ_D_DATA_ADDR = 8, ASC_SCSIQ_D_DATA_CNT = 12, ASC_SCSIQ_D_SENSE_ADDR = 16,
    ASC_SCSIQ_B_SENSE_LEN = 20, ASC_SCSIQ_B_EXTRA_BYTES = 21, ASC_SCSIQ_D_CCB_PTR = 22,
    ASC_SCSIQ_B_TARGET_IX = 26, ASC_SCSIQ_B_FLAG = 27, ASC_SCSIQ_B_CDB_LEN = 28, ASC_SCSIQ_B_TAG_CODE = 29,
    ASC_SCSIQ_W_VM_ID = 30, ASC_SCSIQ_DONE_STATUS = 32, ASC_SCSIQ_HOST_STATUS = 33,
    ASC_SCSIQ_SCSI_STATUS = 34, ASC_SCSIQ_B_BYTE35 = 35, ASC_SCSIQ_CDB_BEG = 36,
    ASC_SCSIQ_W_ALT_DC1 = 60,              // remaining byte count, low 16 bits
    // An SG list block.
    ASC_SGQ_B_SEQ_NO = 2, ASC_SGQ_B_QNO = 3, ASC_SGQ_B_CNTL = 4, ASC_SGQ_B_HEAD_QNO = 5,
    ASC_SGQ_B_ENTRY_CNT = 6, ASC_SGQ_B_CUR_ENTRY = 7, ASC_SGQ_LIST_BEG = 8,
};
constexpr int ASC_MAX_CDB_LEN = 12;        // the longest command a queue block carries (from ASC_SCSIQ_CDB_BEG)
constexpr int ASC_SG_LIST_PER_Q = 7;
constexpr uint8_t ASC_QLINK_END = 0xff;

// Queue-block status.
enum : uint8_t { ASC_QS_READY = 0x01, ASC_QS_DISC1 = 0x08, ASC_QS_ABORTED = 0x40, ASC_QS_DONE = 0x80 };
// Control.
enum : uint8_t {
    ASC_QC_SG_LIST = 0x02, ASC_QC_SG_HEAD = 0x04, ASC_QC_DATA_CHECK = 0x08, ASC_QC_DATA_OUT = 0x10,
    ASC_QC_URGENT = 0x20, ASC_QC_MSG_OUT = 0x40, ASC_QC_REQ_SENSE = 0x80,
};
constexpr uint8_t ASC_QCSG_SG_XFER_END = 0x08;
// Tag codes and their flag bits.
enum : uint8_t {
    ASC_TAG_SIMPLE = 0x20, ASC_TAG_HEAD = 0x21, ASC_TAG_ORDERED = 0x22,
    ASC_TAG_FLAG_DISABLE_ASYN_USE_SYN_FIX = 0x04, ASC_TAG_FLAG_DISABLE_DISCONNECT = 0x08,
    ASC_TAG_FLAG_EXTRA_BYTES = 0x10,
};
// Done status and host status.
enum : uint8_t { ASC_QD_NO_ERROR = 0x01, ASC_QD_ABORTED_BY_HOST = 0x02, ASC_QD_WITH_ERROR = 0x04 };
enum : uint8_t { ASC_QHSTA_NO_ERROR = 0x00, ASC_QHSTA_M_SEL_TIMEOUT = 0x11, ASC_QHSTA_M_DATA_OVER_RUN = 0x12,
                 ASC_QHSTA_M_HUNG_REQ_SCSI_BUS_RESET = 0x48 };
// What AscIsrQDone reports.
enum : int { ASC_ISR_QDONE_ONE = 0x01, ASC_ISR_QDONE_SKIPPED = 0x11 };

// ---- EEPROM.
constexpr int ASC_EEP_CFG_WORDS = 16;      // 15 words and the checksum
constexpr int ASC_EEP_MAX_RETRY = 22;
constexpr int ASC_EEP_BLOCK_RETRY = 21;
enum : uint8_t { ASC_EEP_CMD_READ = 0x80, ASC_EEP_CMD_WRITE = 0x40, ASC_EEP_CMD_WRITE_ABLE = 0x30,
                 ASC_EEP_CMD_DONE = 0x00 };
// EEPROM address of configuration word i (0-15).
constexpr uint8_t asc_eep_addr(int i) { return uint8_t(i < 2 ? i : 0x20 + (i - 2)); }
static_assert(asc_eep_addr(15) == 0x2d && asc_eep_addr(2) == 0x20);
// The control word's bits.
enum : uint16_t { ASC_CNTL_SDTR_ENABLE_ULTRA = 0x4000, ASC_CNTL_INT_MULTI_Q = 0x0080 };

// ---- SCSI messages the library builds.
enum : uint8_t { MS_EXTEND = 0x01, MS_SDTR_CODE = 0x01, MS_SDTR_LEN = 0x03, MS_WDTR_CODE = 0x03,
                 MS_WDTR_LEN = 0x02, MS_MESSAGE_REJECT = 0x07, MS_BUS_DEVICE_RESET = 0x0c };
constexpr uint8_t ASC_SYN_MAX_OFFSET = 0x0f;
constexpr uint8_t ASC_ASYN_USE_SYN_DATA = 0x41;
