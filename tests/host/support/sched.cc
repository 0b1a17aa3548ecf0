// Fake processes for the fake scheduler.
#include "tests/host/support/hosted.h"

#include <map>
#include <memory>

#include "tests/host/support/proc_record.h"
#include "tests/host/support/sched.h"

#include "arch/i386/cpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/pcb.h"
#include "arch/i386/vm_machdep.h"
#include "core/kern_synch.h"
#include "core/lib/libkern.h"
#include "core/callout.h"
#include "core/hashinit.h"
#include "core/malloc.h"
#include "core/proc.h"

namespace hosted {
namespace {
struct fake : proc_record {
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
    // The pools of an earlier world go first, items and pages with them: set up again over
    // live pools, they would lose their pages and sit twice on the pool list.
    static bool pools_ready;
    if (pools_ready) {
        for (pool* pp : {&proc_pool, &pgrp_pool, &pcred_pool, &plimit_pool, &rusage_pool})
            pool_destroy(pp);
        // And the hash tables, which proc_init makes anew: a program that resets the world
        // many times (a fuzz target) would run out of kernel memory.
        for (void* t : {static_cast<void*>(pidhashtbl), static_cast<void*>(pgrphashtbl), static_cast<void*>(uihashtbl)})
            if (t != nullptr) hashfree(t, M_PROC);
    }
    pools_ready = true;
    proc_init();
    runqueue_init();
    pgrp0 = pgrp{};
    session0 = session{};
    pgrp0.pg_session = &session0;
    session0.s_count = 1;
    memcpy(session0.s_login, "root", 5);
    pgrphashtbl[0].insert_head(&pgrp0);
    // Process 0's place in its group: group 0 and session 0 are static and never empty.
    static proc anchor;
    anchor = proc{};
    anchor.p_pgrp = &pgrp0;
    pgrp0.pg_members.insert_head(&anchor);
    tables_ready = true;
}
}  // namespace

proc* proc_make(pid_t pid, uint32_t uid) {
    ensure_tables();
    auto f = std::make_unique<fake>();
    proc_record_init(*f, pid, uid);
    proc* p = &f->p;
    allproc.insert_head(p);
    pidhashtbl[uint32_t(pid) & pidhash].insert_head(p);
    p->p_pgrp = &pgrp0;
    pgrp0.pg_members.insert_head(p);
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
    allproc.first = nullptr;
    cpu_info_primary = cpu_info{};
    resched_wanted = 0;
    ensure_tables();
}
}  // namespace hosted
