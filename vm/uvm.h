// The VM system's start-up entry and its defaults for the first process.
#pragma once

#include <cstdint>

#include "core/types.h"

struct proc;

// Called once by main before any kernel memory is allocated.
void uvm_init();

// Gives process 0 the VM system's default data, stack and resident-set limits.
void uvm_init_limits(proc* p);

// ---- Processes and their address spaces.
constexpr uint32_t USER_AREA_SIZE = 8192;  // pcb, statistics and kernel stack: two pages
constexpr uint32_t max_sleep_time = 20;    // seconds asleep before a swap-out regardless

// Gives p2 an address space (p1's shared, or a copy) and wires its u-area, whose address
// is already in p2->p_addr; then cpu_fork prepares p2 to start in func(arg). May sleep.
void uvm_fork(proc* p1, proc* p2, bool shared, void* stack, uint32_t stacksize,
              void (*func)(void*), void* arg);
// Drops p's address space and frees its u-area. Called by the reaper.
void uvm_exit(proc* p);
// Wires a swapped-out process's u-area again and makes it eligible to run. May sleep.
void uvm_swapin(proc* p);
// Unwires a process's u-area and lets its user pages be reclaimed.
void uvm_swapout(proc* p);
// The page daemon's pass: swaps out long sleepers, and one more process when memory is low.
void uvm_swapout_threads();
// The process the swap-in loop brings back next, or null: runnable, not in memory, the
// highest swap time + sleep time - 8 × (nice - 20); the first of equals.
proc* uvm_swapin_choice();
// Process 0's loop after start-up: swaps in the runnable process that waited longest.
[[noreturn]] void uvm_scheduler();

// ---- Access checks, wiring user buffers, and the core-dump walk.
struct vnode;
struct cred;
constexpr int UVM_READ_ACCESS = 0x100000;  // the buffer read flag: check for reading
extern int readbuffers;                    // 0: buffer-cache data is not the VM system's

// Whether [addr, addr + len) is mapped readable (rw UVM_READ_ACCESS) or writable in the
// kernel map; never for the buffer cache's area while buffers are not read through the VM.
bool uvm_kernacc(vaddr_t addr, vsize_t len, int rw);
// The same for the running process's map.
bool uvm_useracc(vaddr_t addr, vsize_t len, int rw);
// Wires the user pages of [addr, addr + len) of p (raw I/O); `access` is VM_PROT_READ or
// VM_PROT_WRITE. 0 or the fault's error. May sleep.
[[nodiscard]] int uvm_vslock(proc* p, vaddr_t addr, vsize_t len, int access);
void uvm_vsunlock(proc* p, vaddr_t addr, vsize_t len);

// One segment of a process's memory for a core file.
enum : int { UVM_COREDUMP_STACK = 0x1, UVM_COREDUMP_NODUMP = 0x2 };
struct uvm_coredump_state {
    void* cookie;
    vaddr_t start, end;
    uint32_t protection;
    int flags;                             // UVM_COREDUMP_*
};
using uvm_coredump_fn = int (*)(proc* p, vnode* vp, cred* cr, uvm_coredump_state* state);
// Calls func for every user segment of p's map in order; 0 or the first error func returns.
[[nodiscard]] int uvm_coredump_walkmap(proc* p, vnode* vp, cred* cr, uvm_coredump_fn func,
                                       void* cookie);

// Bodies of the "pagedaemon" and "aiodoned" kernel threads.
[[noreturn]] void uvm_pagedaemon(void* arg);
[[noreturn]] void uvm_aiodone_daemon(void* arg);
