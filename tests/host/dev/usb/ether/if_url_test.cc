// url on its RTL8150L model: attach with the internal PHY driver, ARP and ICMP echo through
// the chip, the receive header's valid bit, short frames padded with zeros, the big-endian
// hash, the common Ethernet ioctls, the internal PHY's register map, and the stop task, the
// watchdog and detach when the bus misbehaves.
#include "tests/host/dev/usb/ether/url_model.h"
#include "tests/host/net/short_frame_check.h"

#include "dev/usb/if_urlreg.h"
#include "net/if_media.h"

namespace usbetest {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

class url_test : public chip_test<url_model> {
protected:
    url_test() : chip_test(&url_ca, &url_cd) {}
    // Attaches the chip with its link up; with `up`, gives the interface our address and
    // lets the tick task see the link.
    url_model& start(bool up = true) {
        url_model& c = chip();
        c.phy.set_link(true);
        EXPECT_NE(attach(c.m), nullptr);
        if (up && ifp != nullptr) {
            bring_up();
            EXPECT_EQ(sc()->sc_link, 1);
        }
        return c;
    }
    url_softc* sc() const { return reinterpret_cast<url_softc*>(drv); }
};

TEST_F(url_test, attaches_with_the_internal_phy) {
    url_model& c = start(false);
    ASSERT_NE(ifp, nullptr);
    EXPECT_THAT(console(), HasSubstr("url0 at uhub0 port 1\n"));
    EXPECT_THAT(console(), HasSubstr("url0: Ethernet address 00:e0:4c:81:50:01\n"));
    EXPECT_THAT(console(), HasSubstr("urlphy0 at url0 phy 0: Realtek RTL8150L internal media interface\n"));
    EXPECT_EQ(c.resets, 1);
    EXPECT_EQ(ifp->if_init != nullptr && ifp->if_stop != nullptr, true);
    // The other row of the table, and a product that is not in it.
    for (auto [product, attaches] : {std::pair{0x0012, true}, std::pair{0x0013, false}}) {
        detach_all();
        TearDown();
        SetUp();
        url_model& d = chip(0x0411, static_cast<uint16_t>(product));
        EXPECT_EQ(attach(d.m) != nullptr, attaches) << product;
    }
}

TEST_F(url_test, an_init_whose_pipe_opens_fail_gives_everything_back_and_the_next_one_works) {
    url_model& c = start(false);
    expect_failed_opens_start_clean(wire_of(c), {"url0: open rx pipe failed: NOMEM\n", "url0: open tx pipe failed: NOMEM\n"});
}

TEST_F(url_test, arp_and_echo_go_through_the_chip_and_back) {
    url_model& c = start();
    EXPECT_EQ(c.mem[URL_CR] & (URL_CR_TE | URL_CR_RE), URL_CR_TE | URL_CR_RE);
    EXPECT_EQ(c.reg16(URL_RCR) & (URL_RCR_INIT | URL_RCR_AB), URL_RCR_INIT | URL_RCR_AB);
    expect_arp_and_echo(wire_of(c), 100);
    ASSERT_FALSE(c.sent.empty());
    EXPECT_EQ(c.sent[0].size(), 60u) << "a 42-byte ARP reply goes out as 60 bytes";
    EXPECT_EQ(bytes(c.sent[0].begin() + 42, c.sent[0].end()), bytes(18, 0));
}

// The receive header's first word must carry 0x1000; a transfer of the header alone or less
// is an error; the read goes on after every case.
TEST_F(url_test, receive_transfers_checked_by_their_header) {
    url_model& c = start();
    auto with_header = [](bytes f, uint16_t w) {
        f.insert(f.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), 0, 0});
        return f;
    };
    const bytes good = test_frame(url_model::station, 64);
    struct rcase { const char* name; bytes transfer; bool error; };
    const rcase cases[] = {
        {"empty", {}, true},
        {"header only", with_header({}, 0x1004), true},
        {"no valid bit", with_header(good, 0x0044), true},
        {"every bit but the valid one", with_header(good, 0xefff), true},
        {"valid, length field beyond the buffer (unused)", with_header(good, 0x1fff), false},
        {"valid", with_header(good, 0x1044), false},
    };
    for (const rcase& r : cases) {
        uint64_t e = ifp->if_data.ifi_ierrors, p = ifp->if_data.ifi_ipackets;
        c.raw_in.push_back(r.transfer);
        feed();
        EXPECT_EQ(ifp->if_data.ifi_ierrors - e, r.error ? 1u : 0u) << r.name;
        EXPECT_EQ(ifp->if_data.ifi_ipackets - p, r.error ? 0u : 1u) << r.name;
    }
    hc->overreport = 4096;                 // a controller claiming more than the buffer
    uint64_t p = ifp->if_data.ifi_ipackets + ifp->if_data.ifi_ierrors;
    c.raw_in.push_back(with_header(test_frame(url_model::station, 1514), 0x15ee));
    feed();
    hc->overreport = 0;
    EXPECT_EQ(ifp->if_data.ifi_ipackets + ifp->if_data.ifi_ierrors, p + 1);
}

// Short frames are padded to 60 bytes with zeros, never with what an earlier frame left in
// the buffer; frames longer than the 1536-byte buffer are dropped.
TEST_F(url_test, transmit_padding_and_oversize_frames) {
    url_model& c = start();
    c.sent.clear();
    uint64_t oerr = ifp->if_data.ifi_oerrors;
    bytes big = test_frame(peer_mac, 200, 0xa0);
    send(big);
    feed();
    bytes small = test_frame(peer_mac, 42, 1);
    send(small);
    feed();
    send(test_frame(peer_mac, 1537));
    send(test_frame(peer_mac, 1536, 5));
    send(test_frame(peer_mac, 60, 6));
    for (int i = 0; i < 4; ++i) feed();
    ASSERT_EQ(c.sent.size(), 4u);
    EXPECT_EQ(c.sent[0], big);
    bytes padded = small;
    padded.resize(60, 0);
    EXPECT_EQ(c.sent[1], padded) << "zero padding, not the earlier frame's bytes";
    EXPECT_EQ(c.sent[2], test_frame(peer_mac, 1536, 5));
    EXPECT_EQ(c.sent[3], test_frame(peer_mac, 60, 6));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, oerr + 1);
}

TEST_F(url_test, a_short_frame_after_a_full_one_is_zero_padded_on_the_wire) {
    url_model& c = start();
    nettest::expect_short_frame_zero_padded([&](const bytes& f) { send(f); },
                                            [&] {
                                                feed();
                                                return c.sent.empty() ? bytes{} : c.sent.back();
                                            });
}

TEST_F(url_test, multicast_hash_words_and_all_multicast) {
    url_model& c = start();
    const mac groups[] = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x09},
                          {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}};
    uint64_t want = 0;
    for (const mac& g : groups) {
        ASSERT_EQ(multi(SIOCADDMULTI, g), 0);
        want |= uint64_t(1) << (crc32_be_bits(g.data(), 6) >> 26);
        EXPECT_EQ(c.reg32(URL_MAR0) | uint64_t(c.reg32(URL_MAR4)) << 32, want);
    }
    EXPECT_EQ(c.reg16(URL_RCR) & (URL_RCR_AM_HASH | URL_RCR_AM | URL_RCR_AAP), URL_RCR_AM_HASH);
    ASSERT_EQ(multi_range(), 0);
    EXPECT_EQ(c.reg16(URL_RCR) & (URL_RCR_AM | URL_RCR_AAP), URL_RCR_AM);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
}

TEST_F(url_test, mtu_promiscuous_mode_and_media) {
    url_model& c = start();
    EXPECT_EQ(set_mtu(1501), EINVAL);
    EXPECT_EQ(set_mtu(1500), 0);
    EXPECT_EQ(set_flags(IFF_PROMISC, 0), 0);
    EXPECT_EQ(c.reg16(URL_RCR) & (URL_RCR_AAP | URL_RCR_AM), URL_RCR_AAP | URL_RCR_AM);
    EXPECT_EQ(set_flags(0, IFF_PROMISC), 0);
    EXPECT_EQ(c.reg16(URL_RCR) & URL_RCR_AAP, 0);
    ifmediareq ifmr{};
    ASSERT_EQ(ioctl(SIOCGIFMEDIA, &ifmr), 0);
    EXPECT_EQ(static_cast<uint32_t>(ifmr.ifm_active), IFM_ETHER | IFM_100_TX | IFM_FDX);
    EXPECT_TRUE(ifmr.ifm_status & IFM_ACTIVE);
    // A stopped interface reports no medium.
    EXPECT_EQ(set_flags(0, IFF_UP), 0);
    ASSERT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    ifmr = {};
    ASSERT_EQ(ioctl(SIOCGIFMEDIA, &ifmr), 0);
    EXPECT_EQ(static_cast<uint32_t>(ifmr.ifm_active), IFM_ETHER | IFM_NONE);
    EXPECT_EQ(ifmr.ifm_status, 0);
}

// The PHY registers as the MII layer sees them: 2 and 3 read 0 without a request, others
// outside the map are refused with a message, the media status register is the chip's.
TEST_F(url_test, internal_phy_register_map) {
    url_model& c = start(false);
    mii_data* mii = &sc()->sc_mii;
    struct rcase { int reg; bool traffic; const char* line; };
    const rcase cases[] = {
        {MII_BMCR, true, nullptr}, {MII_BMSR, true, nullptr}, {MII_PHYIDR1, false, nullptr},
        {MII_PHYIDR2, false, nullptr}, {MII_ANAR, true, nullptr}, {MII_ANLPAR, true, nullptr},
        {MII_ANER, false, "url0: url_int_miibus_readreg: bad register 0006\n"},
        {MII_URLPHY_MSR, true, nullptr},
    };
    for (const rcase& r : cases) {
        int before = c.mem_requests;
        int v = mii->mii_readreg(drv, 0, r.reg);
        EXPECT_EQ(c.mem_requests != before, r.traffic) << r.reg;
        if (!r.traffic) {
            EXPECT_EQ(v, 0) << r.reg;
        }
        if (r.line != nullptr) {
            EXPECT_THAT(console(), HasSubstr(r.line));
        }
    }
    EXPECT_EQ(mii->mii_readreg(drv, 0, MII_URLPHY_MSR), 0x1c);
    EXPECT_EQ(mii->mii_readreg(drv, 0, MII_ANLPAR), 0x41e1);
    int before = c.mem_requests;
    EXPECT_EQ(mii->mii_readreg(drv, 1, MII_BMSR), 0) << "only PHY 0 exists";
    mii->mii_writereg(drv, 0, MII_PHYIDR1, 0x1234);
    EXPECT_EQ(c.mem_requests, before);
    mii->mii_writereg(drv, 0, 0x10, 1);
    EXPECT_THAT(console(), HasSubstr("url0: url_int_miibus_writereg: bad register 0010\n"));
    mii->mii_writereg(drv, 0, MII_ANAR, 0x01e1);
    EXPECT_EQ(c.phy.regs[MII_ANAR], 0x01e1);
}

TEST_F(url_test, a_failed_send_stops_the_interface_through_the_stop_task) {
    start();
    expect_failed_send_stops("url0: url_send error=IOERROR\n", 2);
}

// The watchdog's abort: the stuck transfer (here one the controller never answers, before
// its own 1-second timeout) is aborted from the task and output goes on.
TEST_F(url_test, watchdog_aborts_a_stuck_send_and_output_recovers) {
    url_model& c = start();
    expect_watchdog_recovers(wire_of(c), 5);
}

// A send the controller times out (1 s): counted and reported, its frame freed; output goes
// on with the next frame the stack hands over.
TEST_F(url_test, a_timed_out_send_counts_an_error_and_output_goes_on) {
    url_model& c = start();
    c.sent.clear();
    c.m->modes[c.EP_TX] = usbtest::ep_mode::never;
    send(test_frame(peer_mac, 80, 1));
    send(test_frame(peer_mac, 80, 2));
    c.m->modes.erase(c.EP_TX);
    uint64_t oerr = ifp->if_data.ifi_oerrors;
    hosted::clock_tick(hz + 1);
    for (int i = 0; i < 3; ++i) feed();
    EXPECT_THAT(console(), HasSubstr("url0: usb error on tx: TIMEOUT\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, oerr + 1);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    send(test_frame(peer_mac, 80, 3));
    for (int i = 0; i < 3; ++i) feed();
    ASSERT_EQ(c.sent.size(), 2u);
    EXPECT_EQ(c.sent[0], test_frame(peer_mac, 80, 2));
    EXPECT_EQ(c.sent[1], test_frame(peer_mac, 80, 3));
}

TEST_F(url_test, detach_waits_for_a_tick_task_in_a_request) {
    start();
    expect_detach_waits_for(&sc()->sc_tick_task, &sc()->sc_refcnt, 2);   // the MII lock and the request
}

TEST_F(url_test, unplug_mid_transfer_detaches_cleanly) {
    url_model& c = start();
    expect_unplug_clean(wire_of(c));
}

}  // namespace
}  // namespace usbetest
