// Profiling: system call 44 registers a buffer of 16-bit counters, and every statistics
// tick that finds the process in user mode counts one at the counter covering its pc.
//
// Rules:
// - The profiling state changes at the clock level, so a tick never sees half of it.
// - The clock-interrupt path uses only the fault-free user accesses; what it cannot count
//   is owed (P_OWEUPC) and added on the way back to user mode, in process context.
#include "core/kern_prof.h"

#include "arch/i386/intr.h"
#include "arch/i386/trap.h"
#include "arch/i386/user_access.h"
#include "core/kern_clock.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/proc_deps.h"

namespace {
// The byte offset of the counter covering pc, or -1 when pc is not profiled.
int64_t prof_index(const proc_stats* st, uint32_t pc) {
    if (pc < st->p_prof.pr_off) return -1;
    uint64_t i = (uint64_t(pc - st->p_prof.pr_off) * st->p_prof.pr_scale) >> 16;
    i &= ~uint64_t(1);
    return i < st->p_prof.pr_size ? static_cast<int64_t>(i) : -1;
}

void* counter_at(const proc_stats* st, int64_t i) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(st->p_prof.pr_base + static_cast<uint32_t>(i)));
}
}  // namespace

int sys_profil(proc* p, const sys_profil_args* uap, int32_t*) {
    if (uap->scale > 0x10000) return EINVAL;
    spl_guard s(IPL_CLOCK);
    if (uap->scale == 0) {
        prof_clock_stop(p);
        return 0;
    }
    proc_stats* st = p->p_stats;
    st->p_prof.pr_off = uap->offset;
    st->p_prof.pr_scale = uap->scale;
    st->p_prof.pr_base = uap->samples;
    st->p_prof.pr_size = uap->size;
    prof_clock_start(p);
    return 0;
}

void prof_add_pc_intr(proc* p, uint32_t pc) {
    proc_stats* st = p->p_stats;
    int64_t i = prof_index(st, pc);
    if (i < 0) return;
    void* at = counter_at(st, i);
    int v = fetch_user_short_intr(at);
    if (v != -1 && store_user_short_intr(at, (v + 1) & 0xffff) != -1) return;
    // Not resident: owed, and added in process context.
    st->p_prof.pr_addr = pc;
    ++st->p_prof.pr_ticks;
    p->p_flag |= P_OWEUPC;
    ast_pending = 1;
}

void prof_add_pc_task(proc* p, uint32_t pc, uint32_t ticks) {
    if ((p->p_flag & P_PROFIL) == 0 || ticks == 0) return;
    proc_stats* st = p->p_stats;
    int64_t i = prof_index(st, pc);
    if (i < 0) return;
    void* at = counter_at(st, i);
    uint16_t v;
    if (copy_from_user(at, &v, sizeof v) == 0) {
        v = static_cast<uint16_t>(v + ticks);
        if (copy_to_user(&v, at, sizeof v) == 0) return;
    }
    spl_guard s(IPL_CLOCK);
    prof_clock_stop(p);
}

// Clock level: the user pc of the interrupted process, or of the process the kernel was
// working for.
void statclock_profile(intr_frame* frame, bool user_mode) {
    proc* p = curproc;
    if (p == nullptr || (p->p_flag & P_PROFIL) == 0) return;
    if (user_mode) {
        prof_add_pc_intr(p, frame->if_eip);
    } else if (p->p_md.md_regs != nullptr) {
        prof_add_pc_intr(p, p->p_md.md_regs->tf_eip);
    }
}
