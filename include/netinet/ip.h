// The IPv4 header and its options as they are on the wire, shared by the kernel and user
// programs (raw sockets build whole headers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "netinet/in.h"

#ifdef MIRAST_HOSTED
#undef IP_DF
#undef IP_MF
#undef IP_RF
#undef IP_OFFMASK
#undef IP_MAXPACKET
#undef IPVERSION
#undef IPOPT_EOL
#undef IPOPT_NOP
#undef IPOPT_RR
#undef IPOPT_TS
#undef IPOPT_SECURITY
#undef IPOPT_LSRR
#undef IPOPT_SSRR
#undef IPOPT_OPTVAL
#undef IPOPT_OLEN
#undef IPOPT_OFFSET
#undef IPOPT_MINOFF
#undef IPOPT_TS_TSONLY
#undef IPOPT_TS_TSANDADDR
#undef IPOPT_TS_PRESPEC
#undef IPOPT_COPIED
#undef MAX_IPOPTLEN
#undef IPTTLDEC
#undef MAXTTL
#endif

constexpr int IPVERSION = 4;
constexpr int IP_MAXPACKET = 65535;
constexpr int MAXTTL = 255;
constexpr int IPTTLDEC = 1;

// The flags-and-offset word.
constexpr uint16_t IP_RF = 0x8000, IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFMASK = 0x1fff;

struct ip_header {                         // 20 bytes, options follow
    uint8_t ip_vhl;                        // bits 4-7 version, 0-3 header length in words
    uint8_t ip_tos;
    uint16_t ip_len;                       // total length
    uint16_t ip_id;
    uint16_t ip_off;                       // flags and offset in 8-byte units
    uint8_t ip_ttl;
    uint8_t ip_p;
    uint16_t ip_sum;
    in_addr ip_src;
    in_addr ip_dst;
};
static_assert(size_is<ip_header, 20>() && offsetof(ip_header, ip_off) == 6 &&
              offsetof(ip_header, ip_src) == 12);

constexpr int ip_version(const ip_header* ip) { return ip->ip_vhl >> 4; }
constexpr int ip_hlen(const ip_header* ip) { return (ip->ip_vhl & 0x0f) << 2; }   // bytes
constexpr uint8_t ip_make_vhl(int hlen) { return static_cast<uint8_t>((IPVERSION << 4) | (hlen >> 2)); }

// Options.
enum : uint8_t {
    IPOPT_EOL = 0, IPOPT_NOP = 1, IPOPT_RR = 7, IPOPT_TS = 0x44, IPOPT_LSRR = 0x83,
    IPOPT_SSRR = 0x89, IPOPT_SECURITY = 0x82,
};
constexpr uint8_t IPOPT_COPIED(uint8_t o) { return o & 0x80; }
constexpr int IPOPT_OPTVAL = 0, IPOPT_OLEN = 1, IPOPT_OFFSET = 2;   // byte indexes
constexpr int IPOPT_MINOFF = 4;                                     // smallest route pointer
constexpr int MAX_IPOPTLEN = 40;
enum : uint8_t { IPOPT_TS_TSONLY = 0, IPOPT_TS_TSANDADDR = 1, IPOPT_TS_PRESPEC = 3 };
