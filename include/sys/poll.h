// poll and select: event bits and the pollfd record. Shared by the kernel and user programs.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint16_t {
    POLLIN = 0x1,                          // input
    POLLPRI = 0x2,
    POLLOUT = 0x4,                         // output
    POLLERR = 0x8,                         // error
    POLLHUP = 0x10,                        // hang-up
    POLLNVAL = 0x20,                       // invalid descriptor
    POLLRDNORM = 0x40,                     // normal input
    POLLRDBAND = 0x80,                     // out-of-band input
    POLLWRNORM = POLLOUT,
    POLLWRBAND = 0x100,                    // out-of-band output
};

struct pollfd {                            // 8 bytes, fields in this order
    int32_t fd;
    uint16_t events;                       // requested
    uint16_t revents;                      // returned
};
static_assert(sizeof(pollfd) == 8 && offsetof(pollfd, revents) == 6);

// select: bit sets of 32-bit words, one bit per descriptor.
#ifdef MIRAST_HOSTED
#undef NFDBITS
#endif
constexpr uint32_t NFDBITS = 32;
