// The fifo layer over local sockets, on a hand-made VFIFO vnode: the open rendezvous of
// readers and writers, end of file, broken pipe, poll, the answers of the other operations,
// and a long transfer between a writer and a reader process.
#include "tests/host/net/net_fixture.h"

#include "core/file.h"
#include "core/uio.h"
#include "fs/fifofs/fifo.h"
#include "fs/vfs/special_layers.h"
#include "net/socketvar.h"
#include "net/uipc_syscalls.h"
#include "sys/ioctl.h"
#include "sys/poll.h"

using namespace nettest;

namespace {
// Drives the FIFO vnode operations directly, through one vnode that the fixture fills in by hand
// and each test opens, uses and closes. The helpers wrap the VOP calls, and rw turns a vector into
// a kernel-space uio and reports the error with the bytes really moved. Where an open, read or
// write has to sleep, a test puts it in a fiber, runs the fibers until they stop, looks at the
// sleeper, and then supplies the partner, signal or revoke that wakes it. Opens and closes must
// balance, or end in a revoke, because the teardown expects no FIFO state left on the vnode.
const vnodeopv_desc* const fifo_list[] = {&fifo_vnodeop_opv_desc, nullptr};

class fifo_test : public net_test {
protected:
    // Each test gets a fresh fixture, so the vnode is filled in every time, while the operation
    // vector is built once per process. The vector must exist before v_op is taken from it.
    void SetUp() override {
        net_test::SetUp();
        static bool built = false;
        if (!built) vfs_opv_init(fifo_list);
        built = true;
        vp.v_op = fifo_vnodeop_p;
        vp.v_type = VFIFO;
        vp.v_vnlock = &vp.v_lock;
        vp.v_usecount() = 1;
    }
    // The check comes before the network teardown, while the FIFO state can still be looked at. A
    // test that leaves an open behind fails here even if its own expectations held.
    void TearDown() override {
        EXPECT_EQ(vp.v_un.vu_fifoinfo, nullptr) << "the last close keeps the sockets";
        net_test::TearDown();
    }
    fifoinfo* fi() { return vp.v_un.vu_fifoinfo; }
    int open(int mode) { return VOP_OPEN(&vp, mode, nullptr, curproc); }
    // What a revoke's cleaning does to a vnode in use: one close, then the reclaim.
    void revoke() {
        // The mode holds neither FREAD nor FWRITE and there is no process, so this close names no
        // side. It is issued once, however many opens are outstanding.
        EXPECT_EQ(VOP_CLOSE(&vp, FNONBLOCK, nullptr, nullptr), 0);
        EXPECT_EQ(VOP_RECLAIM(&vp, curproc), 0);
        EXPECT_EQ(fi(), nullptr);
    }
    int close(int mode) { return VOP_CLOSE(&vp, mode, nullptr, curproc); }
    // For a write the buffer is a copy of the caller's bytes and n is unused; for a read it is n
    // zero bytes. The count comes from the residue: 1000 asked with 910 left gives 90. It is
    // worked out even when the call fails, so tests can check partial transfers.
    io_result rw(int dir, size_t n, int ioflag, const std::vector<uint8_t>& out = {}) {
        std::vector<uint8_t> buf = dir == UIO_WRITE ? out : std::vector<uint8_t>(n);
        iovec iov{buf.data(), static_cast<uint32_t>(buf.size())};
        uio u{&iov, 1, 0, static_cast<uint32_t>(buf.size()), UIO_SYSSPACE, dir, curproc};
        io_result r{};
        r.error = dir == UIO_WRITE ? VOP_WRITE(&vp, &u, ioflag, nullptr)
                                   : VOP_READ(&vp, &u, ioflag, nullptr);
        r.count = buf.size() - u.uio_resid;
        // Cuts the data to what arrived, so that comparing vectors also compares lengths.
        if (dir == UIO_READ) r.data.assign(buf.begin(), buf.begin() + r.count);
        return r;
    }
    io_result read(size_t n, int ioflag = 0) { return rw(UIO_READ, n, ioflag); }
    io_result write(const std::vector<uint8_t>& d, int ioflag = 0) {
        return rw(UIO_WRITE, 0, ioflag, d);
    }
    vnode vp{};
};

// Each row leaves the vnode without FIFO state, which lets the next row start from nothing on the
// same vnode. The fourth and fifth rows differ only in the reader opened beforehand: without it a
// non-blocking write open gets ENXIO, with it the open succeeds.
TEST_F(fifo_test, open_rules) {
    struct row {
        const char* name;
        int first;                         // mode opened first, by a fiber
        int second;                        // mode opened next, by a second fiber (0: none)
        bool first_waits;                  // the first open sleeps until the second
        int first_error;
    };
    const row rows[] = {
        {"blocking read waits for a writer", FREAD, FWRITE, true, 0},
        {"blocking write waits for a reader", FWRITE, FREAD, true, 0},
        {"non-blocking read returns at once", FREAD | FNONBLOCK, 0, false, 0},
        {"non-blocking write without reader", FWRITE | FNONBLOCK, 0, false, ENXIO},
        {"non-blocking write with a reader", FREAD | FNONBLOCK, FWRITE | FNONBLOCK, false, 0},
        {"read-write open needs no partner", FREAD | FWRITE | FNONBLOCK, 0, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int e1 = -1, e2 = -1;
        auto f1 = hosted::fiber_spawn(20, [&] { e1 = open(r.first); });
        // Returns once no fiber can go on, so the first open has either finished or is asleep
        // waiting for its partner.
        hosted::fibers_run();
        if (r.first_waits) {
            ASSERT_EQ(hosted::fiber_state_of(f1), hosted::fiber_state::sleeping);
            EXPECT_EQ(hosted::fiber_wmesg(f1), "fifo");
            EXPECT_EQ(hosted::fiber_priority(f1), PSOCK | PCATCH);
            // An open sleeps on the address of its own side's count: a waiting reader on
            // fi_readers, a waiting writer on fi_writers. The channel can be compared only while
            // the open sleeps, since the FIFO state exists by then.
            EXPECT_EQ(hosted::fiber_channel(f1),
                      (r.first & FREAD) ? &fi()->fi_readers : &fi()->fi_writers);
        } else {
            ASSERT_EQ(hosted::fiber_state_of(f1), hosted::fiber_state::done);
            EXPECT_EQ(e1, r.first_error);
        }
        if (r.second != 0) {
            hosted::fiber_spawn(21, [&] { e2 = open(r.second); });
            // Both fibers must end here: the second open wakes the first and does not itself wait,
            // since its partner is already counted.
            ASSERT_TRUE(hosted::fibers_run_to_end());
            EXPECT_EQ(e1, r.first_error);
            EXPECT_EQ(e2, 0);
            EXPECT_EQ(fi()->fi_readers, 1);
            EXPECT_EQ(fi()->fi_writers, 1);
            EXPECT_EQ(fi()->fi_opencount, 2);
            EXPECT_EQ(close(r.second), 0);
        }
        // A failed open is not paired with a close. In the ENXIO row the state must be gone
        // already, which the check after this shows.
        if (r.first_error == 0) {
            EXPECT_EQ(close(r.first), 0);
        }
        EXPECT_EQ(fi(), nullptr);
    }
}

// The interrupted open never returned success, so no close follows it; the open itself has to take
// back its count and free the sockets.
TEST_F(fifo_test, a_signal_ends_a_waiting_open_and_undoes_it) {
    int e = -1;
    auto f = hosted::fiber_spawn(20, [&] { e = open(FREAD); });
    hosted::fibers_run();
    ASSERT_TRUE(hosted::fiber_interrupt(f, EINTR));
    hosted::fibers_run();
    EXPECT_EQ(e, EINTR);
    EXPECT_EQ(fi(), nullptr);              // the only open: the sockets went with it
}

TEST_F(fifo_test, reader_sees_data_then_end_of_file_once_after_the_last_writer) {
    ASSERT_EQ(open(FREAD | FNONBLOCK), 0);
    ASSERT_EQ(open(FWRITE | FNONBLOCK), 0);
    // A second writer, so that the first writer's close can be told apart from the last one's.
    ASSERT_EQ(open(FWRITE | FNONBLOCK), 0);
    const auto data = pattern(100, 1);
    EXPECT_EQ(write(data).error, 0);
    EXPECT_EQ(close(FWRITE | FNONBLOCK), 0);
    EXPECT_EQ(read(10).count, 10u);        // one writer left: no end of file yet
    EXPECT_EQ(close(FWRITE | FNONBLOCK), 0);
    // Asks for more than is left: of the 100 bytes 10 are read, so 90 come back without waiting
    // for the rest of the 1000. Data queued before the last writer closed is delivered ahead of
    // the end of file.
    io_result r = read(1000);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.data, std::vector<uint8_t>(data.begin() + 10, data.end()));
    r = read(1000);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.count, 0u);                // end of file
    // Reported once: a later blocking read waits for a new writer's data.
    io_result later{};
    auto f = hosted::fiber_spawn(20, [&] { later = read(1000); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "netio");
    // A non-blocking write open succeeds because the sleeping reader still has the FIFO open. The
    // write then ends the read with 5 bytes, although 1000 were asked for.
    ASSERT_EQ(open(FWRITE | FNONBLOCK), 0);
    EXPECT_EQ(write(pattern(5, 9)).error, 0);
    ASSERT_TRUE(hosted::fibers_run_to_end());
    EXPECT_EQ(later.data, pattern(5, 9));
    EXPECT_EQ(close(FWRITE), 0);
    EXPECT_EQ(close(FREAD), 0);
}

// With no writer, an empty FIFO answers 0 bytes and no error, even to a non-blocking read. The
// second pass matters because the socket's end-of-file state is gone by then, and the answer must
// come from the absence of writers.
TEST_F(fifo_test, non_blocking_read_without_writer_or_data_is_end_of_file_not_35) {
    ASSERT_EQ(open(FREAD | FNONBLOCK), 0);
    for (int i = 0; i < 2; ++i) {          // the first answer clears the end-of-file state
        io_result r = read(10, IO_NDELAY);
        EXPECT_EQ(r.error, 0) << i;
        EXPECT_EQ(r.count, 0u) << i;
    }
    // IO_NDELAY applies to one call only. If SS_NBIO stayed on the socket, later blocking reads
    // would stop blocking.
    EXPECT_FALSE(fi()->fi_readsock->so_state & SS_NBIO);
    ASSERT_EQ(open(FWRITE | FNONBLOCK), 0);
    EXPECT_EQ(read(10, IO_NDELAY).error, EWOULDBLOCK);   // a writer exists: would block
    // A read of no bytes returns at once, although this call may block, a writer exists and no
    // data is there.
    EXPECT_EQ(read(0).error, 0);
    EXPECT_EQ(close(FWRITE), 0);
    EXPECT_EQ(close(FREAD), 0);
}

TEST_F(fifo_test, write_after_the_last_reader_closes_is_a_broken_pipe) {
    ASSERT_EQ(open(FREAD | FNONBLOCK), 0);
    ASSERT_EQ(open(FWRITE | FNONBLOCK), 0);
    // These 10 bytes are never read; the reader closes with them still queued.
    EXPECT_EQ(write(pattern(10)).error, 0);
    EXPECT_EQ(close(FREAD), 0);
    io_result w = write(pattern(10));
    EXPECT_EQ(w.error, EPIPE);             // the generic write path posts SIGPIPE on it
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(write(pattern(10), IO_NDELAY).error, EPIPE);
    // The non-blocking mark must be taken off the write socket on the failing path too, not only
    // after a successful write.
    EXPECT_FALSE(fi()->fi_writesock->so_state & SS_NBIO);
    EXPECT_EQ(close(FWRITE), 0);
}

TEST_F(fifo_test, poll_asks_each_side_of_its_own_events) {
    ASSERT_EQ(open(FREAD | FNONBLOCK), 0);
    ASSERT_EQ(open(FWRITE | FNONBLOCK), 0);
    // POLLPRI is asked for but not expected in any answer below.
    const int all = POLLIN | POLLRDNORM | POLLOUT | POLLPRI;
    EXPECT_EQ(VOP_POLL(&vp, all, curproc), POLLOUT);
    EXPECT_EQ(write(pattern(3)).error, 0);
    EXPECT_EQ(VOP_POLL(&vp, all, curproc), POLLIN | POLLRDNORM | POLLOUT);
    // The answer holds only events that were asked for: the FIFO is writable as well, but POLLOUT
    // is left out.
    EXPECT_EQ(VOP_POLL(&vp, POLLIN, curproc), POLLIN);
    EXPECT_EQ(read(3).count, 3u);
    // This poll finds nothing ready, so it has to leave its mark on the receive buffer for a later
    // wakeup.
    EXPECT_EQ(VOP_POLL(&vp, POLLIN, curproc), 0);
    EXPECT_TRUE(fi()->fi_readsock->so_rcv.sb_flags & SB_SEL);   // the poller is recorded
    EXPECT_EQ(close(FWRITE), 0);
    EXPECT_EQ(VOP_POLL(&vp, POLLIN, curproc), POLLIN);          // end of file is readable
    EXPECT_EQ(close(FREAD), 0);
    EXPECT_EQ(VOP_POLL(&vp, all, curproc), 0);                  // not open: no sockets
}

TEST_F(fifo_test, other_operations) {
    // The calls up to VOP_BMAP run on a vnode that was never opened, so they must answer without
    // any FIFO state.
    EXPECT_EQ(VOP_SEEK(&vp, 0, 10, nullptr), ESPIPE);
    EXPECT_EQ(VOP_FCNTL(&vp, 1, nullptr, FREAD, nullptr, curproc), EOPNOTSUPP);
    // Starts out non-null so that the null afterwards proves that the failed lookup cleared it.
    vnode* out = &vp;
    EXPECT_EQ(VOP_LOOKUP(&vp, &out, nullptr), ENOTDIR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(VOP_GETATTR(&vp, nullptr, nullptr, curproc), EBADF);
    EXPECT_EQ(VOP_ADVLOCK(&vp, nullptr, 0, nullptr, 0), EINVAL);
    struct { int name; int error; int32_t value; } conf[] = {
        {1, 0, 32767}, {6, 0, 512}, {7, 0, 1}, {10, 0, 1}, {2, EINVAL, -1}, {-1, EINVAL, -1},
    };
    for (auto& c : conf) {
        // The -1 also serves as a marker: for a refused name the value must still be -1, which
        // shows that nothing was stored.
        int32_t v = -1;
        EXPECT_EQ(VOP_PATHCONF(&vp, c.name, &v), c.error) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
    vnode* bvp = nullptr;
    daddr_t bn = 0;
    int run = 9;
    // A block maps to itself on the same vnode, 7 to 7, and the run of 9 set beforehand must be
    // overwritten with 0.
    EXPECT_EQ(VOP_BMAP(&vp, 7, &bvp, &bn, &run), 0);
    EXPECT_EQ(bvp, &vp);
    EXPECT_EQ(bn, 7);
    EXPECT_EQ(run, 0);

    // One open for both directions counts on both sides, so with the second open there are 2
    // readers and 1 writer.
    ASSERT_EQ(open(FREAD | FWRITE | FNONBLOCK), 0);
    ASSERT_EQ(open(FREAD | FNONBLOCK), 0);
    hosted::console_clear();
    EXPECT_EQ(VOP_PRINT(&vp), 0);
    EXPECT_EQ(hosted::console_text(), "tag VT_NON, fifo with 2 readers and 1 writers\n");
    EXPECT_EQ(close(FREAD), 0);
    int on = 1;
    EXPECT_EQ(VOP_IOCTL(&vp, FIONBIO, &on, FREAD | FWRITE, nullptr, curproc), 0);
    EXPECT_FALSE(fi()->fi_readsock->so_state & SS_NBIO);        // answered without effect
    EXPECT_EQ(write(pattern(7)).error, 0);
    int n = 0;
    // FIONREAD reports the bytes waiting to be read, here the 7 just written. They are still
    // unread at the last close, which must free the sockets all the same.
    EXPECT_EQ(VOP_IOCTL(&vp, FIONREAD, &n, FREAD, nullptr, curproc), 0);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(close(FREAD | FWRITE), 0);
}

TEST_F(fifo_test, a_mebibyte_goes_from_a_writer_process_to_a_reader_process_intact) {
    constexpr size_t total = 1 << 20;
    std::vector<uint8_t> data(total);
    uint32_t x = 12345;
    // Takes bits 16 to 23 of each state, because the low bits of such a generator repeat after
    // short periods. The uint32_t arithmetic wraps by design.
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    // An Adler-32 sum, which depends on order as well as content: the bytes 1, 2 give a = 4, b =
    // 6, while 2, 1 give a = 4, b = 7. Swapped pieces therefore show up even when the size is
    // right.
    auto sum = [](const std::vector<uint8_t>& d) {
        uint32_t a = 1, b = 0;
        for (uint8_t c : d) { a = (a + c) % 65521; b = (b + a) % 65521; }
        return (b << 16) | a;
    };
    std::vector<uint8_t> got;
    int werr = -1, rerr = -1, wopen = -1, ropen = -1;
    hosted::fiber_spawn(20, [&] {
        ropen = open(FREAD);
        for (;;) {
            // Reads of 3000 against writes of 70000 keep the two sides out of step, so pieces are
            // split and both sides have to wait for each other.
            io_result r = read(3000);
            if (r.error != 0) { rerr = r.error; return; }
            // Only the writer's close ends this loop; until then an empty FIFO puts the reader to
            // sleep.
            if (r.count == 0) break;
            got.insert(got.end(), r.data.begin(), r.data.end());
        }
        rerr = close(FREAD);
    });
    hosted::fiber_spawn(21, [&] {
        wopen = open(FWRITE);
        // The starting -1 lets the first pass in, and a positive error stops the loop. There are
        // 15 writes: 14 of 70000 bytes and a last one of 68576.
        for (size_t off = 0; off < total && werr <= 0; off += 70000) {
            std::vector<uint8_t> piece(data.begin() + off,
                                       data.begin() + std::min(total, off + 70000));
            io_result w = write(piece);
            werr = w.error;
            if (w.count != piece.size()) werr = -2;
        }
        (void)close(FWRITE);
    });
    ASSERT_TRUE(hosted::fibers_run_to_end());
    EXPECT_EQ(ropen, 0);
    EXPECT_EQ(wopen, 0);
    EXPECT_EQ(werr, 0);
    EXPECT_EQ(rerr, 0);
    EXPECT_EQ(got.size(), total);
    EXPECT_EQ(sum(got), sum(data));
}

// A revoke ends every open at once (no later close reaches the layer): the sockets go with
// the last caller out of them, and a caller asleep inside sees the revoke on sockets that are
// still its own, never on memory handed to new sockets meanwhile.
TEST_F(fifo_test, a_revoke_ends_every_open_and_wakes_the_sleepers_on_their_own_sockets) {
    enum class sleeper { none, reader, writer, opener };
    struct row {
        const char* name;
        std::vector<int> opens;            // held by the test's context
        sleeper who;
        int error;                         // the sleeper's answer
    };
    const row rows[] = {
        {"open for reading and for writing", {FREAD | FNONBLOCK, FWRITE | FNONBLOCK}, sleeper::none, 0},
        {"open three times", {FREAD | FNONBLOCK, FREAD | FWRITE | FNONBLOCK, FWRITE | FNONBLOCK},
         sleeper::none, 0},
        {"a reader asleep on a FIFO it alone has open", {}, sleeper::reader, 0},
        {"a writer asleep on a full FIFO it alone has open", {}, sleeper::writer, EPIPE},
        {"an open waiting for a writer", {}, sleeper::opener, ENXIO},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Taken before the FIFO has sockets, so the same count at the end of the row proves that
        // they all went back to the pool.
        const uint32_t sockets = socket_pool.pr_nout;
        for (int mode : r.opens) ASSERT_EQ(open(mode), 0);
        io_result got{};
        // A sleeper's error starts at -1, which no row expects, so a call that never returned
        // cannot pass. Without a sleeper there is no answer to compare.
        int error = r.who == sleeper::none ? r.error : -1;
        hosted::fiber_id f{};
        if (r.who == sleeper::reader || r.who == sleeper::writer) {
            // Opened for both directions, so the FIFO has a reader and a writer: the read sleeps
            // on no data instead of meeting end of file, and the write of 20000 bytes sleeps on
            // full buffers instead of failing.
            ASSERT_EQ(open(FREAD | FWRITE | FNONBLOCK), 0);
            f = hosted::fiber_spawn(20, [&] {
                got = r.who == sleeper::reader ? read(100) : write(pattern(20000, 5));
                error = got.error;
            });
        } else if (r.who == sleeper::opener) {
            f = hosted::fiber_spawn(20, [&] { error = open(FREAD); });
        }
        hosted::fibers_run();
        if (r.who != sleeper::none) {
            ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
        }
        revoke();
        // New sockets, with another's data, where the old ones may have been.
        socket *rso = nullptr, *wso = nullptr;
        // These must be made after the revoke and before the sleeper runs again. Sockets freed too
        // early would be reused here, and the sleeper would then take or disturb these 50 bytes.
        ASSERT_EQ(pipe_sockets(&rso, &wso), 0);
        ASSERT_EQ(send_bytes(wso, pattern(50, 77)).error, 0);
        ASSERT_TRUE(hosted::fibers_run_to_end());
        EXPECT_EQ(error, r.error);
        if (r.who == sleeper::reader) {
            EXPECT_EQ(got.count, 0u);      // end of file, nobody's bytes
        }
        EXPECT_EQ(recv_bytes(rso, 100).data, pattern(50, 77));      // theirs, untouched
        EXPECT_EQ(soclose(rso), 0);
        EXPECT_EQ(soclose(wso), 0);
        EXPECT_EQ(socket_pool.pr_nout, sockets) << "the FIFO's sockets outlived it";
        // The file's own closes, later, reach the dead layer, not this one: nothing to do.
    }
}
}  // namespace
