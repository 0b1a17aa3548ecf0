// Internet addresses, socket addresses and the protocol numbers and IP-level socket options
// that user programs share with the kernel.
//
// Addresses and ports are kept in network byte order in every record here; the class tests
// take host-order values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/hosted_names.h"
#include "core/util.h"

// Hosted builds drop the host's macros of the same names.
#ifdef MIRAST_HOSTED
#undef htons
#undef ntohs
#undef htonl
#undef ntohl
#undef IPPROTO_IP
#undef IPPROTO_ICMP
#undef IPPROTO_IGMP
#undef IPPROTO_IPIP
#undef IPPROTO_TCP
#undef IPPROTO_UDP
#undef IPPROTO_RAW
#undef INADDR_ANY
#undef INADDR_BROADCAST
#undef IP_OPTIONS
#undef IP_HDRINCL
#undef IP_TOS
#undef IP_TTL
#undef IP_RECVOPTS
#undef IP_RECVRETOPTS
#undef IP_RECVDSTADDR
#undef IP_RETOPTS
#undef IP_MULTICAST_IF
#undef IP_MULTICAST_TTL
#undef IP_MULTICAST_LOOP
#undef IP_ADD_MEMBERSHIP
#undef IP_DROP_MEMBERSHIP
#undef IP_PORTRANGE
#undef IP_RECVIF
#undef IP_ERRORMTU
#undef IP_MAX_MEMBERSHIPS
#undef IP_DEFAULT_MULTICAST_TTL
#undef IP_DEFAULT_MULTICAST_LOOP
#undef IP_PORTRANGE_DEFAULT
#undef IP_PORTRANGE_HIGH
#undef IP_PORTRANGE_LOW
#undef IPPORT_RESERVED
#endif

constexpr uint16_t htons(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
constexpr uint16_t ntohs(uint16_t v) { return htons(v); }
constexpr uint32_t htonl(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint32_t ntohl(uint32_t v) { return htonl(v); }

enum : int {
    IPPROTO_IP = 0, IPPROTO_ICMP = 1, IPPROTO_IGMP = 2, IPPROTO_IPIP = 4, IPPROTO_TCP = 6,
    IPPROTO_UDP = 17, IPPROTO_RAW = 255,
};
constexpr int IPPORT_RESERVED = 1024;

struct in_addr {
    uint32_t s_addr;                       // network order
};
static_assert(size_is<in_addr, 4>());

constexpr uint32_t INADDR_ANY = 0x00000000;
constexpr uint32_t INADDR_BROADCAST = 0xffffffff;
constexpr uint32_t INADDR_ALLHOSTS_GROUP = 0xe0000001;   // 224.0.0.1, host order

// Class tests of host-order addresses.
constexpr bool IN_CLASSA(uint32_t a) { return (a & 0x80000000u) == 0; }
constexpr bool IN_CLASSB(uint32_t a) { return (a & 0xc0000000u) == 0x80000000u; }
constexpr bool IN_CLASSD(uint32_t a) { return (a & 0xf0000000u) == 0xe0000000u; }
constexpr bool IN_MULTICAST(uint32_t a) { return IN_CLASSD(a); }
constexpr bool IN_EXPERIMENTAL(uint32_t a) { return (a & 0xf0000000u) == 0xf0000000u; }
constexpr uint32_t IN_CLASSA_NET = 0xff000000, IN_CLASSB_NET = 0xffff0000, IN_CLASSC_NET = 0xffffff00;
constexpr uint32_t IN_LOOPBACKNET = 127;
constexpr uint32_t IN_CLASSA_NSHIFT = 24;

struct sockaddr_in {                       // 16 bytes
    uint8_t sin_len;
    uint8_t sin_family;                    // AF_INET
    uint16_t sin_port;                     // network order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(size_is<sockaddr_in, 16>() && offsetof(sockaddr_in, sin_addr) == 4);

// IP-level socket options (level IPPROTO_IP).
enum : int {
    IP_OPTIONS = 1, IP_HDRINCL = 2, IP_TOS = 3, IP_TTL = 4, IP_RECVOPTS = 5, IP_RECVRETOPTS = 6,
    IP_RECVDSTADDR = 7, IP_RETOPTS = 8, IP_MULTICAST_IF = 9, IP_MULTICAST_TTL = 10,
    IP_MULTICAST_LOOP = 11, IP_ADD_MEMBERSHIP = 12, IP_DROP_MEMBERSHIP = 13,
    IP_PORTRANGE = 19, IP_RECVIF = 20, IP_ERRORMTU = 21,
};
enum : int { IP_PORTRANGE_DEFAULT = 0, IP_PORTRANGE_HIGH = 1, IP_PORTRANGE_LOW = 2 };
constexpr int IP_DEFAULT_MULTICAST_TTL = 1;
constexpr int IP_DEFAULT_MULTICAST_LOOP = 1;
constexpr int IP_MAX_MEMBERSHIPS = 20;

struct ip_mreq {                           // IP_ADD_MEMBERSHIP, IP_DROP_MEMBERSHIP
    in_addr imr_multiaddr;
    in_addr imr_interface;                 // 0.0.0.0: by route
};
static_assert(size_is<ip_mreq, 8>());

// net.inet.ip sysctl numbers.
enum : int {
    IPCTL_FORWARDING = 1, IPCTL_SENDREDIRECTS = 2, IPCTL_DEFTTL = 3, IPCTL_FORWSRCRT = 5,
    IPCTL_DIRECTEDBCAST = 6, IPCTL_ALLOWSRCRT = 7, IPCTL_SUBNETSARELOCAL = 8, IPCTL_MTUDISC = 9,
    IPCTL_ANONPORTMIN = 10, IPCTL_ANONPORTMAX = 11, IPCTL_MTUDISCTIMEOUT = 12,
    IPCTL_HOSTZEROBROADCAST = 14, IPCTL_LOWPORTMIN = 16, IPCTL_LOWPORTMAX = 17,
    IPCTL_MAXFRAGPACKETS = 18,
};
