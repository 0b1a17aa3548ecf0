// Descriptors passed over local sockets through sendmsg and recvmsg: references held in
// flight, the receiver's new descriptors, refusals (a closed descriptor, a full table), the
// release of rights nobody reads, and the collector of cycles of sockets that only refer to
// each other through their queues, with the collections asked for while one runs or sleeps.
#include "tests/host/net/socket_fd_fixture.h"

#include "tests/host/support/kmem.h"

#include "core/malloc.h"
#include "core/resource.h"
#include "fs/vfs/vfs_vnops.h"

using namespace nettest;

namespace {
class rights_test : public socket_fd_test {
protected:
    // sendmsg of one data byte with an SCM_RIGHTS message naming these descriptors.
    int send_rights(int s, const std::vector<int32_t>& fds) {
        const uint32_t n = static_cast<uint32_t>(fds.size());
        put(0x1100, iovec{reinterpret_cast<void*>(uintptr_t(ua(0x2000))), 1});
        *host(0x2000) = 'x';
        put(0x3000, cmsghdr{CMSG_LEN(4 * n), SOL_SOCKET, SCM_RIGHTS});
        if (n != 0) memcpy(host(0x3000 + sizeof(cmsghdr), 4 * n), fds.data(), 4 * n);
        put(0x1000, msghdr{0, 0, ua(0x1100), 1, ua(0x3000), CMSG_LEN(4 * n), 0});
        sys_msg_args a{s, ua(0x1000), 0};
        return sys_sendmsg(p, &a, rv);
    }
    // recvmsg with `room` bytes of control space; the descriptors received.
    int recv_rights(int s, std::vector<int32_t>* fds, uint32_t room = 256) {
        put(0x1100, iovec{reinterpret_cast<void*>(uintptr_t(ua(0x4000))), 16});
        memset(host(0x5000, room), 0, room);
        put(0x1000, msghdr{0, 0, ua(0x1100), 1, ua(0x5000), room, 0});
        sys_msg_args a{s, ua(0x1000), 0};
        int e = sys_recvmsg(p, &a, rv);
        fds->clear();
        if (e != 0) return e;
        auto m = get<msghdr>(0x1000);
        if (m.msg_controllen < sizeof(cmsghdr)) return 0;
        auto c = get<cmsghdr>(0x5000);
        EXPECT_EQ(c.cmsg_level, SOL_SOCKET);
        EXPECT_EQ(c.cmsg_type, SCM_RIGHTS);
        for (uint32_t i = 0; i < (c.cmsg_len - CMSG_LEN(0)) / 4; ++i)
            fds->push_back(get<int32_t>(0x5000 + sizeof(cmsghdr) + 4 * i));
        return 0;
    }
    // A stream pair with a pipe's write end in flight from fds[0] to fds[1] (its own
    // descriptor closed); the pipe's read end.
    int pair_with_pipe_in_flight(int fds[2]) {
        EXPECT_EQ(pair(SOCK_STREAM, fds), 0);
        EXPECT_EQ(sys_pipe(p, nullptr, rv), 0);
        const int r = rv[0], w = rv[1];
        EXPECT_EQ(send_rights(fds[0], {w}), 0);
        EXPECT_EQ(close_fd(w), 0);
        return r;
    }
    int fionread(int fd) {
        sys_ioctl_args a{fd, FIONREAD, ua(0x800)};
        EXPECT_EQ(sys_ioctl(p, &a, rv), 0);
        return get<int32_t>(0x800);
    }
};

TEST_F(rights_test, a_passed_descriptor_names_the_same_open_file) {
    int fds[2];
    ASSERT_EQ(pair(SOCK_STREAM, fds), 0);
    ASSERT_EQ(sys_pipe(p, nullptr, rv), 0);
    const int r = rv[0], w = rv[1];
    file* wfp = file_of(w);
    ASSERT_EQ(send_rights(fds[0], {w, w}), 0);
    EXPECT_EQ(unp_rights, 2);
    EXPECT_EQ(wfp->f_count, 3u);
    EXPECT_EQ(wfp->f_msgcount, 2u);
    ASSERT_EQ(close_fd(w), 0);                 // in flight, the file stays open
    EXPECT_EQ(wfp->f_count, 2u);
    std::vector<int32_t> got;
    ASSERT_EQ(recv_rights(fds[1], &got), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], w);                      // the lowest free descriptors, in order
    EXPECT_NE(got[1], got[0]);
    for (int fd : got) EXPECT_EQ(file_of(fd), wfp);
    EXPECT_EQ(unp_rights, 0);
    EXPECT_EQ(wfp->f_msgcount, 0u);
    EXPECT_EQ(wfp->f_count, 2u);
    EXPECT_EQ(*host(0x4000), 'x');
    // The received descriptor writes into the same pipe.
    memcpy(host(0x6000, 3), "abc", 3);
    ASSERT_EQ(write_fd(got[1], 0x6000, 3), 0);
    EXPECT_EQ(fionread(r), 3);
}

TEST_F(rights_test, a_closed_descriptor_is_refused_and_nothing_is_queued) {
    int fds[2];
    ASSERT_EQ(pair(SOCK_STREAM, fds), 0);
    ASSERT_EQ(sys_pipe(p, nullptr, rv), 0);
    const int w = rv[1];
    EXPECT_EQ(send_rights(fds[0], {w, 9}), EBADF);
    EXPECT_EQ(unp_rights, 0);
    EXPECT_EQ(file_of(w)->f_count, 1u);
    EXPECT_EQ(fionread(fds[1]), 0);            // neither the message nor the data went
    // A control message of the wrong kind.
    put(0x3000, cmsghdr{CMSG_LEN(4), SOL_SOCKET, SCM_CREDS});
    put(0x1000, msghdr{0, 0, ua(0x1100), 1, ua(0x3000), CMSG_LEN(4), 0});
    sys_msg_args a{fds[0], ua(0x1000), 0};
    EXPECT_EQ(sys_sendmsg(p, &a, rv), EINVAL);
}

TEST_F(rights_test, a_full_table_gets_40_and_the_passed_files_are_closed) {
    int fds[2];
    const int r = pair_with_pipe_in_flight(fds);
    const int files = nfiles;
    auto& lim = p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur;
    const auto saved = lim;
    lim = 3;                                   // descriptors 0-2 are taken
    std::vector<int32_t> got;
    EXPECT_EQ(recv_rights(fds[1], &got), EMSGSIZE);
    lim = saved;
    EXPECT_EQ(unp_rights, 0);
    EXPECT_EQ(nfiles, files - 1);              // the write end went with the message
    ASSERT_EQ(read_fd(r, 0x6000, 10), 0);
    EXPECT_EQ(rv[0], 0);                       // ... so the reader sees the end
}

TEST_F(rights_test, the_table_grows_for_what_it_receives) {
    int fds[2];
    ASSERT_EQ(pair(SOCK_STREAM, fds), 0);
    while (new_socket(SOCK_DGRAM) < NDFILE - 2) {}
    ASSERT_EQ(p->p_fd->fd_nfiles, NDFILE);
    ASSERT_EQ(send_rights(fds[0], {0, 1, 2, 3}), 0);
    std::vector<int32_t> got;
    ASSERT_EQ(recv_rights(fds[1], &got), 0);
    EXPECT_EQ(got, (std::vector<int32_t>{NDFILE - 1, NDFILE, NDFILE + 1, NDFILE + 2}));
    EXPECT_EQ(p->p_fd->fd_nfiles, NDEXTENT);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(file_of(got[i]), file_of(i));
}

TEST_F(rights_test, rights_nobody_reads_are_released_with_their_socket) {
    int fds[2];
    const int r = pair_with_pipe_in_flight(fds);
    const int files = nfiles;
    ASSERT_EQ(close_fd(fds[1]), 0);            // the receiver goes unread
    EXPECT_EQ(nfiles, files - 2);
    EXPECT_EQ(unp_rights, 0);
    ASSERT_EQ(read_fd(r, 0x6000, 10), 0);
    EXPECT_EQ(rv[0], 0);
}

TEST_F(rights_test, the_collector_closes_a_cycle_and_keeps_what_is_reachable) {
    // x and y each carry the other in their queues; once their descriptors are closed
    // nothing can read them.
    int xy[2];
    ASSERT_EQ(pair(SOCK_STREAM, xy), 0);
    ASSERT_EQ(send_rights(xy[0], {xy[0]}), 0);   // x's file queued at y
    ASSERT_EQ(send_rights(xy[1], {xy[1]}), 0);   // y's file queued at x
    // A pipe's write end queued at a socket that still has a descriptor stays reachable.
    int uv[2];
    ASSERT_EQ(pair(SOCK_STREAM, uv), 0);
    ASSERT_EQ(sys_pipe(p, nullptr, rv), 0);
    const int w = rv[1];
    file* wfp = file_of(w);
    ASSERT_EQ(send_rights(uv[0], {w}), 0);
    ASSERT_EQ(close_fd(w), 0);
    const int files = nfiles;
    ASSERT_EQ(close_fd(xy[0]), 0);
    ASSERT_EQ(close_fd(xy[1]), 0);
    EXPECT_EQ(nfiles, files);                  // held by each other's messages
    EXPECT_EQ(unp_rights, 3);
    // Any local socket's detach runs the collector.
    const int s = new_socket(SOCK_DGRAM);
    ASSERT_EQ(close_fd(s), 0);
    EXPECT_EQ(nfiles, files - 2);
    EXPECT_EQ(unp_rights, 1);
    EXPECT_FALSE(unp_gcing);
    EXPECT_EQ(wfp->f_count, 1u);
    EXPECT_EQ(wfp->f_flag & (FMARK | FDEFER), FMARK);
    std::vector<int32_t> got;
    ASSERT_EQ(recv_rights(uv[1], &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(file_of(got[0]), wfp);
}

TEST_F(rights_test, a_receiver_in_its_own_root_gets_no_directory_outside_it) {
    int fds[2];
    ASSERT_EQ(pair(SOCK_STREAM, fds), 0);
    fs->mkdir("/jail/in");
    // A descriptor of the directory /jail/in and one of the root directory.
    auto dir_file = [&](const char* path) {
        vnode* vp = fs->vnode_of(fs->node(path));
        (void)VOP_UNLOCK(vp, 0);
        file* fp;
        int fd;
        EXPECT_EQ(file_alloc(p, &fp, &fd), 0);
        fp->f_flag = FREAD;
        fp->f_type = DTYPE_VNODE;
        fp->f_ops = &vnode_fileops;
        fp->f_data = vp;
        fp->f_iflags &= ~FIF_LARVAL;
        file_unuse(fp, p);
        return fd;
    };
    const int inside = dir_file("/jail/in");
    const int outside = dir_file("/");
    vnode* jail = fs->vnode_of(fs->node("/jail"));
    (void)VOP_UNLOCK(jail, 0);
    const int files = nfiles;
    ASSERT_EQ(send_rights(fds[0], {inside}), 0);
    ASSERT_EQ(send_rights(fds[0], {outside}), 0);
    ASSERT_EQ(close_fd(outside), 0);
    env->cwdi.cwdi_rdir = jail;
    std::vector<int32_t> got;
    EXPECT_EQ(recv_rights(fds[1], &got), 0);      // under the receiver's root: passed
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(recv_rights(fds[1], &got), EPERM);
    env->cwdi.cwdi_rdir = nullptr;
    vrele(jail);
    EXPECT_EQ(unp_rights, 0);
    EXPECT_EQ(nfiles, files - 1);                 // the refused directory's file is closed
}

TEST_F(rights_test, the_collector_keeps_what_waits_on_a_listeners_queue) {
    const int l = new_socket(SOCK_STREAM);
    ASSERT_EQ(bind_path(l, "/l"), 0);
    sys_listen_args la{l, 5};
    ASSERT_EQ(sys_listen(p, &la, rv), 0);
    const int c = new_socket(SOCK_STREAM);
    ASSERT_EQ(connect_path(c, "/l"), 0);
    // A pipe's write end queued at y, and y queued at the connection nobody has accepted
    // yet: both are reachable only through the listener.
    int xy[2];
    const int r = pair_with_pipe_in_flight(xy);
    ASSERT_EQ(send_rights(c, {xy[1]}), 0);
    ASSERT_EQ(close_fd(xy[1]), 0);
    ASSERT_EQ(close_fd(xy[0]), 0);
    ASSERT_EQ(close_fd(c), 0);                 // a local socket's detach: the collector runs
    EXPECT_EQ(unp_rights, 2);
    sys_getname_args acc{l, 0, 0};
    ASSERT_EQ(sys_accept(p, &acc, rv), 0);
    const int a = rv[0];
    std::vector<int32_t> got;
    ASSERT_EQ(recv_rights(a, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    const int y = got[0];
    ASSERT_EQ(recv_rights(y, &got), 0);        // y's queue kept the pipe's write end
    ASSERT_EQ(got.size(), 1u);
    memcpy(host(0x6000, 2), "ok", 2);
    ASSERT_EQ(write_fd(got[0], 0x6000, 2), 0);
    EXPECT_EQ(fionread(r), 2);
}

// A listener passed into its own never-accepted connection is held only by that message:
// the collector takes it, its queued connection and the message with it.
TEST_F(rights_test, the_collector_takes_a_listener_passed_into_its_own_queue) {
    const int files = nfiles;
    const int l = new_socket(SOCK_STREAM);
    ASSERT_EQ(bind_path(l, "/l"), 0);
    sys_listen_args la{l, 5};
    ASSERT_EQ(sys_listen(p, &la, rv), 0);
    const int c = new_socket(SOCK_STREAM);
    ASSERT_EQ(connect_path(c, "/l"), 0);
    ASSERT_EQ(send_rights(c, {l}), 0);         // queued at the unaccepted connection
    ASSERT_EQ(close_fd(l), 0);
    EXPECT_EQ(unp_rights, 1);
    ASSERT_EQ(close_fd(c), 0);                 // a local socket's detach: the collector runs
    EXPECT_EQ(unp_rights, 0);
    EXPECT_EQ(nfiles, files);
    EXPECT_FALSE(unp_gcing);
}

// Descriptors a receive put in the table are closed when the receiver is not told of them.
TEST_F(rights_test, received_descriptors_the_receiver_is_not_told_of_are_closed) {
    struct row { const char* name; uint32_t room; bool bad_buffer; size_t told; int error; };
    const row rows[] = {
        {"room for one of two", CMSG_LEN(4), false, 1, 0},
        {"room for part of the header", 8, false, 0, 0},
        {"a buffer that cannot be written", 256, true, 0, EFAULT},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pair(SOCK_STREAM, fds), 0);
        ASSERT_EQ(sys_pipe(p, nullptr, rv), 0);
        const int r = rv[0], w = rv[1];
        ASSERT_EQ(send_rights(fds[0], {w, w}), 0);
        ASSERT_EQ(close_fd(w), 0);
        put(0x1100, iovec{reinterpret_cast<void*>(uintptr_t(ua(0x4000))), 16});
        memset(host(0x5000, 256), 0, 256);
        const uint32_t control = c.bad_buffer ? 0x7fff0000u : ua(0x5000);
        put(0x1000, msghdr{0, 0, ua(0x1100), 1, control, c.room, 0});
        sys_msg_args a{fds[1], ua(0x1000), 0};
        EXPECT_EQ(sys_recvmsg(p, &a, rv), c.error);
        EXPECT_EQ(unp_rights, 0);
        if (c.error == 0) {
            auto m = get<msghdr>(0x1000);
            EXPECT_TRUE(m.msg_flags & MSG_CTRUNC);
        }
        if (c.told == 1) {
            const int got = get<int32_t>(0x5000 + sizeof(cmsghdr));
            ASSERT_NE(file_of(got), nullptr);
            ASSERT_EQ(close_fd(got), 0);
        }
        // No descriptor of the write end is left: the read end sees end of file.
        ASSERT_EQ(read_fd(r, 0x6000, 10), 0);
        EXPECT_EQ(rv[0], 0);
        ASSERT_EQ(close_fd(r), 0);
        ASSERT_EQ(close_fd(fds[0]), 0);
        ASSERT_EQ(close_fd(fds[1]), 0);
    }
}

// A peek hands out no kernel reference: the rights are left out (and flagged), and the
// receive after it gets them as a descriptor.
TEST_F(rights_test, a_peek_leaves_the_rights_out) {
    int fds[2];
    const int r = pair_with_pipe_in_flight(fds);
    put(0x1100, iovec{reinterpret_cast<void*>(uintptr_t(ua(0x4000))), 16});
    memset(host(0x5000, 256), 0xee, 256);
    put(0x1000, msghdr{0, 0, ua(0x1100), 1, ua(0x5000), 256, 0});
    sys_msg_args a{fds[1], ua(0x1000), MSG_PEEK};
    ASSERT_EQ(sys_recvmsg(p, &a, rv), 0);
    EXPECT_EQ(rv[0], 1);
    EXPECT_EQ(*host(0x4000), 'x');
    auto m = get<msghdr>(0x1000);
    EXPECT_EQ(m.msg_controllen, 0u);
    EXPECT_TRUE(m.msg_flags & MSG_CTRUNC);
    EXPECT_EQ(*host(0x5000 + sizeof(cmsghdr)), 0xee);    // nothing written there
    std::vector<int32_t> got;
    ASSERT_EQ(recv_rights(fds[1], &got), 0);
    ASSERT_EQ(got.size(), 1u);
    memcpy(host(0x6000, 2), "ok", 2);
    ASSERT_EQ(write_fd(got[0], 0x6000, 2), 0);
    EXPECT_EQ(fionread(r), 2);
}

// A stream read waiting for all it asked for, with part of it read, stops where a record
// with rights begins: the control is not data, and the next receive gets the descriptor.
TEST_F(rights_test, waitall_stops_where_a_record_with_rights_begins) {
    int fds[2];
    ASSERT_EQ(pair(SOCK_STREAM, fds), 0);
    ASSERT_EQ(sys_pipe(p, nullptr, rv), 0);
    const int r = rv[0], w = rv[1];
    memcpy(host(0x6000, 3), "abc", 3);
    proc* q = other(30);
    int error = -1;
    int32_t qrv[2] = {-1, -1};
    // More than the buffer holds: the read takes what is there and waits in its data loop.
    constexpr uint32_t want = 8192;
    put(0x7100, iovec{reinterpret_cast<void*>(uintptr_t(ua(0x8000))), want});
    memset(host(0x8000, want), 0xee, want);
    put(0x7000, msghdr{0, 0, ua(0x7100), 1, 0, 0, 0});
    auto f = hosted::proc_spawn(q, [&] {
        sys_msg_args a{fds[1], ua(0x7000), MSG_WAITALL};
        error = sys_recvmsg(q, &a, qrv);
    });
    hosted::fibers_run();
    ASSERT_EQ(write_fd(fds[0], 0x6000, 3), 0);
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);   // 3 of 8192
    ASSERT_EQ(send_rights(fds[0], {w}), 0);
    ASSERT_EQ(close_fd(w), 0);
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(qrv[0], 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(host(0x8000, 3)), 3), "abc");
    EXPECT_EQ(std::vector<uint8_t>(host(0x8003, 64), host(0x8003, 64) + 64), std::vector<uint8_t>(64, 0xee))
        << "nothing (a control header, a kernel address) after the data";
    EXPECT_EQ(unp_rights, 1);
    std::vector<int32_t> got;
    ASSERT_EQ(recv_rights(fds[1], &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*host(0x4000), 'x');
    ASSERT_EQ(close_fd(got[0]), 0);            // the last write end: end of file
    ASSERT_EQ(read_fd(r, 0x6000, 10), 0);
    EXPECT_EQ(rv[0], 0);
}

// The last close of a file the collector takes may close further local sockets, whose
// detach asks for a collection while this one runs: it is run after this one, not dropped.
proc* closing_proc;
int closing_fds[2];
TEST_F(rights_test, a_collection_asked_for_while_one_runs_follows_it) {
    // x and y, a cycle that becomes garbage only when f's close closes their descriptors.
    ASSERT_EQ(pair(SOCK_STREAM, closing_fds), 0);
    ASSERT_EQ(send_rights(closing_fds[0], {closing_fds[0]}), 0);
    ASSERT_EQ(send_rights(closing_fds[1], {closing_fds[1]}), 0);
    closing_proc = p;
    static constexpr auto close_cycle = [](file*, proc*) {
        for (int fd : closing_fds) {
            sys_close_args a{fd};
            int32_t r[2];
            (void)sys_close(closing_proc, &a, r);
        }
        return 0;
    };
    static const fileops closing_ops = {
        .fo_read = nullptr, .fo_write = nullptr, .fo_ioctl = nullptr, .fo_fcntl = nullptr,
        .fo_poll = nullptr, .fo_stat = nullptr, .fo_close = +close_cycle,
    };
    const int f = plain_file();
    file_of(f)->f_ops = &closing_ops;
    // f in flight in a cycle of its own: a and b, each queued at the other.
    int ab[2];
    ASSERT_EQ(pair(SOCK_STREAM, ab), 0);
    ASSERT_EQ(send_rights(ab[0], {f, ab[0]}), 0);
    ASSERT_EQ(send_rights(ab[1], {ab[1]}), 0);
    const int files = nfiles;
    ASSERT_EQ(close_fd(f), 0);
    ASSERT_EQ(close_fd(ab[0]), 0);
    ASSERT_EQ(close_fd(ab[1]), 0);
    EXPECT_EQ(nfiles, files);
    const int s = new_socket(SOCK_DGRAM);
    ASSERT_EQ(close_fd(s), 0);                 // the collector takes a, b and f, then x and y
    EXPECT_EQ(unp_rights, 0);
    EXPECT_EQ(nfiles, files - 5);
    EXPECT_FALSE(unp_gcing);
}

// A collection that sleeps for the memory of its array still runs: a local socket closed
// meanwhile returns at once, leaving the garbage it made to that collection rather than
// collecting beside it, and the collection takes that garbage before it ends, with another
// pass when there is more of it than the array asked for before the sleep can hold.
TEST_F(rights_test, a_collection_sleeping_for_its_memory_takes_what_a_close_meanwhile_left) {
    struct sleep_case {
        const char* name;
        // Plain files open throughout: with them the array's size falls in a bucket (256 or
        // 128 bytes) that nothing the close frees before the collection refills.
        int kept_open;
        int cycles;                        // socket pairs made garbage during the sleep
    };
    const sleep_case cases[] = {
        {"it fits the array", 40, 1},
        {"more than the array holds", 12, 9},
    };
    for (const sleep_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> kept;
        for (int i = 0; i < c.kept_open; ++i) kept.push_back(plain_file());
        // Rights in flight, reachable: a local close runs the collector only while any are.
        int uv[2];
        const int r = pair_with_pipe_in_flight(uv);
        proc* q = other(40);
        const int s = new_socket(SOCK_DGRAM);
        const int files = nfiles;
        // The array is sized before the sleep, for the files open then.
        if (c.cycles > 1) {
            ASSERT_GT(2 * c.cycles, files);
        } else {
            ASSERT_LE(2 * c.cycles, files);
        }
        // Its array comes from an empty bucket: the page it needs is short and it sleeps.
        const uint32_t size = uint32_t(files) * sizeof(file*);
        std::vector<void*> drained;
        while (kmem_buckets[kmem_bucket_index(size)].kb_next) drained.push_back(malloc(size, M_TEMP, 0));
        int chan;
        hosted::kmem_sleep_on_next(&chan);
        int error = -1;
        auto f = hosted::proc_spawn(q, [&] {
            sys_close_args a{s};
            int32_t qrv[2];
            error = sys_close(q, &a, qrv);
        });
        hosted::fibers_run();
        ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
        ASSERT_EQ(hosted::fiber_channel(f), &chan) << "asleep in the collector's malloc";
        ASSERT_TRUE(unp_gcing);

        for (int i = 0; i < c.cycles; ++i) {
            int xy[2];
            ASSERT_EQ(pair(SOCK_STREAM, xy), 0);
            ASSERT_EQ(send_rights(xy[0], {xy[0]}), 0);
            ASSERT_EQ(send_rights(xy[1], {xy[1]}), 0);
            ASSERT_EQ(close_fd(xy[0]), 0);
            ASSERT_EQ(close_fd(xy[1]), 0);
        }
        const int with_garbage = nfiles;
        ASSERT_EQ(with_garbage, files + 2 * c.cycles) << "the closing socket's file is still counted";
        const int t = new_socket(SOCK_DGRAM);
        ASSERT_EQ(close_fd(t), 0);             // its detach asks for a collection
        EXPECT_EQ(nfiles, with_garbage) << "left to the collection that runs";
        EXPECT_EQ(unp_rights, 1 + 2 * c.cycles);
        EXPECT_TRUE(unp_gcing);
        EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);

        wakeup(&chan);
        ASSERT_TRUE(hosted::fibers_run_to_end());
        EXPECT_EQ(error, 0);
        EXPECT_EQ(nfiles, files - 1) << "the cycles made during the sleep are collected";
        EXPECT_EQ(unp_rights, 1) << "the reachable pipe's end stays";
        EXPECT_FALSE(unp_gcing);
        hosted::kmem_sleep_on_next(nullptr);
        for (void* v : drained) free(v, M_TEMP);
        for (int fd : kept) ASSERT_EQ(close_fd(fd), 0);
        for (int fd : {uv[0], uv[1], r}) ASSERT_EQ(close_fd(fd), 0);
        EXPECT_EQ(unp_rights, 0);
    }
}
}  // namespace
