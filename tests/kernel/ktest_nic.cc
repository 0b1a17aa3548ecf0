// Self-tests of the Ethernet drivers on the emulator's cards: the interface is brought up,
// an ARP request for the emulator's gateway (10.0.2.2) goes out through the transmit ring,
// and the answer comes back through the receive ring and the interrupt. Also the helpers of
// ktest_nic.h.
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_var.h"
#include "net/mbuf.h"
#include "tests/kernel/ktest.h"
#include "tests/kernel/ktest_nic.h"

namespace {

mbuf* nic_replies[8];
int nic_nreplies;
int nic_frames;
void (*nic_saved_input)(ifnet*, mbuf*);

void nic_record(ifnet*, mbuf* m) {
    ++nic_frames;
    uint8_t h[42];
    // An ARP answer from the gateway: type 0x0806, operation 2, sender 10.0.2.2.
    if (m->m_pkthdr.len >= 42) {
        m_copydata(m, 0, 42, h);
        if (h[12] == 0x08 && h[13] == 0x06 && h[21] == 2 && memcmp(h + 28, nic_gateway_ip, 4) == 0 &&
            nic_nreplies < 8) {
            nic_replies[nic_nreplies++] = m;
            return;
        }
    }
    m_freem(m);
}

}  // namespace

void nic_arp_request(const uint8_t* ours, uint8_t* p) {
    memset(p, 0, 60);
    memset(p, 0xff, 6);                    // broadcast
    memcpy(p + 6, ours, 6);
    p[12] = 0x08, p[13] = 0x06;
    p[14] = 0x00, p[15] = 0x01;            // Ethernet
    p[16] = 0x08, p[17] = 0x00;            // IPv4
    p[18] = 6, p[19] = 4;
    p[20] = 0x00, p[21] = 0x01;            // request
    memcpy(p + 22, ours, 6);
    memcpy(p + 28, nic_our_ip, 4);
    memcpy(p + 38, nic_gateway_ip, 4);
}

namespace {

void nic_arp_exchange(const char* name) {
    ktest_clock_start();
    nic_nreplies = 0;
    nic_frames = 0;
    ifnet* ifp = nic_up(name, nic_record);
    KTEST_CHECK(ifp != nullptr);
    if (ifp == nullptr) return;
    uint64_t opackets = ifp->if_data.ifi_opackets;
    const uint8_t* station = nic_address(ifp);

    // The request, again every 100 ms until the answer is in (the first may go out before
    // the emulated link is up), for two seconds at most.
    uint8_t req[60];
    nic_arp_request(station, req);
    for (int i = 0; i < 2000 && nic_nreplies == 0; ++i) {
        if (i % 100 == 0) nic_send(ifp, req, sizeof req);
        delay(1000);
    }
    printf("%s: %d frames in, %d answers from the gateway, %d sent\n", name, nic_frames, nic_nreplies,
           static_cast<int>(ifp->if_data.ifi_opackets - opackets));
    KTEST_CHECK(nic_nreplies >= 1);
    if (nic_nreplies >= 1) {
        uint8_t h[42];
        m_copydata(nic_replies[0], 0, 42, h);
        KTEST_CHECK(memcmp(h, station, 6) == 0);          // to us
        KTEST_CHECK(memcmp(h + 32, station, 6) == 0);     // the target hardware address
        KTEST_CHECK(memcmp(h + 38, nic_our_ip, 4) == 0);
    }
    for (int i = 0; i < nic_nreplies; ++i) m_freem(nic_replies[i]);
    nic_down(ifp);
}

// The first exchange fills the mbuf and cluster pools for good; the second is the one
// measured: it must give back everything it took.
void nic_arp_twice(const char* name) {
    nic_arp_exchange(name);
    ktest_counters_restart();
    nic_arp_exchange(name);
}

}  // namespace

ifnet* nic_up(const char* name, void (*input)(ifnet*, mbuf*)) {
    ifnet* ifp = ifunit(name);
    if (ifp == nullptr) return nullptr;
    if (ifp->if_sadl == nullptr) {
        // Without the Ethernet layer nothing gave the interface its link-level address: the
        // emulator's default one.
        static const uint8_t station[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
        ktest_counters_keep_begin();
        ifp->if_data.ifi_addrlen = ETHER_ADDR_LEN;
        ifp->if_data.ifi_type = IFT_ETHER;
        if_alloc_sadl(ifp);
        memcpy(LLADDR(ifp->if_sadl), station, ETHER_ADDR_LEN);
        ktest_counters_keep_end();
    }
    nic_saved_input = ifp->if_input;
    ifp->if_input = input;
    spl_guard s(IPL_NET);
    if_flags_set(ifp, IFF_UP);
    // Drivers without an init hook are brought up through their ioctl, as ifconfig would.
    if ((ifp->if_init != nullptr ? ifp->if_init(ifp) : ifp->if_ioctl(ifp, SIOCSIFFLAGS, nullptr)) != 0) {
        s.restore();
        nic_down(ifp);
        return nullptr;
    }
    return ifp;
}

void nic_down(ifnet* ifp) {
    spl_guard s(IPL_NET);
    if_flags_clear(ifp, IFF_UP);
    if (ifp->if_stop != nullptr) ifp->if_stop(ifp, 1);
    else (void)ifp->if_ioctl(ifp, SIOCSIFFLAGS, nullptr);
    ifp->if_input = nic_saved_input;
    if_qflush(&ifp->if_snd);
}

const uint8_t* nic_address(ifnet* ifp) { return reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl)); }

void nic_send(ifnet* ifp, const uint8_t* frame, int len) {
    mbuf* m = m_gethdr(M_WAIT, MT_DATA);
    if (len > MHLEN) MCLGET(m, M_WAIT);
    memcpy(mtod(m), frame, static_cast<size_t>(len));
    m->m_len = m->m_pkthdr.len = len;
    spl_guard s(IPL_NET);
    if (IF_QFULL(&ifp->if_snd)) {
        m_freem(m);
        return;
    }
    IF_ENQUEUE(&ifp->if_snd, m);
    ifp->if_start(ifp);
}

KTEST(nic_wm_arp) { nic_arp_twice("wm0"); }
KTEST(nic_fxp_arp) { nic_arp_twice("fxp0"); }
KTEST(nic_rtk_arp) { nic_arp_twice("rtk0"); }
KTEST(nic_pcn_arp) { nic_arp_twice("pcn0"); }
KTEST(nic_tlp_arp) { nic_arp_twice("tlp0"); }
KTEST(nic_ne0_arp) { nic_arp_twice("ne0"); }
KTEST(nic_ne1_arp) { nic_arp_twice("ne1"); }
KTEST(nic_ne2_arp) { nic_arp_twice("ne2"); }
KTEST(nic_le_arp) { nic_arp_twice("le0"); }
