// Signal sets and the per-process signal-action table.
//
// Signals are numbered 1..64; a set holds signal n in bit (n - 1) of a 128-bit word array.
// The sets of a process and its action table change only at the clock level.
#pragma once

#include <cstdint>

#include "core/lib/hosted_names.h"

// Hosted builds: the host headers define these names as macros; the kernel's win.
#ifdef MIRAST_HOSTED
#undef NSIG
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGEMT
#undef SIGFPE
#undef SIGKILL
#undef SIGBUS
#undef SIGSEGV
#undef SIGSYS
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGURG
#undef SIGSTOP
#undef SIGTSTP
#undef SIGCONT
#undef SIGCHLD
#undef SIGTTIN
#undef SIGTTOU
#undef SIGIO
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGVTALRM
#undef SIGPROF
#undef SIGWINCH
#undef SIGINFO
#undef SIGUSR1
#undef SIGUSR2
#undef SIGPWR
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_RESETHAND
#undef SA_NOCLDSTOP
#undef SA_NODEFER
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef sa_handler
#endif

constexpr int NSIG = 64;

enum : int {
    SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6, SIGEMT = 7,
    SIGFPE = 8, SIGKILL = 9, SIGBUS = 10, SIGSEGV = 11, SIGSYS = 12, SIGPIPE = 13,
    SIGALRM = 14, SIGTERM = 15, SIGURG = 16, SIGSTOP = 17, SIGTSTP = 18, SIGCONT = 19,
    SIGCHLD = 20, SIGTTIN = 21, SIGTTOU = 22, SIGIO = 23, SIGXCPU = 24, SIGXFSZ = 25,
    SIGVTALRM = 26, SIGPROF = 27, SIGWINCH = 28, SIGINFO = 29, SIGUSR1 = 30, SIGUSR2 = 31,
    SIGPWR = 32,
};

struct sigset_t {                          // 128 bits, signal n in bit n - 1
    uint32_t bits[4];
};
static_assert(sizeof(sigset_t) == 16);

constexpr uint32_t sigset_word(int sig) { return static_cast<uint32_t>(sig - 1) >> 5; }
constexpr uint32_t sigset_bit(int sig) { return 1u << ((sig - 1) & 31); }
inline bool sigset_has(const sigset_t& s, int sig) { return s.bits[sigset_word(sig)] & sigset_bit(sig); }
inline void sigset_add(sigset_t& s, int sig) { s.bits[sigset_word(sig)] |= sigset_bit(sig); }
inline void sigset_del(sigset_t& s, int sig) { s.bits[sigset_word(sig)] &= ~sigset_bit(sig); }

// Action flags, as user programs see them.
enum : uint32_t {
    SA_ONSTACK = 0x1, SA_RESTART = 0x2, SA_RESETHAND = 0x4, SA_NOCLDSTOP = 0x8,
    SA_NODEFER = 0x10, SA_NOCLDWAIT = 0x20, SA_SIGINFO = 0x40,
};

struct sigaction_entry {
    uint32_t sa_handler;                   // 0 default, 1 ignore, else a user address
    sigset_t sa_mask;                      // blocked while the handler runs
    uint32_t sa_flags;                     // SA_*
};

struct sigacts {                           // shared by kernel threads and clone children
    sigaction_entry sa_actions[NSIG];      // indexed by signal number
    uint32_t sa_refcnt;
};
