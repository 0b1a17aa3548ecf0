// The network interface layer: the interface records drivers register, their send queues and
// addresses, the index tables, attach and detach, the address lookups, the watchdog,
// promiscuous-mode counting, interface cloners and the interface ioctls.
//
// Rules:
// - ifnet_list, address lists, hooks, flags and queues change at IPL_NET (splnet) or with it
//   held by the caller.
// - if_attach and if_alloc_sadl may sleep for memory: autoconfiguration or process context.
// - Lookups skip interfaces whose output hook is if_nulloutput: a deactivated interface is
//   gone for everyone but its driver.
// - An ifaddr is freed (ifafree) by whoever drops its reference count from 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/callout.h"
#include "core/lib/queue.h"
#include "core/util.h"
#include "net/if.h"
#include "net/mbuf.h"

struct proc;
struct radix_node;
struct rtentry;
struct rt_addrinfo;
struct socket;
struct ifnet;

// A packet queue; packets are linked through the m_nextpkt of their first mbuf.
struct ifqueue {
    mbuf* ifq_head;
    mbuf* ifq_tail;
    int ifq_len;
    int ifq_maxlen;
    int ifq_drops;
};
constexpr int ifqmaxlen = 50;              // default limit of every send queue

inline bool IF_QFULL(const ifqueue* q) { return q->ifq_len >= q->ifq_maxlen; }
inline void IF_DROP(ifqueue* q) { ++q->ifq_drops; }
inline void IF_ENQUEUE(ifqueue* q, mbuf* m) {
    m->m_nextpkt = nullptr;
    if (q->ifq_tail == nullptr) q->ifq_head = m; else q->ifq_tail->m_nextpkt = m;
    q->ifq_tail = m;
    ++q->ifq_len;
}
inline mbuf* IF_DEQUEUE(ifqueue* q) {
    mbuf* m = q->ifq_head;
    if (m == nullptr) return nullptr;
    q->ifq_head = m->m_nextpkt;
    if (q->ifq_head == nullptr) q->ifq_tail = nullptr;
    m->m_nextpkt = nullptr;
    --q->ifq_len;
    return m;
}
// Tail-enqueues below the limit; otherwise frees the packet and counts a drop. 0 or 55.
[[nodiscard]] int if_enqueue_or_drop(ifqueue* q, mbuf* m);
// Frees every packet of the queue.
void if_qflush(ifqueue* q);

struct ifaddr;
using ifa_rtrequest_fn = void (*)(int cmd, rtentry* rt, rt_addrinfo* info);

struct ifaddr_data {                       // per-address byte counters
    uint64_t ifad_inbytes;
    uint64_t ifad_outbytes;
};

enum : int { IFA_ROUTE = 0x1 };            // the address's route is installed

struct ifaddr {                            // fields in this order; protocols begin with one
    sockaddr* ifa_addr;
    sockaddr* ifa_dstaddr;                 // point-to-point destination or broadcast address
    sockaddr* ifa_netmask;
    ifnet* ifa_ifp;
    list_link<ifaddr> ifa_list;            // on the interface's if_addrlist
    ifaddr_data ifa_data;
    ifa_rtrequest_fn ifa_rtrequest;        // route add, delete and resolve through the address
    int ifa_flags;                         // IFA_*
    int32_t ifa_refcnt;
    int ifa_metric;
};
using ifaddr_list = tailq_head<ifaddr, &ifaddr::ifa_list>;

inline void IFAREF(ifaddr* ifa) { ++ifa->ifa_refcnt; }
void ifafree(ifaddr* ifa);
// Drops a reference, freeing the record when it was the last.
inline void IFAFREE(ifaddr* ifa) {
    if (ifa->ifa_refcnt <= 1) ifafree(ifa); else --ifa->ifa_refcnt;
}

using if_data_block = if_data;            // the record type, under the name of the ifnet field

struct ifnet {                             // fields in this order; drivers embed it first
    void* if_softc;
    list_link<ifnet> if_list;              // on ifnet_list
    ifaddr_list if_addrlist;
    char if_xname[IFNAMSIZ];               // driver word and unit, NUL-terminated
    int32_t if_pcount;                     // promiscuous-mode users
    void* if_bpf;                          // capture attachment; non-null while one listens
    uint16_t if_index;                     // 1 upward
    int16_t if_timer;                      // watchdog seconds; 0 off
    int16_t if_flags;                      // IFF_*
    if_data_block if_data;
    int (*if_output)(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt);
    void (*if_input)(ifnet* ifp, mbuf* m);
    void (*if_start)(ifnet* ifp);
    int (*if_ioctl)(ifnet* ifp, uint32_t cmd, void* data);
    int (*if_init)(ifnet* ifp);
    void (*if_stop)(ifnet* ifp, int disable);
    void (*if_watchdog)(ifnet* ifp);
    void (*if_drain)(ifnet* ifp);
    ifqueue if_snd;
    sockaddr_dl* if_sadl;                  // link-level address
    const uint8_t* if_broadcastaddr;       // link-level broadcast bytes, or null
    int32_t if_dlt;                        // data-link type reported to capture
    uint64_t if_capabilities;              // IFCAP_* offered
    uint64_t if_capenable;                 // IFCAP_* enabled
    uint32_t if_csum_flags_tx;             // M_CSUM_* to request on transmit
    uint32_t if_csum_flags_rx;             // M_CSUM_* the hardware reports
};
using ifnet_head = tailq_head<ifnet, &ifnet::if_list>;

inline uint16_t if_flags_of(const ifnet* ifp) { return static_cast<uint16_t>(ifp->if_flags); }
inline void if_flags_set(ifnet* ifp, uint16_t bits) { ifp->if_flags = int16_t(if_flags_of(ifp) | bits); }
inline void if_flags_clear(ifnet* ifp, uint16_t bits) { ifp->if_flags = int16_t(if_flags_of(ifp) & ~bits); }

// An interface cloner: makes and destroys pseudo-interfaces by name.
struct if_clone {
    list_link<if_clone> ifc_list;
    const char* ifc_name;
    size_t ifc_namelen;
    int (*ifc_create)(if_clone* ifc, int unit);
    int (*ifc_destroy)(ifnet* ifp);        // may be null
};

extern ifnet_head ifnet_list;              // in attach order
extern uint16_t if_index;                  // the highest index handed out
extern uint16_t if_indexlim;               // entries of the two tables below
extern ifnet** ifindex2ifnet;
extern ifaddr** ifnet_addrs;               // each interface's link-level address
extern int if_cloners_count;
extern callout if_slowtimo_ch;

// The input queues of the Internet and ARP code, which interfaces feed and if_detach purges.
extern ifqueue ipintrq, arpintrq;

// Once, at start-up: starts the once-a-second watchdog.
void ifinit();
// May sleep. The driver has filled name, softc, flags, hooks and if_data.
void if_attach(ifnet* ifp);
// May sleep. (Re)creates the link-level address; the caller copies the hardware address in.
void if_alloc_sadl(ifnet* ifp);
void if_free_sadl(ifnet* ifp);
void if_deactivate(ifnet* ifp);
void if_detach(ifnet* ifp);
// Caller holds IPL_NET.
void if_down(ifnet* ifp);
void if_up(ifnet* ifp);
void if_slowtimo(void* arg);
[[nodiscard]] int ifpromisc(ifnet* ifp, int on);
ifnet* ifunit(const char* name);

// The null hooks of a deactivated interface.
int if_nulloutput(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt);
void if_nullinput(ifnet* ifp, mbuf* m);
void if_nullstart(ifnet* ifp);
int if_nullioctl(ifnet* ifp, uint32_t cmd, void* data);
int if_nullinit(ifnet* ifp);
void if_nullstop(ifnet* ifp, int disable);
void if_nullwatchdog(ifnet* ifp);
void if_nulldrain(ifnet* ifp);

// Address lookups; null when nothing matches.
ifaddr* ifa_ifwithaddr(const sockaddr* addr);
ifaddr* ifa_ifwithdstaddr(const sockaddr* addr);
ifaddr* ifa_ifwithnet(const sockaddr* addr);
ifaddr* ifa_ifwithanyaddr(const sockaddr* addr);
ifaddr* ifa_ifwithaf(int af);
ifaddr* ifaof_ifpforaddr(const sockaddr* addr, ifnet* ifp);
// The ifa_rtrequest of link-level addresses.
void link_rtrequest(int cmd, rtentry* rt, rt_addrinfo* info);
// A routing-table walk function: deletes the routes through the interface `arg`; always 0.
int if_rt_walktree(radix_node* rn, void* arg);

// Cloners.
void if_clone_attach(if_clone* ifc);
void if_clone_detach(if_clone* ifc);
if_clone* if_clone_lookup(const char* name, int* unitp);
[[nodiscard]] int if_clone_create(const char* name);
[[nodiscard]] int if_clone_destroy(const char* name);
[[nodiscard]] int if_clone_list(if_clonereq* req);

// Process context. Every command of ioctl group 'i' on a socket.
[[nodiscard]] int ifioctl(socket* so, uint32_t cmd, void* data, proc* p);
[[nodiscard]] int ifconf(uint32_t cmd, void* data);
