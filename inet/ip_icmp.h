// ICMP as the rest of the Internet code calls it: error reports about received datagrams and
// the time stamp of the timestamp option.
//
// Rules:
// - IPL_SOFTNET.
#pragma once

#include <cstdint>

struct mbuf;
struct ifnet;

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
