// Processes, process groups and sessions: the lists and hashes, lookups, job-control counts
// and orphaned groups, per-user process counts, and process 0's static records.
//
// Rules:
// - The lists and hash chains change under proc_list_lock_write (clock level); lookups take
//   the read lock, which does nothing on one processor.
// - pgrp_enter and chgproccnt may sleep (pool and malloc); call them from process context.
#include "core/proc.h"

#include "arch/i386/cpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/pcb.h"
#include "arch/i386/vm_machdep.h"
#include "core/kern_synch.h"
#include "core/hashinit.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc_types.h"
#include "core/param.h"
#include "core/sleep.h"
#include "vm/uvm_page.h"

proc* curproc;
proc proc0;
pgrp pgrp0;
session session0;
pcred pcred0;
plimit limit0;
proc* initproc;

proc_list allproc;
proc_list zombproc;
proc_list* const proclists[3] = {&allproc, &zombproc, nullptr};
proc_hash_list deadproc;

proc_hash_list* pidhashtbl;
uint32_t pidhash;
pgrp_hash_list* pgrphashtbl;
uint32_t pgrphash;
uidinfo_hash_list* uihashtbl;
uint32_t uihash;

pool proc_pool, pgrp_pool, pcred_pool, plimit_pool, rusage_pool;

namespace {

// A power-of-two table of list heads, at least `count` entries; its mask in *mask.
template <class H>
H* hash_table(uint32_t count, uint32_t* mask) {
    static_assert(sizeof(H) == sizeof(hash_list_head));
    return static_cast<H*>(hashinit(static_cast<int>(count), HASH_LIST, M_PROC, 0, mask));
}

inline proc_hash_list& pid_bucket(pid_t pid) { return pidhashtbl[static_cast<uint32_t>(pid) & pidhash]; }
inline pgrp_hash_list& pgrp_bucket(pid_t id) { return pgrphashtbl[static_cast<uint32_t>(id) & pgrphash]; }
inline uidinfo_hash_list& uid_bucket(uid_t uid) { return uihashtbl[uid & uihash]; }

// A child keeps its group attached to job control when its parent is in another group of
// the same session; adjust g's count for one such member.
void adjust_jobc(pgrp* g, bool entering) {
    if (entering) {
        ++g->pg_jobc;
    } else if (--g->pg_jobc == 0) {
        pgrp_orphan_check(g);
    }
}

}  // namespace

void proc_init() {
    allproc.first = nullptr;
    zombproc.first = nullptr;
    deadproc.first = nullptr;
    uint32_t mp = static_cast<uint32_t>(maxproc);
    pidhashtbl = hash_table<proc_hash_list>(mp / 4, &pidhash);
    pgrphashtbl = hash_table<pgrp_hash_list>(mp / 4, &pgrphash);
    uihashtbl = hash_table<uidinfo_hash_list>(mp / 16, &uihash);
    pool_init(&proc_pool, sizeof(proc), 0, 0, 0, "procpl", &pool_allocator_kernel);
    pool_init(&pgrp_pool, sizeof(pgrp), 0, 0, 0, "pgrppl", &pool_allocator_kernel);
    pool_init(&pcred_pool, sizeof(pcred), 0, 0, 0, "pcredpl", &pool_allocator_kernel);
    pool_init(&plimit_pool, sizeof(plimit), 0, 0, 0, "plimitpl", &pool_allocator_kernel);
    pool_init(&rusage_pool, sizeof(rusage), 0, 0, 0, "rusgepl", &pool_allocator_kernel);
}

uint32_t proc_list_lock_write() { return spl_raise(IPL_CLOCK); }
void proc_list_unlock_write(uint32_t s) { spl_restore(s); }

int chgproccnt(uid_t uid, int d) {
    assert_may_sleep();
    uidinfo_hash_list& b = uid_bucket(uid);
    for (uidinfo* ui = b.first; ui != nullptr; ui = ui->ui_hash.next) {
        if (ui->ui_uid != uid) continue;
        ui->ui_proccnt += d;
        if (ui->ui_proccnt > 0) return ui->ui_proccnt;
        if (ui->ui_proccnt < 0) panic("chgproccnt: procs < 0");
        uidinfo_hash_list::remove(ui);
        free(ui, M_PROC);
        return 0;
    }
    if (d == 0) return 0;
    if (d < 0) panic("chgproccnt: lost user");
    auto* ui = static_cast<uidinfo*>(malloc(sizeof(uidinfo), M_PROC, M_ZERO));
    ui->ui_uid = uid;
    ui->ui_proccnt = d;
    uid_bucket(uid).insert_head(ui);
    return d;
}

bool proc_is_inferior(const proc* p, const proc* q) {
    for (; p != q; p = p->p_pptr)
        if (p->p_pid == 0) return false;
    return true;
}

proc* proc_find(pid_t pid) {
    proc_list_lock_read();
    proc* p = pid_bucket(pid).first;
    while (p != nullptr && p->p_pid != pid) p = p->p_hash.next;
    proc_list_unlock_read();
    return p;
}

pgrp* pgrp_find(pid_t id) {
    pgrp* g = pgrp_bucket(id).first;
    while (g != nullptr && g->pg_id != id) g = g->pg_hash.next;
    return g;
}

int pgrp_enter(proc* p, pid_t id, bool mksess) {
    assert_may_sleep();
    pgrp* g = pgrp_find(id);
    if (g == nullptr) {
        pid_t pid = p->p_pid;
        g = static_cast<pgrp*>(pool_get(&pgrp_pool, PR_WAITOK));
        memset(g, 0, sizeof *g);
        // The pool may have slept: p may have exited meanwhile.
        if (proc_find(pid) != p) {
            pool_put(&pgrp_pool, g);
            return ESRCH;
        }
        if (mksess) {
            auto* s = static_cast<session*>(malloc(sizeof(session), M_SESSION, M_ZERO));
            s->s_sid = p->p_pid;
            s->s_leader = p;
            s->s_count = 1;
            s->s_ttyvp = nullptr;
            s->s_ttyp = nullptr;
            memcpy(s->s_login, p->p_pgrp->pg_session->s_login, sizeof s->s_login);
            p->p_flag &= ~P_CONTROLT;
            g->pg_session = s;
        } else {
            g->pg_session = p->p_pgrp->pg_session;
            ++g->pg_session->s_count;
        }
        g->pg_id = id;
        g->pg_members.first = nullptr;
        pgrp_bucket(id).insert_head(g);
        g->pg_jobc = 0;
    } else if (g == p->p_pgrp) {
        return 0;
    }
    // Count the new group first, so that no count passes through 0 on the way.
    pgrp* old = p->p_pgrp;
    pgrp_fix_jobc(p, g, true);
    pgrp_fix_jobc(p, old, false);
    pgrp_member_list::remove(p);
    if (old->pg_members.first == nullptr) pgrp_delete(old);
    p->p_pgrp = g;
    g->pg_members.insert_head(p);
    return 0;
}

int pgrp_leave(proc* p) {
    pgrp* g = p->p_pgrp;
    pgrp_member_list::remove(p);
    if (g->pg_members.first == nullptr) pgrp_delete(g);
    p->p_pgrp = nullptr;
    return 0;
}

void pgrp_delete(pgrp* g) {
    session* s = g->pg_session;
    if (s->s_ttyp != nullptr && tty_foreground_group(s->s_ttyp) == g)
        tty_clear_foreground_group(s->s_ttyp);
    pgrp_hash_list::remove(g);
    if (--s->s_count == 0) free(s, M_SESSION);
    pool_put(&pgrp_pool, g);
}

void pgrp_fix_jobc(proc* p, pgrp* g, bool entering) {
    session* s = g->pg_session;
    pgrp* hisg = p->p_pptr != nullptr ? p->p_pptr->p_pgrp : nullptr;
    if (hisg != g && hisg != nullptr && hisg->pg_session == s) adjust_jobc(g, entering);
    for (proc* c = p->p_children.first; c != nullptr; c = c->p_sibling.next) {
        if (c->p_stat == SZOMB || c->p_stat == SDEAD) continue;
        pgrp* cg = c->p_pgrp;
        if (cg != g && cg->pg_session == s) adjust_jobc(cg, entering);
    }
}

void pgrp_orphan_check(pgrp* g) {
    proc* p = g->pg_members.first;
    while (p != nullptr && p->p_stat != SSTOP) p = p->p_pglist.next;
    if (p == nullptr) return;
    for (p = g->pg_members.first; p != nullptr; p = p->p_pglist.next) {
        proc_signal(p, SIGHUP, 1);
        proc_signal(p, SIGCONT, 1);
    }
}

void proc_set_sugid(proc* p) {
    p->p_flag |= P_SUGID;
    plimit* lim = p->p_limit;
    if (lim == nullptr || lim->pl_corename == corename_default) return;
    if (lim->pl_refcnt > 1) {
        plimit* priv = plimit_copy(lim);
        plimit_release(lim);
        p->p_limit = lim = priv;
    }
    free(lim->pl_corename, M_TEMP);
    lim->pl_corename = corename_default;
}

void proc0_init(uint8_t* uarea) {
    proc* p = &proc0;
    curproc = p;
    p->p_cpu = &cpu_info_primary;

    uint32_t s = proc_list_lock_write();
    allproc.insert_head(p);
    p->p_pid = 0;
    pid_bucket(0).insert_head(p);
    proc_list_unlock_write(s);

    pgrp* g = &pgrp0;
    pgrp_bucket(0).insert_head(g);
    g->pg_id = 0;
    g->pg_members.first = nullptr;
    g->pg_members.insert_head(p);
    p->p_pgrp = g;
    g->pg_session = &session0;
    session0.s_count = 1;
    session0.s_sid = 0;
    session0.s_leader = p;

    p->p_flag = P_INMEM | P_SYSTEM | P_NOCLDWAIT;
    p->p_stat = SONPROC;
    p->p_nice = NZERO;
    p->p_usrpri = sched_user_priority(0, NZERO);
    strncpy(p->p_comm, "swapper", sizeof p->p_comm - 1);
    callout_init(&p->p_realit_ch);
    callout_init(&p->p_tsleep_ch);

    pcred0.p_refcnt = 1;
    pcred0.pc_ucred = cred_alloc();
    pcred0.pc_ucred->cr_ngroups = 1;
    p->p_cred = &pcred0;

    for (rlimit& r : limit0.pl_rlimit) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    limit0.pl_rlimit[RLIMIT_NOFILE].rlim_max = maxfiles;
    limit0.pl_rlimit[RLIMIT_NOFILE].rlim_cur = maxfiles < 64 ? maxfiles : 64;
    // No user may be allowed the slots kept for the superuser.
    const int nproc_max = proc_user_max();
    limit0.pl_rlimit[RLIMIT_NPROC].rlim_max = nproc_max;
    limit0.pl_rlimit[RLIMIT_NPROC].rlim_cur = nproc_max < 160 ? nproc_max : 160;
    const int64_t freemem = uvm_free_bytes();
    limit0.pl_rlimit[RLIMIT_RSS].rlim_max = freemem;
    limit0.pl_rlimit[RLIMIT_MEMLOCK] = {freemem / 3, freemem};
    limit0.pl_corename = corename_default;
    limit0.pl_refcnt = 1;
    p->p_limit = &limit0;

    p->p_addr = uarea;
    p->p_stats = reinterpret_cast<proc_stats*>(uarea + sizeof(pcb));
    signal_init_process(p);

    (void)chgproccnt(0, 1);
    runqueue_init();
}
