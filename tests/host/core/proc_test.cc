// Processes, groups and sessions: per-user counts, ancestry, lookups, job control and
// orphaned groups, and the identity-change mark.
#include "tests/host/core/proc_fixture.h"

#include "core/malloc_types.h"
#include "core/resource.h"
#include "arch/i386/pcb.h"
#include "arch/i386/vm_machdep.h"
#include "vm/uvm_page.h"

using proc_tables = proc_world;

TEST_F(proc_tables, chgproccnt_counts_and_frees_records) {
    struct step { int d; int want; const char* panic; };
    const step steps[] = {
        {+1, 1, nullptr}, {+2, 3, nullptr}, {-2, 1, nullptr},
        {-1, 0, nullptr},                          // last process: record freed
        {0, 0, nullptr},                           // no record, no change
        {-1, 0, "chgproccnt: lost user"},
    };
    for (const step& s : steps) {
        if (s.panic) {
            EXPECT_EQ(hosted::expect_panic([&] { chgproccnt(500, s.d); }), s.panic);
        } else {
            EXPECT_EQ(chgproccnt(500, s.d), s.want) << "d " << s.d;
        }
    }
    // A user whose count would go negative.
    EXPECT_EQ(chgproccnt(501, 1), 1);
    EXPECT_EQ(hosted::expect_panic([] { chgproccnt(501, -2); }), "chgproccnt: procs < 0");
    // Users sharing a bucket keep separate counts.
    EXPECT_EQ(chgproccnt(7, 1), 1);
    EXPECT_EQ(chgproccnt(7 + (uihash + 1), 1), 1);
    EXPECT_EQ(chgproccnt(7, 1), 2);
}

TEST_F(proc_tables, hash_sizes_follow_maxproc) {
    EXPECT_EQ(pidhash + 1, 256u);
    EXPECT_EQ(pgrphash + 1, 256u);
    EXPECT_EQ(uihash + 1, 64u);
}

TEST_F(proc_tables, inferior_and_find) {
    proc* p0 = hosted::proc_make(0);
    proc* a = hosted::proc_make(10);
    proc* b = hosted::proc_make(11);
    proc* c = hosted::proc_make(12);
    a->p_pptr = p0;
    b->p_pptr = a;
    c->p_pptr = p0;
    EXPECT_TRUE(proc_is_inferior(b, b));
    EXPECT_TRUE(proc_is_inferior(b, a));
    EXPECT_TRUE(proc_is_inferior(b, p0));
    EXPECT_TRUE(proc_is_inferior(c, p0));
    EXPECT_FALSE(proc_is_inferior(b, c));
    EXPECT_FALSE(proc_is_inferior(a, b));

    EXPECT_EQ(proc_find(11), b);
    EXPECT_EQ(proc_find(11 + int(pidhash) + 1), nullptr);   // same bucket, other pid
    proc_hash_list::remove(b);                               // as exit does for a zombie
    EXPECT_EQ(proc_find(11), nullptr);
}

TEST_F(proc_tables, new_session_and_group_lifecycle) {
    proc* p = hosted::proc_make(20);
    p->p_flag |= P_CONTROLT;
    ASSERT_EQ(pgrp_enter(p, 20, true), 0);
    pgrp* g = pgrp_find(20);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(p->p_pgrp, g);
    session* s = g->pg_session;
    EXPECT_NE(s, &session0);
    EXPECT_EQ(s->s_sid, 20);
    EXPECT_EQ(s->s_leader, p);
    EXPECT_EQ(s->s_count, 1);
    EXPECT_STREQ(s->s_login, "root");                       // copied from the old session
    EXPECT_FALSE(p->p_flag & P_CONTROLT);
    EXPECT_EQ(pgrp_enter(p, 20, false), 0);                 // already there

    // A second group in the same session holds a session reference.
    proc* q = hosted::proc_make(21);
    ASSERT_EQ(pgrp_enter(q, 20, false), 0);
    ASSERT_EQ(pgrp_enter(q, 21, false), 0);
    EXPECT_EQ(pgrp_find(21)->pg_session, s);
    EXPECT_EQ(s->s_count, 2);

    // Moving the last member out deletes the group and drops the session reference.
    ASSERT_EQ(pgrp_enter(q, 20, false), 0);
    EXPECT_EQ(pgrp_find(21), nullptr);
    EXPECT_EQ(s->s_count, 1);

    // pgrp_leave of the last members deletes the group and frees the session.
    EXPECT_EQ(pgrp_leave(q), 0);
    EXPECT_EQ(q->p_pgrp, nullptr);
    EXPECT_NE(pgrp_find(20), nullptr);
    EXPECT_EQ(pgrp_leave(p), 0);
    EXPECT_EQ(pgrp_find(20), nullptr);
}

TEST_F(proc_tables, pgrp_enter_of_a_vanished_process_fails) {
    proc* p = hosted::proc_make(30);
    proc_hash_list::remove(p);
    EXPECT_EQ(pgrp_enter(p, 30, true), kerr::srch);
    EXPECT_EQ(pgrp_find(30), nullptr);
    EXPECT_EQ(p->p_pgrp, &pgrp0);
}

TEST_F(proc_tables, orphaned_group_with_stopped_member_gets_hup_then_cont) {
    proc* parent = hosted::proc_make(10);
    proc* child = hosted::proc_make(11);
    proc* other = hosted::proc_make(12);
    child->p_pptr = parent;
    ASSERT_EQ(pgrp_enter(parent, 10, true), 0);
    ASSERT_EQ(pgrp_enter(child, 10, false), 0);
    ASSERT_EQ(pgrp_enter(child, 11, false), 0);
    ASSERT_EQ(pgrp_enter(other, 10, false), 0);
    ASSERT_EQ(pgrp_enter(other, 11, false), 0);
    pgrp* g = pgrp_find(11);
    EXPECT_EQ(g->pg_jobc, 1);                               // child's parent is outside, same session
    EXPECT_EQ(pgrp_find(10)->pg_jobc, 0);
    EXPECT_TRUE(signals.empty());

    // No stopped member: losing the attachment sends nothing.
    ASSERT_EQ(pgrp_enter(child, 10, false), 0);
    EXPECT_EQ(g->pg_jobc, 0);
    EXPECT_TRUE(signals.empty());

    // Attach again, stop a member, and lose the attachment: every member, in list order,
    // gets SIGHUP then SIGCONT.
    ASSERT_EQ(pgrp_enter(child, 11, false), 0);
    EXPECT_EQ(g->pg_jobc, 1);
    other->p_stat = SSTOP;
    ASSERT_EQ(pgrp_enter(child, 10, false), 0);
    EXPECT_EQ(g->pg_jobc, 0);
    // Members of group 11 when the check ran: child (inserted last, at the head), other.
    std::vector<signal_record> want = {{11, SIGHUP}, {11, SIGCONT}, {12, SIGHUP}, {12, SIGCONT}};
    EXPECT_EQ(signals, want);
}

TEST_F(proc_tables, parent_changing_group_adjusts_childrens_groups) {
    proc* parent = hosted::proc_make(10);
    proc* child = hosted::proc_make(11);
    child->p_pptr = parent;
    parent->p_children.first = child;
    ASSERT_EQ(pgrp_enter(parent, 10, true), 0);
    ASSERT_EQ(pgrp_enter(child, 10, false), 0);
    ASSERT_EQ(pgrp_enter(child, 11, false), 0);
    pgrp* cg = pgrp_find(11);
    EXPECT_EQ(cg->pg_jobc, 1);
    // The parent joins the child's group: the child no longer attaches it.
    ASSERT_EQ(pgrp_enter(parent, 11, false), 0);
    EXPECT_EQ(cg->pg_jobc, 0);
    // A zombie child is not counted.
    child->p_stat = SZOMB;
    ASSERT_EQ(pgrp_enter(parent, 12, false), 0);
    EXPECT_EQ(cg->pg_jobc, 0);
}

TEST_F(proc_tables, set_sugid_drops_private_core_name) {
    proc* p = hosted::proc_make(40);
    plimit* shared = plimit_copy(p->p_limit);
    char* name = static_cast<char*>(malloc(16, M_TEMP, M_ZERO));
    memcpy(name, "x.core", 7);
    shared->pl_corename = name;
    shared->pl_refcnt = 2;
    p->p_limit = shared;
    proc_set_sugid(p);
    EXPECT_TRUE(p->p_flag & P_SUGID);
    EXPECT_NE(p->p_limit, shared);
    EXPECT_EQ(shared->pl_refcnt, 1u);
    EXPECT_STREQ(shared->pl_corename, "x.core");            // the other user keeps its copy
    EXPECT_EQ(p->p_limit->pl_corename, corename_default);
    EXPECT_EQ(p->p_limit->pl_refcnt, 1u);

    proc* q = hosted::proc_make(41);
    proc_set_sugid(q);                                      // default template: limits untouched
    EXPECT_TRUE(q->p_flag & P_SUGID);
    EXPECT_EQ(q->p_limit->pl_corename, corename_default);
}

TEST_F(proc_tables, process_zero_from_its_static_records) {
    // Fresh tables, without the fake world's own group 0.
    proc_init();
    pgrp0 = pgrp{};
    session0 = session{};
    proc0 = proc{};
    static uint8_t uarea[UAREA_SIZE];
    const int32_t saved_free = uvmexp.free_pages;
    uvmexp.free_pages = 0xc0000;                             // 3 GB free: past 32 bits signed
    proc0_init(uarea);
    uvmexp.free_pages = saved_free;
    EXPECT_EQ(curproc, &proc0);
    EXPECT_EQ(proc0.p_flag, 0x20204u);
    EXPECT_EQ(proc0.p_stat, SONPROC);
    EXPECT_EQ(proc0.p_nice, NZERO);
    EXPECT_STREQ(proc0.p_comm, "swapper");
    EXPECT_EQ(proc_find(0), &proc0);
    EXPECT_EQ(allproc.first, &proc0);
    EXPECT_EQ(pgrp_find(0), &pgrp0);
    EXPECT_EQ(pgrp0.pg_members.first, &proc0);
    EXPECT_EQ(session0.s_leader, &proc0);
    EXPECT_EQ(session0.s_count, 1);
    EXPECT_EQ(proc0.p_cred->pc_ucred->cr_ngroups, 1);
    EXPECT_EQ(proc0.p_cred->pc_ucred->cr_ref, 1u);
    EXPECT_EQ(chgproccnt(0, 0), 1);                          // user 0 owns process 0
    const plimit* l = proc0.p_limit;
    EXPECT_EQ(l->pl_rlimit[RLIMIT_NOFILE].rlim_cur, 64);
    EXPECT_EQ(l->pl_rlimit[RLIMIT_NOFILE].rlim_max, 1772);
    EXPECT_EQ(l->pl_rlimit[RLIMIT_NPROC].rlim_cur, 160);
    EXPECT_EQ(l->pl_rlimit[RLIMIT_NPROC].rlim_max, 527);    // the table less root's reserve
    EXPECT_EQ(l->pl_rlimit[RLIMIT_CPU].rlim_cur, RLIM_INFINITY);
    constexpr int64_t freemem = 0xc0000000ll;
    EXPECT_EQ(l->pl_rlimit[RLIMIT_RSS].rlim_max, freemem);  // its current value is the VM's
    EXPECT_EQ(l->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur, freemem / 3);
    EXPECT_EQ(l->pl_rlimit[RLIMIT_MEMLOCK].rlim_max, freemem);
    EXPECT_EQ(l->pl_rlimit[RLIMIT_CORE].rlim_max, RLIM_INFINITY);
    EXPECT_EQ(l->pl_corename, corename_default);
    EXPECT_STREQ(corename_default, "%n.core");
    EXPECT_EQ(reinterpret_cast<uint8_t*>(proc0.p_stats), uarea + sizeof(pcb));
    EXPECT_EQ(run_queue_mask, 0u);
    EXPECT_TRUE(runqueue_check());
    curproc = nullptr;
}
