// Internet protocol control blocks: one per UDP, TCP and raw-IP socket, holding its local and
// foreign address and port, its cached route, its IP header template and options. A
// protocol's blocks form an inpcbtable: a list of all of them and two hashes, one of bound
// blocks (by local address and port) and one of connected blocks (by all four).
//
// Rules:
// - Callers run at IPL_SOFTNET; list and hash changes at allocation and detach are made at
//   IPL_NET.
// - Only bound blocks are in the bind hash, only connected ones in the connect hash; every
//   block is on its table's list.
// - Addresses and ports are in network order; the port cursors in host order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "net/route.h"
#include "net/socketvar.h"
#include "netinet/ip.h"

struct inpcbtable;
struct ip_moptions;
struct mbuf;
struct proc;
struct socket;
struct ifnet;

enum : int { INP_ATTACHED = 0, INP_BOUND = 1, INP_CONNECTED = 2 };

// Flags.
enum : int {
    INP_RECVOPTS = 0x01, INP_RECVRETOPTS = 0x02, INP_RECVDSTADDR = 0x04, INP_HDRINCL = 0x08,
    INP_LOWPORT = 0x20, INP_ANONPORT = 0x40, INP_RECVIF = 0x80,
};

struct inpcb {                             // fields in this order
    list_link<inpcb> inp_hash;             // on its bind or connect hash chain
    list_link<inpcb> inp_queue;            // on its table's list
    void* inp_ppcb;                        // the protocol's own block (TCP), or null
    int inp_state;                         // INP_ATTACHED, INP_BOUND, INP_CONNECTED
    uint16_t inp_fport;
    uint16_t inp_lport;
    socket* inp_socket;
    route inp_route;
    int inp_flags;
    ip_header inp_ip;                      // template: ip_src local, ip_dst foreign address
    mbuf* inp_options;                     // IP options (first-hop word, then options)
    ip_moptions* inp_moptions;
    int inp_errormtu;                      // MTU of the last raw send refused as too big; -1
    inpcbtable* inp_table;
};

inline in_addr& inp_laddr(inpcb* inp) { return inp->inp_ip.ip_src; }
inline in_addr& inp_faddr(inpcb* inp) { return inp->inp_ip.ip_dst; }
inline inpcb* sotoinpcb(socket* so) { return static_cast<inpcb*>(so->so_pcb); }

using inpcb_chain = list_head<inpcb, &inpcb::inp_hash>;
using inpcb_queue = tailq_head<inpcb, &inpcb::inp_queue>;

struct inpcbtable {
    inpcb_queue inpt_queue;                // all blocks, newest first
    inpcb_chain* inpt_bindhashtbl;
    inpcb_chain* inpt_connecthashtbl;
    uint32_t inpt_bindhash;                // masks: size - 1
    uint32_t inpt_connecthash;
    uint16_t inpt_lastport;                // last high-range anonymous port; host order;
                                           // 0 until the first, whose search start is drawn
    uint16_t inpt_lastlow;                 // last low-range port
};

extern pool inpcb_pool;

void in_pcbinit(inpcbtable* table, int bindhashsize, int connecthashsize);
[[nodiscard]] int in_pcballoc(socket* so, inpcbtable* table);
[[nodiscard]] int in_pcbbind(inpcb* inp, mbuf* nam, proc* p);
[[nodiscard]] int in_pcbconnect(inpcb* inp, mbuf* nam);
void in_pcbdisconnect(inpcb* inp);
void in_pcbdetach(inpcb* inp);
void in_setsockaddr(inpcb* inp, mbuf* nam);
void in_setpeeraddr(inpcb* inp, mbuf* nam);
using inp_notify_fn = void (*)(inpcb* inp, int error);
int in_pcbnotify(inpcbtable* table, in_addr faddr, uint16_t fport, in_addr laddr, uint16_t lport,
                 int error, inp_notify_fn notify);
void in_pcbnotifyall(inpcbtable* table, in_addr faddr, int error, inp_notify_fn notify);
void in_pcbpurgeif_multi(inpcbtable* table, ifnet* ifp);
void in_pcbpurgeif_routes(inpcbtable* table, ifnet* ifp);
void in_losing(inpcb* inp);
void in_rtchange(inpcb* inp, int error);
inpcb* in_pcblookup_port(inpcbtable* table, in_addr laddr, uint16_t lport, int lookup_wildcard);
inpcb* in_pcblookup_connect(inpcbtable* table, in_addr faddr, uint16_t fport, in_addr laddr,
                            uint16_t lport);
inpcb* in_pcblookup_bind(inpcbtable* table, in_addr laddr, uint16_t lport);
void in_pcbstate(inpcb* inp, int state);
rtentry* in_pcbrtentry(inpcb* inp);
sockaddr_in* in_selectsrc(sockaddr_in* sin, route* ro, int soopts, ip_moptions* mopts, int* errorp);

// What the datagram protocols of the Internet answer alike to user requests. Each returns
// EPASSTHROUGH (-4) when the protocol is to handle the request itself.
// Before raising the level: PRU_CONTROL (interface addresses) and PRU_PURGEIF (a departing
// interface, for the protocol's table).
[[nodiscard]] int in_usrreq_outside(inpcbtable* table, socket* so, int req, mbuf* m, mbuf* nam,
                                    mbuf* control, proc* p);
// At IPL_SOFTNET: a request without a block but PRU_ATTACH (22); a send's control data
// (freed; 22 with the data freed too unless it was empty), a send without an address on an
// unconnected socket (57) or with one on a connected socket (56); and the requests datagram
// sockets do not support (45).
[[nodiscard]] int in_usrreq_refused(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control);
