// The control device: opening, the status, LCT and TID-map copies, reconfiguration on
// request, the secure level, and pass-through frames with their refusals.
#include "tests/host/dev/storage/i2o/iop_fixture.h"

#include "core/cred.h"
#include "core/lib/libkern.h"

namespace ioptest {
namespace {

// Calls the control device's entry points as a process would, with request structures whose
// addresses point into a 64 KiB window of modelled user memory starting at UBASE. Results are read
// back from that window, from the structure the driver updates, and from the requests the model
// recorded. Areas the driver writes to are filled with 0xcc first, so a copy that runs one byte
// too far shows. Requests may sleep, so they run on fibers: ioctl() is for those that end at once,
// and the time-out test spawns its own fiber because the call has to stay asleep while it looks.
constexpr uint32_t UBASE = 0x10000000, USIZE = 0x10000;

class iop_ctl_fixture : public iop_fixture {
protected:
    // User memory is set up afresh for each test. The secure level is a kernel global that
    // outlives a test, so it is cleared here and again in TearDown().
    void SetUp() override {
        iop_fixture::SetUp();
        hosted::user_memory_reset(UBASE, USIZE);
        securelevel = 0;
    }
    void TearDown() override {
        securelevel = 0;
        iop_fixture::TearDown();
    }
    dev_t dev() const { return dev_make(76, 0); }
    uint8_t* user(uint32_t a) { return hosted::user_memory_ptr(a, 1); }
    // Runs the request on a fiber of its own and expects it to have ended when fibers_run()
    // returns. The lambda writes to rv on this stack frame, so a request left sleeping here would
    // be an error; -1 means that it never returned a value.
    int ioctl(uint32_t cmd, void* data) {
        int rv = -1;
        hosted::fiber_id f = hosted::fiber_spawn(60, [&] { rv = iopioctl(dev(), cmd, data, 0, nullptr); });
        hosted::fibers_run();
        EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
        return rv;
    }
};

TEST_F(iop_ctl_fixture, one_opener_at_a_time) {
    attach();
    EXPECT_EQ(iopopen(dev(), 0, 0, nullptr), 0);
    EXPECT_EQ(iopopen(dev(), 0, 0, nullptr), EBUSY);
    EXPECT_EQ(iopclose(dev(), 0, 0, nullptr), 0);
    EXPECT_EQ(iopopen(dev(), 0, 0, nullptr), 0);
    // Minor number 1 names a second IOP, and only one is attached.
    EXPECT_EQ(iopopen(dev_make(76, 1), 0, 0, nullptr), ENXIO);     // no such IOP
}

TEST_F(iop_ctl_fixture, the_status_block_is_copied_up_to_its_88_bytes) {
    attach();
    // One length above the block's size, one below and the exact one: 200 gives 88, 10 gives 10.
    // The driver writes the length it copied back to iov_len.
    for (uint32_t len : {200u, 10u, 88u}) {
        memset(user(UBASE), 0xcc, 256);
        iovec32 iov{UBASE, len};
        ASSERT_EQ(ioctl(IOPIOCGSTATUS, &iov), 0) << len;
        uint32_t n = std::min(len, 88u);
        EXPECT_EQ(iov.iov_len, n) << len;
        EXPECT_EQ(memcmp(user(UBASE), sc->sc_status, n), 0) << len;
        EXPECT_EQ(*user(UBASE + n), 0xcc) << len;
    }
}

TEST_F(iop_ctl_fixture, the_lct_and_tid_map_copies_stop_at_what_is_stored) {
    model.lct = {{0x20, 0x000}, {0x21, 0x041}, {0x22, 0x061}};
    attach();
    struct row {
        uint32_t cmd;
        uint32_t len;
        uint32_t expect;
    } rows[] = {
        {IOPIOCGLCT, 4096, 12 + 3 * 36}, {IOPIOCGLCT, 20, 20}, {IOPIOCGTIDMAP, 4096, 3 * 20}, {IOPIOCGTIDMAP, 7, 7},
    };
    for (const row& r : rows) {
        // One byte more than the longest request, so that even a full 4096-byte copy would leave a
        // byte to check.
        memset(user(UBASE), 0xcc, 4097);
        iovec32 iov{UBASE, r.len};
        ASSERT_EQ(ioctl(r.cmd, &iov), 0);
        EXPECT_EQ(iov.iov_len, r.expect) << std::hex << r.cmd << " " << r.len;
        const void* src = r.cmd == IOPIOCGLCT ? static_cast<const void*>(sc->sc_lct) : sc->sc_tidmap;
        EXPECT_EQ(memcmp(user(UBASE), src, r.expect), 0);
        EXPECT_EQ(*user(UBASE + r.expect), 0xcc);
    }
    // A table whose header claims more than was read gives what was read.
    model.lct_size_words = 1000;
    ASSERT_EQ(iop_lct_get(sc), 0);
    iovec32 iov{UBASE, USIZE};
    ASSERT_EQ(ioctl(IOPIOCGLCT, &iov), 0);
    EXPECT_EQ(iov.iov_len, sc->sc_lctsize);
    EXPECT_EQ(sc->sc_lctsize, 4000u);
}

TEST_F(iop_ctl_fixture, a_reconfiguration_request_scans_the_bus_ports) {
    // Two bus ports of class 0x080, and a third device of another class which must not be scanned.
    model.lct = {{0x20, 0x080}, {0x21, 0x080}, {0x22, 0x010, 0x020}};
    attach();
    size_t first = model.of_fn(0x89).size();
    EXPECT_EQ(first, 2u);                  // the first configuration scanned both ports
    EXPECT_EQ(ioctl(IOPIOCRECONFIG, nullptr), 0);
    std::vector<request> scans = model.of_fn(0x89);
    // The list runs on from bring-up, so indexes 2 and 3 are the scans made by this request.
    ASSERT_EQ(scans.size(), 4u);
    EXPECT_EQ(scans[2].tid(), 0x20u);
    EXPECT_EQ(scans[3].tid(), 0x21u);
}

TEST_F(iop_ctl_fixture, a_raised_secure_level_refuses_every_request) {
    attach();
    // Level 2 refuses even a harmless status read; level 1 still lets requests through to the
    // command check, where an unknown one gets ENOTTY.
    securelevel = 2;
    iovec32 iov{UBASE, 88};
    EXPECT_EQ(ioctl(IOPIOCGSTATUS, &iov), EPERM);
    securelevel = 1;
    EXPECT_EQ(ioctl(IOPIOCGSTATUS, &iov), 0);
    EXPECT_EQ(ioctl(0x12345678, &iov), ENOTTY);
}

TEST_F(iop_ctl_fixture, pass_through_refusals_come_before_anything_is_sent) {
    attach();
    // Lets the reconfiguration thread post its LCT notify and go to sleep. Otherwise it would do
    // so during the first request below, and the counts of posted requests and free wrappers would
    // change for a reason that has nothing to do with the case.
    hosted::fibers_run();
    // A valid frame of 4 words in user memory.
    uint32_t msg[5] = {i2o_msg_word0(4), i2o_msgfunc(0, 0xff), 0, 0, 0};
    memcpy(user(UBASE), msg, sizeof msg);
    struct row {
        const char* name;
        std::function<void(ioppt&)> set;
        int expect;
    } rows[] = {
        {"15-byte message", [](ioppt& p) { p.pt_msglen = 15; }, EINVAL},
        {"message past the frame", [](ioppt& p) { p.pt_msglen = 132; }, EINVAL},
        {"four buffers", [](ioppt& p) { p.pt_nbufs = 4; }, EINVAL},
        {"negative buffers", [](ioppt& p) { p.pt_nbufs = -1; }, EINVAL},
        {"999 ms", [](ioppt& p) { p.pt_timo = 999; }, EINVAL},
        {"300001 ms", [](ioppt& p) { p.pt_timo = 300001; }, EINVAL},
        {"buffer past 64 KiB",
         [](ioppt& p) {
             p.pt_nbufs = 1;
             // One byte over the limit of 65536.
             p.pt_bufs[0] = {UBASE + 0x1000, 65537, 1};
         },
         ENOMEM},
        {"size word beyond the message",
         [this](ioppt&) {
             // 5 words are 20 bytes, but pt_msglen is 16.
             uint32_t w0 = i2o_msg_word0(5);
             memcpy(user(UBASE), &w0, 4);
         },
         EINVAL},
        {"message in a fault", [](ioppt& p) { p.pt_msg = UBASE + USIZE - 8; }, EFAULT},
        // The list entries follow the declared size: one inside the header would put the
        // first entry over the size word, and the post would run far past the frame.
        {"size word 0 with a buffer",
         [this](ioppt& p) {
             uint32_t w0 = i2o_msg_word0(0);
             memcpy(user(UBASE), &w0, 4);
             p.pt_nbufs = 1;
             p.pt_bufs[0] = {UBASE + 0x1000, 512, 0};
         },
         EINVAL},
        {"size word inside the header",
         [this](ioppt&) {
             // 3 words are 12 bytes, less than the 16-byte header.
             uint32_t w0 = i2o_msg_word0(3);
             memcpy(user(UBASE), &w0, 4);
         },
         EINVAL},
        {"no room for the buffers' entries",
         [this](ioppt& p) {
             // 31 words are 124 bytes, which fit a 128-byte frame alone. One buffer needs two more
             // words for its entry, making 132 bytes.
             uint32_t w0 = i2o_msg_word0(31);
             memcpy(user(UBASE), &w0, 4);
             p.pt_msglen = 124;
             p.pt_nbufs = 1;
             p.pt_bufs[0] = {UBASE + 0x1000, 512, 0};
         },
         EINVAL},
    };
    for (const row& r : rows) {
        // Some cases patch the size word in user memory, so the good frame is put back first.
        memcpy(user(UBASE), msg, sizeof msg);
        // A request that passes the checks; each case then spoils one aspect. 1000 ms is the
        // shortest time-out allowed, as the 999 ms case shows.
        ioppt pt{};
        pt.pt_msg = UBASE;
        pt.pt_msglen = 16;
        pt.pt_reply = UBASE + 0x800;
        pt.pt_replylen = 64;
        pt.pt_timo = 1000;
        r.set(pt);
        // Counted just before the call: a refusal must post nothing, and must give back the
        // wrapper and DMA loads it may have taken on the way.
        size_t posted = model.requests.size();
        int wrappers = free_wrappers(), loads = dma.loads_live;
        EXPECT_EQ(ioctl(IOPIOCPT, &pt), r.expect) << r.name;
        EXPECT_EQ(model.requests.size(), posted) << r.name;
        EXPECT_EQ(free_wrappers(), wrappers) << r.name;
        EXPECT_EQ(dma.loads_live, loads) << r.name;
    }
}

// A pass-through the IOP does not answer in time: the caller is told of the time-out, but
// the buffers stay mapped and the wrapper taken while the IOP may still use them, until the
// answer comes.
TEST_F(iop_ctl_fixture, a_timed_out_pass_through_keeps_its_buffers_until_answered) {
    attach();
    hosted::fibers_run();
    uint32_t msg[4] = {i2o_msg_word0(4), i2o_msgfunc(0, 0xff), 0, 0};
    memcpy(user(UBASE), msg, sizeof msg);
    ioppt pt{};
    pt.pt_msg = UBASE;
    pt.pt_msglen = 16;
    pt.pt_reply = UBASE + 0x800;
    pt.pt_replylen = 64;
    pt.pt_timo = 1000;
    pt.pt_nbufs = 1;
    pt.pt_bufs[0] = {UBASE + 0x1000, 512, 0};
    int wrappers = free_wrappers(), loads = dma.loads_live;
    // Set only now, because bring-up needs its answers.
    model.hold = true;
    int rv = -1;
    hosted::fiber_id f = hosted::fiber_spawn(20, [&] { rv = iopioctl(dev(), IOPIOCPT, &pt, 0, nullptr); });
    hosted::fibers_run();
    ASSERT_EQ(model.of_fn(0xff).size(), 1u);
    // Firing the timeout must not end the call. The IOP may still write to the buffer, so the
    // fiber goes back to sleep with one load and one wrapper outstanding.
    for (int i = 0; i < 3; ++i) {              // the time-out, then later ones
        hosted::fiber_timeout(f);
        hosted::fibers_run();
        EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
        EXPECT_EQ(dma.loads_live, loads + 1) << "the buffer is still mapped";
        EXPECT_EQ(free_wrappers(), wrappers - 1);
    }
    // Cleared before the release, so that requests made from here on are answered normally.
    model.hold = false;
    model.release();
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    // The late answer only frees the resources; the caller still gets the time-out's error.
    EXPECT_EQ(rv, EBUSY);
    EXPECT_EQ(dma.loads_live, loads);
    EXPECT_EQ(free_wrappers(), wrappers);
}

TEST_F(iop_ctl_fixture, a_pass_through_frame_is_sent_with_its_buffers_and_its_reply_copied) {
    attach();
    hosted::fibers_run();
    // The declared size is 5 words, so the sixth array element is not part of the message. 0x1234
    // stands in the initiator context, which the driver must overwrite.
    uint32_t msg[6] = {i2o_msg_word0(5), i2o_msgfunc(0x33, 0xff), 0x1234, 0x5678, 0xabcdef};
    memcpy(user(UBASE), msg, sizeof msg);
    for (uint32_t replylen : {64u, 8u}) {
        memset(user(UBASE + 0x800), 0xcc, 64);
        ioppt pt{};
        pt.pt_msg = UBASE;
        pt.pt_msglen = 20;
        pt.pt_reply = UBASE + 0x800;
        pt.pt_replylen = replylen;
        pt.pt_timo = 1000;
        pt.pt_nbufs = 2;
        pt.pt_bufs[0] = {UBASE + 0x1000, 512, 1};
        pt.pt_bufs[1] = {UBASE + 0x2000, 100, 0};
        int wrappers = free_wrappers();
        ASSERT_EQ(ioctl(IOPIOCPT, &pt), 0);
        const request rq = model.of_fn(0xff).back();
        // The 5 words of the message and two for each buffer: 5 + 2 * 2 = 9.
        ASSERT_EQ(rq.words.size(), 9u);
        // The size is raised to 9 words, and the list offset, in bits 4 to 7, says that the
        // entries start at word 5.
        EXPECT_EQ(rq.words[0], 9u << 16 | 5 << 4 | 1);
        EXPECT_EQ(rq.words[1], i2o_msgfunc(0x33, 0xff));
        EXPECT_EQ(rq.words[2], 0u);                           // no initiator
        EXPECT_EQ(rq.words[4], 0xabcdefu);
        // The length is in the low 24 bits. Of the flags, 0x04000000 is set for the buffer whose
        // third field is 1, and 0x80000000 marks the last entry of the list.
        EXPECT_EQ(rq.words[5], 0x54000000u | 512);
        EXPECT_EQ(rq.words[6], UBASE + 0x1000);
        EXPECT_EQ(rq.words[7], 0xd0000000u | 100);
        // The reply: 5 words, cut to the reply buffer.
        uint32_t n = std::min(replylen, 20u);
        EXPECT_EQ(i2o_le32(user(UBASE + 0x800)), i2o_msg_word0(5));
        EXPECT_EQ(*user(UBASE + 0x800 + n), 0xcc) << replylen;
        EXPECT_EQ(free_wrappers(), wrappers);
    }
    // A reply whose size word runs past its frame: no more than the frame is copied, to the
    // process or into the driver's buffer.
    model.rewrite = [](std::vector<uint8_t>& r, uint32_t&, const request& rq) {
        // Only pass-through replies are altered. The upper half of the size word becomes 0xffff, a
        // claim of 262140 bytes, and the bytes after the real reply are 0x5a, which the 0xcc fill
        // cannot be mistaken for.
        if (rq.fn() == 0xff) {
            r.resize(200, 0x5a);
            r[2] = r[3] = 0xff;
        }
    };
    memset(user(UBASE + 0x800), 0xcc, 512);
    ioppt pt{};
    pt.pt_msg = UBASE;
    pt.pt_msglen = 20;
    pt.pt_reply = UBASE + 0x800;
    pt.pt_replylen = 512;
    pt.pt_timo = 1000;
    ASSERT_EQ(ioctl(IOPIOCPT, &pt), 0);
    // Byte 127 is the last of the 128-byte frame and must arrive; byte 128 must stay untouched
    // although the buffer has room for 512.
    EXPECT_EQ(*user(UBASE + 0x800 + 127), 0x5a);
    EXPECT_EQ(*user(UBASE + 0x800 + 128), 0xcc);
}

}  // namespace
}  // namespace ioptest
