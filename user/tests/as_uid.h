// Turning a child of a root test program into an ordinary user, so that the test can set one
// user against root or another user.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "user/lib/ulib.h"

// Makes the calling process user `uid` with group `uid` and no other group, for good (real,
// effective and saved ids); true when it took.
inline bool become_user(uid_t uid) {
    gid_t groups[1] = {uid};
    return ulib_syscall(SYS_setgroups, 1, groups) == 0 && ulib_syscall(SYS_setgid, uid) == 0 &&
           ulib_syscall(SYS_setuid, uid) == 0 && getuid() == uid && geteuid() == uid && getgid() == uid;
}

// Runs fn() in a child that is user `uid`; its result (0..255) is the child's exit status.
// Returns that status, or -1 when the child could not be made or did not exit normally
// (126 when it could not become the user).
template <class Fn>
int run_as_user(uid_t uid, Fn fn) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(become_user(uid) ? fn() : 126);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
