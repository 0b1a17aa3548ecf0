// Machine halves of process creation, swap-out, exit and reaping, and the offsets the
// context switch uses.
//
// Rules:
// - cpu_fork runs in the parent's context; the child first runs in fork_trampoline at
//   priority mask 0.
// - cpu_exit runs on the dying process's stack and never returns.
#include "arch/i386/vm_machdep.h"

#include <cstddef>

#include "arch/i386/clock.h"
#include "arch/i386/cpu.h"
#include "arch/i386/cpufunc.h"
#include "arch/i386/intr.h"
#include "arch/i386/pcb.h"
#include "arch/i386/trap.h"
#include "core/kern_synch.h"
#include "core/lib/libkern.h"
#include "core/proc.h"

struct pmap;

extern "C" {
volatile uint32_t idle_halts;
int idle_zero_enable = 0;                  // boot-time switch of idle page zeroing
}

// Neighbours: the FPU owner, the GDT's TSS slots, the page-table switch and the reaper.
#include "arch/i386/gdt.h"
#include "arch/i386/identcpu.h"
#include "arch/i386/machdep.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "arch/i386/npx.h"
#include "arch/i386/pmap.h"
#include "vm/uvm_meter.h"
#include "vm/uvm_page.h"
#include "fs/vfs/buf.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"

void uvm_count_switch() { ++uvmexp.switches; }

// The first code of a forked process (from fork_trampoline): what sched_switch does after a
// switch returns, so that the first charge to the process starts here and not when the
// process it was switched from got the processor.
void fork_child_start() { clock_microtime(&curcpu()->ci_schedstate.spc_runtime); }

// The idle loop's page zeroing: while the VM system wants zeroed pages.
extern "C" void idle_zero_pages() {
    if (uvm.page_idle_zero) uvm_pageidlezero();
}

// cpuswitch.S indexes the queue heads by 8.
static_assert(sizeof(run_queue) == 8);

void cpu_fork(proc* p1, proc* p2, void* stack, uint32_t stacksize, void (*func)(void*), void* arg) {
    pcb* pcb1 = proc_pcb(p1);
    pcb* pcb2 = proc_pcb(p2);
    if (npx_owner == p1) npx_save_state();
    p2->p_md.md_flags = p1->p_md.md_flags;
    if (p1 == curproc) save_context(pcb1);
    memcpy(pcb2, pcb1, sizeof *pcb2);
    pcb2->pcb_iomap_end = 0xff;             // whatever the parent's pcb held there

    p2->p_md.md_tss_sel = 0;
    uint32_t esp0 = reinterpret_cast<uint32_t>(p2->p_addr) + UAREA_ESP0;
    pcb2->pcb_tss.tss_ss0 = 0x10;
    pcb2->pcb_tss.tss_esp0 = esp0;
    gdt_tss_alloc(p2);

    auto* tf = reinterpret_cast<trap_frame*>(esp0 - TRAP_FRAME_AREA);
    p2->p_md.md_regs = tf;
    if (p1->p_md.md_regs != nullptr)
        memcpy(tf, p1->p_md.md_regs, TRAP_FRAME_AREA);
    else
        memset(tf, 0, TRAP_FRAME_AREA);
    if (stack != nullptr) tf->tf_esp = reinterpret_cast<uint32_t>(stack) + stacksize;

    // The switch frame context_switch resumes: mask, edi, esi, ebx, return address.
    uint32_t* sf = reinterpret_cast<uint32_t*>(tf) - 5;
    sf[0] = 0;
    sf[1] = 0;
    sf[2] = reinterpret_cast<uint32_t>(func);
    sf[3] = reinterpret_cast<uint32_t>(arg);
    sf[4] = reinterpret_cast<uint32_t>(&fork_trampoline);
    pcb2->pcb_tss.tss_esp = reinterpret_cast<uint32_t>(sf);
    pcb2->pcb_tss.tss_ebp = 0;
}

void cpu_swapout(proc* p) {
    if (npx_owner == p) npx_save_state();
}

void cpu_exit(proc* p) {
    if (npx_owner == p) npx_drop_state();
    uvm_count_switch();
    // The last switch of p goes through switch_exit. The queues are checked at the clock
    // level: an interrupt that wakes a process would otherwise change them mid-walk.
    if (debug_checks_on()) {
        uint32_t s = spl_raise(IPL_CLOCK);
        debug_assert(runqueue_check());
        spl_restore(s);
    }
    switch_exit(p);
}

void cpu_wait(proc* p) { gdt_tss_free(p); }

namespace {
constexpr uint32_t PTE_VALID_BIT = 0x1;         // bit 0
constexpr uint32_t PTE_FRAME_MASK = 0xfffff000u; // bits 12-31
}

// Moves the kernel mappings of [from, from + size) to [to, to + size); the old range is left
// unmapped. Page-table entries are reached through the recursive window.
void pagemove(caddr_t from, caddr_t to, size_t size) {
    if (size & PAGE_MASK) panic("pagemove");
    uint32_t f = reinterpret_cast<uint32_t>(from), t = reinterpret_cast<uint32_t>(to);
    bool is386 = cpu_class == CPUCLASS_386;
    for (; size != 0; size -= PAGE_SIZE, f += PAGE_SIZE, t += PAGE_SIZE) {
        volatile uint32_t* fpte = vtopte(f);
        volatile uint32_t* tpte = vtopte(t);
        uint32_t old_to = *tpte, old_from = *fpte;
        *tpte = old_from;
        *fpte = 0;
        if (!is386) {
            // A 486 and later can drop single translations.
            if (old_to & PTE_VALID_BIT) invlpg(t);
            if (old_from & PTE_VALID_BIT) invlpg(f);
        }
    }
    if (is386) lcr3(rcr3());
}

// The physical address of a kernel virtual address.
paddr_t kvtop(caddr_t addr) {
    uint32_t va = reinterpret_cast<uint32_t>(addr);
    uint32_t pte = *vtopte(va);
    if ((pte & PTE_FRAME_MASK) == 0) panic("kvtop: zero page frame");
    return (pte & PTE_FRAME_MASK) | (va & PAGE_MASK);
}

// Maps a raw transfer's user buffer into kernel space, so that the driver (and its DMA
// map, which knows kernel addresses only) reaches it from any context. The pages are
// wired by the caller, so their physical addresses hold until vunmapbuf.
void vmapbuf(buf* bp, vsize_t len) {
    if (!(bp->b_flags & B_PHYS)) panic("vmapbuf");
    bp->b_saveaddr = bp->b_data;
    vaddr_t uva = reinterpret_cast<vaddr_t>(bp->b_data);
    vaddr_t off = uva & PAGE_MASK;
    vsize_t size = (off + len + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK);
    vaddr_t kva = uvm_km_valloc_wait(phys_map, size);
    bp->b_data = reinterpret_cast<char*>(kva + off);
    pmap* upmap = vm_map_pmap(&bp->b_proc->p_vmspace->map);
    for (vaddr_t u = uva - off, k = kva; k < kva + size; u += PAGE_SIZE, k += PAGE_SIZE) {
        paddr_t pa;
        if (!pmap_va_to_pa(upmap, u, &pa)) panic("vmapbuf: null page frame");
        pmap_kernel_enter(k, pa & ~static_cast<paddr_t>(PAGE_MASK), VM_PROT_READ | VM_PROT_WRITE);
    }
}

// Undoes vmapbuf: the kernel window goes (waking a mapper waiting for space) and the buffer
// points at the user address again.
void vunmapbuf(buf* bp, vsize_t len) {
    if (!(bp->b_flags & B_PHYS)) panic("vunmapbuf");
    vaddr_t kva = reinterpret_cast<vaddr_t>(bp->b_data);
    vaddr_t off = kva & PAGE_MASK;
    vsize_t size = (off + len + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK);
    kva -= off;
    pmap_kernel_remove(kva, size);
    uvm_km_free_wakeup(phys_map, kva, size);
    bp->b_data = bp->b_saveaddr;
    bp->b_saveaddr = nullptr;
}
