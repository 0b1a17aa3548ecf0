// Resource limits, nice values, run-time splitting and resource usage.
//
// Rules:
// - A shared plimit is copied before it is changed (set_resource_limit, proc_set_sugid).
// - Tick counts are read at the clock level; statclock updates them.
#include "core/resource.h"

#include "arch/i386/cpu.h"
#include "arch/i386/intr.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc_types.h"
#include "core/param.h"
#include "core/proc.h"
#include "vm/uvm_map.h"

// Keeps each process's resource limits, nice value and CPU accounting, and serves the system calls
// that read or change them. Limits live in a reference-counted plimit that several processes may
// point to, so a change first gives the process a private copy and then adjusts and stores the new
// pair. The two priority calls share one selector that turns a kind and an id into a set of
// processes and runs a callback on each. CPU time is measured as one total and divided into user,
// system and interrupt shares in proportion to tick counts.
char corename_default[CORENAME_MAX] = "%n.core";
int maxproc = 532;
int maxfiles = 1772;

plimit* plimit_copy(plimit* lim) {
    // Every field is written below: the item needs no clearing.
    auto* n = static_cast<plimit*>(pool_get(&plimit_pool, PR_WAITOK));
    memcpy(n->pl_rlimit, lim->pl_rlimit, sizeof n->pl_rlimit);
    // Compares the pointer, not the text: the static default is shared by reference and must never
    // reach free, while any other name is duplicated so that each plimit owns its own.
    if (lim->pl_corename == corename_default) {
        n->pl_corename = corename_default;
    } else {
        size_t len = strlen(lim->pl_corename) + 1;
        n->pl_corename = static_cast<char*>(malloc(len, M_TEMP, 0));
        memcpy(n->pl_corename, lim->pl_corename, len);
    }
    // The copy starts without PL_SHAREMOD, and its single reference belongs to the caller.
    n->pl_flags = 0;
    n->pl_refcnt = 1;
    return n;
}

void plimit_release(plimit* lim) {
    // The caller gives up one reference; only the last one frees the name and returns the record
    // to the pool.
    if (--lim->pl_refcnt > 0) return;
    if (lim->pl_corename != corename_default) free(lim->pl_corename, M_TEMP);
    pool_put(&plimit_pool, lim);
}

int set_resource_limit(proc* p, pcred* pc, int which, const rlimit* limit) {
    // The cast folds both range checks into one: -1 becomes 0xffffffff and fails like any index of
    // 9 or more.
    if (static_cast<uint32_t>(which) >= uint32_t(RLIM_NLIMITS)) return EINVAL;
    rlimit n = *limit;
    if (n.rlim_cur < 0 || n.rlim_max < 0) return EINVAL;
    const rlimit& cur = p->p_limit->pl_rlimit[which];
    // Setting the values already in force succeeds here, before the privilege check and without
    // copying a shared plimit.
    if (n.rlim_cur == cur.rlim_cur && n.rlim_max == cur.rlim_max) return 0;
    if (n.rlim_cur > n.rlim_max) return EINVAL;
    if (n.rlim_max > cur.rlim_max)
        if (int error = superuser_check(pc->pc_ucred, &p->p_acflag)) return error;
    // Other holders of a shared plimit must not see the change. The new copy is installed before
    // this process's reference to the old one is dropped.
    if (p->p_limit->pl_refcnt > 1) {
        plimit* old = p->p_limit;
        p->p_limit = plimit_copy(old);
        plimit_release(old);
    }
    // Taken only now because the copy above may have replaced p_limit; an earlier pointer could
    // write into the old record.
    rlimit* r = &p->p_limit->pl_rlimit[which];
    // Values beyond a ceiling are lowered silently instead of refused, so asking for RLIM_INFINITY
    // on data stores 0x40000000. Kinds without a case are stored as given.
    switch (which) {
    case RLIMIT_DATA:
        if (n.rlim_cur > data_size_cap) n.rlim_cur = data_size_cap;
        if (n.rlim_max > data_size_cap) n.rlim_max = data_size_cap;
        break;
    case RLIMIT_STACK: {
        if (n.rlim_cur > stack_size_cap) n.rlim_cur = stack_size_cap;
        if (n.rlim_max > stack_size_cap) n.rlim_max = stack_size_cap;
        // A limit below what the stack already occupies is refused.
        int64_t present = int64_t(vmspace_stack_pages(p->p_vmspace)) * PAGE_SIZE;
        if (n.rlim_cur < present || n.rlim_max < present) return EINVAL;
        // Protection changes by whole pages, so the current limit is rounded up: with 4096-byte
        // pages 0x1801 becomes 0x2000.
        n.rlim_cur = (n.rlim_cur + PAGE_MASK) & ~int64_t(PAGE_MASK);
        // The stack region never reaches past the cap, whatever the present value says
        // (an inherited infinity): the old edge is taken from the clamped value.
        const int64_t old_cur = r->rlim_cur < stack_size_cap ? r->rlim_cur : stack_size_cap;
        if (n.rlim_cur != old_cur) {
            // The stack grows down from the top of user space: open or close the part of the
            // region between the old and the new current limit.
            vaddr_t newlo = USER_SPACE_END - static_cast<vaddr_t>(n.rlim_cur);
            vaddr_t oldlo = USER_SPACE_END - static_cast<vaddr_t>(old_cur);
            // Going from 2 MB to 4 MB opens the 2 MB that start 4 MB below the top; going back
            // closes the same range.
            if (n.rlim_cur > old_cur)
                (void)vmspace_protect(p->p_vmspace, newlo, oldlo - newlo, VM_PROT_ALL);
            else
                (void)vmspace_protect(p->p_vmspace, oldlo, newlo - oldlo, VM_PROT_NONE);
        }
        break;
    }
    case RLIMIT_NPROC:
        // With maxproc at 532 and five slots reserved, the ceiling is 527.
        if (n.rlim_cur > proc_user_max()) n.rlim_cur = proc_user_max();
        if (n.rlim_max > proc_user_max()) n.rlim_max = proc_user_max();
        break;
    case RLIMIT_NOFILE:
        if (n.rlim_cur > maxfiles) n.rlim_cur = maxfiles;
        if (n.rlim_max > maxfiles) n.rlim_max = maxfiles;
        break;
    }
    *r = n;
    return 0;
}

int sys_getrlimit(proc* p, const sys_getrlimit_args* uap, int32_t*) {
    if (uap->which >= uint32_t(RLIM_NLIMITS)) return EINVAL;
    return copy_to_user(&p->p_limit->pl_rlimit[uap->which], reinterpret_cast<void*>(uap->rlp), sizeof(rlimit));
}

int sys_setrlimit(proc* p, const sys_setrlimit_args* uap, int32_t*) {
    rlimit r;
    // Copied in first, so the values checked are the very ones stored.
    if (int error = copy_from_user(reinterpret_cast<const void*>(uap->rlp), &r, sizeof r)) return error;
    return set_resource_limit(p, p->p_cred, static_cast<int>(uap->which), &r);
}

int set_nice(proc* cur, proc* chg, int n) {
    const pcred* pc = cur->p_cred;
    uid_t target_euid = chg->p_cred->pc_ucred->cr_uid;
    // Passes when the caller's effective or real uid is 0, or when either equals the target's
    // effective uid.
    if (pc->pc_ucred->cr_uid != 0 && pc->p_ruid != 0 && pc->pc_ucred->cr_uid != target_euid &&
        pc->p_ruid != target_euid)
        return EPERM;
    if (n > PRIO_MAX) n = PRIO_MAX;
    if (n < PRIO_MIN) n = PRIO_MIN;
    // After clamping to -20..20 the bias gives 0..40, which fits the unsigned p_nice.
    n += NZERO;
    // A smaller nice value means higher priority, so lowering it takes the superuser even on one's
    // own process.
    if (n < chg->p_nice && superuser_check(pc->pc_ucred, &cur->p_acflag) != 0) return EACCES;
    chg->p_nice = static_cast<uint8_t>(n);
    spl_guard s(IPL_CLOCK);
    sched_reset_priority(chg);
    return 0;
}

namespace {

// Calls fn on each process the (kind, who) pair selects; false for an unknown kind.
template <class F>
bool for_each_selected(proc* curp, int which, int who, F fn) {
    switch (which) {
    case PRIO_PROCESS: {
        // An id that matches nothing still returns true; callers notice that the callback never
        // ran.
        proc* p = who == 0 ? curp : proc_find(who);
        if (p != nullptr) fn(p);
        return true;
    }
    case PRIO_PGRP: {
        pgrp* g = who == 0 ? curp->p_pgrp : pgrp_find(who);
        if (g != nullptr)
            for (proc* p = g->pg_members.first; p != nullptr; p = p->p_pglist.next) fn(p);
        return true;
    }
    case PRIO_USER: {
        uid_t uid = who == 0 ? curp->p_cred->pc_ucred->cr_uid : static_cast<uid_t>(who);
        // The list stays read-locked while the callback runs on each match.
        proc_list_lock_read();
        for (proc* p = allproc.first; p != nullptr; p = p->p_list.next)
            if (p->p_cred->pc_ucred->cr_uid == uid) fn(p);
        proc_list_unlock_read();
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

int sys_getpriority(proc* curp, const sys_getpriority_args* uap, int32_t* retval) {
    // 41 is one above the largest stored nice value, so it survives only if no process was
    // selected.
    int low = 2 * NZERO + 1;
    if (!for_each_selected(curp, uap->which, uap->who, [&](proc* p) {
            if (p->p_nice < low) low = p->p_nice;
        }))
        return EINVAL;
    if (low == 2 * NZERO + 1) return ESRCH;
    retval[0] = low - NZERO;
    return 0;
}

int sys_setpriority(proc* curp, const sys_setpriority_args* uap, int32_t*) {
    int error = 0;
    bool found = false;
    if (!for_each_selected(curp, uap->which, uap->who, [&](proc* p) {
            error = set_nice(curp, p, uap->prio);
            found = true;
        }))
        return EINVAL;
    // Tells an empty selection apart from one whose update returned 0.
    return found ? error : ESRCH;
}

namespace {
// floor(a * part / whole) for part <= whole < 2^63, exact although a * part may need up to
// 128 bits: a = q * whole + r gives q * part + r * part / whole, and r * part / whole is
// built bit by bit from part's top down, keeping the remainder below whole.
uint64_t split_share(uint64_t a, uint64_t part, uint64_t whole) {
    // For a = 11, part = 2, whole = 3: q = 3 and r = 2, so q * part is 6, the loop yields floor(4
    // / 3) = 1, and the result is 7.
    uint64_t q = a / whole, r = a % whole;
    uint64_t hi = 0, rem = 0;
    for (int bit = 63; bit >= 0; --bit) {
        hi <<= 1;
        rem <<= 1;
        // rem stays below whole, which is under 2^63, so doubling cannot overflow and one
        // subtraction is enough here and after adding r.
        if (rem >= whole) {
            rem -= whole;
            ++hi;
        }
        if ((part >> bit) & 1) {
            rem += r;
            if (rem >= whole) {
                rem -= whole;
                ++hi;
            }
        }
    }
    return q * part + hi;
}
}  // namespace

void proc_cpu_times(proc* p, timeval* up, timeval* sp, timeval* ip) {
    uint64_t ut, st, it;
    {
        // Holding the clock level keeps the three counts from the same moment; the slow division
        // runs after it is released.
        spl_guard s(IPL_CLOCK);
        ut = p->p_uticks;
        st = p->p_sticks;
        it = p->p_iticks;
    }
    uint64_t total = ut + st + it;
    auto put = [](timeval* tv, uint64_t usec) {
        tv->tv_sec = static_cast<time_t>(usec / 1000000);
        tv->tv_usec = static_cast<int32_t>(usec % 1000000);
    };
    // Without ticks there is no ratio and the division would be by zero, so all requested times
    // are zero whatever p_rtime holds.
    if (total == 0) {
        if (up) up->tv_sec = up->tv_usec = 0;
        if (sp) sp->tv_sec = sp->tv_usec = 0;
        if (ip) ip->tv_sec = ip->tv_usec = 0;
        return;
    }
    int64_t sec = p->p_rtime.tv_sec, usec = p->p_rtime.tv_usec;
    // A process now on a CPU also gets the time since spc_runtime added to its stored total.
    if (p->p_stat == SONPROC && p->p_cpu != nullptr) {
        const sched_state& spc = p->p_cpu->ci_schedstate;
        timeval now;
        clock_microtime(&now);
        sec += now.tv_sec - spc.spc_runtime.tv_sec;
        usec += now.tv_usec - spc.spc_runtime.tv_usec;
    }
    // usec may be negative or above a million after the subtraction; the signed sum settles it, as
    // 3 s and -800000 us make 2200000.
    uint64_t u = static_cast<uint64_t>(sec * 1000000 + usec);
    // Each share is rounded down separately, so the three can add up to slightly less than the
    // total.
    if (sp) put(sp, split_share(u, st, total));
    if (up) put(up, split_share(u, ut, total));
    if (ip) put(ip, split_share(u, it, total));
}

int sys_getrusage(proc* p, const sys_getrusage_args* uap, int32_t*) {
    rusage* ru;
    switch (uap->who) {
    case RUSAGE_SELF:
        ru = &p->p_stats->p_ru;
        // The fresh times are written into the process's own p_ru, and the whole record is then
        // copied out; the children's record goes out as it stands.
        proc_cpu_times(p, &ru->ru_utime, &ru->ru_stime, nullptr);
        break;
    case RUSAGE_CHILDREN:
        ru = &p->p_stats->p_cru;
        break;
    default:
        return EINVAL;
    }
    return copy_to_user(ru, reinterpret_cast<void*>(uap->rusage), sizeof *ru);
}

void rusage_add(rusage* sum, const rusage* add) {
    sum->ru_utime = timeval_add(sum->ru_utime, add->ru_utime);
    sum->ru_stime = timeval_add(sum->ru_stime, add->ru_stime);
    // The peak size is a maximum, not a sum, so it stays out of the loop below.
    if (add->ru_maxrss > sum->ru_maxrss) sum->ru_maxrss = add->ru_maxrss;
    int32_t* s = &sum->ru_ixrss;
    const int32_t* a = &add->ru_ixrss;
    // Walks the adjacent int32_t counters from ru_ixrss to ru_nivcsw inclusive: offsets 20 to 68,
    // thirteen in all. Their order in rusage must therefore be kept.
    for (int i = 0; i <= &sum->ru_nivcsw - &sum->ru_ixrss; ++i) s[i] += a[i];
}
