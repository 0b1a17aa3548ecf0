// Ethernet: the frame header as it travels, the addresses and type numbers, and the framing
// layer every Ethernet driver shares: the common record that begins each driver's softc,
// multicast address ranges, attach, input and output hooks, the common ioctls and the two
// CRC-32 variants of multicast hash filters.
//
// Rules:
// - ether_input runs at IPL_NET from a driver's interrupt handler; ether_output from
//   protocol code (IPL_SOFTNET or process context). Both take IPL_NET around queues.
// - The multicast list changes only at IPL_NET.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "core/util.h"
#include "net/if_var.h"

constexpr int ETHER_ADDR_LEN = 6;
constexpr int ETHER_TYPE_LEN = 2;
constexpr int ETHER_HDR_LEN = 14;
constexpr int ETHER_CRC_LEN = 4;
constexpr int ETHER_VLAN_ENCAP_LEN = 4;
constexpr int ETHERMTU = 1500;
constexpr int ETHERMIN = 46;               // the smallest MTU accepted
constexpr int ETHERMTU_JUMBO = 9000;

enum : uint16_t {                          // type field values, host order
    ETHERTYPE_IP = 0x0800, ETHERTYPE_ARP = 0x0806, ETHERTYPE_REVARP = 0x8035,
    ETHERTYPE_VLAN = 0x8100,
};
constexpr int ETHER_MAX_TYPE_AS_LENGTH = 1500;   // values up to this are 802.3 lengths

struct ether_header {                      // 14 bytes
    uint8_t ether_dhost[ETHER_ADDR_LEN];
    uint8_t ether_shost[ETHER_ADDR_LEN];
    uint16_t ether_type;                   // network order
};
static_assert(size_is<ether_header, 14>() && offsetof(ether_header, ether_type) == 12);

inline bool ETHER_IS_MULTICAST(const uint8_t* a) { return (a[0] & 0x01) != 0; }

extern const uint8_t etherbroadcastaddr[ETHER_ADDR_LEN];
extern const uint8_t ether_ipmulticast_min[ETHER_ADDR_LEN];   // 01:00:5e:00:00:00
extern const uint8_t ether_ipmulticast_max[ETHER_ADDR_LEN];   // 01:00:5e:7f:ff:ff

// The group address of an IP multicast group a.b.c.d (network order): 01:00:5e:b&0x7f:c:d.
inline void ETHER_MAP_IP_MULTICAST(uint32_t group, uint8_t* enaddr) {
    const auto* g = reinterpret_cast<const uint8_t*>(&group);
    enaddr[0] = 0x01; enaddr[1] = 0x00; enaddr[2] = 0x5e;
    enaddr[3] = g[1] & 0x7f; enaddr[4] = g[2]; enaddr[5] = g[3];
}

struct ethercom;

struct ether_multi {                       // one multicast range (malloc type "ether_multi")
    uint8_t enm_addrlo[ETHER_ADDR_LEN];
    uint8_t enm_addrhi[ETHER_ADDR_LEN];    // equal to addrlo: one group
    ethercom* enm_ec;
    int32_t enm_refcount;
    list_link<ether_multi> enm_list;       // on ec_multiaddrs
};
using ether_multi_list = list_head<ether_multi, &ether_multi::enm_list>;

enum : uint32_t {
    ETHERCAP_VLAN_MTU = 0x1,               // frames 4 bytes longer for a VLAN tag
    ETHERCAP_VLAN_HWTAGGING = 0x2,         // tags inserted and stripped by the chip
    ETHERCAP_JUMBO_MTU = 0x4,              // an MTU up to 9000 is allowed
};

struct ethercom {                          // first member of every Ethernet driver's softc
    ifnet ec_if;
    ether_multi_list ec_multiaddrs;        // changed at IPL_NET
    int32_t ec_multicnt;                   // ranges on the list
    uint32_t ec_capabilities;              // ETHERCAP_*
    uint32_t ec_capenable;
    int32_t ec_nvlans;                     // VLANs configured on the interface (none here)
};
static_assert(offsetof(ethercom, ec_if) == 0);
inline ethercom* ifp_to_ethercom(ifnet* ifp) { return reinterpret_cast<ethercom*>(ifp); }

// May sleep (autoconfiguration). The driver has called if_attach.
void ether_ifattach(ifnet* ifp, const uint8_t* lla);
void ether_ifdetach(ifnet* ifp);
[[nodiscard]] int ether_output(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt);
// IPL_NET. The first 14 bytes are the header; the packet-header length is the whole frame.
void ether_input(ifnet* ifp, mbuf* m);
// Six two-digit hexadecimal numbers separated by colons, in one static buffer.
const char* ether_sprintf(const uint8_t* ap);
[[nodiscard]] int ether_multiaddr(const sockaddr* sa, uint8_t* addrlo, uint8_t* addrhi);
// 0, 52 (reprogram the filter) or an error.
[[nodiscard]] int ether_addmulti(ifreq* ifr, ethercom* ec);
[[nodiscard]] int ether_delmulti(ifreq* ifr, ethercom* ec);
// 25 for a command it does not handle.
[[nodiscard]] int ether_ioctl(ifnet* ifp, uint32_t cmd, void* data);
uint32_t ether_crc32_le(const uint8_t* buf, size_t len);
uint32_t ether_crc32_be(const uint8_t* buf, size_t len);

// Short frames. The wire carries no frame shorter than 60 bytes before its CRC; a driver
// whose chip does not pad pads in software, and always with zeros: the padding is sent, and
// whatever a buffer held before (an earlier frame's bytes) must never be.
constexpr int ETHER_MIN_FRAMELEN = 60;
// The zero bytes a frame of `len` bytes is sent with after its end; `min` for a chip whose
// own shortest frame is longer than 60 bytes.
constexpr int ether_pad_count(int len, int min = ETHER_MIN_FRAMELEN) { return len < min ? min - len : 0; }
// Short frame: zero-filled to 60 bytes. A frame of `len` bytes in `buf` (which has room for
// 60) gets its padding zeroed; the length it is sent with.
int ether_pad_frame(uint8_t* buf, int len);
// The same for a packet in an mbuf chain: zero bytes appended (into the last mbuf's room or
// a new mbuf) until it holds 60. 0, or 55 when no mbuf can be had (the packet unchanged).
// IPL_NET or below; does not wait.
[[nodiscard]] int ether_pad_mbuf(mbuf* m);
