// Address-space operations for hosted test programs that do not link the VM system: no stack
// pages are in use and protection changes succeed without effect. (Programs that link the VM
// system get the real ones, which are then already defined when this library is searched.)
#include "tests/host/support/hosted.h"

#include "vm/uvm.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_mmap.h"

[[gnu::weak]] uint32_t vmspace_stack_pages(vmspace*) { return 0; }
[[gnu::weak]] int vmspace_protect(vmspace*, vaddr_t, vsize_t, int) { return 0; }

// What program execution uses of the VM system, for programs that do not link it: no
// address space can be built, so an exec that gets this far fails its first command.
[[gnu::weak]] vm_map* exec_map;
[[gnu::weak]] void uvmspace_exec(proc*, vaddr_t, vaddr_t) {}
[[gnu::weak]] int uvm_map(vm_map*, vaddr_t*, vsize_t, uvm_object*, int64_t, vsize_t, uint32_t) {
    return ENOMEM;
}
[[gnu::weak]] int uvm_map_protect(vm_map*, vaddr_t, vaddr_t, uint32_t, bool) { return 0; }
[[gnu::weak]] void uvm_deallocate(vm_map*, vaddr_t, vsize_t) {}
[[gnu::weak]] vaddr_t uvm_km_valloc_wait(vm_map*, vsize_t size) {
    return reinterpret_cast<vaddr_t>(new uint8_t[size]());
}
[[gnu::weak]] void uvm_km_free_wakeup(vm_map*, vaddr_t addr, vsize_t) {
    delete[] reinterpret_cast<uint8_t*>(addr);
}

// The memory-mapping calls, for programs that do not link the VM system.
[[gnu::weak]] int sys_mmap(proc*, const sys_mmap_args*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_munmap(proc*, const sys_munmap_args*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_mprotect(proc*, const sys_mprotect_args*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_minherit(proc*, const sys_minherit_args*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_madvise(proc*, const sys_madvise_args*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_msync(proc*, const sys_msync_args*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_mincore(proc*, const sys_mincore_args*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_mlock(proc*, const sys_mlock_args*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_munlock(proc*, const sys_mlock_args*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_mlockall(proc*, const sys_mlockall_args*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_munlockall(proc*, const void*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_brk(proc*, const sys_brk_args*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_sbrk(proc*, const void*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_unimplemented_70(proc*, const void*, int32_t*) { return ENOSYS; }
[[gnu::weak]] int sys_einval_72(proc*, const void*, int32_t*) { return EINVAL; }

// The core-dump walk, for programs that do not link the VM system: no segments.
[[gnu::weak]] int uvm_coredump_walkmap(proc*, vnode*, cred*,
                                       int (*)(proc*, vnode*, cred*, uvm_coredump_state*),
                                       void*) {
    return 0;
}
