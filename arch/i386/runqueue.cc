// The 32 run queues and their bitmask.
//
// Rules:
// - Called at the clock level. A queue is a ring through p_forw / p_back whose head is the
//   queue record itself: its two words stand where a process's first two fields are, so an
//   empty queue points to itself both ways.
// - runqueue_remove finds the queue from p_priority, which must not change while queued.
#include "arch/i386/vm_machdep.h"

#include "arch/i386/intr.h"
#include "arch/i386/pcb.h"
#include "arch/i386/trap_md.h"
#include "core/proc.h"

extern "C" {
run_queue run_queues[NQS];
volatile uint32_t run_queue_mask;
volatile int resched_wanted;
volatile int ast_pending;                  // look at reschedules and signals before user mode
pcb* current_pcb;                          // the pcb of the process on the processor
}

namespace {
inline proc* head_of(int q) { return reinterpret_cast<proc*>(&run_queues[q]); }
}

void runqueue_init() {
    for (int q = 0; q < NQS; ++q) run_queues[q].ph_link = run_queues[q].ph_rlink = head_of(q);
    run_queue_mask = 0;
}

void runqueue_insert(proc* p) {
    spl_assert(IPL_CLOCK);
    int q = p->p_priority >> 2;
    proc* h = head_of(q);
    run_queue_mask = run_queue_mask | (1u << q);
    p->p_forw = h;
    p->p_back = h->p_back;
    h->p_back->p_forw = p;
    h->p_back = p;
}

void runqueue_remove(proc* p) {
    spl_assert(IPL_CLOCK);
    int q = p->p_priority >> 2;
    p->p_back->p_forw = p->p_forw;
    p->p_forw->p_back = p->p_back;
    p->p_back = nullptr;
    if (run_queues[q].ph_link == head_of(q)) run_queue_mask = run_queue_mask & ~(1u << q);
}

bool runqueue_check() {
    for (int q = 0; q < NQS; ++q) {
        proc* h = head_of(q);
        bool nonempty = h->p_forw != h;
        if (nonempty != bool(run_queue_mask & (1u << q))) return false;
        int n = 0;
        for (proc* p = h->p_forw; p != h; p = p->p_forw) {
            if (p->p_forw->p_back != p || p->p_back->p_forw != p) return false;
            if ((p->p_priority >> 2) != q || ++n > 100000) return false;
        }
    }
    return true;
}
