// The log device: reads that consume the message ring in runs across its wrap, the
// unread-bytes count, the one-opener rule, a damaged buffer, and SIGIO to the owner.
#include "tests/host/core/proc_fixture.h"

#include "core/kprintf.h"
#include "core/signal.h"
#include "core/subr_log.h"
#include "core/uio.h"
#include "fs/vfs/vnode.h"
#include "sys/ioctl.h"

namespace {
// Gives each log test a message buffer of its own, opened by process 50, and helpers that fill,
// read and measure it. The buffer lives in a vector owned by the fixture, and msgbuf_init makes it
// the system's global one, so TearDown closes the device and clears the global pointer before the
// memory goes. Tests place text straight into the ring and set its read and write indexes, then
// read it back through logread and logioctl. The signal tests call log_wakeup directly and compare
// the signals recorded by the process fixture.
class log_device : public proc_world {
protected:
    void SetUp() override {
        proc_world::SetUp();
        // The area must have its full size before msgbuf_init, because resizing the vector later
        // could move the memory under the global pointer.
        area.assign(MSGBUF_SIZE, 0);
        msgbuf_init(area.data(), area.size());
        mb = msgbuf_ptr;
        p = hosted::proc_make(50);
        ASSERT_EQ(logopen(0, 0, 0, p), 0);
    }
    void TearDown() override {
        (void)logclose(0, 0, 0, p);
        msgbuf_ptr = nullptr;
        msgbuf_enabled = 0;
        proc_world::TearDown();
    }
    // Unread text: `tail` bytes at the end of the ring, then `head` at its start.
    void wrapped(const std::string& tail, const std::string& head) {
        memcpy(mb->msg_bufc + mb->msg_bufs - tail.size(), tail.data(), tail.size());
        memcpy(mb->msg_bufc, head.data(), head.size());
        // A read index above the write index is what marks the ring as wrapped. With 10 tail and 5
        // head bytes the read index is size - 10 and the write index 5, so the unread count is 5 -
        // (size - 10) + size = 15.
        mb->msg_bufr = mb->msg_bufs - static_cast<int32_t>(tail.size());
        mb->msg_bufx = static_cast<int32_t>(head.size());
    }
    std::string read(uint32_t n, int flags = 0, int* error = nullptr) {
        std::string out(n, '\0');
        iovec iov{out.data(), n};
        uio u{&iov, 1, 0, n, UIO_SYSSPACE, UIO_READ, nullptr};
        int e = logread(0, &u, flags);
        if (error != nullptr) *error = e;
        // The residual counts the bytes not transferred, so the string shrinks to what was really
        // read and is empty after an error that moved nothing.
        out.resize(n - u.uio_resid);
        return out;
    }
    int unread() {
        // Starts at -1, so a call that stored no count cannot pass for an empty ring.
        int n = -1;
        EXPECT_EQ(logioctl(0, FIONREAD, &n, 0, p), 0);
        return n;
    }
    std::vector<char> area;
    msgbuf* mb = nullptr;
    proc* p = nullptr;
};
}  // namespace

TEST_F(log_device, reads_run_across_the_wrap) {
    wrapped("0123456789", "abcde");
    EXPECT_EQ(unread(), 15) << "write - read + the text size once wrapped";
    EXPECT_EQ(read(4), "0123");
    EXPECT_EQ(unread(), 11);
    // A single read asks for 100 bytes and gets 11: the 6 left at the end of the ring, then the 5
    // at its start.
    EXPECT_EQ(read(100), "456789abcde");
    EXPECT_EQ(unread(), 0);
    int error = 0;
    // The flag is needed because a read of an empty ring would otherwise sleep.
    EXPECT_EQ(read(10, IO_NDELAY, &error), "");
    EXPECT_EQ(error, EWOULDBLOCK) << "nothing to read without blocking";
}

TEST_F(log_device, opens_and_damage) {
    EXPECT_EQ(logopen(0, 0, 0, p), EBUSY) << "one opener";
    (void)logclose(0, 0, 0, p);
    // Damaged only after the close, so the next open's answer concerns the buffer and not an
    // earlier opener.
    mb->msg_magic = 0;
    EXPECT_EQ(logopen(0, 0, 0, p), ENXIO);
    EXPECT_EQ(msgbuf_enabled, 0) << "logging into the damaged buffer is off";
    EXPECT_NE(log_open, 0) << "the device stays marked open";
    int dummy = 0;
    // The device does not handle this command and passes it back; the generic ioctl call turns
    // that answer into ENOTTY.
    EXPECT_EQ(logioctl(0, 0x20006601, &dummy, 0, p), EPASSTHROUGH);
}

TEST_F(log_device, sigio_goes_to_the_owner) {
    proc* leader = hosted::proc_make(42);
    ASSERT_EQ(pgrp_enter(leader, 42, true), 0);
    ASSERT_EQ(pgrp_enter(hosted::proc_make(43), 42, false), 0);
    // A negative owner names a process group and a positive one a single process, as with 50
    // further down.
    int on = 1, owner = -42;
    // Without this switch the device has an owner but sends no SIGIO.
    ASSERT_EQ(logioctl(0, FIOASYNC, &on, 0, p), 0);
    ASSERT_EQ(logioctl(0, TIOCSPGRP, &owner, 0, p), 0);
    int got = 0;
    ASSERT_EQ(logioctl(0, TIOCGPGRP, &got, 0, p), 0);
    EXPECT_EQ(got, -42);
    signals.clear();
    log_wakeup();
    log_wakeup();
    // Process 43 joined the group last and is signalled first. Two wakeups give four records
    // because signals are not merged.
    EXPECT_EQ(signals, (std::vector<signal_record>{{43, SIGIO}, {42, SIGIO}, {43, SIGIO}, {42, SIGIO}}))
        << "every member of group 42, at every message";
    owner = 50;
    ASSERT_EQ(logioctl(0, TIOCSPGRP, &owner, 0, p), 0);
    signals.clear();
    log_wakeup();
    EXPECT_EQ(signals, (std::vector<signal_record>{{50, SIGIO}}));
    (void)logclose(0, 0, 0, p);
    signals.clear();
    log_wakeup();
    EXPECT_TRUE(signals.empty()) << "nothing while closed";
}

TEST_F(log_device, owner_is_checked_and_signalled_as_its_setter_may) {
    // A user reaches the open device through a descriptor root handed down.
    proc* user = hosted::proc_make(60, 1000);
    ASSERT_EQ(pgrp_enter(user, 60, true), 0);
    proc* root_member = hosted::proc_make(61);
    ASSERT_EQ(pgrp_enter(root_member, 60, false), 0);
    int on = 1;
    ASSERT_EQ(logioctl(0, FIOASYNC, &on, 0, user), 0);
    struct owner_case { const char* name; int owner; int error; };
    constexpr owner_case refused[] = {
        {"root's process", 50, kerr::perm},
        {"no such process", 9999, kerr::srch},
        {"no such group", -9999, kerr::srch},
    };
    for (const owner_case& c : refused) {
        int owner = c.owner;
        EXPECT_EQ(logioctl(0, TIOCSPGRP, &owner, 0, user), c.error) << c.name;
    }
    int got = 0;
    ASSERT_EQ(logioctl(0, TIOCGPGRP, &got, 0, user), 0);
    // Opening the device made process 50 its owner, and none of the three refused calls may change
    // that.
    EXPECT_EQ(got, 50) << "a refused owner leaves the opener in place";
    // Its own group, which root's process shares: only the user's member hears of it.
    int owner = -60;
    ASSERT_EQ(logioctl(0, TIOCSPGRP, &owner, 0, user), 0);
    signals.clear();
    log_wakeup();
    // Process 61 is in the group too but belongs to root. Delivery follows the rights of the user
    // who set the owner, so it is passed over.
    EXPECT_EQ(signals, (std::vector<signal_record>{{60, SIGIO}}));
}
