// Socket buffers: reservation limits, appending with merging, records with addresses and
// control, dropping, control messages, and the listen-queue limit of sonewconn.
#include "tests/host/net/net_fixture.h"

using namespace nettest;

namespace {
// Each test gets an empty buffer with an 8192-byte reservation. The checks in TearDown run after
// the test body, so a test that leaves the byte or mbuf counts inconsistent fails even when its
// own expectations held.
class sockbuf_test : public net_test {
protected:
    // A buffer of its own, not in a socket.
    // The test plays the protocol: it holds the soft-network level throughout.
    sockbuf sb{};
    uint32_t saved_level = 0;
    void SetUp() override {
        net_test::SetUp();
        // The level goes up before the first buffer call and comes down after the last one in
        // TearDown, so the old value has to be kept across the whole test.
        saved_level = spl_raise(IPL_SOFTNET);
        ASSERT_EQ(sbreserve(&sb, 8192), 1);
    }
    void TearDown() override {
        // The consistency check has to come before the flush: flushing empties the buffer and
        // would hide a wrong count.
        EXPECT_EQ(sbcheck(&sb), nullptr);
        sbflush(&sb);
        spl_restore(saved_level);
        net_test::TearDown();
    }
    // Counts records by following m_nextpkt from the first mbuf. The mbufs inside a record hang on
    // m_next and are not counted, so a record of two mbufs counts once and an empty buffer gives
    // 0.
    static int records(const sockbuf& b) {
        int n = 0;
        for (mbuf* r = b.sb_mb; r != nullptr; r = r->m_nextpkt) ++n;
        return n;
    }
};

TEST_F(sockbuf_test, reservation_limits) {
    sockbuf b{};
    // Tests the limit from both sides: 233016 bytes are accepted, 233017 and 0 are refused.
    EXPECT_EQ(sbreserve(&b, 233016), 1);
    // The mbuf allowance is twice the reservation, as 4096 giving 8192 shows below, but here the
    // doubled value is capped at socket_buffer_max.
    EXPECT_EQ(b.sb_mbmax, static_cast<uint32_t>(socket_buffer_max));
    EXPECT_EQ(sbreserve(&b, 233017), 0);
    EXPECT_EQ(sbreserve(&b, 0), 0);
    // Neither refusal touched the buffer: the mark is still the one set by the successful call.
    EXPECT_EQ(b.sb_hiwat, 233016u);
    b.sb_lowat = 5000;
    EXPECT_EQ(sbreserve(&b, 4096), 1);
    EXPECT_EQ(b.sb_lowat, 4096);         // lowered to the new size
    EXPECT_EQ(b.sb_mbmax, 8192u);

    socket so{};
    // The send low-water mark starts at one cluster, but it may not exceed the buffer, so the
    // 1000-byte socket below gets 1000 instead.
    EXPECT_EQ(soreserve(&so, 4096, 4096), 0);
    EXPECT_EQ(so.so_rcv.sb_lowat, 1);
    EXPECT_EQ(so.so_snd.sb_lowat, MCLBYTES);
    socket small{};
    EXPECT_EQ(soreserve(&small, 1000, 1000), 0);
    EXPECT_EQ(small.so_snd.sb_lowat, 1000);
    socket refused{};
    // The 4096 bytes for sending are granted first, then 300000 for receiving is over the 233016
    // limit. The call must undo the half that succeeded.
    EXPECT_EQ(soreserve(&refused, 4096, 300000), ENOBUFS);
    EXPECT_EQ(refused.so_snd.sb_hiwat, 0u);   // the send side is released again
}

TEST_F(sockbuf_test, compress_merges_small_chains_and_links_large_ones) {
    sbappend(&sb, make_chain({86}, false));       // 150 bytes of trailing space left
    // 100 bytes fit in the 150 free ones, so they are copied behind the 86 and the new mbuf goes
    // away, giving 186. The last argument continues the byte pattern where the previous chain
    // stopped, so the contents can later be compared with a single pattern(786).
    sbappend(&sb, make_chain({100}, false, 86));
    EXPECT_EQ(chain_lens(sb.sb_mb), (std::vector<int>{186}));
    sbappend(&sb, make_chain({600}, false, 186));  // over MCLBYTES / 4: linked
    EXPECT_EQ(chain_lens(sb.sb_mb), (std::vector<int>{186, 600}));
    EXPECT_EQ(sb.sb_cc, 786u);
    EXPECT_EQ(chain_bytes(sb.sb_mb), pattern(786));
    // Empty mbufs are dropped; mbufs of another type are not merged.
    mbuf* m = make_chain({0, 10}, false);
    // Only the 10-byte mbuf changes type. The empty one in front of it disappears, and the
    // differing type keeps the 10 bytes in an mbuf of their own although they are a small append.
    m->m_next->m_type = MT_OOBDATA;
    sbappend(&sb, m);
    EXPECT_EQ(chain_lens(sb.sb_mb), (std::vector<int>{186, 600, 10}));
    EXPECT_EQ(records(sb), 1);
}

TEST_F(sockbuf_test, records_and_end_of_record) {
    mbuf* r = make_chain({10, 20}, false);
    // The flag is set on the first of two mbufs, so it has to survive the merge of 10 and 20 bytes
    // into one mbuf of 30.
    r->m_flags |= M_EOR;
    sbappendrecord(&sb, r);
    // The record is merged into one mbuf, which ends it; a later append starts a new record.
    EXPECT_EQ(chain_lens(sb.sb_mb), (std::vector<int>{30}));
    EXPECT_TRUE(sb.sb_mb->m_flags & M_EOR);
    sbappend(&sb, make_chain({5}, false));
    EXPECT_EQ(records(sb), 2);
    sbappendrecord(&sb, make_chain({0}, false));   // a zero-length record is kept
    EXPECT_EQ(records(sb), 3);
    // Takes away the 30-byte record at the front. The 5-byte record and the empty one remain,
    // hence two records but 5 bytes.
    sbdroprecord(&sb);
    EXPECT_EQ(records(sb), 2);
    EXPECT_EQ(sb.sb_cc, 5u);
}

// The expected order is oob1, ctl, oob3, then the ordinary record: a new expedited record goes
// behind the expedited ones already queued and ahead of ordinary data.
TEST_F(sockbuf_test, expedited_records_go_ahead_of_ordinary_ones) {
    sbappendrecord(&sb, make_chain({10}, false));
    mbuf* oob1 = make_chain({1}, false, 0x40);
    oob1->m_type = MT_OOBDATA;
    sbinsertoob(&sb, oob1);
    mbuf* ctl = sbcreatecontrol("abcd", 4, SCM_CREDS, SOL_SOCKET);
    mbuf* oob2 = make_chain({1}, false, 0x41);
    oob2->m_type = MT_OOBDATA;
    ctl->m_next = oob2;                              // control followed by expedited data
    sbinsertoob(&sb, ctl);
    mbuf* oob3 = make_chain({1}, false, 0x42);
    oob3->m_type = MT_OOBDATA;
    // To land behind ctl, the insertion must look past the control mbuf at the expedited data
    // chained to it. Judged by its first mbuf alone, that record would not count as expedited and
    // oob3 would be put in front of it.
    sbinsertoob(&sb, oob3);
    EXPECT_EQ(sb.sb_mb, oob1);
    EXPECT_EQ(sb.sb_mb->m_nextpkt, ctl);
    EXPECT_EQ(ctl->m_nextpkt, oob3);
    EXPECT_EQ(oob3->m_nextpkt->m_type, MT_DATA);
    EXPECT_EQ(records(sb), 4);
}

TEST_F(sockbuf_test, an_empty_mbuf_keeps_the_end_of_record) {
    // An empty mbuf is normally dropped, but this one carries the end-of-record flag and there is
    // neither a following mbuf nor a tail (the null argument) that could take the flag over. The
    // console is cleared first so that any complaint seen comes from this call.
    mbuf* m = make_chain({0}, false);
    m->m_flags |= M_EOR;
    m->m_type = MT_CONTROL;
    hosted::console_clear();
    sbcompress(&sb, m, nullptr);                     // the empty mbuf is kept to carry it
    EXPECT_EQ(hosted::console_text(), "");
    EXPECT_TRUE(sb.sb_mb->m_flags & M_EOR);
}

TEST_F(sockbuf_test, drop_exactly_everything_leaves_nothing) {
    sbappendrecord(&sb, make_chain({100, 50}, false));
    sbappendrecord(&sb, make_chain({70}, false));
    // The first record was merged to 150 bytes, so dropping 120 leaves 30 there. With the 70 of
    // the second record that makes 100, still in two records.
    sbdrop(&sb, 120);
    EXPECT_EQ(sb.sb_cc, 100u);
    EXPECT_EQ(chain_lens(sb.sb_mb), (std::vector<int>{30}));
    EXPECT_EQ(records(sb), 2);
    // This drop crosses a record boundary, 30 bytes and then 70, and must also bring the mbuf
    // storage count back to zero. Asking for one byte more from the empty buffer is a panic, not
    // an error return.
    sbdrop(&sb, static_cast<int>(sb.sb_cc));
    EXPECT_EQ(sb.sb_mb, nullptr);
    EXPECT_EQ(sb.sb_mbcnt, 0u);
    EXPECT_EQ(hosted::expect_panic([&] { sbdrop(&sb, 1); }), "sbdrop");
}

TEST_F(sockbuf_test, appendaddr_sizes_and_refusal) {
    {
        // The first byte of the address is its length, which decides how much is copied. The
        // address bytes count toward sb_cc: 106 + 40 = 146.
        uint8_t addr[106] = {106, AF_LOCAL};
        mbuf* pkt = make_chain({40}, true);
        ASSERT_EQ(sbappendaddr(&sb, reinterpret_cast<sockaddr*>(addr), pkt, nullptr), 1);
        EXPECT_EQ(sb.sb_mb->m_type, MT_SONAME);
        EXPECT_FALSE(sb.sb_mb->m_flags & M_EXT);   // 106 <= MLEN
        EXPECT_EQ(sb.sb_cc, 146u);
        // 255 bytes exceed the 236 an mbuf holds itself, so the address mbuf needs external
        // storage.
        uint8_t big[255] = {255, AF_LOCAL};
        ASSERT_EQ(sbappendaddr(&sb, reinterpret_cast<sockaddr*>(big), make_chain({1}, true), nullptr), 1);
        EXPECT_TRUE(sb.sb_mb->m_nextpkt->m_flags & M_EXT);   // exactly-sized malloc storage
    }
    sockbuf tiny{};
    ASSERT_EQ(sbreserve(&tiny, 100), 1);
    uint8_t addr[16] = {16, AF_LOCAL};
    mbuf* pkt = make_chain({90}, true);
    // Refused for space: 16 bytes of address and 90 of data make 106, over the 100 reserved.
    EXPECT_EQ(sbappendaddr(&tiny, reinterpret_cast<sockaddr*>(addr), pkt, nullptr), 0);
    // The next packet would fit, 16 + 10 = 26, so this refusal can only come from the failed
    // allocation.
    fail_nowait(1);
    mbuf* small = make_chain({10}, true);
    EXPECT_EQ(sbappendaddr(&tiny, reinterpret_cast<sockaddr*>(addr), small, nullptr), 0);
    fail_nowait(0);
    m_freem(pkt);                                     // still the caller's
    m_freem(small);
    EXPECT_EQ(tiny.sb_mb, nullptr);
}

TEST_F(sockbuf_test, control_messages) {
    // The sizes sit on both sides of two boundaries: what fits in the mbuf itself and what fits in
    // a cluster. The data is padded to a multiple of 4 after a 12-byte header, so 225 takes the
    // space of 228.
    struct size_case { int size; bool made; bool cluster; };
    const size_case cases[] = {
        {224, true, false},      // 12 + 224 = 236 = MLEN
        {225, true, true},       // 12 + 228 = 240
        {2036, true, true},      // 12 + 2036 = 2048
        {2037, false, false},    // 12 + 2040 > 2048
    };
    std::vector<uint8_t> data(2048, 0x5a);
    for (const auto& c : cases) {
        hosted::console_clear();
        mbuf* m = sbcreatecontrol(data.data(), c.size, SCM_CREDS, SOL_SOCKET);
        EXPECT_EQ(m != nullptr, c.made) << c.size;
        if (m == nullptr) {
            // The text names the one refused size of the table, so another refused size would need
            // its own expected message.
            EXPECT_EQ(hosted::console_text(), "sbcreatecontrol: message too large 2037\n");
            continue;
        }
        EXPECT_EQ((m->m_flags & M_EXT) != 0, c.cluster) << c.size;
        auto* cm = mtod<cmsghdr>(m);
        // The header records the unpadded length while the mbuf holds the padded one: for 225
        // bytes, cmsg_len is 237 and m_len is 240.
        EXPECT_EQ(cm->cmsg_len, 12u + static_cast<uint32_t>(c.size));
        EXPECT_EQ(m->m_len, static_cast<int>(CMSG_SPACE(static_cast<uint32_t>(c.size))));
        EXPECT_EQ(cm->cmsg_type, SCM_CREDS);
        m_freem(m);
    }
    mbuf* ctl = sbcreatecontrol(data.data(), 8, SCM_CREDS, SOL_SOCKET);
    sockbuf tiny{};
    ASSERT_EQ(sbreserve(&tiny, 20), 1);
    mbuf* d = make_chain({10}, false);
    // The control message takes 12 + 8 = 20 bytes. The refused call must leave both chains with
    // the caller, because the same two are appended to the larger buffer next.
    EXPECT_EQ(sbappendcontrol(&tiny, d, ctl), 0);     // 20 + 10 > 20
    EXPECT_EQ(sbappendcontrol(&sb, d, ctl), 1);
    EXPECT_EQ(sb.sb_mb, ctl);
    EXPECT_EQ(sb.sb_cc, 30u);
}

class listen_queue_test : public net_test {
protected:
    // The test plays the protocol: it holds the soft-network level throughout.
    void SetUp() override {
        net_test::SetUp();
        saved_level = spl_raise(IPL_SOFTNET);
        test_domains_attach();
        ASSERT_EQ(socreate(AF_TEST, &head, SOCK_STREAM, 0), 0);
    }
    void TearDown() override {
        // The listener is closed while the level is still raised, so a test must leave head open.
        EXPECT_EQ(soclose(head), 0);
        spl_restore(saved_level);
        net_test::TearDown();
    }
    socket* head = nullptr;
    uint32_t saved_level = 0;
};

TEST_F(listen_queue_test, sonewconn_limits) {
    struct limit_case { int qlimit; int admitted; };
    // The counts follow 3 * limit / 2 in integer arithmetic, plus one, because a connection is
    // refused once the queue exceeds that value. For 5 that is 15 / 2 = 7, so 8 are admitted; a
    // limit of 0 still admits 1.
    const limit_case cases[] = {{0, 1}, {1, 2}, {2, 4}, {5, 8}};
    ASSERT_EQ(solisten(head, 0), 0);
    for (const auto& c : cases) {
        head->so_qlimit = static_cast<int16_t>(c.qlimit);
        // The bound of 1000 in the loop below stops the test if the limit does not take effect.
        int n = 0;
        while (sonewconn(head, 0) != nullptr) ASSERT_LT(++n, 1000);
        EXPECT_EQ(n, c.admitted) << "limit " << c.qlimit;
        EXPECT_EQ(head->so_q0len, c.admitted);
        // Abort them all again.
        while (socket* so = head->so_q0.sq_first) {
            (void)soqremque(so, 0);
            // The socket is taken off the queue before it is aborted, and the loop reads the queue
            // head afresh, so no link of an aborted socket is followed.
            EXPECT_EQ(soabort(so), 0);
        }
    }
    head->so_qlimit = 128;
    int n = 0;
    while (sonewconn(head, 0) != nullptr) ++n;
    // 3 * 128 / 2 = 192, plus one. These connections stay queued and go away when TearDown closes
    // the listener.
    EXPECT_EQ(n, 193);
}

TEST_F(listen_queue_test, connected_sockets_move_to_the_complete_queue) {
    ASSERT_EQ(solisten(head, 5), 0);
    head->so_options |= SO_KEEPALIVE;
    socket* a = sonewconn(head, 0);
    // A connection that arrives already connected goes straight to the complete queue, while the
    // one above waits in the incomplete queue.
    socket* b = sonewconn(head, SS_ISCONNECTED);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(head->so_q0len, 1);
    EXPECT_EQ(head->so_qlen, 1);
    EXPECT_TRUE(a->so_options & SO_KEEPALIVE);
    EXPECT_FALSE(a->so_options & SO_ACCEPTCONN);
    EXPECT_TRUE(a->so_state & SS_NOFDREF);
    EXPECT_EQ(a->so_snd.sb_hiwat, head->so_snd.sb_hiwat);
    // Moves a to the complete queue behind b, so the order there is the order of completion, not
    // of creation.
    soisconnected(a);
    EXPECT_EQ(head->so_q0len, 0);
    EXPECT_EQ(head->so_qlen, 2);
    EXPECT_EQ(head->so_q.sq_first, b);
    // With the protocol's attach failing, sonewconn must return null and leave no half-made socket
    // in the incomplete queue.
    test_proto().fail_attach = true;
    EXPECT_EQ(sonewconn(head, 0), nullptr);
    EXPECT_EQ(head->so_q0len, 0);
    test_proto().fail_attach = false;
    fail_nowait(1);
    EXPECT_EQ(sonewconn(head, 0), nullptr);              // no socket record
    fail_nowait(0);
    // Closing the listener aborts every queued connection before detaching itself.
    test_proto().requests.clear();
}
}  // namespace

namespace {
// The no-wait allocations of the buffer, listen-queue and local-domain paths, each failing in
// turn: the call reports the failure and nothing leaks.
TEST_F(listen_queue_test, failure_injected_paths_leak_nothing) {
    ASSERT_EQ(solisten(head, 5), 0);
    // Each operation arms the failure (fail_nowait(n)) just before the call under test.
    struct op { const char* name; std::function<void(int)> run; };
    // Each operation must release everything it made whether or not the failure struck, because
    // the loop below compares the count of live allocations after each run.
    const op ops[] = {
        {"sbcreatecontrol", [](int n) {
             // 300 bytes are more than an mbuf holds itself, so this path needs external storage
             // as well as the mbuf. When the build fails, the result passed to m_freem is null.
             static const uint8_t data[300] = {};
             fail_nowait(n);
             m_freem(sbcreatecontrol(data, 300, SCM_CREDS, SOL_SOCKET));
         }},
        {"sbappendaddr", [](int n) {
             sockbuf b{};
             ASSERT_EQ(sbreserve(&b, 8192), 1);
             uint8_t addr[250] = {250, AF_LOCAL};
             mbuf* pkt = make_chain({40}, true);
             fail_nowait(n);
             // Ownership depends on the result: a refused packet is freed here, an accepted one
             // goes with the flush.
             if (sbappendaddr(&b, reinterpret_cast<sockaddr*>(addr), pkt, nullptr) == 0) m_freem(pkt);
             sbflush(&b);
         }},
        {"sonewconn", [this](int n) {
             fail_nowait(n);
             if (socket* so = sonewconn(head, 0)) {
                 (void)soqremque(so, 0);
                 EXPECT_EQ(soabort(so), 0);
             }
         }},
        {"local socket", [](int n) {
             socket* so = nullptr;
             fail_nowait(n);
             if (socreate(AF_LOCAL, &so, SOCK_DGRAM, 0) == 0) { EXPECT_EQ(soclose(so), 0); }
         }},
        {"local datagram", [](int n) {
             socket *a, *b;
             // The pair is made before the failure is armed, so the countdown starts with the
             // send.
             local_pair(SOCK_DGRAM, &a, &b);
             fail_nowait(n);
             io_result w = send_bytes(a, pattern(100));
             if (w.error == 0) { EXPECT_EQ(recv_bytes(b, 100).count, 100u); }
             EXPECT_EQ(soclose(a), 0);
             EXPECT_EQ(soclose(b), 0);
         }},
    };
    const size_t held = live_count();              // the listener
    for (const auto& o : ops) {
        // Fails the first allocation, then the second, and so on, until a run finishes without
        // reaching the armed one; by then each allocation of the path has failed once. The limit
        // of 50 guards against a loop that does not end.
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(o.name) + " failing allocation " + std::to_string(n));
            o.run(n);
            const bool failed = failure_injected();
            fail_nowait(0);
            EXPECT_EQ(live_count(), held) << "leaked " << live_report();
            if (!failed) break;
            ASSERT_LT(n, 50);
        }
    }
}
}  // namespace
