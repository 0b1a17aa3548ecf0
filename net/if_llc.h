// IEEE 802.2 LLC with a SNAP header, as FDDI and Token Ring carry IP and ARP, and the steps
// the framing layers (Ethernet, FDDI, Token Ring) share: the start of output, the SNAP
// header, the send queue, and input on to the protocol queues.
//
// Rules:
// - if_framing_enqueue, if_framing_input and llc_snap_input take IPL_NET around the queues;
//   the callers run at the levels of ether_output and ether_input.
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
// The start of FDDI and Token Ring output: the interface must be up and running (else 50),
// and a given route is checked (64, 65); 0 with *rtp the route to use (the gateway route for
// a gateway). On an error m has been freed.
[[nodiscard]] int llc_output_start(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry** rtp);
// The route of a gateway route's gateway, looked up again (with cloning) when missing or no
// longer up; null when there is none.
rtentry* if_framing_gwroute(rtentry* rt);
// 64 (the destination's own route) or 65 (its gateway's) while the chosen route rejects;
// else 0.
[[nodiscard]] int if_framing_rejected(const rtentry* chosen, const rtentry* rt);
// The ARP hardware type set and the Ethernet type of an outgoing ARP packet (host order).
uint16_t if_framing_arp_type(mbuf* m, uint16_t hardware_type);
// Prepends the SNAP header of this Ethernet type (host order); null when it cannot.
mbuf* llc_snap_prepend(mbuf* m, uint16_t type);
// Queues a finished frame on the send queue (full: dropped, 55), counts it and starts the
// driver unless it is busy.
[[nodiscard]] int if_framing_enqueue(ifnet* ifp, mbuf* m);
// Queues a received packet on a protocol queue (full: dropped) and requests soft-interrupt
// bit isr.
void if_framing_input(ifqueue* q, int isr, mbuf* m);
constexpr int NETISR_IP = 2, NETISR_ARP = 28;
// m begins with the LLC header: checks it, strips it with the SNAP header and queues IP and
// ARP; everything else is freed (a DSAP other than SNAP, or an unknown type, counted).
void llc_snap_input(ifnet* ifp, mbuf* m);
