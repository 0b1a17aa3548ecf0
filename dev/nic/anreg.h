// Registers, commands, events and record layouts of the Aironet 802.11 adapters the an driver
// serves. The card runs its own 802.11 firmware behind a 64-byte window of 16-bit registers:
// a command mailbox, an event register with enable and acknowledge registers, and two buffer
// access paths (BAPs) onto its frame buffers and configuration records.
//
// A record on the card starts with a 16-bit length that counts itself and the data. In host
// memory it lives in a buffer of {u16 length, u16 identifier, the card's bytes from its offset
// 2 on}, so card offset k is buffer offset k + 2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- Register window (16-bit registers unless stated).
constexpr uint32_t AN_IOSIZ = 64;
enum : uint32_t {
    AN_COMMAND = 0x00,                     // bit 15 busy
    AN_PARAM0 = 0x02, AN_PARAM1 = 0x04, AN_PARAM2 = 0x06,
    AN_STATUS = 0x08,                      // bits 8-14 non-zero: the command failed
    AN_LINKSTAT = 0x10,
    AN_SEL0 = 0x18, AN_SEL1 = 0x1a,
    AN_OFF0 = 0x1c, AN_OFF1 = 0x1e,        // bit 15 busy, bit 14 error
    AN_RX_FID = 0x20, AN_ALLOC_FID = 0x22, AN_TX_CMP_FID = 0x24,
    AN_EVENT_STAT = 0x30, AN_INT_EN = 0x32, AN_EVENT_ACK = 0x34,
    AN_DATA0 = 0x36, AN_DATA1 = 0x38,      // 16-bit, or 8-bit for a final odd byte
};
constexpr uint16_t AN_CMD_BUSY = 0x8000;
constexpr uint16_t AN_STAT_CMD_RESULT = 0x7f00;
constexpr uint16_t AN_OFF_BUSY = 0x8000, AN_OFF_ERR = 0x4000;
constexpr uint16_t AN_LINKSTAT_ASSOCIATED = 0x0400;
constexpr uint16_t AN_EV_CLR_STUCK_BUSY = 0x4000;   // acknowledge word that clears a stuck busy bit

enum : uint16_t {                          // events
    AN_EV_RX = 0x0001, AN_EV_TX = 0x0002, AN_EV_TX_EXC = 0x0004, AN_EV_ALLOC = 0x0008,
    AN_EV_CMD = 0x0010, AN_EV_LINKSTAT = 0x0080,
};
constexpr uint16_t AN_INTRS = AN_EV_RX | AN_EV_TX | AN_EV_TX_EXC | AN_EV_ALLOC | AN_EV_LINKSTAT;
static_assert(AN_INTRS == 0x008f);

enum : uint16_t {                          // commands
    AN_CMD_ENABLE = 0x0001, AN_CMD_DISABLE = 0x0002, AN_CMD_FORCE_SYNCLOSS = 0x0003,
    AN_CMD_FW_RESTART = 0x0004, AN_CMD_READCFG = 0x0008, AN_CMD_SET_MODE = 0x0009,
    AN_CMD_ALLOC_MEM = 0x000a, AN_CMD_TX = 0x000b, AN_CMD_DEALLOC_MEM = 0x000c,
    AN_CMD_NOOP = 0x0010, AN_CMD_ACCESS = 0x0021, AN_CMD_ACCESS_WRITE = 0x0121,
};
constexpr uint16_t AN_RXMODE_PROMISC = 0xffff;

// Bounded waits: 65,536 polls 10 us apart (about 0.66 s).
constexpr int AN_TIMEOUT = 65536;
constexpr int AN_POLL_US = 10;
// Event passes one interrupt call makes: a card reading all ones is not served forever.
constexpr int AN_INTR_PASSES = 32;
// Key records read at attach: a card that never ends its key list is not read forever.
constexpr int AN_KEY_READS = 8;

// ---- Records.
enum : uint16_t {
    AN_RID_GENCONFIG = 0xff10, AN_RID_CAPABILITIES = 0xff00, AN_RID_SSIDLIST = 0xff11,
    AN_RID_APLIST = 0xff12, AN_RID_WEP_TEMP = 0xff15, AN_RID_WEP_PERM = 0xff16,
    AN_RID_LEAPUSERNAME = 0xff23, AN_RID_LEAPPASSWORD = 0xff24, AN_RID_STATUS = 0xff50,
    AN_RID_TX_SPEED = 0x1234,              // the driver's own: never sent to the card
};

// Buffer lengths (the 4 header bytes included).
constexpr int AN_LEN_GENCONFIG = 158, AN_LEN_CAPABILITIES = 132, AN_LEN_SSIDLIST = 106,
              AN_LEN_APLIST = 36, AN_LEN_WEPKEY = 28, AN_LEN_LEAP = 38, AN_LEN_STATUS = 138;
constexpr int AN_RID_BUF_LEN = 1028;       // the scratch buffer and the raw-record requests
constexpr int AN_RID_HDR_LEN = 4;

// A record buffer of N bytes: the header words, then the card's bytes from offset 2.
template <int N>
struct an_rec {
    uint16_t an_len;
    uint16_t an_type;
    uint8_t an_val[N - AN_RID_HDR_LEN];
};
using an_rid_buf = an_rec<AN_RID_BUF_LEN>;
static_assert(size_is<an_rid_buf, 1028>() && offsetof(an_rid_buf, an_val) == 4);
static_assert(size_is<an_rec<AN_LEN_GENCONFIG>, 158>() && size_is<an_rec<AN_LEN_APLIST>, 36>());

// Card offsets of the fields used.
enum : int {
    AN_CFG_OPMODE = 0x02,                  // u16: 0 IBSS, 1 infrastructure station
    AN_CFG_RXMODE = 0x04,                  // u16: 0 uni+broad+multicast, 1 uni+broadcast, 2 unicast
    AN_CFG_MACADDR = 0x0a,
    AN_CFG_AUTHTYPE = 0x3e,
    AN_CFG_PSAVE = 0x50,                   // u16: 0 awake, 2 power saving
    AN_CFG_LISTEN = 0x54,
    AN_CFG_NODENAME = 0x80,                // 16 bytes
    AN_CAPS_OUI_MAC = 0x40,                // factory station address
    AN_CAPS_RATES = 0x56,                  // 8 bytes, 500 kb/s units or 0
    AN_SSID1_LEN = 0x02, AN_SSID1 = 0x04,  // first of three {u16 length, 32 bytes}
    AN_STATUS_OPMODE = 0x08,               // bit 0x0010: joined
    AN_STATUS_SSIDLEN = 0x0e, AN_STATUS_SSID = 0x10, AN_STATUS_CUR_RATE = 0x6e,
    AN_LEAP_LEN = 0x02, AN_LEAP_DATA = 0x04,
    AN_KEY_INDEX = 0x02, AN_KEY_MAC = 0x04, AN_KEY_LEN = 0x0a, AN_KEY_DATA = 0x0c,
};
enum : uint16_t {
    AN_AUTH_OPEN = 0x0001, AN_AUTH_WEP = 0x0101, AN_AUTH_LEAP = 0x1101,
    AN_AUTH_WEP_BIT = 0x0100, AN_AUTH_LEAP_BIT = 0x1000,
};
constexpr uint16_t AN_OPMODE_IBSS = 0, AN_OPMODE_INFRA = 1;
constexpr uint16_t AN_PSAVE_NONE = 0, AN_PSAVE_PSP = 2;
constexpr uint16_t AN_STATUS_OPMODE_JOINED = 0x0010;
constexpr uint16_t AN_KEY_TXKEY_INDEX = 0xffff;   // the transmit-key selector record
constexpr int AN_SSID_MAX = 32;
constexpr int AN_NODENAME_LEN = 16;
constexpr int AN_CAPS_NRATES = 8;
constexpr int AN_KEY_CARD_MAX = 13;        // key bytes a card key record holds
constexpr int AN_KEY_MAX = 64;             // key bytes the driver keeps
constexpr int AN_LEAP_MAX = 32;

// The little-endian u16 at card offset `off` of a record buffer.
inline uint16_t an_rec_get16(const void* rec, int off) {
    const uint8_t* p = static_cast<const uint8_t*>(rec) + off + 2;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void an_rec_set16(void* rec, int off, uint16_t v) {
    uint8_t* p = static_cast<uint8_t*>(rec) + off + 2;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint8_t* an_rec_bytes(void* rec, int off) { return static_cast<uint8_t*>(rec) + off + 2; }
inline const uint8_t* an_rec_bytes(const void* rec, int off) { return static_cast<const uint8_t*>(rec) + off + 2; }

// ---- Frame buffers.
constexpr int AN_TX_RING_CNT = 4;
constexpr int AN_TX_BUFLEN = 1588;
enum : int {
    AN_TX_CTL_OFF = 0x08,                  // transmit control word
    AN_HDR_OFF = 0x34,                     // {u16 status, u16 payload length, dst, src}
    AN_PAYLOAD_OFF = 0x44,                 // type field and data
};
constexpr uint16_t AN_TXCTL_8023 = 0x0026; // interrupt on success and failure, keep the buffer
constexpr int AN_HDR_LEN = 16;
constexpr int AN_RX_MAX_PAYLOAD = 2048 - 2 - 12;   // what a cluster holds behind the addresses
static_assert(AN_RX_MAX_PAYLOAD == 2034);

// ---- Media words of 802.11: subtypes and the IBSS option.
constexpr uint32_t AN_IFM_AUTO = 0, AN_IFM_DS1 = 8, AN_IFM_DS2 = 5, AN_IFM_DS5 = 6, AN_IFM_DS11 = 7;
constexpr uint32_t AN_IFM_IBSS = 0x100;
