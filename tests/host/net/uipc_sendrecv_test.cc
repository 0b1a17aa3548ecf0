// The generic send and receive paths over local sockets and the recording test protocol:
// blocking and non-blocking writes, message sizes, peeking, truncation, waiting for all,
// out-of-band data, the buffer lock and errors.
#include "tests/host/net/net_fixture.h"

#include "arch/i386/softintr.h"
#include "core/uio.h"
#include "net/unpcb.h"

using namespace nettest;

namespace {
class sendrecv_test : public socket_fixture {};

TEST_F(sendrecv_test, blocking_stream_write_sends_what_fits_then_continues) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    const auto data = pattern(6000, 3);
    io_result w{};
    auto f = hosted::fiber_spawn(20, [&] { w = send_bytes(a, data); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_channel(f), &a->so_snd.sb_cc);
    EXPECT_EQ(hosted::fiber_wmesg(f), "netio");
    EXPECT_EQ(b->so_rcv.sb_cc, 4096u);          // the writer's own buffer size
    EXPECT_LE(sbspace(&a->so_snd), 0);
    io_result r1 = recv_bytes(b, 5000);
    EXPECT_EQ(r1.error, 0);
    EXPECT_EQ(r1.count, 4096u);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(w.error, 0);
    EXPECT_EQ(w.count, 6000u);
    io_result r2 = recv_bytes(b, 5000);
    std::vector<uint8_t> all = r1.data;
    all.insert(all.end(), r2.data.begin(), r2.data.end());
    EXPECT_EQ(all, data);
    EXPECT_EQ(a->so_snd.sb_hiwat, 4096u);        // every charge given back
    EXPECT_EQ(sbcheck(&b->so_rcv), nullptr);
}

TEST_F(sendrecv_test, nonblocking_stream_write_reports_the_partial_count) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    a->so_state |= SS_NBIO;
    io_result w = send_bytes(a, pattern(6000));
    EXPECT_EQ(w.error, EWOULDBLOCK);
    EXPECT_EQ(w.count, 4096u);
    EXPECT_EQ(recv_bytes(b, 8000).count, 4096u);
    b->so_state |= SS_NBIO;
    EXPECT_EQ(recv_bytes(b, 10).error, EWOULDBLOCK);
    EXPECT_EQ(recv_bytes(b, 10, MSG_DONTWAIT).error, EWOULDBLOCK);
}

TEST_F(sendrecv_test, message_size_and_connection_errors) {
    socket *a, *b;
    pair(SOCK_DGRAM, &a, &b);
    io_result w = send_bytes(a, pattern(2049));
    EXPECT_EQ(w.error, EMSGSIZE);                 // before anything is copied
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(send_bytes(a, pattern(2048)).error, 0);
    socket* lone = nullptr;
    ASSERT_EQ(socreate(AF_LOCAL, &lone, SOCK_DGRAM, 0), 0);
    open.push_back(lone);
    EXPECT_EQ(send_bytes(lone, pattern(10)).error, EDESTADDRREQ);
    socket* st = nullptr;
    ASSERT_EQ(socreate(AF_LOCAL, &st, SOCK_STREAM, 0), 0);
    open.push_back(st);
    EXPECT_EQ(send_bytes(st, pattern(10)).error, ENOTCONN);
    EXPECT_EQ(recv_bytes(st, 10).error, ENOTCONN);
    softnet(socantsendmore, a);
    mbuf* ctl = sbcreatecontrol("abcd", 4, SCM_CREDS, SOL_SOCKET);
    EXPECT_EQ(send_bytes(a, pattern(10), 0, ctl).error, EPIPE);   // control freed too
    // A negative count from a prepared chain.
    mbuf* top = make_chain({10}, true);
    top->m_pkthdr.len = -1;
    EXPECT_EQ(sosend(b, nullptr, nullptr, top, nullptr, 0), EINVAL);
}

// A socket that never connected has no peer for its protocol to send to (TCP panicked in
// output on control data alone with MSG_OOB): refused before the protocol sees it. Once a
// connection is being made, control data alone goes out.
TEST_F(sendrecv_test, control_alone_is_refused_unless_a_connection_is_being_made) {
    test_domains_attach();
    socket* so = nullptr;
    ASSERT_EQ(socreate(AF_TEST, &so, SOCK_STREAM, 0), 0);
    open.push_back(so);
    for (int flags : {0, int(MSG_OOB)}) {
        mbuf* ctl = sbcreatecontrol("abcd", 4, SCM_CREDS, SOL_SOCKET);
        EXPECT_EQ(send_bytes(so, {}, flags, ctl).error, ENOTCONN) << flags;
    }
    EXPECT_TRUE(test_proto().control_lengths.empty()) << "the protocol was not called";
    softnet(soisconnecting, so);
    mbuf* ctl = sbcreatecontrol("abcd", 4, SCM_CREDS, SOL_SOCKET);
    EXPECT_EQ(send_bytes(so, {}, 0, ctl).error, 0);
    EXPECT_EQ(test_proto().control_lengths, (std::vector<int>{16}));
    EXPECT_EQ(send_bytes(so, pattern(5)).error, ENOTCONN) << "data still waits for the connection";
}

TEST_F(sendrecv_test, stream_sends_are_cut_to_clusters_and_free_space) {
    test_domains_attach();
    socket* so = nullptr;
    ASSERT_EQ(socreate(AF_TEST, &so, SOCK_STREAM, 0), 0);
    open.push_back(so);
    softnet(soisconnected, so);
    EXPECT_EQ(send_bytes(so, pattern(5000)).error, 0);
    // Non-atomic: a protocol call takes as much as the free space holds (4096 bytes here), in
    // clusters.
    EXPECT_EQ(test_proto().sent_lengths, (std::vector<int>{4096, 904}));
    EXPECT_EQ(test_proto().sent_pieces, (std::vector<std::vector<int>>{{2048, 2048}, {904}}));
    test_proto().sent_lengths.clear();
    test_proto().sent_pieces.clear();
    EXPECT_EQ(send_bytes(so, pattern(300)).error, 0);
    // Below a cluster's worth: plain mbufs, each as much as its room holds, in one call.
    EXPECT_EQ(test_proto().sent_lengths, (std::vector<int>{300}));
    EXPECT_EQ(test_proto().sent_pieces, (std::vector<std::vector<int>>{{MHLEN, 300 - MHLEN}}));
    EXPECT_EQ(test_proto().sent_bytes, [] {
        auto b = pattern(5000);
        auto c = pattern(300);
        b.insert(b.end(), c.begin(), c.end());
        return b;
    }());
}

TEST_F(sendrecv_test, send_flags_reach_the_protocol_for_the_call_only) {
    test_domains_attach();
    socket* so = nullptr;
    ASSERT_EQ(socreate(AF_TESTLOOKUP, &so, SOCK_DGRAM, 0), 0);   // atomic, no connection
    open.push_back(so);
    mbuf* to = make_chain({16}, false);
    iovec iov{nullptr, 0};
    auto data = pattern(3000);
    iov = {data.data(), 3000};
    uio u{&iov, 1, 0, 3000, UIO_SYSSPACE, UIO_WRITE, curproc};
    ASSERT_EQ(sosend(so, to, &u, nullptr, nullptr, MSG_DONTROUTE | MSG_EOR), 0);
    m_freem(to);                                   // the address stays the caller's
    ASSERT_EQ(test_proto().sent_lengths, (std::vector<int>{3000}));   // one chain, atomic
    EXPECT_TRUE(test_proto().send_options[0] & SO_DONTROUTE);
    EXPECT_FALSE(so->so_options & SO_DONTROUTE);    // only for the call
    EXPECT_TRUE(test_proto().send_eor[0]);
    EXPECT_FALSE(test_proto().send_state[0] & SS_MORETOCOME);

    socket* st = nullptr;
    ASSERT_EQ(socreate(AF_TEST, &st, SOCK_STREAM, 0), 0);
    open.push_back(st);
    softnet(soisconnected, st);
    test_proto() = {};
    ASSERT_EQ(send_bytes(st, pattern(5000), MSG_EOR).error, 0);
    ASSERT_EQ(test_proto().send_state.size(), 2u);
    EXPECT_TRUE(test_proto().send_state[0] & SS_MORETOCOME);    // more of the call follows
    EXPECT_FALSE(test_proto().send_state[1] & SS_MORETOCOME);
    EXPECT_EQ(test_proto().send_eor, (std::vector<bool>{false, true}));
    EXPECT_FALSE(st->so_state & SS_MORETOCOME);
    EXPECT_EQ(send_bytes(st, pattern(5), MSG_OOB).error, 0);
    EXPECT_EQ(test_proto().requests.back(), PRU_SENDOOB);
}

TEST_F(sendrecv_test, peek_leaves_data_and_pending_error) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    ASSERT_EQ(send_bytes(a, pattern(50)).error, 0);
    b->so_error = ECONNRESET;
    io_result p = recv_bytes(b, 20, MSG_PEEK);
    EXPECT_EQ(p.error, 0);
    EXPECT_EQ(p.data, pattern(20));
    EXPECT_EQ(b->so_rcv.sb_cc, 50u);
    EXPECT_EQ(b->so_error, ECONNRESET);
    EXPECT_EQ(recv_bytes(b, 50).data, pattern(50));
    EXPECT_EQ(recv_bytes(b, 50, MSG_PEEK).error, ECONNRESET);
    EXPECT_EQ(b->so_error, ECONNRESET);           // not cleared by a peek
    EXPECT_EQ(recv_bytes(b, 50).error, ECONNRESET);
    EXPECT_EQ(b->so_error, 0);
}

TEST_F(sendrecv_test, datagram_truncation_and_addresses) {
    socket *a, *b;
    pair(SOCK_DGRAM, &a, &b);
    ASSERT_EQ(send_bytes(a, pattern(100)).error, 0);
    ASSERT_EQ(send_bytes(a, pattern(30, 9)).error, 0);
    mbuf* from = nullptr;
    io_result p = recv_bytes(b, 10, MSG_PEEK, nullptr, &from);
    EXPECT_EQ(p.flags & MSG_TRUNC, MSG_TRUNC);
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->m_len, static_cast<int>(sizeof(sockaddr_un)));   // the unbound sender
    m_freem(from);
    io_result r = recv_bytes(b, 10);
    EXPECT_EQ(r.count, 10u);
    EXPECT_TRUE(r.flags & MSG_TRUNC);
    EXPECT_EQ(r.data, pattern(10));
    io_result r2 = recv_bytes(b, 100);            // the rest of the first datagram is gone
    EXPECT_EQ(r2.data, pattern(30, 9));
    EXPECT_FALSE(r2.flags & MSG_TRUNC);
    EXPECT_EQ(b->so_rcv.sb_cc, 0u);
    EXPECT_EQ(b->so_rcv.sb_mbcnt, 0u);
}

TEST_F(sendrecv_test, waitall_returns_the_full_count_or_the_partial_one) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    io_result r{};
    auto f = hosted::fiber_spawn(20, [&] { r = recv_bytes(b, 300, MSG_WAITALL); });
    hosted::fibers_run();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping) << i;
        ASSERT_EQ(send_bytes(a, pattern(100, static_cast<uint8_t>(100 * i))).error, 0);
        hosted::fibers_run();
    }
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(r.count, 300u);
    EXPECT_EQ(r.data, pattern(300));

    // A read larger than the buffer copies what is there and waits inside the data loop,
    // where an interruption ends the call with the partial count.
    r = {};
    f = hosted::fiber_spawn(21, [&] { r = recv_bytes(b, 5000, MSG_WAITALL); });
    hosted::fibers_run();
    ASSERT_EQ(send_bytes(a, pattern(100)).error, 0);
    hosted::fibers_run();
    ASSERT_TRUE(hosted::fiber_interrupt(f, EINTR));
    hosted::fibers_run();
    EXPECT_EQ(r.error, 0);                        // the partial count, no error
    EXPECT_EQ(r.count, 100u);
    EXPECT_EQ(b->so_rcv.sb_flags & SB_LOCK, 0);
}

TEST_F(sendrecv_test, out_of_band_mark_and_request) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    ASSERT_EQ(send_bytes(a, pattern(10)).error, 0);
    b->so_oobmark = 4;
    io_result r = recv_bytes(b, 10);
    EXPECT_EQ(r.data, pattern(4));                // stops at the mark
    EXPECT_TRUE(b->so_state & SS_RCVATMARK);
    EXPECT_EQ(recv_bytes(b, 10).data, pattern(6, 4));
    EXPECT_FALSE(b->so_state & SS_RCVATMARK);
    EXPECT_EQ(recv_bytes(b, 10, MSG_OOB).error, EOPNOTSUPP);   // the local domain has none

    test_domains_attach();
    socket* t = nullptr;
    ASSERT_EQ(socreate(AF_TEST, &t, SOCK_STREAM, 0), 0);
    open.push_back(t);
    io_result o = recv_bytes(t, 10, MSG_OOB);
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.data, std::vector<uint8_t>{'X'});
}

TEST_F(sendrecv_test, second_reader_waits_for_the_lock_or_gets_35) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    io_result r1{}, r2{}, w{};
    // The first reader holds the lock while it waits for the rest of a large read.
    auto f1 = hosted::fiber_spawn(20, [&] { r1 = recv_bytes(b, 5000, MSG_WAITALL); });
    hosted::fibers_run();
    ASSERT_EQ(send_bytes(a, pattern(100)).error, 0);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_channel(f1), &b->so_rcv.sb_cc);
    EXPECT_TRUE(b->so_rcv.sb_flags & SB_LOCK);
    EXPECT_EQ(recv_bytes(b, 10, MSG_DONTWAIT).error, EWOULDBLOCK);
    auto f2 = hosted::fiber_spawn(21, [&] { r2 = recv_bytes(b, 10); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_channel(f2), &b->so_rcv.sb_flags);
    EXPECT_EQ(hosted::fiber_wmesg(f2), "netlck");
    hosted::fiber_spawn(22, [&] { w = send_bytes(a, pattern(4910, 100)); });
    hosted::fibers_run();
    EXPECT_EQ(w.count, 4910u);
    EXPECT_EQ(r1.count, 5000u);
    EXPECT_EQ(r1.data, pattern(5000));
    EXPECT_EQ(r2.data, pattern(10, 5000 & 0xff));
    EXPECT_TRUE(hosted::fibers_run_to_end());
}

TEST_F(sendrecv_test, end_of_file_and_broken_pipe_after_close) {
    socket *a, *b;
    local_pair(SOCK_STREAM, &a, &b);
    open.push_back(b);
    ASSERT_EQ(send_bytes(a, pattern(5)).error, 0);
    EXPECT_EQ(soclose(a), 0);
    EXPECT_EQ(recv_bytes(b, 10).data, pattern(5));
    io_result eof = recv_bytes(b, 10);
    EXPECT_EQ(eof.error, 0);
    EXPECT_EQ(eof.count, 0u);
    EXPECT_EQ(send_bytes(b, pattern(5)).error, EPIPE);
}
}  // namespace

namespace {
// Protocol input runs from the soft-network interrupt: it waits while the socket layer holds
// the level, and its wake-up reaches a reader asleep for data.
struct input_event {
    socket* so;
    std::vector<uint8_t> data;
};
void deliver(void* arg) {
    auto* ev = static_cast<input_event*>(arg);
    mbuf* m = m_get(M_DONTWAIT, MT_DATA);
    ASSERT_NE(m, nullptr);
    memcpy(m->m_data, ev->data.data(), ev->data.size());
    m->m_len = static_cast<int32_t>(ev->data.size());
    sbappend(&ev->so->so_rcv, m);
    sorwakeup(ev->so);
}

TEST_F(sendrecv_test, soft_network_input_wakes_a_reader) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    input_event ev{b, pattern(20, 5)};
    softintr_handler* sh = softintr_establish(IPL_SOFTNET, deliver, &ev);
    ASSERT_NE(sh, nullptr);
    io_result r{};
    auto f = hosted::fiber_spawn(20, [&] { r = recv_bytes(b, 100); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_channel(f), &b->so_rcv.sb_cc);
    {
        spl_guard s(IPL_SOFTNET);
        softintr_schedule(sh);
        EXPECT_EQ(b->so_rcv.sb_cc, 0u);            // held off by the level
    }
    EXPECT_EQ(b->so_rcv.sb_cc, 20u);               // replayed as the level dropped
    hosted::fibers_run();
    EXPECT_EQ(r.data, pattern(20, 5));
    softintr_disestablish(sh);
}
}  // namespace
