// Self-tests of the context switch on the real machine: kernel threads
// that take turns through sleep and wakeup, the idle loop halting while nothing can run,
// a sleep's timeout through the clock, and moving kernel mappings.
#include "tests/kernel/ktest_proc.h"

#include "arch/i386/clock.h"
#include "arch/i386/cpu.h"
#include "arch/i386/cpufunc.h"
#include "arch/i386/gdt.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pcb.h"
#include "arch/i386/pmap.h"
#include "arch/i386/vm_machdep.h"
#include "core/callout.h"
#include "core/kern_clock.h"
#include "core/kern_kthread.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "tests/kernel/ktest.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

namespace {
int forever;
}  // namespace

void ktest_proc_setup() {
    static bool done;
    if (done) return;
    done = true;
    ktest_clock_start();
}

proc* ktest_thread_create(void (*fn)(void*), void* arg) {
    proc* p;
    if (kthread_create_named(fn, arg, &p, "ktest") != 0) panic("ktest_thread_create: no process");
    return p;
}

void ktest_thread_park() {
    for (;;) (void)timed_sleep(&forever, PWAIT, "parked", 0, nullptr);
}

namespace {
constexpr int ROUNDS = 5;
volatile int turn;
volatile int finished;
int order[2 * ROUNDS];
int order_len;

void player(void* arg) {
    int me = static_cast<int>(reinterpret_cast<uintptr_t>(arg)) - 1;   // 1 and 2: null is taken
    // A new thread starts with nothing masked.
    if (cpl != 0) ktest_fail("thread %d started with cpl 0x%x", me, cpl);
    for (int i = 0; i < ROUNDS; ++i) {
        while (turn != me) (void)timed_sleep(&turn, PWAIT, "turn", 0, nullptr);
        order[order_len++] = me;
        turn = 1 - me;
        wakeup(&turn);
    }
    finished = finished + 1;
    wakeup(&finished);
    ktest_thread_park();
}
}  // namespace

KTEST(proc_threads_alternate) {
    ktest_proc_setup();
    turn = 0;
    finished = 0;
    order_len = 0;
    uint32_t switches = sched_switch_count;
    proc* a = ktest_thread_create(player, reinterpret_cast<void*>(1));
    proc* b = ktest_thread_create(player, reinterpret_cast<void*>(2));
    // Each thread has its own task-state descriptor, loaded at every switch to it.
    KTEST_CHECK(a->p_md.md_tss_sel != 0 && b->p_md.md_tss_sel != a->p_md.md_tss_sel);
    while (finished < 2) (void)timed_sleep(&finished, PWAIT, "join", 0, nullptr);
    printf("alternation:");
    for (int i = 0; i < order_len; ++i) printf(" %d", order[i]);
    printf("; %u switches\n", sched_switch_count - switches);
    KTEST_CHECK(order_len == 2 * ROUNDS);
    for (int i = 0; i < order_len; ++i) KTEST_CHECK(order[i] == i % 2);
    KTEST_CHECK(curproc == &proc0);
    KTEST_CHECK(proc0.p_stat == SONPROC);
    KTEST_CHECK(runqueue_check());
    KTEST_CHECK(cpl == 0);
}

KTEST(proc_idle_halts) {
    ktest_proc_setup();
    // Nothing else can run: a timed sleep leaves the processor to the idle loop, which
    // halts until the clock's interrupts bring the timeout.
    uint32_t halts = idle_halts;
    uint64_t start = hardclock_ticks;
    int r = timed_sleep(&forever + 1, PWAIT, "idle", 20, nullptr);
    uint64_t ticks = hardclock_ticks - start;
    printf("sleep of 20 ticks: result %d after %u ticks, %u halts\n", r, static_cast<uint32_t>(ticks),
           idle_halts - halts);
    KTEST_CHECK(r == 35);
    KTEST_CHECK(ticks >= 20 && ticks <= 22);
    // One halt per clock tick or so: the idle loop waits, it does not spin.
    KTEST_CHECK(idle_halts - halts >= 15 && idle_halts - halts <= 40);
    KTEST_CHECK(curproc == &proc0);
}

KTEST(proc_switch_to_self) {
    ktest_proc_setup();
    // Alone on the run queues, a yielding process gets the processor straight back, with
    // nothing saved into or loaded from its pcb.
    pcb* pcb0 = proc_pcb(&proc0);
    uint32_t saved_esp = pcb0->pcb_tss.tss_esp;
    pcb0->pcb_tss.tss_esp = 0x5a5a5a5a;
    uint32_t before = sched_switch_count;
    yield_cpu();
    KTEST_CHECK(pcb0->pcb_tss.tss_esp == 0x5a5a5a5a);
    pcb0->pcb_tss.tss_esp = saved_esp;
    KTEST_CHECK(sched_switch_count == before + 1);
    KTEST_CHECK(curproc == &proc0 && proc0.p_stat == SONPROC);
    KTEST_CHECK(run_queue_mask == 0);
}

KTEST(proc_pagemove) {
    vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
    KTEST_CHECK(pg != nullptr);
    if (pg == nullptr) return;
    pg->flags &= ~PG_BUSY;
    vaddr_t va = uvm_km_valloc(kernel_map, 2 * PAGE_SIZE);
    pmap_kernel_enter(va, pg->phys_addr, VM_PROT_READ | VM_PROT_WRITE);
    auto* from = reinterpret_cast<volatile uint32_t*>(va);
    auto* to = reinterpret_cast<volatile uint32_t*>(va + PAGE_SIZE);
    from[7] = 0x12345678;
    (void)from[0];                                  // a stale translation would survive a missing flush
    KTEST_CHECK(kvtop(reinterpret_cast<char*>(va + 28)) == pg->phys_addr + 28);
    pagemove(reinterpret_cast<char*>(va), reinterpret_cast<char*>(va + PAGE_SIZE), PAGE_SIZE);
    KTEST_CHECK(to[7] == 0x12345678);
    KTEST_CHECK(*vtopte(va) == 0);
    KTEST_CHECK(kvtop(reinterpret_cast<char*>(va + PAGE_SIZE)) == pg->phys_addr);
    pmap_kernel_remove(va + PAGE_SIZE, PAGE_SIZE);
    uvm_km_free(kernel_map, va, 2 * PAGE_SIZE);
    uvm_pagefree(pg);
}

KTEST(proc_pagemove_partial_page) {
    static char area[2 * 4096];
    pagemove(area, area + 4096, 6000);
    ktest_fail("pagemove of 6000 bytes returned");
}
