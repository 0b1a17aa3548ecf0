// The reboot system call.
#pragma once

#include <cstddef>
#include <cstdint>

struct proc;

constexpr int RB_STRING = 0x400;           // the call passes a boot string
constexpr size_t reboot_string_max = 128;  // with its terminating zero

struct sys_reboot_args { int32_t opt; uint32_t bootstr; };   // options, user address
static_assert(sizeof(sys_reboot_args) == 8);
// Superuser only (1 otherwise); never returns when permitted.
int sys_reboot(proc* p, const sys_reboot_args* uap, int32_t* retval);
