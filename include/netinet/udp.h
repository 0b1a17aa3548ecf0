// The UDP header as it travels (network order).
#pragma once

#include <cstdint>

#include "core/util.h"

struct udphdr {                            // 8 bytes
    uint16_t uh_sport;
    uint16_t uh_dport;
    uint16_t uh_ulen;                      // header and data
    uint16_t uh_sum;                       // 0: none computed
};
static_assert(size_is<udphdr, 8>());

// net.inet.udp names.
enum : int { UDPCTL_CHECKSUM = 1, UDPCTL_SENDSPACE = 2, UDPCTL_RECVSPACE = 3 };
