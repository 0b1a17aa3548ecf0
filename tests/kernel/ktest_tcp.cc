// Self-test of TCP on the real machine: two sockets of the kernel connected over the
// loopback interface (127.0.0.1), 8 MiB moved with the soft network interrupt doing the
// input side, the MD5 digests of both ends compared; the connection then reset and everything freed.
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
constexpr uint32_t TOTAL = 8u << 20;
constexpr uint32_t LOOP_ADDR = 0x0100007f;   // 127.0.0.1, network order

uint8_t byte_at(uint32_t i) { return static_cast<uint8_t>(i * 7 + (i >> 13)); }

sockaddr_in loop_sin(uint16_t port) {
    sockaddr_in s{};
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = LOOP_ADDR;
    return s;
}

mbuf* name_mbuf(uint16_t port) {
    mbuf* m = m_get(M_WAIT, MT_SONAME);
    sockaddr_in s = loop_sin(port);
    memcpy(mtod(m), &s, sizeof s);
    m->m_len = sizeof s;
    return m;
}

// Waits about one clock tick (timers such as the delayed ACK run meanwhile).
void wait_tick() {
    const volatile uint64_t* ticks = &hardclock_ticks;   // the clock interrupt moves it
    const uint64_t t = *ticks;
    while (*ticks == t) {
    }
}

alignas(4) uint8_t ktest_tcp_buf[16384];
}  // namespace

KTEST(tcp_loopback) {
    ktest_clock_start();
    in_aliasreq r{};
    strlcpy(r.ifra_name, "lo0", sizeof r.ifra_name);
    r.ifra_addr = loop_sin(0);
    r.ifra_mask.sin_len = sizeof r.ifra_mask;
    r.ifra_mask.sin_family = AF_INET;
    r.ifra_mask.sin_addr.s_addr = 0x000000ff;   // 255.0.0.0
    KTEST_CHECK(in_control(nullptr, SIOCAIFADDR, &r, &loif[0], curproc) == 0);

    socket *l = nullptr, *c = nullptr, *s = nullptr;
    KTEST_CHECK(socreate(AF_INET, &l, SOCK_STREAM, 0) == 0);
    KTEST_CHECK(socreate(AF_INET, &c, SOCK_STREAM, 0) == 0);
    if (l == nullptr || c == nullptr) return;
    mbuf* nam = name_mbuf(5001);
    KTEST_CHECK(sobind(l, nam) == 0);
    KTEST_CHECK(solisten(l, 5) == 0);
    c->so_state |= SS_NBIO;
    KTEST_CHECK(soconnect(c, nam) == 0);
    m_freem(nam);
    for (int i = 0; i < 200 && l->so_q.sq_first == nullptr; ++i) wait_tick();
    {
        spl_guard g(IPL_SOFTNET);
        s = l->so_q.sq_first;
        if (s != nullptr) {
            (void)soqremque(s, 1);
            mbuf* peer = m_get(M_WAIT, MT_SONAME);
            KTEST_CHECK(soaccept(s, peer) == 0);
            m_freem(peer);
            s->so_state |= SS_NBIO;
        }
    }
    KTEST_CHECK(s != nullptr);
    KTEST_CHECK(c->so_state & SS_ISCONNECTED);
    if (s != nullptr && (c->so_state & SS_ISCONNECTED)) {
        uint32_t sent = 0, got = 0;
        md5_context md_sent, md_got;
        MD5Init(&md_sent);
        MD5Init(&md_got);
        int idle = 0;
        while (got < TOTAL && idle < 2000) {
            bool moved = false;
            if (sent < TOTAL) {
                uint32_t n = TOTAL - sent < sizeof ktest_tcp_buf ? TOTAL - sent : sizeof ktest_tcp_buf;
                for (uint32_t i = 0; i < n; ++i) ktest_tcp_buf[i] = byte_at(sent + i);
                iovec iov{ktest_tcp_buf, n};
                uio u{&iov, 1, 0, n, UIO_SYSSPACE, UIO_WRITE, curproc};
                (void)sosend(c, nullptr, &u, nullptr, nullptr, 0);
                const uint32_t done = n - u.uio_resid;
                MD5Update(&md_sent, ktest_tcp_buf, done);
                sent += done;
                moved |= done != 0;
            }
            iovec iov{ktest_tcp_buf, sizeof ktest_tcp_buf};
            uio u{&iov, 1, 0, sizeof ktest_tcp_buf, UIO_SYSSPACE, UIO_READ, curproc};
            int flags = 0;
            (void)soreceive(s, nullptr, &u, nullptr, nullptr, &flags);
            const uint32_t n = sizeof ktest_tcp_buf - u.uio_resid;
            MD5Update(&md_got, ktest_tcp_buf, n);
            got += n;
            moved |= n != 0;
            if (moved) {
                idle = 0;
            } else {
                ++idle;
                wait_tick();
            }
        }
        uint8_t d_sent[16], d_got[16];
        MD5Final(d_sent, &md_sent);
        MD5Final(d_got, &md_got);
        printf("tcp_loopback: %u bytes sent, %u received, MD5 %s\n", sent, got,
               memcmp(d_sent, d_got, 16) == 0 ? "equal" : "different");
        KTEST_CHECK(got == TOTAL);
        KTEST_CHECK(memcmp(d_sent, d_got, 16) == 0);
    }
    // A reset ends both sides at once, so that nothing waits in TIME_WAIT.
    c->so_options |= SO_LINGER;
    c->so_linger = 0;
    KTEST_CHECK(soclose(c) == 0);
    for (int i = 0; i < 5; ++i) wait_tick();
    if (s != nullptr) (void)soclose(s);
    (void)soclose(l);
    for (int i = 0; i < 5; ++i) wait_tick();
    KTEST_CHECK(tcbtable.inpt_queue.first == nullptr);
    spl_guard g(IPL_SOFTNET);
    in_purgeif(&loif[0]);
}
