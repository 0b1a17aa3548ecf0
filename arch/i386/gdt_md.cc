// What the dynamic GDT takes from the VM and process layers, the TSS and LDT descriptors,
// and the I/O-permission system call.
//
// Rules:
// - Split from gdt.cc only so that gdt.cc builds hosted: the unit tests stand in for the
//   gdt_md_* routines here with a fixture of their own.
// - Process context only: the lock and the page allocation may sleep.
#include "arch/i386/gdt.h"

#include "arch/i386/pcb.h"
#include "arch/i386/pmap.h"
#include "arch/i386/trap.h"
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/lock.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/time.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"


namespace {
lock gdt_lock;
constexpr int GDT_LOCK_PRIO = 22;
}  // namespace

uint32_t gdt_md_reserve() {
    lock_init(&gdt_lock, GDT_LOCK_PRIO, "gdtlck", 0, 0);
    return uvm_km_valloc(kernel_map, GDT_RESERVATION);
}

bool gdt_md_back_page(uint32_t va, bool wait) {
    for (;;) {
        vm_page* pg = uvm_pagealloc_strat(nullptr, 0, nullptr, UVM_PGA_ZERO, UVM_PGA_STRAT_NORMAL, 0);
        if (pg != nullptr) {
            pmap_kernel_enter(va, pg->phys_addr, VM_PROT_READ | VM_PROT_WRITE);
            return true;
        }
        if (!wait) return false;
        uvm_wait("gdt_grow");
    }
}

void gdt_md_release_page(uint32_t va) {
    paddr_t pa;
    if (!pmap_va_to_pa(pmap_kernel(), va, &pa)) panic("gdt_shrink botch");
    pmap_kernel_remove(va, PAGE_SIZE);
    uvm_pagefree(uvm_phys_to_page(pa));
}

void gdt_md_load(uint32_t base, uint32_t limit) {
    region_descriptor r;
    i386_set_region(&r, base, limit);
    load_gdt(&r);
}

void gdt_md_lock() { (void)lockmgr(&gdt_lock, 2 /* exclusive */, nullptr); }
void gdt_md_unlock() { (void)lockmgr(&gdt_lock, 6 /* release */, nullptr); }

namespace {
void walk_list(proc* first, list_link<proc> proc::*link, void (*fn)(int*, int, void*), void* arg) {
    for (proc* p = first; p != nullptr; p = (p->*link).next) {
        auto* tss = reinterpret_cast<int*>(&p->p_md.md_tss_sel);
        fn(tss, 1, arg);
        if (p->p_vmspace != nullptr) {
            pmap* pm = vm_map_pmap(&p->p_vmspace->map);
            if (pm != nullptr) fn(&pm->pm_ldt_sel, 2, arg);
        }
    }
}
}  // namespace

// Live processes, zombies and the dead ones waiting for the reaper all still hold their
// slots. A process found twice is already below gdt_count the second time.
void gdt_md_for_each_selector(void (*fn)(int* sel, int which, void* arg), void* arg) {
    walk_list(allproc.first, &proc::p_list, fn, arg);
    walk_list(zombproc.first, &proc::p_list, fn, arg);
    walk_list(deadproc.first, &proc::p_hash, fn, arg);
}

void gdt_tss_alloc(proc* p) {
    assert_may_sleep();
    int slot = gdt_get_slot();
    i386_set_segment(&gdt_dynamic[slot], reinterpret_cast<uint32_t>(proc_pcb(p)), TSS_LIMIT,
                     SDT_SYS386TSS, SEL_KPL, 0, 0);
    p->p_md.md_tss_sel = gsel(slot, SEL_KPL);
}

void gdt_tss_free(proc* p) {
    assert_may_sleep();
    gdt_release_selector(reinterpret_cast<int*>(&p->p_md.md_tss_sel));
}

void gdt_ldt_alloc(pmap* pm, void* ldt_base, int len) {
    assert_may_sleep();
    int slot = gdt_get_slot();
    i386_set_segment(&gdt_dynamic[slot], reinterpret_cast<uint32_t>(ldt_base),
                     static_cast<uint32_t>(len - 1), SDT_SYSLDT, SEL_KPL, 0, 0);
    pm->pm_ldt_sel = gsel(slot, SEL_KPL);
}

void gdt_ldt_free(pmap* pm) {
    assert_may_sleep();
    gdt_release_selector(&pm->pm_ldt_sel);
}

// May sleep (copies).
int sys_arch_control(proc* p, const void* v, int32_t*) {
    auto* uap = static_cast<const sys_arch_control_args*>(v);
    pcb* pcb = proc_pcb(p);
    switch (uap->op) {
    case I386_IOPL: {
        if (security_level > 1) return EPERM;
        if (int e = superuser_check(p->p_cred->pc_ucred, &p->p_acflag)) return e;
        int32_t on;
        if (int e = copy_from_user(reinterpret_cast<const void*>(uap->parms), &on, sizeof on)) return e;
        trap_frame* tf = p->p_md.md_regs;
        if (on) tf->tf_eflags |= 0x3000;
        else tf->tf_eflags &= ~0x3000u;
        return 0;
    }
    case I386_GET_IOPERM: {
        uint32_t buf;
        if (int e = copy_from_user(reinterpret_cast<const void*>(uap->parms), &buf, sizeof buf)) return e;
        return copy_to_user(pcb->pcb_iomap, reinterpret_cast<void*>(buf), IOMAP_BYTES);
    }
    case I386_SET_IOPERM: {
        if (security_level > 1) return EPERM;
        if (int e = superuser_check(p->p_cred->pc_ucred, &p->p_acflag)) return e;
        uint32_t buf;
        if (int e = copy_from_user(reinterpret_cast<const void*>(uap->parms), &buf, sizeof buf)) return e;
        return copy_from_user(reinterpret_cast<const void*>(buf), pcb->pcb_iomap, IOMAP_BYTES);
    }
    default:
        return EINVAL;
    }
}
