// Registers, commands, events, records and buffer layout of the Prism (HFA384x, ISL387x) and
// Lucent WaveLAN/IEEE 802.11 MACs the wi driver serves, under their three firmware families:
// Lucent, Intersil and Symbol.
//
// Registers are 16 bits wide; with the register-spacing flag (native PCI chips) every offset
// is doubled. A record (`wi_ltv`) is {u16 length in words counting the type word, u16 type,
// data words}, alike on the card and in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- Registers.
enum : uint32_t {
    WI_COMMAND = 0x00, WI_PARAM0 = 0x02, WI_PARAM1 = 0x04, WI_PARAM2 = 0x06, WI_STATUS = 0x08,
    WI_INFO_FID = 0x10, WI_SEL0 = 0x18, WI_SEL1 = 0x1a, WI_OFF0 = 0x1c, WI_OFF1 = 0x1e,
    WI_RX_FID = 0x20, WI_ALLOC_FID = 0x22, WI_EVENT_STAT = 0x30, WI_INT_EN = 0x32,
    WI_EVENT_ACK = 0x34, WI_DATA0 = 0x36, WI_DATA1 = 0x38,
};
constexpr uint16_t WI_CMD_BUSY = 0x8000;
constexpr uint16_t WI_STAT_CMD_RESULT = 0x7f00;
constexpr uint16_t WI_OFF_BUSY = 0x8000, WI_OFF_ERR = 0x4000;
constexpr uint32_t WI_PCI_COR_RESET = 0x4c;   // native chips; not doubled

enum : uint16_t {                          // events
    WI_EV_RX = 0x0001, WI_EV_TX = 0x0002, WI_EV_TX_EXC = 0x0004, WI_EV_ALLOC = 0x0008,
    WI_EV_CMD = 0x0010, WI_EV_INFO = 0x0080, WI_EV_INFO_DROP = 0x2000,
};
constexpr uint16_t WI_INTRS = WI_EV_RX | WI_EV_TX | WI_EV_TX_EXC | WI_EV_ALLOC | WI_EV_INFO | WI_EV_INFO_DROP;
static_assert(WI_INTRS == 0x208f);
constexpr uint16_t WI_EV_UNSERVED = 0xdf70;   // acknowledged at once

enum : uint16_t {                          // commands
    WI_CMD_INI = 0x0000, WI_CMD_ENABLE = 0x0001, WI_CMD_DISABLE = 0x0002, WI_CMD_ALLOC_MEM = 0x000a,
    WI_CMD_TX_RECLAIM = 0x010b, WI_CMD_INQUIRE = 0x0011, WI_CMD_ACCESS = 0x0021,
    WI_CMD_ACCESS_WRITE = 0x0121,
};

constexpr int WI_TIMEOUT = 65536;          // polls of a command, seek or allocation
constexpr int WI_WRITE_TRIES = 4;          // tries of a verified buffer write
constexpr uint16_t WI_MARKER0 = 0x1234, WI_MARKER1 = 0x5678;

// ---- Records.
enum : uint16_t {
    WI_RID_PORTTYPE = 0xfc00, WI_RID_MAC_NODE = 0xfc01, WI_RID_DESIRED_SSID = 0xfc02,
    WI_RID_OWN_CHNL = 0xfc03, WI_RID_OWN_SSID = 0xfc04, WI_RID_SYSTEM_SCALE = 0xfc06,
    WI_RID_MAX_DATALEN = 0xfc07, WI_RID_PM_ENABLED = 0xfc09, WI_RID_MAX_SLEEP = 0xfc0c,
    WI_RID_NODENAME = 0xfc0e, WI_RID_ENCRYPTION = 0xfc20, WI_RID_P2_TX_CRYPT_KEY = 0xfc23,
    WI_RID_P2_CRYPT_KEY0 = 0xfc24, WI_RID_MICROWAVE_OVEN = 0xfc25, WI_RID_P2_ENCRYPTION = 0xfc28,
    WI_RID_CNF_AUTHMODE = 0xfc2a, WI_RID_ROAMING_MODE = 0xfc2d, WI_RID_MCAST_LIST = 0xfc80,
    WI_RID_CREATE_IBSS = 0xfc81, WI_RID_RTS_THRESH = 0xfc83, WI_RID_TX_RATE = 0xfc84,
    WI_RID_PROMISC = 0xfc85, WI_RID_SYMBOL_BCAST_SCAN = 0xfcab, WI_RID_DEFLT_CRYPT_KEYS = 0xfcb0,
    WI_RID_TX_CRYPT_KEY = 0xfcb1, WI_RID_TICK_TIME = 0xfce0, WI_RID_SCAN_REQ = 0xfce1,
    WI_RID_PRI_IDENTITY = 0xfd02, WI_RID_CARD_ID = 0xfd0b, WI_RID_STA_IDENTITY = 0xfd20,
    WI_RID_SYMBOL_IDENTITY = 0xfd24, WI_RID_CURRENT_SSID = 0xfd41, WI_RID_CUR_TX_RATE = 0xfd44,
    WI_RID_WEP_AVAIL = 0xfd4f,
};
// The driver's own request types.
enum : uint16_t { WI_RID_IFACE_STATS = 0x0100, WI_RID_MGMT_XMIT = 0x0200, WI_RID_SCAN_APS = 0x0600,
                  WI_RID_READ_APS = 0x0700 };
// Information types.
enum : uint16_t { WI_INFO_COUNTERS = 0xf100, WI_INFO_SCAN_RESULTS = 0xf101, WI_INFO_HOST_SCAN_RESULTS = 0xf104,
                  WI_INFO_LINK_STAT = 0xf200, WI_INFO_ASSOC_STAT = 0xf201 };

constexpr int WI_MAX_DATALEN = 512;        // data words a request carries
struct wi_ltv_gen {                        // 1028 bytes
    uint16_t wi_len;                       // words, the type word included
    uint16_t wi_type;
    uint16_t wi_val[WI_MAX_DATALEN];
};
static_assert(size_is<wi_ltv_gen, 1028>());

constexpr int WI_NAME_MAX = 32;
struct wi_name {                           // the driver's copy of a network or node name
    uint8_t len;
    uint8_t name[WI_NAME_MAX];
};

constexpr int WI_KEY_MAX = 14;
struct wi_key {
    uint16_t wi_keylen;
    uint8_t wi_keydat[WI_KEY_MAX];
};
struct wi_ltv_keys {                       // 68 bytes: the Lucent default-keys layout
    uint16_t wi_len;
    uint16_t wi_type;
    wi_key wi_keys[4];
};
static_assert(size_is<wi_ltv_keys, 68>());
constexpr int WI_KEYS_REC_WORDS = 35;      // as written to the card: two zero words behind

constexpr int WI_NCOUNTERS = 21;

struct wi_apinfo {                         // 76 bytes, returned to users
    int32_t scanreason;
    uint8_t bssid[6];
    uint8_t pad[2];
    int32_t channel;
    int32_t signal;
    int32_t noise;
    int32_t quality;
    int32_t namelen;
    uint8_t name[WI_NAME_MAX];
    int32_t capinfo;
    int32_t interval;
    int32_t rate;
};
static_assert(size_is<wi_apinfo, 76>() && offsetof(wi_apinfo, channel) == 12 && offsetof(wi_apinfo, name) == 32 &&
              offsetof(wi_apinfo, rate) == 72);
constexpr int WI_MAX_APS = 30;
constexpr int WI_APS_RETURNED = 512 / sizeof(wi_apinfo);
static_assert(WI_APS_RETURNED == 6);

// Firmware families.
enum : int { WI_NOTYPE = 0, WI_LUCENT = 1, WI_INTERSIL = 2, WI_SYMBOL = 3 };

// ---- Buffers.
constexpr int WI_BUFLEN = 1594;
constexpr int WI_HDR_LEN = 68;
enum : int {
    WI_F_STATUS = 0x00, WI_F_TX_CTL = 0x0c, WI_F_FRAME_CTL = 0x0e, WI_F_ADDR1 = 0x12, WI_F_ADDR2 = 0x18,
    WI_F_DAT_LEN = 0x2c, WI_F_DST = 0x2e, WI_F_SRC = 0x34, WI_F_LEN = 0x3a, WI_F_SNAP = 0x3c, WI_F_TYPE = 0x42,
    WI_F_DATA = 0x44,
};
constexpr uint16_t WI_STAT_BADCRC = 0x0001, WI_STAT_UNDECRYPTABLE = 0x0002, WI_STAT_ERRSTAT = 0x0003;
constexpr uint16_t WI_STAT_MAC_MASK = 0xe000;
constexpr uint16_t WI_FTYPE_DATA = 0x0008;
constexpr int WI_RX_MAX = 2048 - 2;        // what a cluster holds behind the 2-byte offset
constexpr int WI_TX_MAX = 1518;            // the longest frame sent
constexpr int WI_MGMT_MIN = 30, WI_MGMT_MAX = 1022;

// ---- Media: the 802.11 subtypes and the IBSS option.
constexpr uint32_t WI_IFM_AUTO = 0, WI_IFM_MANUAL = 1, WI_IFM_NONE = 2, WI_IFM_DS1 = 8, WI_IFM_DS2 = 5,
                   WI_IFM_DS5 = 6, WI_IFM_DS11 = 7;
constexpr uint32_t WI_IFM_IBSS = 0x100;
constexpr uint16_t WI_PORTTYPE_BSS = 1, WI_PORTTYPE_ADHOC = 3;
