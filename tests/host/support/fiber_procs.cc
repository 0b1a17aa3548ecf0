// Process records of the fake scheduler's fibers, and curproc switching.
//
// Kept apart from fibers.cc because the process headers cannot follow the host headers that
// every other support file includes first.
#include "core/proc.h"

namespace hosted_fiber_procs {
namespace {
constexpr int max_procs = 64;
proc records[max_procs];
}

// Record `slot` (0 the test's own context, n + 1 fiber n), cleared, with this pid.
proc* record(int slot, pid_t pid) {
    if (slot < 0 || slot >= max_procs) return nullptr;
    proc* p = &records[slot];
    __builtin_memset(static_cast<void*>(p), 0, sizeof *p);
    p->p_pid = pid;
    return p;
}

void set_current(proc* p) { curproc = p; }
proc* current() { return curproc; }
}  // namespace hosted_fiber_procs
