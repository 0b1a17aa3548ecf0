// Test children that run as an ordinary user, and waiting for a child with a bound: what the
// boot-test programs use to show that a call any user may make returns its error and leaves
// the system going.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "user/lib/ulib.h"

constexpr uid_t test_user = 1000;

// Gives up root for good: the group list, the real, effective and saved ids all become uid
// (its group id is the same number). true when every id changed.
inline bool become_user(uid_t uid) {
    gid_t groups[1] = {uid};
    return ulib_syscall(SYS_setgroups, 1, groups) == 0 && ulib_syscall(SYS_setgid, uid) == 0 &&
           ulib_syscall(SYS_setuid, uid) == 0 && getuid() == uid && geteuid() == uid &&
           getgid() == uid && getegid() == uid;
}

// Exit status of a child that could not give up root.
constexpr int not_user_status = 125;

// Forks a child that becomes uid and exits with body()'s result; its pid (-1 when the fork
// failed).
template <class F> pid_t spawn_as(uid_t uid, F body) {
    pid_t pid = fork();
    if (pid == 0) _exit(become_user(uid) ? body() : not_user_status);
    return pid;
}

// Waits at most `seconds` for pid to end: its wait status, or -1 when it had not ended (it is
// then killed and reaped, so that a failed check leaves nothing behind).
inline int wait_bounded(pid_t pid, int seconds) {
    if (pid <= 0) return -1;
    const timespec step{0, 50 * 1000 * 1000};
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return -1;
        nanosleep(&step, nullptr);
    }
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    return -1;
}

// A wait status in words for a failure message.
inline const char* status_words(int status, char* buf, size_t size) {
    if (status == -1)
        snprintf(buf, size, "still running at the time limit");
    else if (WIFEXITED(status))
        snprintf(buf, size, "exit %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(buf, size, "signal %d%s", WTERMSIG(status), WCOREDUMP(status) ? " (core)" : "");
    else
        snprintf(buf, size, "status %#x", status);
    return buf;
}
