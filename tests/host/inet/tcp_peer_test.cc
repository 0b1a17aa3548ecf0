// Hosted TCP against the host's own, through the tap device of the peer fixture: 64 MiB each
// way with equal sha256, the same with 2 % loss (nftables in the namespace) and with a delay
// line in the pump, the host's view of the connection (`ss -ti`: MSS, window scale,
// timestamps), a zero-window stall of the host's reader that our persist probes outlast,
// and the host's reset ending a connection (after a challenge ACK when its data was lost).
// The hosted clock follows the wall clock so that both ends' timers agree. Every loop is
// bounded in rounds and in time.
#include "tests/host/inet/peer_fixture.h"

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>

#include "inet/tcp_var.h"
#include "net/socketvar.h"
#include "tests/host/support/intr_model.h"

namespace {
using namespace peertest;
using clock_type = std::chrono::steady_clock;

uint8_t pattern_at(uint64_t i) { return static_cast<uint8_t>(((i % 251) * 7 + 13) % 256); }

// A TCP segment's fields as seen on the wire, or false when the frame is not TCP over IPv4.
struct tcp_seen {
    uint16_t win;
    uint8_t flags;
    size_t data_len;
    int mss = -1;                          // the MSS option's value, -1 when absent
    bool ts = false;                       // a timestamp option is present
};
bool parse_tcp(const std::vector<uint8_t>& f, tcp_seen* t) {
    if (f.size() < 54 || eth_type(f) != ETHERTYPE_IP || f[14 + 9] != IPPROTO_TCP) return false;
    const uint8_t* p = f.data() + 14;
    const size_t hl = (p[0] & 0x0f) * 4u, len = static_cast<size_t>(p[2] << 8 | p[3]);
    const uint8_t* th = p + hl;
    const size_t thl = (th[12] >> 4) * 4u;
    if (len < hl + thl) return false;
    t->win = static_cast<uint16_t>(th[14] << 8 | th[15]);
    t->flags = th[13];
    t->data_len = len - hl - thl;
    for (size_t i = 20; i < thl;) {
        const uint8_t kind = th[i];
        if (kind == 0) break;
        if (kind == 1) { ++i; continue; }
        if (i + 1 >= thl || th[i + 1] < 2) break;
        if (kind == 2 && th[i + 1] == 4) t->mss = th[i + 2] << 8 | th[i + 3];
        if (kind == 8 && th[i + 1] == 10) t->ts = true;
        i += th[i + 1];
    }
    return true;
}

class tcp_peer_fixture : public peer_fixture {
protected:
    struct run_result {
        uint64_t host_got = 0;
        std::string host_sha, want_sha, ss;
        uint64_t we_got = 0;
        bool we_saw_eof = false;
        bool host_zero_window = false;     // the host advertised a zero window
        int probes_after_zero = 0;         // one-byte segments of ours after that
        int our_syn_mss = -1, host_syn_mss = -1;
        bool host_synack_ts = false;       // the host agreed to timestamps
        bool data_without_ts = false;      // a segment of either side lacked them afterwards
    };

    long elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    }
    // One round of the wire: the hosted clock brought up to the wall clock (10 ms a tick),
    // a frame from the host (waiting 1 ms at most) and our frames, each held delay_ms.
    void step() {
        const long now = elapsed_ms();
        for (; ticks_done < now / 10; ++ticks_done) hosted::clock_tick(1);
        const int n = peer::tap_read(tap, buf.data(), buf.size(), 1);
        if (n > 0) {
            std::vector<uint8_t> f(buf.begin(), buf.begin() + n);
            if (std::string why = frame_fault(f); !why.empty()) faults.push_back("from the host: " + why);
            tcp_seen t;
            if (parse_tcp(f, &t)) {
                if (t.win == 0 && !(t.flags & 0x05)) seen.host_zero_window = true;
                if (t.flags & 0x02) {
                    seen.host_syn_mss = t.mss;
                    seen.host_synack_ts = t.ts;
                } else if (!t.ts && !(t.flags & 0x04)) {
                    seen.data_without_ts = true;
                }
            }
            if (drop_from_host == nullptr || !parse_tcp(f, &t) || !drop_from_host(t))
                to_us.emplace_back(now + delay_ms, std::move(f));
        }
        while (!to_us.empty() && to_us.front().first <= now) {
            inject_frame(e, to_us.front().second);
            to_us.pop_front();
        }
        for (auto& f : e->frames) {
            if (std::string why = frame_fault(f); !why.empty()) faults.push_back("from us: " + why);
            tcp_seen t;
            if (parse_tcp(f, &t)) {
                if (seen.host_zero_window && t.data_len == 1) ++seen.probes_after_zero;
                if (t.flags & 0x02) seen.our_syn_mss = t.mss;
                else if (!t.ts && !(t.flags & 0x04)) seen.data_without_ts = true;
            }
            to_host.emplace_back(now + delay_ms, std::move(f));
        }
        e->frames.clear();
        while (!to_host.empty() && to_host.front().first <= now) {
            if (!peer::tap_write(tap, to_host.front().second.data(), to_host.front().second.size()))
                faults.push_back("tap write failed");
            to_host.pop_front();
        }
    }
    // Steps until done() or limit_ms have passed (then a failure); bounded in rounds too.
    template <class Done>
    bool pump_until(Done done, long limit_ms, const char* what) {
        const long end = elapsed_ms() + limit_ms;
        for (long round = 0; round < 100'000'000; ++round) {
            if (done()) return true;
            if (elapsed_ms() > end) break;
            step();
        }
        ADD_FAILURE() << what << ": not done after " << limit_ms << " ms";
        return false;
    }
    // A connection of ours to the host, retried while the host's program is not yet listening.
    socket* connect_host(uint16_t port) {
        for (int tries = 0; tries < 30; ++tries) {
            socket* so = nullptr;
            EXPECT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 0), 0);
            so->so_state |= SS_NBIO;
            if (buffer_size != 0) {
                // Before the SYN, so that the window scale covers the larger buffer.
                EXPECT_EQ(sosetopt(so, SOL_SOCKET, SO_SNDBUF, nettest::option_value(buffer_size)), 0);
                EXPECT_EQ(sosetopt(so, SOL_SOCKET, SO_RCVBUF, nettest::option_value(buffer_size)), 0);
            }
            mbuf* nam = m_get(M_WAIT, MT_SONAME);
            const sockaddr_in sin = inettest::sa_in(host, port);
            memcpy(mtod(nam), &sin, sizeof sin);
            nam->m_len = sizeof sin;
            const int error = soconnect(so, nam);
            m_freem(nam);
            EXPECT_TRUE(error == 0 || error == EINPROGRESS) << error;
            // Long enough for two SYN retransmissions (6 s, then 12 s on): under the loss
            // test's 2 % a SYN or its answer is lost now and then.
            pump_until([&] { return (so->so_state & (SS_ISCONNECTED | SS_ISDISCONNECTED)) || so->so_error != 0; },
                       20000, "connect");
            if (so->so_state & SS_ISCONNECTED) return so;
            EXPECT_EQ(soclose(so), 0);
            const long until = elapsed_ms() + 200;
            pump_until([&] { return elapsed_ms() >= until; }, 1000, "retry pause");
        }
        ADD_FAILURE() << "no connection to the host's port " << port;
        return nullptr;
    }
    // Sends what it can of data from *off on; true once all is sent.
    static bool send_some(socket* so, const std::vector<uint8_t>& data, size_t* off) {
        if (*off >= data.size()) return true;
        const size_t chunk = std::min<size_t>(data.size() - *off, 32768);
        nettest::io_result w = nettest::send_bytes(so, std::vector<uint8_t>(data.begin() + *off, data.begin() + *off + chunk));
        EXPECT_TRUE(w.error == 0 || w.error == EWOULDBLOCK) << "send: " << w.error;
        *off += w.count;
        return *off >= data.size();
    }
    // Receives what is there onto *into; true at the end of the stream (or an error).
    static bool receive_some(socket* so, std::vector<uint8_t>* into) {
        for (int k = 0; k < 4; ++k) {
            nettest::io_result rd = nettest::recv_bytes(so, 65536);
            if (rd.error == EWOULDBLOCK) return false;
            EXPECT_EQ(rd.error, 0) << "receive";
            if (rd.error != 0 || rd.count == 0) return true;
            into->insert(into->end(), rd.data.begin(), rd.data.end());
        }
        return false;
    }
    // Closes our socket, lets the closing handshake run for a second and frees what is
    // left (TIME_WAIT) before the world is torn down.
    void close_all(std::vector<socket*> socks) {
        for (socket* so : socks) {
            if (so != nullptr) {
                EXPECT_EQ(soclose(so), 0);
            }
        }
        const long until = elapsed_ms() + 1000;
        pump_until([&] { return elapsed_ms() >= until; }, 2000, "close");
        spl_guard s(IPL_SOFTNET);
        while (inpcb* inp = tcbtable.inpt_queue.first) {
            if (tcpcb* tp = intotcpcb(inp)) (void)tcp_close(tp);
            else in_pcbdetach(inp);
        }
    }
    std::thread host_program(const std::string& args, std::atomic<bool>* done) {
        return std::thread([args, done] {
            (void)peer::run(std::string("/usr/bin/python3 ") + MIRAST_TCP_PEER_HOST + " " + args);
            *done = true;
        });
    }

    // The host's script in `mode` for nbytes on port, our connection sending nbytes (and, for
    // "exchange", reading what comes back, checked byte by byte).
    run_result transfer(const char* mode, uint64_t nbytes, uint16_t port, int limit_s) {
        seen = {};
        const std::string out = std::string("/tmp/tcp_peer.") + std::to_string(getpid()) + ".out";
        unlink(out.c_str());
        std::atomic<bool> host_done{false};
        std::thread host_side = host_program(std::string(mode) + " " + std::to_string(port) + " " +
                                             std::to_string(nbytes) + " " + out, &host_done);
        socket* so = connect_host(port);
        run_result r;
        if (so != nullptr) {
            std::vector<uint8_t> data(nbytes);
            for (size_t i = 0; i < data.size(); ++i) data[i] = pattern_at(i);
            size_t sent = 0;
            bool shut = false;
            std::vector<uint8_t> got;
            const bool exchange = std::string(mode) == "exchange";
            pump_until([&] {
                if (send_some(so, data, &sent) && !shut) {
                    EXPECT_EQ(soshutdown(so, 1), 0);
                    shut = true;
                }
                if (!r.we_saw_eof) {
                    r.we_saw_eof = receive_some(so, &got);
                    if (got.size() > (4u << 20)) {
                        for (size_t i = 0; i < got.size(); ++i)
                            if (got[i] != pattern_at(r.we_got + i)) {
                                ADD_FAILURE() << "byte " << r.we_got + i << " differs";
                                break;
                            }
                        r.we_got += got.size();
                        got.clear();
                    }
                }
                return host_done && shut && (!exchange || r.we_saw_eof);
            }, limit_s * 1000L, mode);
            for (size_t i = 0; i < got.size(); ++i)
                if (got[i] != pattern_at(r.we_got + i)) {
                    ADD_FAILURE() << "byte " << r.we_got + i << " differs";
                    break;
                }
            r.we_got += got.size();
        }
        close_all({so});
        host_side.join();
        const bool eof = r.we_saw_eof;
        const uint64_t we_got = r.we_got;
        r = seen;
        r.we_saw_eof = eof;
        r.we_got = we_got;
        std::ifstream in(out);
        std::string first;
        if (std::getline(in, first)) {
            std::istringstream s(first);
            s >> r.host_got >> r.host_sha >> r.want_sha;
            std::stringstream rest;
            rest << in.rdbuf();
            r.ss = rest.str();
        }
        unlink(out.c_str());
        return r;
    }

    // ---- A small FTP client over our sockets.
    // The reply to what was last sent (continuation lines skipped): its code, 0 on failure.
    int ftp_reply(socket* ctl, std::string* text = nullptr) {
        int code = 0;
        pump_until([&] {
            std::vector<uint8_t> more;
            (void)receive_some(ctl, &more);
            ctl_buf.append(more.begin(), more.end());
            for (size_t nl; (nl = ctl_buf.find("\r\n")) != std::string::npos;) {
                const std::string line = ctl_buf.substr(0, nl);
                ctl_buf.erase(0, nl + 2);
                if (line.size() >= 4 && isdigit(line[0]) && line[3] == ' ') {
                    code = std::stoi(line.substr(0, 3));
                    if (text != nullptr) *text = line;
                    return true;
                }
            }
            return false;
        }, 20000, "FTP reply");
        return code;
    }
    int ftp_command(socket* ctl, const std::string& cmd, std::string* text = nullptr) {
        const std::string line = cmd + "\r\n";
        size_t off = 0;
        const std::vector<uint8_t> bytes(line.begin(), line.end());
        pump_until([&] { return send_some(ctl, bytes, &off); }, 5000, "FTP command");
        return ftp_reply(ctl, text);
    }
    // PASV and a data connection to the port it names.
    socket* ftp_passive(socket* ctl) {
        std::string text;
        EXPECT_EQ(ftp_command(ctl, "PASV", &text), 227);
        unsigned h[4], p[2];
        const size_t open_paren = text.find('(');
        if (open_paren == std::string::npos ||
            sscanf(text.c_str() + open_paren, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6) {
            ADD_FAILURE() << "PASV reply: " << text;
            return nullptr;
        }
        EXPECT_EQ(A(uint8_t(h[0]), uint8_t(h[1]), uint8_t(h[2]), uint8_t(h[3])), host) << text;
        return connect_host(static_cast<uint16_t>(p[0] << 8 | p[1]));
    }
    std::string ctl_buf;

    const clock_type::time_point t0 = clock_type::now();
    long ticks_done = 0;
    int delay_ms = 0;
    int buffer_size = 0;                   // SO_SNDBUF and SO_RCVBUF of our sockets; 0: defaults
    std::function<bool(const tcp_seen&)> drop_from_host;   // true: the host's frame is lost
    std::deque<std::pair<long, std::vector<uint8_t>>> to_us, to_host;
    std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
    run_result seen;
};

// Sizes: 64 MiB each way; a quarter of that under the sanitizers, which slow the hosted
// stack several times over. Under 2 % loss this TCP (Reno/NewReno without selective
// acknowledgements) keeps a congestion window of a few segments and often waits out its 1 s
// minimum retransmission timeout, about 200 KB/s: that case moves 8 MiB each way.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t big_transfer = 16u << 20;
#else
constexpr uint64_t big_transfer = 64u << 20;
#endif

struct transfer_case {
    const char* name;
    int loss_percent;
    int delay_ms;
    uint64_t bytes;
    uint16_t port;
};
constexpr transfer_case clean_case = {"clean", 0, 0, big_transfer, 5001};
constexpr transfer_case lossy_case = {"2 % loss", 2, 0, 8u << 20, 5002};
constexpr transfer_case delayed_case = {"20 ms each way", 0, 20, big_transfer, 5003};

class tcp_transfer_fixture : public tcp_peer_fixture {
protected:
    void check(const transfer_case& c) {
        if (c.loss_percent != 0) {
            const std::string p = std::to_string(c.loss_percent);
            ASSERT_EQ(peer::run("nft add table ip mlossy && "
                                "nft add chain ip mlossy in '{ type filter hook input priority 0; }' && "
                                "nft add chain ip mlossy out '{ type filter hook output priority 0; }' && "
                                "nft add rule ip mlossy in iifname mtap0 ip protocol tcp numgen random mod 100 \\< " + p + " drop && "
                                "nft add rule ip mlossy out oifname mtap0 ip protocol tcp numgen random mod 100 \\< " + p + " drop"),
                      0) << "nftables";
        }
        delay_ms = c.delay_ms;
        buffer_size = 200 * 1024;
        const uint64_t rexmt_before = tcpstat.tcps_sndrexmitpack;
        run_result r = transfer("exchange", c.bytes, c.port, 105);
        EXPECT_EQ(r.host_got, c.bytes) << c.name;
        EXPECT_FALSE(r.host_sha.empty()) << c.name;
        EXPECT_EQ(r.host_sha, r.want_sha) << c.name << ": what the host received";
        EXPECT_EQ(r.we_got, c.bytes) << c.name << ": what we received (checked byte by byte)";
        EXPECT_TRUE(r.we_saw_eof) << c.name;
        if (c.loss_percent != 0) {
            EXPECT_GT(tcpstat.tcps_sndrexmitpack, rexmt_before) << c.name << ": we repaired losses";
        }
        EXPECT_EQ(r.our_syn_mss, 1460) << c.name;
        EXPECT_EQ(r.host_syn_mss, 1460) << c.name;
        EXPECT_TRUE(r.host_synack_ts) << c.name << ": timestamps agreed";
        EXPECT_FALSE(r.data_without_ts) << c.name << ": every later segment carries them";
        // The host's view of the connection while it was open: 1448 is the 1460 we offered
        // less the 12 bytes of the timestamp option, and the window scales (ours is nonzero
        // for a 200 KB buffer). This host's ss does not print its "ts" flag even between two
        // of its own sockets, so the timestamps are proven from the wire above.
        EXPECT_NE(r.ss.find(" mss:1448 "), std::string::npos) << r.ss;
        EXPECT_EQ(r.ss.find("wscale:0,"), std::string::npos) << r.ss;
        EXPECT_NE(r.ss.find("wscale:"), std::string::npos) << r.ss;
    }
};

TEST_F(tcp_transfer_fixture, both_ways_clean) { check(clean_case); }
TEST_F(tcp_transfer_fixture, both_ways_with_two_percent_loss) { check(lossy_case); }
TEST_F(tcp_transfer_fixture, both_ways_with_twenty_ms_delay) { check(delayed_case); }

TEST_F(tcp_peer_fixture, a_stalled_reader_gets_window_probes) {
    const uint64_t probes_before = tcpstat.tcps_sndprobe;
    run_result r = transfer("stall", 1u << 20, 5101, 120);
    EXPECT_TRUE(r.host_zero_window) << "the host's window closed";
    EXPECT_GT(r.probes_after_zero, 0) << "one-byte probes on the wire";
    EXPECT_GT(tcpstat.tcps_sndprobe, probes_before);
    EXPECT_EQ(r.host_got, 1u << 20);
    EXPECT_EQ(r.host_sha, r.want_sha);
}
// The host's TCP ends a connection with a reset. At our rcv_nxt it ends ours at once; when
// the data before it was lost, the reset lies further on in our window and gets a challenge
// ACK, which the host (its connection gone) answers with a reset at the number we named.
TEST_F(tcp_peer_fixture, the_host_s_reset_ends_the_connection_with_or_without_a_challenge) {
    struct abort_case {
        const char* name;
        bool lose_data;
        uint16_t port;
    };
    const abort_case cases[] = {{"everything received", false, 5102}, {"the data lost", true, 5103}};
    for (const abort_case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t challenges_before = tcpstat.tcps_challengeack;
        if (c.lose_data) drop_from_host = [](const tcp_seen& t) { return t.data_len != 0; };
        const std::string out = std::string("/tmp/tcp_peer.") + std::to_string(getpid()) + ".abort";
        std::atomic<bool> host_done{false};
        std::thread host_side = host_program("abort " + std::to_string(c.port) + " 4000 " + out, &host_done);
        socket* so = connect_host(c.port);
        if (so != nullptr) {
            std::vector<uint8_t> got;
            int error = 0;                 // the reset, as the socket error or a receive's
            pump_until([&] {
                nettest::io_result rd = nettest::recv_bytes(so, 65536);
                got.insert(got.end(), rd.data.begin(), rd.data.end());
                if (rd.error != EWOULDBLOCK) error = rd.error;
                return error != 0 || so->so_pcb == nullptr;
            }, 20000, "the host's reset");
            EXPECT_EQ(error, ECONNRESET);
            EXPECT_EQ(so->so_pcb, nullptr) << "the connection is gone";
            EXPECT_EQ(got.size(), c.lose_data ? 0u : 4000u);
            EXPECT_EQ(tcpstat.tcps_challengeack - challenges_before, c.lose_data ? 1u : 0u);
        }
        pump_until([&] { return host_done.load(); }, 10000, "host exit");
        close_all({so});
        host_side.join();
        unlink(out.c_str());
        drop_from_host = nullptr;
    }
}

TEST_F(tcp_peer_fixture, pyftpdlib_serves_retr_and_stor_in_passive_mode) {
    char root[] = "/tmp/tcp_peer_ftp.XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    std::vector<uint8_t> file(4u << 20);
    for (size_t i = 0; i < file.size(); ++i) file[i] = pattern_at(i * 3 + 1);
    {
        std::ofstream f(std::string(root) + "/get.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    std::atomic<bool> host_done{false};
    std::thread server = host_program(std::string("ftp 2121 ") + root, &host_done);
    socket* ctl = connect_host(2121);
    socket *get = nullptr, *put = nullptr;
    std::vector<uint8_t> got;
    if (ctl != nullptr) {
        EXPECT_EQ(ftp_reply(ctl), 220);
        EXPECT_EQ(ftp_command(ctl, "USER anonymous"), 331);
        EXPECT_EQ(ftp_command(ctl, "PASS guest@"), 230);
        EXPECT_EQ(ftp_command(ctl, "TYPE I"), 200);

        get = ftp_passive(ctl);
        if (get != nullptr) {
            const int start = ftp_command(ctl, "RETR get.bin");
            EXPECT_TRUE(start == 125 || start == 150) << start;
            pump_until([&] { return receive_some(get, &got); }, 60000, "RETR data");
            EXPECT_EQ(ftp_reply(ctl), 226);
        }
        EXPECT_TRUE(got == file) << "RETR: " << got.size() << " bytes, not byte-identical";

        put = ftp_passive(ctl);
        if (put != nullptr) {
            const int start = ftp_command(ctl, "STOR put.bin");
            EXPECT_TRUE(start == 125 || start == 150) << start;
            size_t off = 0;
            pump_until([&] { return send_some(put, file, &off); }, 60000, "STOR data");
            EXPECT_EQ(soclose(put), 0);
            put = nullptr;
            EXPECT_EQ(ftp_reply(ctl), 226);
        }
        EXPECT_EQ(ftp_command(ctl, "QUIT"), 221);
    }
    {
        std::ofstream stop(std::string(root) + "/stop");
    }
    pump_until([&] { return host_done.load(); }, 10000, "server exit");
    close_all({ctl, get, put});
    server.join();
    std::ifstream f(std::string(root) + "/put.bin", std::ios::binary);
    const std::vector<uint8_t> stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(stored == file) << "STOR: " << stored.size() << " bytes, not byte-identical";
    (void)system((std::string("rm -rf ") + root).c_str());
}
}  // namespace
