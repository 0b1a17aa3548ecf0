// The library's internal interface: the system-call stubs and the start-up hooks.
#pragma once

#include "sys/syscall_numbers.h"
#include "sys/types.h"

ULIB_BEGIN
int ulib_syscall(int number, ...);
long long ulib_syscall_q(int number, ...);
// The C start-up: called by _start with the address of argc.
[[noreturn]] void ulib_start(uint32_t* sp);
// Flushes every open stream (exit and abort).
void ulib_stdio_flush_all();
ULIB_END
