// The memory-mapping system calls and break: mmap, munmap, mprotect, minherit, madvise,
// msync, mincore, mlock, munlock, mlockall, munlockall, brk, and the placeholders of their
// numbers that are not provided.
//
// Rules:
// - Handlers run in the calling process's context and may sleep for the map lock, in the
//   pagers and while wiring.
// - munmap holds the write lock from its check to the removal, so that nothing sharing the
//   address space changes the range between them.
#pragma once

#include <cstdint>

#include "core/types.h"

struct proc;
struct vm_map;
struct vnode;

// mmap flags, msync flags and madvise values.
enum : uint32_t {
    MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_COPY = 0x4, MAP_FIXED = 0x10, MAP_ANON = 0x1000,
};
enum : uint32_t { MS_ASYNC = 0x1, MS_INVALIDATE = 0x2, MS_SYNC = 0x4 };
enum : int32_t {
    MADV_NORMAL = 0, MADV_RANDOM = 1, MADV_SEQUENTIAL = 2, MADV_WILLNEED = 3,
    MADV_DONTNEED = 4, MADV_FREE = 6,
};

struct sys_mmap_args {                     // 32 bytes as the caller pushes them
    uint32_t addr;
    uint32_t len;
    int32_t prot;
    int32_t flags;
    int32_t fd;
    int32_t pad;
    int64_t pos;
};
struct sys_munmap_args { uint32_t addr; uint32_t len; };
struct sys_mprotect_args { uint32_t addr; uint32_t len; int32_t prot; };
struct sys_minherit_args { uint32_t addr; uint32_t len; int32_t inherit; };
struct sys_madvise_args { uint32_t addr; uint32_t len; int32_t behav; };
struct sys_msync_args { uint32_t addr; uint32_t len; int32_t flags; };
struct sys_mincore_args { uint32_t addr; uint32_t len; uint32_t vec; };
struct sys_mlock_args { uint32_t addr; uint32_t len; };
struct sys_mlockall_args { int32_t flags; };
struct sys_brk_args { uint32_t nsize; };

int sys_mmap(proc* p, const sys_mmap_args* uap, int32_t* retval);
int sys_munmap(proc* p, const sys_munmap_args* uap, int32_t* retval);
int sys_mprotect(proc* p, const sys_mprotect_args* uap, int32_t* retval);
int sys_minherit(proc* p, const sys_minherit_args* uap, int32_t* retval);
int sys_madvise(proc* p, const sys_madvise_args* uap, int32_t* retval);
int sys_msync(proc* p, const sys_msync_args* uap, int32_t* retval);
int sys_mincore(proc* p, const sys_mincore_args* uap, int32_t* retval);
int sys_mlock(proc* p, const sys_mlock_args* uap, int32_t* retval);
int sys_munlock(proc* p, const sys_mlock_args* uap, int32_t* retval);
int sys_mlockall(proc* p, const sys_mlockall_args* uap, int32_t* retval);
int sys_munlockall(proc* p, const void* args, int32_t* retval);
int sys_brk(proc* p, const sys_brk_args* uap, int32_t* retval);
// Numbers kept for calls that are not provided: sbrk and 70 answer 78, 72 answers 22.
int sys_sbrk(proc* p, const void* args, int32_t* retval);
int sys_unimplemented_70(proc* p, const void* args, int32_t* retval);
int sys_einval_72(proc* p, const void* args, int32_t* retval);

// Maps `size` bytes at *addr (fixed, or at or above it) of the vnode at `foff`, or anonymous
// memory without one. 0 or an error; `locklimit` 0 for none.
[[nodiscard]] int uvm_mmap(vm_map* map, vaddr_t* addr, vsize_t size, uint32_t prot,
                           uint32_t maxprot, uint32_t flags, vnode* vp, int64_t foff,
                           uint64_t locklimit);
// Whether a character vnode is the zero device (memory-device minor 12).
bool uvm_mmap_is_zero_device(const vnode* vp);
// Whether sp may become part of p's stack; grows the stack's page count when it may.
bool uvm_grow(proc* p, vaddr_t sp);
