// Token-ring (IEEE 802.5) framing: attach and detach, output with optional source routing
// (broadcast routing fields, the routing field ARP keeps per host) in LLC/SNAP frames, and
// input past the routing field on to the protocol queues.
//
// Rules:
// - As Ethernet framing: token_input at IPL_NET, token_output at IPL_SOFTNET or in process
//   context; the queues at IPL_NET.
// - IFF_LINK0 sends broadcasts with a routing field: all-routes with IFF_LINK1, else
//   single-route.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "net/if_var.h"

constexpr int ISO88025_ADDR_LEN = 6;
struct token_header {                      // 14 bytes; a routing field may follow
    uint8_t token_ac;                      // access control
    uint8_t token_fc;                      // frame control
    uint8_t token_dhost[ISO88025_ADDR_LEN];
    uint8_t token_shost[ISO88025_ADDR_LEN];
};
static_assert(size_is<token_header, 14>() && offsetof(token_header, token_shost) == 8);

constexpr uint8_t TOKEN_AC = 0x10, TOKEN_FC = 0x40;   // LLC frame
constexpr uint8_t TOKEN_RI_PRESENT = 0x80;            // in the first source byte
constexpr uint8_t TOKEN_RCF_LEN_MASK = 0x1f;          // routing field length, first byte
constexpr int TOKEN_RIF_MAX = 30;
constexpr int ISO88025_MTU = 2002, ISO88025_HDR_LEN = 14;
// Broadcast routing fields (2 bytes).
constexpr uint8_t TOKEN_RCF_ALLROUTES[2] = {0x82, 0x20};
constexpr uint8_t TOKEN_RCF_SINGLEROUTE[2] = {0xc2, 0x20};

void token_ifattach(ifnet* ifp, const uint8_t* lla);
void token_ifdetach(ifnet* ifp);
[[nodiscard]] int token_output(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt);
void token_input(ifnet* ifp, mbuf* m);
