// The generic descriptor calls: read and write limits and short transfers, vector limits,
// broken pipes, ioctl parameter handling and answers, select and poll scans, timeouts and
// wake-ups.
#include "tests/host/core/file_fixture.h"

#include "core/callout.h"
#include "core/lib/libkern.h"
#include "core/select.h"
#include "core/signal.h"
#include "core/time.h"
#include "sys/ioctl.h"
#include "sys/poll.h"

namespace {
constexpr uint32_t BUF = 0x11000;           // user buffer
constexpr uint32_t IOV = 0x12000;           // user iovec array
constexpr uint32_t SETS = 0x13000;          // user select sets, then the timeout
}  // namespace

using generic_io = file_world;

TEST_F(generic_io, read_and_write_limits_and_short_transfers) {
    proc* p = make(50);
    int rd = open_file(p, FREAD);
    int32_t rv[2] = {0, 0};
    sys_read_args big{rd, BUF, 0x80000000u};
    EXPECT_EQ(sys_read(p, &big, rv), EINVAL);
    EXPECT_EQ(slot(p, rd)->f_usecount, 0) << "the use is released on the error";
    sys_read_args wr{rd, BUF, 10};
    EXPECT_EQ(sys_write(p, &wr, rv), EBADF) << "not open for writing";
    // Interrupted after 10 bytes: the bytes are reported, not the interruption.
    for (int answer : std::initializer_list<int>{EINTR, EAGAIN, ERESTART}) {
        scripted.io_bytes = 10;
        scripted.io_answer = answer;
        sys_read_args r{rd, BUF, 100};
        EXPECT_EQ(sys_read(p, &r, rv), 0) << answer;
        EXPECT_EQ(rv[0], 10);
    }
    EXPECT_EQ(slot(p, rd)->f_offset, 30);
    EXPECT_EQ(scripted.last_io_flags, FOF_UPDATE_OFFSET);
    EXPECT_EQ(hosted::user_memory_ptr(BUF, 10)[9], 0xab);
    // Nothing moved: the error stands.
    scripted.io_bytes = 0;
    scripted.io_answer = EAGAIN;
    sys_read_args r{rd, BUF, 100};
    EXPECT_EQ(sys_read(p, &r, rv), EAGAIN);
    EXPECT_EQ(rv[0], 0);
}

TEST_F(generic_io, broken_pipe_posts_sigpipe) {
    proc* p = make(51);
    int w = open_file(p, FWRITE, DTYPE_SOCKET);
    scripted.io_bytes = 0;
    scripted.io_answer = EPIPE;
    int32_t rv[2];
    sys_read_args a{w, BUF, 8};
    EXPECT_EQ(sys_write(p, &a, rv), EPIPE);
    EXPECT_EQ(signals, (std::vector<signal_record>{{51, SIGPIPE}}));
}

TEST_F(generic_io, readv_vector_limits) {
    proc* p = make(52);
    int rd = open_file(p, FREAD);
    int32_t rv[2];
    auto put_iov = [](int i, uint32_t base, uint32_t len) {
        iovec v{reinterpret_cast<void*>(static_cast<uintptr_t>(base)), len};
        memcpy(hosted::user_memory_ptr(IOV + 8 * i, 8), &v, 8);
    };
    for (int32_t count : std::initializer_list<int32_t>{0, 1025, -1}) {
        sys_readv_args a{rd, IOV, count};
        EXPECT_EQ(sys_readv(p, &a, rv), EINVAL) << count;
    }
    // A negative length, and lengths whose sum passes 2^31.
    put_iov(0, BUF, 0x80000000u);
    sys_readv_args one{rd, IOV, 1};
    EXPECT_EQ(sys_readv(p, &one, rv), EINVAL);
    put_iov(0, BUF, 0x7fffffffu);
    put_iov(1, BUF, 1);
    sys_readv_args two{rd, IOV, 2};
    EXPECT_EQ(sys_readv(p, &two, rv), EINVAL);
    // Ten iovecs (more than fit on the stack), one of them empty.
    for (int i = 0; i < 10; ++i) put_iov(i, BUF + 16 * i, i == 4 ? 0 : 16);
    sys_readv_args ten{rd, IOV, 10};
    EXPECT_EQ(sys_readv(p, &ten, rv), 0);
    EXPECT_EQ(rv[0], 144);
    EXPECT_EQ(hosted::user_memory_ptr(BUF + 16 * 9 + 15, 1)[0], 0xab);
    EXPECT_EQ(scripted.calls.back().value, 144);
    // The iovec array itself unreadable.
    hosted::user_memory_fault(IOV, IOV + 8);
    EXPECT_EQ(sys_readv(p, &one, rv), EFAULT);
    EXPECT_EQ(slot(p, rd)->f_usecount, 0);
}

TEST_F(generic_io, ioctl_parameters_and_answers) {
    proc* p = make(53);
    int fd = open_file(p);
    int32_t rv[2];
    // In: the parameter is copied in; non-blocking also sets the open mode.
    int32_t one = 1;
    memcpy(hosted::user_memory_ptr(BUF, 4), &one, 4);
    sys_ioctl_args nbio{fd, FIONBIO, BUF};
    EXPECT_EQ(sys_ioctl(p, &nbio, rv), 0);
    EXPECT_EQ(slot(p, fd)->f_flag & FNONBLOCK, FNONBLOCK);
    EXPECT_EQ(scripted.calls.back().value, 1);
    // Out: the slot's answer is copied out.
    scripted.ioctl_answer = 0;
    sys_ioctl_args own{fd, FIOGETOWN, BUF};
    EXPECT_EQ(sys_ioctl(p, &own, rv), 0);
    EXPECT_EQ(scripted.calls.back().com, TIOCGPGRP);
    // Void: the argument value itself.
    sys_ioctl_args v{fd, ioc_io('x', 3) , 0x1234};
    EXPECT_EQ(sys_ioctl(p, &v, rv), 0);
    EXPECT_EQ(scripted.calls.back().value, 0x1234);
    // Close on exec, without the file's slot.
    size_t calls = scripted.calls.size();
    sys_ioctl_args clex{fd, FIOCLEX, 0};
    EXPECT_EQ(sys_ioctl(p, &clex, rv), 0);
    EXPECT_EQ(p->p_fd->fd_ofileflags[fd], UF_EXCLOSE);
    EXPECT_EQ(scripted.calls.size(), calls);
    // A parameter over 4096 bytes, an unhandled command and a -1 answer: not a terminal.
    sys_ioctl_args huge{fd, ioc_iow('x', 1, 4097), BUF};
    EXPECT_EQ(sys_ioctl(p, &huge, rv), ENOTTY);
    scripted.ioctl_answer = EPASSTHROUGH;
    sys_ioctl_args pass{fd, ioc_ior('x', 2, 200), BUF};
    EXPECT_EQ(sys_ioctl(p, &pass, rv), ENOTTY);
    strcpy(p->p_comm, "probe");
    scripted.ioctl_answer = -1;
    hosted::console_clear();
    sys_ioctl_args minus{fd, ioc_iowr('d', 7, 12), BUF};
    EXPECT_EQ(sys_ioctl(p, &minus, rv), ENOTTY);
    EXPECT_EQ(hosted::console_text(), "sys_ioctl: _IOWR('d', 7, 12) returned -1: pid=53 comm=probe\n");
    // An unreadable parameter fails before the file sees the command.
    scripted.ioctl_answer = 0;
    calls = scripted.calls.size();
    hosted::user_memory_fault(BUF, BUF + 4);
    EXPECT_EQ(sys_ioctl(p, &nbio, rv), EFAULT);
    EXPECT_EQ(scripted.calls.size(), calls);
    EXPECT_EQ(slot(p, fd)->f_usecount, 0);
}

TEST_F(generic_io, select_and_poll_scans) {
    proc* p = make(54);
    int a = open_file(p), b = open_file(p);
    scripted.poll_answer = POLLRDNORM;       // readable, never writable
    int32_t rv[2] = {-1, -1};
    uint32_t rset = (1u << a) | (1u << b), wset = 1u << a;
    memcpy(hosted::user_memory_ptr(SETS, 4), &rset, 4);
    memcpy(hosted::user_memory_ptr(SETS + 4, 4), &wset, 4);
    sys_select_args s{2, SETS, SETS + 4, 0, 0};
    EXPECT_EQ(sys_select(p, &s, rv), 0);
    EXPECT_EQ(rv[0], 2);
    uint32_t got;
    memcpy(&got, hosted::user_memory_ptr(SETS, 4), 4);
    EXPECT_EQ(got, rset);
    memcpy(&got, hosted::user_memory_ptr(SETS + 4, 4), 4);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(scripted.calls[0].value, 0x58);
    EXPECT_EQ(scripted.calls[2].value, 0x1c);
    // A closed descriptor in a set fails the call.
    uint32_t closed = 1u << 5;
    memcpy(hosted::user_memory_ptr(SETS, 4), &closed, 4);
    sys_select_args sc{6, SETS, 0, 0, 0};
    EXPECT_EQ(sys_select(p, &sc, rv), EBADF);
    sys_select_args neg{-1, 0, 0, 0, 0};
    EXPECT_EQ(sys_select(p, &neg, rv), EINVAL);
    // poll: closed reports POLLNVAL and counts, negative is skipped; timeout 0 returns at once.
    pollfd fds[3] = {{a, POLLIN, 0xff}, {7, POLLIN, 0}, {-1, POLLIN, 0xff}};
    memcpy(hosted::user_memory_ptr(BUF, sizeof(fds)), fds, sizeof(fds));
    scripted.calls.clear();
    scripted.poll_answer = 0;
    sys_poll_args pa{BUF, 3, 0};
    EXPECT_EQ(sys_poll(p, &pa, rv), 0);
    EXPECT_EQ(rv[0], 1);
    memcpy(fds, hosted::user_memory_ptr(BUF, sizeof(fds)), sizeof(fds));
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(fds[1].revents, POLLNVAL);
    EXPECT_EQ(fds[2].revents, 0);
    ASSERT_EQ(scripted.calls.size(), 1u);
    EXPECT_EQ(scripted.calls[0].value, POLLIN | POLLERR | POLLHUP);
    sys_poll_args badtime{BUF, 3, -5};
    EXPECT_EQ(sys_poll(p, &badtime, rv), EINVAL);
    EXPECT_EQ(slot(p, a)->f_usecount, 0);
}

TEST_F(generic_io, select_timeout_and_wakeup) {
    proc* p = make(55);
    int fd = open_file(p);
    // No sets and a one-second timeout: sleeps "select" until the timeout, then 0.
    timeval one{1, 0};
    memcpy(hosted::user_memory_ptr(SETS + 64, 8), &one, 8);
    int err = -99;
    int32_t rv[2] = {-1, -1};
    hosted::proc_spawn(p, [&] {
        sys_select_args s{0, 0, 0, 0, SETS + 64};
        err = sys_select(p, &s, rv);
    });
    hosted::sched_run();
    ASSERT_EQ(p->p_stat, SSLEEP);
    EXPECT_EQ(p->p_wchan, &select_channel);
    EXPECT_STREQ(p->p_wmesg, "select");
    ASSERT_TRUE(callout_pending(&p->p_tsleep_ch));
    void (*fn)(void*) = p->p_tsleep_ch.c_func;
    void* arg = p->p_tsleep_ch.c_arg;
    callout_stop(&p->p_tsleep_ch);
    fn(arg);
    hosted::sched_run();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(rv[0], 0);
    EXPECT_FALSE(p->p_flag & P_SELECT);
    // Waiting on a descriptor: the object records the selector, its wake-up rescans.
    select_info si{};
    scripted.record_in = &si;
    scripted.poll_answer = 0;
    pollfd pf{fd, POLLIN, 0};
    memcpy(hosted::user_memory_ptr(BUF, sizeof(pf)), &pf, sizeof(pf));
    err = -99;
    hosted::proc_spawn(p, [&] {
        sys_poll_args a{BUF, 1, -1};
        err = sys_poll(p, &a, rv);
    });
    hosted::sched_run();
    ASSERT_EQ(p->p_stat, SSLEEP);
    EXPECT_EQ(si.sel_pid, 55);
    scripted.poll_answer = POLLIN;
    select_wakeup(&si);
    EXPECT_EQ(si.sel_pid, 0);
    hosted::sched_run();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(rv[0], 1);
    memcpy(&pf, hosted::user_memory_ptr(BUF, sizeof(pf)), sizeof(pf));
    EXPECT_EQ(pf.revents, POLLIN);
    // A second selector on a recorded object makes a collision; its wake-up wakes everyone.
    proc* q = hosted::proc_make(56);
    si = {55, 0};
    p->p_wchan = &select_channel;
    select_record(q, &si);
    EXPECT_EQ(si.sel_flags, SI_COLL);
    EXPECT_EQ(si.sel_pid, 55);
    p->p_wchan = nullptr;
    uint32_t coll = select_collisions;
    p->p_flag |= P_SELECT;
    select_wakeup(&si);
    EXPECT_EQ(select_collisions, coll + 1);
    EXPECT_FALSE(p->p_flag & P_SELECT) << "a scan in progress repeats instead of sleeping";
    EXPECT_EQ(seltrue(0, 0xff, p), 0x45);
}
