// Hosted TCP throughput: two sockets of one host connected through the whole stack over the
// fake wire of the TCP tests (TCP output, IP output, the driver, IP input, TCP input with
// header prediction), bulk data each way. Prints MiB/s and segments per second; it is a
// benchmark, not a test, and fails on nothing but lost or corrupted data.
//
// Run: build/tests/host/tcp_bench
#include <chrono>

#include "tests/host/inet/tcp_fixture.h"

#include "net/socketvar.h"

using namespace tcptest;

namespace {
class tcp_bench : public tcp_fixture {
protected:
    void measure(const char* what, socket* from, socket* to, size_t total) {
        std::vector<uint8_t> chunk = nettest::pattern(16384, 3);
        const uint64_t segs0 = tcpstat.tcps_sndtotal;
        size_t sent = 0, got = 0;
        uint32_t sum_sent = 0, sum_got = 0;
        const auto t0 = std::chrono::steady_clock::now();
        while (got < total) {
            if (sent < total) {
                auto r = nettest::send_bytes(from, chunk);
                for (size_t i = 0; i < r.count; ++i) sum_sent = sum_sent * 31 + chunk[i];
                sent += r.count;
            }
            pump();
            auto r = nettest::recv_bytes(to, 65536);
            for (uint8_t b : r.data) sum_got = sum_got * 31 + b;
            got += r.count;
            if (r.count == 0) run(10);     // waiting on a timer (a delayed ACK)
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const uint64_t segs = tcpstat.tcps_sndtotal - segs0;
        EXPECT_EQ(sum_got, sum_sent) << "data corrupted";
        fprintf(stdout, "tcp_bench: %s: %.1f MiB/s, %.0f segments/s (%llu segments, %.2f s)\n", what,
                    double(total) / s / (1024 * 1024), double(segs) / s,
                    static_cast<unsigned long long>(segs), s);
    }
};

TEST_F(tcp_bench, bulk_transfer_both_ways) {
    tcp_sendspace = tcp_recvspace = 65536;
    socket *c, *s;
    connected_pair(&c, &s);
    measure("client to server", c, s, 32u << 20);
    measure("server to client", s, c, 32u << 20);
}
}  // namespace
