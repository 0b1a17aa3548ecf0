// The file operations of socket descriptors, reached through the descriptor calls: stat,
// fcntl and the owner, poll, reads and writes that ignore the offset, and close.
#include "tests/host/net/socket_fd_fixture.h"

#include "core/filedesc.h"
#include "net/sys_socket.h"
#include "sys/fcntl.h"
#include "sys/ioctl.h"
#include "sys/poll.h"

#undef S_IFMT
#undef S_IFIFO
#undef S_IFCHR
#undef S_IFDIR
#undef S_IFBLK
#undef S_IFREG
#undef S_IFLNK
#undef S_IFSOCK
#include "sys/filestat.h"

namespace {
// These tests make system calls on socket descriptors, with arguments and results in the fixture's
// user memory, and then look at the socket behind the descriptor to confirm what the call did. A
// few checks call the socket's own file operations directly, to separate what they answer from
// what the descriptor layer answers. The shared result words are overwritten by the next call, so
// values such as new descriptors are copied out at once. The last test runs pairs of processes in
// fibers, because its reads and writes have to wait for each other.
class socketops_test : public socket_fd_test {
protected:
    // Every call writes to the same user offset, so the structure is returned by value and two
    // results can be compared.
    stat fstat_of(int fd) {
        sys_fstat_args a{fd, ua(0x7000)};
        EXPECT_EQ(sys_fstat(p, &a, rv), 0);
        return get<stat>(0x7000);
    }
};

TEST_F(socketops_test, stat_reports_a_socket_with_a_lasting_fake_inode) {
    int fds[2];
    ASSERT_EQ(pair(SOCK_STREAM, fds), 0);
    memset(host(0x1000, 100), 1, 100);
    // These bytes stay unread at the peer and count in the writer's block size below, though the
    // reported size stays 0.
    ASSERT_EQ(write_fd(fds[0], 0x1000, 100), 0);
    stat a = fstat_of(fds[0]);
    stat b = fstat_of(fds[1]);
    EXPECT_EQ(a.st_mode, S_IFSOCK);
    EXPECT_EQ(a.st_dev, NODEV);
    EXPECT_EQ(a.st_nlink, 0u);
    EXPECT_EQ(a.st_size, 0);
    EXPECT_NE(a.st_ino, 0u);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(fstat_of(fds[0]).st_ino, a.st_ino);
    // The writer's block size: its own (charged) send space plus what waits at its peer.
    EXPECT_EQ(a.st_blksize, socket_of(fds[0])->so_snd.sb_hiwat + 100);
    // The 100 waiting bytes are taken off the writer's send space, leaving 3996, and adding them
    // back gives 4096 again. The block size therefore does not move as data queues.
    EXPECT_EQ(a.st_blksize, 4096u);
    const timespec& ct = sotounpcb(socket_of(fds[0]))->unp_ctime;
    EXPECT_EQ(a.st_mtim.tv_sec, static_cast<int32_t>(ct.tv_sec));
    EXPECT_EQ(a.st_atim.tv_nsec, a.st_ctim.tv_nsec);
    // An unconnected datagram socket has no peer whose queue could be added.
    const int d = new_socket(SOCK_DGRAM);
    EXPECT_EQ(fstat_of(d).st_blksize, 2048u);
}

TEST_F(socketops_test, fcntl_sets_non_blocking_and_the_owner) {
    const int s = new_socket(SOCK_STREAM);
    sys_fcntl_args nb{s, F_SETFL, O_NONBLOCK};
    ASSERT_EQ(sys_fcntl(p, &nb, rv), 0);
    EXPECT_TRUE(socket_of(s)->so_state & SS_NBIO);
    sys_fcntl_args getfl{s, F_GETFL, 0};
    ASSERT_EQ(sys_fcntl(p, &getfl, rv), 0);
    EXPECT_EQ(rv[0], O_RDWR | O_NONBLOCK);
    // Setting flags replaces the earlier ones, so a zero argument makes the socket blocking again.
    sys_fcntl_args blocking{s, F_SETFL, 0};
    ASSERT_EQ(sys_fcntl(p, &blocking, rv), 0);
    EXPECT_FALSE(socket_of(s)->so_state & SS_NBIO);
    proc* q = other(40);
    sys_fcntl_args own{s, F_SETOWN, static_cast<uint32_t>(q->p_pid)};
    ASSERT_EQ(sys_fcntl(p, &own, rv), 0);
    EXPECT_EQ(socket_of(s)->so_pgid, 40);           // the socket keeps the process itself
    sys_fcntl_args getown{s, F_GETOWN, 0};
    ASSERT_EQ(sys_fcntl(p, &getown, rv), 0);
    EXPECT_EQ(rv[0], 40);
    // The file-system commands mean nothing to a socket.
    EXPECT_EQ(sofile_fcntl(file_of(s), F_GETFL, nullptr, p), EOPNOTSUPP);
}

TEST_F(socketops_test, owner_named_by_a_user_signals_only_what_the_user_may) {
    // User 1000's process q leads group 40, which root's process 41 has joined.
    proc* q = other(40, true);
    q->p_cred->pc_ucred->cr_uid = q->p_cred->p_ruid = 1000;
    ASSERT_EQ(pgrp_enter(q, 40, true), 0);
    ASSERT_EQ(pgrp_enter(hosted::proc_make(41), 40, false), 0);
    int fds[2];
    ASSERT_EQ(pair(SOCK_STREAM, fds, q), 0);
    // A positive number names one process, here root's, which user 1000 may not signal.
    sys_fcntl_args root_owner{fds[0], F_SETOWN, 41};
    EXPECT_EQ(sys_fcntl(q, &root_owner, rv), EPERM);
    // A negative number names a group, and one member the caller may signal is enough for it to be
    // accepted. The permission is applied again to each member on delivery.
    sys_fcntl_args own{fds[0], F_SETOWN, static_cast<uint32_t>(-40)};
    ASSERT_EQ(sys_fcntl(q, &own, rv), 0) << "q may signal a member of the group: itself";
    sys_fcntl_args async{fds[0], F_SETFL, O_ASYNC};
    ASSERT_EQ(sys_fcntl(q, &async, rv), 0);
    nettest::signals().clear();
    // Data arriving at the other end makes the owned socket readable, which is what raises the
    // signal.
    ASSERT_EQ(write_fd(fds[1], 0x1000, 1, q), 0);
    EXPECT_EQ(nettest::signals(), (std::vector<nettest::signal_record>{{40, SIGIO}}))
        << "root's member stays out of it";
}

TEST_F(socketops_test, poll_and_offsets) {
    ASSERT_EQ(sys_pipe(p, nullptr, rv), 0);
    const int r = rv[0], w = rv[1];
    // Both ends of the pipe answer to the socket's poll operation. An empty pipe is not readable,
    // but its write end has room.
    EXPECT_EQ(sofile_poll(file_of(r), POLLIN, p), 0);
    EXPECT_EQ(sofile_poll(file_of(w), POLLOUT, p), POLLOUT);
    memcpy(host(0x1000, 4), "abcd", 4);
    ASSERT_EQ(write_fd(w, 0x1000, 4), 0);
    EXPECT_EQ(sofile_poll(file_of(r), POLLIN | POLLRDNORM, p), POLLIN | POLLRDNORM);
    EXPECT_EQ(file_of(w)->f_offset, 0);           // a socket has no offset
    ASSERT_EQ(read_fd(r, 0x2000, 4), 0);
    EXPECT_EQ(file_of(r)->f_offset, 0);
}

TEST_F(socketops_test, close_closes_the_socket_once) {
    int fds[2];
    ASSERT_EQ(pair(SOCK_STREAM, fds), 0);
    sys_dup_args d{fds[0]};
    ASSERT_EQ(sys_dup(p, &d, rv), 0);
    const int dup = rv[0];
    socket* peer = socket_of(fds[1]);
    ASSERT_EQ(close_fd(fds[0]), 0);
    EXPECT_TRUE(peer->so_state & SS_ISCONNECTED);   // the duplicate keeps it open
    ASSERT_EQ(close_fd(dup), 0);
    EXPECT_TRUE(peer->so_state & SS_CANTRCVMORE);   // the last close disconnected it
    // With the peer gone and nothing queued, the read succeeds with zero bytes, which is end of
    // file.
    ASSERT_EQ(read_fd(fds[1], 0x2000, 4), 0);
    EXPECT_EQ(rv[0], 0);
}

TEST_F(socketops_test, a_pipe_and_a_socket_pair_carry_a_mebibyte_between_processes) {
    constexpr uint32_t total = 1u << 20;
    // The byte depends on its position in the whole stream, so lost, repeated or shifted blocks
    // show up as wrong values.
    auto byte = [](uint32_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 24); };
    int fds[2];
    ASSERT_EQ(pair(SOCK_STREAM, fds), 0);
    ASSERT_EQ(sys_pipe(p, nullptr, rv), 0);
    const int pr = rv[0], pw = rv[1];
    struct route { const char* what; int w; int r; };
    const route routes[] = {{"pipe", pw, pr}, {"socket pair", fds[0], fds[1]}};
    pid_t pid = 50;
    for (const route& rt : routes) {
        SCOPED_TRACE(rt.what);
        // Both processes share the test's descriptor table, so the numbers made above are valid in
        // each of them.
        proc* writer = other(pid++);
        proc* reader = other(pid++);
        uint32_t written = 0, got = 0;
        // Starting at -1 makes a fiber that never ran fail the checks.
        int werr = -1, rerr = -1;
        bool in_order = true;
        hosted::proc_spawn(writer, [&] {
            // Each fiber keeps its own result words, since the other one may run while this call
            // waits.
            int32_t wrv[2];
            while (written < total) {
                // Writes of 3000 and reads of up to 5000 do not line up, so data has to be joined
                // and split on the way. The last write is 1048576 - 349 * 3000 = 1576 bytes.
                uint32_t n = total - written < 3000 ? total - written : 3000;
                for (uint32_t i = 0; i < n; ++i) *host(0x10000 + i) = byte(written + i);
                sys_read_args a{rt.w, ua(0x10000), n};
                if ((werr = sys_write(writer, &a, wrv)) != 0) return;
                // Only the count accepted is added, so after a partial write the next block starts
                // at the right byte.
                written += static_cast<uint32_t>(wrv[0]);
            }
        });
        hosted::proc_spawn(reader, [&] {
            int32_t rrv[2];
            while (got < total) {
                sys_read_args a{rt.r, ua(0x20000), 5000};
                // An early end of file also stops the loop; the total checked below then falls
                // short.
                if ((rerr = sys_read(reader, &a, rrv)) != 0 || rrv[0] == 0) return;
                for (int32_t i = 0; i < rrv[0]; ++i)
                    if (*host(0x20000 + static_cast<uint32_t>(i)) != byte(got + static_cast<uint32_t>(i))) in_order = false;
                got += static_cast<uint32_t>(rrv[0]);
            }
            rerr = 0;
        });
        // Nothing moves until the scheduler runs. The fibers use this pass's locals by reference,
        // so they must finish here.
        hosted::sched_run();
        EXPECT_EQ(werr, 0);
        EXPECT_EQ(rerr, 0);
        EXPECT_EQ(written, total);
        EXPECT_EQ(got, total);
        EXPECT_TRUE(in_order);
    }
}
}  // namespace
