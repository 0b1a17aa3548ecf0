// Signal sets and the simple signal interface over sigaction.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {
// Keeps signal sets as bitmaps of 32-bit words, and builds signal() and raise() on the sigaction
// and kill system calls. Signal n is held at bit n - 1, since 0 is no signal. This range test runs
// before a single signal's word and bit are computed, so a bad number sets EINVAL and never
// indexes the array. The sets feed sigaction and sigprocmask, as when abort unblocks SIGABRT.
bool valid(int sig) { return sig > 0 && sig < NSIG; }
}

int sigemptyset(sigset_t* s) {
    memset(s, 0, sizeof(*s));
    return 0;
}
int sigfillset(sigset_t* s) {
    memset(s, 0xff, sizeof(*s));
    return 0;
}
int sigaddset(sigset_t* s, int sig) {
    if (!valid(sig)) {
        errno = EINVAL;
        return -1;
    }
    // Signal 15 has index 14: word 14 >> 5 = 0, bit 14. Signal 32 is still in word 0, at bit 31.
    s->bits[(sig - 1) >> 5] |= 1u << ((sig - 1) & 31);
    return 0;
}
int sigdelset(sigset_t* s, int sig) {
    if (!valid(sig)) {
        errno = EINVAL;
        return -1;
    }
    s->bits[(sig - 1) >> 5] &= ~(1u << ((sig - 1) & 31));
    return 0;
}
int sigismember(const sigset_t* s, int sig) {
    if (!valid(sig)) {
        errno = EINVAL;
        return -1;
    }
    // Yields 0 or 1. The -1 above is nonzero too, so callers must not take every nonzero result as
    // membership.
    return (s->bits[(sig - 1) >> 5] >> ((sig - 1) & 31)) & 1;
}

// Installs a handler that stays installed and restarts interrupted calls.
sighandler_t signal(int sig, sighandler_t handler) {
    struct sigaction sa, old;
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(sig, &sa, &old) < 0) return SIG_ERR;
    // old is read only after sigaction has succeeded and filled it.
    return old.sa_handler;
}

int raise(int sig) { return kill(getpid(), sig); }

const char* strsignal(int sig) {
    static const char* const names[] = {
        "Signal 0", "Hangup", "Interrupt", "Quit", "Illegal instruction", "Trace/BPT trap",
        "Abort trap", "EMT trap", "Floating point exception", "Killed", "Bus error",
        "Segmentation fault", "Bad system call", "Broken pipe", "Alarm clock", "Terminated",
        "Urgent I/O condition", "Suspended (signal)", "Suspended", "Continued",
        "Child exited", "Stopped (tty input)", "Stopped (tty output)", "I/O possible",
        "Cputime limit exceeded", "Filesize limit exceeded", "Virtual timer expired",
        "Profiling timer expired", "Window size changes", "Information request",
        "User defined signal 1", "User defined signal 2", "Power fail/restart",
    };
    // Shared by all callers: the next number outside the table overwrites the text returned
    // earlier.
    static char other[24];
    if (sig >= 0 && sig < static_cast<int>(sizeof(names) / sizeof(names[0]))) return names[sig];
    snprintf(other, sizeof(other), "Signal %d", sig);
    return other;
}
