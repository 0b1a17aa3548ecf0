// Frame throughput of the Ethernet drivers on the emulator's cards: full-sized frames sent
// back to back through the transmit ring, then echo requests to the emulator's gateway
// answered through the receive ring. Run with a card on the user-mode network:
// `python3 bench/run.py --nic e1000 bench_nic` (or i82557b, ...).
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "bench/bench.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "inet/in_cksum.h"
#include "net/if_ether.h"
#include "net/if_var.h"
#include "net/mbuf.h"
#include "tests/kernel/ktest.h"
#include "tests/kernel/ktest_nic.h"

namespace {

constexpr int FRAME = 1514;                // header and a full 1500-byte payload
constexpr int SEND_FRAMES = 4000;
constexpr int ECHOES = 1000;
constexpr int ECHO_WINDOW = 16;            // requests outstanding at a time

int echo_replies;
uint64_t echo_bytes;
uint8_t gateway_mac[6];
bool gateway_known;

// Counts the gateway's echo replies (IPv4, ICMP type 0), learns its address from its ARP
// answer, and frees every frame.
void count_replies(ifnet*, mbuf* m) {
    uint8_t h[42];
    if (m->m_pkthdr.len >= 42) {
        m_copydata(m, 0, 42, h);
        if (h[12] == 0x08 && h[13] == 0x00 && h[23] == 1 && h[34] == 0) {
            ++echo_replies;
            echo_bytes += static_cast<uint64_t>(m->m_pkthdr.len);
        } else if (h[12] == 0x08 && h[13] == 0x06 && h[21] == 2 && memcmp(h + 28, nic_gateway_ip, 4) == 0) {
            memcpy(gateway_mac, h + 22, 6);
            gateway_known = true;
        }
    }
    m_freem(m);
}

void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

// An IPv4 frame of FRAME bytes from us to the gateway: ICMP echo request `seq`, or (proto 0)
// a frame of an unassigned type that the far end drops.
void make_frame(uint8_t* f, const uint8_t* ours, bool echo, uint16_t seq) {
    memcpy(f, gateway_mac, 6);
    memcpy(f + 6, ours, 6);
    put16(f + 12, echo ? 0x0800 : 0x88b5);
    uint8_t* ip = f + 14;
    memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, FRAME - 14);
    ip[8] = 64;
    ip[9] = 1;                             // ICMP
    memcpy(ip + 12, nic_our_ip, 4);
    memcpy(ip + 16, nic_gateway_ip, 4);
    uint16_t c = in_cksum_buf(ip, 20);
    memcpy(ip + 10, &c, 2);
    uint8_t* icmp = ip + 20;
    int n = FRAME - 34;
    for (int i = 8; i < n; ++i) icmp[i] = static_cast<uint8_t>(i);
    icmp[0] = 8;                           // echo request
    icmp[1] = 0;
    icmp[2] = icmp[3] = 0;
    put16(icmp + 4, 0x4d52);
    put16(icmp + 6, seq);
    c = in_cksum_buf(icmp, static_cast<uint32_t>(n));
    memcpy(icmp + 2, &c, 2);
}

void report(const char* name, const char* what, uint64_t frames, uint64_t bytes, uint64_t cycles) {
    if (cpu_tsc_freq == 0 || cycles == 0) {
        printf("bench_nic: %s: %s: %llu frames in %llu cycles\n", name, what,
               static_cast<unsigned long long>(frames), static_cast<unsigned long long>(cycles));
        return;
    }
    uint64_t fps = frames * cpu_tsc_freq / cycles, kib = bytes * cpu_tsc_freq / cycles / 1024;
    printf("bench_nic: %s: %s: %llu frames/s, %llu KiB/s (%llu MiB/s)\n", name, what,
           static_cast<unsigned long long>(fps), static_cast<unsigned long long>(kib),
           static_cast<unsigned long long>(kib / 1024));
}

void bench_one(const char* name) {
    ifnet* ifp = nic_up(name, count_replies);
    if (ifp == nullptr) return;
    static uint8_t frame[FRAME];

    // The gateway learns our address and we its, once the emulated link is up; then the
    // first echo.
    gateway_known = false;
    echo_replies = 0;
    uint8_t arp[60];
    nic_arp_request(nic_address(ifp), arp);
    for (int i = 0; i < 3000 && echo_replies == 0; ++i) {
        if (i % 100 == 0 && !gateway_known) nic_send(ifp, arp, sizeof arp);
        if (i % 100 == 50 && gateway_known) {
            make_frame(frame, nic_address(ifp), true, 0);
            nic_send(ifp, frame, FRAME);
        }
        delay(1000);
    }
    if (echo_replies == 0) {
        printf("bench_nic: %s: the gateway does not answer\n", name);
        nic_down(ifp);
        return;
    }

    // Transmit: the send queue kept full until every frame went out.
    make_frame(frame, nic_address(ifp), false, 0);
    uint64_t t0 = bench_rdtsc();
    for (int sent = 0; sent < SEND_FRAMES;) {
        if (!IF_QFULL(&ifp->if_snd)) {
            nic_send(ifp, frame, FRAME);
            ++sent;
        } else {
            delay(10);
        }
    }
    for (int i = 0; i < 100000 && (ifp->if_snd.ifq_len != 0 || ifp->if_timer != 0); ++i) delay(10);
    report(name, "transmit", SEND_FRAMES, uint64_t(SEND_FRAMES) * FRAME, bench_rdtsc() - t0);

    // Round trips: a window of echo requests outstanding.
    echo_replies = 0;
    echo_bytes = 0;
    int requests = 0;
    t0 = bench_rdtsc();
    for (int i = 0; i < 2000000 && echo_replies < ECHOES; ++i) {
        while (requests < ECHOES && requests - echo_replies < ECHO_WINDOW) {
            make_frame(frame, nic_address(ifp), true, static_cast<uint16_t>(requests));
            nic_send(ifp, frame, FRAME);
            ++requests;
        }
        delay(10);
    }
    uint64_t cycles = bench_rdtsc() - t0;
    report(name, "echo replies received", static_cast<uint64_t>(echo_replies), echo_bytes, cycles);
    nic_down(ifp);
}

}  // namespace

KTEST(bench_nic) {
    ktest_clock_start();
    // The first interface brought up fills the mbuf and cluster pools for good.
    for (const char* name : {"wm0", "fxp0"}) {
        if (ifnet* ifp = nic_up(name, count_replies)) {
            nic_down(ifp);
            break;
        }
    }
    ktest_counters_restart();
    bench_one("wm0");
    bench_one("fxp0");
}
