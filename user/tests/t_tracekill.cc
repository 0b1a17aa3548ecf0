// Tracing and SIGKILL, from an ordinary user:
// - a process whose parent is already init asks to be traced: refused with 1 (init never
//   traces), and the process still ends on SIGKILL after a signal of its own;
// - a process traced by its parent, stopped for it by a signal and never continued, ends on
//   SIGKILL: the tracer's wait sees it killed.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "as_user.h"
#include "report.h"
#include "user/lib/ulib.h"

namespace {

constexpr int pt_trace_me = 0;

void on_usr1(int) {}

void nap() {
    const timespec step{0, 50 * 1000 * 1000};
    nanosleep(&step, nullptr);
}

struct orphan_report { int pid, result, error; };

// The orphan: waits to be init's, asks to be traced, tells what it got, sends itself a
// signal and sleeps (bounded) for the SIGKILL.
[[noreturn]] void orphan(int fd) {
    for (int i = 0; i < 200 && getppid() != 1; ++i) nap();
    signal(SIGUSR1, on_usr1);
    errno = 0;
    orphan_report rep{getpid(), ulib_syscall(SYS_ptrace, pt_trace_me, 0, nullptr, 0), 0};
    rep.error = errno;
    kill(getpid(), SIGUSR1);
    (void)write(fd, &rep, sizeof rep);
    for (int i = 0; i < 1200; ++i) nap();
    _exit(0);
}

void child_of_init(test_report& r) {
    int fds[2];
    if (pipe(fds) != 0) {
        test_check(r, "pipe", false, "pipe");
        return;
    }
    // The user's middle process starts the orphan and ends, so that init becomes its parent.
    pid_t middle = spawn_as(test_user, [&] {
        if (fork() == 0) orphan(fds[1]);
        return 0;
    });
    int status = wait_bounded(middle, 20);
    close(fds[1]);
    // A stopped orphan never writes: its report is waited for with a bound.
    orphan_report rep{-1, 0, 0};
    pollfd pf{fds[0], POLLIN, 0};
    bool got = status != -1 && poll(&pf, 1, 20000) == 1 &&
               read(fds[0], &rep, sizeof rep) == static_cast<ssize_t>(sizeof rep) && rep.pid > 1;
    close(fds[0]);
    test_check(r, "pt_trace_me_with_init_as_parent_gets_eperm", got && rep.result == -1 && rep.error == EPERM,
               got ? "result %d, error %d" : "no report: the orphan stopped (result %d, error %d)", rep.result,
               rep.error);
    if (!got) return;
    bool gone = false;
    if (kill(rep.pid, SIGKILL) == 0)
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = kill(rep.pid, 0) == -1 && errno == ESRCH;
            if (!gone) nap();
        }
    test_check(r, "a_child_of_init_ends_on_sigkill", gone, "pid %d still there", rep.pid);
}

// As the user: the tracer's checks, 0 when its stopped child ended on SIGKILL.
int stopped_for_its_tracer() {
    pid_t c = fork();
    if (c == 0) {
        signal(SIGUSR1, on_usr1);
        if (ulib_syscall(SYS_ptrace, pt_trace_me, 0, nullptr, 0) != 0) _exit(3);
        kill(getpid(), SIGUSR1);
        for (int i = 0; i < 1200; ++i) nap();
        _exit(4);
    }
    if (c < 0) return 2;
    int status = 0;
    if (waitpid(c, &status, WUNTRACED) != c || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGUSR1) return 5;
    // Never continued: only SIGKILL.
    if (kill(c, SIGKILL) != 0) return 6;
    for (int i = 0; i < 200; ++i) {
        pid_t w = waitpid(c, &status, WNOHANG);
        if (w == c) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 7;
        nap();
    }
    return 8;
}

void traced_and_stopped(test_report& r) {
    int status = wait_bounded(spawn_as(test_user, [] { return stopped_for_its_tracer(); }), 30);
    char why[48];
    test_check(r, "a_traced_process_stopped_for_its_tracer_ends_on_sigkill",
               status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s",
               status_words(status, why, sizeof why));
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"tracekill", 0};
    child_of_init(r);
    traced_and_stopped(r);
    return test_done(r);
}
