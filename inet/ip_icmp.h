// ICMP inside the kernel: error reports about received datagrams, the input slot of protocol
// 1, reflection of answers, path-MTU discovery in host routes, redirect routes and their
// timers, the error rate limit, statistics and the net.inet.icmp tunables.
//
// Rules:
// - IPL_SOFTNET: input, errors, reflection and the route timers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netinet/in.h"
#include "netinet/ip_icmp.h"

struct mbuf;
struct ifnet;
struct rtentry;
struct rttimer;
struct rttimer_queue;

struct icmp_stats {                        // 64-bit counters, in this order
    uint64_t icps_error;                   // calls of icmp_error
    uint64_t icps_oldshort;                // never counted here
    uint64_t icps_oldicmp;                 // not sent: the datagram was an ICMP error
    uint64_t icps_outhist[ICMP_MAXTYPE + 1];
    uint64_t icps_badcode;
    uint64_t icps_tooshort;
    uint64_t icps_checksum;
    uint64_t icps_badlen;
    uint64_t icps_reflect;
    uint64_t icps_inhist[ICMP_MAXTYPE + 1];
    uint64_t icps_pmtuchg;
};
static_assert(sizeof(icmp_stats) == (3 + 19 + 5 + 19 + 1) * 8);

extern icmp_stats icmpstat;
extern int icmp_maskrepl, icmp_returndatabytes, icmp_errppslimit, icmp_rediraccept;
extern int icmp_redirtimeout;
extern rttimer_queue* icmp_redirect_timeout_q;
// Addresses handed to routing and control input; icmpsrc holds the quoted destination while
// the transports' control input runs.
extern sockaddr_in icmpsrc, icmpdst, icmpgw;

void icmp_init();
// Reports on the datagram n (header fields in host order as IP input leaves them); dest is
// the gateway of a redirect (network order), destifp the interface whose MTU a
// fragmentation-needed report carries. Always consumes n.
void icmp_error(mbuf* n, int type, int code, uint32_t dest, ifnet* destifp);
// Input slot: (m, int hlen, int proto).
void icmp_input(mbuf* m, ...);
void icmp_reflect(mbuf* m);
void icmp_send(mbuf* m, mbuf* opts);
void icmp_mtudisc(icmp* icp, in_addr faddr);
void icmp_mtudisc_callback_register(void (*func)(in_addr));
void icmp_mtudisc_timeout(rtentry* rt, rttimer* r);
void icmp_redirect_timeout(rtentry* rt, rttimer* r);
// 1 when an error must not be sent now.
int icmp_ratelimit(const in_addr* src, int type, int code);
[[nodiscard]] int icmp_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                              void* newp, size_t newlen);
int ip_next_mtu(int mtu, int dir);
// Milliseconds since midnight UT, network order.
uint32_t iptime();
