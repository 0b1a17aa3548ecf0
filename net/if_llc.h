// IEEE 802.2 LLC with a SNAP header, as FDDI and Token Ring carry IP and ARP, and the steps
// their framing layers share: the route check of output, the SNAP header, the send queue, and
// input from the LLC header on to the protocol queues.
//
// Rules:
// - llc_enqueue and llc_snap_input take IPL_NET around the queues; the callers run at the
//   levels of ether_output and ether_input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "net/if_var.h"

struct llc_snap {                          // 8 bytes, after the MAC header
    uint8_t llc_dsap;                      // LLC_SNAP_LSAP
    uint8_t llc_ssap;                      // LLC_SNAP_LSAP
    uint8_t llc_control;                   // LLC_UI
    uint8_t llc_org_code[3];               // 00 00 00
    uint8_t llc_ether_type[2];             // network order
};
static_assert(size_is<llc_snap, 8>());
constexpr uint8_t LLC_SNAP_LSAP = 0xaa, LLC_UI = 0x03;
constexpr int LLC_SNAPFRAMELEN = 8;

// Mbuf flag set by FDDI input on frames whose priority bits are 0 (they crossed a bridge).
// Shares its bit with M_HASFCS, which only a driver's hand-over to Ethernet input carries.
constexpr uint16_t M_LINK0 = 0x1000;

// Link-level address bytes of the interface.
const uint8_t* llc_own_address(ifnet* ifp);
// The route checks of FDDI and Token Ring output: 0 with *rtp the route to use (the gateway
// route for a gateway), or 64 / 65.
[[nodiscard]] int llc_route_for_output(sockaddr* dst, rtentry** rtp);
// Prepends the SNAP header of this Ethernet type (host order); null when it cannot.
mbuf* llc_snap_prepend(mbuf* m, uint16_t type);
// Queues a finished frame on the send queue and starts the driver; 0 or 55.
[[nodiscard]] int llc_enqueue(ifnet* ifp, mbuf* m);
// m begins with the LLC header: checks it, strips it with the SNAP header and queues IP and
// ARP; everything else is freed (a DSAP other than SNAP, or an unknown type, counted).
void llc_snap_input(ifnet* ifp, mbuf* m);
