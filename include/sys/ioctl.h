// The ioctl command word and the generic descriptor commands. Shared by the kernel and user
// programs.
//
// Command word: bits 0-7 the command number, bits 8-15 the group (a character), bits 16-28
// the parameter length in bytes, bit 29 no parameter (the argument value itself is passed),
// bit 30 the parameter is copied out after the call, bit 31 copied in before it.
#pragma once

#include <cstdint>

// Hosted builds drop the host's macros of the same names.
#ifdef MIRAST_HOSTED
#undef FIOCLEX
#undef FIONCLEX
#undef FIONBIO
#undef FIOASYNC
#undef FIONREAD
#undef FIOSETOWN
#undef FIOGETOWN
#undef TIOCGPGRP
#undef TIOCSPGRP
#undef SIOCSPGRP
#undef SIOCGPGRP
#undef SIOCATMARK
#endif

constexpr uint32_t IOCPARM_MASK = 0x1fff;      // length bits, after the shift
constexpr uint32_t IOCPARM_SHIFT = 16;
constexpr uint32_t IOCPARM_MAX = 4096;         // the longest parameter accepted
constexpr uint32_t IOC_VOID = 0x20000000u;
constexpr uint32_t IOC_OUT = 0x40000000u;
constexpr uint32_t IOC_IN = 0x80000000u;
constexpr uint32_t IOC_INOUT = IOC_IN | IOC_OUT;
constexpr uint32_t IOC_DIRMASK = 0xe0000000u;

constexpr uint32_t ioc_len(uint32_t cmd) { return (cmd >> IOCPARM_SHIFT) & IOCPARM_MASK; }
constexpr uint32_t ioc_group(uint32_t cmd) { return (cmd >> 8) & 0xff; }
constexpr uint32_t ioc_num(uint32_t cmd) { return cmd & 0xff; }
constexpr uint32_t ioc_make(uint32_t dir, char group, uint32_t num, uint32_t len) {
    return dir | ((len & IOCPARM_MASK) << IOCPARM_SHIFT) |
           (static_cast<uint32_t>(static_cast<unsigned char>(group)) << 8) | (num & 0xff);
}
constexpr uint32_t ioc_io(char g, uint32_t n) { return ioc_make(IOC_VOID, g, n, 0); }
constexpr uint32_t ioc_ior(char g, uint32_t n, uint32_t len) { return ioc_make(IOC_OUT, g, n, len); }
constexpr uint32_t ioc_iow(char g, uint32_t n, uint32_t len) { return ioc_make(IOC_IN, g, n, len); }
constexpr uint32_t ioc_iowr(char g, uint32_t n, uint32_t len) { return ioc_make(IOC_INOUT, g, n, len); }

// Descriptor commands (group 'f') and the terminal process-group pair (group 't').
constexpr uint32_t FIOCLEX = ioc_io('f', 1);               // set close-on-exec
constexpr uint32_t FIONCLEX = ioc_io('f', 2);              // clear close-on-exec
constexpr uint32_t FIONBIO = ioc_iow('f', 126, 4);         // set or clear non-blocking
constexpr uint32_t FIOASYNC = ioc_iow('f', 125, 4);        // set or clear asynchronous
constexpr uint32_t FIOSETOWN = ioc_iow('f', 124, 4);       // set the owner
constexpr uint32_t FIOGETOWN = ioc_ior('f', 123, 4);       // get the owner
constexpr uint32_t FIONREAD = ioc_ior('f', 127, 4);        // bytes ready to read
constexpr uint32_t TIOCGPGRP = ioc_ior('t', 119, 4);       // the terminal's process group
constexpr uint32_t TIOCSPGRP = ioc_iow('t', 118, 4);
static_assert(FIOCLEX == 0x20006601u && FIONCLEX == 0x20006602u && FIONBIO == 0x8004667eu &&
              FIOASYNC == 0x8004667du && FIOSETOWN == 0x8004667cu && FIOGETOWN == 0x4004667bu &&
              TIOCGPGRP == 0x40047477u && TIOCSPGRP == 0x80047476u && FIONREAD == 0x4004667fu);

// Socket commands (group 's').
constexpr uint32_t SIOCSPGRP = ioc_iow('s', 8, 4);         // set the owner process group
constexpr uint32_t SIOCGPGRP = ioc_ior('s', 9, 4);
constexpr uint32_t SIOCATMARK = ioc_ior('s', 7, 4);        // at the out-of-band mark?
static_assert(SIOCSPGRP == 0x80047308u && SIOCGPGRP == 0x40047309u && SIOCATMARK == 0x40047307u);
