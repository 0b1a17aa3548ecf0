// The machine side of processes: run queues, the context switch and its idle loop, and the
// hooks the kernel core calls when a process is created, swapped out, dies or is reaped.
//
// Rules:
// - Run queues change only at the clock level; context_switch picks the next process with
//   interrupts disabled and idles with them enabled.
// - A process of priority p (0-127) is on queue p / 4; bit q of run_queue_mask is set exactly
//   when queue q is not empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"

struct proc;
struct pcb;

constexpr int NQS = 32;
struct run_queue {                         // ring through p_forw / p_back; empty: points to itself
    proc* ph_link;                         // first
    proc* ph_rlink;                        // last
};
extern "C" {
extern run_queue run_queues[NQS];
extern volatile uint32_t run_queue_mask;
extern volatile int resched_wanted;
extern int idle_zero_enable;               // boot-time switch: zero free pages while idle
extern volatile uint32_t idle_halts;       // halts executed by the idle loop

void runqueue_insert(proc* p);
void runqueue_remove(proc* p);
// Switches to the best runnable process; returns (the process now running) when `old` runs
// again. Called at the clock level with old already queued or asleep (or null).
proc* context_switch(proc* old);
[[noreturn]] void switch_exit(proc* p);
void save_context(pcb* pcb);
// The first code a forked process runs: calls esi(ebx), then returns to user mode through
// the process's trap frame.
void fork_trampoline();
// Called by fork_trampoline first: the new process's run time starts now.
void fork_child_start();
// Called by the idle loop with interrupts enabled.
void idle_zero_pages();
}

void runqueue_init();
// Whether the run queues agree with run_queue_mask and their links: a checker for tests.
bool runqueue_check();

void cpu_fork(proc* p1, proc* p2, void* stack, uint32_t stacksize, void (*func)(void*), void* arg);
void cpu_swapout(proc* p);
[[noreturn]] void cpu_exit(proc* p);
void cpu_wait(proc* p);

// Kernel mappings: moves whole pages' mappings (size a multiple of 4096, else a panic).
void pagemove(char* from, char* to, size_t size);
// The physical address behind a kernel virtual address; panics on an unmapped one.
uint32_t kvtop(char* addr);

// Raw transfers: maps the user pages of bp->b_data (len bytes of the current process) into
// kernel space and points b_data there; vunmapbuf removes that mapping. The caller restores
// b_data afterwards.
struct buf;
void vmapbuf(buf* bp, vsize_t len);
void vunmapbuf(buf* bp, vsize_t len);
