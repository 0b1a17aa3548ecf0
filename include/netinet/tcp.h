// The TCP header and its options as they are on the wire, and the TCP-level socket options,
// shared by the kernel and user programs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

#ifdef MIRAST_HOSTED
#undef TCP_NODELAY
#undef TCP_MAXSEG
#undef TH_FIN
#undef TH_SYN
#undef TH_RST
#undef TH_PUSH
#undef TH_ACK
#undef TH_URG
#undef TCPOPT_EOL
#undef TCPOPT_NOP
#undef TCPOPT_MAXSEG
#undef TCPOPT_WINDOW
#undef TCPOPT_SACK_PERMITTED
#undef TCPOPT_SACK
#undef TCPOPT_TIMESTAMP
#undef TCP_MAXWIN
#undef TCP_MAX_WINSHIFT
#undef TCP_MSS
#endif

using tcp_seq = uint32_t;

struct tcphdr {                            // 20 bytes, options follow
    uint16_t th_sport;
    uint16_t th_dport;
    tcp_seq th_seq;
    tcp_seq th_ack;
    uint8_t th_offx2;                      // bits 4-7 data offset in words, 0-3 reserved
    uint8_t th_flags;
    uint16_t th_win;
    uint16_t th_sum;
    uint16_t th_urp;
};
static_assert(size_is<tcphdr, 20>() && offsetof(tcphdr, th_sum) == 16 &&
              offsetof(tcphdr, th_flags) == 13);

constexpr int th_off(const tcphdr* th) { return th->th_offx2 >> 4; }   // words
constexpr uint8_t th_make_off(int words) { return static_cast<uint8_t>(words << 4); }

enum : uint8_t {
    TH_FIN = 0x01, TH_SYN = 0x02, TH_RST = 0x04, TH_PUSH = 0x08, TH_ACK = 0x10, TH_URG = 0x20,
};

// Option kinds and lengths.
enum : uint8_t {
    TCPOPT_EOL = 0, TCPOPT_NOP = 1, TCPOPT_MAXSEG = 2, TCPOPT_WINDOW = 3,
    TCPOPT_SACK_PERMITTED = 4, TCPOPT_SACK = 5, TCPOPT_TIMESTAMP = 8,
};
constexpr int TCPOLEN_MAXSEG = 4, TCPOLEN_WINDOW = 3, TCPOLEN_SACK_PERMITTED = 2,
              TCPOLEN_TIMESTAMP = 10, TCPOLEN_TSTAMP_APPA = 12;
// NOP NOP TIMESTAMP 10, as one word in network order: the form every timestamped segment uses.
constexpr uint32_t TCPOPT_TSTAMP_HDR = 0x0101080a;

constexpr uint32_t TCP_MAXWIN = 65535;     // largest unscaled window
constexpr int TCP_MAX_WINSHIFT = 14;
constexpr int TCP_MSS = 512;

// Options at level IPPROTO_TCP.
enum : int { TCP_NODELAY = 1, TCP_MAXSEG = 2 };
