// Soft interrupts: functions run later at a soft level, once the priority drops below it.
//
// Rules:
// - Queues change only at the high level, so hardware handlers may schedule at any time.
// - A scheduled handler runs once however often it was scheduled before it ran; handlers of
//   one queue run in the order scheduled, never concurrently with each other.
#pragma once

#include <cstdint>

#include "arch/i386/intr.h"
#include "core/lib/queue.h"

struct softintr_queue;

struct softintr_handler {
    list_link<softintr_handler> sh_list;   // on its queue; next also links the free records
    softintr_queue* sh_queue;
    void (*sh_fun)(void*);
    void* sh_arg;
    int sh_pending;                        // 1 while on the queue
};

struct softintr_queue {
    tailq_head<softintr_handler, &softintr_handler::sh_list> sq_list;
    int sq_bit;                            // pending_interrupts bit: 31, 30 or 29
};

enum : int { SOFTINTR_CLOCK = 0, SOFTINTR_NET = 1, SOFTINTR_SERIAL = 2, SOFTINTR_QUEUES = 3 };

extern softintr_queue softintr_queues[SOFTINTR_QUEUES];
extern uint32_t softintr_vm_count;         // soft interrupts run

void softintr_init();
// Level 8, 7 or 4 (any other panics). Null when no record is left.
softintr_handler* softintr_establish(int level, void (*fun)(void*), void* arg);
void softintr_disestablish(softintr_handler* sh);
// Only from the soft-interrupt entries, at the queue's level.
void softintr_dispatch(int q);

// Any level. Runs sh as soon as the priority no longer blocks its queue's source.
inline void softintr_schedule(softintr_handler* sh) {
    uint32_t s = spl_raise(IPL_HIGH);
    if (!sh->sh_pending) {
        softintr_queue* q = sh->sh_queue;
        q->sq_list.insert_tail(sh);
        sh->sh_pending = 1;
        intr_set_pending(q->sq_bit);
    }
    spl_restore(s);
}

// The soft-interrupt entries of the pending-source tables (bits 29, 30, 31): each runs its
// queue at its level and comes back with cpl as it found it.
extern "C" void softintr_run_serial();
extern "C" void softintr_run_net();
extern "C" void softintr_run_clock();

// The older network soft-interrupt word: bit 28 ARP, bit 2 IP.
extern volatile uint32_t netisr;
void arpintr();
void ipintr();
