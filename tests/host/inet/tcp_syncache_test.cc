// The SYN cache against a scripted peer: passive opens with and without options, duplicate
// SYNs, the SYN-ACK resend schedule and expiry, the one-segment window after a resend, the
// handshake's round trip as the new connection's first sample, ACKs that do not fit an
// entry, resets, the cache and bucket limits, and the listener's close.
#include "tests/host/inet/tcp_fixture.h"

#include "net/socketvar.h"

using namespace tcptest;
using nettest::pattern;
using nettest::recv_bytes;

namespace {
// Plays the remote end of a passive open by hand against a listener on port 80. A test injects a
// SYN, collects the stack's reply with take(), and builds the completing ACK from the SYN-ACK it
// collected, since the sequence number the stack chose is known only from there. Time moves only
// through run(), so resends and expiry fall at exact milliseconds. Results are read from the sent
// segments, the accepted socket, and the global syn_cache_count and tcpstat counters, which the
// tests expect to start at zero.
class tcp_syncache_test : public tcp_fixture {
protected:
    void SetUp() override {
        // The fixture must be set up first, because the lines below already create a socket and
        // listen.
        tcp_fixture::SetUp();
        listener = tcp_socket();
        ASSERT_EQ(listen(listener, HOST, 80), 0);
    }
    // The default iss makes two calls with the same port yield the same SYN, which is what the
    // duplicate test relies on. A different port makes a different connection and so a separate
    // entry.
    seg syn_from(uint16_t port, uint32_t iss = 5555, std::vector<uint8_t> opts = {}) {
        seg s;
        s.sport = port;
        s.dport = 80;
        s.seq = iss;
        s.flags = TH_SYN;
        s.opts = std::move(opts);
        return s;
    }
    // The completing ACK for a SYN-ACK.
    seg ack_for(const seg& synack, uint16_t port, std::vector<uint8_t> opts = {}) {
        seg s;
        s.sport = port;
        s.dport = 80;
        // Both numbers come from the SYN-ACK. Its ack is the peer's iss + 1 (5555 gives 5556), and
        // a SYN takes up one sequence number, hence seq + 1 for ours.
        s.seq = synack.ack;
        s.ack = synack.seq + 1;
        s.flags = TH_ACK;
        s.opts = std::move(opts);
        return s;
    }
    // Set anew for each test by SetUp. A test that needs another queue limit closes it and stores
    // a replacement here.
    socket* listener = nullptr;
};

TEST_F(tcp_syncache_test, a_passive_open_completes_through_the_cache_with_options_negotiated) {
    inject(syn_from(6000, 5555, cat({opt_mss(1200), opt_wscale(2), opt_ts(100, 0)})));
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    const seg synack = out[0];
    EXPECT_EQ(synack.flags, TH_SYN | TH_ACK);
    EXPECT_EQ(synack.ack, 5556u);
    EXPECT_EQ(find_opt(synack, TCPOPT_MAXSEG), std::vector<uint8_t>({1460 >> 8, 1460 & 0xff}));
    EXPECT_EQ(find_opt(synack, TCPOPT_WINDOW), std::vector<uint8_t>({0})) << "16 KiB needs no shift";
    auto ts = find_opt(synack, TCPOPT_TIMESTAMP);
    ASSERT_EQ(ts.size(), 8u);
    // The option holds two 32-bit values in network order: our own clock in bytes 0 to 3 and the
    // echo in bytes 4 to 7. The SYN's 100 must therefore come back as 0, 0, 0, 100.
    EXPECT_EQ(std::vector<uint8_t>(ts.begin() + 4, ts.end()), std::vector<uint8_t>({0, 0, 0, 100}));
    EXPECT_EQ(syn_cache_count, 1);
    EXPECT_EQ(listener->so_qlen + listener->so_q0len, 0) << "no socket before the handshake completes";

    inject(ack_for(synack, 6000, opt_ts(101, 0)));
    EXPECT_EQ(syn_cache_count, 0);
    socket* so = accept(listener);
    ASSERT_NE(so, nullptr);
    tcpcb* tp = tp_of(so);
    EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
    EXPECT_EQ(tp->snd_scale, 2);
    EXPECT_EQ(tp->rcv_scale, 0);
    EXPECT_EQ(tcp_optlen(tp), 12);
    // The timestamp option takes 10 bytes and is padded to 12, which every segment then carries,
    // so the peer's MSS of 1200 leaves 1188 for data.
    EXPECT_EQ(tp->t_segsz, 1200 - 12);
    EXPECT_EQ(tp->ts_recent, 100u) << "the SYN's value until a segment with data updates it";
    EXPECT_EQ(tcpstat.tcps_sc_completed, 1u);
    EXPECT_EQ(tcpstat.tcps_accepts, 1u);
    // Data flows.
    seg d = ack_for(synack, 6000, opt_ts(102, 0));
    // The handshake's ACK carried no data and used no sequence space, so the same sequence number,
    // 5556, is still the next one expected.
    d.data = pattern(300);
    inject(d);
    EXPECT_EQ(recv_bytes(so, 1000).data, pattern(300));
    EXPECT_EQ(tp->ts_recent, 102u);
}

TEST_F(tcp_syncache_test, a_syn_without_options_gets_only_the_mss_and_a_plain_connection) {
    inject(syn_from(6000));
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    // The header length counts 32-bit words: 20 bytes of fixed header and 4 of MSS option make 24
    // bytes, or 6 words.
    EXPECT_EQ(out[0].off_words, 6) << "MSS only";
    inject(ack_for(out[0], 6000));
    socket* so = accept(listener);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(tp_of(so)->t_peermss, 512) << "the default for a peer that named none";
    EXPECT_EQ(tcp_optlen(tp_of(so)), 0);
    EXPECT_FALSE(tp_of(so)->t_flags & (TF_RCVD_SCALE | TF_REQ_TSTMP));
}

TEST_F(tcp_syncache_test, a_duplicate_syn_resends_the_syn_ack_without_a_second_entry) {
    inject(syn_from(6000));
    auto first = take();
    inject(syn_from(6000));
    auto second = take();
    ASSERT_EQ(second.size(), 1u);
    // With the sequence number unchanged, one ACK from the peer completes the handshake whichever
    // copy it answers.
    EXPECT_EQ(second[0].seq, first[0].seq);
    EXPECT_EQ(syn_cache_count, 1);
    EXPECT_EQ(tcpstat.tcps_sc_dupesyn, 1u);
}

TEST_F(tcp_syncache_test, the_syn_ack_is_sent_five_times_and_the_entry_expires_at_93_seconds) {
    inject(syn_from(6000));
    ASSERT_EQ(take().size(), 1u);
    std::vector<int> at;
    // Steps of 10 ms give each resend its exact time. Running on to 100 s leaves room for the
    // expiry after the last resend.
    for (int ms = 10; ms <= 100000; ms += 10) {
        run(10, false);
        for (const seg& s : take()) {
            EXPECT_EQ(s.flags, TH_SYN | TH_ACK);
            at.push_back(ms);
        }
        if (ms == 92000) {
            EXPECT_EQ(syn_cache_count, 1) << "still there at 92 s";
        }
    }
    // The waits double: 3, 6, 12 and 24 s put the resends at 3, 9, 21 and 45 s. The next wait of
    // 48 s ends at 93 s, where the entry is dropped instead of resent.
    EXPECT_EQ(at, std::vector<int>({3000, 9000, 21000, 45000}));
    EXPECT_EQ(syn_cache_count, 0);
    EXPECT_EQ(tcpstat.tcps_sc_timed_out, 1u);
    EXPECT_EQ(tcpstat.tcps_sc_retransmitted, 4u);
}

TEST_F(tcp_syncache_test, a_resent_syn_ack_starts_the_connection_with_one_segment) {
    // Four segments of 1000 bytes give 4000, and 5000 after the growth for the ACK. After a resend
    // the start is one segment, so 2000.
    tcp_init_win = 4;
    for (bool resent : {false, true}) {
        SCOPED_TRACE(resent ? "resent" : "first SYN-ACK answered");
        // The first round's connection stays open, so the second needs a port of its own.
        const uint16_t port = resent ? 6001 : 6000;
        inject(syn_from(port, 5555, opt_mss(1000)));
        auto out = take();
        if (resent) {
            // 3 s is the first resend time. The original SYN-ACK has already been taken, so out
            // then holds the resent copy alone.
            run(3000, false);
            out = take();
        }
        ASSERT_EQ(out.size(), 1u);
        inject(ack_for(out[0], port));
        socket* so = accept(listener);
        ASSERT_NE(so, nullptr);
        // The initial window, grown by one segment for the ACK of our SYN.
        EXPECT_EQ(tp_of(so)->snd_cwnd, (resent ? 1000u : 4000u) + 1000u);
    }
}

// A passive connection whose handshake took a few milliseconds once made its first
// retransmission after 6 s, the default for a connection without a round-trip sample: the
// handshake is that sample. After a resent SYN-ACK the sample is ambiguous and the default
// stays.
TEST_F(tcp_syncache_test, the_first_retransmission_follows_the_handshake_s_round_trip) {
    struct rtt_case {
        const char* name;
        std::vector<uint8_t> opts;
        bool resent;
        int want_ms;                       // from the data's send to its first resend
    };
    const rtt_case cases[] = {
        {"answered at once", {}, false, 1000},
        {"answered at once, with timestamps", opt_ts(100, 0), false, 1000},
        {"answered after a resend", {}, true, 6000},
    };
    uint16_t port = 6000;
    // This case's segments (the earlier connections go on resending meanwhile).
    auto take_ours = [&] {
        // The port is captured by reference, so the filter follows the case being run. Segments of
        // other ports are taken and thrown away.
        std::vector<seg> ours;
        for (const seg& r : take())
            if (r.dport == port) ours.push_back(r);
        return ours;
    };
    for (const rtt_case& c : cases) {
        SCOPED_TRACE(c.name);
        ++port;
        // An MSS of 1000 lets the 100 bytes of data leave in a single segment, with or without
        // timestamps.
        inject(syn_from(port, 5555, c.opts.empty() ? opt_mss(1000) : cat({opt_mss(1000), c.opts})));
        auto out = take_ours();
        if (c.resent) {
            run(3000, false);
            out = take_ours();
        }
        ASSERT_EQ(out.size(), 1u);
        inject(ack_for(out[0], port, c.opts.empty() ? std::vector<uint8_t>{} : opt_ts(101, 0)));
        socket* so = accept(listener);
        ASSERT_NE(so, nullptr);
        ASSERT_EQ(nettest::send_bytes(so, pattern(100)).error, 0);
        out = take_ours();
        ASSERT_EQ(out.size(), 1u);
        const uint32_t first = out[0].seq;
        int at = -1;
        // Ends at the first resend. If none comes within 10 s, well past the longest expected wait
        // of 6 s, at stays -1 and the comparison fails.
        for (int ms = 10; ms <= 10000 && at < 0; ms += 10) {
            run(10, false);
            for (const seg& r : take_ours())
                if (r.seq == first && !r.data.empty()) at = ms;
        }
        EXPECT_EQ(at, c.want_ms);
    }
}

TEST_F(tcp_syncache_test, acks_that_do_not_fit_an_entry) {
    inject(syn_from(6000));
    const seg synack = take().at(0);
    // The right acknowledgement but a sequence number outside [irs + 1, irs + 1 + window].
    seg bad = ack_for(synack, 6000);
    // The sequence number becomes 105556, while even the largest unscaled window, 65535 bytes from
    // 5556, ends at 71091.
    bad.seq += 100000;
    inject(bad);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_SYN | TH_ACK) << "the SYN-ACK again, never a reset";
    EXPECT_EQ(syn_cache_count, 1);
    EXPECT_EQ(listener->so_qlen, 0);
    // An ACK with no entry at all: a reset.
    seg stray = ack_for(synack, 6100);
    inject(stray);
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_RST);
    // A reset answering an ACK takes its sequence number from the ACK's own acknowledgement, the
    // value the sender will accept.
    EXPECT_EQ(out[0].seq, stray.ack);
    EXPECT_EQ(tcpstat.tcps_badsyn, 1u);
}

TEST_F(tcp_syncache_test, a_reset_removes_the_entry_only_at_the_right_sequence) {
    inject(syn_from(6000, 5555));
    (void)take();
    seg r;
    r.sport = 6000;
    r.dport = 80;
    r.flags = TH_RST;
    // 9999 lies within 16 KiB of 5556, so merely falling inside the window is not enough to remove
    // the entry.
    r.seq = 9999;
    inject(r);
    EXPECT_EQ(syn_cache_count, 1);
    r.seq = 5556;
    inject(r);
    EXPECT_EQ(syn_cache_count, 0);
    EXPECT_EQ(tcpstat.tcps_sc_reset, 1u);
    // Covers both resets: neither the refused one nor the accepted one may be answered.
    EXPECT_TRUE(take().empty());
}

TEST_F(tcp_syncache_test, a_full_cache_evicts_its_oldest_entries) {
    tcp_syn_cache_limit = 3;
    for (uint16_t p = 6000; p < 6005; ++p) inject(syn_from(p));
    (void)take();
    EXPECT_EQ(syn_cache_count, 3);
    // The fourth and fifth SYNs each push out one entry, while the count of added entries still
    // rises to 5.
    EXPECT_EQ(tcpstat.tcps_sc_overflowed, 2u);
    EXPECT_EQ(tcpstat.tcps_sc_added, 5u);
}

TEST_F(tcp_syncache_test, a_full_bucket_keeps_only_its_newest_entries) {
    tcp_syn_bucket_limit = 2;
    // SYNs from ever new ports until one lands in a bucket that is already full.
    std::map<int, std::vector<uint16_t>> by_bucket;
    uint16_t port = 6000;
    // The bucket is known only after an entry is in, so ports are tried in turn. The upper bound
    // ends the loop if no bucket ever overflows, and the check after it then fails.
    while (tcpstat.tcps_sc_bucketoverflow == 0 && port < 12000) {
        inject(syn_from(port));
        (void)take();
        for (int i = 0; i < tcp_syn_cache_size; ++i) ASSERT_LE(tcp_syn_cache[i].sch_length, 2) << i;
        // Where did it go?
        sockaddr_in src = inettest::sa_in(PEER, port), dst = inettest::sa_in(HOST, 80);
        syn_cache_head* head;
        syn_cache* sc = syn_cache_lookup(sintosa(&src), sintosa(&dst), &head);
        // The entry just added must be found even when its arrival caused the overflow: room is
        // made by removing another one.
        ASSERT_NE(sc, nullptr);
        by_bucket[sc->sc_bucketidx].push_back(port);
        ++port;
    }
    ASSERT_EQ(tcpstat.tcps_sc_bucketoverflow, 1u);
    // The bucket that overflowed lost its oldest entry.
    for (auto& [idx, ports] : by_bucket) {
        // The loop above stops at the first overflow, so just one bucket has seen three ports.
        // They were stored in order of arrival, which makes ports[0] the oldest and ports[2] the
        // newest.
        if (ports.size() < 3) continue;
        EXPECT_EQ(tcp_syn_cache[idx].sch_length, 2);
        sockaddr_in src = inettest::sa_in(PEER, ports[0]), dst = inettest::sa_in(HOST, 80);
        syn_cache_head* head;
        EXPECT_EQ(syn_cache_lookup(sintosa(&src), sintosa(&dst), &head), nullptr) << "the oldest went";
        src = inettest::sa_in(PEER, ports[2]);
        EXPECT_NE(syn_cache_lookup(sintosa(&src), sintosa(&dst), &head), nullptr) << "the newest stays";
    }
}

TEST_F(tcp_syncache_test, closing_the_listener_removes_its_entries) {
    for (uint16_t p = 6000; p < 6004; ++p) inject(syn_from(p));
    (void)take();
    EXPECT_EQ(syn_cache_count, 4);
    close(listener);
    EXPECT_EQ(syn_cache_count, 0);
}

TEST_F(tcp_syncache_test, a_syn_from_the_listener_to_itself_is_dropped) {
    seg s = syn_from(80);
    // Source and destination are now the same address and port, so a SYN-ACK would go to the
    // listener itself.
    s.src = HOST;
    inject(s);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(tcpstat.tcps_badsyn, 1u);
    EXPECT_EQ(syn_cache_count, 0);
}

TEST_F(tcp_syncache_test, a_full_listen_queue_takes_no_more_syns) {
    // Port 80 has to be given up before a second listener can take it.
    close(listener);
    listener = tcp_socket();
    ASSERT_EQ(listen(listener, HOST, 80, 0), 0);
    inject(syn_from(6000));
    auto out = take();
    ASSERT_EQ(out.size(), 1u) << "a queue of length 0 at limit 0 still takes one";
    // The connection is left unaccepted on purpose, so that it keeps occupying the queue when the
    // next SYN arrives.
    inject(ack_for(out[0], 6000));
    EXPECT_EQ(listener->so_qlen, 1);
    inject(syn_from(6001));
    // The refused SYN gets no reply at all, not even a reset, and leaves no entry behind.
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(syn_cache_count, 0);
}
}  // namespace
