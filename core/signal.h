// Signal numbers, sets, default properties and the per-process signal-action table.
//
// Signals are numbered 1..63 (a set has room for 64); a set holds signal n in bit (n - 1) of
// a 128-bit word array. The sets of a process and its action table change only at the clock
// level.
#pragma once

#include <cstdint>

#include "core/lib/hosted_names.h"
#include "sys/signal_numbers.h"

// Hosted builds: the host headers define these names as macros; the kernel's win.
#ifdef MIRAST_HOSTED
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_RESETHAND
#undef SA_NOCLDSTOP
#undef SA_NODEFER
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef sa_handler
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#endif

struct sigset_t {                          // 128 bits, signal n in bit n - 1
    uint32_t bits[4];
};
static_assert(sizeof(sigset_t) == 16);

constexpr uint32_t sigset_word(int sig) { return static_cast<uint32_t>(sig - 1) >> 5; }
constexpr uint32_t sigset_bit(int sig) { return 1u << ((sig - 1) & 31); }
inline bool sigset_has(const sigset_t& s, int sig) { return s.bits[sigset_word(sig)] & sigset_bit(sig); }
inline void sigset_add(sigset_t& s, int sig) { s.bits[sigset_word(sig)] |= sigset_bit(sig); }
inline void sigset_del(sigset_t& s, int sig) { s.bits[sigset_word(sig)] &= ~sigset_bit(sig); }
inline void sigset_or(sigset_t& s, const sigset_t& t) {
    for (int i = 0; i < 4; ++i) s.bits[i] |= t.bits[i];
}
inline void sigset_minus(sigset_t& s, const sigset_t& t) {
    for (int i = 0; i < 4; ++i) s.bits[i] &= ~t.bits[i];
}
inline bool sigset_empty(const sigset_t& s) { return (s.bits[0] | s.bits[1] | s.bits[2] | s.bits[3]) == 0; }
// The lowest signal of s among 1..64, or 0.
inline int sigset_first(const sigset_t& s) {
    for (int i = 0; i < 2; ++i)
        if (s.bits[i] != 0) return i * 32 + __builtin_ctz(s.bits[i]) + 1;
    return 0;
}

// Properties of each signal's default action (signal_property_table).
enum : uint32_t {
    SIGPROP_KILL = 0x1,                    // the default action ends the process
    SIGPROP_CORE = 0x2,                    // ... writing a core file
    SIGPROP_STOP = 0x4,                    // the default action stops the process
    SIGPROP_TTYSTOP = 0x8,                 // a terminal stop: dropped in an orphaned group
    SIGPROP_IGNORE = 0x10,                 // the default action ignores it
    SIGPROP_CONT = 0x20,                   // continues a stopped process
    SIGPROP_CANTMASK = 0x40,               // cannot be caught, blocked or ignored
    SIGPROP_NORESET = 0x80,                // reset-on-delivery is not honoured for it
};

// The default properties of every signal, indexed by number; slot 0 holds no signal.
inline constexpr uint32_t signal_property_table[NSIG] = {
    0,
    0x01, 0x01, 0x03, 0x83, 0x83, 0x03, 0x03, 0x03,        // HUP INT QUIT ILL TRAP ABRT EMT FPE
    0x41, 0x03, 0x03, 0x03, 0x01, 0x01, 0x01, 0x10,        // KILL BUS SEGV SYS PIPE ALRM TERM URG
    0x44, 0x0c, 0x30, 0x10, 0x0c, 0x0c, 0x10, 0x01,        // STOP TSTP CONT CHLD TTIN TTOU IO XCPU
    0x01, 0x01, 0x01, 0x10, 0x10, 0x01, 0x01, 0x90,        // XFSZ VTALRM PROF WINCH INFO USR1 USR2 PWR
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,        // 33..63: end the process
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
};
static_assert(signal_property_table[SIGKILL] == (SIGPROP_KILL | SIGPROP_CANTMASK) &&
              signal_property_table[SIGCONT] == (SIGPROP_IGNORE | SIGPROP_CONT) &&
              signal_property_table[SIGPWR] == (SIGPROP_IGNORE | SIGPROP_NORESET) &&
              signal_property_table[63] == SIGPROP_KILL);

// The signals that have any of the properties `prop`.
constexpr sigset_t sigset_with_property(uint32_t prop) {
    sigset_t s{};
    for (int sig = 1; sig < NSIG; ++sig)
        if (signal_property_table[sig] & prop) s.bits[sigset_word(sig)] |= sigset_bit(sig);
    return s;
}
// Stop signals, continue signals, and the signals that cannot be masked: computed from the
// table at compile time rather than at start-up, so nothing can look at them unset.
inline constexpr sigset_t stopsigmask = sigset_with_property(SIGPROP_STOP);
inline constexpr sigset_t contsigmask = sigset_with_property(SIGPROP_CONT);
inline constexpr sigset_t sigcantmask = sigset_with_property(SIGPROP_CANTMASK);
static_assert(stopsigmask.bits[0] == ((1u << 16) | (1u << 17) | (1u << 20) | (1u << 21)) &&
              contsigmask.bits[0] == 1u << 18 && sigcantmask.bits[0] == ((1u << 8) | (1u << 16)));

// Action flags, as user programs see them.
enum : uint32_t {
    SA_ONSTACK = 0x1, SA_RESTART = 0x2, SA_RESETHAND = 0x4, SA_NOCLDSTOP = 0x8,
    SA_NODEFER = 0x10, SA_NOCLDWAIT = 0x20, SA_SIGINFO = 0x40,
};

// How sigprocmask changes the blocked set.
enum : int { SIG_BLOCK = 1, SIG_UNBLOCK = 2, SIG_SETMASK = 3 };

// Alternate signal stack flags.
enum : int32_t { SS_ONSTACK = 0x1, SS_DISABLE = 0x4 };

struct signal_stack {                      // user-visible, 12 bytes
    uint32_t ss_sp;                        // base
    uint32_t ss_size;
    int32_t ss_flags;                      // SS_*
};
static_assert(sizeof(signal_stack) == 12);

struct sigaction_entry {                   // user-visible, 24 bytes
    uint32_t sa_handler;                   // 0 default, 1 ignore, else a user address
    sigset_t sa_mask;                      // blocked while the handler runs
    uint32_t sa_flags;                     // SA_*
};
static_assert(sizeof(sigaction_entry) == 24 && __builtin_offsetof(sigaction_entry, sa_mask) == 4 &&
              __builtin_offsetof(sigaction_entry, sa_flags) == 20);

struct sigacts {                           // shared by kernel threads and clone children
    sigaction_entry sa_actions[NSIG];      // indexed by signal number
    uint32_t sa_refcnt;
};
