// The loopback interface: attach, refusals by route flags, families it cannot carry, the IP
// input queue with its limit, and its ioctls.
#include "tests/host/net/if_fixture.h"

#include "arch/i386/softintr.h"
#include "net/if_loop.h"

using namespace nettest;

namespace {
// Gives each test a freshly attached lo0 and an empty IP input queue that holds at most ifqmaxlen
// packets.
class loop_fixture : public if_fixture {
protected:
    void SetUp() override {
        if_fixture::SetUp();
        loopattach(1);
        // The fields are head, tail, length, limit and drops. The limit must be set, because the
        // overflow test fills the queue to exactly ifqmaxlen.
        ipintrq = ifqueue{nullptr, nullptr, 0, ifqmaxlen, 0};
        netisr = 0;
    }
    void TearDown() override {
        // Packets still queued belong to the queue, so they are freed before the base fixture is
        // torn down.
        for (mbuf* m; (m = IF_DEQUEUE(&ipintrq)) != nullptr;) m_freem(m);
        if_fixture::TearDown();
    }
    ifnet* lo = &loif[0];
};

TEST_F(loop_fixture, attaches_as_lo0_with_its_link_address) {
    EXPECT_EQ(ifunit("lo0"), lo);
    EXPECT_EQ(lo->if_index, 1);
    EXPECT_EQ(if_flags_of(lo), IFF_LOOPBACK | IFF_MULTICAST);
    EXPECT_EQ(lo->if_data.ifi_mtu, LOMTU);
    EXPECT_EQ(lo->if_data.ifi_type, IFT_LOOP);
    ASSERT_NE(lo->if_sadl, nullptr);
    EXPECT_EQ(lo->if_sadl->sdl_len, 20);
}

TEST_F(loop_fixture, route_flags_refuse_or_swallow_the_packet) {
    struct reject_case { const char* name; int32_t flags; int want; };
    // The last case sets both refusal flags: blackhole wins over reject, and the sender sees
    // success.
    constexpr reject_case cases[] = {
        {"reject host route", RTF_REJECT | RTF_HOST, EHOSTUNREACH},
        {"reject network route", RTF_REJECT, ENETUNREACH},
        {"blackhole", RTF_BLACKHOLE, 0},
        {"blackhole host route", RTF_BLACKHOLE | RTF_HOST | RTF_REJECT, 0},
    };
    inaddr dst = in(127, 0, 0, 1);
    for (const auto& c : cases) {
        rtentry rt{};
        rt.rt_flags = RTF_UP | c.flags;
        // looutput takes over the packet whatever it returns, so the test does not free it.
        EXPECT_EQ(looutput(lo, make_chain({40}, true), dst.sa(), &rt), c.want) << c.name;
    }
    EXPECT_EQ(ipintrq.ifq_len, 0);
    EXPECT_EQ(lo->if_data.ifi_opackets, 0u) << "refused before counting";
}

TEST_F(loop_fixture, internet_packets_go_to_ip_input_until_the_queue_is_full) {
    inaddr dst = in(127, 0, 0, 1);
    {
        // Holding this level lets the queue be examined while full; leaving the block lets the
        // pending interrupt run and empty it.
        spl_guard s(IPL_SOFTNET);          // the soft interrupt stays pending
        // Each packet is two buffers of 40 and 20 bytes, so the input byte count must grow by the
        // whole 60 and not just by the first buffer.
        for (int i = 0; i < ifqmaxlen; ++i) ASSERT_EQ(looutput(lo, make_chain({40, 20}, true), dst.sa(), nullptr), 0);
        EXPECT_TRUE(netisr & (1u << 2)) << "IP input posted";
        EXPECT_EQ(ipintrq.ifq_len, ifqmaxlen);
        EXPECT_EQ(ipintrq.ifq_head->m_pkthdr.rcvif, lo);
        EXPECT_EQ(lo->if_data.ifi_ipackets, uint64_t(ifqmaxlen));
        EXPECT_EQ(lo->if_data.ifi_ibytes, 60u * ifqmaxlen);

        // One packet over the limit counts as output and as a drop, but not as input.
        EXPECT_EQ(looutput(lo, make_chain({40}, true), dst.sa(), nullptr), ENOBUFS);
        EXPECT_EQ(ipintrq.ifq_drops, 1);
        EXPECT_EQ(lo->if_data.ifi_opackets, uint64_t(ifqmaxlen + 1)) << "counted before the queue";
        EXPECT_EQ(lo->if_data.ifi_ipackets, uint64_t(ifqmaxlen));
    }
    EXPECT_EQ(netisr, 0u) << "and taken by the soft network interrupt";
    EXPECT_EQ(ipintrq.ifq_len, 0) << "IP input took every packet";

    sockaddr other{2, 7, {}};
    hosted::console_clear();
    EXPECT_EQ(looutput(lo, make_chain({40}, true), &other, nullptr), EAFNOSUPPORT);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("lo0: can't handle af7\n"));
    // The panic comes before looutput takes over the chain, so the test still owns it and frees it
    // afterwards.
    mbuf* headless = make_chain({4}, false);
    EXPECT_EQ(hosted::expect_panic([&] { (void)looutput(lo, headless, dst.sa(), nullptr); }),
              "looutput: no header mbuf");
    m_freem(headless);
}

TEST_F(loop_fixture, ioctls) {
    ifaddr ifa{};
    // Setting an address brings the interface up and installs lortrequest as the address's route
    // hook, which then gives a new route the loopback MTU.
    EXPECT_EQ(loioctl(lo, SIOCSIFADDR, &ifa), 0);
    EXPECT_TRUE(if_flags_of(lo) & IFF_UP);
    EXPECT_EQ(ifa.ifa_rtrequest, lortrequest);
    rtentry rt{};
    lortrequest(RTM_ADD_REQ, &rt, nullptr);
    EXPECT_EQ(rt.rt_rmx.rmx_mtu, LOMTU);
    ifreq r{};
    r.ifru_addr.sa_family = AF_INET;
    EXPECT_EQ(loioctl(lo, SIOCADDMULTI, &r), 0);
    r.ifru_addr.sa_family = 7;
    EXPECT_EQ(loioctl(lo, SIOCDELMULTI, &r), EAFNOSUPPORT);
    // A null request gets the same error as a family that loopback cannot carry.
    EXPECT_EQ(loioctl(lo, SIOCADDMULTI, nullptr), EAFNOSUPPORT);
    EXPECT_EQ(loioctl(lo, SIOCSIFMTU, &r), EINVAL);
}
}  // namespace
