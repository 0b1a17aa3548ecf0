// kue on its adapter model: the firmware download of a cold adapter (synthetic segments of
// the real image's sizes, since none ships), the warm boot, the empty shipped image, then
// ARP and ICMP echo, the receive prefix, the padded transmit framing, the address-list
// filter with its entry count, the ioctls, and the stop task, the watchdog and detach.
#include "tests/host/dev/usb/ether/kue_model.h"

#include "dev/usb/if_kuereg.h"

namespace usbetest {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

// Segments of the sizes of the adapter maker's image, each byte telling where it came from.
struct synthetic_firmware {
    bytes code = nettest::pattern(3838, 0x11), fixup = nettest::pattern(720, 0x77), trigger = nettest::pattern(8, 0xe0);
    kue_firmware fw{code.data(), static_cast<uint16_t>(code.size()), fixup.data(), static_cast<uint16_t>(fixup.size()),
                    trigger.data(), static_cast<uint16_t>(trigger.size())};
};

class kue_test : public chip_test<kue_model> {
protected:
    kue_test() : chip_test(&kue_ca, &kue_cd) {}
    void SetUp() override {
        chip_test::SetUp();
        kue_firmware_image = &kue_shipped_firmware;
    }
    void TearDown() override {
        usbe_fixture::TearDown();
        kue_firmware_image = &kue_shipped_firmware;
    }
    kue_model& start(bool up = true, uint16_t entries = 4) {
        kue_model& c = chip();
        c.mcast_entries = entries;
        EXPECT_NE(attach(c.m), nullptr);
        if (up && ifp != nullptr) bring_up();
        return c;
    }
    kue_softc* sc() const { return reinterpret_cast<kue_softc*>(drv); }
    int set_configs(const kue_model& c) const { return c.m->count(UT_WRITE_DEVICE, UR_SET_CONFIG); }
};

TEST_F(kue_test, a_warm_adapter_attaches_without_a_download) {
    kue_model& c = start(false);
    ASSERT_NE(ifp, nullptr);
    EXPECT_THAT(console(), HasSubstr("kue0: warm boot, no firmware download\n"));
    EXPECT_THAT(console(), HasSubstr("kue0: Ethernet address 00:40:05:aa:bb:cc\n"));
    EXPECT_TRUE(c.segments.empty());
    EXPECT_EQ(set_configs(c), 1);
}

TEST_F(kue_test, an_init_whose_pipe_opens_fail_gives_everything_back_and_the_next_one_works) {
    kue_model& c = start(false);
    expect_failed_opens_start_clean(wire_of(c), {"kue0: open rx pipe failed: NOMEM\n", "kue0: open tx pipe failed: NOMEM\n"});
}

// A cold adapter is sent the code, fixup and trigger segments in that order, whole, then
// its descriptor is read again (it now reports 0x0202) and configuration 1 chosen again.
TEST_F(kue_test, a_cold_adapter_gets_the_segments_in_order) {
    synthetic_firmware s;
    kue_firmware_image = &s.fw;
    kue_model& c = chip(0x0100);
    ASSERT_NE(attach(c.m), nullptr);
    EXPECT_THAT(console(), HasSubstr("kue0: cold boot, downloading firmware\n"));
    ASSERT_EQ(c.segments.size(), 3u);
    EXPECT_EQ(c.segments[0], s.code);
    EXPECT_EQ(c.segments[1], s.fixup);
    EXPECT_EQ(c.segments[2], s.trigger);
    EXPECT_EQ(usb_getw(sc()->kue_udev->ddesc.bcdDevice), 0x0202);
    EXPECT_EQ(set_configs(c), 2);
    EXPECT_THAT(console(), HasSubstr("kue0: Ethernet address 00:40:05:aa:bb:cc\n"));
}

// The kernel carries no image: a cold adapter is refused cleanly and stays unattached.
TEST_F(kue_test, the_empty_shipped_image_fails_cleanly) {
    kue_model& c = chip(0x0100);
    EXPECT_EQ(attach(c.m), nullptr);
    EXPECT_THAT(console(), HasSubstr("kue0: cold boot, downloading firmware\n"
                                     "kue0: no firmware in this kernel, cannot download\n"
                                     "kue0: loading firmware failed\n"));
    EXPECT_TRUE(c.segments.empty());
    EXPECT_EQ(ifunit("kue0"), nullptr);
    EXPECT_THAT(console(), Not(HasSubstr("Ethernet address")));
}

TEST_F(kue_test, a_segment_the_adapter_refuses_ends_the_download) {
    const char* const lines[] = {"kue0: failed to load code segment: STALLED\n",
                                 "kue0: failed to load fixup segment: STALLED\n",
                                 "kue0: failed to load trigger segment: STALLED\n"};
    for (int i = 0; i < 3; ++i) {
        synthetic_firmware s;
        kue_firmware_image = &s.fw;
        kue_model& c = chip(0x0100);
        c.segment_stalls = i;
        EXPECT_EQ(attach(c.m), nullptr) << i;
        EXPECT_THAT(console(), HasSubstr(lines[i]));
        EXPECT_THAT(console(), HasSubstr("kue0: loading firmware failed\n"));
        EXPECT_EQ(c.segments.size(), static_cast<size_t>(i));
        detach_all();
        TearDown();
        SetUp();
    }
    // And a running adapter that will not give its descriptor.
    kue_model& c = chip();
    c.desc_stalls = true;
    EXPECT_EQ(attach(c.m), nullptr);
    EXPECT_THAT(console(), HasSubstr("kue0: could not read Ethernet descriptor\n"));
}

TEST_F(kue_test, arp_and_echo_go_through_the_adapter_and_back) {
    kue_model& c = start();
    EXPECT_EQ(c.set_station, kue_model::station);
    EXPECT_EQ(c.urb_size, 64);
    expect_arp_and_echo(wire_of(c), 200);
    EXPECT_EQ(c.bad_tx, 0);
}

// Transfers of fewer than 2 bytes are the firmware's and carry nothing: ignored, no error;
// a prefix below 14 or beyond the transfer is an input error; the read goes on.
TEST_F(kue_test, receive_prefix_checks) {
    kue_model& c = start();
    auto with_prefix = [](uint16_t len, const bytes& f) {
        bytes t{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
        t.insert(t.end(), f.begin(), f.end());
        return t;
    };
    const bytes frame = test_frame(kue_model::station, 80);
    struct rcase { const char* name; bytes transfer; int errors, packets; };
    const rcase cases[] = {
        {"1 byte", {0x00}, 0, 0},
        {"empty", {}, 0, 0},
        {"prefix 13", with_prefix(13, bytes(13, 0)), 1, 0},
        {"prefix beyond the transfer", with_prefix(81, frame), 1, 0},
        {"prefix 0xffff", with_prefix(0xffff, frame), 1, 0},
        {"good", with_prefix(80, frame), 0, 1},
    };
    for (const rcase& r : cases) {
        uint64_t e = ifp->if_data.ifi_ierrors, p = ifp->if_data.ifi_ipackets;
        c.raw_in.push_back(r.transfer);
        feed();
        EXPECT_EQ(ifp->if_data.ifi_ierrors - e, uint64_t(r.errors)) << r.name;
        EXPECT_EQ(ifp->if_data.ifi_ipackets - p, uint64_t(r.packets)) << r.name;
    }
    EXPECT_EQ(lines_with("usb errors on rx"), 0);
}

// Every transfer ends with 1 to 64 bytes of zero padding to a multiple of 64; a frame whose
// padded transfer would not fit the 1536-byte buffer is dropped.
TEST_F(kue_test, transmit_padding_to_64_bytes) {
    kue_model& c = start();
    c.sent.clear();
    c.sent_lengths.clear();
    struct tcase { int len; uint32_t transfer; };
    const tcase cases[] = {{60, 64}, {62, 128}, {61, 64}, {126, 192}, {1514, 1536}, {1533, 1536}, {1534, 0}, {40, 64}};
    uint64_t oerr = ifp->if_data.ifi_oerrors;
    std::vector<uint32_t> want;
    for (const tcase& t : cases) {
        send(test_frame(peer_mac, t.len, static_cast<uint8_t>(t.len)));
        if (t.transfer != 0) want.push_back(t.transfer);
    }
    for (int i = 0; i < 10; ++i) feed();
    EXPECT_EQ(c.sent_lengths, want);
    EXPECT_EQ(c.bad_tx, 0) << "length word, padding size and zero padding";
    EXPECT_EQ(ifp->if_data.ifi_oerrors, oerr + 1);
    ASSERT_EQ(c.sent.size(), want.size());
    EXPECT_EQ(c.sent.back(), test_frame(peer_mac, 40, 40)) << "a short frame after long ones";
}

// The address list holds as many addresses as the descriptor allows; one more gives
// all-multicast, and nothing is written past the buffer (the sanitizer build watches).
TEST_F(kue_test, address_list_filter_and_its_entry_count) {
    kue_model& c = start(true, 2);         // the all-hosts group is joined with the address
    ASSERT_FALSE(c.lists.empty());
    EXPECT_EQ(c.lists.back().size(), 1u);
    EXPECT_EQ(c.filters.back(), KUE_RXFILT_UNICAST | KUE_RXFILT_BROADCAST | KUE_RXFILT_MULTICAST);
    const mac g1 = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x42}, g2 = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x43};
    ASSERT_EQ(multi(SIOCADDMULTI, g1), 0);
    ASSERT_EQ(c.lists.back().size(), 2u);
    EXPECT_EQ(c.lists.back()[0], g1) << "the newest group first, as the list holds them";
    size_t lists = c.lists.size();
    ASSERT_EQ(multi(SIOCADDMULTI, g2), 0);
    EXPECT_EQ(c.lists.size(), lists) << "no list is sent for all-multicast";
    EXPECT_EQ(c.filters.back(), KUE_RXFILT_UNICAST | KUE_RXFILT_BROADCAST | KUE_RXFILT_ALLMULTI);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
    EXPECT_EQ(c.overlong_lists, 0);
    ASSERT_EQ(multi(SIOCDELMULTI, g2), 0);
    EXPECT_EQ(c.lists.back().size(), 2u);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
}

TEST_F(kue_test, no_filter_entries_means_all_multicast) {
    kue_model& c = start(true, 0);
    EXPECT_EQ(c.filters.back(), KUE_RXFILT_UNICAST | KUE_RXFILT_BROADCAST | KUE_RXFILT_ALLMULTI);
    for (const auto& l : c.lists) EXPECT_TRUE(l.empty()) << "no address fits a list of no entries";
    EXPECT_EQ(c.overlong_lists, 0);
}

TEST_F(kue_test, mtu_and_promiscuous_mode) {
    kue_model& c = start();
    EXPECT_EQ(set_mtu(1501), EINVAL);
    EXPECT_EQ(set_mtu(1500), 0);
    EXPECT_EQ(set_flags(IFF_PROMISC, 0), 0);
    EXPECT_EQ(c.filters.back() & KUE_RXFILT_PROMISC, KUE_RXFILT_PROMISC);
    EXPECT_EQ(set_flags(0, IFF_PROMISC), 0);
    EXPECT_EQ(c.filters.back() & KUE_RXFILT_PROMISC, 0);
    EXPECT_EQ(set_flags(0, IFF_UP), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(set_flags(IFF_UP | IFF_PROMISC, 0), 0);
    EXPECT_EQ(c.filters.back() & (KUE_RXFILT_PROMISC | KUE_RXFILT_ALLMULTI), KUE_RXFILT_PROMISC | KUE_RXFILT_ALLMULTI);
}

// A send that fails inside a completion (the USB soft interrupt) cannot abort the pipes
// there (a controller refuses: not in process context); the stop runs as a task.
TEST_F(kue_test, a_send_failing_in_a_completion_stops_through_the_stop_task) {
    start();
    hc->abort_needs_process = true;
    int pipes = hc->pipes_live;
    hc->fail_start = 1;
    {
        usb_bus* bus = &hc->sc->sc_bus;
        spl_guard s(IPL_USB);
        bus->intr_context++;               // as a completion routine runs
        send(test_frame(peer_mac, 100));
        bus->intr_context--;
    }
    EXPECT_THAT(console(), HasSubstr("kue0: kue_send error=IOERROR\n"));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    ASSERT_EQ(tasks().size(), 1u);
    EXPECT_EQ(run_tasks(), 1);
    EXPECT_FALSE(if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE));
    EXPECT_EQ(hc->pipes_live, pipes - 2);
}

TEST_F(kue_test, watchdog_aborts_a_stuck_send_and_output_recovers) {
    kue_model& c = start();
    expect_watchdog_recovers(wire_of(c), 6);
}

TEST_F(kue_test, unplug_mid_transfer_detaches_cleanly) {
    kue_model& c = start();
    expect_unplug_clean(wire_of(c));
}

}  // namespace
}  // namespace usbetest
