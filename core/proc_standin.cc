// Weak stand-ins for what the process and scheduler code needs from subsystems that are not
// there yet; each real definition replaces its stand-in when it lands.
#include "core/proc_standin.h"

#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"


uint32_t standin_stack_pages;
standin_protect_call standin_last_protect;

[[gnu::weak]] int cold = 1;
[[gnu::weak]] uint32_t sched_load_average = 0;

[[gnu::weak]] void uvm_meter() {}
[[gnu::weak]] uint32_t vmspace_stack_pages(vmspace*) { return standin_stack_pages; }
[[gnu::weak]] int vmspace_protect(vmspace*, vaddr_t start, vsize_t size, int prot) {
    standin_last_protect = {start, size, prot, standin_last_protect.calls + 1};
    return 0;
}

[[gnu::weak]] pgrp* tty_foreground_group(tty*) { return nullptr; }
[[gnu::weak]] void tty_clear_foreground_group(tty*) {}

// Exit: until the exit path exists, a process cannot end.
[[gnu::weak]] void process_exit(proc* p, int status) {
    panic("process_exit: pid %d ended with status 0x%x before exit exists",
          static_cast<int>(p->p_pid), status);
}

// Tracing: until it exists, no process may look into another.
[[gnu::weak]] int process_check_io_permission(proc*, proc*) { return EPERM; }
