// Error numbers: what a failed system call leaves in eax (with the carry flag set) and what
// kernel functions return (0 is success). Shared by the kernel and user programs.
#pragma once

// Hosted builds drop the host's errno macros of the same names: the numbers here differ
// from the host's.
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
#undef ENOTBLK
#undef EBUSY
#undef EDEADLK
#undef ENODEV
#undef ENOTDIR
#undef EINVAL
#undef ENFILE
#undef EMFILE
#undef ENOTTY
#undef ETXTBSY
#undef EFBIG
#undef ENOSPC
#undef ESPIPE
#undef EPIPE
#undef EAGAIN
#undef EOPNOTSUPP
#undef ETIMEDOUT
#undef ENAMETOOLONG
#undef ENOLCK
#undef ENOSYS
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
#undef EADDRNOTAVAIL
#undef ETOOMANYREFS
#undef EHOSTDOWN
#undef ECONNABORTED
#undef ECONNRESET
#undef ENOBUFS
#undef EISCONN
#undef ENOTCONN
#undef ECONNREFUSED
#undef EEXIST
#undef EROFS
#undef ERANGE
#undef ELOOP
#undef EFTYPE
#undef ENETDOWN
#undef ENETUNREACH
#undef ENETRESET
#undef EHOSTUNREACH
#undef EDQUOT
#undef ESTALE
#undef EOVERFLOW
#undef EXDEV
#undef EMLINK
#undef ENOTEMPTY
#endif
enum : int {
    EPERM = 1,                             // not permitted
    ENOENT = 2,                            // no such file
    ESRCH = 3,                             // no such process
    EINTR = 4,                             // interrupted
    EIO = 5,                               // I/O error
    ENXIO = 6,                             // no such device or address
    E2BIG = 7,                             // argument list too long
    ENOEXEC = 8,                           // not an executable
    EBADF = 9,                             // bad descriptor
    ECHILD = 10,                           // no child
    EDEADLK = 11,                          // deadlock avoided
    ENOMEM = 12,                           // no memory
    EACCES = 13,                           // permission denied
    EFAULT = 14,                           // bad address
    ENOTBLK = 15,                          // block device required
    EBUSY = 16,                            // busy
    EEXIST = 17,                           // exists
    EXDEV = 18,                            // cross-device link
    ENODEV = 19,                           // no such device
    ENOTDIR = 20,                          // not a directory
    EISDIR = 21,                           // is a directory
    EINVAL = 22,                           // invalid argument
    ENFILE = 23,                           // system open-file table full
    EMFILE = 24,                           // too many open files
    ENOTTY = 25,                           // not a terminal
    ETXTBSY = 26,                          // text file busy
    EFBIG = 27,                            // file too large
    ENOSPC = 28,                           // no space left
    ESPIPE = 29,                           // not seekable
    EROFS = 30,                            // read-only file system
    EMLINK = 31,                           // too many links
    EPIPE = 32,                            // broken pipe
    EDOM = 33,                             // argument out of range
    ERANGE = 34,                           // result too large
    EAGAIN = 35,                           // try again
    EWOULDBLOCK = EAGAIN,                  // the same number as EAGAIN
    EINPROGRESS = 36,                      // operation now in progress
    EALREADY = 37,                         // operation already in progress
    ENOTSOCK = 38,                         // not a socket
    EDESTADDRREQ = 39,                     // destination address required
    EMSGSIZE = 40,                         // message too long
    EPROTOTYPE = 41,                       // wrong protocol for socket
    ENOPROTOOPT = 42,                      // protocol option not available
    EPROTONOSUPPORT = 43,                  // protocol not supported
    EOPNOTSUPP = 45,                       // not supported
    EAFNOSUPPORT = 47,                     // address family not supported
    EADDRINUSE = 48,                       // address in use
    EADDRNOTAVAIL = 49,                    // address not available
    ENETDOWN = 50,                         // network is down
    ENETUNREACH = 51,                      // network unreachable
    ENETRESET = 52,                        // network reset: reprogram the receive filter
    ECONNABORTED = 53,                     // connection aborted
    ECONNRESET = 54,                       // connection reset by peer
    ENOBUFS = 55,                          // no buffer space
    EISCONN = 56,                          // already connected
    ENOTCONN = 57,                         // not connected
    ETOOMANYREFS = 59,                     // too many references
    ETIMEDOUT = 60,                        // timed out
    ECONNREFUSED = 61,                     // connection refused
    ELOOP = 62,                            // too many levels of symbolic links
    ENAMETOOLONG = 63,                     // name too long
    EHOSTDOWN = 64,                        // host down
    EHOSTUNREACH = 65,                     // host unreachable
    ENOTEMPTY = 66,                        // directory not empty
    EDQUOT = 69,                           // quota exceeded
    ESTALE = 70,                           // stale file handle
    ENOLCK = 77,                           // no locks available
    ENOSYS = 78,                           // not implemented
    EFTYPE = 79,                           // inappropriate file type or format
    EOVERFLOW = 84,                        // value too large
};
