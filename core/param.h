// Machine and system constants every subsystem shares.
#pragma once

#include <cstdint>

constexpr uint32_t PAGE_SIZE = 4096;
constexpr uint32_t PAGE_SHIFT = 12;
constexpr uint32_t PAGE_MASK = PAGE_SIZE - 1;

constexpr uint32_t KERNBASE = 0xc0000000u;          // kernel virtual base
constexpr uint32_t KERNEL_LOAD_PHYS = 0x100000u;    // where the loader puts the image
constexpr uint32_t USER_SPACE_END = 0xbfbfe000u;    // user address spaces end here
constexpr uint32_t PTE_WINDOW_BASE = 0xbfc00000u;   // recursive page-table window

constexpr uint32_t page_trunc(uint32_t v) { return v & ~PAGE_MASK; }
constexpr uint32_t page_round(uint32_t v) { return (v + PAGE_MASK) & ~PAGE_MASK; }

// Error numbers returned by kernel functions (0 is success). Hosted builds drop the host's
// errno macros of the same names: the kernel's numbers differ from the host's.
#ifdef MIRAST_HOSTED
#undef EPERM
#undef ENOENT
#undef ESRCH
#undef EINTR
#undef EIO
#undef ENXIO
#undef E2BIG
#undef ENOEXEC
#undef EBADF
#undef ECHILD
#undef ENOMEM
#undef EACCES
#undef EFAULT
#undef EBUSY
#undef EDEADLK
#undef ENODEV
#undef ENOTDIR
#undef EINVAL
#undef ENFILE
#undef EMFILE
#undef ENOTTY
#undef ETXTBSY
#undef EPIPE
#undef EAGAIN
#undef EOPNOTSUPP
#undef ETIMEDOUT
#undef ENAMETOOLONG
#undef ENOLCK
#undef ENOSYS
#undef ERESTART
#endif
enum : int {
    EPERM = 1, ENOENT = 2, ESRCH = 3, EINTR = 4, EIO = 5, ENXIO = 6, E2BIG = 7, ENOEXEC = 8,
    EBADF = 9, ECHILD = 10, EDEADLK = 11, ENOMEM = 12, EACCES = 13, EFAULT = 14, EBUSY = 16,
    ENODEV = 19, ENOTDIR = 20, EINVAL = 22, ENFILE = 23, EMFILE = 24, ENOTTY = 25, ETXTBSY = 26,
    EPIPE = 32, EAGAIN = 35, EOPNOTSUPP = 45, ETIMEDOUT = 60, ENAMETOOLONG = 63, ENOLCK = 77,
    ENOSYS = 78,
};
// The network stack's error numbers.
#ifdef MIRAST_HOSTED
#undef EDOM
#undef EISDIR
#undef EWOULDBLOCK
#undef EINPROGRESS
#undef EALREADY
#undef ENOTSOCK
#undef EDESTADDRREQ
#undef EMSGSIZE
#undef EPROTOTYPE
#undef ENOPROTOOPT
#undef EPROTONOSUPPORT
#undef EAFNOSUPPORT
#undef EADDRINUSE
#undef ECONNABORTED
#undef ECONNRESET
#undef ENOBUFS
#undef EISCONN
#undef ENOTCONN
#undef ECONNREFUSED
#undef EEXIST
#undef ENETUNREACH
#undef EHOSTUNREACH
#endif
enum : int {
    EDOM = 33, EWOULDBLOCK = EAGAIN, EINPROGRESS = 36, EALREADY = 37, ENOTSOCK = 38,
    EDESTADDRREQ = 39, EMSGSIZE = 40, EPROTOTYPE = 41, ENOPROTOOPT = 42, EPROTONOSUPPORT = 43,
    EAFNOSUPPORT = 47, EADDRINUSE = 48, ECONNABORTED = 53, ECONNRESET = 54, ENOBUFS = 55,
    EISCONN = 56, ENOTCONN = 57, ECONNREFUSED = 61, EISDIR = 21, EEXIST = 17, ENETUNREACH = 51,
    EHOSTUNREACH = 65,
};
// Internal codes that never reach user space.
enum : int { EJUSTRETURN = -2, ERESTART = -3, EPASSTHROUGH = -4 };
