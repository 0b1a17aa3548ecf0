// What the trap dispatcher needs from the process and VM layers.
//
// These are the process-dependent steps of trap handling (the process's saved frame, the
// return to user mode, ASTs, the address-space side of a page fault), in trap_proc.cc.
#pragma once

#include <cstdint>

#include "vm/uvm_param.h"                 // VM_PROT_*

struct proc;
struct trap_frame;

extern proc* curproc;                      // the running process, or null during start-up

constexpr int TRAP_NO_SPACE = -1;          // the process has no address space: fatal
struct trap_fault_result {
    int error;                             // 0 resolved, TRAP_NO_SPACE, or the handler's error
    void* map;                             // the map the fault was looked up in
};
// Resolves a page fault at va for p: chooses the map (the kernel map for kernel-mode faults
// at kernel addresses), grows the stack when the address lies below it, calls uvm_fault.
// TRAP_NO_SPACE when p is null (start-up) or has no address space. May sleep.
trap_fault_result trap_vm_fault(proc* p, uint32_t va, int access, bool user);
// Records the frame of an entry from user mode as the process's current frame.
void trap_user_entry(proc* p, trap_frame* f);
// Return to user mode: deliver pending signals, reset the priority to the user priority.
void trap_userret(proc* p);
// The AST: profiling tick owed, reschedule wanted.
void trap_ast(proc* p);
// "UVM: pid %d (%s), uid %d killed: out of swap".
void trap_report_out_of_swap(proc* p);

// The floating-point emulator: 0, or the signal to post.
int math_emulate(trap_frame* f);

// The call-gate system-call entry and its second instruction (for kernel trace traps).
extern "C" [[gnu::weak]] char syscall_lcall_entry[];
extern "C" [[gnu::weak]] char syscall_lcall_entry_next[];
extern "C" [[gnu::weak]] char syscall_int80_entry[];

// Set while a reschedule or a signal check must run before returning to user mode.
extern "C" volatile int ast_pending;
