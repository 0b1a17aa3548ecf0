// The process life-cycle system calls for tests that do not link that life cycle (its own
// library, kernel_hosted_proc): the system-call table names them, and a test that reaches
// one through the table without the real library has gone wrong. Weak, so a test linking
// the real routines always gets those.
#include "core/kern_exit.h"
#include "core/kern_fork.h"
#include "core/kprintf.h"

[[gnu::weak]] int sys_exit(proc*, const sys_exit_args*, int32_t*) {
    panic("sys_exit: in a test without the process life cycle");
}
[[gnu::weak]] int sys_wait4(proc*, const sys_wait4_args*, int32_t*) {
    panic("sys_wait4: in a test without the process life cycle");
}
[[gnu::weak]] int sys_fork(proc*, const void*, int32_t*) {
    panic("sys_fork: in a test without the process life cycle");
}
[[gnu::weak]] int sys_vfork(proc*, const void*, int32_t*) {
    panic("sys_vfork: in a test without the process life cycle");
}
[[gnu::weak]] int sys_vfork_copy(proc*, const void*, int32_t*) {
    panic("sys_vfork_copy: in a test without the process life cycle");
}
[[gnu::weak]] int sys_clone(proc*, const sys_clone_args*, int32_t*) {
    panic("sys_clone: in a test without the process life cycle");
}
