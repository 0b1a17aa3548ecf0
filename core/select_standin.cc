// Weak stand-ins for recording and waking selecting processes until the descriptor layer's
// select and poll land: a record keeps the process id, a wake-up forgets it.
#include "core/select.h"

#include "core/proc.h"

[[gnu::weak]] void select_record(proc* p, select_info* sip) { sip->sel_pid = p->p_pid; }
[[gnu::weak]] void select_wakeup(select_info* sip) {
    sip->sel_pid = 0;
    sip->sel_flags = 0;
}
[[gnu::weak]] int seltrue(dev_t, int events, proc*) { return events & (POLLIN | POLLOUT | POLLRDNORM); }
