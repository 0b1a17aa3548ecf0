// Self-test of TCP on the real machine: two sockets of the kernel connected over the
// loopback interface (127.0.0.1), 8 MiB moved with the soft network interrupt doing the
// input side, the MD5 digests of both ends compared; the connection then reset and
// everything freed. The pair routines also serve the TCP benchmark.
#include "tests/kernel/ktest_tcp.h"

#include "core/callout.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/lib/md5.h"
#include "core/proc.h"
#include "core/uio.h"
#include "inet/in_var.h"
#include "inet/tcp_var.h"
#include "net/if_loop.h"
#include "net/socketvar.h"
#include "tests/kernel/ktest.h"

namespace {
constexpr uint32_t LOOP_ADDR = 0x0100007f;   // 127.0.0.1, network order

// The i * 7 term repeats every 256 bytes, so alone it would hide data lost or repeated in
// multiples of 256. The shifted term adds one for each 8192 bytes: byte_at(0) and byte_at(256) are
// both 0, but byte_at(8192) is 1.
uint8_t byte_at(uint32_t i) { return static_cast<uint8_t>(i * 7 + (i >> 13)); }

sockaddr_in loop_sin(uint16_t port) {
    sockaddr_in s{};
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = LOOP_ADDR;
    return s;
}

// The caller owns the result and frees it; ktest_tcp_open uses one for both the bind and the
// connect.
mbuf* name_mbuf(uint16_t port) {
    mbuf* m = m_get(M_WAIT, MT_SONAME);
    sockaddr_in s = loop_sin(port);
    memcpy(mtod(m), &s, sizeof s);
    m->m_len = sizeof s;
    return m;
}

// Waits about one clock tick (timers such as the delayed ACK run meanwhile).
void wait_tick() {
    // Without volatile the compiler could read the counter once and spin forever. The clock
    // interrupt must be able to run here, so don't call this with it masked.
    const volatile uint64_t* ticks = &hardclock_ticks;   // the clock interrupt moves it
    const uint64_t t = *ticks;
    while (*ticks == t) {
    }
}

// Shared by both directions: each receive in ktest_tcp_move overwrites what the last send left
// here.
alignas(4) uint8_t ktest_tcp_buf[16384];
}  // namespace

// Clearing the pair first lets ktest_tcp_close run after a failed open, since it skips null
// sockets.
bool ktest_tcp_open(ktest_tcp_pair* p, uint16_t port) {
    *p = {};
    in_aliasreq r{};
    strlcpy(r.ifra_name, "lo0", sizeof r.ifra_name);
    r.ifra_addr = loop_sin(0);
    r.ifra_mask.sin_len = sizeof r.ifra_mask;
    r.ifra_mask.sin_family = AF_INET;
    r.ifra_mask.sin_addr.s_addr = 0x000000ff;   // 255.0.0.0
    KTEST_CHECK(in_control(nullptr, SIOCAIFADDR, &r, &loif[0], curproc) == 0);
    KTEST_CHECK(socreate(AF_INET, &p->listener, SOCK_STREAM, 0) == 0);
    KTEST_CHECK(socreate(AF_INET, &p->client, SOCK_STREAM, 0) == 0);
    if (p->listener == nullptr || p->client == nullptr) return false;
    mbuf* nam = name_mbuf(port);
    KTEST_CHECK(sobind(p->listener, nam) == 0);
    KTEST_CHECK(solisten(p->listener, 5) == 0);
    // One thread plays both ends, so neither socket may sleep waiting for the other.
    p->client->so_state |= SS_NBIO;
    KTEST_CHECK(soconnect(p->client, nam) == 0);
    m_freem(nam);
    for (int i = 0; i < 200 && p->listener->so_q.sq_first == nullptr; ++i) wait_tick();
    // Raised only after the wait above, because the handshake finishes in the soft network
    // interrupt that this level holds off.
    spl_guard g(IPL_SOFTNET);
    socket* s = p->listener->so_q.sq_first;
    KTEST_CHECK(s != nullptr);
    if (s == nullptr) return false;
    (void)soqremque(s, 1);
    mbuf* peer = m_get(M_WAIT, MT_SONAME);
    KTEST_CHECK(soaccept(s, peer) == 0);
    m_freem(peer);
    s->so_state |= SS_NBIO;
    p->server = s;
    KTEST_CHECK(p->client->so_state & SS_ISCONNECTED);
    return (p->client->so_state & SS_ISCONNECTED) != 0;
}

// Returns the bytes received, which is below total if the transfer stalls. When digests is not
// null it needs 32 bytes: the sent digest, then the received one.
uint32_t ktest_tcp_move(ktest_tcp_pair* p, uint32_t total, uint8_t* digests) {
    uint32_t sent = 0, got = 0;
    md5_context md_sent, md_got;
    MD5Init(&md_sent);
    MD5Init(&md_got);
    if (digests == nullptr)
        for (uint32_t i = 0; i < sizeof ktest_tcp_buf; ++i) ktest_tcp_buf[i] = byte_at(i);
    // Counts consecutive rounds without progress, each about a tick long; any byte moved resets
    // it.
    for (int idle = 0; got < total && idle < 2000;) {
        bool moved = false;
        if (sent < total) {
            const uint32_t n = total - sent < sizeof ktest_tcp_buf ? total - sent : sizeof ktest_tcp_buf;
            if (digests != nullptr)
                for (uint32_t i = 0; i < n; ++i) ktest_tcp_buf[i] = byte_at(sent + i);
            iovec iov{ktest_tcp_buf, n};
            uio u{&iov, 1, 0, n, UIO_SYSSPACE, UIO_WRITE, curproc};
            (void)sosend(p->client, nullptr, &u, nullptr, nullptr, 0);
            // A send may be partial. With n 16384 and 4096 left over, done is 12288, and the next
            // round rebuilds the pattern from that offset.
            const uint32_t done = n - u.uio_resid;
            // Must come before the receive below, which reuses the buffer.
            if (digests != nullptr) MD5Update(&md_sent, ktest_tcp_buf, done);
            sent += done;
            moved |= done != 0;
        }
        iovec iov{ktest_tcp_buf, sizeof ktest_tcp_buf};
        uio u{&iov, 1, 0, sizeof ktest_tcp_buf, UIO_SYSSPACE, UIO_READ, curproc};
        int flags = 0;
        (void)soreceive(p->server, nullptr, &u, nullptr, nullptr, &flags);
        const uint32_t n = sizeof ktest_tcp_buf - u.uio_resid;
        if (digests != nullptr) MD5Update(&md_got, ktest_tcp_buf, n);
        got += n;
        moved |= n != 0;
        if (moved) {
            idle = 0;
        } else {
            ++idle;
            wait_tick();
        }
    }
    if (digests != nullptr) {
        MD5Final(digests, &md_sent);
        MD5Final(digests + 16, &md_got);
    }
    return got;
}

void ktest_tcp_close(ktest_tcp_pair* p) {
    if (p->client != nullptr) {
        // Lingering for zero time makes the close reset the connection, so no control block stays
        // behind in TIME_WAIT to fail the empty-table check below.
        p->client->so_options |= SO_LINGER;
        p->client->so_linger = 0;
        KTEST_CHECK(soclose(p->client) == 0);
    }
    // Gives the reset time to reach the server's end through the soft interrupt.
    for (int i = 0; i < 5; ++i) wait_tick();
    if (p->server != nullptr) (void)soclose(p->server);
    if (p->listener != nullptr) (void)soclose(p->listener);
    for (int i = 0; i < 5; ++i) wait_tick();
    KTEST_CHECK(tcbtable.inpt_queue.first == nullptr);
    spl_guard g(IPL_SOFTNET);
    in_purgeif(&loif[0]);
}

KTEST(tcp_loopback) {
    ktest_clock_start();
    constexpr uint32_t total = 8u << 20;
    ktest_tcp_pair p;
    if (ktest_tcp_open(&p, 5001)) {
        uint8_t d[32];
        const uint32_t got = ktest_tcp_move(&p, total, d);
        const bool equal = memcmp(d, d + 16, 16) == 0;
        printf("tcp_loopback: %u bytes sent, %u received, MD5 %s\n", total, got, equal ? "equal" : "different");
        KTEST_CHECK(got == total);
        KTEST_CHECK(equal);
    }
    // Runs after a failed open too, to free whatever sockets were created.
    ktest_tcp_close(&p);
}
