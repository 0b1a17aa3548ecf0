// aue on its chip model: attach with the EEPROM's address and the PHY behind the MII
// registers, ARP and ICMP echo through the chip to the stack and back, the receive trailer's
// checks, the transmit framing, the hash filter, the ioctls, and what the stop task, the
// watchdog and detach do when the bus misbehaves.
#include "tests/host/dev/usb/ether/aue_model.h"

#include "dev/usb/if_auereg.h"
#include "net/if_media.h"

namespace usbetest {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

class aue_test : public chip_test<aue_model> {
protected:
    aue_test() : chip_test(&aue_ca, &aue_cd) {}
    // Attaches the chip; with `up`, gives the interface our address and brings the link up
    // through the tick task (the PHY reports 100 Mb/s full duplex).
    void start(aue_model& c, bool up = true) {
        c.phy().set_link(true);
        ASSERT_NE(attach(c.m), nullptr);
        if (!up) return;
        bring_up();
        ASSERT_EQ(sc()->aue_link, 1);
    }
    aue_softc* sc() const { return reinterpret_cast<aue_softc*>(drv); }
    uint64_t ierrors() const { return ifp->if_data.ifi_ierrors; }
    uint64_t ipackets() const { return ifp->if_data.ifi_ipackets; }
};

TEST_F(aue_test, attaches_with_the_eeprom_address_and_its_phy) {
    aue_model& c = chip();
    start(c, false);
    EXPECT_THAT(console(), HasSubstr("aue0 at uhub0 port 1\n"));
    EXPECT_THAT(console(), HasSubstr("aue0: Ethernet address 00:11:22:33:44:55\n"));
    EXPECT_THAT(console(), HasSubstr("ukphy0 at aue0 phy 1: Generic IEEE 802.3u media interface\n"));
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), aue_model::station.data(), 6), 0);
    EXPECT_EQ(ifp->if_data.ifi_mtu, 1500u);
    EXPECT_EQ(if_flags_of(ifp), IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    EXPECT_EQ(c.resets, 1);
    EXPECT_EQ(aue_ndevs, 50);
}

// The table's flags as the chip sees them at reset: GPIO 0 first written 0x24 for flag 0x1
// (else 0x06), registers 0x1d, 0x7b and 0x81 written for flag 0x4.
TEST_F(aue_test, device_table_flags_shape_the_reset) {
    struct row { uint16_t vendor, product; bool attaches; int gpio; bool pii; };
    const row rows[] = {
        {0x07b8, 0x110c, true, 0x06, true},    // 0x6, the first row
        {0x066b, 0x2204, true, 0x24, false},   // 0x3
        {0x2001, 0x200c, true, 0x24, true},    // 0x5
        {0x07b8, 0x4002, true, 0x24, false},   // 0x1
        {0x08dd, 0x0987, true, 0x06, false},   // 0x2
        {0x15e8, 0x9100, true, 0x06, false},   // 0, the last row
        {0x07b8, 0x4005, false, -1, false},    // not in the table
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.vendor << ":" << r.product);
        aue_model& c = chip(r.vendor, r.product);
        EXPECT_EQ(attach(c.m) != nullptr, r.attaches);
        EXPECT_EQ(c.first_write(AUE_GPIO0), r.gpio);
        EXPECT_EQ(c.wrote(AUE_REG_1D) && c.wrote(AUE_REG_7B) && c.wrote(AUE_REG_81), r.pii);
        detach_all();
        TearDown();
        SetUp();
    }
}

TEST_F(aue_test, arp_and_echo_go_through_the_chip_and_back) {
    aue_model& c = chip();
    start(c);
    // The link came up at 100 Mb/s full duplex: the MAC was told.
    EXPECT_EQ(c.regs[AUE_CTL1] & (AUE_CTL1_SPEEDSEL | AUE_CTL1_DUPLEX), AUE_CTL1_SPEEDSEL | AUE_CTL1_DUPLEX);
    EXPECT_EQ(c.regs[AUE_CTL0] & 0xc8, 0xc8);
    EXPECT_EQ(memcmp(&c.regs[AUE_PAR0], aue_model::station.data(), 6), 0);
    expect_arp_and_echo(wire_of(c), 56);
    EXPECT_EQ(c.bad_tx, 0);
}

// Receive transfers as the chip (or a broken one) hands them over: CRC and trailer are cut,
// the trailer's status bits 0x1e reject a frame, and the read is always resubmitted.
TEST_F(aue_test, receive_transfers_checked_by_their_trailer) {
    aue_model& c = chip();
    start(c);
    auto with_trailer = [](bytes f, uint8_t status, uint16_t len_field) {
        f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
        f.insert(f.end(), {static_cast<uint8_t>(len_field), static_cast<uint8_t>(len_field >> 8), status, 0});
        return f;
    };
    const bytes good = test_frame(aue_model::station, 60);
    struct rcase { const char* name; bytes transfer; bool error; };
    const rcase cases[] = {
        {"empty transfer", {}, true},
        {"4 bytes", bytes(4, 0), true},
        {"8 bytes: CRC and trailer only", bytes(8, 0), true},
        {"status 0x02", with_trailer(good, 0x02, 64), true},
        {"status 0x04", with_trailer(good, 0x04, 64), true},
        {"status 0x08", with_trailer(good, 0x08, 64), true},
        {"status 0x10", with_trailer(good, 0x10, 64), true},
        {"status bits outside 0x1e", with_trailer(good, 0xe1, 64), false},
        {"length field beyond the buffer (unused)", with_trailer(good, 0, 0xffff), false},
        {"good frame", with_trailer(good, 0, 64), false},
    };
    for (const rcase& r : cases) {
        uint64_t e = ierrors(), p = ipackets();
        c.raw_in.push_back(r.transfer);
        feed();
        EXPECT_EQ(ierrors() - e, r.error ? 1u : 0u) << r.name;
        EXPECT_EQ(ipackets() - p, r.error ? 0u : 1u) << r.name;
    }
    // A claimed length beyond the transfer is clipped to the buffer.
    hc->overreport = 4096;
    uint64_t p = ipackets();
    c.raw_in.push_back(with_trailer(test_frame(aue_model::station, 1514), 0, 1518));
    feed();
    hc->overreport = 0;
    EXPECT_EQ(ipackets() + ierrors() > p, true);
    c.wire_in.push_back(good);
    p = ipackets();
    feed();
    EXPECT_EQ(ipackets(), p + 1) << "the read goes on after every case";
}

TEST_F(aue_test, receive_errors_are_rate_checked_and_a_stall_is_cleared) {
    aue_model& c = chip();
    start(c);
    c.rx_errors = 3;
    feed();
    EXPECT_EQ(lines_with("aue0: 1 usb errors on rx: IOERROR\n"), 1);
    EXPECT_EQ(lines_with("usb errors on rx"), 1) << "the next two within the interval are counted";
    hosted::clock_tick(hz / 2);
    auto clears = [&c] {
        int n = 0;
        for (const usb_device_request& r : c.m->requests)
            n += r.bmRequestType == UT_WRITE_ENDPOINT && r.bRequest == UR_CLEAR_FEATURE && r.wIndex[0] == c.EP_RX;
        return n;
    };
    int before = clears();
    c.rx_stalls = 1;
    feed();
    EXPECT_EQ(lines_with("aue0: 3 usb errors on rx: STALLED\n"), 1);
    EXPECT_EQ(clears(), before + 1);
    c.wire_in.push_back(test_frame(aue_model::station, 100));
    uint64_t p = ipackets();
    feed();
    EXPECT_EQ(ipackets(), p + 1);
}

// Out: a 2-byte little-endian length, then the frame; a frame longer than the buffer's 1534
// bytes is dropped as an output error, never copied.
TEST_F(aue_test, transmit_framing_and_oversize_frames) {
    aue_model& c = chip();
    start(c);
    c.sent.clear();
    const int lens[] = {60, 1514, 1534, 1535, 4000, 61};
    uint64_t oerr = ifp->if_data.ifi_oerrors;
    for (int len : lens) send(test_frame(peer_mac, len, static_cast<uint8_t>(len)));
    for (int i = 0; i < 8; ++i) feed();
    ASSERT_EQ(c.sent.size(), 4u);
    EXPECT_EQ(c.sent[0], test_frame(peer_mac, 60, 60));
    EXPECT_EQ(c.sent[1], test_frame(peer_mac, 1514, static_cast<uint8_t>(1514)));
    EXPECT_EQ(c.sent[2], test_frame(peer_mac, 1534, static_cast<uint8_t>(1534)));
    EXPECT_EQ(c.sent[3], test_frame(peer_mac, 61, 61));
    EXPECT_EQ(c.bad_tx, 0);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, oerr + 2);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
}

TEST_F(aue_test, multicast_hash_and_all_multicast) {
    aue_model& c = chip();
    start(c);
    const mac group = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    ASSERT_EQ(multi(SIOCADDMULTI, group), 0);
    uint32_t h = crc32_le_bits(group.data(), 6) & 0x3f;
    EXPECT_EQ(c.hash(), uint64_t(1) << h) << "exactly the group's bit";
    EXPECT_FALSE(c.regs[AUE_CTL0] & AUE_CTL0_ALLMULTI);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
    ASSERT_EQ(multi_range(), 0);
    EXPECT_TRUE(c.regs[AUE_CTL0] & AUE_CTL0_ALLMULTI);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
    ASSERT_EQ(multi(SIOCDELMULTI, group), 0);
    EXPECT_TRUE(c.regs[AUE_CTL0] & AUE_CTL0_ALLMULTI) << "the range is still joined";
}

TEST_F(aue_test, mtu_and_promiscuous_mode) {
    aue_model& c = chip();
    start(c);
    EXPECT_EQ(set_mtu(1501), EINVAL);
    EXPECT_EQ(ifp->if_data.ifi_mtu, 1500u);
    EXPECT_EQ(set_mtu(1400), 0);
    EXPECT_EQ(ifp->if_data.ifi_mtu, 1400u);
    EXPECT_EQ(set_flags(IFF_PROMISC, 0), 0);
    EXPECT_TRUE(c.regs[AUE_CTL2] & AUE_CTL2_RX_PROMISC);
    EXPECT_EQ(set_flags(0, IFF_PROMISC), 0);
    EXPECT_FALSE(c.regs[AUE_CTL2] & AUE_CTL2_RX_PROMISC);
    // Down and up again promiscuous: init programs it.
    EXPECT_EQ(set_flags(0, IFF_UP), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(set_flags(IFF_UP | IFF_PROMISC, 0), 0);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_TRUE(c.regs[AUE_CTL2] & AUE_CTL2_RX_PROMISC);
    EXPECT_EQ(ioctl(0xc0206999, nullptr), EINVAL);
}

TEST_F(aue_test, an_init_whose_pipe_opens_fail_gives_everything_back_and_the_next_one_works) {
    aue_model& c = chip();
    start(c, false);
    expect_failed_opens_start_clean(wire_of(c), {"aue0: open rx pipe failed: NOMEM\n", "aue0: open tx pipe failed: NOMEM\n",
                                                 "aue0: open intr pipe failed: NOMEM\n"});
}

TEST_F(aue_test, a_failed_send_stops_the_interface_through_the_stop_task) {
    aue_model& c = chip();
    start(c);
    expect_failed_send_stops("aue0: aue_send error=IOERROR\n", 3);
}

// A send the device never completes: the watchdog gives up after 5 s, its task aborts the
// transfer (the cancelled completion clears the active flag) and output goes on.
TEST_F(aue_test, watchdog_aborts_a_stuck_send_and_output_recovers) {
    aue_model& c = chip();
    start(c);
    expect_watchdog_recovers(wire_of(c), 5);
}

TEST_F(aue_test, interrupt_packets_count_transmit_errors_and_collisions) {
    aue_model& c = chip();
    start(c);
    uint64_t oerr = ifp->if_data.ifi_oerrors, coll = ifp->if_data.ifi_collisions;
    c.status_packet(0x00);
    c.status_packet(0x20);
    c.status_packet(0x01);
    for (int i = 0; i < 3; ++i) feed();
    EXPECT_EQ(ifp->if_data.ifi_oerrors, oerr + 2);
    EXPECT_EQ(ifp->if_data.ifi_collisions, coll + 1);
}

// The tick task asleep in a PHY register request when the adapter goes: detach waits for it
// (the MII lock's count) before the PHYs and the record go.
TEST_F(aue_test, detach_waits_for_a_tick_task_in_a_request) {
    aue_model& c = chip();
    start(c);
    expect_detach_waits_for(&sc()->aue_tick_task, &sc()->aue_refcnt, 1);
}

TEST_F(aue_test, unplug_mid_transfer_detaches_cleanly) {
    aue_model& c = chip();
    start(c);
    expect_unplug_clean(wire_of(c));
}

// A chip whose reset, EEPROM or MII engine never says done: each wait gives up with its
// message after its bounded poll, and attach goes on.
TEST_F(aue_test, chip_waits_that_never_end_are_bounded) {
    struct fcase { const char* name; bool aue_model::*stuck; const char* line; bool phy; };
    const fcase cases[] = {
        {"reset", &aue_model::reset_stuck, "aue0: reset failed\n", true},
        {"EEPROM", &aue_model::eeprom_stuck, "aue0: EEPROM read timed out\n", true},
        {"MII", &aue_model::mii_stuck, "aue0: MII read timed out\n", false},
    };
    for (const fcase& f : cases) {
        aue_model& c = chip();
        c.*f.stuck = true;
        ASSERT_NE(attach(c.m), nullptr) << f.name;
        EXPECT_THAT(console(), HasSubstr(f.line)) << f.name;
        EXPECT_THAT(console(), HasSubstr("aue0: Ethernet address ")) << f.name;
        auto* s = reinterpret_cast<aue_softc*>(drv);
        EXPECT_EQ(s->aue_mii.mii_phys.first != nullptr, f.phy) << f.name;
        if (!f.phy) {
            ASSERT_NE(s->aue_mii.mii_media.ifm_cur, nullptr);
            EXPECT_EQ(s->aue_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_NONE) << f.name;
        }
        detach_all();
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace usbetest
