// Sockets: listen limits, socket-level options, close with lingering, shutdown, the connection
// calls' errors and signals to the owner.
#include "tests/host/net/net_fixture.h"

#include "core/kern_clock.h"
#include "core/time.h"

using namespace nettest;

namespace {
// Unlike the fixtures for the buffers and listen queues, this one does not raise the level. Tests
// call the socket layer as a process would and wrap the protocol's part in softnet().
class socket_test : public net_test {
protected:
    void SetUp() override {
        net_test::SetUp();
        test_domains_attach();
        ASSERT_EQ(socreate(AF_TEST, &so, SOCK_STREAM, 0), 0);
    }
    void TearDown() override {
        // A test that closes the socket itself sets so to null, which keeps it from being closed
        // twice.
        if (so != nullptr) { EXPECT_EQ(soclose(so), 0); }
        net_test::TearDown();
    }
    // Reads an integer option at socket level and frees the mbuf that carries it. If no value came
    // back the result is -999, which matches none of the expected values.
    int getint(int name) {
        mbuf* m = nullptr;
        EXPECT_EQ(sogetopt(so, SOL_SOCKET, name, &m), 0);
        if (m == nullptr) return -999;
        int v = *mtod<int>(m);
        m_freem(m);
        return v;
    }
    socket* so = nullptr;
};

TEST_F(socket_test, listen_backlog_is_clamped) {
    // A negative backlog becomes 0 and an oversized one 128. Listening again on a socket that
    // already listens is allowed and just replaces the limit.
    ASSERT_EQ(solisten(so, -1), 0);
    EXPECT_EQ(so->so_qlimit, 0);
    EXPECT_TRUE(so->so_options & SO_ACCEPTCONN);
    ASSERT_EQ(solisten(so, 1000), 0);
    EXPECT_EQ(so->so_qlimit, 128);
}

TEST_F(socket_test, option_values) {
    struct set_case { const char* what; int name; std::vector<uint8_t> value; int want; };
    auto ival = [](int v) { std::vector<uint8_t> b(4); memcpy(b.data(), &v, 4); return b; };
    // Two 32-bit words, which serve both structures used here: seconds and microseconds for a
    // timeout, on/off and seconds for linger. So tval(1, 7) is linger on for 7 seconds.
    auto tval = [](int32_t sec, int32_t usec) {
        std::vector<uint8_t> b(8);
        memcpy(b.data(), &sec, 4);
        memcpy(b.data() + 4, &usec, 4);
        return b;
    };
    // The rows run in order on one socket, and the checks after the loop read what the successful
    // ones left behind.
    const set_case cases[] = {
        {"keep-alive on", SO_KEEPALIVE, ival(1), 0},
        {"boolean with 2 bytes", SO_KEEPALIVE, {1, 0}, EINVAL},
        {"linger with 4 bytes", SO_LINGER, ival(1), EINVAL},
        {"linger on, 7 s", SO_LINGER, tval(1, 7), 0},
        {"receive buffer 0", SO_RCVBUF, ival(0), EINVAL},
        {"send buffer negative", SO_SNDBUF, ival(-5), EINVAL},
        {"send buffer beyond the limit", SO_SNDBUF, ival(233017), ENOBUFS},
        {"receive low-water 0", SO_RCVLOWAT, ival(0), EINVAL},
        {"receive low-water above the size", SO_RCVLOWAT, ival(100000), 0},
        {"send timeout 328 s", SO_SNDTIMEO, tval(328, 0), EDOM},
        {"send timeout of a huge count", SO_SNDTIMEO, tval(0x7fffffff, 0), EDOM},
        {"send timeout negative", SO_SNDTIMEO, tval(-1, 0), EDOM},
        {"send timeout 327 s", SO_SNDTIMEO, tval(327, 0), 0},
        {"receive timeout 1.5 s", SO_RCVTIMEO, tval(1, 500000), 0},
        {"timeout with 4 bytes", SO_RCVTIMEO, ival(1), EINVAL},
        {"accept-connection is not settable", SO_ACCEPTCONN, ival(1), ENOPROTOOPT},
        {"unknown name", 0x2000, ival(1), ENOPROTOOPT},
    };
    // Baseline for the ownership rule: sosetopt takes over the mbuf with the value, on refusal as
    // well as on success, so the count must return to this after each row.
    const size_t held = live_count();                 // the socket itself
    for (const auto& c : cases) {
        mbuf* m = option_value(c.value.data(), static_cast<int>(c.value.size()));
        EXPECT_EQ(sosetopt(so, SOL_SOCKET, c.name, m), c.want) << c.what;
        EXPECT_EQ(live_count(), held) << c.what << ": the value must be consumed";
    }
    EXPECT_EQ(sosetopt(so, SOL_SOCKET, SO_KEEPALIVE, nullptr), EINVAL);
    EXPECT_EQ(getint(SO_KEEPALIVE), SO_KEEPALIVE);   // the bit, not 1
    EXPECT_EQ(getint(SO_RCVLOWAT), 4096);            // clipped to the buffer size
    EXPECT_EQ(getint(SO_TYPE), SOCK_STREAM);
    // The refused sizes 0, -5 and 233017 in the table left the buffers as they were.
    EXPECT_EQ(getint(SO_SNDBUF), 4096);
    // 327 seconds at 100 ticks a second. One second more would be 32800 ticks, past 32767, the
    // largest signed 16-bit value, which is why 328 is refused with EDOM.
    EXPECT_EQ(so->so_snd.sb_timeo, 32700);
    mbuf* m = nullptr;
    ASSERT_EQ(sogetopt(so, SOL_SOCKET, SO_LINGER, &m), 0);
    // As with keep-alive, the on/off word comes back as the option's bit, not as the 1 that was
    // set.
    EXPECT_EQ(mtod<linger_value>(m)->l_onoff, SO_LINGER);
    EXPECT_EQ(mtod<linger_value>(m)->l_linger, 7);
    m_freem(m);
    ASSERT_EQ(sogetopt(so, SOL_SOCKET, SO_RCVTIMEO, &m), 0);
    EXPECT_EQ(mtod<timeval>(m)->tv_sec, 1);
    EXPECT_EQ(mtod<timeval>(m)->tv_usec, 500000);
    m_freem(m);
    // Set by hand in place of a real failure. The first read returns the error and clears it.
    so->so_error = ECONNRESET;
    EXPECT_EQ(getint(SO_ERROR), ECONNRESET);
    EXPECT_EQ(getint(SO_ERROR), 0);                  // reported once
    EXPECT_EQ(sogetopt(so, SOL_SOCKET, 0x2000, &m), ENOPROTOOPT);
}

// Level 6 is not the socket level, so the request is passed down. One protocol has no option
// handler and the other has one, which covers both outcomes.
TEST_F(socket_test, other_levels_go_to_the_protocol) {
    socket* dg = nullptr;
    ASSERT_EQ(socreate(AF_TESTLOOKUP, &dg, SOCK_DGRAM, 0), 0);
    int one = 1;
    EXPECT_EQ(sosetopt(dg, 6, 1, option_value(one)), ENOPROTOOPT);   // no ctloutput: freed
    mbuf* m = nullptr;
    EXPECT_EQ(sogetopt(dg, 6, 1, &m), ENOPROTOOPT);
    EXPECT_EQ(soclose(dg), 0);
    EXPECT_EQ(sosetopt(so, 6, 1, option_value(one)), 0);             // ctloutput consumes it
}

TEST_F(socket_test, closing_a_listener_aborts_queued_connections_first) {
    ASSERT_EQ(solisten(so, 5), 0);
    ASSERT_NE(softnet(sonewconn, so, 0), nullptr);
    ASSERT_NE(softnet(sonewconn, so, SS_ISCONNECTED), nullptr);
    // Forgets the requests made while the connections were set up, so the comparison below sees
    // just those of the close.
    test_proto().requests.clear();
    EXPECT_EQ(soclose(so), 0);
    so = nullptr;
    // One abort for the incomplete connection and one for the complete one, both before the
    // listener's own detach.
    EXPECT_EQ(test_proto().requests, (std::vector<int>{PRU_ABORT, PRU_ABORT, PRU_DETACH}));
}

TEST_F(socket_test, lingering_close) {
    // Linger on, for 3 seconds.
    linger_value l{1, 3};
    ASSERT_EQ(sosetopt(so, SOL_SOCKET, SO_LINGER, option_value(l)), 0);
    softnet(soisconnected, so);
    // Non-blocking and disconnecting: no sleep (a sleep here would fail the test).
    so->so_state |= SS_NBIO;
    EXPECT_EQ(soclose(so), 0);
    so = nullptr;

    socket* b = nullptr;
    // The second socket stays in blocking mode, so its close has to wait for the disconnect.
    ASSERT_EQ(socreate(AF_TEST, &b, SOCK_STREAM, 0), 0);
    ASSERT_EQ(sosetopt(b, SOL_SOCKET, SO_LINGER, option_value(l)), 0);
    softnet(soisconnected, b);
    int result = -1;
    // The close sleeps, so it runs in a fiber of its own while the test looks at the channel,
    // message, time limit and priority it sleeps with.
    auto f = hosted::fiber_spawn(20, [&] { result = soclose(b); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_channel(f), &b->so_timeo);
    EXPECT_EQ(hosted::fiber_wmesg(f), "netcls");
    EXPECT_EQ(hosted::fiber_timeout_ticks(f), 3 * hz);
    EXPECT_EQ(hosted::fiber_priority(f), PSOCK | PCATCH);
    // Ends the sleep as if the 3 seconds had passed. The fiber does not continue until the next
    // fibers_run.
    ASSERT_TRUE(hosted::fiber_timeout(f));
    hosted::fibers_run();
    EXPECT_EQ(result, EWOULDBLOCK);                  // the sleep timed out
    // Timing out does not keep the socket alive: the close reports the error but still detaches.
    EXPECT_EQ(test_proto().requests.back(), PRU_DETACH);
}

// shutdown(SHUT_RD) comes from process context; the unread data it throws away was released
// below the protocol level, where the buffer routines must not run (the test kernel's level
// check stopped the machine).
TEST_F(socket_test, shutting_down_reading_with_unread_data_releases_it) {
    softnet(soisconnected, so);
    // Queues three records of 2100 bytes, each made of several mbufs, so the shutdown has more
    // than one record to release.
    for (int i = 0; i < 3; ++i) softnet(sbappendrecord, &so->so_rcv, make_chain({100, 2000}, true));
    ASSERT_GT(so->so_rcv.sb_cc, 0u);
    // The test means something only if the shutdown starts at level 0, so this is checked first.
    // The call has to raise the level itself and put it back.
    ASSERT_EQ(cpl, 0u) << "the caller's level";
    EXPECT_EQ(soshutdown(so, 0), 0);
    EXPECT_EQ(so->so_rcv.sb_cc, 0u);
    EXPECT_EQ(so->so_rcv.sb_mb, nullptr);
    EXPECT_TRUE(so->so_state & SS_CANTRCVMORE);
    EXPECT_EQ(cpl, 0u) << "the level is back";
}

TEST_F(socket_test, connection_call_errors) {
    EXPECT_EQ(sodisconnect(so), ENOTCONN);
    softnet(soisconnected, so);
    // No address is written into this mbuf, as the calls that take it are expected to be turned
    // down because of the socket's state.
    mbuf* nam = m_get(M_WAIT, MT_SONAME);
    EXPECT_EQ(soconnect(so, nam), EISCONN);           // connection required: no reconnect
    EXPECT_EQ(sodisconnect(so), 0);                   // the protocol marks it disconnecting
    // sodisconnect looks for a connection before it looks for a disconnect in progress. The
    // connected flag is put back by hand to get past the first check, ENOTCONN, and reach
    // EALREADY.
    so->so_state |= SS_ISCONNECTED;
    EXPECT_EQ(sodisconnect(so), EALREADY);
    EXPECT_EQ(soshutdown(so, 3), EINVAL);
    EXPECT_EQ(soshutdown(so, -1), EINVAL);
    // 1 closes the sending side and 0 the receiving side; values outside the range were refused
    // above.
    EXPECT_EQ(soshutdown(so, 1), 0);
    EXPECT_TRUE(so->so_state & SS_CANTSENDMORE);
    EXPECT_EQ(soshutdown(so, 0), 0);
    EXPECT_TRUE(so->so_state & SS_CANTRCVMORE);
    socket* l = nullptr;
    ASSERT_EQ(socreate(AF_TEST, &l, SOCK_STREAM, 0), 0);
    ASSERT_EQ(solisten(l, 1), 0);
    EXPECT_EQ(soconnect(l, nam), EOPNOTSUPP);
    socket* c = softnet(sonewconn, l, SS_ISCONNECTED);
    ASSERT_NE(c, nullptr);
    softnet(soisdisconnected, c);
    // The 1 names the complete queue, where c was put because it arrived connected. It has to be
    // off the queue before it is accepted.
    ASSERT_TRUE(soqremque(c, 1));
    EXPECT_EQ(soaccept(c, nam), ECONNABORTED);        // PR_ABRTACPTDIS
    EXPECT_EQ(soclose(c), 0);
    // The listener came from socreate and still belongs to its creator, while soaccept demands a
    // socket without a descriptor reference. Breaking that precondition is a panic.
    EXPECT_EQ(hosted::expect_panic([&] { (void)soaccept(l, nam); }), "soaccept: !NOFDREF");
    m_freem(nam);
    EXPECT_EQ(soclose(l), 0);
}

TEST_F(socket_test, an_accepted_socket_keeps_the_listeners_owner_and_its_setter) {
    // User 1000 named the listener's owner: group 40, which root's process 41 shares.
    proc* user = hosted::proc_make(40, 1000);
    ASSERT_EQ(pgrp_enter(user, 40, true), 0);
    ASSERT_EQ(pgrp_enter(hosted::proc_make(41), 40, false), 0);
    socket* l = nullptr;
    ASSERT_EQ(socreate(AF_TEST, &l, SOCK_STREAM, 0), 0);
    ASSERT_EQ(solisten(l, 1), 0);
    // A negative owner is a process group and a positive one is a process.
    l->so_pgid = -40;
    sigio_setter_record(&l->so_sigio, user);
    socket* c = softnet(sonewconn, l, SS_ISCONNECTED);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->so_pgid, -40);
    signals().clear();
    sohasoutofband(c);
    // The new connection took over the recorded setter with the owner, so the group's signal is
    // limited to what user 1000 may signal: process 40 gets it and root's process 41 does not.
    EXPECT_EQ(signals(), (std::vector<signal_record>{{40, SIGURG}})) << "not root's member";
    EXPECT_EQ(soclose(l), 0);                         // aborts the queued connection too
}

TEST_F(socket_test, owner_signals) {
    proc* p = hosted::proc_make(40);
    so->so_pgid = 40;
    sohasoutofband(so);
    // SIGIO is sent on a wakeup only for a buffer marked asynchronous, whereas SIGURG above needed
    // no flag.
    so->so_rcv.sb_flags |= SB_ASYNC;
    sorwakeup(so);
    EXPECT_EQ(signals(), (std::vector<signal_record>{{40, SIGURG}, {40, SIGIO}}));
    signals().clear();
    ASSERT_EQ(pgrp_enter(p, 40, true), 0);
    proc* q = hosted::proc_make(41);
    ASSERT_EQ(pgrp_enter(q, 40, false), 0);
    so->so_pgid = -40;
    // Clears the signal in case it is still pending from the first part, so that finding it set
    // below proves this call posted it.
    sigset_del(p->p_siglist, SIGURG);
    sohasoutofband(so);
    // The group's signals are posted inside the signal code, past the recorder: every
    // member has it pending.
    EXPECT_TRUE(sigset_has(p->p_siglist, SIGURG));
    EXPECT_TRUE(sigset_has(q->p_siglist, SIGURG));
    signals().clear();
    so->so_pgid = 4242;                               // no such process: nothing
    sohasoutofband(so);
    EXPECT_TRUE(signals().empty());
}
}  // namespace
