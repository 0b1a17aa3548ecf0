// The routing table: one radix tree of routes per address family, lookups that clone host
// routes from cloning routes, adding, deleting and resolving routes, redirects, reference
// counts that keep a removed route alive for its holders, route timer queues, and the
// messages of the routing socket that announce every change.
//
// Rules:
// - Tables and routes change at IPL_SOFTNET; rtalloc1, rtrequest and the timer scan raise it
//   themselves. Nothing here sleeps.
// - A route handed out by rtalloc1 or put into a result slot carries a reference the taker
//   drops with rtfree. A route deleted from its tree lives on (counted in rttrash) until its
//   last reference goes.
// - rt_ifa holds a reference on its address, rt_gwroute and rt_parent on their routes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "net/if_var.h"
#include "net/radix.h"
#include "net/route_msg.h"

struct rttimer;
struct rttimer_queue;
struct domain;

struct rtentry;
struct rttimer {
    list_link<rttimer> rtt_next;           // on its queue, in order of addition
    list_link<rttimer> rtt_link;           // on its route's list
    rttimer_queue* rtt_queue;
    rtentry* rtt_rt;
    void (*rtt_func)(rtentry* rt, rttimer* r);   // null: delete the route
    uint32_t rtt_time;                     // start, monotonic seconds
};

struct rtentry {                           // fields in this order
    radix_node rt_nodes[2];                // leaf, internal node
    sockaddr* rt_gateway;                  // behind the key, in the same allocation
    int32_t rt_flags;                      // RTF_*
    int32_t rt_refcnt;                     // references outside the tree
    uint32_t rt_use;                       // packets sent through it
    ifnet* rt_ifp;
    ifaddr* rt_ifa;
    const sockaddr* rt_genmask;            // mask given to clones; null: host clones
    void* rt_llinfo;                       // link-layer information (ARP)
    rt_metrics rt_rmx;
    rtentry* rt_gwroute;                   // route to the gateway
    list_head<rttimer, &rttimer::rtt_link> rt_timer;   // the route's timers
    rtentry* rt_parent;                    // cloning route this one came from
};
static_assert(offsetof(rtentry, rt_nodes) == 0);

inline sockaddr* rt_key(const rtentry* rt) {
    return const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(rt->rt_nodes[0].rn_key));
}
inline sockaddr* rt_mask(const rtentry* rt) {
    return const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(rt->rt_nodes[0].rn_mask));
}

// A route cache of a protocol control block.
struct route {
    rtentry* ro_rt;                        // holds a reference, or null
    sockaddr ro_dst;
};

struct rt_addrinfo {
    int rti_addrs;                         // RTA_* present
    const sockaddr* rti_info[RTAX_MAX];
    int rti_flags;
    ifaddr* rti_ifa;
    ifnet* rti_ifp;
    const void* rti_rtm;                   // the message it came from, or null
};

struct rtstat_record {
    uint64_t rts_badredirect;
    uint64_t rts_dynamic;
    uint64_t rts_newgateway;
    uint64_t rts_unreach;
    uint64_t rts_wildcard;
};

struct rttimer_queue {
    uint32_t rtq_timeout;                  // seconds
    uint32_t rtq_count;
    tailq_head<rttimer, &rttimer::rtt_next> rtq_head;
    list_link<rttimer_queue> rtq_link;     // on the list of all queues
};

extern radix_node_head* rt_tables[AF_MAX];
extern rtstat_record rtstat;
extern int rttrash;
extern pool rtentry_pool, rttimer_pool;

// Request codes of rtrequest.
enum : int { RTM_ADD_REQ = 1, RTM_DELETE_REQ = 2, RTM_RESOLVE_REQ = 11 };

void route_init();
void rtable_init(void** table);
// Process or soft-network context; raises IPL_SOFTNET.
void rtalloc(route* ro);
rtentry* rtalloc1(const sockaddr* dst, int report);
void rtfree(rtentry* rt);
inline void RTFREE(rtentry* rt) {
    if (rt->rt_refcnt <= 1) rtfree(rt); else --rt->rt_refcnt;
}
[[nodiscard]] int rtrequest(int req, rt_addrinfo* info, rtentry** ret);
[[nodiscard]] int rtrequest_addrs(int req, const sockaddr* dst, const sockaddr* gateway,
                                  const sockaddr* netmask, int flags, rtentry** ret);
[[nodiscard]] int rt_getifa(rt_addrinfo* info);
ifaddr* ifa_ifwithroute(int flags, const sockaddr* dst, const sockaddr* gateway);
[[nodiscard]] int rt_setgate(rtentry* rt, const sockaddr* dst, const sockaddr* gate);
void rt_maskedcopy(const sockaddr* src, sockaddr* dst, const sockaddr* netmask);
[[nodiscard]] int rtinit(ifaddr* ifa, int cmd, int flags);
[[nodiscard]] int rtredirect(const sockaddr* dst, const sockaddr* gateway, const sockaddr* netmask,
                             int flags, const sockaddr* src, rtentry** rtp);
[[nodiscard]] int rtdeletemsg(rtentry* rt);
int rt_cloned_delete_walker(radix_node* rn, void* parent);
int rt_walktree(radix_node_head* rnh, rtentry* parent);
[[nodiscard]] int rtioctl(uint32_t cmd, void* data, proc* p);

// Route timers.
void rt_timer_init();
rttimer_queue* rt_timer_queue_create(uint32_t timeout);
void rt_timer_queue_change(rttimer_queue* q, uint32_t timeout);
void rt_timer_queue_destroy(rttimer_queue* q, int run);
uint32_t rt_timer_count(const rttimer_queue* q);
void rt_timer_remove_all(rtentry* rt);
[[nodiscard]] int rt_timer_add(rtentry* rt, void (*func)(rtentry*, rttimer*), rttimer_queue* q);
void rt_timer_timer(void* arg);
extern int rt_init_done;

// ---- The routing socket (rtsock.cc).
extern domain routedomain;
struct route_cb_record {
    int ip_count;                          // protocol 2
    int ip6_count;                         // nothing changes it
    int ipx_count;                         // protocol 23
    int ns_count;                          // protocol 6
    int iso_count;                         // protocol 7
    int any_count;                         // all routing sockets
};
extern route_cb_record route_cb;

void rt_missmsg(int type, rt_addrinfo* info, int flags, int error);
void rt_ifmsg(ifnet* ifp);
void rt_newaddrmsg(int cmd, ifaddr* ifa, int error, rtentry* rt);
void rt_ifannouncemsg(ifnet* ifp, int what);
void rt_setmetrics(uint32_t which, const rt_metrics* in, rt_metrics* out);
// Splits the addresses between cp and cplim by rti_addrs; 0 or 1.
int rt_xaddrs(const char* cp, const char* cplim, rt_addrinfo* info);
mbuf* rt_msg1(int type, rt_addrinfo* info, const void* data, int datalen);
int route_output(mbuf* m, ...);
int route_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p);
int route_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
