// I2O message formats as the host sees them: the register window, request and reply frame
// words, function codes, scatter/gather element flags, and the status block, LCT and
// parameter layouts read from an IOP.
#pragma once

#include <cstdint>

// Register window.
constexpr int IOP_REG_INTR_STATUS = 0x30;  // bit 3: a reply waits in the outbound queue
constexpr int IOP_REG_INTR_MASK = 0x34;    // bit 3 set: the reply interrupt is masked
constexpr int IOP_REG_IFIFO = 0x40;        // read: a free request frame's offset; write: post it
constexpr int IOP_REG_OFIFO = 0x44;        // read: a reply's bus address; write: hand it back
constexpr int IOP_REG_END = 0x48;          // request frames lie at or above this offset
constexpr uint32_t IOP_INTR_OFIFO = 0x08;
constexpr uint32_t IOP_MFA_EMPTY = 0xffffffffu;

// Word 0: version 1, list offset in bits 4-7, size in words in bits 16-31.
constexpr uint32_t I2O_VERSION_11 = 0x01;
constexpr uint32_t I2O_MSGFLAGS_FAIL = 0x2000;   // of a reply's word 0: transport failure
constexpr uint32_t i2o_msg_word0(uint32_t words) { return words << 16 | I2O_VERSION_11; }
constexpr uint32_t i2o_msg_words(uint32_t w0) { return w0 >> 16; }
// Word 1: target TID, initiator TID 1 (the host), function.
constexpr uint32_t i2o_msgfunc(uint32_t tid, uint32_t fn) { return fn << 24 | 1u << 12 | tid; }

enum : uint32_t {
    I2O_UTIL_NOP = 0x00,
    I2O_UTIL_ABORT = 0x01,
    I2O_UTIL_PARAMS_SET = 0x05,
    I2O_UTIL_PARAMS_GET = 0x06,
    I2O_UTIL_CLAIM = 0x09,
    I2O_UTIL_CLAIM_RELEASE = 0x0b,
    I2O_UTIL_EVENT_REGISTER = 0x13,
    I2O_SCSI_DEVICE_RESET = 0x27,
    I2O_RBS_BLOCK_READ = 0x30,
    I2O_RBS_BLOCK_WRITE = 0x31,
    I2O_RBS_CACHE_FLUSH = 0x37,
    I2O_SCSI_SCB_EXEC = 0x81,
    I2O_HBA_BUS_SCAN = 0x89,
    I2O_EXEC_STATUS_GET = 0xa0,
    I2O_EXEC_OUTBOUND_INIT = 0xa1,
    I2O_EXEC_LCT_NOTIFY = 0xa2,
    I2O_EXEC_SYS_TAB_SET = 0xa3,
    I2O_EXEC_HRT_GET = 0xa8,
    I2O_EXEC_IOP_RESET = 0xbd,
    I2O_EXEC_IOP_CLEAR = 0xbe,
    I2O_EXEC_SYS_QUIESCE = 0xc3,
    I2O_EXEC_SYS_ENABLE = 0xd1,
};

// Scatter/gather flag words.
constexpr uint32_t I2O_SGL_SIMPLE = 0x10000000;
constexpr uint32_t I2O_SGL_PAGE_LIST = 0x20000000;
constexpr uint32_t I2O_SGL_DATA_OUT = 0x04000000;
constexpr uint32_t I2O_SGL_END_BUFFER = 0x40000000;
constexpr uint32_t I2O_SGL_END = 0x80000000;

// Reply frame bytes.
constexpr int I2O_REPLY_DETAIL = 16;       // 16 bits
constexpr int I2O_REPLY_STATUS = 19;
constexpr int I2O_REPLY_XFERCOUNT = 20;
constexpr int I2O_REPLY_PRESERVED = 28;    // transport failure: the failed frame's offset
constexpr int I2O_REPLY_MIN = 20;          // header and status of every reply

// Executive reset status word.
constexpr uint32_t I2O_RESET_IN_PROGRESS = 1;
constexpr uint32_t I2O_OUTBOUND_INIT_COMPLETE = 4;

// Status block.
constexpr int I2O_STATUS_SIZE = 88;
constexpr int I2O_STATUS_ORGID = 0, I2O_STATUS_SEGNUMBER = 8, I2O_STATUS_FRAMESIZE = 12;
constexpr int I2O_STATUS_MAXINBOUND = 16, I2O_STATUS_MAXOUTBOUND = 24, I2O_STATUS_PRODUCT = 28;
constexpr int I2O_STATUS_LCTSIZE = 52, I2O_STATUS_CAPABILITIES = 56;
constexpr int I2O_STATUS_PRIVMEM = 60, I2O_STATUS_PRIVIO = 72, I2O_STATUS_SYNC = 87;
constexpr uint16_t I2O_ORG_DPT = 0x001b, I2O_ORG_AMI = 0x1000;

// LCT.
constexpr int I2O_LCT_HEADER = 12, I2O_LCT_ENTRY = 36;
constexpr int I2O_LCT_CHANGE = 8;
constexpr int I2O_LCTE_TID = 2, I2O_LCTE_CLASS = 12, I2O_LCTE_USER = 20;
constexpr int I2O_TID_NONE = 0xfff, I2O_TID_HOST = 1;

enum : int {
    I2O_CLASS_EXECUTIVE = 0x000,
    I2O_CLASS_RANDOM_BLOCK_STORAGE = 0x010,
    I2O_CLASS_SCSI_PERIPHERAL = 0x051,
    I2O_CLASS_BUS_ADAPTER_PORT = 0x080,
};

// Parameter operations.
enum : uint16_t { I2O_PARAMS_OP_FIELD_GET = 1, I2O_PARAMS_OP_FIELD_SET = 6, I2O_PARAMS_OP_ROW_ADD = 8,
                  I2O_PARAMS_OP_TABLE_CLEAR = 10 };
constexpr int I2O_PARAMS_RESULT = 8;       // first field of a result buffer
constexpr uint8_t I2O_STATUS_PARTIAL = 6;  // request status of a partial transfer
constexpr uint16_t I2O_DETAIL_PARTIAL = 24;

// Little-endian field access of frames and tables.
inline uint32_t i2o_le32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}
inline uint16_t i2o_le16(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}
inline void i2o_put16(void* p, uint16_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
inline void i2o_put32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
