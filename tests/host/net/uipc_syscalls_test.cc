// The socket system calls: user arguments, message workers, options, names, connect's and
// accept's waits, ioctl and poll; and the calls on descriptors, with sockets that meet
// through socket files of an in-memory root.
#include "tests/host/net/net_fixture.h"
#include "tests/host/net/socket_fd_fixture.h"

#include "fs/vfs/vfs_syscalls.h"
#include "net/sys_socket.h"
#include "sys/fcntl.h"
#include "sys/ioctl.h"

#include "net/uipc_syscalls.h"
#include "net/unpcb.h"

using namespace nettest;

namespace {
// Offsets in these tests count from this user address, within a window of 0x10000 bytes.
constexpr uint32_t ubase = 0x10000;

class syscalls_test : public socket_fixture {
protected:
    void SetUp() override {
        socket_fixture::SetUp();
        hosted::user_memory_reset(ubase, 0x10000);
        test_domains_attach();
    }
    // The socket goes on the fixture's open list, so a test that uses it does not close it.
    socket* test_socket() {
        socket* so = nullptr;
        EXPECT_EQ(socreate(AF_TEST, &so, SOCK_STREAM, 0), 0);
        open.push_back(so);
        return so;
    }
    // User memory: an address and host access to it.
    static void* ua(uint32_t off) { return reinterpret_cast<void*>(uintptr_t(ubase + off)); }
    static uint8_t* host(uint32_t off, uint32_t len = 1) { return hosted::user_memory_ptr(ubase + off, len); }
    // Both helpers copy with memcpy, so an offset need not be aligned for the type; the type must
    // be one that can be copied byte by byte.
    template <class T>
    static void put(uint32_t off, const T& v) { memcpy(host(off, sizeof v), &v, sizeof v); }
    template <class T>
    static T get(uint32_t off) { T v; memcpy(&v, host(off, sizeof v), sizeof v); return v; }
};

TEST_F(syscalls_test, sockargs_lengths_faults_and_family) {
    mbuf* m = nullptr;
    // A name may have at most 255 bytes and a control message at most 4096, so 256 and 4097 are
    // each one too many.
    EXPECT_EQ(sockargs(&m, ua(0), 256, MT_SONAME), EINVAL);
    EXPECT_EQ(sockargs(&m, ua(0), 0xffffffffu, MT_SONAME), EINVAL);   // a negative length
    EXPECT_EQ(sockargs(&m, ua(0), 4097, MT_CONTROL), EINVAL);
    hosted::user_memory_fault(ubase + 0x800, ubase + 0x900);
    // 0x7f0 + 32 = 0x810 runs into the faulting range that starts at 0x800. The 300 bytes from
    // 0x780 do too, ending at 0x8ac, but those go into separately allocated room, so another
    // cleanup path is used.
    EXPECT_EQ(sockargs(&m, ua(0x7f0), 32, MT_SONAME), EFAULT);
    EXPECT_EQ(sockargs(&m, ua(0x780), 300, MT_CONTROL), EFAULT);       // the malloc'd room too
    // A 16-bit family of 16 stored low byte first gives the bytes 16, 0. Read as length and family
    // this would be family 0, so the first byte is taken as the family.
    put<uint8_t>(0, 16);
    put<uint8_t>(1, 0);
    ASSERT_EQ(sockargs(&m, ua(0), 20, MT_SONAME), 0);
    EXPECT_EQ(mtod<sockaddr>(m)->sa_family, 16);   // 16-bit family field, low byte first
    // The length byte is overwritten with the length passed to the call, whatever the user stored
    // there.
    EXPECT_EQ(mtod<sockaddr>(m)->sa_len, 20);
    m_freem(m);
    // 300 bytes do not fit in the mbuf itself, so the external storage flag must be set.
    ASSERT_EQ(sockargs(&m, ua(0), 300, MT_CONTROL), 0);
    EXPECT_TRUE(m->m_flags & M_EXT);
    EXPECT_EQ(m->m_len, 300);
    m_freem(m);
}

TEST_F(syscalls_test, option_lengths) {
    socket* so = test_socket();
    put<int>(0, 1);
    // An option value has to fit in one mbuf of 236 bytes. 237 is refused, while 236 is accepted
    // even though the option needs just the first four.
    EXPECT_EQ(setsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0), 237), EINVAL);
    EXPECT_EQ(setsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0), 0xfffffffcu), EINVAL);
    EXPECT_EQ(setsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0), 236), 0);
    hosted::user_memory_fault(ubase + 0x800, ubase + 0x900);
    EXPECT_EQ(setsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0x800), 4), EFAULT);
    // The length word goes both ways: in with the room available, out with the bytes stored. A
    // room of 8 comes back as 4, the size of the value.
    put<uint32_t>(0x100, 8);
    ASSERT_EQ(getsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0x200), ua(0x100)), 0);
    EXPECT_EQ(get<uint32_t>(0x100), 4u);
    EXPECT_EQ(get<int>(0x200), SO_KEEPALIVE);
    // Too little room is no error: the value is cut to 2 bytes and the length stays 2.
    put<uint32_t>(0x100, 2);
    put<int>(0x200, 0);
    ASSERT_EQ(getsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0x200), ua(0x100)), 0);
    EXPECT_EQ(get<uint32_t>(0x100), 2u);
    // With the top bit set the length is negative as a signed number, and is refused before
    // anything is copied.
    put<uint32_t>(0x100, 0x80000000u);
    EXPECT_EQ(getsockopt_socket(so, SOL_SOCKET, SO_KEEPALIVE, ua(0x200), ua(0x100)), EINVAL);
}

TEST_F(syscalls_test, message_iovec_counts) {
    iovec small[UIO_SMALLIOV];
    iovec* iov = nullptr;
    msghdr mh{};
    mh.msg_iov = ubase;
    // 1025 is one over the largest count and gives EMSGSIZE, while a count that is negative when
    // taken as signed gives EINVAL.
    mh.msg_iovlen = 1025;
    EXPECT_EQ(msg_iovecs_copyin(&mh, small, &iov), EMSGSIZE);
    mh.msg_iovlen = 0xffffffffu;
    EXPECT_EQ(msg_iovecs_copyin(&mh, small, &iov), EINVAL);
    // The caller's array has room for 8 entries. Nine need an allocated array, which the caller
    // must release through msg_iovecs_free.
    mh.msg_iovlen = 9;
    ASSERT_EQ(msg_iovecs_copyin(&mh, small, &iov), 0);
    EXPECT_NE(iov, small);                          // an allocated array
    EXPECT_EQ(live_count(), 1u);
    msg_iovecs_free(iov, small, 9);
    mh.msg_iovlen = 8;
    ASSERT_EQ(msg_iovecs_copyin(&mh, small, &iov), 0);
    // With 8 entries the caller's own array is used, so nothing has to be freed.
    EXPECT_EQ(iov, small);
}

TEST_F(syscalls_test, send_and_receive_messages) {
    socket *a, *b;
    pair(SOCK_DGRAM, &a, &b);
    // Set on the receiver, so the datagram arrives with a control message holding the sender's
    // credentials; this gives the receive below something to cut off.
    ASSERT_EQ(sosetopt(b, 0, LOCAL_CREDS, option_value(1)), 0);
    memcpy(host(0x100, 40), pattern(40).data(), 40);
    // Two pieces that lie next to each other, 30 + 10 bytes, so the receiver should see
    // pattern(40) unbroken. The array itself is in host memory and its addresses are user
    // addresses.
    iovec iov[2] = {{ua(0x100), 30}, {ua(0x100 + 30), 10}};
    msghdr mh{};
    mh.msg_iovlen = 2;
    int32_t n = 0;
    ASSERT_EQ(sendit_socket(curproc, a, &mh, iov, 0, &n), 0);
    EXPECT_EQ(n, 40);
    // A single length that is negative as a signed number makes the whole send fail.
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
    // 16 bytes hold the 12-byte control header and the first 4 bytes of data.
    rh.msg_controllen = 16;
    put<uint32_t>(0x2100, 0);
    ASSERT_EQ(recvit_socket(curproc, b, &rh, riov, ua(0x2100), &n), 0);
    EXPECT_EQ(n, 40);
    EXPECT_EQ(std::vector<uint8_t>(host(0x1000, 40), host(0x1000, 40) + 40), pattern(40));
    EXPECT_EQ(rh.msg_namelen, 4u);
    // The length stored is the number of bytes copied, not the full size of the name. The copied
    // first byte, checked next, still gives the full size.
    EXPECT_EQ(get<uint32_t>(0x2100), 4u);
    EXPECT_EQ(get<uint8_t>(0x2000), sizeof(sockaddr_un));
    EXPECT_TRUE(rh.msg_flags & MSG_CTRUNC);
    EXPECT_EQ(rh.msg_controllen, 16u);
    // The type is the third 32-bit word of the control header, at offset 8, so the header came
    // through although the data was cut.
    EXPECT_EQ(get<int32_t>(0x3000 + 8), SCM_CREDS);

    rh.msg_namelen = 0x80000000u;                  // a negative name length
    EXPECT_EQ(recvit_socket(curproc, b, &rh, riov, nullptr, &n), EINVAL);
}

TEST_F(syscalls_test, broken_pipe_signals_the_sender) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    // Closes a's sending side. Sending then fails with EPIPE and must also signal the sender
    // exactly once.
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
    // More room than needed: the word is lowered to the real size of the address. With room for 4
    // bytes below, it stays 4 and the address is cut without an error.
    put<uint32_t>(0, 200);
    ASSERT_EQ(getname_socket(a, PRU_SOCKADDR, ua(0x100), ua(0)), 0);
    EXPECT_EQ(get<uint32_t>(0), sizeof(sockaddr_un));
    put<uint32_t>(0, 4);
    ASSERT_EQ(getname_socket(a, PRU_PEERADDR, ua(0x100), ua(0)), 0);
    EXPECT_EQ(get<uint32_t>(0), 4u);
    put<uint32_t>(0, 0xffffffffu);
    EXPECT_EQ(getname_socket(a, PRU_SOCKADDR, ua(0x100), ua(0)), EINVAL);
    // This socket was not connected to anything, so it has no peer to name.
    socket* lone = test_socket();
    put<uint32_t>(0, 16);
    EXPECT_EQ(getname_socket(lone, PRU_PEERADDR, ua(0x100), ua(0)), ENOTCONN);
}

TEST_F(syscalls_test, connect_and_accept_waits) {
    socket* so = test_socket();
    so->so_state |= SS_NBIO;
    // The smallest usable address: a length byte of 16 and the family. The rest of the user memory
    // is left as it is.
    put<uint8_t>(0, 16);
    put<uint8_t>(1, AF_TEST);
    EXPECT_EQ(connect_socket(so, ua(0), 16), EINPROGRESS);
    so->so_state |= SS_ISCONNECTING;   // still connecting (connect clears it on return)
    EXPECT_EQ(connect_socket(so, ua(0), 16), EALREADY);

    socket* blocking = test_socket();
    int result = -1;
    // A blocking connect sleeps until the protocol reports something, so it runs in a fiber while
    // the test plays the protocol.
    auto f = hosted::fiber_spawn(20, [&] { result = connect_socket(blocking, ua(0), 16); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "netcon");
    // The error has to be stored before soisdisconnected wakes the sleeper, because connect reads
    // it when it wakes. It hands the error over and clears it, so it is not reported a second
    // time.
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
    // Back to blocking mode, so the success below comes from the queued connection. The cast is
    // there because ~ works on int.
    l->so_state &= static_cast<uint16_t>(~SS_NBIO);
    ASSERT_NE(softnet(sonewconn, l, SS_ISCONNECTED), nullptr);
    EXPECT_EQ(softnet(accept_wait, l), 0);
    socket* dg = nullptr;
    ASSERT_EQ(socreate(AF_LOCAL, &dg, SOCK_DGRAM, 0), 0);
    open.push_back(dg);
    EXPECT_EQ(softnet(accept_wait, dg), EOPNOTSUPP);
    socket* l2 = test_socket();
    ASSERT_EQ(solisten(l2, 5), 0);
    // No connection can arrive on such a listener any more, so waiting has to end with an error
    // instead of a sleep.
    softnet(socantrcvmore, l2);
    EXPECT_EQ(softnet(accept_wait, l2), ECONNABORTED);
}

TEST_F(syscalls_test, ioctl_and_poll) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    int v = 0;
    // Nothing is ready, so poll returns 0 and notes the polling process on the receive buffer,
    // which lets arriving data find it.
    EXPECT_EQ(socket_poll(b, POLLIN | POLLRDNORM, curproc), 0);
    EXPECT_TRUE(b->so_rcv.sb_flags & SB_SEL);
    EXPECT_EQ(b->so_rcv.sb_sel.sel_pid, curproc->p_pid);
    ASSERT_EQ(send_bytes(a, pattern(100)).error, 0);
    EXPECT_FALSE(b->so_rcv.sb_flags & SB_SEL);     // woken
    // Urgent data was asked for as well but is not reported, since none has arrived.
    EXPECT_EQ(socket_poll(b, POLLIN | POLLOUT | POLLPRI, curproc), POLLIN | POLLOUT);
    ASSERT_EQ(socket_ioctl(b, FIONREAD, &v, curproc), 0);
    EXPECT_EQ(v, 100);
    v = 1;
    ASSERT_EQ(socket_ioctl(b, FIONBIO, &v, curproc), 0);
    EXPECT_TRUE(b->so_state & SS_NBIO);
    ASSERT_EQ(socket_ioctl(b, FIOASYNC, &v, curproc), 0);
    EXPECT_TRUE(b->so_snd.sb_flags & SB_ASYNC);
    // A negative value names a process group, and no group 77 exists. Process 77 is then created,
    // so the positive value is accepted.
    v = -77;
    EXPECT_EQ(socket_ioctl(b, SIOCSPGRP, &v, curproc), ESRCH);   // no such group to signal
    hosted::proc_make(77);
    v = 77;
    ASSERT_EQ(socket_ioctl(b, SIOCSPGRP, &v, curproc), 0);
    v = 0;
    ASSERT_EQ(socket_ioctl(b, SIOCGPGRP, &v, curproc), 0);
    EXPECT_EQ(v, 77);
    // A mark set by hand stands for urgent data 3 bytes ahead. Poll reports it, but the reader is
    // not at the mark yet, so SIOCATMARK answers 0.
    b->so_oobmark = 3;
    EXPECT_EQ(socket_poll(b, POLLPRI, curproc), POLLPRI);
    ASSERT_EQ(socket_ioctl(b, SIOCATMARK, &v, curproc), 0);
    EXPECT_EQ(v, 0);
    b->so_oobmark = 0;
    // No interface has this name, so the lookup in the interface layer is what fails.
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
    // The earlier pair is already on the open list, so reusing the two variables loses nothing.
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
            // No failure struck in this run, so the pipe was really made. Its sockets are not on
            // the open list and are closed by hand.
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

// ---- Calls on descriptors.

TEST_F(socket_fd_test, socket_descriptors_and_lookup_errors) {
    int s = new_socket(SOCK_STREAM);
    file* fp = file_of(s);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->f_type, DTYPE_SOCKET);
    // A socket can be read and written, unlike the two ends of a pipe, which get one flag each.
    EXPECT_EQ(fp->f_flag, FREAD | FWRITE);
    EXPECT_EQ(fp->f_ops, &socketops);
    EXPECT_FALSE(fp->f_iflags & FIF_LARVAL);
    EXPECT_EQ(static_cast<socket*>(fp->f_data)->so_type, SOCK_STREAM);
    // A refused socket leaves no file and no descriptor behind.
    const int files = nfiles;
    sys_socket_args raw{AF_LOCAL, SOCK_RAW, 0};
    EXPECT_EQ(sys_socket(p, &raw, rv), EPROTONOSUPPORT);
    sys_socket_args nofamily{77, SOCK_STREAM, 0};
    EXPECT_EQ(sys_socket(p, &nofamily, rv), EPROTONOSUPPORT);
    EXPECT_EQ(nfiles, files);
    // Getting the number right after s shows that the two refused calls gave back any descriptor
    // they had reserved.
    EXPECT_EQ(new_socket(SOCK_DGRAM), s + 1);
    // Descriptors that name no socket.
    const int vfd = plain_file();
    // Three kinds of bad descriptor: negative, small but not open, and far too large. They give
    // EBADF, while an open file of another kind gives ENOTSOCK.
    for (int fd : {-1, 17, 1000}) {
        sys_listen_args l{fd, 1};
        EXPECT_EQ(sys_listen(p, &l, rv), EBADF) << fd;
    }
    sys_listen_args l{vfd, 1};
    EXPECT_EQ(sys_listen(p, &l, rv), ENOTSOCK);
    sys_shutdown_args sh{vfd, 2};
    EXPECT_EQ(sys_shutdown(p, &sh, rv), ENOTSOCK);
    EXPECT_EQ(file_of(vfd)->f_usecount, 0);   // every lookup released its use
    EXPECT_EQ(fp->f_usecount, 0);
}

TEST_F(socket_fd_test, pipe_is_a_read_end_and_a_write_end) {
    ASSERT_EQ(sys_pipe(p, nullptr, rv), 0);
    // The two numbers are copied at once because later calls store their own results in rv.
    const int r = rv[0], w = rv[1];
    EXPECT_EQ(file_of(r)->f_flag, FREAD);
    EXPECT_EQ(file_of(w)->f_flag, FWRITE);
    EXPECT_EQ(file_of(r)->f_type, DTYPE_SOCKET);
    EXPECT_TRUE(socket_of(r)->so_state & SS_ISCONNECTED);
    EXPECT_TRUE(socket_of(w)->so_state & SS_ISCONNECTED);
    // Multiplying by 7 gives 100 different byte values, so bytes that were moved or repeated would
    // show in the comparison.
    for (uint32_t i = 0; i < 100; ++i) *host(0x1000 + i) = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(write_fd(w, 0x1000, 100), 0);
    EXPECT_EQ(rv[0], 100);
    sys_ioctl_args nread{r, FIONREAD, ua(0x800)};
    ASSERT_EQ(sys_ioctl(p, &nread, rv), 0);
    EXPECT_EQ(get<int32_t>(0x800), 100);
    // The sockets below are connected both ways, so it is the open mode of the file that refuses
    // this write.
    EXPECT_EQ(write_fd(r, 0x1000, 1), EBADF);    // the read end is read-only
    EXPECT_EQ(read_fd(w, 0x2000, 1), EBADF);
    // Asks for 200 and gets the 100 that are there: a read does not wait to fill the buffer.
    ASSERT_EQ(read_fd(r, 0x2000, 200), 0);
    ASSERT_EQ(rv[0], 100);
    EXPECT_EQ(memcmp(host(0x1000, 100), host(0x2000, 100), 100), 0);
    EXPECT_EQ(close_fd(w), 0);
    ASSERT_EQ(read_fd(r, 0x2000, 10), 0);
    EXPECT_EQ(rv[0], 0);                          // end of file after the writer's close
}

TEST_F(socket_fd_test, socketpair_fault_on_copyout_leaves_both_open) {
    const int files = nfiles;
    hosted::user_memory_fault(ua(0x3f000), ua(0x3f100));
    sys_socketpair_args a{AF_LOCAL, SOCK_DGRAM, 0, ua(0x3f000)};
    EXPECT_EQ(sys_socketpair(p, &a, rv), EFAULT);
    // The fault strikes after both descriptors were made, and they are not taken back. Since
    // nothing was open before, they are 0 and 1, which is how the test finds them without the
    // copied-out array.
    EXPECT_EQ(nfiles, files + 2);
    ASSERT_NE(file_of(0), nullptr);
    ASSERT_NE(file_of(1), nullptr);
    // Datagram pairs are connected both ways.
    EXPECT_TRUE(socket_of(0)->so_state & SS_ISCONNECTED);
    EXPECT_TRUE(socket_of(1)->so_state & SS_ISCONNECTED);
    sys_socketpair_args bad{AF_LOCAL, SOCK_RAW, 0, ua(0x100)};
    EXPECT_EQ(sys_socketpair(p, &bad, rv), EPROTONOSUPPORT);
    // A refused socket type, in contrast, fails before any file is left in the table.
    EXPECT_EQ(nfiles, files + 2);
}

TEST_F(socket_fd_test, message_calls_check_lengths_and_copy_the_header_back) {
    int fds[2];
    ASSERT_EQ(pair(SOCK_DGRAM, fds), 0);
    // The lengths of both calls are negative when taken as signed, and are refused at once.
    sys_sendto_args neg{fds[0], ua(0x1000), 0x80000000u, 0, 0, 0};
    EXPECT_EQ(sys_sendto(p, &neg, rv), EINVAL);
    sys_recvfrom_args rneg{fds[1], ua(0x1000), 0xffffffffu, 0, 0, 0};
    EXPECT_EQ(sys_recvfrom(p, &rneg, rv), EINVAL);
    // sendmsg over nine iovecs (more than fit the call's own array), 3 bytes each.
    for (uint32_t i = 0; i < 9; ++i) put(0x1100 + 8 * i, iovec{reinterpret_cast<void*>(uintptr_t(ua(0x2000 + 3 * i))), 3});
    // The bytes 1 to 27 lie in a row and the nine pieces of 3 cover them in order, so a piece out
    // of place would show in the data received.
    for (uint32_t i = 0; i < 27; ++i) *host(0x2000 + i) = static_cast<uint8_t>(i + 1);
    put(0x1000, msghdr{0, 0, ua(0x1100), 9, 0, 0, 0});
    sys_msg_args sm{fds[0], ua(0x1000), 0};
    ASSERT_EQ(sys_sendmsg(p, &sm, rv), 0);
    EXPECT_EQ(rv[0], 27);
    // The same call with just the count changed, to one over the maximum of 1024.
    put(0x1000, msghdr{0, 0, ua(0x1100), 1025, 0, 0, 0});
    EXPECT_EQ(sys_sendmsg(p, &sm, rv), EMSGSIZE);
    // recvmsg into 10 bytes: the datagram is cut, and the header comes back with the
    // sender's name (unbound: the empty local address) and MSG_TRUNC.
    put(0x1100, iovec{reinterpret_cast<void*>(uintptr_t(ua(0x4000))), 10});
    put(0x1000, msghdr{ua(0x5000), 200, ua(0x1100), 1, 0, 0, 0});
    sys_msg_args rm{fds[1], ua(0x1000), 0};
    ASSERT_EQ(sys_recvmsg(p, &rm, rv), 0);
    EXPECT_EQ(rv[0], 10);
    auto back = get<msghdr>(0x1000);
    // The header copied back must still hold the user's own array address, not that of the array
    // the call worked with.
    EXPECT_EQ(back.msg_iov, ua(0x1100));
    EXPECT_EQ(back.msg_namelen, sizeof(sockaddr_un));
    EXPECT_EQ(memcmp(host(0x5000, sizeof sun_noname), &sun_noname, sizeof sun_noname), 0);
    EXPECT_TRUE(back.msg_flags & MSG_TRUNC);
    // The first 10 of the 27 bytes arrive. The other 17 are thrown away: the next receive below
    // gets the following datagram.
    EXPECT_EQ(memcmp(host(0x4000, 10), host(0x2000, 10), 10), 0);
    // recvfrom with a name-length word of 4: 4 bytes of the name, 4 stored back.
    sys_sendto_args one{fds[0], ua(0x2000), 5, 0, 0, 0};
    ASSERT_EQ(sys_sendto(p, &one, rv), 0);
    put<uint32_t>(0x6000, 4);
    // Filler that shows how far the name was written: the byte at offset 4 must still be 0xee
    // afterwards.
    memset(host(0x5000, 8), 0xee, 8);
    sys_recvfrom_args rf{fds[1], ua(0x4000), 100, 0, ua(0x5000), ua(0x6000)};
    ASSERT_EQ(sys_recvfrom(p, &rf, rv), 0);
    EXPECT_EQ(rv[0], 5);
    EXPECT_EQ(get<uint32_t>(0x6000), 4u);
    EXPECT_EQ(*host(0x5004), 0xee);
}

TEST_F(socket_fd_test, local_sockets_meet_through_socket_files) {
    const int s = new_socket(SOCK_STREAM);
    ASSERT_EQ(bind_path(s, "/sock"), 0);
    hosted::memnode* n = fs->node("/sock");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, VSOCK);
    EXPECT_EQ(n->mode, 0755u);                     // 0777 less the creation mask
    // A socket has one address, so the second bind fails before the new path matters.
    EXPECT_EQ(bind_path(s, "/other"), EINVAL);     // already bound
    const int s2 = new_socket(SOCK_STREAM);
    EXPECT_EQ(bind_path(s2, "/sock"), EADDRINUSE);
    sys_listen_args l{s, 5};
    ASSERT_EQ(sys_listen(p, &l, rv), 0);

    // A non-blocking accept with nothing queued.
    int on = 1;
    put(0x800, on);
    sys_ioctl_args nb{s, FIONBIO, ua(0x800)};
    ASSERT_EQ(sys_ioctl(p, &nb, rv), 0);
    // Null pointers for the name and its length mean that the caller does not want the address.
    sys_getname_args acc{s, 0, 0};
    EXPECT_EQ(sys_accept(p, &acc, rv), EWOULDBLOCK);

    const int c = new_socket(SOCK_STREAM);
    // The connect succeeds before anybody accepts: the connection waits in the listener's queue
    // until accept takes it.
    ASSERT_EQ(connect_path(c, "/sock"), 0);
    EXPECT_TRUE(socket_of(c)->so_state & SS_ISCONNECTED);
    // accept with a 4-byte name buffer: 4 bytes of the address, 4 stored in the length.
    put<uint32_t>(0x900, 4);
    memset(host(0xa00, 8), 0xee, 8);
    sys_getname_args acc2{s, ua(0xa00), ua(0x900)};
    ASSERT_EQ(sys_accept(p, &acc2, rv), 0);
    const int a = rv[0];
    EXPECT_EQ(get<uint32_t>(0x900), 4u);
    EXPECT_EQ(memcmp(host(0xa00, 4), &sun_noname, 4), 0);   // the connector is unbound
    EXPECT_EQ(host(0xa00)[4], 0xee);
    EXPECT_FALSE(file_of(a)->f_iflags & FIF_LARVAL);
    // Data both ways, and the peer's name is the listener's address.
    memcpy(host(0x1000, 5), "hello", 5);
    ASSERT_EQ(write_fd(c, 0x1000, 5), 0);
    ASSERT_EQ(read_fd(a, 0x2000, 100), 0);
    EXPECT_EQ(rv[0], 5);
    put<uint32_t>(0x900, 106);
    sys_getname_args peer{c, ua(0xb00), ua(0x900)};
    ASSERT_EQ(sys_getpeername(p, &peer, rv), 0);
    // Two bytes of length and family, five for the path and one for its terminator make 8. The
    // path itself starts at offset 2.
    EXPECT_EQ(get<uint32_t>(0x900), 8u);           // the bound address, as given
    EXPECT_STREQ(reinterpret_cast<char*>(host(0xb02, 6)), "/sock");
    put<uint32_t>(0x900, 106);
    sys_getname_args unconnected{s2, ua(0xb00), ua(0x900)};
    EXPECT_EQ(sys_getpeername(p, &unconnected, rv), ENOTCONN);

    // What connect finds at a path.
    fs->mkfile("/file");
    const int c2 = new_socket(SOCK_STREAM);
    EXPECT_EQ(connect_path(c2, "/file"), ENOTSOCK);
    EXPECT_EQ(connect_path(c2, "/absent"), ENOENT);
    const int d = new_socket(SOCK_DGRAM);
    ASSERT_EQ(bind_path(d, "/dg"), 0);
    // The path does lead to a bound socket, but a stream socket cannot connect to a datagram one.
    EXPECT_EQ(connect_path(c2, "/dg"), EPROTOTYPE);
    // Makes the file refuse access, then checks that write access was what connect asked for. The
    // error is cleared again because the path is used below.
    n->access_error = EACCES;
    EXPECT_EQ(connect_path(c2, "/sock"), EACCES);  // connecting needs write access
    EXPECT_EQ(n->access_mode, VWRITE);
    n->access_error = 0;
    // The file outlives its socket: nobody answers there.
    EXPECT_EQ(close_fd(s), 0);
    EXPECT_EQ(connect_path(c2, "/sock"), ECONNREFUSED);
    // The leftover file still blocks the name, even though no socket answers there.
    EXPECT_EQ(bind_path(s2, "/sock"), EADDRINUSE);

    // A datagram sent to a path reaches the bound socket, with the sender's address.
    const int d2 = new_socket(SOCK_DGRAM);
    ASSERT_EQ(bind_path(d2, "/dg2"), 0);
    // The helper returns the length of the address it wrote, which sendto needs along with the
    // pointer.
    const uint32_t alen = put_local_address(0x3000, "/dg");
    sys_sendto_args to{d2, ua(0x1000), 5, 0, ua(0x3000), alen};
    ASSERT_EQ(sys_sendto(p, &to, rv), 0);
    EXPECT_FALSE(socket_of(d2)->so_state & SS_ISCONNECTED);   // connected for that datagram only
    put<uint32_t>(0x900, 106);
    sys_recvfrom_args rf{d, ua(0x2000), 100, 0, ua(0xc00), ua(0x900)};
    ASSERT_EQ(sys_recvfrom(p, &rf, rv), 0);
    EXPECT_EQ(rv[0], 5);
    EXPECT_STREQ(reinterpret_cast<char*>(host(0xc02, 5)), "/dg2");
    // accept on sockets that cannot accept.
    sys_getname_args on_dgram{d, 0, 0}, not_listening{c2, 0, 0};
    EXPECT_EQ(sys_accept(p, &on_dgram, rv), EOPNOTSUPP);
    EXPECT_EQ(sys_accept(p, &not_listening, rv), EINVAL);
}

TEST_F(socket_fd_test, blocking_accept_waits_for_a_connection) {
    const int s = new_socket(SOCK_STREAM);
    ASSERT_EQ(bind_path(s, "/l"), 0);
    sys_listen_args l{s, 5};
    ASSERT_EQ(sys_listen(p, &l, rv), 0);
    // A second process does the accepting, since it will sleep while the first one connects.
    proc* q = other(30);
    // Starting from -1 keeps a call that did not finish from looking like a success.
    int error = -1;
    int32_t qrv[2] = {-1, -1};
    hosted::proc_spawn(q, [&] {
        sys_getname_args a{s, 0, 0};
        error = sys_accept(q, &a, qrv);
    });
    // Runs the second process until it sleeps in accept. The connect below wakes it, and the
    // second sched_run lets it finish.
    hosted::sched_run();
    ASSERT_EQ(hosted::fiber_state_of(hosted::proc_fiber(q)), hosted::fiber_state::sleeping);
    EXPECT_EQ(hosted::fiber_wmesg(hosted::proc_fiber(q)), "netcon");
    const int c = new_socket(SOCK_STREAM);
    ASSERT_EQ(connect_path(c, "/l"), 0);
    hosted::sched_run();
    EXPECT_EQ(error, 0);
    ASSERT_NE(file_of(qrv[0]), nullptr);
    EXPECT_TRUE(socket_of(qrv[0])->so_state & SS_ISCONNECTED);
    // The listener's file was held during the sleep, and that use must be released on the way out.
    EXPECT_EQ(file_of(s)->f_usecount, 0);
}

TEST_F(socket_fd_test, a_full_file_table_undoes_every_step) {
    const int saved = maxfiles;
    const int files = nfiles;
    // room is how many more files fit in the table during the call. With 1, a call that needs two
    // files gets its first and fails on the second, so it has to undo the first.
    struct row { const char* what; int room; std::function<int()> call; };
    const row rows[] = {
        {"socket", 0, [&] { sys_socket_args a{AF_LOCAL, SOCK_STREAM, 0}; return sys_socket(p, &a, rv); }},
        {"pipe, second file", 1, [&] { return sys_pipe(p, nullptr, rv); }},
        {"socketpair, first file", 0, [&] { int fds[2]; return pair(SOCK_STREAM, fds); }},
        {"socketpair, second file", 1, [&] { int fds[2]; return pair(SOCK_DGRAM, fds); }},
    };
    for (const row& r : rows) {
        maxfiles = nfiles + r.room;
        EXPECT_EQ(r.call(), ENFILE) << r.what;
        // The limit is restored before the checks, so the next row computes its own from a clean
        // state.
        maxfiles = saved;
        EXPECT_EQ(nfiles, files) << r.what;
        // -1 means that no descriptor is in use, so a number reserved before the failure was given
        // back too.
        EXPECT_EQ(p->p_fd->fd_lastfile, -1) << r.what;
        EXPECT_EQ(live_count(), 0u) << r.what << ": " << live_report();
    }
}

TEST_F(socket_fd_test, accept_with_a_bad_name_buffer_leaves_the_connection_queued) {
    const int s = new_socket(SOCK_STREAM);
    ASSERT_EQ(bind_path(s, "/l"), 0);
    sys_listen_args l{s, 5};
    ASSERT_EQ(sys_listen(p, &l, rv), 0);
    const int c = new_socket(SOCK_STREAM);
    ASSERT_EQ(connect_path(c, "/l"), 0);
    const int files = nfiles;
    put<uint32_t>(0x900, 4);
    // The caller gives a length of 4, and 4 bytes would fit, but the buffer is tested for 16
    // before the connection is taken off the queue. A fault found later would lose the connection.
    hosted::user_memory_fault(ua(0xa08), ua(0xb00));   // 8 bytes of room: less than 16
    sys_getname_args bad{s, ua(0xa00), ua(0x900)};
    EXPECT_EQ(sys_accept(p, &bad, rv), EFAULT);
    EXPECT_EQ(nfiles, files);                     // no descriptor for it
    EXPECT_EQ(socket_of(s)->so_qlen, 1);          // ... and the connection still waits
    EXPECT_EQ(file_of(s)->f_usecount, 0);
    sys_getname_args good{s, ua(0xc00), ua(0x900)};
    // The retry with a usable buffer gets the connection that stayed queued; the client did not
    // have to connect again.
    ASSERT_EQ(sys_accept(p, &good, rv), 0);
    EXPECT_TRUE(socket_of(rv[0])->so_state & SS_ISCONNECTED);
    EXPECT_TRUE(socket_of(c)->so_state & SS_ISCONNECTED);
}
}  // namespace
