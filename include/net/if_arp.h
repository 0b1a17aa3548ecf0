// The ARP and RARP packet as it travels: a fixed 8-byte header, then the sender's and the
// target's hardware and protocol addresses of the lengths the header gives.
#pragma once

#include <cstdint>

#include "core/util.h"

struct arphdr {                            // 8 bytes; multi-byte fields in network order
    uint16_t ar_hrd;                       // hardware type; the framing layer fills it
    uint16_t ar_pro;                       // protocol type
    uint8_t ar_hln;                        // hardware address length
    uint8_t ar_pln;                        // protocol address length
    uint16_t ar_op;
};
static_assert(size_is<arphdr, 8>());

enum : uint16_t { ARPHRD_ETHER = 1 };
enum : uint16_t {
    ARPOP_REQUEST = 1, ARPOP_REPLY = 2, ARPOP_REVREQUEST = 3, ARPOP_REVREPLY = 4,
};
constexpr uint16_t ETHERTYPE_IPTRAILERS = 0x1000;   // accepted as IPv4 on input

inline uint8_t* ar_sha(arphdr* ap) { return reinterpret_cast<uint8_t*>(ap + 1); }
inline uint8_t* ar_spa(arphdr* ap) { return ar_sha(ap) + ap->ar_hln; }
inline uint8_t* ar_tha(arphdr* ap) { return ar_spa(ap) + ap->ar_pln; }
inline uint8_t* ar_tpa(arphdr* ap) { return ar_tha(ap) + ap->ar_hln; }
inline int arphdr_len(const arphdr* ap) { return 8 + 2 * ap->ar_hln + 2 * ap->ar_pln; }
