// System-call entry: the software-interrupt and call-gate entries save a trap frame and call
// the process's system-call handler, which looks the call up in its emulation's table.
//
// Rules:
// - Runs in the calling process's context at level 0 with interrupts enabled.
// - The frame's error-code word holds the length of the entering instruction (2 for int
//   0x80, 7 for the far call), so that a restarted call backs eip up onto it.
#pragma once

#include <cstdint>

struct proc;
struct trap_frame;

constexpr uint32_t PSL_C = 0x1;            // carry flag: the call failed
constexpr uint32_t SYSCALL_INDIRECT = 0;   // the number is the first argument word
constexpr uint32_t SYSCALL_INDIRECT64 = 198;   // ... the low word of the first 64-bit argument

// Installs syscall_plain as p's handler (the emulation's set-up hook).
void syscall_set_handler(proc* p);
// The handler: number from eax, arguments from the user stack, result into the frame.
void syscall_plain(trap_frame* f);
// The first return to user mode of a new process: 0 in eax, carry clear. `arg` is the
// process (the fork trampoline's argument).
void child_return(void* arg);

extern "C" {
// Called by the entries with the saved frame: records it and calls the process's handler.
void syscall_dispatch(trap_frame* f);
}
