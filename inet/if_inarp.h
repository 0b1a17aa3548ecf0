// ARP and RARP for IPv4: the cache of link-level addresses kept in cloned host routes,
// resolution for the framing layers' output, answers to requests (also for published
// entries), expiry, gratuitous requests, and reverse ARP for an interface's own address.
//
// Rules:
// - arpintr, in_arpinput and arp_rtrequest run at IPL_SOFTNET; the timer raises itself to
//   it. The input queue and the held packets are touched at IPL_NET.
// - arp_locked guards the record list against arp_drain (called by the memory allocator);
//   it changes at IPL_VM. The drain refuses to run while it is held, the timer skips a scan.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "net/domain.h"
#include "net/if_arp.h"
#include "net/if_var.h"
#include "netinet/in.h"

struct rtentry;
struct rt_addrinfo;

struct llinfo_arp {                        // 20 bytes; one per resolvable host route
    list_link<llinfo_arp> la_list;         // on llinfo_arp_list
    rtentry* la_rt;                        // the route it belongs to
    mbuf* la_hold;                         // the last packet waiting for resolution
    int32_t la_asked;                      // requests sent since the last resolution
};
static_assert(size_is<llinfo_arp, 20>());
using llinfo_arp_head = list_head<llinfo_arp, &llinfo_arp::la_list>;
constexpr int LLINFO_RIF_LEN = 18;         // source-route area after the record on Token Ring

struct arp_stats {                         // 64-bit counters, in this order
    uint64_t as_sndtotal;
    uint64_t as_sndreply;
    uint64_t as_sndrequest;
    uint64_t as_rcvtotal;
    uint64_t as_rcvrequest;
    uint64_t as_rcvreply;
    uint64_t as_rcvmcast;                  // link-level broadcast or multicast
    uint64_t as_rcvbadproto;
    uint64_t as_rcvbadlen;
    uint64_t as_rcvzerotpa;
    uint64_t as_rcvzerospa;
    uint64_t as_rcvnoint;                  // no Internet address on the interface
    uint64_t as_rcvlocalsha;               // sent by this host
    uint64_t as_rcvbcastsha;
    uint64_t as_dupips;
    uint64_t as_rcvoverperm;               // tried to overwrite a static entry
    uint64_t as_rcvoverint;                // ... from another interface
    uint64_t as_rcvover;                   // entry overwritten
    uint64_t as_rcvlenchg;
    uint64_t as_dfrtotal;                  // held for resolution
    uint64_t as_dfrsent;
    uint64_t as_dfrdropped;
    uint64_t as_allocfail;
};
static_assert(sizeof(arp_stats) == 23 * 8);

extern arp_stats arpstat;

// Packets dropped before anything is learned from them, beside the counters above: learning
// from them would point a neighbour's entry at no station or at a group of them.
struct arp_drop_stats {
    uint64_t ad_rcvbadop;                  // an operation other than request and reply
    uint64_t ad_rcvbadsha;                 // sender hardware address all zero or multicast
};
extern arp_drop_stats arpdropstat;
extern llinfo_arp_head llinfo_arp_list;
extern int arp_inuse, arp_allocated;       // records in use, ever allocated
extern int arpt_prune, arpt_keep, arpt_down, arp_maxtries, arp_useloopback;
extern int arp_locked;
extern ifqueue arpintrq;                   // limit 50
extern domain arpdomain;

constexpr uint16_t SIN_PROXY = 1;          // in the 16-bit field at byte 14 of a lookup key

void arp_ifinit(ifnet* ifp, ifaddr* ifa);
void arp_rtrequest(int req, rtentry* rt, rt_addrinfo* info);
// 1 with the hardware address in desten; 0 when the packet was held (or freed).
int arpresolve(ifnet* ifp, rtentry* rt, mbuf* m, const sockaddr* dst, uint8_t* desten);
void arprequest(ifnet* ifp, const in_addr* sip, const in_addr* tip, const uint8_t* enaddr);
// arpintr, the routine of the ARP soft-interrupt bit, is declared with the dispatch in
// arch/i386/softintr.h.
void in_arpinput(mbuf* m);
llinfo_arp* arplookup(mbuf* m, const in_addr* addr, int create, int proxy);
void arptfree(llinfo_arp* la);
void arptimer(void* arg);
void arp_drain();
// Lower-case hex bytes with colons, at most 16 shown; three buffers used in turn.
const char* lla_snprintf(const uint8_t* addr, int len);
void revarpinput(mbuf* m);
void in_revarpinput(mbuf* m);
void revarprequest(ifnet* ifp);
[[nodiscard]] int revarpwhoarewe(ifnet* ifp, in_addr* server, in_addr* client);
int arpioctl(uint32_t cmd, void* data);
