// What tests without the process life-cycle library (kernel_hosted_proc) need of it: a
// process's new parent (tracing moves a traced process under its tracer and back) and
// kernel threads, which cannot be made without it. Weak, so the real ones win where the
// library is linked.
#include <cstdarg>

#include "core/kern_exit.h"
#include "core/kern_kthread.h"
#include "core/kprintf.h"
#include "core/proc.h"

[[gnu::weak]] void proc_set_parent(proc* child, proc* parent) {
    if (child->p_pptr == parent) return;
    if (child->p_pptr != nullptr) decltype(parent->p_children)::remove(child);
    parent->p_children.insert_head(child);
    child->p_pptr = parent;
}

[[gnu::weak]] int kthread_create_named(void (*)(void*), void*, proc** out, const char*, ...) {
    if (out != nullptr) *out = nullptr;
    return 35;
}

[[gnu::weak]] void kthread_exit(int) { panic("kthread_exit: no kernel threads in this test"); }

// Without kernel threads, deferred creation never happens: what asked for a thread runs
// without it (the SCSI channels complete in their callers).
[[gnu::weak]] void kthread_create_deferred(void (*)(void*), void*) {}
