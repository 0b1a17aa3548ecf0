// fork and wait: every child's exit status comes back exactly once, the child's memory is a
// copy (its writes do not reach the parent), WNOHANG does not wait for a live child, and a
// parent without children gets ECHILD.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"

namespace {
int shared_looking = 1;                    // the child changes its own copy
char big[64 * 1024];
}

int main(int, char**, char**) {
    test_report r{"fork", 0};

    constexpr int n = 20;
    pid_t pids[n];
    for (int i = 0; i < n; ++i) {
        pids[i] = fork();
        if (pids[i] == 0) _exit(i + 1);
    }
    bool seen[n] = {};
    int good = 0;
    for (int k = 0; k < n; ++k) {
        int status;
        pid_t w = wait(&status);
        for (int i = 0; i < n; ++i)
            if (w == pids[i] && !seen[i] && WIFEXITED(status) && WEXITSTATUS(status) == i + 1) {
                seen[i] = true;
                ++good;
            }
    }
    test_check(r, "every_status_once", good == n, "%d of %d children reported", good, n);
    errno = 0;
    test_check(r, "no_children_is_echild", wait(nullptr) == -1 && errno == ECHILD);

    memset(big, 'p', sizeof(big));
    int sync_pipe[2];
    pipe(sync_pipe);
    pid_t pid = fork();
    if (pid == 0) {
        shared_looking = 2;
        memset(big, 'c', sizeof(big));
        char c;
        close(sync_pipe[1]);
        read(sync_pipe[0], &c, 1);         // until the parent has looked
        _exit(big[100] == 'c' && shared_looking == 2 ? 0 : 1);
    }
    close(sync_pipe[0]);
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    test_check(r, "wnohang_does_not_wait", w == 0, "waitpid returned %d", w);
    test_check(r, "child_memory_is_a_copy",
               shared_looking == 1 && big[100] == 'p' && big[sizeof(big) - 1] == 'p');
    close(sync_pipe[1]);
    w = waitpid(pid, &status, 0);
    test_check(r, "child_saw_its_own_writes", w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
               "status %#x", status);
    return test_done(r);
}
