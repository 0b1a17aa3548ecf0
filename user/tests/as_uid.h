// A check run as the ordinary test user, and its result; a byte one party sends the other
// through a pipe: for the programs that set that user against root.
#pragma once

#include <poll.h>
#include <sys/wait.h>

#include "as_user.h"

// Runs fn() in a child that is the test user; returns the child's exit status (fn's result,
// 0..255), or -1 when the child could not be made, was killed, or had not ended within
// `seconds` (it is then killed). Status 125: it could not become the user.
template <class Fn>
int run_as_user(Fn fn, int seconds = 60) {
    int status = wait_bounded(spawn_as(test_user, fn), seconds);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One byte from fd within `ms` milliseconds; -1 when none came (or the other end closed).
inline int read_byte(int fd, int ms = 5000) {
    pollfd pf{fd, POLLIN, 0};
    unsigned char c;
    if (poll(&pf, 1, ms) != 1 || read(fd, &c, 1) != 1) return -1;
    return c;
}
