// The VM system's side of processes: the default limits of the first process.
//
// Rules:
// - uvm_init_limits runs once, from process 0's start-up, before any fork; every later
//   process inherits (a copy of) process 0's limit record.
#include "vm/uvm.h"

#include "core/proc.h"
#include "core/resource.h"
#include "vm/uvm_page.h"

namespace {
constexpr int64_t default_data_size = 0x8000000;    // 128 MB
constexpr int64_t default_stack_size = 0x200000;    // 2 MB
}  // namespace

void uvm_init_limits(proc* p) {
    rlimit* rl = p->p_limit->pl_rlimit;
    rl[RLIMIT_STACK] = {default_stack_size, stack_size_cap};
    rl[RLIMIT_DATA] = {default_data_size, data_size_cap};
    rl[RLIMIT_RSS].rlim_cur = uvm_free_bytes();
}
