// /dev/tty: every entry reaches the caller's controlling-terminal vnode, locked around the
// operation; without one the errors differ by entry and poll reports ready.
#include "tests/host/support/hosted.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include "core/param.h"
#include "core/proc.h"
#include "core/select.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "tty/tty.h"
#include "tty/tty_ctty.h"

namespace {
std::vector<std::string> calls;
vnode* const terminal_vnode = reinterpret_cast<vnode*>(0x7000);
std::string who(vnode* vp) { return vp == terminal_vnode ? "" : " (wrong vnode)"; }
}  // namespace

int vn_lock(vnode* vp, int) { calls.push_back("lock" + who(vp)); return 0; }
int VOP_UNLOCK(vnode* vp, int) { calls.push_back("unlock" + who(vp)); return 0; }
int VOP_OPEN(vnode* vp, int, cred* cr, proc*) { calls.push_back(std::string("open") + (cr ? " cred" : "") + who(vp)); return 0; }
int VOP_READ(vnode* vp, uio*, int, cred*) { calls.push_back("read" + who(vp)); return 0; }
int VOP_WRITE(vnode* vp, uio*, int, cred*) { calls.push_back("write" + who(vp)); return 0; }
int VOP_IOCTL(vnode* vp, uint32_t, void*, int, cred*, proc*) { calls.push_back("ioctl" + who(vp)); return 0; }
int VOP_POLL(vnode* vp, int events, proc*) { calls.push_back("poll" + who(vp)); return events & POLLOUT; }

namespace {

struct ctty : ::testing::Test {
    proc* p = nullptr;
    void SetUp() override {
        hosted::sched_reset();
        p = hosted::proc_make(77);
        curproc = p;
        calls.clear();
    }
    void TearDown() override { session0.s_ttyvp = nullptr; session0.s_leader = nullptr; }
};

TEST_F(ctty, without_a_controlling_terminal) {
    EXPECT_EQ(devttyopen(0, 1, 0, p), ENXIO);
    EXPECT_EQ(devttyread(0, nullptr, 0), EIO);
    EXPECT_EQ(devttywrite(0, nullptr, 0), EIO);
    EXPECT_EQ(devttyioctl(0, TTY_GET_WINDOW_SIZE, nullptr, 0, p), EIO);
    EXPECT_EQ(devttypoll(0, POLLIN | POLLOUT | POLLHUP, p), POLLIN | POLLOUT);
    session0.s_ttyvp = terminal_vnode;
    EXPECT_EQ(devttyopen(0, 1, 0, p), ENXIO) << "the session's terminal is not this process's";
    EXPECT_TRUE(calls.empty());
}

TEST_F(ctty, entries_reach_the_terminal_vnode) {
    session0.s_ttyvp = terminal_vnode;
    p->p_flag |= P_CONTROLT;
    EXPECT_EQ(devttyopen(0, 1, 0, p), 0);
    EXPECT_EQ(devttyread(0, nullptr, 0), 0);
    EXPECT_EQ(devttywrite(0, nullptr, 0), 0);
    EXPECT_EQ(devttyioctl(0, TTY_GET_WINDOW_SIZE, nullptr, 0, p), 0);
    EXPECT_EQ(devttypoll(0, POLLIN | POLLOUT, p), POLLOUT);
    EXPECT_EQ(calls, (std::vector<std::string>{"lock", "open", "unlock", "lock", "read", "unlock",
                                               "lock", "write", "unlock", "ioctl", "poll"}));
}

TEST_F(ctty, controlling_terminal_commands) {
    session0.s_ttyvp = terminal_vnode;
    p->p_flag |= P_CONTROLT;
    EXPECT_EQ(devttyioctl(0, TTY_SET_CONTROLLING, nullptr, 0, p), EINVAL);
    session0.s_leader = p;
    EXPECT_EQ(devttyioctl(0, TTY_DETACH_CONTROLLING, nullptr, 0, p), EINVAL) << "a leader keeps it";
    EXPECT_TRUE(p->p_flag & P_CONTROLT);
    session0.s_leader = nullptr;
    EXPECT_EQ(devttyioctl(0, TTY_DETACH_CONTROLLING, nullptr, 0, p), 0);
    EXPECT_FALSE(p->p_flag & P_CONTROLT);
    EXPECT_EQ(devttyread(0, nullptr, 0), EIO) << "detached";
    EXPECT_TRUE(calls.empty());
}

}  // namespace
