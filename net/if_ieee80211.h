// IEEE 802.11 station support shared by wireless drivers whose hardware leaves MAC management
// to the host: the 802.11 frame header and element numbers, the station record
// (ieee80211com) a driver's softc begins with, the node table of stations and access points
// heard, the station state machine (scan, authenticate, associate, run; infrastructure or
// independent network), management frames, 802.11 <-> Ethernet conversion of data frames,
// WEP, and the 802.11 ioctls with their user-visible request records.
//
// Rules:
// - Everything here runs at IPL_NET (splnet): ieee80211_input from the driver's receive
//   interrupt, the watchdog from the interface timer, the ioctls from the driver's ioctl hook
//   with the level raised. ieee80211_ifdetach raises it itself.
// - Nothing here sleeps: node records, management frames and the RC4 state are taken without
//   waiting, and a failed allocation drops the frame or the node it was for.
// - Management frames the driver sends are queued on ic_mgtq (no limit) and the driver's start
//   hook is called; data frames go through the interface's send queue as Ethernet frames and
//   the driver converts them with ieee80211_encap (and ieee80211_wep_crypt when WEP is on).
// - A received frame is trusted for nothing: every length and element is checked against the
//   frame before it is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "core/util.h"
#include "net/if_ether.h"

// ---- The 802.11 header.
constexpr int IEEE80211_ADDR_LEN = 6;
constexpr int IEEE80211_HDR_LEN = 24;
constexpr int IEEE80211_CRC_LEN = 4;
constexpr int IEEE80211_NWID_LEN = 32;     // longest network name
constexpr int IEEE80211_RATE_SIZE = 12;    // rates in a rate set
constexpr int IEEE80211_RATE_BASIC = 0x80;
constexpr int IEEE80211_RATE_VAL = 0x7f;   // in units of 500 kb/s
constexpr int IEEE80211_CHAN_MAX = 255;
constexpr int IEEE80211_CHAN_BYTES = 32;   // a 256-bit channel set
constexpr int IEEE80211_WEP_NKID = 4;      // key slots
constexpr int IEEE80211_KEYBUF_SIZE = 16;
constexpr int IEEE80211_WEP_IVLEN = 3, IEEE80211_WEP_KIDLEN = 1, IEEE80211_WEP_CRCLEN = 4;
constexpr int IEEE80211_MAX_LEN = MCLBYTES;   // longest frame taken in: one cluster
// Nodes kept at most: beacons from ever new addresses must not use up kernel memory.
constexpr int IEEE80211_MAX_NODES = 128;

struct ieee80211_frame {                   // 24 bytes, on the wire
    uint8_t i_fc[2];                       // frame control 0 and 1
    uint8_t i_dur[2];
    uint8_t i_addr1[IEEE80211_ADDR_LEN];
    uint8_t i_addr2[IEEE80211_ADDR_LEN];
    uint8_t i_addr3[IEEE80211_ADDR_LEN];
    uint8_t i_seq[2];                      // sequence number in bits 4-15, little-endian
};
static_assert(size_is<ieee80211_frame, IEEE80211_HDR_LEN>() && offsetof(ieee80211_frame, i_addr2) == 10 &&
              offsetof(ieee80211_frame, i_seq) == 22);

// Frame control 0.
enum : uint8_t {
    IEEE80211_FC0_VERSION_MASK = 0x03, IEEE80211_FC0_VERSION_0 = 0x00,
    IEEE80211_FC0_TYPE_MASK = 0x0c, IEEE80211_FC0_TYPE_MGT = 0x00, IEEE80211_FC0_TYPE_CTL = 0x04,
    IEEE80211_FC0_TYPE_DATA = 0x08,
    IEEE80211_FC0_SUBTYPE_MASK = 0xf0, IEEE80211_FC0_SUBTYPE_SHIFT = 4,
    IEEE80211_FC0_SUBTYPE_ASSOC_REQ = 0x00, IEEE80211_FC0_SUBTYPE_ASSOC_RESP = 0x10,
    IEEE80211_FC0_SUBTYPE_REASSOC_REQ = 0x20, IEEE80211_FC0_SUBTYPE_REASSOC_RESP = 0x30,
    IEEE80211_FC0_SUBTYPE_PROBE_REQ = 0x40, IEEE80211_FC0_SUBTYPE_PROBE_RESP = 0x50,
    IEEE80211_FC0_SUBTYPE_BEACON = 0x80, IEEE80211_FC0_SUBTYPE_ATIM = 0x90,
    IEEE80211_FC0_SUBTYPE_DISASSOC = 0xa0, IEEE80211_FC0_SUBTYPE_AUTH = 0xb0,
    IEEE80211_FC0_SUBTYPE_DEAUTH = 0xc0,
};
// Frame control 1.
enum : uint8_t {
    IEEE80211_FC1_DIR_MASK = 0x03, IEEE80211_FC1_DIR_NODS = 0x00, IEEE80211_FC1_DIR_TODS = 0x01,
    IEEE80211_FC1_DIR_FROMDS = 0x02, IEEE80211_FC1_DIR_DSTODS = 0x03,
    IEEE80211_FC1_RETRY = 0x08, IEEE80211_FC1_WEP = 0x40,
};
// Management frame elements {id, length, bytes}.
enum : uint8_t {
    IEEE80211_ELEMID_SSID = 0, IEEE80211_ELEMID_RATES = 1, IEEE80211_ELEMID_FHPARMS = 2,
    IEEE80211_ELEMID_DSPARMS = 3,
};
// Capability bits.
enum : uint16_t {
    IEEE80211_CAPINFO_ESS = 0x0001, IEEE80211_CAPINFO_IBSS = 0x0002,
    IEEE80211_CAPINFO_PRIVACY = 0x0010,
};
constexpr int IEEE80211_AUTH_ALG_OPEN = 0;
enum : int { IEEE80211_AUTH_OPEN_REQUEST = 1, IEEE80211_AUTH_OPEN_RESPONSE = 2 };
enum : int {                               // reasons this station sends
    IEEE80211_REASON_AUTH_LEAVE = 3, IEEE80211_REASON_ASSOC_LEAVE = 8,
};

// The management subtype names, indexed by subtype >> 4.
extern const char* const ieee80211_mgt_subtype_name[16];

// ---- The station.
enum : uint32_t {                          // ic_flags
    IEEE80211_F_ASCAN = 0x00000001,        // active scan: send probe requests
    IEEE80211_F_SIBSS = 0x00000002,        // this station created the IBSS
    IEEE80211_F_WEPON = 0x00000100,
    IEEE80211_F_IBSSON = 0x00000200,       // IBSS creation allowed
    IEEE80211_F_PMGTON = 0x00000400,       // power management on
    IEEE80211_F_ADHOC = 0x00000800,        // independent network (IBSS) mode
    IEEE80211_F_HASWEP = 0x00010000,       // the hardware can do WEP
    IEEE80211_F_HASIBSS = 0x00020000,      // ... create an IBSS
    IEEE80211_F_HASPMGT = 0x00040000,      // ... power management
};
enum : int {                               // ic_state
    IEEE80211_S_INIT = 0, IEEE80211_S_SCAN = 1, IEEE80211_S_AUTH = 2, IEEE80211_S_ASSOC = 3,
    IEEE80211_S_RUN = 4,
};
enum : int {                               // flags of ieee80211_fix_rate
    IEEE80211_F_DOSORT = 0x1,              // sort ascending
    IEEE80211_F_DOFRATE = 0x2,             // honour the fixed rate
    IEEE80211_F_DONEGO = 0x4,              // only rates this station supports
    IEEE80211_F_DODEL = 0x8,               // remove the rates not accepted
};

// One station or access point heard (malloc type "devbuf").
struct ieee80211_node {                    // 108 bytes, fields in this order
    list_link<ieee80211_node> ni_list;     // on ic_node
    uint8_t ni_macaddr[IEEE80211_ADDR_LEN];
    uint8_t ni_bssid[IEEE80211_ADDR_LEN];
    uint8_t ni_esslen;
    uint8_t ni_essid[IEEE80211_NWID_LEN];
    uint8_t ni_tstamp[8];
    uint16_t ni_intval;                    // beacon interval
    uint16_t ni_capinfo;                   // IEEE80211_CAPINFO_*
    uint16_t ni_fhdwell;
    uint8_t ni_fhindex;
    uint16_t ni_associd;
    uint32_t ni_rstamp;                    // the driver's receive time stamp
    int32_t ni_chan;                       // 0-255
    int32_t ni_rssi;
    uint8_t ni_rates[IEEE80211_RATE_SIZE];
    uint16_t ni_txseq;                     // next sequence number to send
    uint16_t ni_rxseq;                     // last sequence number received
    uint8_t ni_nrate;
    uint8_t ni_fails;                      // failures counted while choosing a network
    int32_t ni_txrate;                     // index of the rate used
};
static_assert(size_is<ieee80211_node, 108>() && offsetof(ieee80211_node, ni_tstamp) == 53 &&
              offsetof(ieee80211_node, ni_rates) == 84 && offsetof(ieee80211_node, ni_txrate) == 104);
using ieee80211_node_list = tailq_head<ieee80211_node, &ieee80211_node::ni_list>;

struct ieee80211_wepkey {
    int32_t wk_len;                        // 0: no key
    uint8_t wk_key[IEEE80211_KEYBUF_SIZE];
};

struct ieee80211com {                      // first member of a wireless driver's softc
    ethercom ic_ec;
    // The driver's part of a state change: 0, an error (the change is refused), or 36 (the
    // driver completes the change itself).
    int (*ic_newstate)(void* sc, int nstate);
    // Whether the driver can use a channel set outside ic_chan_avail; 0 or an error.
    int (*ic_chancheck)(void* sc, const uint8_t* chanset);
    uint8_t ic_myaddr[IEEE80211_ADDR_LEN];
    uint8_t ic_sup_rates[IEEE80211_RATE_SIZE];
    uint8_t ic_chan_avail[IEEE80211_CHAN_BYTES];
    uint8_t ic_chan_active[IEEE80211_CHAN_BYTES];
    ifqueue ic_mgtq;                       // management frames for the driver's start hook
    uint32_t ic_flags;                     // IEEE80211_F_*
    int ic_state;                          // IEEE80211_S_*
    ieee80211_node ic_bss;                 // the current network
    int ic_ibss_chan;                      // channel an IBSS is created on
    int ic_fixed_rate;                     // index into ic_sup_rates; -1: none
    ieee80211_node_list ic_node;           // every node heard
    uint16_t ic_lintval;                   // listen interval
    int ic_mgt_timer;                      // seconds
    int ic_scan_timer;
    int ic_des_esslen;                     // desired network name
    uint8_t ic_des_essid[IEEE80211_NWID_LEN];
    ieee80211_wepkey ic_nw_keys[IEEE80211_WEP_NKID];
    int ic_wep_txkey;
    void* ic_wep_ctx;                      // RC4 state (malloc type "devbuf"), made on first use
};
static_assert(offsetof(ieee80211com, ic_ec) == 0);
inline ieee80211com* ifp_to_ieee80211com(ifnet* ifp) { return reinterpret_cast<ieee80211com*>(ifp); }
inline ifnet* ieee80211com_ifp(ieee80211com* ic) { return &ic->ic_ec.ec_if; }

inline bool ieee80211_chan_isset(const uint8_t* set, int chan) {
    return chan >= 0 && chan <= IEEE80211_CHAN_MAX && (set[chan >> 3] & (1u << (chan & 7)));
}
inline void ieee80211_chan_set(uint8_t* set, int chan) { set[chan >> 3] |= uint8_t(1u << (chan & 7)); }

// ---- User-visible ioctl requests (the ifreq's data pointer, or the record itself).
struct ieee80211_nwid {                    // 33 bytes
    uint8_t i_len;                         // 0-32
    uint8_t i_nwid[IEEE80211_NWID_LEN];
};
static_assert(size_is<ieee80211_nwid, 33>());

struct ieee80211_nwkey_slot {
    int32_t i_keylen;
    uint8_t* i_keydat;                     // user address
};
struct ieee80211_nwkey {                   // 56 bytes
    char i_name[IFNAMSIZ];
    int32_t i_wepon;                       // 0 off, else on
    int32_t i_defkid;                      // default (transmit) key, 1-4
    ieee80211_nwkey_slot i_key[IEEE80211_WEP_NKID];
};
static_assert(size_is<ieee80211_nwkey, 56>() && offsetof(ieee80211_nwkey, i_key) == 24);

struct ieee80211_power {                   // 24 bytes
    char i_name[IFNAMSIZ];
    int32_t i_enabled;
    int32_t i_maxsleep;                    // listen interval
};
static_assert(size_is<ieee80211_power, 24>());

// Configuration records of SIOCGIFGENERIC / SIOCSIFGENERIC.
constexpr int IEEE80211_CFG_WORDS = 512;
struct ieee80211_cfg {                     // 1028 bytes
    uint16_t cfg_len;                      // in 16-bit words, the type word included
    uint16_t cfg_type;
    uint16_t cfg_val[IEEE80211_CFG_WORDS];
};
static_assert(size_is<ieee80211_cfg, 1028>());

constexpr uint32_t SIOCG80211NWID = 0xc02069e7, SIOCG80211NWKEY = 0xc03869e9;
constexpr uint32_t SIOCG80211POWER = 0xc01869eb;
constexpr uint32_t SIOCSIFGENERIC = 0x80206939, SIOCGIFGENERIC = 0xc020693a;
static_assert(ioc_len(SIOCS80211NWKEY) == sizeof(ieee80211_nwkey) &&
              ioc_len(SIOCS80211POWER) == sizeof(ieee80211_power) && ioc_len(SIOCS80211NWID) == sizeof(ifreq));

// ---- Entry points.
// May sleep (autoconfiguration). The driver has filled ic_myaddr, ic_sup_rates,
// ic_chan_avail, the capability flags and its hooks, and called if_attach.
void ieee80211_ifattach(ifnet* ifp);
void ieee80211_ifdetach(ifnet* ifp);
// A received frame in one chain with its packet header; the layer owns it from here.
void ieee80211_input(ifnet* ifp, mbuf* m, int rssi, uint32_t rstamp);
// Ethernet frame -> 802.11 data frame, and back; null (the packet freed) on failure.
mbuf* ieee80211_encap(ifnet* ifp, mbuf* m);
mbuf* ieee80211_decap(ifnet* ifp, mbuf* m);
// Prepends the header of management subtype `type` and queues the frame; 0 or 12.
[[nodiscard]] int ieee80211_mgmt_output(ieee80211com* ic, mbuf* m, int type);
void ieee80211_send_prreq(ieee80211com* ic);
void ieee80211_send_auth(ieee80211com* ic, int seq);
void ieee80211_send_deauth(ieee80211com* ic, int reason);
void ieee80211_send_disassoc(ieee80211com* ic, int reason);
void ieee80211_send_asreq(ieee80211com* ic, bool reassoc);
// Receivers of management frames; m holds the whole frame in its first mbuf.
void ieee80211_recv_beacon(ieee80211com* ic, mbuf* m, int rssi, uint32_t rstamp);
void ieee80211_recv_auth(ieee80211com* ic, mbuf* m, int rssi, uint32_t rstamp);
void ieee80211_recv_asresp(ieee80211com* ic, mbuf* m, int rssi, uint32_t rstamp);
void ieee80211_recv_disassoc(ieee80211com* ic, mbuf* m, int rssi, uint32_t rstamp);
void ieee80211_recv_deauth(ieee80211com* ic, mbuf* m, int rssi, uint32_t rstamp);
// `mgt` is the management subtype that caused the change, or -1. 0 or the driver's error.
[[nodiscard]] int ieee80211_new_state(ifnet* ifp, int nstate, int mgt);
void ieee80211_watchdog(ifnet* ifp);
void ieee80211_next_scan(ifnet* ifp);
void ieee80211_end_scan(ifnet* ifp);
int ieee80211_fix_rate(ieee80211com* ic, ieee80211_node* ni, int flags);
void ieee80211_free_allnodes(ieee80211com* ic);
// The node heard with this address, or null.
ieee80211_node* ieee80211_find_node(ieee80211com* ic, const uint8_t* macaddr);

// WEP: encrypts (txflag) or decrypts a whole 802.11 frame into a new chain; the packet passed
// in is freed. Null when memory is short, the key is empty, the frame is too short or the
// integrity check fails.
mbuf* ieee80211_wep_crypt(ifnet* ifp, mbuf* m, bool txflag);
// The reflected CRC-32 of polynomial 0xedb88320, continued over len bytes.
uint32_t ieee80211_crc_update(uint32_t crc, const uint8_t* buf, size_t len);

// Commands above and SIOCSIFGENERIC / SIOCGIFGENERIC; everything else goes to ether_ioctl.
[[nodiscard]] int ieee80211_ioctl(ifnet* ifp, uint32_t cmd, void* data);
[[nodiscard]] int ieee80211_cfgget(ifnet* ifp, uint32_t cmd, void* data);
[[nodiscard]] int ieee80211_cfgset(ifnet* ifp, uint32_t cmd, void* data);

void ieee80211_print_essid(const uint8_t* essid, int len);
void ieee80211_dump_pkt(const uint8_t* buf, int len, int rate, int rssi);
