/*
 * Declares the wait calls and takes their status word apart: the low seven bits tell exit, stop or
 * signal, and the next byte holds the exit code or stop signal.
 */
#pragma once

#include "sys/types.h"

enum : int { WNOHANG = 0x1, WUNTRACED = 0x2 };
constexpr int WCOREFLAG = 0x80;
constexpr bool WIFEXITED(int s) { return (s & 0x7f) == 0; }
constexpr int WEXITSTATUS(int s) { return (s >> 8) & 0xff; }
constexpr bool WIFSTOPPED(int s) { return (s & 0xff) == 0x7f; }
constexpr int WSTOPSIG(int s) { return (s >> 8) & 0xff; }
/* Status 0x8b gives signal 11, with the core bit 0x80 set. */
constexpr bool WIFSIGNALED(int s) { return (s & 0x7f) != 0x7f && (s & 0x7f) != 0; }
constexpr int WTERMSIG(int s) { return s & 0x7f; }
constexpr bool WCOREDUMP(int s) { return (s & WCOREFLAG) != 0; }

struct rusage;
ULIB_BEGIN
pid_t wait(int* status);
pid_t waitpid(pid_t pid, int* status, int options);
pid_t wait4(pid_t pid, int* status, int options, struct rusage* ru);
ULIB_END
