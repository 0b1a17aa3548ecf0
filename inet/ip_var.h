// The IP layer inside the kernel: the input queue, reassembly records, statistics, tunables,
// the protocol demultiplexing table, multicast options, and the input, output and options
// routines the transports and framing layers call.
//
// Byte order: from the moment ip_input has validated a datagram's lengths until a transport
// protocol has it, and again from a transport into ip_output, the header's ip_len and ip_off
// are in host order; everything else in the header is in network order.
//
// Rules:
// - Input, reassembly, forwarding, options and output run at IPL_SOFTNET. ipintrq is touched
//   at IPL_NET only.
// - The reassembly list is guarded by ipq_locked, a try-lock tested and set at IPL_VM; every
//   walk of the list (input, the slow timer, the drain) runs at IPL_SOFTNET with it held, and
//   one that finds it held skips its work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "core/param.h"
#include "core/pool.h"
#include "net/domain.h"
#include "net/if_var.h"
#include "net/route.h"
#include "netinet/ip.h"

struct inpcb;
struct in_multi;
struct socket;

// Output flags.
enum : int {
    IP_FORWARDING = 0x1, IP_RAWOUTPUT = 0x2, IP_RETURNMTU = 0x4, IP_ROUTETOIF = 0x10,
    IP_ALLOWBROADCAST = 0x20, IP_MTUDISC = 0x400,
};

// A fragment waiting in reassembly (TCP's segment reassembly shares the pool "ipqepl").
// While it waits, its header's ip_len holds the payload length and ip_off the payload's
// byte offset.
struct ipqe {
    list_link<ipqe> ipqe_q;                // on its ipq's fragment list
    ip_header* ipqe_ip;
    mbuf* ipqe_m;
    uint8_t ipqe_mff;                      // more fragments follow
    // TCP's use: one block of out-of-order data.
    uint8_t ipqe_flags;                    // TCP flags of the segments it covers
    uint32_t ipqe_seq;
    int32_t ipqe_len;
    dlist_link<ipqe> ipqe_segl;            // on t_segq, by sequence number
    list_link<ipqe> ipqe_timeq;            // on t_timeq, most recently arrived first
};
using ipqe_list = tailq_head<ipqe, &ipqe::ipqe_q>;

struct ipq {                               // one datagram being reassembled
    list_link<ipq> ipq_list;
    uint8_t ipq_ttl;                       // slow-timer ticks left
    uint8_t ipq_p;
    uint16_t ipq_id;                       // as in the header
    ipqe_list ipq_fragq;                   // by offset
    in_addr ipq_src, ipq_dst;
};
using ipq_head = list_head<ipq, &ipq::ipq_list>;
constexpr uint8_t IPFRAGTTL = 60;          // half-second ticks: 30 seconds to complete

struct ip_stats {                          // thirty 64-bit counters, in this order
    uint64_t ips_total;                    // received
    uint64_t ips_badsum;
    uint64_t ips_tooshort;                 // shorter than the total length claims
    uint64_t ips_toosmall;                 // not even a minimal header
    uint64_t ips_badhlen;
    uint64_t ips_badlen;                   // total length below the header length
    uint64_t ips_fragments;
    uint64_t ips_fragdropped;
    uint64_t ips_fragtimeout;
    uint64_t ips_forward;
    uint64_t ips_fastforward;              // never counted here
    uint64_t ips_cantforward;
    uint64_t ips_redirectsent;
    uint64_t ips_noproto;
    uint64_t ips_delivered;
    uint64_t ips_localout;
    uint64_t ips_odropped;
    uint64_t ips_reassembled;
    uint64_t ips_fragmented;
    uint64_t ips_ofragments;
    uint64_t ips_cantfrag;
    uint64_t ips_badoptions;
    uint64_t ips_noroute;
    uint64_t ips_badvers;
    uint64_t ips_rawout;
    uint64_t ips_badfrags;
    uint64_t ips_rcvmemdrop;
    uint64_t ips_toolong;
    uint64_t ips_notunnel;                 // never counted here
    uint64_t ips_badaddr;
};
static_assert(sizeof(ip_stats) == 30 * 8);

struct ip_moptions {                       // a socket's multicast options
    ifnet* imo_multicast_ifp;              // null: by route
    in_addr imo_multicast_addr;            // the index-form address the user gave, or 0
    uint8_t imo_multicast_ttl;
    uint8_t imo_multicast_loop;
    uint16_t imo_num_memberships;
    in_multi* imo_membership[IP_MAX_MEMBERSHIPS];
};

// The saved source route of the last source-routed datagram received.
constexpr int IP_MAXSRCRT_HOPS = 10;
struct ip_srcrt_record {
    in_addr dst;                           // the datagram's source: the reply's destination
    uint8_t nop;                           // a no-operation option when replayed
    uint8_t srcopt[3];                     // type, length, pointer
    in_addr route[IP_MAXSRCRT_HOPS];
};
static_assert(size_is<ip_srcrt_record, 48>());

// Control-message types of ip_savecontrol (level IPPROTO_IP).
enum : int { IP_RECVDSTADDR_CMSG = 7, IP_RECVIF_CMSG = 20 };

extern ifqueue ipintrq;                    // limit ipqmaxlen
constexpr int ipqmaxlen = 50;
extern ip_stats ipstat;
extern uint16_t ip_id;
extern uint8_t ip_protox[256];
extern route ipforward_rt;
extern ipq_head ipq_list;
extern int ipq_locked;
extern int ip_nfragpackets;
extern pool ipqe_pool;
extern const int inetctlerrmap[21];
extern ip_srcrt_record ip_srcrt;
extern int ip_nhops;

// Tunables of net.inet.ip.
extern int ip_forwarding, ip_sendredirects, ip_defttl, ip_forwsrcrt, ip_directedbcast;
extern int ip_allowsrcrt, ip_subnetsarelocal, ip_mtudisc, ip_anonportmin, ip_anonportmax;
extern int ip_mtudisc_timeout, ip_hostzerobroadcast, ip_lowportmin, ip_lowportmax;
extern int ip_maxfragpackets;
extern rttimer_queue* ip_mtudisc_timeout_q;

extern domain inetdomain;
extern protosw inetsw[];

// ---- Input, reassembly and forwarding.
void ip_init();
void ip_input(mbuf* m);
// The reassembly list is held by the caller.
mbuf* ip_reass(ipqe* ipqe, ipq* fp);
void ip_freef(ipq* fp);
void ip_slowtimo();
void ip_drain();
void ip_forward(mbuf* m, int srcrt);
void ip_savecontrol(inpcb* inp, mbuf** mp, ip_header* ip, mbuf* m);
[[nodiscard]] int ip_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                            void* newp, size_t newlen);
// Try-lock of the reassembly list; true when taken.
bool ipq_lock_try();
void ipq_unlock();

// ---- Options and source routes.
// The length of the option at cp, with cnt bytes of options left from cp on: 1 for a
// no-operation, else its length byte; 0 when malformed (no length byte, a length below 2 or
// beyond what is left), the length byte being then the one at fault. End-of-list is the
// caller's to test first.
inline int ip_option_len(const uint8_t* cp, int cnt) {
    if (cp[IPOPT_OPTVAL] == IPOPT_NOP) return 1;
    if (cnt < IPOPT_OLEN + 1) return 0;
    const int len = cp[IPOPT_OLEN];
    return len < IPOPT_OLEN + 1 || len > cnt ? 0 : len;
}
int ip_dooptions(mbuf* m);
struct in_ifaddr;
in_ifaddr* ip_rtaddr(in_addr dst);
void ip_save_srcroute(const uint8_t* option, in_addr src);
mbuf* ip_srcroute();
void ip_stripoptions(mbuf* m);

// ---- Output and socket options.
[[nodiscard]] int ip_output(mbuf* m, ...);
mbuf* ip_insertoptions(mbuf* m, mbuf* opt, int* hlenp);
int ip_optcopy(const ip_header* ip, ip_header* jp);
void in_delayed_cksum(mbuf* m);
void ip_mloopback(ifnet* ifp, mbuf* m, const sockaddr_in* dst);
int ip_optlen(const inpcb* inp);
[[nodiscard]] int ip_ctloutput(int op, socket* so, int level, int optname, mbuf** mp);
[[nodiscard]] int ip_pcbopts(mbuf** pcbopt, mbuf* m);
[[nodiscard]] int ip_setmoptions(int optname, ip_moptions** imop, mbuf* m);
[[nodiscard]] int ip_getmoptions(int optname, ip_moptions* imo, mbuf** mp);
void ip_freemoptions(ip_moptions* imo);
ifnet* ip_multicast_if(const in_addr* addr, int* indexp);
