// The user-visible records and numbers of routing: route flags, metrics, the routing
// socket's message types, address bits and route message header, and the routing sysctl
// names (i386 layout, host byte order). The interface messages are in net/if.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// Route flags.
enum : int32_t {
    RTF_UP = 0x1, RTF_GATEWAY = 0x2, RTF_HOST = 0x4, RTF_REJECT = 0x8, RTF_DYNAMIC = 0x10,
    RTF_MODIFIED = 0x20, RTF_DONE = 0x40, RTF_MASK = 0x80, RTF_CLONING = 0x100,
    RTF_XRESOLVE = 0x200, RTF_LLINFO = 0x400, RTF_STATIC = 0x800, RTF_BLACKHOLE = 0x1000,
    RTF_CLONED = 0x2000, RTF_PROTO2 = 0x4000, RTF_PROTO1 = 0x8000,
};

struct rt_metrics {                        // 40 bytes, in this order
    uint32_t rmx_locks;                    // RTV_* bits the kernel must not change
    uint32_t rmx_mtu;
    uint32_t rmx_hopcount;
    uint32_t rmx_expire;                   // absolute seconds; 0 never
    uint32_t rmx_recvpipe;
    uint32_t rmx_sendpipe;
    uint32_t rmx_ssthresh;
    uint32_t rmx_rtt;
    uint32_t rmx_rttvar;
    uint32_t rmx_pksent;
};
static_assert(size_is<rt_metrics, 40>());

// Metric bits.
enum : uint32_t {
    RTV_MTU = 0x1, RTV_HOPCOUNT = 0x2, RTV_EXPIRE = 0x4, RTV_RPIPE = 0x8, RTV_SPIPE = 0x10,
    RTV_SSTHRESH = 0x20, RTV_RTT = 0x40, RTV_RTTVAR = 0x80,
};

constexpr uint8_t RTM_VERSION = 3;
// Message types.
enum : uint8_t {
    RTM_ADD = 1, RTM_DELETE = 2, RTM_CHANGE = 3, RTM_GET = 4, RTM_LOSING = 5, RTM_REDIRECT = 6,
    RTM_MISS = 7, RTM_LOCK = 8, RTM_RESOLVE = 11, RTM_NEWADDR = 12, RTM_DELADDR = 13,
    RTM_IFINFO = 15, RTM_IFANNOUNCE = 16,
};

// The addresses following a header, in this bit order; each rounded up to 4 bytes.
enum : int { RTAX_DST, RTAX_GATEWAY, RTAX_NETMASK, RTAX_GENMASK, RTAX_IFP, RTAX_IFA, RTAX_AUTHOR,
             RTAX_BRD, RTAX_MAX };
enum : int32_t {
    RTA_DST = 0x1, RTA_GATEWAY = 0x2, RTA_NETMASK = 0x4, RTA_GENMASK = 0x8, RTA_IFP = 0x10,
    RTA_IFA = 0x20, RTA_AUTHOR = 0x40, RTA_BRD = 0x80,
};
// The room a socket address takes in a message: its length rounded up to 4, 4 for 0.
constexpr int rt_roundup(int len) { return len > 0 ? (len + 3) & ~3 : 4; }
static_assert(rt_roundup(0) == 4 && rt_roundup(5) == 8 && rt_roundup(16) == 16);

struct rt_msghdr {                         // 76 bytes; types 1 to 11
    uint16_t rtm_msglen;                   // the whole message, addresses included
    uint8_t rtm_version;                   // RTM_VERSION
    uint8_t rtm_type;
    uint16_t rtm_index;                    // interface index
    uint16_t rtm_pad;
    int32_t rtm_flags;                     // RTF_*
    int32_t rtm_addrs;                     // RTA_*
    int32_t rtm_pid;                       // sender
    int32_t rtm_seq;                       // the sender's, returned unchanged
    int32_t rtm_errno;
    int32_t rtm_use;
    uint32_t rtm_inits;                    // RTV_* metrics to set
    rt_metrics rtm_rmx;
};
static_assert(size_is<rt_msghdr, 76>() && offsetof(rt_msghdr, rtm_flags) == 8 &&
              offsetof(rt_msghdr, rtm_errno) == 24 && offsetof(rt_msghdr, rtm_rmx) == 36);

// Routing sysctl operations: net.route.<family>.<operation>.<argument>.
enum : int { NET_RT_DUMP = 1, NET_RT_FLAGS = 2, NET_RT_IFLIST = 4 };
