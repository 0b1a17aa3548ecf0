// The Internet addresses of the interfaces: the address record with its derived network and
// subnet numbers, the list of all of them and their hash, multicast memberships, the address
// ioctls and the address predicates IP, ARP, ICMP and the transports use.
//
// Rules:
// - Address changes run in the ioctl caller's context; the hash update and the driver
//   notification run at IPL_NET. Membership changes run at IPL_SOFTNET.
// - An address record holds a reference for its interface's list and one for in_ifaddr_list;
//   the hash holds none. Each membership holds one on the address it was joined through.
// - A record owns at most one prefix route (IFA_ROUTE); the route moves to another record of
//   the same prefix instead of disappearing while one remains.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "net/if_var.h"
#include "netinet/in.h"

struct proc;
struct socket;
struct router_info;
struct in_ifaddr;

struct in_multi {                          // a group joined on an interface
    in_addr inm_addr;                      // the group
    ifnet* inm_ifp;
    in_ifaddr* inm_ia;                     // joined through; holds a reference
    uint32_t inm_refcount;                 // joins
    uint32_t inm_timer;                    // IGMP report timer, fast-timer ticks
    list_link<in_multi> inm_list;          // on inm_ia's membership list
    uint32_t inm_state;                    // IGMP state
    router_info* inm_rti;                  // the interface's IGMP router information
};
using in_multi_list = list_head<in_multi, &in_multi::inm_list>;

struct in_ifaddr {                         // fields in this order
    ifaddr ia_ifa;                         // generic part; its pointers point into this record
    uint32_t ia_net;                       // network number (network order, as the masks)
    uint32_t ia_netmask;                   // classful mask narrowed by the subnet mask
    uint32_t ia_subnet;
    uint32_t ia_subnetmask;
    in_addr ia_netbroadcast;               // network number with all host bits set
    list_link<in_ifaddr> ia_hash;          // on its in_ifaddr_hash chain
    list_link<in_ifaddr> ia_list;          // on in_ifaddr_list, in order of creation
    sockaddr_in ia_addr;
    sockaddr_in ia_dstaddr;                // point-to-point destination or broadcast address
    sockaddr_in ia_sockmask;
    in_multi_list ia_multiaddrs;           // groups joined through this address
    in_multi* ia_allhosts;                 // membership of 224.0.0.1, or null
    list_link<in_ifaddr> ia_saved;         // on in_mk_saved while it keeps memberships
};
static_assert(offsetof(in_ifaddr, ia_ifa) == 0);

inline in_ifaddr* ifatoia(ifaddr* ifa) { return reinterpret_cast<in_ifaddr*>(ifa); }
// Whether a record has its address yet (a netmask may be set on a record before it).
inline bool ia_has_addr(const in_ifaddr* ia) { return ia->ia_addr.sin_family == AF_INET; }
inline sockaddr* sintosa(sockaddr_in* sin) { return reinterpret_cast<sockaddr*>(sin); }
inline const sockaddr* sintosa(const sockaddr_in* sin) { return reinterpret_cast<const sockaddr*>(sin); }
inline sockaddr_in* satosin(sockaddr* sa) { return reinterpret_cast<sockaddr_in*>(sa); }
inline const sockaddr_in* satosin(const sockaddr* sa) { return reinterpret_cast<const sockaddr_in*>(sa); }

using in_ifaddr_tailq = tailq_head<in_ifaddr, &in_ifaddr::ia_list>;
using in_ifaddr_chain = list_head<in_ifaddr, &in_ifaddr::ia_hash>;

constexpr uint32_t IN_IFADDR_HASH_SIZE = 509;
extern in_ifaddr_tailq in_ifaddr_list;     // every Internet address, in order of creation
extern in_ifaddr_chain* in_ifaddr_hash;    // 509 chains (made by ip_init), by address mod 509
extern uint32_t in_ifaddr_hash_mask;
extern list_head<in_ifaddr, &in_ifaddr::ia_saved> in_mk_saved;
extern int in_maxmtu;                      // largest MTU of a configured, up, non-loop interface

inline in_ifaddr_chain* IN_IFADDR_HASH(uint32_t addr) {   // addr in network order
    return &in_ifaddr_hash[ntohl(addr) % IN_IFADDR_HASH_SIZE];
}
// The first record with this address (network order), whatever its interface's state.
in_ifaddr* in_ifaddr_lookup(uint32_t addr);
// The first Internet address of an interface, or null.
in_ifaddr* in_ifp_first_addr(ifnet* ifp);
// The membership of `group` (network order) on the interface, or null.
in_multi* in_lookup_multi(uint32_t group, ifnet* ifp);

// Request records of the address ioctls.
struct in_aliasreq {                       // 64 bytes
    char ifra_name[IFNAMSIZ];
    sockaddr_in ifra_addr;
    sockaddr_in ifra_dstaddr;              // also the broadcast address
    sockaddr_in ifra_mask;
};
static_assert(size_is<in_aliasreq, 64>() && offsetof(in_aliasreq, ifra_mask) == 48);

struct sockaddr_storage128 {               // a 128-byte socket-address area
    uint8_t ss_len;
    uint8_t ss_family;
    char ss_data[126];
};
struct if_laddrreq {                       // 280 bytes
    char iflr_name[IFNAMSIZ];
    uint32_t flags;                        // IFLR_PREFIX
    uint32_t prefixlen;
    sockaddr_storage128 addr;
    sockaddr_storage128 dstaddr;
};
static_assert(size_is<if_laddrreq, 280>() && offsetof(if_laddrreq, addr) == 24 &&
              offsetof(if_laddrreq, dstaddr) == 152);
constexpr uint32_t IFLR_PREFIX = 0x8000;

// The address commands (group 'i').
constexpr uint32_t SIOCSIFDSTADDR = 0x8020690e, SIOCSIFBRDADDR = 0x80206913;
constexpr uint32_t SIOCSIFNETMASK = 0x80206916, SIOCDIFADDR = 0x80206919;
constexpr uint32_t SIOCAIFADDR = 0x8040691a, SIOCGIFALIAS = 0xc040691b;
constexpr uint32_t SIOCGIFADDR = 0xc0206921, SIOCGIFDSTADDR = 0xc0206922;
constexpr uint32_t SIOCGIFBRDADDR = 0xc0206923, SIOCGIFNETMASK = 0xc0206925;
constexpr uint32_t SIOCALIFADDR = 0x8118691c, SIOCGLIFADDR = 0xc118691d, SIOCDLIFADDR = 0x8118691e;
static_assert(ioc_len(SIOCAIFADDR) == sizeof(in_aliasreq) && ioc_len(SIOCALIFADDR) == sizeof(if_laddrreq));

// Process context. The address ioctls of Internet sockets.
[[nodiscard]] int in_control(socket* so, uint32_t cmd, void* data, ifnet* ifp, proc* p);
[[nodiscard]] int in_lifaddr_ioctl(socket* so, uint32_t cmd, void* data, ifnet* ifp, proc* p);
[[nodiscard]] int in_ifinit(ifnet* ifp, in_ifaddr* ia, const sockaddr_in* sin, int scrub);
void in_ifscrub(ifnet* ifp, in_ifaddr* ia);
[[nodiscard]] int in_addprefix(in_ifaddr* ia, int flags);
[[nodiscard]] int in_scrubprefix(in_ifaddr* ia);
void in_purgeaddr(ifaddr* ifa, ifnet* ifp);
void in_purgeif(ifnet* ifp);
// IPL_SOFTNET.
in_multi* in_addmulti(const in_addr* group, ifnet* ifp);
void in_delmulti(in_multi* inm);
void in_save_memberships(in_ifaddr* ia);
void in_restore_memberships(in_ifaddr* ia, ifnet* ifp);
void in_forget_memberships(ifnet* ifp);

// Predicates; addresses in network order.
int in_broadcast(in_addr addr, ifnet* ifp);
int in_localaddr(in_addr addr);
int in_canforward(in_addr addr);
const char* in_fmtaddr(in_addr addr);
void in_socktrim(sockaddr_in* sin);
void in_setmaxmtu();
int in_mask2len(const in_addr* mask);
void in_len2mask(in_addr* mask, int len);
