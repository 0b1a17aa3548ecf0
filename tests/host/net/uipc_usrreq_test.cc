// Local-domain sockets: credentials messages, rights messages without descriptor tables,
// datagram limits, back-pressure, addresses, disconnection and the fake inode numbers.
#include "tests/host/net/net_fixture.h"

#include "net/unpcb.h"

using namespace nettest;

namespace {
class usrreq_test : public socket_fixture {
protected:
    static int set_local_creds(socket* so, int v) {
        return sosetopt(so, 0, LOCAL_CREDS, option_value(v));
    }
    // The types of the control messages in a control chain.
    static std::vector<int> control_types(mbuf* c) {
        std::vector<int> v;
        for (; c != nullptr; c = c->m_next) v.push_back(mtod<cmsghdr>(c)->cmsg_type);
        return v;
    }
};

TEST_F(usrreq_test, local_creds_once_per_stream) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    ASSERT_EQ(set_local_creds(b, 1), 0);
    ASSERT_EQ(send_bytes(a, pattern(10)).error, 0);
    ASSERT_EQ(send_bytes(a, pattern(10, 10)).error, 0);
    mbuf* ctl = nullptr;
    io_result r = recv_bytes(b, 100, 0, &ctl);
    EXPECT_EQ(r.data, pattern(20));
    EXPECT_EQ(control_types(ctl), (std::vector<int>{SCM_CREDS}));
    auto* cm = mtod<cmsghdr>(ctl);
    const cred* cr = curproc->p_cred->pc_ucred;
    EXPECT_EQ(cm->cmsg_len, CMSG_LEN(SOCKCREDSIZE(cr->cr_ngroups)));
    EXPECT_EQ(cm->cmsg_level, SOL_SOCKET);
    auto* sc = CMSG_DATA<sockcred>(cm);
    EXPECT_EQ(sc->sc_euid, static_cast<uint32_t>(cr->cr_uid));
    EXPECT_EQ(sc->sc_ngroups, cr->cr_ngroups);
    m_freem(ctl);
    ASSERT_EQ(send_bytes(a, pattern(5)).error, 0);
    ctl = nullptr;
    EXPECT_EQ(recv_bytes(b, 100, 0, &ctl).count, 5u);
    EXPECT_EQ(ctl, nullptr);
    mbuf* v = nullptr;
    ASSERT_EQ(sogetopt(b, 0, LOCAL_CREDS, &v), 0);
    EXPECT_EQ(*mtod<int>(v), 0);                  // used up by the first write
    m_freem(v);
}

TEST_F(usrreq_test, local_creds_on_every_datagram) {
    socket *a, *b;
    pair(SOCK_DGRAM, &a, &b);
    ASSERT_EQ(set_local_creds(b, 1), 0);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(send_bytes(a, pattern(10)).error, 0);
    for (int i = 0; i < 2; ++i) {
        mbuf* ctl = nullptr;
        io_result r = recv_bytes(b, 100, 0, &ctl);
        EXPECT_EQ(r.count, 10u);
        EXPECT_EQ(control_types(ctl), (std::vector<int>{SCM_CREDS})) << i;
        m_freem(ctl);
    }
    // Read without a place for control: the message is freed.
    ASSERT_EQ(send_bytes(a, pattern(10)).error, 0);
    EXPECT_EQ(recv_bytes(b, 100).count, 10u);
}

TEST_F(usrreq_test, option_errors) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    EXPECT_EQ(sosetopt(a, 1, LOCAL_CREDS, option_value(1)), EINVAL);   // level other than 0
    EXPECT_EQ(sosetopt(a, 0, 7, option_value(1)), ENOPROTOOPT);
    const char two[2] = {1, 0};
    EXPECT_EQ(sosetopt(a, 0, LOCAL_CREDS, option_value(two, 2)), EINVAL);
    mbuf* v = nullptr;
    EXPECT_EQ(sogetopt(a, 1, LOCAL_CREDS, &v), EINVAL);
    EXPECT_EQ(sogetopt(a, 0, 7, &v), ENOPROTOOPT);
    ASSERT_EQ(set_local_creds(a, 1), 0);
    ASSERT_EQ(sogetopt(a, 0, LOCAL_CREDS, &v), 0);
    EXPECT_EQ(*mtod<int>(v), 1);
    m_freem(v);
}

TEST_F(usrreq_test, rights_messages_without_descriptor_tables) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    struct rights_case { const char* what; int type; int level; int nfds; int want; };
    const rights_case cases[] = {
        {"a descriptor that is not open", SCM_RIGHTS, SOL_SOCKET, 1, EBADF},
        {"not a rights message", SCM_CREDS, SOL_SOCKET, 0, EINVAL},
        {"wrong level", SCM_RIGHTS, 0, 0, EINVAL},
        {"no descriptors", SCM_RIGHTS, SOL_SOCKET, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> fds(static_cast<size_t>(c.nfds), 3);
        mbuf* ctl = sbcreatecontrol(fds.data(), c.nfds * 4, c.type, c.level);
        ASSERT_NE(ctl, nullptr);
        io_result w = send_bytes(a, pattern(10), 0, ctl);
        EXPECT_EQ(w.error, c.want) << c.what;    // data and control freed on refusal
    }
    // A zero-length control chain is refused and freed like any malformed one.
    EXPECT_EQ(send_bytes(a, pattern(10), 0, m_get(M_WAIT, MT_CONTROL)).error, EINVAL);
    softnet(socantsendmore, b);
    EXPECT_EQ(send_bytes(b, pattern(10), 0, m_get(M_WAIT, MT_CONTROL)).error, EPIPE);
    mbuf* ctl = nullptr;
    io_result r = recv_bytes(b, 100, 0, &ctl);
    EXPECT_EQ(r.count, 10u);
    EXPECT_EQ(control_types(ctl), (std::vector<int>{SCM_RIGHTS}));
    m_freem(ctl);
    EXPECT_EQ(unp_rights, 0);
}

TEST_F(usrreq_test, datagram_receiver_full) {
    socket *a, *b;
    pair(SOCK_DGRAM, &a, &b);
    EXPECT_EQ(send_bytes(a, pattern(2048)).error, 0);
    EXPECT_EQ(send_bytes(a, pattern(2048)).error, EINVAL);   // 4096-byte receive buffer full
    EXPECT_EQ(recv_bytes(b, 4096).count, 2048u);
    EXPECT_EQ(send_bytes(a, pattern(2048)).error, 0);
}

TEST_F(usrreq_test, stream_sender_is_charged_with_the_receivers_queue) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    ASSERT_EQ(send_bytes(a, pattern(1000)).error, 0);
    EXPECT_EQ(a->so_snd.sb_hiwat, 4096u - 1000u);
    EXPECT_EQ(a->so_snd.sb_mbmax, 8192u - b->so_rcv.sb_mbcnt);
    EXPECT_EQ(recv_bytes(b, 400).count, 400u);
    EXPECT_EQ(a->so_snd.sb_hiwat, 4096u - 600u);
    EXPECT_EQ(recv_bytes(b, 600).count, 600u);
    EXPECT_EQ(a->so_snd.sb_hiwat, 4096u);
    EXPECT_EQ(a->so_snd.sb_mbmax, 8192u);
    // Many tiny writes use up the storage limit before the byte limit.
    a->so_state |= SS_NBIO;
    int writes = 0;
    while (send_bytes(a, pattern(1)).error == 0) ASSERT_LT(++writes, 5000);
    EXPECT_LE(b->so_rcv.sb_mbcnt, 8192u + MSIZE);
    EXPECT_EQ(sbcheck(&b->so_rcv), nullptr);
}

TEST_F(usrreq_test, addresses_and_files) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    mbuf* nam = m_get(M_WAIT, MT_SONAME);
    {
        spl_guard s(IPL_SOFTNET);
        EXPECT_EQ(uipc_usrreq(a, PRU_SOCKADDR, nullptr, nam, nullptr, nullptr), 0);
    }
    EXPECT_EQ(nam->m_len, 106);
    EXPECT_EQ(memcmp(nam->m_data, &sun_noname, sizeof sun_noname), 0);
    EXPECT_EQ(solisten(a, 5), EINVAL);            // not bound
    m_freem(nam);
    uint32_t ia = unp_stat_ino(sotounpcb(a)), ib = unp_stat_ino(sotounpcb(b));
    EXPECT_NE(ia, 0u);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(unp_stat_ino(sotounpcb(a)), ia);
    {
        spl_guard s(IPL_SOFTNET);
        EXPECT_EQ(uipc_usrreq(a, PRU_CONTROL, nullptr, nullptr, nullptr, nullptr), EOPNOTSUPP);
        EXPECT_EQ(uipc_usrreq(a, PRU_ATTACH, nullptr, nullptr, nullptr, nullptr), EISCONN);
        EXPECT_EQ(hosted::expect_panic([&] { (void)uipc_usrreq(a, 19, nullptr, nullptr, nullptr, nullptr); }),
                  "piusrreq");
    }
}

TEST_F(usrreq_test, closing_a_receiver_resets_its_datagram_senders) {
    socket *r, *s1, *s2;
    ASSERT_EQ(socreate(AF_LOCAL, &r, SOCK_DGRAM, 0), 0);
    ASSERT_EQ(socreate(AF_LOCAL, &s1, SOCK_DGRAM, 0), 0);
    ASSERT_EQ(socreate(AF_LOCAL, &s2, SOCK_DGRAM, 0), 0);
    open.push_back(s1);
    open.push_back(s2);
    ASSERT_EQ(soconnect2(s1, r), 0);
    ASSERT_EQ(soconnect2(s2, r), 0);
    ASSERT_EQ(send_bytes(s1, pattern(10)).error, 0);
    EXPECT_EQ(soclose(r), 0);
    for (socket* s : {s1, s2}) {
        EXPECT_EQ(s->so_error, ECONNRESET);
        EXPECT_FALSE(s->so_state & SS_ISCONNECTED);
    }
    EXPECT_EQ(send_bytes(s1, pattern(10)).error, ECONNRESET);    // reported once
    EXPECT_EQ(send_bytes(s1, pattern(10)).error, EDESTADDRREQ);
}

TEST_F(usrreq_test, shutdown_ends_the_peers_input) {
    socket *a, *b;
    pair(SOCK_STREAM, &a, &b);
    ASSERT_EQ(send_bytes(a, pattern(7)).error, 0);
    EXPECT_EQ(soshutdown(a, 1), 0);
    EXPECT_TRUE(b->so_state & SS_CANTRCVMORE);
    EXPECT_EQ(recv_bytes(b, 100).data, pattern(7));
    EXPECT_EQ(recv_bytes(b, 100).count, 0u);      // end of file
    EXPECT_EQ(send_bytes(a, pattern(1)).error, EPIPE);
}

TEST_F(usrreq_test, aborting_a_socket_no_descriptor_holds_frees_it) {
    socket *a, *b;
    local_pair(SOCK_STREAM, &a, &b);
    open.push_back(a);
    b->so_state |= SS_NOFDREF;
    {
        spl_guard s(IPL_SOFTNET);
        EXPECT_EQ(soabort(b), 0);
    }
    EXPECT_TRUE(a->so_state & SS_ISDISCONNECTED);
    EXPECT_EQ(a->so_error, 0);
}

TEST_F(usrreq_test, attach_fails_without_memory) {
    socket* so = nullptr;
    fail_nowait(1);
    EXPECT_EQ(socreate(AF_LOCAL, &so, SOCK_STREAM, 0), ENOBUFS);
    EXPECT_TRUE(failure_injected());
}
}  // namespace
