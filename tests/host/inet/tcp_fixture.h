// A hosted world for the TCP tests: one Ethernet-like interface ex0 (10.0.0.1/24) whose
// driver keeps every packet it is handed, a fake wire that feeds those packets back into IP
// input (so two sockets of this host talk to each other through the whole stack: TCP output,
// IP output, the driver, IP input, TCP input), a scripted peer at 10.0.0.2 whose segments a
// test builds and injects, and the callout clock run tick by tick with the wire pumped
// between ticks.
//
// Each test starts with the TCP tunables at their defaults and zeroed statistics; at the end
// every socket and control block is gone (TIME_WAIT and SYN-cache entries included) and the
// leak check of the network world runs.
#pragma once

#include <functional>

#include "tests/host/inet/inet_fixture.h"

#include "inet/tcp_var.h"
#include "netinet/tcp.h"

namespace tcptest {
constexpr uint32_t HOST = inettest::A(10, 0, 0, 1);
constexpr uint32_t PEER = inettest::A(10, 0, 0, 2);

// A segment as seen on the wire (everything in host order except the addresses).
struct seg {
    uint32_t src = PEER, dst = HOST;
    uint16_t sport = 5000, dport = 80;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t win = 65535, urp = 0;
    std::vector<uint8_t> opts;             // padded to words by the builder
    std::vector<uint8_t> data;
    std::vector<uint8_t> ip_opts;          // IP options, a multiple of 4 bytes
    int off_words = -1;                    // data-offset field; -1: from the options
    bool bad_sum = false;
    bool sum_ok = true;                    // parsed: the checksum verified
};
// The wire bytes of a segment (IP header + TCP header + options + data).
std::vector<uint8_t> build(const seg& s);
// Parses a packet the driver was handed; false when it is not TCP.
bool parse(const std::vector<uint8_t>& bytes, seg* out);
// Option builders.
std::vector<uint8_t> opt_mss(uint16_t mss);
std::vector<uint8_t> opt_wscale(uint8_t shift);   // NOP + window scale
std::vector<uint8_t> opt_ts(uint32_t val, uint32_t ecr);   // NOP NOP timestamp
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts);
// The value of an option kind in a parsed segment; empty when absent.
std::vector<uint8_t> find_opt(const seg& s, uint8_t kind);
}  // namespace tcptest

class tcp_fixture : public one_if_fixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // ---- The wire.
    // Packets the driver was handed and not yet taken, parsed.
    std::vector<tcptest::seg> take();
    // Delivers packets: every packet sent goes back into IP input, until none is left (or
    // `limit` rounds). A filter may drop (false) or edit a packet first.
    using filter_fn = std::function<bool(tcptest::seg&)>;
    void pump(int limit = 1000);
    filter_fn filter;                      // applied by pump; null passes all
    std::function<void()> on_tick;         // called by run after every tick, before the pump
    std::vector<tcptest::seg> wire_log;    // every packet pump delivered or dropped, in order
    // Injects a segment from the scripted peer (or anyone).
    void inject(const tcptest::seg& s);
    void inject_bytes(const std::vector<uint8_t>& bytes);
    // The same with the chain's first mbuf holding only first_len bytes (a header split
    // across mbufs, as a driver may hand it over).
    void inject_split(const tcptest::seg& s, int first_len);
    // The same with these receive checksum flags and datum, as a verifying driver sets them.
    void inject_csum(const tcptest::seg& s, uint32_t csum_flags, uint32_t csum_data);
    // Runs the clock for ms milliseconds, one tick at a time, pumping the wire when `wire`.
    void run(int ms, bool wire = true);

    // ---- Sockets (non-blocking; closed at the end of the test).
    socket* tcp_socket();
    int bind(socket* so, uint32_t addr, uint16_t port);
    int listen(socket* so, uint32_t addr, uint16_t port, int backlog = 5);
    int connect(socket* so, uint32_t addr, uint16_t port);
    socket* accept(socket* listener);      // null when nothing is complete
    int close(socket* so);
    // A connected pair through the wire: the client (port 1025) and the accepted server
    // socket (port 80), established on both sides.
    void connected_pair(socket** client, socket** server);
    // A connection of ours (port 1025) to the scripted peer (10.0.0.2:5000), its SYN
    // answered with a SYN-ACK carrying peer_opts; peer_iss is the peer's sequence number.
    socket* connect_to_peer(uint32_t peer_iss, const std::vector<uint8_t>& peer_opts,
                            tcptest::seg* syn_out = nullptr, uint16_t peer_win = 65535);
    static tcpcb* tp_of(socket* so) { return sototcpcb(so); }
    // Closes every socket and frees every control block left (for tests that loop).
    void forget_connections();

    std::vector<socket*> sockets;
    int ticks_run = 0;
};
