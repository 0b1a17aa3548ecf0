// Open flags, fcntl and flock commands and the advisory-lock record. Shared by the kernel and
// user programs.
#pragma once

#include <cstddef>
#include <cstdint>

// Open flags as programs pass them; the kernel's open mode is this value plus one (so that
// read and write are bits 0x1 and 0x2).
enum : int32_t {
    O_RDONLY = 0x0, O_WRONLY = 0x1, O_RDWR = 0x2, O_ACCMODE = 0x3,
    O_NONBLOCK = 0x4, O_APPEND = 0x8, O_ASYNC = 0x40, O_CREAT = 0x200, O_TRUNC = 0x400,
    O_EXCL = 0x800, O_NOFOLLOW = 0x100, O_SHLOCK = 0x10, O_EXLOCK = 0x20,
};

// fcntl commands.
enum : int32_t {
    F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4, F_GETOWN = 5,
    F_SETOWN = 6, F_GETLK = 7, F_SETLK = 8, F_SETLKW = 9,
};
constexpr int32_t FD_CLOEXEC = 1;          // the F_GETFD / F_SETFD bit

// File-system fcntl commands have bit 31 set; their word is laid out as an ioctl word.
constexpr uint32_t F_FSCTL = 0x80000000u;
constexpr uint32_t F_FSVOID = 0x40000000u;     // the argument value itself
constexpr uint32_t F_FSOUT = 0x20000000u;      // copy the parameter out
constexpr uint32_t F_FSIN = 0x10000000u;       // copy the parameter in
constexpr uint32_t FCNTL_PARM_MASK = 0xfff;    // parameter length in bits 16-27
constexpr uint32_t fcntl_fs_len(uint32_t cmd) { return (cmd >> 16) & FCNTL_PARM_MASK; }

// Advisory lock record of F_GETLK, F_SETLK and F_SETLKW.
struct flock {                             // 24 bytes, fields in this order
    int64_t l_start;
    int64_t l_len;                         // 0: to the end of the file
    int32_t l_pid;
    int16_t l_type;                        // F_RDLCK, F_UNLCK, F_WRLCK
    int16_t l_whence;                      // 0 from the start, 1 from the current offset
};
static_assert(sizeof(flock) == 24 && offsetof(flock, l_type) == 20);
enum : int16_t { F_RDLCK = 1, F_UNLCK = 2, F_WRLCK = 3 };

// flock operations.
enum : int32_t { LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8 };
