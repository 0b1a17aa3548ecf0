// The interface flags (16 bits), shared by the kernel and user programs.
#pragma once

#include <cstdint>

enum : uint16_t {
    IFF_UP = 0x0001, IFF_BROADCAST = 0x0002, IFF_DEBUG = 0x0004, IFF_LOOPBACK = 0x0008,
    IFF_POINTOPOINT = 0x0010, IFF_NOTRAILERS = 0x0020, IFF_RUNNING = 0x0040, IFF_NOARP = 0x0080,
    IFF_PROMISC = 0x0100, IFF_ALLMULTI = 0x0200, IFF_OACTIVE = 0x0400, IFF_SIMPLEX = 0x0800,
    IFF_LINK0 = 0x1000, IFF_LINK1 = 0x2000, IFF_LINK2 = 0x4000, IFF_MULTICAST = 0x8000,
};
