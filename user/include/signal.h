// Signals: numbers, sets, actions. Handlers return through the kernel's own trampoline.
#pragma once

#include "sys/signal_numbers.h"
#include "sys/types.h"

struct sigset_t {                          // 128 bits, signal n in bit n - 1
    uint32_t bits[4];
};
static_assert(sizeof(sigset_t) == 16);

typedef int sig_atomic_t;                  // read and written whole by a handler

typedef void (*sighandler_t)(int);
#define SIG_DFL (reinterpret_cast<sighandler_t>(0))
#define SIG_IGN (reinterpret_cast<sighandler_t>(1))
#define SIG_ERR (reinterpret_cast<sighandler_t>(-1))

struct sigaction {                         // 24 bytes, the kernel's action record
    sighandler_t sa_handler;
    sigset_t sa_mask;
    uint32_t sa_flags;
};
static_assert(sizeof(struct sigaction) == 24 && offsetof(struct sigaction, sa_flags) == 20);

enum : uint32_t {
    SA_ONSTACK = 0x1, SA_RESTART = 0x2, SA_RESETHAND = 0x4, SA_NOCLDSTOP = 0x8,
    SA_NODEFER = 0x10, SA_NOCLDWAIT = 0x20,
};
enum : int { SIG_BLOCK = 1, SIG_UNBLOCK = 2, SIG_SETMASK = 3 };

ULIB_BEGIN
int sigaction(int sig, const struct sigaction* act, struct sigaction* old);
sighandler_t signal(int sig, sighandler_t handler);
int sigprocmask(int how, const sigset_t* set, sigset_t* old);
int sigpending(sigset_t* set);
int sigsuspend(const sigset_t* mask);
int kill(pid_t pid, int sig);
int raise(int sig);
int sigemptyset(sigset_t* s);
int sigfillset(sigset_t* s);
int sigaddset(sigset_t* s, int sig);
int sigdelset(sigset_t* s, int sig);
int sigismember(const sigset_t* s, int sig);
const char* strsignal(int sig);
ULIB_END
