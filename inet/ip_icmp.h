// ICMP as the rest of the Internet code calls it: error reports about received datagrams and
// the time stamp of the timestamp option.
//
// Rules:
// - IPL_SOFTNET.
#pragma once

#include <cstdint>

struct mbuf;
struct ifnet;
struct icmp;

#include "netinet/in.h"

// ICMP types and codes the IP layer sends.
enum : int {
    ICMP_UNREACH = 3, ICMP_REDIRECT = 5, ICMP_TIMXCEED = 11, ICMP_PARAMPROB = 12,
};
enum : int {
    ICMP_UNREACH_NET = 0, ICMP_UNREACH_HOST = 1, ICMP_UNREACH_NEEDFRAG = 4,
    ICMP_UNREACH_SRCFAIL = 5, ICMP_UNREACH_NET_PROHIB = 9, ICMP_REDIRECT_HOST = 1,
    ICMP_TIMXCEED_INTRANS = 0,
};

// Reports on the datagram n (header fields in host order as IP input leaves them); dest is
// the gateway of a redirect (network order), destifp the interface whose MTU a
// fragmentation-needed report carries. Always consumes n.
void icmp_error(mbuf* n, int type, int code, uint32_t dest, ifnet* destifp);
// Milliseconds since midnight UT, network order.
uint32_t iptime();

// The fixed part of an ICMP message before the quoted IP header.
constexpr int ICMP_MINLEN = 8;
// A fragmentation-needed report icp about a datagram to faddr: lowers the route's MTU and
// runs the registered path-MTU callbacks.
void icmp_mtudisc(icmp* icp, in_addr faddr);
// Adds func to the callbacks run after every path-MTU change (once per function).
void icmp_mtudisc_callback_register(void (*func)(in_addr));
