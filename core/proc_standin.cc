// Weak stand-ins for what the process and scheduler code needs from subsystems that are not
// there yet; each real definition replaces its stand-in when it lands.
#include "core/proc_standin.h"

#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/proc.h"


void (*proc_signal_standin_hook)(proc* p, int sig);
uint32_t standin_stack_pages;
standin_protect_call standin_last_protect;

[[gnu::weak]] uint32_t sched_load_average = 0;

[[gnu::weak]] void uvm_meter() {}
[[gnu::weak]] uint32_t vmspace_stack_pages(vmspace*) { return standin_stack_pages; }
[[gnu::weak]] int vmspace_protect(vmspace*, vaddr_t start, vsize_t size, int prot) {
    standin_last_protect = {start, size, prot, standin_last_protect.calls + 1};
    return 0;
}

[[gnu::weak]] void process_exit_queue(proc*) {}

[[gnu::weak]] pgrp* tty_foreground_group(tty*) { return nullptr; }
[[gnu::weak]] void tty_clear_foreground_group(tty*) {}

// Signals: post into the pending set and wake an interruptible sleeper; hand out the lowest
// pending unblocked signal.
[[gnu::weak]] void proc_signal(proc* p, int sig, int) {
    sigset_add(p->p_siglist, sig);
    p->p_sigcheck = 1;
    if (p->p_stat == SSLEEP && (p->p_flag & P_SINTR) && !sigset_has(p->p_sigmask, sig))
        setrunnable(p);
    if (proc_signal_standin_hook != nullptr) proc_signal_standin_hook(p, sig);
}

[[gnu::weak]] void sig_post(int) {}

[[gnu::weak]] int issignal(proc* p) {
    for (int sig = 1; sig <= NSIG; ++sig) {
        if (sigset_has(p->p_siglist, sig) && !sigset_has(p->p_sigmask, sig)) {
            sigset_del(p->p_siglist, sig);
            return sig;
        }
    }
    p->p_sigcheck = 0;
    return 0;
}
