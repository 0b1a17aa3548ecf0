// Event queues through an open multiplexer: the read rules, wrapping, overflow, sleeping
// readers and poll.
#include "tests/host/dev/wscons/wscons_fixture.h"

#include "core/file.h"
#include "core/proc.h"
#include "core/signal.h"
#include "core/uio.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wsmuxvar.h"
#include "fs/vfs/vnode.h"
#include "sys/poll.h"

using namespace wscons_test;

namespace {

// The tests inject events by ioctl into multiplexer 7 and read them back through its device entry
// points, while q gives a direct view of the queue's indices. The queue is looked up after the
// open has succeeded.
struct wsevent_fixture : ::testing::Test {
    proc* p = nullptr;
    dev_t dev = dev_make(WSMUX_MAJOR, 7);
    wseventvar* q = nullptr;

    void SetUp() override {
        hosted::sched_reset();
        kernel_memory_once();
        p = hosted::proc_make(60);
        // -1 is no result of an open, so the check also fails if the process never ran.
        int e = -1;
        run([&] { e = wsmuxopen(dev, FREAD, 0, p); });
        ASSERT_EQ(e, 0);
        q = wsmux_getmux(7)->sc_base.me_evp;
        ASSERT_NE(q, nullptr);
    }
    void TearDown() override {
        (void)wsmuxclose(dev, FREAD, 0, p);
        hosted::fibers_reset();
    }
    // sched_run also returns when the process has gone to sleep, so a return does not mean that fn
    // has finished.
    void run(const std::function<void()>& fn) {
        hosted::proc_spawn(p, fn);
        hosted::sched_run();
    }
    int inject(int value) {
        wscons_event ev{WSCONS_EVENT_KEY_DOWN, value, 0, 0};
        return wsmuxioctl(dev, MUX_INJECT_EVENT, &ev, FWRITE, p);
    }
    // Reads into a buffer of n bytes: the error and the values of the events read.
    std::pair<int, std::vector<int>> read(uint32_t n, int flags = 0) {
        std::vector<wscons_event> buf(n / sizeof(wscons_event) + 1);
        iovec iov{buf.data(), n};
        uio u{&iov, 1, 0, n, UIO_SYSSPACE, UIO_READ, p};
        int e = wsmuxread(dev, &u, flags);
        std::vector<int> values;
        for (uint32_t i = 0; i < (n - u.uio_resid) / sizeof(wscons_event); i++) values.push_back(buf[i].value);
        EXPECT_EQ((n - u.uio_resid) % sizeof(wscons_event), 0u) << "whole events only";
        return {e, values};
    }
};

TEST_F(wsevent_fixture, reads_move_whole_events) {
    ASSERT_EQ(inject(1), 0);
    ASSERT_EQ(inject(2), 0);
    // 15 bytes can't hold one event. The error consumes nothing: the next read still gets event 1,
    // and its 4 spare bytes stay unused although event 2 is waiting.
    EXPECT_EQ(read(15).first, EMSGSIZE);
    EXPECT_EQ(read(20), (std::pair<int, std::vector<int>>{0, {1}}));
    EXPECT_EQ(read(64), (std::pair<int, std::vector<int>>{0, {2}}));
    EXPECT_EQ(read(64, IO_NDELAY).first, EAGAIN);
    EXPECT_EQ(q->q[0].type, WSCONS_EVENT_KEY_DOWN);
}

TEST_F(wsevent_fixture, a_wrapped_queue_reads_its_end_then_its_start) {
    // Equal indices mean an empty queue, wherever they stand. Six events fill the last three slots
    // and slots 0 to 2, so put ends at 3. The first read has to join three events from the end
    // with two from the start.
    q->get = q->put = WSEVENT_QSIZE - 3;
    for (int i = 0; i < 6; i++) ASSERT_EQ(inject(i), 0);
    EXPECT_EQ(q->put, 3u);
    EXPECT_EQ(read(16 * 5), (std::pair<int, std::vector<int>>{0, {0, 1, 2, 3, 4}}));
    EXPECT_EQ(read(16 * 5), (std::pair<int, std::vector<int>>{0, {5}}));
}

TEST_F(wsevent_fixture, at_most_255_events_wait) {
    // One slot stays free, since a full ring would otherwise look like an empty one. The refused
    // event is not stored: the last value read is 254.
    for (int i = 0; i < WSEVENT_QSIZE - 1; i++) ASSERT_EQ(inject(i), 0) << i;
    EXPECT_EQ(inject(999), ENOSPC);
    auto r = read(16 * 300);
    EXPECT_EQ(r.second.size(), 255u);
    EXPECT_EQ(r.second.back(), 254);
}

TEST_F(wsevent_fixture, a_sleeping_reader_is_woken_and_poll_reports_readiness) {
    // -1 stays in place until the read returns, which tells a sleeping reader from a finished one.
    std::pair<int, std::vector<int>> got{-1, {}};
    hosted::proc_spawn(p, [&] { got = read(64); });
    hosted::sched_run();
    EXPECT_EQ(got.first, -1) << "still asleep";
    EXPECT_EQ(wsmuxpoll(dev, POLLIN | POLLOUT, p), 0) << "nothing to read, write is never reported";
    ASSERT_EQ(inject(5), 0);
    // The injection makes the reader runnable, but it needs this second run to fetch the event.
    hosted::sched_run();
    EXPECT_EQ(got, (std::pair<int, std::vector<int>>{0, {5}}));
    ASSERT_EQ(inject(6), 0);
    EXPECT_EQ(wsmuxpoll(dev, POLLIN | POLLOUT, p), POLLIN);
}

}  // namespace

namespace {

TEST_F(wsevent_fixture, asynchronous_readers_get_sigio_while_they_exist) {
    // SIGIO is marked as caught because its default action in BSD is to be discarded, which would
    // leave nothing pending to check.
    sigset_add(p->p_sigcatch, SIGIO);
    int on = 1;
    ASSERT_EQ(wsmuxioctl(dev, FILE_SET_ASYNC, &on, 0, p), 0);
    ASSERT_EQ(inject(1), 0);
    EXPECT_TRUE(sigset_has(p->p_siglist, SIGIO));
    // The pending signal is cleared so that the next check sees the second event alone.
    sigset_del(p->p_siglist, SIGIO);
    // An opener that has gone (on no process list) is never touched.
    alignas(proc) static unsigned char gone[sizeof(proc)];
    q->io = reinterpret_cast<proc*>(gone);
    ASSERT_EQ(inject(2), 0);
    EXPECT_FALSE(sigset_has(p->p_siglist, SIGIO));
    // The real opener is put back before TearDown closes the multiplexer.
    q->io = p;
}

}  // namespace
