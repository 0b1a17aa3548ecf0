// UDP inside the kernel: the socket table, statistics, tunables and the protocol-switch
// slots of datagram sockets of the Internet family.
//
// Rules:
// - Input, output and control input run at IPL_SOFTNET; user requests raise to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inet/in_pcb.h"
#include "netinet/ip.h"
#include "netinet/udp.h"

struct mbuf;
struct proc;
struct socket;
struct sockaddr;

struct udpiphdr {                          // the combined header in front of sent data
    ip_header ui_i;
    udphdr ui_u;
};
static_assert(size_is<udpiphdr, 28>());

struct udp_stats {                         // 64-bit counters, in this order
    uint64_t udps_ipackets;
    uint64_t udps_hdrops;                  // shorter than the header
    uint64_t udps_badsum;
    uint64_t udps_badlen;
    uint64_t udps_noport;
    uint64_t udps_noportbcast;             // of those, broadcast or multicast
    uint64_t udps_fullsock;
    uint64_t udps_pcbhashmiss;
    uint64_t udps_opackets;
};
static_assert(sizeof(udp_stats) == 9 * 8);

extern inpcbtable udbtable;
extern udp_stats udpstat;
extern int udpcksum, udp_sendspace, udp_recvspace;

void udp_init();
// Input slot: (m, int iphlen, int proto); consumes m.
void udp_input(mbuf* m, ...);
int udp4_realinput(const sockaddr_in* src, const sockaddr_in* dst, mbuf* m, int off);
void udp4_sendup(mbuf* m, int off, const sockaddr* src, socket* so);
void udp_notify(inpcb* inp, int error);
void* udp_ctlinput(int cmd, sockaddr* sa, void* ip);
// Output: (m, inpcb* inp); consumes m.
[[nodiscard]] int udp_output(mbuf* m, ...);
[[nodiscard]] int udp_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p);
[[nodiscard]] int udp_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                             void* newp, size_t newlen);
