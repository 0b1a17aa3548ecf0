// The PDQ FDDI adapter's registers, port-control commands, states, descriptor formats and
// the layout of its descriptor and consumer blocks in host memory.
#pragma once

#include <cstdint>

// Register offsets in bytes (multiplied by the register spacing).
constexpr uint32_t PDQ_REG_PORT_RESET = 0, PDQ_REG_HOST_DATA = 4, PDQ_REG_PORT_CONTROL = 8,
                   PDQ_REG_PORT_DATA_A = 12, PDQ_REG_PORT_DATA_B = 16, PDQ_REG_PORT_STATUS = 20,
                   PDQ_REG_HOST_INT_TYPE_0 = 24, PDQ_REG_HOST_INT_ENABLE = 28, PDQ_REG_TYPE_2_PRODUCER = 32,
                   PDQ_REG_CMD_RSP_PRODUCER = 40, PDQ_REG_CMD_REQ_PRODUCER = 44, PDQ_REG_HOST_SMT_PRODUCER = 48,
                   PDQ_REG_UNSOL_PRODUCER = 52;
// The PCI adapter's PFI registers.
constexpr uint32_t PDQ_PFI_MODE_CONTROL = 64, PDQ_PFI_STATUS = 68, PDQ_PFI_FIFO_WRITE = 72, PDQ_PFI_FIFO_READ = 76;

// Port status.
constexpr uint32_t PDQ_PSTS_INTR_PENDING = 0xFE000000;
// These five bits lie inside PDQ_PSTS_INTR_PENDING, which covers bits 25 to 31. The mask also
// takes in bits 26 and 30, so it can test nonzero while none of the named causes is set.
constexpr uint32_t PDQ_PSTS_RCV_DATA_PENDING = 1u << 31, PDQ_PSTS_HOST_SMT_PENDING = 1u << 29,
                   PDQ_PSTS_UNSOL_PENDING = 1u << 28, PDQ_PSTS_CMD_RSP_PENDING = 1u << 27,
                   PDQ_PSTS_TYPE_0_PENDING = 1u << 25;
// Three bits give 0 to 7, exactly the range of pdq_state: a status of 0x0706 yields 7,
// PDQS_RING_MEMBER.
constexpr uint32_t pdq_psts_state(uint32_t sts) { return (sts >> 8) & 7; }
constexpr uint32_t pdq_psts_halt_code(uint32_t sts) { return sts & 0xFF; }

// The values are those pdq_psts_state extracts, so they cannot be renumbered. Their order is no
// measure of progress: a test for at least PDQS_LINK_AVAILABLE would also admit PDQS_HALTED.
enum pdq_state : uint32_t {
    PDQS_RESET = 0, PDQS_UPGRADE = 1, PDQS_DMA_UNAVAILABLE = 2, PDQS_DMA_AVAILABLE = 3,
    PDQS_LINK_AVAILABLE = 4, PDQS_LINK_UNAVAILABLE = 5, PDQS_HALTED = 6, PDQS_RING_MEMBER = 7,
};

// Host interrupt type 0.
constexpr uint32_t PDQ_HOST_INT_FATAL_ERROR = 0x07, PDQ_HOST_INT_TX_FLUSH = 0x08, PDQ_HOST_INT_STATE_CHANGE = 0x10,
                   PDQ_HOST_INT_CSR_CMD_DONE = 0x20;
// Bit 31 is kept apart as PDQ_HOST_INT_TX_ENABLE; or-ed together the two give 0xF800001F.
constexpr uint32_t PDQ_HOST_INT_ENABLE_ALL = 0x7800001F, PDQ_HOST_INT_TX_ENABLE = 0x80000000;

// Port-control commands (or-ed with PDQ_PCTL_CMD_ERROR, which the adapter clears on success).
constexpr uint32_t PDQ_PCTL_CMD_ERROR = 0x8000;
// Two names share 0x0004, so the command value alone cannot tell a firmware revision read from an
// error log read.
constexpr uint32_t PDQ_PCTL_SUB_CMD = 0x0001, PDQ_PCTL_FW_REV_READ = 0x0004, PDQ_PCTL_ERROR_LOG_READ = 0x0004,
                   PDQ_PCTL_MLA_READ = 0x0008, PDQ_PCTL_CONSUMER_BLOCK = 0x0040, PDQ_PCTL_DMA_INIT = 0x0100,
                   PDQ_PCTL_XMT_DATA_FLUSH_DONE = 0x0200, PDQ_PCTL_ERROR_LOG_START = 0x0800;
constexpr uint32_t PDQ_SUB_CMD_DMA_BURST_SIZE_SET = 2, PDQ_SUB_CMD_PDQ_REV_GET = 4;
constexpr uint32_t PDQ_DMA_INIT_LW_BSWAP_DATA = 2;
constexpr uint32_t PDQ_PCTL_POLLS = 33000000;

// PFI.
constexpr uint32_t PDQ_PFI_MODE_DMA_ENABLE = 0x01, PDQ_PFI_MODE_PDQ_INT_ENABLE = 0x04,
                   PDQ_PFI_STATUS_PDQ_INTR = 0x10, PDQ_PFI_STATUS_DMA_ABORT = 0x08;

// Descriptor block layout.
constexpr uint32_t PDQ_DB_SIZE = 8192;
// The rings are packed at 8 bytes a descriptor: 256 receives fill 0x800 bytes, so transmits start
// at 0x0800, and 64 host-SMT entries from 0x1000 end at 0x1200. Enlarging a ring means moving what
// follows it.
constexpr uint32_t PDQ_DB_RECEIVES = 0x0000, PDQ_DB_TRANSMITS = 0x0800, PDQ_DB_HOST_SMT = 0x1000,
                   PDQ_DB_UNSOLICITED = 0x1200, PDQ_DB_CMD_RESPONSES = 0x1280, PDQ_DB_CMD_REQUESTS = 0x1300,
                   PDQ_DB_CONSUMER_BLOCK = 0x13C0, PDQ_DB_CMD_REQUEST_BUF = 0x1500, PDQ_DB_CMD_RESPONSE_BUF = 0x1900;
// Each size is a power of two, so an index wraps by masking with size - 1: (255 + 1) & 255 is 0.
constexpr uint32_t PDQ_RING_RECEIVE = 256, PDQ_RING_TRANSMIT = 256, PDQ_RING_HOST_SMT = 64,
                   PDQ_RING_UNSOLICITED = 16, PDQ_RING_COMMAND = 16;
constexpr uint32_t PDQ_CB_SIZE = 64;
// Consumer block offsets.
constexpr uint32_t PDQ_CB_RECEIVES = 0, PDQ_CB_TRANSMITS = 2, PDQ_CB_HOST_SMT = 8, PDQ_CB_UNSOLICITED = 16,
                   PDQ_CB_CMD_RESPONSES = 24, PDQ_CB_CMD_REQUESTS = 32;

// 8 buffers of 512 bytes fill the 4096-byte area exactly; the three values must change together.
constexpr uint32_t PDQ_NUM_UNSOL_BUFFERS = 8, PDQ_UNSOL_BUF_SIZE = 512, PDQ_UNSOL_AREA_SIZE = 4096;
constexpr uint32_t PDQ_CMD_BUF_SIZE = 512;
constexpr uint32_t PDQ_DATABUF_SIZE = 2048;
// Three buffers hold 6144 bytes, enough for FDDI's 4500-byte maximum, where two would hold only
// 4096. As 256 is not a multiple of 3, a frame's descriptors can straddle the ring's end.
constexpr uint32_t PDQ_RX_SEGCNT = 3;      // descriptors (2048-byte buffers) per received frame

// A little-endian 32-bit word of the adapter's memory structures.
inline uint32_t pdq_le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Descriptor word 0.
struct pdq_descriptor {
    // Two 32-bit words without padding: the ring offsets above rely on the 8-byte size.
    uint32_t word0;
    uint32_t addr;
};
constexpr uint32_t PDQ_RXD_SOP = 1u << 31;
// The length field has 9 bits and takes 16-byte units: 2048 bytes is passed as 128, while a raw
// 2048 would be masked to 0. With sop set and seg_cnt 2 the word is 0x88020000.
constexpr uint32_t pdq_rxd_word0(bool sop, uint32_t seg_cnt, uint32_t len16) {
    return (sop ? PDQ_RXD_SOP : 0u) | (len16 & 0x1FF) << 20 | (seg_cnt & 0xF) << 16;
}
constexpr uint32_t PDQ_TXD_SOP = 1u << 31, PDQ_TXD_EOP = 1u << 30;
// Lengths above 8191 are silently cut to 13 bits. The SOP and EOP flags are not included: 4500
// bytes gives 0x11940000, and 0xD1940000 with both or-ed in.
constexpr uint32_t pdq_txd_word0(uint32_t len) { return (len & 0x1FFF) << 16; }

// Receive status word.
constexpr uint32_t pdq_rxs_len(uint32_t s) { return s & 0x1FFF; }
// For a status of 0x002A1194 the length is 4500, the class 0 and the reason 5, with PDQ_RXS_ERROR
// set.
constexpr uint32_t pdq_rxs_class(uint32_t s) { return (s >> 15) & 3; }
constexpr uint32_t pdq_rxs_reason(uint32_t s) { return (s >> 17) & 7; }
constexpr uint32_t PDQ_RXS_CRC_FLAG = 1u << 20, PDQ_RXS_ERROR = 1u << 21;
// The 13-byte FDDI header starting here ends at offset 20, which leaves the payload 4-byte aligned
// within the buffer.
constexpr uint32_t PDQ_RX_FC_OFFSET = 7;   // in the first buffer: status, 3 header bytes, FC

// Commands.
enum pdq_cmd_code : uint32_t {
    PDQC_START = 0, PDQC_FILTER_SET = 1, PDQC_FILTER_GET = 2, PDQC_CHARS_SET = 3, PDQC_STATUS_CHARS_GET = 4,
    PDQC_COUNTERS_GET = 5, PDQC_COUNTERS_SET = 6, PDQC_ADDR_FILTER_SET = 7, PDQC_ADDR_FILTER_GET = 8,
    PDQC_ERROR_LOG_CLEAR = 9, PDQC_ERROR_LOG_SET = 10, PDQC_FDDI_MIB_GET = 11, PDQC_DEC_EXT_MIB_GET = 12,
    // Code 15 is skipped, so a table indexed by command code needs a filler entry there.
    PDQC_DEC_SPECIFIC_GET = 13, PDQC_SNMP_SET = 14, PDQC_SMT_MIB_GET = 16, PDQC_SMT_MIB_SET = 17,
    PDQC_BOGUS_CMD = 18,
};
// The argument must be below 32, or the shift is undefined; the highest command code, 18, fits.
constexpr uint32_t PDQ_BITMASK(uint32_t n) { return 1u << n; }
constexpr uint32_t PDQ_ADDR_FILTER_ENTRIES = 62;
constexpr uint32_t PDQ_ITEM_IND_GROUP_PROM = 7, PDQ_ITEM_GROUP_PROM = 8, PDQ_ITEM_BROADCAST = 9,
                   PDQ_ITEM_SMT_PROM = 10, PDQ_ITEM_SMT_USER = 11, PDQ_ITEM_EOL = 0;
constexpr uint32_t PDQ_SNMP_FULL_DUPLEX_ENABLE = 0x2F11;

// Characteristics answer offsets (bytes).
constexpr uint32_t PDQ_CHARS_STATION_TYPE = 20, PDQ_CHARS_SMT_VERSION = 24, PDQ_CHARS_PORT_TYPE_A = 148,
                   PDQ_CHARS_PORT_TYPE_B = 152, PDQ_CHARS_PMD_A = 156, PDQ_CHARS_PMD_B = 160,
                   PDQ_CHARS_HW_REV = 216;
constexpr uint32_t PDQ_STATION_TYPE_DAS = 4;
constexpr uint32_t PDQ_DEC_EXT_FDX_STATE = 72;
