// Signals: a caught signal runs its handler and the interrupted code goes on with its
// registers intact; a blocked signal stays pending until unblocked; sigsuspend waits for one;
// a child's exit posts SIGCHLD; a signal's default action ends a child with that signal.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"

namespace {

volatile int usr1_count, usr2_count, chld_count;
volatile int last_signal;

void on_signal(int sig) {
    last_signal = sig;
    if (sig == SIGUSR1) usr1_count = usr1_count + 1;
    if (sig == SIGUSR2) usr2_count = usr2_count + 1;
    if (sig == SIGCHLD) chld_count = chld_count + 1;
}

void catch_signal(int sig) {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"signal", 0};
    catch_signal(SIGUSR1);
    catch_signal(SIGUSR2);
    catch_signal(SIGCHLD);

    // Values held in registers across the handler.
    volatile uint32_t a = 0x12345678, b = 0x9abcdef0;
    uint32_t x = a * 3 + b, y = b ^ a;
    kill(getpid(), SIGUSR1);
    test_check(r, "handler_runs", usr1_count == 1 && last_signal == SIGUSR1, "count %d", usr1_count);
    test_check(r, "registers_survive", x == a * 3 + b && y == (b ^ a));

    sigset_t block, old, pending;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &old);
    kill(getpid(), SIGUSR1);
    sigpending(&pending);
    test_check(r, "blocked_signal_pends", usr1_count == 1 && sigismember(&pending, SIGUSR1) == 1);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    test_check(r, "unblocking_delivers", usr1_count == 2, "count %d", usr1_count);

    // sigsuspend with SIGUSR2 blocked otherwise: the child's signal arrives inside it.
    sigset_t usr2, wait_mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, &old);
    pid_t parent = getpid();
    chld_count = 0;
    pid_t pid = fork();
    if (pid == 0) {
        kill(parent, SIGUSR2);
        _exit(7);
    }
    wait_mask = old;
    sigdelset(&wait_mask, SIGUSR2);
    while (usr2_count == 0) {
        errno = 0;
        int rv = sigsuspend(&wait_mask);
        if (rv != -1 || errno != EINTR) break;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    test_check(r, "sigsuspend_wakes", usr2_count == 1, "count %d", usr2_count);
    int status = 0;
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    test_check(r, "sigchld_posted", chld_count >= 1 && w == pid && WEXITSTATUS(status) == 7,
               "sigchld %d, status %#x", chld_count, status);

    // Default action: the child ends with the signal.
    signal(SIGCHLD, SIG_DFL);
    int hold[2];
    pipe(hold);
    pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        char c;
        close(hold[1]);
        read(hold[0], &c, 1);
        _exit(0);
    }
    close(hold[0]);
    kill(pid, SIGTERM);
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    close(hold[1]);
    test_check(r, "default_action_ends_child", w == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM,
               "status %#x", status);

    // An ignored signal does nothing.
    signal(SIGUSR1, SIG_IGN);
    kill(getpid(), SIGUSR1);
    test_check(r, "ignored_signal", usr1_count == 2);
    return test_done(r);
}
