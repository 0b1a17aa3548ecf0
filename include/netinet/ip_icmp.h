// The ICMP message as it travels: an 8-byte header (type, code, checksum, a type-dependent
// word) and what follows it. Multi-byte fields are in network order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "netinet/in.h"
#include "netinet/ip.h"

struct icmp {                              // 8 bytes; data follows
    uint8_t icmp_type;
    uint8_t icmp_code;
    uint16_t icmp_cksum;                   // over the whole message
    union {
        uint8_t ih_pptr;                   // parameter problem: offending byte
        in_addr ih_gwaddr;                 // redirect: the better gateway
        struct { uint16_t icd_id, icd_seq; } ih_idseq;   // echo, timestamp, mask
        struct { uint16_t ipm_void, ipm_nextmtu; } ih_pmtu;   // unreachable code 4
        uint32_t ih_void;
    } icmp_hun;
};
static_assert(size_is<icmp, 8>());

constexpr int ICMP_MINLEN = 8;             // a message
constexpr int ICMP_TSLEN = 20;             // a timestamp
constexpr int ICMP_MASKLEN = 12;           // an address mask
constexpr int ICMP_ADVLENMIN = 8 + 20 + 8; // an error with its quoted header
constexpr int ICMP_MAXTYPE = 18;

// What follows the header.
inline ip_header* icmp_quoted_ip(icmp* icp) { return reinterpret_cast<ip_header*>(icp + 1); }
inline uint32_t* icmp_words(icmp* icp) { return reinterpret_cast<uint32_t*>(icp + 1); }

enum : uint8_t {
    ICMP_ECHOREPLY = 0, ICMP_UNREACH = 3, ICMP_SOURCEQUENCH = 4, ICMP_REDIRECT = 5,
    ICMP_ECHO = 8, ICMP_ROUTERADVERT = 9, ICMP_ROUTERSOLICIT = 10, ICMP_TIMXCEED = 11,
    ICMP_PARAMPROB = 12, ICMP_TSTAMP = 13, ICMP_TSTAMPREPLY = 14, ICMP_IREQ = 15,
    ICMP_IREQREPLY = 16, ICMP_MASKREQ = 17, ICMP_MASKREPLY = 18,
};
enum : uint8_t {
    ICMP_UNREACH_NET = 0, ICMP_UNREACH_HOST = 1, ICMP_UNREACH_PROTOCOL = 2,
    ICMP_UNREACH_PORT = 3, ICMP_UNREACH_NEEDFRAG = 4, ICMP_UNREACH_SRCFAIL = 5,
    ICMP_UNREACH_NET_PROHIB = 9, ICMP_REDIRECT_NET = 0, ICMP_REDIRECT_HOST = 1,
    ICMP_REDIRECT_TOSHOST = 3, ICMP_TIMXCEED_INTRANS = 0, ICMP_TIMXCEED_REASS = 1,
};

// Queries and answers, as opposed to error reports.
constexpr bool ICMP_INFOTYPE(int t) {
    return t == ICMP_ECHOREPLY || t == ICMP_ECHO || t == ICMP_ROUTERADVERT ||
           t == ICMP_ROUTERSOLICIT || (t >= ICMP_TSTAMP && t <= ICMP_MASKREPLY);
}
static_assert(ICMP_INFOTYPE(0) && !ICMP_INFOTYPE(3) && !ICMP_INFOTYPE(12) && ICMP_INFOTYPE(18));

// net.inet.icmp names.
enum : int {
    ICMPCTL_MASKREPL = 1, ICMPCTL_RETURNDATABYTES = 3, ICMPCTL_ERRPPSLIMIT = 4,
    ICMPCTL_REDIRACCEPT = 5, ICMPCTL_REDIRTIMEOUT = 6,
};
