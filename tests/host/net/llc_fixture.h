// A fake FDDI or token-ring driver: its start hook collects what the framing layer queues,
// frames a test injects reach the layer's input at IPL_NET, and the IP and ARP queues are
// read back. The interface is up and running.
#pragma once

#include "tests/host/inet/inet_fixture.h"

#include "net/bpf.h"
#include "net/if_llc.h"

namespace llctest {
using mac = std::array<uint8_t, 6>;
constexpr mac our_mac = {0x02, 0, 0, 0, 0, 0x01}, peer_mac = {0x02, 0, 0, 0, 0, 0x02};
constexpr mac broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct fake_llc {
    ifnet ifp{};
    std::vector<std::vector<uint8_t>> frames;
};
inline void fake_llc_start(ifnet* ifp) {
    auto* f = static_cast<fake_llc*>(ifp->if_softc);
    for (mbuf* m; (m = IF_DEQUEUE(&ifp->if_snd)) != nullptr;) {
        f->frames.push_back(nettest::chain_bytes(m));
        m_freem(m);
    }
}
// One packet-header mbuf (a cluster when needed) holding the bytes.
inline mbuf* chain_of(const std::vector<uint8_t>& b) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (b.size() > static_cast<size_t>(MHLEN)) MCLGET(m, M_DONTWAIT);
    memcpy(mtod(m), b.data(), b.size());
    m->m_len = m->m_pkthdr.len = static_cast<int>(b.size());
    m->m_pkthdr.rcvif = nullptr;
    return m;
}
// The 8-byte SNAP header of a type (host order).
inline std::vector<uint8_t> snap(uint16_t type, uint8_t dsap = 0xaa, uint8_t control = 0x03) {
    return {dsap, 0xaa, control, 0, 0, 0, uint8_t(type >> 8), uint8_t(type)};
}
inline std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}  // namespace llctest

// One interface attached by `attach` (fddi_ifattach or token_ifattach).
class llc_fixture : public inet_fixture {
protected:
    void make(void (*attach)(ifnet*, const uint8_t*), uint16_t flags = 0) {
        ifnet* ifp = &f.ifp;
        ifp->if_softc = &f;
        strlcpy(ifp->if_xname, "lan0", sizeof ifp->if_xname);
        ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_MULTICAST | IFF_UP | IFF_RUNNING | flags);
        ifp->if_start = llctest::fake_llc_start;
        ifp->if_snd.ifq_maxlen = ifqmaxlen;
        if_attach(ifp);
        attach(ifp, llctest::our_mac.data());
    }
    void TearDown() override {
        for (mbuf* m; (m = IF_DEQUEUE(&ipintrq)) != nullptr;) m_freem(m);
        for (mbuf* m; (m = IF_DEQUEUE(&arpintrq)) != nullptr;) m_freem(m);
        if_qflush(&f.ifp.if_snd);
        bpfdetach(&f.ifp);
        if_free_sadl(&f.ifp);
        inet_fixture::TearDown();
    }
    // Hands the bytes to the interface's input at IPL_NET; the flags of what was queued for
    // IP (0 and nothing taken when nothing was).
    struct queued {
        bool ip = false, arp = false;
        uint16_t flags = 0;
        std::vector<uint8_t> bytes;
    };
    queued input(const std::vector<uint8_t>& frame) {
        spl_guard soft(IPL_SOFTNET);       // the queues are looked at, not run
        mbuf* m = llctest::chain_of(frame);
        m->m_pkthdr.rcvif = &f.ifp;
        {
            spl_guard s(IPL_NET);
            f.ifp.if_input(&f.ifp, m);
        }
        queued q;
        spl_guard s(IPL_NET);
        for (ifqueue* iq : {&ipintrq, &arpintrq}) {
            if (mbuf* got = IF_DEQUEUE(iq); got != nullptr) {
                (iq == &ipintrq ? q.ip : q.arp) = true;
                q.flags = got->m_flags;
                q.bytes = nettest::chain_bytes(got);
                m_freem(got);
            }
        }
        return q;
    }
    // fddi_output / token_output of these bytes to a destination of the family.
    int output(uint8_t family, const std::vector<uint8_t>& payload, uint16_t mflags = 0,
               const std::vector<uint8_t>& sa_data = {}, uint32_t in_dst = 0) {
        mbuf* m = llctest::chain_of(payload);
        m->m_flags |= mflags;
        sockaddr_storage128 ss{};
        auto* sa = reinterpret_cast<sockaddr*>(&ss);
        if (family == AF_INET) {
            sockaddr_in sin = inettest::sa_in(in_dst);
            memcpy(&ss, &sin, sizeof sin);
        } else {
            sa->sa_len = 16;
            sa->sa_family = family;
            memcpy(sa->sa_data, sa_data.data(), sa_data.size());
        }
        spl_guard s(IPL_SOFTNET);
        return f.ifp.if_output(&f.ifp, m, sa, nullptr);
    }
    llctest::fake_llc f;
};
