// The socket halves of the socket system calls: user arguments, message workers, options,
// names, connect's and accept's waits, ioctl and poll.
#include "tests/host/net/net_fixture.h"

#include "net/uipc_syscalls.h"
#include "net/unpcb.h"

using namespace nettest;

namespace {
constexpr uint32_t ubase = 0x10000;

class syscalls_test : public socket_fixture {
protected:
    void SetUp() override {
        socket_fixture::SetUp();
        hosted::user_memory_reset(ubase, 0x10000);
        test_domains_attach();
    }
    socket* test_socket() {
        socket* so = nullptr;
        EXPECT_EQ(socreate(AF_TEST, &so, SOCK_STREAM, 0), 0);
        open.push_back(so);
        return so;
    }
    // User memory: an address and host access to it.
    static void* ua(uint32_t off) { return reinterpret_cast<void*>(uintptr_t(ubase + off)); }
    static uint8_t* host(uint32_t off, uint32_t len = 1) { return hosted::user_memory_ptr(ubase + off, len); }
    template <class T>
    static void put(uint32_t off, const T& v) { memcpy(host(off, sizeof v), &v, sizeof v); }
    template <class T>
    static T get(uint32_t off) { T v; memcpy(&v, host(off, sizeof v), sizeof v); return v; }
};

TEST_F(syscalls_test, sockargs_lengths_faults_and_family) {
    mbuf* m = nullptr;
    EXPECT_EQ(sockargs(&m, ua(0), 256, MT_SONAME), EINVAL);
    EXPECT_EQ(sockargs(&m, ua(0), 0xffffffffu, MT_SONAME), EINVAL);   // a negative length
    EXPECT_EQ(sockargs(&m, ua(0), 4097, MT_CONTROL), EINVAL);
    hosted::user_memory_fault(ubase + 0x800, ubase + 0x900);
    EXPECT_EQ(sockargs(&m, ua(0x7f0), 32, MT_SONAME), EFAULT);
    EXPECT_EQ(sockargs(&m, ua(0x780), 300, MT_CONTROL), EFAULT);       // the malloc'd room too
    put<uint8_t>(0, 16);
    put<uint8_t>(1, 0);
    ASSERT_EQ(sockargs(&m, ua(0), 20, MT_SONAME), 0);
    EXPECT_EQ(mtod<sockaddr>(m)->sa_family, 16);   // 16-bit family field, low byte first
    EXPECT_EQ(mtod<sockaddr>(m)->sa_len, 20);
    m_freem(m);
    ASSERT_EQ(sockargs(&m, ua(0), 300, MT_CONTROL), 0);
    EXPECT_TRUE(m->m_flags & M_EXT);
    EXPECT_EQ(m->m_len, 300);
    m_freem(m);
}

TEST_F(syscalls_test, option_lengths) {
    socket* so = test_socket();
    put<int>(0, 1);
    EXPECT_EQ(setsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0), 237), EINVAL);
    EXPECT_EQ(setsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0), 0xfffffffcu), EINVAL);
    EXPECT_EQ(setsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0), 236), 0);
    hosted::user_memory_fault(ubase + 0x800, ubase + 0x900);
    EXPECT_EQ(setsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0x800), 4), EFAULT);
    put<uint32_t>(0x100, 8);
    ASSERT_EQ(getsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0x200), ua(0x100)), 0);
    EXPECT_EQ(get<uint32_t>(0x100), 4u);
    EXPECT_EQ(get<int>(0x200), SO_KEEPALIVE);
    put<uint32_t>(0x100, 2);
    put<int>(0x200, 0);
    ASSERT_EQ(getsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0x200), ua(0x100)), 0);
    EXPECT_EQ(get<uint32_t>(0x100), 2u);
    put<uint32_t>(0x100, 0x80000000u);
    EXPECT_EQ(getsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0x200), ua(0x100)), EINVAL);
}

TEST_F(syscalls_test, message_iovec_counts) {
    iovec small[UIO_SMALLIOV];
    iovec* iov = nullptr;
    msghdr mh{};
    mh.msg_iov = ubase;
    mh.msg_iovlen = 1025;
    EXPECT_EQ(msg_iovecs_copyin(&mh, small, &iov), EMSGSIZE);
    mh.msg_iovlen = 0xffffffffu;
    EXPECT_EQ(msg_iovecs_copyin(&mh, small, &iov), EINVAL);
    mh.msg_iovlen = 9;
    ASSERT_EQ(msg_iovecs_copyin(&mh, small, &iov), 0);
    EXPECT_NE(iov, small);                          // an allocated array
    EXPECT_EQ(live_count(), 1u);
    msg_iovecs_free(iov, small, 9);
    mh.msg_iovlen = 8;
    ASSERT_EQ(msg_iovecs_copyin(&mh, small, &iov), 0);
    EXPECT_EQ(iov, small);
}

TEST_F(syscalls_test, send_and_receive_messages) {
    socket *a, *b;
    pair(SOCK_DGRAM, &a, &b);
    ASSERT_EQ(sosetopt(b, 0, LOCAL_CREDS, option_value(1)), 0);
    memcpy(host(0x100, 40), pattern(40).data(), 40);
    iovec iov[2] = {{ua(0x100), 30}, {ua(0x100 + 30), 10}};
    msghdr mh{};
    mh.msg_iovlen = 2;
    int32_t n = 0;
    ASSERT_EQ(sendit_socket(curproc, a, &mh, iov, 0, &n), 0);
    EXPECT_EQ(n, 40);
    iovec bad[1] = {{ua(0x100), 0x80000000u}};
    mh.msg_iovlen = 1;
    EXPECT_EQ(sendit_socket(curproc, a, &mh, bad, 0, &n), EINVAL);

    // Receive with a name buffer of 4 bytes and a control buffer too short for the message.
    iovec riov[1] = {{ua(0x1000), 100}};
    msghdr rh{};
    rh.msg_iovlen = 1;
    rh.msg_name = ubase + 0x2000;
    rh.msg_namelen = 4;
    rh.msg_control = ubase + 0x3000;
    rh.msg_controllen = 16;
    put<uint32_t>(0x2100, 0);
    ASSERT_EQ(recvit_socket(curproc, b, &rh, riov, ua(0x2100), &n), 0);
    EXPECT_EQ(n, 40);
    EXPECT_EQ(std::vector<uint8_t>(host(0x1000, 40), host(0x1000, 40) + 40), pattern(40));
    EXPECT_EQ(rh.msg_namelen, 4u);
    EXPECT_EQ(get<uint32_t>(0x2100), 4u);
    EXPECT_EQ(get<uint8_t>(0x2000), sizeof(sockaddr_un));
    EXPECT_TRUE(rh.msg_flags & MSG_CTRUNC);
    EXPECT_EQ(rh.msg_controllen, 16u);
    EXPECT_EQ(get<int32_t>(0x3000 + 8), SCM_CREDS);

    rh.msg_namelen = 0x80000000u;                  // a negative name length
    EXPECT_EQ(recvit_socket(curproc, b, &rh, riov, nullptr, &n), EINVAL);
}

TEST_F(syscalls_test, broken_pipe_signals_the_sender) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    softnet(socantsendmore, a);
    iovec iov[1] = {{ua(0), 10}};
    msghdr mh{};
    mh.msg_iovlen = 1;
    int32_t n = -1;
    EXPECT_EQ(sendit_socket(curproc, a, &mh, iov, 0, &n), EPIPE);
    ASSERT_EQ(signals().size(), 1u);
    EXPECT_EQ(signals()[0].sig, SIGPIPE);
}

TEST_F(syscalls_test, names) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    put<uint32_t>(0, 200);
    ASSERT_EQ(getname_socket(a, PRU_SOCKADDR, ua(0x100), ua(0)), 0);
    EXPECT_EQ(get<uint32_t>(0), sizeof(sockaddr_un));
    put<uint32_t>(0, 4);
    ASSERT_EQ(getname_socket(a, PRU_PEERADDR, ua(0x100), ua(0)), 0);
    EXPECT_EQ(get<uint32_t>(0), 4u);
    put<uint32_t>(0, 0xffffffffu);
    EXPECT_EQ(getname_socket(a, PRU_SOCKADDR, ua(0x100), ua(0)), EINVAL);
    socket* lone = test_socket();
    put<uint32_t>(0, 16);
    EXPECT_EQ(getname_socket(lone, PRU_PEERADDR, ua(0x100), ua(0)), ENOTCONN);
}

TEST_F(syscalls_test, connect_and_accept_waits) {
    socket* so = test_socket();
    so->so_state |= SS_NBIO;
    put<uint8_t>(0, 16);
    put<uint8_t>(1, AF_TEST);
    EXPECT_EQ(connect_socket(so, ua(0), 16), EINPROGRESS);
    so->so_state |= SS_ISCONNECTING;   // still connecting (connect clears it on return)
    EXPECT_EQ(connect_socket(so, ua(0), 16), EALREADY);

    socket* blocking = test_socket();
    int result = -1;
    auto f = hosted::fiber_spawn(20, [&] { result = connect_socket(blocking, ua(0), 16); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "netcon");
    blocking->so_error = ECONNREFUSED;
    softnet(soisdisconnected, blocking);
    hosted::fibers_run();
    EXPECT_EQ(result, ECONNREFUSED);
    EXPECT_EQ(blocking->so_error, 0);

    socket* l = test_socket();
    EXPECT_EQ(softnet(accept_wait, l), EINVAL);             // never listened
    ASSERT_EQ(solisten(l, 5), 0);
    l->so_state |= SS_NBIO;
    EXPECT_EQ(softnet(accept_wait, l), EWOULDBLOCK);
    l->so_state &= static_cast<uint16_t>(~SS_NBIO);
    ASSERT_NE(softnet(sonewconn, l, SS_ISCONNECTED), nullptr);
    EXPECT_EQ(softnet(accept_wait, l), 0);
    socket* dg = nullptr;
    ASSERT_EQ(socreate(AF_LOCAL, &dg, SOCK_DGRAM, 0), 0);
    open.push_back(dg);
    EXPECT_EQ(softnet(accept_wait, dg), EOPNOTSUPP);
    socket* l2 = test_socket();
    ASSERT_EQ(solisten(l2, 5), 0);
    softnet(socantrcvmore, l2);
    EXPECT_EQ(softnet(accept_wait, l2), ECONNABORTED);
}

TEST_F(syscalls_test, ioctl_and_poll) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    int v = 0;
    EXPECT_EQ(socket_poll(b, POLLIN | POLLRDNORM, curproc), 0);
    EXPECT_TRUE(b->so_rcv.sb_flags & SB_SEL);
    EXPECT_EQ(b->so_rcv.sb_sel.sel_pid, curproc->p_pid);
    ASSERT_EQ(send_bytes(a, pattern(100)).error, 0);
    EXPECT_FALSE(b->so_rcv.sb_flags & SB_SEL);     // woken
    EXPECT_EQ(socket_poll(b, POLLIN | POLLOUT | POLLPRI, curproc), POLLIN | POLLOUT);
    ASSERT_EQ(socket_ioctl(b, FIONREAD, &v, curproc), 0);
    EXPECT_EQ(v, 100);
    v = 1;
    ASSERT_EQ(socket_ioctl(b, FIONBIO, &v, curproc), 0);
    EXPECT_TRUE(b->so_state & SS_NBIO);
    ASSERT_EQ(socket_ioctl(b, FIOASYNC, &v, curproc), 0);
    EXPECT_TRUE(b->so_snd.sb_flags & SB_ASYNC);
    v = -77;
    EXPECT_EQ(socket_ioctl(b, SIOCSPGRP, &v, curproc), ESRCH);   // no such group to signal
    hosted::proc_make(77);
    v = 77;
    ASSERT_EQ(socket_ioctl(b, SIOCSPGRP, &v, curproc), 0);
    v = 0;
    ASSERT_EQ(socket_ioctl(b, SIOCGPGRP, &v, curproc), 0);
    EXPECT_EQ(v, 77);
    b->so_oobmark = 3;
    EXPECT_EQ(socket_poll(b, POLLPRI, curproc), POLLPRI);
    ASSERT_EQ(socket_ioctl(b, SIOCATMARK, &v, curproc), 0);
    EXPECT_EQ(v, 0);
    b->so_oobmark = 0;
    uint8_t ifr[32] = {'n', 'o', 's', 'u', 'c', 'h', '0'};
    EXPECT_EQ(socket_ioctl(b, 0xc0206911u, ifr, curproc), ENXIO);       // the interface layer's
    EXPECT_EQ(socket_ioctl(b, 0xc0207202u, ifr, curproc), EOPNOTSUPP);  // routing ioctls
    EXPECT_EQ(socket_ioctl(b, 0x20007301u, &v, curproc), EOPNOTSUPP);   // the protocol's answer
}
}  // namespace

namespace {
TEST_F(syscalls_test, socket_pairs_and_pipes) {
    socket *a, *b;
    ASSERT_EQ(socketpair_sockets(AF_LOCAL, SOCK_DGRAM, 0, &a, &b), 0);
    open.push_back(a);
    open.push_back(b);
    EXPECT_TRUE(a->so_state & SS_ISCONNECTED);
    EXPECT_TRUE(b->so_state & SS_ISCONNECTED);
    ASSERT_EQ(send_bytes(b, pattern(3)).error, 0);     // both ways
    EXPECT_EQ(recv_bytes(a, 10).count, 3u);
    EXPECT_EQ(socketpair_sockets(AF_LOCAL, SOCK_RAW, 0, &a, &b), EPROTONOSUPPORT);

    socket *r, *w;
    ASSERT_EQ(pipe_sockets(&r, &w), 0);
    open.push_back(r);
    open.push_back(w);
    ASSERT_EQ(send_bytes(w, pattern(9)).error, 0);
    EXPECT_EQ(recv_bytes(r, 10).data, pattern(9));
    ASSERT_EQ(send_bytes(r, pattern(2)).error, 0);     // stream sockets connect both ways
    EXPECT_EQ(recv_bytes(w, 10).count, 2u);

    // Each allocation failing in turn: the call fails and leaves nothing behind.
    const size_t held = live_count();
    for (int n = 1;; ++n) {
        fail_nowait(n);
        int error = pipe_sockets(&r, &w);
        const bool failed = failure_injected();
        fail_nowait(0);
        if (!failed) {
            ASSERT_EQ(error, 0);
            EXPECT_EQ(soclose(r), 0);
            EXPECT_EQ(soclose(w), 0);
            break;
        }
        EXPECT_EQ(error, ENOBUFS) << n;
        EXPECT_EQ(live_count(), held) << n << ": leaked " << live_report();
        ASSERT_LT(n, 20);
    }
}
}  // namespace
