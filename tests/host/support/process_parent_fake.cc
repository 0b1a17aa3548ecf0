// A process's new parent, for tests that do not link the exit path (its own library,
// kernel_hosted_proc): tracing moves a traced process under its tracer and back. Weak, so
// the real one wins where the exit path is linked.
#include "core/kern_exit.h"
#include "core/proc.h"

[[gnu::weak]] void proc_set_parent(proc* child, proc* parent) {
    if (child->p_pptr == parent) return;
    if (child->p_pptr != nullptr) decltype(parent->p_children)::remove(child);
    parent->p_children.insert_head(child);
    child->p_pptr = parent;
}
