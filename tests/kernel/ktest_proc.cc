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
    ktest_counters_keep_begin();
    if (kthread_create_named(fn, arg, &p, "ktest") != 0) panic("ktest_thread_create: no process");
    ktest_counters_keep_end();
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

namespace {
volatile int seen_ldt_sel;
volatile int first_charge_us = -1;

void ldt_reader(void*) {
    uint16_t sel;
    __asm__ volatile("sldt %0" : "=r"(sel));
    seen_ldt_sel = sel;
    wakeup(&seen_ldt_sel);
    ktest_thread_park();
}

int64_t usec_of(const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; }

void charge_reader(void*) {
    yield_cpu();                           // the first charge, at the first switch
    first_charge_us = static_cast<int>(usec_of(curproc->p_rtime));
    wakeup(&first_charge_us);
    ktest_thread_park();
}
}  // namespace

// A process whose address space has an LDT of its own runs on it from its first switch on.
KTEST(proc_switch_loads_the_new_process_ldt) {
    ktest_proc_setup();
    // The default LDT under a second selector, in the address space the threads share.
    pmap* kpm = pmap_kernel();
    const int default_sel = kpm->pm_ldt_sel;
    gdt_ldt_alloc(kpm, ldt, NLDT * 8);
    int own = kpm->pm_ldt_sel;
    const int want = own;
    seen_ldt_sel = -1;
    (void)ktest_thread_create(ldt_reader, nullptr);
    while (seen_ldt_sel < 0) (void)timed_sleep(&seen_ldt_sel, PWAIT, "ldt", 0, nullptr);
    uint16_t back;                         // process 0 again, after the switch back
    __asm__ volatile("sldt %0" : "=r"(back));
    kpm->pm_ldt_sel = default_sel;
    pmap_activate(&proc0);
    gdt_release_selector(&own);
    if (seen_ldt_sel != want) ktest_fail("the new process ran on LDT 0x%x, want 0x%x", seen_ldt_sel, want);
    KTEST_CHECK(back == want);
    uint16_t now;
    __asm__ volatile("sldt %0" : "=r"(now));
    KTEST_CHECK(now == default_sel);
}

// The first charge of a new process is its own run time, not the slice of the process that
// ran before it.
KTEST(proc_first_charge_of_a_new_process) {
    ktest_proc_setup();
    yield_cpu();                           // process 0's slice starts here
    timeval start, now;
    clock_microtime(&start);
    do clock_microtime(&now);
    while (usec_of(now) - usec_of(start) < 200000);
    first_charge_us = -1;
    (void)ktest_thread_create(charge_reader, nullptr);
    while (first_charge_us < 0) (void)timed_sleep(&first_charge_us, PWAIT, "charge", 0, nullptr);
    printf("first charge of a new process: %d us\n", first_charge_us);
    if (first_charge_us >= 100000) ktest_fail("the new process was charged %d us", first_charge_us);
}
