// The VM system's start-up entry and its defaults for the first process.
#pragma once

#include <cstdint>

#include "core/types.h"

struct proc;

// Called once by main before any kernel memory is allocated.
void uvm_init();

// Gives process 0 the VM system's default data, stack and resident-set limits.
void uvm_init_limits(proc* p);

// Process address-space glue used by raw transfers and the memory devices. May sleep.
// 0 or an error; `access` is VM_PROT_READ or VM_PROT_WRITE.
int uvm_vslock(proc* p, vaddr_t addr, vsize_t len, int access);
void uvm_vsunlock(proc* p, vaddr_t addr, vsize_t len);
// Whether [addr, addr + len) of kernel memory may be read (B_READ) or written.
bool uvm_kernacc(vaddr_t addr, vsize_t len, int rw);
// Brings a swapped-out process's u-area back in.
void uvm_swapin(proc* p);

// The core-dump walk: one call per user map segment, in map order.
struct vnode;
struct cred;
enum : int { UVM_COREDUMP_STACK = 0x1, UVM_COREDUMP_NODUMP = 0x2 };
struct uvm_coredump_state {
    void* cookie;                          // the writer's state
    vaddr_t start, end;
    uint32_t prot;
    int flags;                             // UVM_COREDUMP_*
};
// 0 or the first error of func.
int uvm_coredump_walkmap(proc* p, vnode* vp, cred* cr,
                         int (*func)(proc*, vnode*, cred*, uvm_coredump_state*), void* cookie);
