// The wire, the scripted peer and the sockets of tcp_fixture.h.
#include "tests/host/inet/tcp_fixture.h"

#include "inet/in_cksum.h"
#include "net/mbuf.h"
#include "net/socketvar.h"

namespace tcptest {
namespace {
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { b[at] = uint8_t(v >> 8); b[at + 1] = uint8_t(v); }
// Writes v in network order whatever the host's byte order: 0x01020304 becomes 01 02 03 04.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, uint16_t(v >> 16));
    put16(b, at + 2, uint16_t(v));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

// Sums the pseudo header and everything from tcp_at to the end of b. With the checksum field zero
// this is the value to store; with it filled in, an intact segment gives 0. The addresses are at
// bytes 12 and 16 even when IP options follow.
uint16_t tcp_sum(const std::vector<uint8_t>& b, size_t tcp_at) {
    in_cksum_acc acc{};
    uint32_t src, dst;
    memcpy(&src, b.data() + 12, 4);
    memcpy(&dst, b.data() + 16, 4);
    const uint32_t len = uint32_t(b.size() - tcp_at);
    in_cksum_add_pseudo(&acc, src, dst, IPPROTO_TCP, len);
    in_cksum_add(&acc, b.data() + tcp_at, len);
    return in_cksum_fold(&acc);
}
}  // namespace

// Turns a seg into the bytes of an IP packet. TCP options are padded to a multiple of 4, but
// ip_opts is taken as given and must already be one, since ihl / 4 goes into the header. Without
// options, 10 bytes of data give 20 + 20 + 10 = 50.
std::vector<uint8_t> build(const seg& s) {
    std::vector<uint8_t> opts = s.opts;
    while (opts.size() % 4) opts.push_back(TCPOPT_EOL);
    const size_t ihl = 20 + s.ip_opts.size();
    const size_t thl = 20 + opts.size();
    // The buffer starts zeroed, which the two checksums rely on: their own fields must be zero
    // while they are computed.
    std::vector<uint8_t> b(ihl + thl + s.data.size());
    b[0] = uint8_t(0x40 | (ihl / 4));
    put16(b, 2, uint16_t(b.size()));
    put16(b, 4, 1);
    b[8] = 64;
    b[9] = IPPROTO_TCP;
    memcpy(b.data() + 12, &s.src, 4);
    memcpy(b.data() + 16, &s.dst, 4);
    if (!s.ip_opts.empty()) memcpy(b.data() + 20, s.ip_opts.data(), s.ip_opts.size());
    const uint16_t hsum = in_cksum_buf(b.data(), uint32_t(ihl));
    memcpy(b.data() + 10, &hsum, 2);
    const size_t t = ihl;
    put16(b, t, s.sport);
    put16(b, t + 2, s.dport);
    put32(b, t + 4, s.seq);
    put32(b, t + 8, s.ack);
    // A negative off_words stands for the real header length, 20 / 4 = 5 without options. Other
    // values go out as given, so a test can send an offset that disagrees with the segment.
    b[t + 12] = uint8_t((s.off_words >= 0 ? s.off_words : int(thl / 4)) << 4);
    b[t + 13] = s.flags;
    put16(b, t + 14, s.win);
    put16(b, t + 18, s.urp);
    if (!opts.empty()) memcpy(b.data() + t + 20, opts.data(), opts.size());
    if (!s.data.empty()) memcpy(b.data() + t + thl, s.data.data(), s.data.size());
    uint16_t sum = tcp_sum(b, t);
    // Flips one bit in each byte, so the stored sum no longer matches the segment.
    if (s.bad_sum) sum ^= 0x0101;
    memcpy(b.data() + t + 16, &sum, 2);
    return b;
}

// The reverse of build(), except that IP options are skipped and not stored in ip_opts. Anything
// shorter than two 20-byte headers, or not TCP, returns false and leaves *s untouched.
bool parse(const std::vector<uint8_t>& b, seg* s) {
    if (b.size() < 40 || b[9] != IPPROTO_TCP) return false;
    const size_t ihl = size_t(b[0] & 0xf) * 4;
    *s = seg{};
    memcpy(&s->src, b.data() + 12, 4);
    memcpy(&s->dst, b.data() + 16, 4);
    const uint8_t* t = b.data() + ihl;
    s->sport = get16(t);
    s->dport = get16(t + 2);
    s->seq = get32(t + 4);
    s->ack = get32(t + 8);
    s->off_words = t[12] >> 4;
    s->flags = t[13];
    s->win = get16(t + 14);
    s->urp = get16(t + 18);
    const size_t thl = size_t(s->off_words) * 4;
    s->opts.assign(t + 20, t + thl);
    s->data.assign(t + thl, b.data() + b.size());
    s->sum_ok = tcp_sum(b, ihl) == 0;
    return true;
}

std::vector<uint8_t> opt_mss(uint16_t mss) { return {TCPOPT_MAXSEG, 4, uint8_t(mss >> 8), uint8_t(mss)}; }
// The leading no-op brings the 3-byte option to 4 bytes, so what follows stays aligned.
std::vector<uint8_t> opt_wscale(uint8_t shift) { return {TCPOPT_NOP, TCPOPT_WINDOW, 3, shift}; }
std::vector<uint8_t> opt_ts(uint32_t val, uint32_t ecr) {
    std::vector<uint8_t> b(12);
    put32(b, 0, TCPOPT_TSTAMP_HDR);
    put32(b, 4, val);
    put32(b, 8, ecr);
    return b;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> r;
    for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}
// Returns the option's data without its kind and length bytes: in 02 04 05 b4, kind 2 gives 05 b4.
// An empty result means either that the option is absent or that it carries no data.
std::vector<uint8_t> find_opt(const seg& s, uint8_t kind) {
    for (size_t i = 0; i < s.opts.size();) {
        const uint8_t k = s.opts[i];
        if (k == TCPOPT_EOL) break;
        if (k == TCPOPT_NOP) { ++i; continue; }
        // A length below 2 would not take the walk past the option's own two bytes, so the search
        // ends there.
        if (i + 1 >= s.opts.size() || s.opts[i + 1] < 2) break;
        const size_t len = s.opts[i + 1];
        if (k == kind) return std::vector<uint8_t>(s.opts.begin() + long(i) + 2, s.opts.begin() + long(i + len));
        i += len;
    }
    return {};
}
}  // namespace tcptest

using namespace tcptest;

namespace {
// Puts the TCP tunables and counters at fixed values. It runs before and after each test, so a
// test may change them freely without affecting the next.
void reset_tcp_state() {
    tcp_mssdflt = 512; tcp_rttdflt = 3; tcp_do_rfc1323 = 1; tcp_do_sack = 1; tcp_do_win_scale = 1;
    tcp_do_timestamps = 1; tcp_do_newreno = 0; tcp_ack_on_push = 0; tcp_init_win = 1;
    tcp_mss_ifmtu = 0; tcp_compat_old = 0; tcp_cwm = 0; tcp_cwm_burstsize = 4;
    tcp_rst_ppslim = 100; tcp_log_refused = 0; tcprexmtthresh = 3; tcp_sendspace = 16384;
    tcp_recvspace = 16384; tcp_keepidle = 14400; tcp_keepintvl = 150; tcp_keepcnt = 8;
    tcp_maxpersistidle = 14400; tcp_delack_ticks = 100 / 5;
    // Derived from the two values set above, so it has to come after them: 8 * 150 = 1200.
    tcp_maxidle = tcp_keepcnt * tcp_keepintvl;
    tcp_syn_cache_limit = 10255; tcp_syn_bucket_limit = 105;
    tcpstat = {};
}

// Copies b into a chain of mbufs; the first carries the packet header with the total length and
// the receiving interface. b must not be empty, because that header is written through the first
// mbuf.
mbuf* packet_of(const std::vector<uint8_t>& b, ifnet* rcvif, size_t first_len = 0) {
    mbuf* m = nullptr;
    mbuf** tail = &m;
    size_t at = 0;
    while (at < b.size()) {
        mbuf* n = m == nullptr ? m_gethdr(M_WAIT, MT_DATA) : m_get(M_WAIT, MT_DATA);
        const size_t left = b.size() - at;
        size_t room = m == nullptr ? (first_len != 0 ? first_len : MHLEN) : MLEN;
        if (left > room) {
            MCLGET(n, M_WAIT);
            room = MCLBYTES;
        }
        const size_t len = left < room ? left : room;
        memcpy(n->m_data, b.data() + at, len);
        n->m_len = int32_t(len);
        at += len;
        *tail = n;
        tail = &n->m_next;
    }
    m->m_pkthdr.len = int32_t(b.size());
    m->m_pkthdr.rcvif = rcvif;
    return m;
}

// The caller owns the result and frees it after the socket call, as bind() and connect() do.
mbuf* sin_mbuf(uint32_t addr, uint16_t port) {
    sockaddr_in sin = inettest::sa_in(addr, port);
    mbuf* m = m_get(M_WAIT, MT_SONAME);
    memcpy(mtod(m), &sin, sizeof sin);
    m->m_len = sizeof sin;
    return m;
}
}  // namespace

void tcp_fixture::SetUp() {
    one_if_fixture::SetUp();
    reset_tcp_state();
    filter = nullptr;
    on_tick = nullptr;
}

// The connections go first: closing the listeners must also have emptied the SYN cache, which the
// check on syn_cache_count confirms.
void tcp_fixture::TearDown() {
    forget_connections();
    EXPECT_EQ(syn_cache_count, 0);
    reset_tcp_state();
    one_if_fixture::TearDown();
}

void tcp_fixture::forget_connections() {
    while (!sockets.empty()) (void)close(sockets.back());
    ex->sent.clear();
    {
        // What the test left behind: connections without descriptor (TIME_WAIT, closing),
        // listeners' SYN-cache entries, embryonic sockets.
        spl_guard s(IPL_SOFTNET);
        // Takes the head of the queue each time, so both branches must remove it. tcp_close()
        // releases the pcb along with the tcpcb; a pcb without a tcpcb is detached directly.
        while (inpcb* inp = tcbtable.inpt_queue.first) {
            if (tcpcb* tp = intotcpcb(inp)) (void)tcp_close(tp);
            else in_pcbdetach(inp);
        }
    }
    // Closing may have sent segments of its own, which the next step of a test must not find.
    ex->sent.clear();
}

// Empties the interface's output and returns its TCP segments in order; packets that are not TCP
// are dropped silently.
std::vector<seg> tcp_fixture::take() {
    std::vector<seg> r;
    for (const auto& p : ex->sent) {
        seg s;
        if (parse(p.bytes, &s)) r.push_back(s);
    }
    ex->sent.clear();
    return r;
}

void tcp_fixture::inject_bytes(const std::vector<uint8_t>& bytes) { inettest::inject(packet_of(bytes, &ex->ifp)); }
void tcp_fixture::inject(const seg& s) { inject_bytes(build(s)); }
// Sets the checksum flags and data in the packet header the way a driver with checksum hardware
// would report them.
void tcp_fixture::inject_csum(const seg& s, uint32_t csum_flags, uint32_t csum_data) {
    mbuf* m = packet_of(build(s), &ex->ifp);
    m->m_pkthdr.csum_flags = csum_flags;
    m->m_pkthdr.csum_data = csum_data;
    inettest::inject(m);
}
void tcp_fixture::inject_split(const seg& s, int first_len) {
    inettest::inject(packet_of(build(s), &ex->ifp, size_t(first_len)));
}

// Carries segments between sockets on this host, one batch per round. A handshake takes three:
// SYN, SYN|ACK, ACK. The limit stops two ends that would answer each other forever.
void tcp_fixture::pump(int limit) {
    for (int round = 0; round < limit && !ex->sent.empty(); ++round) {
        std::vector<inettest::sent_packet> batch;
        // Injecting a segment can add replies to ex->sent, so the batch is taken out first and the
        // replies wait for the next round.
        batch.swap(ex->sent);
        for (auto& p : batch) {
            seg s;
            if (!parse(p.bytes, &s)) continue;
            EXPECT_TRUE(s.sum_ok) << "a segment with a bad checksum on the wire";
            // A segment the filter refuses is lost on the wire: logged, but not delivered.
            if (filter && !filter(s)) {
                wire_log.push_back(s);
                continue;
            }
            wire_log.push_back(s);
            // Only what goes to this host comes back; the scripted peer's share stays out.
            if (s.dst == HOST) inject_bytes(build(s));
        }
    }
}

// One tick is 10 ms, so 200 ms is 20 ticks and less than 10 ms is none. on_tick runs before the
// wire moves; with wire false, output stays in ex->sent for take().
void tcp_fixture::run(int ms, bool wire) {
    for (int t = 0; t < ms / 10; ++t) {
        hosted::clock_tick(1);
        ++ticks_run;
        if (on_tick) on_tick();
        if (wire) pump();
    }
}

socket* tcp_fixture::tcp_socket() {
    socket* so = nullptr;
    EXPECT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 0), 0);
    if (so != nullptr) {
        // The test's own thread moves the segments, so a call that slept waiting for one would
        // never wake.
        so->so_state |= SS_NBIO;
        sockets.push_back(so);
    }
    return so;
}

int tcp_fixture::bind(socket* so, uint32_t addr, uint16_t port) {
    mbuf* nam = sin_mbuf(addr, port);
    int error = sobind(so, nam);
    m_freem(nam);
    return error;
}

int tcp_fixture::listen(socket* so, uint32_t addr, uint16_t port, int backlog) {
    if (int error = bind(so, addr, port); error != 0) return error;
    return solisten(so, backlog);
}

int tcp_fixture::connect(socket* so, uint32_t addr, uint16_t port) {
    mbuf* nam = sin_mbuf(addr, port);
    int error = soconnect(so, nam);
    m_freem(nam);
    return error;
}

// Does not wait: without a finished connection it returns nullptr, so pump() has to complete the
// handshake first. The guard covers both the look at the queue and the removal.
socket* tcp_fixture::accept(socket* listener) {
    spl_guard s(IPL_SOFTNET);
    socket* so = listener->so_q.sq_first;
    if (so == nullptr) return nullptr;
    (void)soqremque(so, 1);
    mbuf* nam = m_get(M_WAIT, MT_SONAME);
    EXPECT_EQ(soaccept(so, nam), 0);
    m_freem(nam);
    // This socket did not come from tcp_socket(), so it is made non-blocking and listed for
    // cleanup here.
    so->so_state |= SS_NBIO;
    sockets.push_back(so);
    return so;
}

// Delisting the socket keeps forget_connections() from closing it a second time. One that is not
// on the list is closed all the same.
int tcp_fixture::close(socket* so) {
    for (auto it = sockets.begin(); it != sockets.end(); ++it)
        if (*it == so) {
            sockets.erase(it);
            break;
        }
    return soclose(so);
}

// Both ends live on HOST, so pump() loops their segments back. A failed ASSERT returns early with
// *client and *server unset, so callers must check for that before using them.
void tcp_fixture::connected_pair(socket** client, socket** server) {
    socket* l = tcp_socket();
    ASSERT_EQ(listen(l, HOST, 80), 0);
    socket* c = tcp_socket();
    ASSERT_EQ(bind(c, HOST, 1025), 0);
    ASSERT_EQ(connect(c, HOST, 80), 0);
    pump();
    socket* a = accept(l);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(close(l), 0);
    ASSERT_EQ(tp_of(c)->t_state, TCPS_ESTABLISHED);
    ASSERT_EQ(tp_of(a)->t_state, TCPS_ESTABLISHED);
    *client = c;
    *server = a;
}

// Plays the peer's half of the handshake by hand, without pump(). Whatever the stack answers to
// the SYN|ACK stays in ex->sent for the caller to take.
socket* tcp_fixture::connect_to_peer(uint32_t peer_iss, const std::vector<uint8_t>& peer_opts, seg* syn_out,
                                     uint16_t peer_win) {
    socket* so = tcp_socket();
    EXPECT_EQ(bind(so, HOST, 1025), 0);
    EXPECT_EQ(connect(so, PEER, 5000), 0);
    auto out = take();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return so;
    const seg& syn = out[0];
    EXPECT_EQ(syn.flags, TH_SYN);
    if (syn_out != nullptr) *syn_out = syn;
    seg sa;
    sa.sport = 5000;
    sa.dport = 1025;
    sa.seq = peer_iss;
    // A SYN uses up one sequence number, so it is acknowledged with seq + 1; likewise a peer_iss
    // of 1000 puts the peer's first data byte at 1001.
    sa.ack = syn.seq + 1;
    sa.flags = TH_SYN | TH_ACK;
    sa.win = peer_win;
    sa.opts = peer_opts;
    inject(sa);
    return so;
}
