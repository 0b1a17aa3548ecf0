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

// The terminal's vnode: every operation of its vector records its name (without "vop_"),
// and " cred" for an open that passes credentials; poll answers the output events asked.
struct vop_head {                          // how every argument block here begins
    const vnodeop_desc* a_desc;
    vnode* a_vp;
};
vnode terminal_vnode_record;
// Serves every slot of the vector and tells the operations apart by the descriptor at the start of
// the argument block. The block is cast to a specific type just after that descriptor has been
// compared.
int record_op(void* ap) {
    const vnodeop_desc* d = static_cast<vop_head*>(ap)->a_desc;
    std::string name = d->vdesc_name + 4;
    if (d == &vop_open_desc && static_cast<vop_open_args*>(ap)->a_cred) name += " cred";
    if (static_cast<vop_head*>(ap)->a_vp != &terminal_vnode_record) name += " (wrong vnode)";
    calls.push_back(name);
    // Answering POLLOUT alone lets a test tell the vnode's reply from the ready reply given
    // without a terminal, which would include POLLIN.
    if (d == &vop_poll_desc) return static_cast<vop_poll_args*>(ap)->a_events & POLLOUT;
    return 0;
}
vop_t recording_vector[VOP_COUNT];
// Fills the vector and attaches it while globals are being initialised. It stands after the vector
// and the vnode because objects in one file are initialised in order.
vnode* const terminal_vnode = [] {
    for (vop_t& op : recording_vector) op = record_op;
    terminal_vnode_record.v_op = recording_vector;
    return &terminal_vnode_record;
}();
}  // namespace

// Locking goes through this function and is recorded here as "lock", while the unlock is an
// operation of the vector and is recorded by record_op.
int vn_lock(vnode* vp, int) { calls.push_back(vp == terminal_vnode ? "lock" : "lock (wrong vnode)"); return 0; }

namespace {

struct ctty : ::testing::Test {
    proc* p = nullptr;
    void SetUp() override {
        hosted::sched_reset();
        p = hosted::proc_make(77);
        curproc = p;
        calls.clear();
    }
    // session0 is global, so the terminal and leader set by a test are cleared, or the next one
    // would start with them.
    void TearDown() override { session0.s_ttyvp = nullptr; session0.s_leader = nullptr; }
};

TEST_F(ctty, without_a_controlling_terminal) {
    EXPECT_EQ(devttyopen(0, 1, 0, p), ENXIO);
    // A null uio will do because the error has to come back before the transfer is looked at.
    EXPECT_EQ(devttyread(0, nullptr, 0), EIO);
    EXPECT_EQ(devttywrite(0, nullptr, 0), EIO);
    EXPECT_EQ(devttyioctl(0, TTY_GET_WINDOW_SIZE, nullptr, 0, p), EIO);
    // The two ready events come back, but POLLHUP, though asked for, does not.
    EXPECT_EQ(devttypoll(0, POLLIN | POLLOUT | POLLHUP, p), POLLIN | POLLOUT);
    // A terminal in the session is not enough: the process must also have P_CONTROLT, which is
    // still clear here.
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
    // Open, read and write are enclosed in a lock and unlock, whereas ioctl and poll go to the
    // vnode without one. Plain "open", without " cred", also shows that no credentials are passed.
    EXPECT_EQ(calls, (std::vector<std::string>{"lock", "open", "unlock", "lock", "read", "unlock",
                                               "lock", "write", "unlock", "ioctl", "poll"}));
}

TEST_F(ctty, controlling_terminal_commands) {
    session0.s_ttyvp = terminal_vnode;
    p->p_flag |= P_CONTROLT;
    EXPECT_EQ(devttyioctl(0, TTY_SET_CONTROLLING, nullptr, 0, p), EINVAL);
    // Makes the process the session leader for the next check; once the field is cleared again,
    // the same command succeeds and drops P_CONTROLT.
    session0.s_leader = p;
    EXPECT_EQ(devttyioctl(0, TTY_DETACH_CONTROLLING, nullptr, 0, p), EINVAL) << "a leader keeps it";
    EXPECT_TRUE(p->p_flag & P_CONTROLT);
    session0.s_leader = nullptr;
    EXPECT_EQ(devttyioctl(0, TTY_DETACH_CONTROLLING, nullptr, 0, p), 0);
    EXPECT_FALSE(p->p_flag & P_CONTROLT);
    EXPECT_EQ(devttyread(0, nullptr, 0), EIO) << "detached";
    // The terminal was set throughout, so an empty list shows that both commands are answered
    // without being passed on to its vnode.
    EXPECT_TRUE(calls.empty());
}

}  // namespace
