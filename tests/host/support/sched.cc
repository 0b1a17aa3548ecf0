// Fake processes for the fake scheduler, and a hosted string copy-in.
#include "tests/host/support/hosted.h"

#include <map>
#include <memory>

#include "tests/host/support/sched.h"

#include "arch/i386/cpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/pcb.h"
#include "arch/i386/vm_machdep.h"
#include "core/kern_synch.h"
#include "core/lib/libkern.h"
#include "core/callout.h"
#include "core/malloc.h"
#include "core/proc.h"

namespace hosted {
namespace {
struct fake {
    proc p{};
    pcred pc{};
    cred cr{};
    plimit lim{};
    proc_stats stats{};
    sigacts sa{};
    alignas(16) uint8_t uarea[UAREA_SIZE]{};
    fiber_id fiber = no_fiber;
};
std::vector<std::unique_ptr<fake>> fakes;
bool tables_ready;

fake* fake_of(proc* p) {
    for (auto& f : fakes)
        if (&f->p == p) return f.get();
    return nullptr;
}

void ensure_tables() {
    if (tables_ready) return;
    if (kmem_map == nullptr) kmem_map_init();
    callout_setsize();
    callout_startup();                     // forget callouts of earlier fake processes
    proc_init();
    runqueue_init();
    pgrp0 = pgrp{};
    session0 = session{};
    pgrp0.pg_session = &session0;
    session0.s_count = 1;
    memcpy(session0.s_login, "root", 5);
    plist_insert_head<pgrp, &pgrp::pg_hash>(pgrphashtbl[0], &pgrp0);
    // Process 0's place in its group: group 0 and session 0 are static and never empty.
    static proc anchor;
    anchor = proc{};
    anchor.p_pgrp = &pgrp0;
    plist_insert_head<proc, &proc::p_pglist>(pgrp0.pg_members, &anchor);
    tables_ready = true;
}

// Signals fiber_interrupt posts: caught, with and without restart.
constexpr int SIG_RESTARTING = 30, SIG_PLAIN = 31;
// Kernel error numbers (the host's errno macros differ).
constexpr int K_EFAULT = 14, K_ENAMETOOLONG = 63;
}  // namespace

proc* proc_make(pid_t pid, uint32_t uid) {
    ensure_tables();
    auto f = std::make_unique<fake>();
    proc* p = &f->p;
    p->p_pid = pid;
    p->p_stat = SONPROC;
    p->p_flag = P_INMEM;
    p->p_nice = NZERO;
    p->p_priority = p->p_usrpri = PUSER;
    p->p_cpu = &cpu_info_primary;
    f->cr.cr_ref = 1;
    f->cr.cr_uid = uid;
    f->cr.cr_ngroups = 1;
    f->pc.pc_ucred = &f->cr;
    f->pc.p_ruid = f->pc.p_svuid = uid;
    f->pc.p_refcnt = 1;
    p->p_cred = &f->pc;
    for (rlimit& r : f->lim.pl_rlimit) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    f->lim.pl_corename = corename_default;
    f->lim.pl_refcnt = 1;
    p->p_limit = &f->lim;
    p->p_stats = &f->stats;
    p->p_addr = f->uarea;
    f->sa.sa_refcnt = 1;
    f->sa.sa_actions[SIG_RESTARTING].sa_flags = SA_RESTART;
    f->sa.sa_actions[SIG_RESTARTING].sa_handler = 0x1000;
    f->sa.sa_actions[SIG_PLAIN].sa_handler = 0x1000;
    p->p_sigacts = &f->sa;
    callout_init(&p->p_tsleep_ch);
    callout_init(&p->p_realit_ch);
    plist_insert_head<proc, &proc::p_list>(allproc, p);
    plist_insert_head<proc, &proc::p_hash>(pidhashtbl[uint32_t(pid) & pidhash], p);
    p->p_pgrp = &pgrp0;
    plist_insert_head<proc, &proc::p_pglist>(pgrp0.pg_members, p);
    fakes.push_back(std::move(f));
    return p;
}

fiber_id proc_spawn(proc* p, std::function<void()> body) {
    fake* f = fake_of(p);
    fiber_id id = fiber_spawn_as(p, std::move(body));
    if (f != nullptr) f->fiber = id;
    return id;
}

fiber_id proc_fiber(proc* p) {
    fake* f = fake_of(p);
    return f ? f->fiber : no_fiber;
}

void sched_run() { fibers_run(); }

void sched_reset() {
    fibers_reset();
    fakes.clear();
    tables_ready = false;
    curproc = nullptr;
    for (auto& q : sleep_queues) q.sq_head = q.sq_tail = nullptr;
    runqueue_init();
    allproc.lh_first = nullptr;
    cpu_info_primary = cpu_info{};
    resched_wanted = 0;
    ensure_tables();
}
}  // namespace hosted

// String copies from the hosted fake user space (the plain copies are in user_copy.cc).
extern "C" {
[[gnu::weak]] int copy_string_from_user(const void* uaddr, void* kaddr, size_t max, size_t* done) {
    auto* d = static_cast<char*>(kaddr);
    uintptr_t u = reinterpret_cast<uintptr_t>(uaddr);
    for (size_t i = 0; i < max; ++i) {
        uint8_t* p = hosted::user_memory_ptr(u + i, 1);
        if (p == nullptr) {
            if (done) *done = i;
            return hosted::K_EFAULT;
        }
        d[i] = static_cast<char>(*p);
        if (*p == 0) {
            if (done) *done = i + 1;
            return 0;
        }
    }
    if (done) *done = max;
    return hosted::K_ENAMETOOLONG;
}
}
