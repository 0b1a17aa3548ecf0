// cue on its chip model: attach with the address the chip reports, ARP and ICMP echo
// through the chip, the receive prefix's checks, the transmit framing, the 512-bit filter in
// static memory, the ioctls, the statistics tick, and the stop task, the watchdog and detach
// when the bus misbehaves.
#include "tests/host/dev/usb/ether/cue_model.h"

#include "dev/usb/if_cuereg.h"

namespace usbetest {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

class cue_test : public chip_test<cue_model> {
protected:
    cue_test() : chip_test(&cue_ca, &cue_cd) {}
    cue_model& start(bool up = true) {
        cue_model& c = chip();
        EXPECT_NE(attach(c.m), nullptr);
        if (up && ifp != nullptr) bring_up();
        return c;
    }
    cue_softc* sc() const { return reinterpret_cast<cue_softc*>(drv); }
    // The filter bit of an address.
    static bytes filter_of(std::initializer_list<mac> addrs) {
        bytes f(64, 0);
        for (const mac& a : addrs) {
            uint32_t h = crc32_le_bits(a.data(), 6) & 0x1ff;
            f[h >> 3] = static_cast<uint8_t>(f[h >> 3] | 1u << (h & 7));
        }
        return f;
    }
};

TEST_F(cue_test, attaches_with_the_address_the_chip_reports) {
    start(false);
    ASSERT_NE(ifp, nullptr);
    EXPECT_THAT(console(), HasSubstr("cue0 at uhub0 port 1\n"));
    EXPECT_THAT(console(), HasSubstr("cue0: Ethernet address 00:80:c8:12:34:56\n"));
    EXPECT_EQ(if_flags_of(ifp), IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    struct row { uint16_t vendor, product; bool attaches; };
    for (const row& r : {row{0x0423, 0x000c, true}, row{0x08d1, 0x0001, true}, row{0x08d1, 0x0002, false}}) {
        detach_all();
        TearDown();
        SetUp();
        cue_model& c = chip(r.vendor, r.product);
        EXPECT_EQ(attach(c.m) != nullptr, r.attaches) << std::hex << r.vendor << ":" << r.product;
    }
    // A chip that will not tell its address: said so, and attached with none.
    detach_all();
    TearDown();
    SetUp();
    cue_model& c = chip();
    c.mac_stalls = true;
    ASSERT_NE(attach(c.m), nullptr);
    EXPECT_THAT(console(), HasSubstr("cue0: read MAC address failed\n"));
    EXPECT_THAT(console(), HasSubstr("cue0: Ethernet address 00:00:00:00:00:00\n"));
}

TEST_F(cue_test, an_init_whose_pipe_opens_fail_gives_everything_back_and_the_next_one_works) {
    cue_model& c = start(false);
    expect_failed_opens_start_clean(wire_of(c), {"cue0: open rx pipe failed: NOMEM\n", "cue0: open tx pipe failed: NOMEM\n"});
}

TEST_F(cue_test, arp_and_echo_go_through_the_chip_and_back) {
    cue_model& c = start();
    EXPECT_EQ(c.regs[CUE_ETHCTL], CUE_ETHCTL_NORMAL);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.regs[CUE_PAR0 - i], cue_model::station[i]) << i;
    EXPECT_EQ(c.regs[CUE_TX_BUFCNT], 0x09);
    expect_arp_and_echo(wire_of(c), 300);
    EXPECT_EQ(c.bad_tx, 0);
}

// The 2-byte prefix is the frame's length: below 14, beyond what came after it, or missing
// altogether (a transfer shorter than the prefix) is an input error; the read goes on.
TEST_F(cue_test, receive_prefix_checks) {
    cue_model& c = start();
    const bytes frame = test_frame(cue_model::station, 100);
    auto with_prefix = [](uint16_t len, const bytes& f) {
        bytes t{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
        t.insert(t.end(), f.begin(), f.end());
        return t;
    };
    struct rcase { const char* name; bytes transfer; bool error; };
    const rcase cases[] = {
        {"empty transfer", {}, true},
        {"1 byte: half a prefix", {0x40}, true},
        {"prefix alone", {0x0e, 0x00}, true},
        {"prefix 13", with_prefix(13, bytes(13, 0)), true},
        {"prefix 14", with_prefix(14, bytes(14, 0)), false},
        {"prefix beyond the transfer", with_prefix(101, frame), true},
        {"prefix 0xffff", with_prefix(0xffff, frame), true},
        {"prefix shorter than the transfer", with_prefix(60, frame), false},
        {"prefix exact", with_prefix(100, frame), false},
    };
    for (const rcase& r : cases) {
        uint64_t e = ifp->if_data.ifi_ierrors, p = ifp->if_data.ifi_ipackets;
        c.raw_in.push_back(r.transfer);
        feed();
        EXPECT_EQ(ifp->if_data.ifi_ierrors - e, r.error ? 1u : 0u) << r.name;
        EXPECT_EQ(ifp->if_data.ifi_ipackets - p, r.error ? 0u : 1u) << r.name;
    }
    // A stale prefix from an earlier transfer must not be trusted by a short one.
    uint64_t e = ifp->if_data.ifi_ierrors;
    c.raw_in.push_back(with_prefix(100, frame));
    c.raw_in.push_back({0x01});
    feed();
    EXPECT_EQ(ifp->if_data.ifi_ierrors, e + 1);
}

TEST_F(cue_test, transmit_framing_and_oversize_frames) {
    cue_model& c = start();
    c.sent.clear();
    uint64_t oerr = ifp->if_data.ifi_oerrors;
    for (int len : {60, 1534, 1535, 70}) send(test_frame(peer_mac, len, static_cast<uint8_t>(len)));
    for (int i = 0; i < 5; ++i) feed();
    ASSERT_EQ(c.sent.size(), 3u);
    EXPECT_EQ(c.sent[0], test_frame(peer_mac, 60, 60));
    EXPECT_EQ(c.sent[1], test_frame(peer_mac, 1534, static_cast<uint8_t>(1534)));
    EXPECT_EQ(c.sent[2], test_frame(peer_mac, 70, 70));
    EXPECT_EQ(c.bad_tx, 0);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, oerr + 1);
}

// The filter: the broadcast bit alone with no groups; a group joined through the interface
// reaches the list and the filter, and goes again when left; a range or promiscuous mode
// opens the whole table.
TEST_F(cue_test, joined_groups_reach_the_512_bit_filter) {
    cue_model& c = start(false);
    ASSERT_EQ(set_flags(IFF_UP, 0), 0);    // up without an Internet address: no group joined
    ASSERT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    const mac bcast = ethertest::broadcast;
    EXPECT_EQ(c.filter(), filter_of({bcast})) << "exactly the broadcast bit";
    const mac group = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    ASSERT_EQ(multi(SIOCADDMULTI, group), 0);
    EXPECT_EQ(sc()->cue_ec.ec_multicnt, 1);
    EXPECT_EQ(c.filter(), filter_of({bcast, group}));
    ASSERT_EQ(multi(SIOCDELMULTI, group), 0);
    EXPECT_EQ(sc()->cue_ec.ec_multicnt, 0);
    EXPECT_EQ(c.filter(), filter_of({bcast}));
    ASSERT_EQ(multi_range(), 0);
    EXPECT_EQ(c.filter(), bytes(64, 0xff));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
}

TEST_F(cue_test, mtu_and_promiscuous_mode) {
    cue_model& c = start();
    EXPECT_EQ(set_mtu(1501), EINVAL);
    EXPECT_EQ(set_mtu(1500), 0);
    EXPECT_EQ(set_flags(IFF_PROMISC, 0), 0);
    EXPECT_EQ(c.regs[CUE_ETHCTL], 0x19);
    EXPECT_EQ(c.filter(), bytes(64, 0xff));
    EXPECT_EQ(set_flags(0, IFF_PROMISC), 0);
    EXPECT_EQ(c.regs[CUE_ETHCTL], 0x09);
    EXPECT_EQ(set_flags(0, IFF_UP), 0);
    EXPECT_EQ(c.regs[CUE_ETHCTL], 0);
    EXPECT_EQ(set_flags(IFF_UP | IFF_PROMISC, 0), 0);
    EXPECT_EQ(c.regs[CUE_ETHCTL], 0x19) << "init programs promiscuous mode";
    EXPECT_EQ(ioctl(SIOCGIFMEDIA, nullptr), EINVAL) << "no media to ask about";
}

// One second after init the task reads the chip's counters once; nothing re-arms it.
TEST_F(cue_test, the_statistics_tick_runs_once_after_init) {
    cue_model& c = start(false);
    c.set16(CUE_TX_SINGLECOLL, 3);
    c.set16(CUE_TX_MULTICOLL, 0x100);
    c.set16(CUE_TX_EXCESSCOLL, 1);
    c.set16(CUE_RX_FRAMEERR, 2);
    ASSERT_EQ(set_address(), 0);
    uint64_t ierr = ifp->if_data.ifi_ierrors;
    hosted::clock_tick(hz);
    EXPECT_EQ(run_tasks(), 1);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 0x104u);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, ierr + 1);
    hosted::clock_tick(3 * hz);
    EXPECT_EQ(run_tasks(), 0);
}

TEST_F(cue_test, a_failed_send_stops_the_interface_through_the_stop_task) {
    cue_model& c = start();
    expect_failed_send_stops("cue0: cue_send error=IOERROR\n", 2);
    EXPECT_EQ(c.regs[CUE_ETHCTL], 0);
}

TEST_F(cue_test, watchdog_aborts_a_stuck_send_and_output_recovers) {
    cue_model& c = start();
    expect_watchdog_recovers(wire_of(c), 5);
}

// The tick task asleep in a register request when the adapter goes: detach counts the
// requests in progress and waits for it, so the task never resumes on a freed record.
TEST_F(cue_test, detach_waits_for_a_tick_task_in_a_request) {
    start(false);
    expect_detach_waits_for(&sc()->cue_tick_task, &sc()->cue_refcnt, 1);
}

TEST_F(cue_test, unplug_mid_transfer_detaches_cleanly) {
    cue_model& c = start();
    expect_unplug_clean(wire_of(c));
}

}  // namespace
}  // namespace usbetest
