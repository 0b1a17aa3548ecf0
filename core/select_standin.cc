// Weak stand-ins for the select records until select and poll exist: recording keeps the
// process id and the collision mark; waking forgets them (nobody sleeps in select yet).
#include "core/proc.h"
#include "core/select.h"

[[gnu::weak]] void select_record(proc* selector, select_info* sip) {
    if (sip->sel_pid != 0 && sip->sel_pid != selector->p_pid)
        sip->sel_flags |= SI_COLL;
    else
        sip->sel_pid = selector->p_pid;
}

[[gnu::weak]] void select_wakeup(select_info* sip) {
    sip->sel_pid = 0;
    sip->sel_flags = 0;
}
