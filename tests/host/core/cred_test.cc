// Credentials and the identity calls.
#include "tests/host/core/proc_fixture.h"

#include "core/cred.h"

namespace {
constexpr uint32_t UBASE = 0x10000;

// Real, effective and saved id, in this order, for users and groups alike.
struct ids { uint32_t r, e, s; };
// The real and saved ids sit in the process's own p_cred, while the effective one is in the
// pc_ucred it points to, which several holders can share.
ids uids(proc* p) { return {p->p_cred->p_ruid, p->p_cred->pc_ucred->cr_uid, p->p_cred->p_svuid}; }
ids gids(proc* p) { return {p->p_cred->p_rgid, p->p_cred->pc_ucred->cr_gid, p->p_cred->p_svgid}; }
// Writes the effective id in place without copying, so it is only for a process whose credential
// is not shared.
void set_ids(proc* p, ids u) {
    p->p_cred->p_ruid = u.r;
    p->p_cred->pc_ucred->cr_uid = u.e;
    p->p_cred->p_svuid = u.s;
}
void set_gids(proc* p, ids g) {
    p->p_cred->p_rgid = g.r;
    p->p_cred->pc_ucred->cr_gid = g.e;
    p->p_cred->p_svgid = g.s;
}
}  // namespace

using cred_calls = proc_world;

// Success sets ASU in the accounting flags and failure leaves them alone. The flags pointer may be
// null.
TEST_F(cred_calls, superuser_check_records_privilege) {
    cred cr{};
    uint16_t ac = 0;
    EXPECT_EQ(superuser_check(&cr, &ac), 0);
    EXPECT_EQ(ac, ASU);
    cr.cr_uid = 5;
    ac = 0;
    EXPECT_EQ(superuser_check(&cr, &ac), kerr::perm);
    EXPECT_EQ(ac, 0);
    EXPECT_EQ(superuser_check(&cr, nullptr), kerr::perm);
}

TEST_F(cred_calls, copy_on_write_and_group_membership) {
    cred* a = cred_alloc();
    a->cr_ngroups = 2;
    a->cr_groups[0] = 10;
    a->cr_groups[1] = 11;
    a->cr_groups[2] = 12;                     // beyond the count: not a member
    a->cr_gid = 99;                           // the effective group field is not looked at
    EXPECT_EQ(cred_copy_on_write(a), a);      // not shared: the same one
    // A second reference makes the credential shared. The copy takes one reference away from the
    // original, 2 - 1 = 1, and starts with one of its own.
    ++a->cr_ref;
    cred* b = cred_copy_on_write(a);
    EXPECT_NE(b, a);
    EXPECT_EQ(a->cr_ref, 1u);
    EXPECT_EQ(b->cr_ref, 1u);
    EXPECT_EQ(cred_group_member(11, b), 1);
    EXPECT_EQ(cred_group_member(12, b), 0);
    EXPECT_EQ(cred_group_member(99, b), 0);
    // The external form carries only the ids and groups; the reference count stays 0 and is not
    // taken from it.
    cred_external x{};
    x.cx_uid = 3;
    x.cx_ngroups = 1;
    x.cx_groups[0] = 7;
    cred c{};
    cred_from_external(&c, &x);
    EXPECT_EQ(c.cr_ref, 0u);
    EXPECT_EQ(c.cr_uid, 3u);
    EXPECT_EQ(cred_group_member(7, &c), 1);
    // Each of the two has a single reference left, so each needs its own release.
    cred_release(b);
    cred_release(a);
}

TEST_F(cred_calls, uid_changes) {
    struct uid_case {
        const char* name;
        ids before;
        // Selects the call in the loop below. Only setreuid uses b, and there -1 leaves that id as
        // it is.
        int call;                             // 0 setuid, 1 seteuid, 2 setreuid
        int32_t a, b;
        int error;
        ids after;
        bool sugid;
    };
    // An unprivileged caller can only move between ids it already holds. Where setreuid changes
    // the ids, the saved uid takes the new effective one: swapping {1000, 1001, 1001} gives {1001,
    // 1000, 1000}. A call that fails or changes nothing must not set P_SUGID.
    const uid_case cases[] = {
        {"setuid(0) by real root with euid 1000", {0, 1000, 1000}, 0, 0, 0, 0, {0, 0, 0}, true},
        {"setuid to another uid, not root", {1000, 1000, 1000}, 0, 5, 0, kerr::perm, {1000, 1000, 1000}, false},
        {"setuid to the ids already held", {7, 7, 7}, 0, 7, 0, 0, {7, 7, 7}, false},
        {"seteuid to the saved uid", {1000, 1000, 2000}, 1, 2000, 0, 0, {1000, 2000, 2000}, true},
        {"seteuid to a foreign uid", {1000, 1000, 2000}, 1, 3000, 0, kerr::perm, {1000, 1000, 2000}, false},
        {"setreuid(-1, -1)", {1000, 1001, 1002}, 2, -1, -1, 0, {1000, 1001, 1002}, false},
        {"setreuid swap real and effective", {1000, 1001, 1001}, 2, 1001, 1000, 0, {1001, 1000, 1000}, true},
        {"setreuid real to a foreign uid", {1000, 1001, 1001}, 2, 5, -1, kerr::perm, {1000, 1001, 1001}, false},
        {"setreuid euid to the saved uid", {1000, 1001, 1002}, 2, -1, 1002, 0, {1000, 1002, 1002}, true},
    };
    for (const uid_case& c : cases) {
        // Each row starts without the previous row's process, so pid 50 can be made again.
        hosted::sched_reset();
        proc* p = hosted::proc_make(50, c.before.r);
        set_ids(p, c.before);
        (void)chgproccnt(c.before.r, 1);
        int32_t rv[2] = {};
        int err;
        if (c.call == 0) {
            sys_setuid_args a{static_cast<uid_t>(c.a)};
            err = sys_setuid(p, &a, rv);
        } else if (c.call == 1) {
            // seteuid shares the argument structure of setuid, as both take one uid.
            sys_setuid_args a{static_cast<uid_t>(c.a)};
            err = sys_seteuid(p, &a, rv);
        } else {
            sys_setreuid_args a{c.a, c.b};
            err = sys_setreuid(p, &a, rv);
        }
        EXPECT_EQ(err, c.error) << c.name;
        ids got = uids(p);
        EXPECT_EQ(got.r, c.after.r) << c.name;
        EXPECT_EQ(got.e, c.after.e) << c.name;
        EXPECT_EQ(got.s, c.after.s) << c.name;
        EXPECT_EQ(bool(p->p_flag & P_SUGID), c.sugid) << c.name;
        // The process count follows the real uid.
        if (got.r != c.before.r) {
            // A change of 0 only reads the count. The one process charged to the old real uid must
            // have moved to the new one, leaving 0 behind.
            EXPECT_EQ(chgproccnt(got.r, 0), 1) << c.name;
            EXPECT_EQ(chgproccnt(c.before.r, 0), 0) << c.name;
        }
    }
}

TEST_F(cred_calls, setuid_by_real_root_needs_no_privilege_check) {
    proc* p = hosted::proc_make(50, 0);
    set_ids(p, {0, 1000, 1000});
    (void)chgproccnt(0, 1);
    sys_setuid_args a{0};
    int32_t rv[2];
    EXPECT_EQ(sys_setuid(p, &a, rv), 0);
    // The requested uid equals the real uid, so the call succeeds without asking superuser_check,
    // which would have set ASU.
    EXPECT_EQ(p->p_acflag & ASU, 0);
}

TEST_F(cred_calls, gid_changes) {
    proc* p = hosted::proc_make(50, 1000);
    // The saved gid differs from the other two, so a move to 200 can only be allowed by it.
    set_gids(p, {100, 100, 200});
    int32_t rv[2];
    sys_setgid_args a{200};
    EXPECT_EQ(sys_setegid(p, &a, rv), 0);         // to the saved gid
    EXPECT_EQ(gids(p).e, 200u);
    // 300 is none of the gids held, and the process has uid 1000.
    sys_setgid_args bad{300};
    EXPECT_EQ(sys_setgid(p, &bad, rv), kerr::perm);
    sys_setregid_args keep{-1, -1};
    // Cleared so that the flag tells only what the next call does; the setegid above has already
    // changed an id.
    p->p_flag = 0;
    EXPECT_EQ(sys_setregid(p, &keep, rv), 0);
    EXPECT_FALSE(p->p_flag & P_SUGID);
    // The gids are now real 100 and effective 200, so this swaps them, and the saved gid follows
    // the new effective one to 100.
    sys_setregid_args swap{200, 100};
    EXPECT_EQ(sys_setregid(p, &swap, rv), 0);
    EXPECT_EQ(gids(p).r, 200u);
    EXPECT_EQ(gids(p).e, 100u);
    EXPECT_EQ(gids(p).s, 100u);
    EXPECT_TRUE(p->p_flag & P_SUGID);
    // A shared credential is copied before it changes.
    cred* shared = p->p_cred->pc_ucred;
    // Stands for another holder of the credential. The change below must go into a copy: the
    // shared one keeps gid 100 and drops from two references to one.
    ++shared->cr_ref;
    sys_setgid_args back{200};
    EXPECT_EQ(sys_setegid(p, &back, rv), 0);
    EXPECT_NE(p->p_cred->pc_ucred, shared);
    EXPECT_EQ(shared->cr_gid, 100u);
    EXPECT_EQ(shared->cr_ref, 1u);
}

TEST_F(cred_calls, group_lists) {
    hosted::user_memory_reset(UBASE, 4096);
    proc* p = hosted::proc_make(50, 0);
    int32_t rv[2] = {};
    // A size of 0 asks only for the number of groups, so the null address is never written.
    sys_getgroups_args count{0, 0};
    EXPECT_EQ(sys_getgroups(p, &count, rv), 0);
    EXPECT_EQ(rv[0], 1);
    sys_getgroups_args small{0, UBASE};
    p->p_cred->pc_ucred->cr_ngroups = 2;
    // One slot for two groups is an error; the list is not cut short.
    small.gidsetsize = 1;
    EXPECT_EQ(sys_getgroups(p, &small, rv), kerr::inval);

    uint32_t list[17] = {0, 5, 6};
    memcpy(hosted::user_memory_ptr(UBASE, sizeof list), list, sizeof list);
    // One more than the 16 groups a credential can hold.
    sys_setgroups_args too_many{17, UBASE};
    EXPECT_EQ(sys_setgroups(p, &too_many, rv), kerr::inval);
    sys_setgroups_args three{3, UBASE};
    EXPECT_EQ(sys_setgroups(p, &three, rv), 0);
    EXPECT_TRUE(p->p_flag & P_SUGID);
    EXPECT_EQ(p->p_cred->pc_ucred->cr_ngroups, 3);
    // Cleared to show that setting an identical list does not mark the process again.
    p->p_flag = 0;
    EXPECT_EQ(sys_setgroups(p, &three, rv), 0);              // the same list again
    EXPECT_FALSE(p->p_flag & P_SUGID);
    // Reads back to another part of the user page, so the comparison cannot match the input by
    // accident. Three ids of 4 bytes make the 12 bytes compared.
    sys_getgroups_args all{16, UBASE + 512};
    EXPECT_EQ(sys_getgroups(p, &all, rv), 0);
    EXPECT_EQ(rv[0], 3);
    EXPECT_EQ(memcmp(hosted::user_memory_ptr(UBASE + 512, 12), list, 12), 0);
    // Two ids need 8 bytes, but only 2 are left before the end of the 4096-byte region.
    sys_setgroups_args fault{2, UBASE + 4094};
    EXPECT_EQ(sys_setgroups(p, &fault, rv), kerr::fault);

    // The same list that was accepted before is now refused, because the effective uid is no
    // longer 0.
    p->p_cred->pc_ucred->cr_uid = 5;
    EXPECT_EQ(sys_setgroups(p, &three, rv), kerr::perm);
}

TEST_F(cred_calls, sessions_and_groups) {
    // A parent outside the new session, for the leader and later for the unrelated process.
    proc* p0 = hosted::proc_make(0);
    proc* leader = hosted::proc_make(60);
    leader->p_pptr = p0;
    int32_t rv[2] = {};
    // The new session and its group take the caller's pid, 60. That makes the caller a group
    // leader, which is why a second call fails.
    EXPECT_EQ(sys_setsid(leader, nullptr, rv), 0);
    EXPECT_EQ(rv[0], 60);
    EXPECT_EQ(sys_setsid(leader, nullptr, rv), kerr::perm);    // already a group leader

    // Pid 0 means the calling process.
    sys_getsid_args self{0};
    EXPECT_EQ(sys_getsid(leader, &self, rv), 0);
    EXPECT_EQ(rv[0], 60);
    sys_getsid_args none{999};
    EXPECT_EQ(sys_getsid(leader, &none, rv), kerr::srch);
    sys_getpgid_args none_g{999};
    EXPECT_EQ(sys_getpgid(leader, &none_g, rv), kerr::srch);

    proc* child = hosted::proc_make(61);
    child->p_pptr = leader;
    // Joins the leader's existing group; false means that no new session is made.
    ASSERT_EQ(pgrp_enter(child, 60, false), 0);
    // A group id of 0 means the target's own pid, so the child becomes the leader of a new group
    // 61.
    sys_setpgid_args mk{61, 0};
    EXPECT_EQ(sys_setpgid(leader, &mk, rv), 0);
    EXPECT_EQ(child->p_pgrp->pg_id, 61);
    sys_setpgid_args neg{61, -1};
    EXPECT_EQ(sys_setpgid(leader, &neg, rv), kerr::inval);
    sys_setpgid_args leader_self{0, 61};
    EXPECT_EQ(sys_setpgid(leader, &leader_self, rv), kerr::perm);   // a session leader
    sys_setpgid_args nogroup{61, 77};
    EXPECT_EQ(sys_setpgid(leader, &nogroup, rv), kerr::perm);       // no such group in the session
    // Once a child has executed a new program, its parent may no longer move it. The group 60
    // exists in the session, so the flag is the only obstacle.
    child->p_flag |= P_EXEC;
    sys_setpgid_args back{61, 60};
    EXPECT_EQ(sys_setpgid(leader, &back, rv), kerr::acces);
    child->p_flag &= ~P_EXEC;

    proc* stranger = hosted::proc_make(62);
    stranger->p_pptr = leader;                                  // a child in another session
    // Being a child is not enough: the target must also be in the caller's session. A process that
    // is not a child at all gives srch instead.
    sys_setpgid_args other{62, 0};
    EXPECT_EQ(sys_setpgid(leader, &other, rv), kerr::perm);
    proc* unrelated = hosted::proc_make(63);
    unrelated->p_pptr = p0;
    sys_setpgid_args notmine{63, 0};
    EXPECT_EQ(sys_setpgid(leader, &notmine, rv), kerr::srch);
}

TEST_F(cred_calls, login_name) {
    hosted::user_memory_reset(UBASE, 4096);
    proc* p = hosted::proc_make(70);
    // The login name is kept in the session, so the process gets one of its own.
    ASSERT_EQ(pgrp_enter(p, 70, true), 0);
    int32_t rv[2];
    // Twenty letters and a NUL do not fit in the 16 bytes of a login name.
    const char twenty[] = "abcdefghijklmnopqrst";
    memcpy(hosted::user_memory_ptr(UBASE, sizeof twenty), twenty, sizeof twenty);
    sys_setlogin_args too_long{UBASE};
    EXPECT_EQ(sys_setlogin(p, &too_long, rv), kerr::inval);
    memcpy(hosted::user_memory_ptr(UBASE, 6), "alice", 6);
    sys_setlogin_args ok{UBASE};
    EXPECT_EQ(sys_setlogin(p, &ok, rv), 0);
    // The fill pattern shows how far the copy reaches. The caller offers 100 bytes, but only the
    // 16 of the name field may be written, so byte 16 keeps 0x55.
    memset(hosted::user_memory_ptr(UBASE + 1024, 200), 0x55, 200);
    sys_getlogin_args get{UBASE + 1024, 100};
    EXPECT_EQ(sys_getlogin(p, &get, rv), 0);
    const uint8_t* out = hosted::user_memory_ptr(UBASE + 1024, 17);
    EXPECT_STREQ(reinterpret_cast<const char*>(out), "alice");
    EXPECT_EQ(out[15], 0);                                       // 16 bytes, NUL-padded
    EXPECT_EQ(out[16], 0x55);                                    // and no more
    // The name that was accepted above now fails, as setting it takes the superuser.
    p->p_cred->pc_ucred->cr_uid = 9;
    EXPECT_EQ(sys_setlogin(p, &ok, rv), kerr::perm);
}
