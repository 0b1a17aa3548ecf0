// Owners of asynchronous-I/O signals: accepted by the kill rule when named, and delivered by
// the namer's recorded ids to each process they reach, whoever has joined the group or
// taken the pid since.
#include "tests/host/core/proc_fixture.h"

#include <algorithm>

#include "core/cred.h"
#include "core/sigio_owner.h"

namespace {

struct member { pid_t pid; uid_t ruid, euid; int stat = SRUN; };

class sigio_owners : public proc_world {
protected:
    // Processes of group 60 (the first one leads it, in a session of its own).
    void group_of(std::initializer_list<member> ms) {
        bool first = true;
        for (const member& m : ms) {
            proc* q = hosted::proc_make(m.pid, m.ruid);
            q->p_cred->pc_ucred->cr_uid = m.euid;
            ASSERT_EQ(pgrp_enter(q, 60, first), 0);
            q->p_stat = m.stat;
            first = false;
        }
    }
    static std::vector<pid_t> signalled() {
        std::vector<pid_t> out;
        for (const signal_record& s : signals) {
            EXPECT_EQ(s.sig, SIGIO);
            out.push_back(s.pid);
        }
        return out;
    }
};

TEST_F(sigio_owners, delivery_follows_the_setters_ids) {
    struct delivery_case {
        const char* name;
        sigio_setter setter;
        pid_t owner;
        std::vector<pid_t> want;
    };
    const delivery_case cases[] = {
        {"root's group owner reaches every member", {0, 0}, -60, {60, 61, 62, 63}},
        {"a user's group owner reaches the user's own members only", {1000, 1000}, -60, {60, 62, 63}},
        {"a set-id root setter reaches every member", {1000, 0}, -60, {60, 61, 62, 63}},
        {"another user's setter reaches none of them", {2000, 2000}, -60, {}},
        {"a user's process owner", {1000, 1000}, 62, {62}},
        {"a process owner that is root's now", {1000, 1000}, 61, {}},
        {"no owner", {0, 0}, 0, {}},
        {"no such group", {0, 0}, -99, {}},
        {"the id with no negation", {0, 0}, INT32_MIN, {}},
    };
    // 61 is root's; 63 is the user's set-id root program (its real id is the user's).
    group_of({{60, 1000, 1000}, {61, 0, 0}, {62, 1000, 1000}, {63, 1000, 0}, {64, 1000, 1000, SZOMB}});
    for (const delivery_case& c : cases) {
        signals.clear();
        sigio_signal(c.owner, c.setter, SIGIO);
        std::vector<pid_t> got = signalled();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST_F(sigio_owners, the_owner_is_checked_and_its_setter_recorded_when_named) {
    group_of({{60, 0, 0}, {61, 0, 0}});
    proc* user = hosted::proc_make(70, 1000);
    sigio_setter s{7, 7};
    EXPECT_EQ(sigio_owner_accept(user, 61, &s), kerr::perm) << "root's process";
    EXPECT_EQ(sigio_owner_accept(user, -60, &s), kerr::perm) << "a group of root's processes only";
    EXPECT_EQ(sigio_owner_accept(user, 99, &s), kerr::srch);
    EXPECT_EQ(sigio_owner_accept(user, -99, &s), kerr::srch);
    EXPECT_EQ(sigio_owner_accept(user, INT32_MIN, &s), kerr::srch) << "an id with no negation";
    EXPECT_EQ(s.ss_ruid, 7u) << "nothing recorded on a refusal";
    // The user joins the group: now it may name it, and is recorded as the one who did.
    ASSERT_EQ(pgrp_enter(user, 60, false), 0);
    EXPECT_EQ(sigio_owner_accept(user, -60, &s), 0);
    EXPECT_EQ(s.ss_ruid, 1000u);
    EXPECT_EQ(s.ss_euid, 1000u);
    signals.clear();
    sigio_signal(-60, s, SIGIO);
    EXPECT_EQ(signalled(), (std::vector<pid_t>{70})) << "root's members stay out of it";
    EXPECT_EQ(sigio_owner_accept(user, 0, &s), 0) << "no owner";
}

}  // namespace
