// The iy driver over a model of its controller: banks behind register 0, the identification
// counter, the three-wire EEPROM, the SRAM behind the host-address register and the data
// port (addresses wrap at the SRAM's size), the transmit chain the chip follows and the
// receive ring it fills; the ring headers can be hostile.
#include "tests/host/dev/nic/iy_fixture.h"

#include "tests/host/net/short_frame_check.h"

namespace iytest {
namespace {

// The match: the identification counter, the EEPROM checksum, the IRQ the board can select
// (2 as code 2 like 9; 7 refused; none given: the EEPROM's).
TEST_F(iy_test, match_identification_and_irq) {
    EXPECT_EQ(match(10), 1);
    EXPECT_EQ(match(2), 1);
    EXPECT_EQ(match(7), 0);
    EXPECT_EQ(match(12), 0);
    EXPECT_EQ(match(LOC_ANY), 1);
    EXPECT_EQ(matched_irq, 10) << "EEPROM code 3";
    chip->eeprom[5] ^= 1;
    EXPECT_EQ(match(10), 0) << "a bad checksum matched";
    next_case();
    attach_up(2);
    EXPECT_EQ(chip->regs[1][IY_INT_SEL] & 7, 2) << "IRQ 2 programmed as code 2";
}

// Attach: the SRAM sized (32 KB: receive 0x00-0x57, transmit 0x58-0x7f in pages), the line,
// the EEPROM's IRQ reported when the row's differs; media: 10baseT chosen on a board that
// sensed coax.
TEST_F(iy_test, attach_sram_limits_and_media) {
    iy_cd = {nullptr, "iy", DV_IFNET, 0};
    static constexpr int16_t none[] = {-1};
    static constexpr const char* const names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
    locs_[ISACF_IRQ] = 5;
    row = {&iy_ca, &iy_cd, 0, FSTATE_NOTFOUND, locs_, 0, none, names};
    nictest::isa_args a(&row);
    device* d = nictest::isa_probe_attach(&row, a);
    ASSERT_NE(d, nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("iy0 at isa0 port 0x360-0x36f irq 5: address 52:54:00:12:34:56, "
                                                  "rev. 5, 32 kB\niy0: EEPROM irq setting 10 ignored\n"));
    sc = reinterpret_cast<iy_softc*>(d);
    ifp = iy_ifp(sc);
    intr_arg = sc;
    EXPECT_EQ(sc->rx_size, 0x5800);
    EXPECT_EQ(sc->tx_size, 0x2800);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(chip->regs[1][IY_RCV_LOWER], 0x00);
    EXPECT_EQ(chip->regs[1][IY_RCV_UPPER], 0x57);
    EXPECT_EQ(chip->regs[1][IY_XMT_LOWER], 0x58);
    EXPECT_EQ(chip->regs[1][IY_XMT_UPPER], 0x7f);
    EXPECT_EQ(sc->iy_media, IFM_ETHER | IFM_10_2) << "auto keeps the sensed coax";
    ifmedia_set(&sc->iy_ifmedia, IFM_ETHER | IFM_10_T);
    sc->iy_ifmedia.ifm_media = IFM_ETHER | IFM_10_T;
    {
        spl_guard s(IPL_NET);
        EXPECT_EQ(iy_mediachange(ifp), 0);
    }
    EXPECT_EQ(chip->regs[2][IY_MEDIA_SELECT] & (IY_MEDIA_TP | IY_MEDIA_BNC), IY_MEDIA_TP);
    ifmediareq req{};
    iy_mediastatus(ifp, &req);
    EXPECT_EQ(uint32_t(req.ifm_active), IFM_ETHER | IFM_10_T);
    // Other SRAM sizes.
    uint16_t port = 0x380;
    for (auto [size, rx] : {std::pair{65536u, 0xb000}, {16384u, 0x2800}, {8192u, 4096}}) {
        iy_chip c(port, size);
        c.attach();
        iy_softc t{};
        t.sc_iot = I386_BUS_SPACE_IO;
        t.sc_ioh = port;
        port = static_cast<uint16_t>(port + 0x10);
        iy_size_sram(&t);
        EXPECT_EQ(t.sram, int(size));
        EXPECT_EQ(t.rx_size, rx);
    }
}

// Transmit: 59 bytes go as 60 (29 words, a word with the last byte, no zero words), 41 as 60
// (20 words, one with the last byte, 9 zero words); a second frame while the first is out
// is linked into its header and resumed with 0x1c; a frame that would start within 8 bytes
// of the SRAM's end goes to the start of the transmit area; a full ring waits with
// output-active set until the transmit event.
TEST_F(iy_test, transmit_sizes_chaining_and_ring) {
    attach_up();
    for (int len : {59, 41}) {
        SCOPED_TRACE(len);
        const auto b = send_bytes(packet({len}, static_cast<uint8_t>(len)));
        ASSERT_FALSE(chip->sent.empty());
        const auto& s = chip->sent.back();
        ASSERT_EQ(s.size(), 60u);
        EXPECT_TRUE(std::equal(b.begin(), b.end(), s.begin()));
        for (size_t i = b.size(); i < 60; ++i) EXPECT_EQ(s[i], 0) << i;
        EXPECT_EQ(intr(), 1);
    }
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
    // Chaining.
    chip->auto_tx = false;
    chip->commands.clear();
    send(packet({100}, 1));
    send(packet({200}, 2));
    EXPECT_EQ(chip->commands, (std::vector<uint8_t>{IY_TRANSMIT, IY_RESUME_XMT}));
    EXPECT_TRUE(chip->rd16(static_cast<uint32_t>(sc->tx_start + 6)) & IY_XMT_CHAIN) << "not linked";
    chip->run_tx();
    EXPECT_EQ(chip->sent.size(), 4u);
    EXPECT_EQ(chip->sent[3].size(), 200u);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->tx_start, sc->tx_end) << "not reclaimed";
    // Near the end of SRAM.
    sc->tx_start = sc->tx_end = static_cast<int>(chip->sram) - 6;
    chip->auto_tx = true;
    send(packet({80}, 3));
    EXPECT_EQ(sc->tx_last, sc->rx_size) << "placed within 8 bytes of the end";
    EXPECT_EQ(chip->sent.back().size(), 80u);
    EXPECT_EQ(intr(), 1);
    // A full ring.
    chip->auto_tx = false;
    int queued = 0;
    for (int i = 0; i < 20 && !(if_flags_of(ifp) & IFF_OACTIVE); ++i, ++queued) send(packet({1500}, 4));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_LT(queued, 20);
    chip->run_tx();
    EXPECT_EQ(intr(), 1);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
}

// The transmit area holds old bytes (another frame's, or what the SRAM held at power-up):
// a short frame after a full one is written with its zero padding.
TEST_F(iy_test, a_short_frame_after_a_full_one_is_zero_padded_on_the_wire) {
    attach_up();
    std::fill(chip->mem.begin() + sc->rx_size, chip->mem.end(), uint8_t(0xa5));
    nettest::expect_short_frame_zero_padded([&](const std::vector<uint8_t>& f) { send(packet_of(f)); },
                                            [&] {
                                                std::vector<uint8_t> w;
                                                if (!chip->sent.empty()) w = chip->sent.back();
                                                EXPECT_EQ(intr(), 1);
                                                return w;
                                            });
    EXPECT_EQ(chip->sent.back().size(), 60u);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
}

// Receive: frames out of the ring (14 to 1518 bytes); a byte count below 14 or above 1518,
// an odd next address or one outside the receive area is an input error and restarts the
// chip.
TEST_F(iy_test, receive_and_hostile_headers) {
    attach_up();
    for (int len : {14, 60, 61, 1518}) {
        const auto f = frame(len, static_cast<uint8_t>(len));
        chip->receive(f);
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u) << len;
        EXPECT_EQ(nettest::chain_bytes(ether().input[0]), f);
        free_input();
    }
    struct {
        const char* name;
        int count, next;
    } bad[] = {{"count 13", 13, -1}, {"count 1519", 1519, -1}, {"odd next", -1, 0x101}, {"next past the area", -1, 0x5800}};
    uint32_t ierrors = 0;
    for (auto& b : bad) {
        SCOPED_TRACE(b.name);
        const size_t resets = std::count(chip->commands.begin(), chip->commands.end(), IY_RESET);
        chip->receive(frame(100), b.count, b.next);
        EXPECT_EQ(intr(), 1);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, ++ierrors);
        EXPECT_GT(std::count(chip->commands.begin(), chip->commands.end(), IY_RESET), long(resets));
        EXPECT_EQ(sc->rx_start, 0) << "the ring not restarted";
        // Good frames again from the ring's start.
        chip->receive(frame(64, 9));
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        free_input();
    }
}

// The receive bound: a ring whose headers the chip keeps marking done and linking back
// (here a frame whose next-frame address is its own) is walked at most 64 frames per
// receive event, and the next event goes on from there; the transmit reclaim walks a chain
// the chip linked into a loop at most once round the transmit area.
TEST_F(iy_test, receive_bound_and_ring_walks_per_call) {
    attach_up();
    const auto f = frame(60, 5);
    const uint32_t at = static_cast<uint32_t>(sc->rx_start);
    chip->wr16(at, IY_RCV_DONE);
    chip->wr16(at + 2, 0x2000);
    chip->wr16(at + 4, static_cast<uint16_t>(at));
    chip->wr16(at + 6, static_cast<uint16_t>(f.size()));
    for (size_t i = 0; i < f.size(); ++i) chip->mem[at + 8 + i] = f[i];
    for (int event = 1; event <= 2; ++event) {
        SCOPED_TRACE(event);
        chip->status |= IY_RX_INT;
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ether().input.size(), size_t(IY_RX_FRAMES)) << "one event took more than its bound";
        EXPECT_EQ(ifp->if_data.ifi_ipackets, uint32_t(event * IY_RX_FRAMES));
        free_input();
    }
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 0u);
    chip->wr16(at, 0);                     // the ring ends again

    // A finished frame whose chain word points at itself.
    chip->auto_tx = false;
    send(packet({100}, 1));
    const uint32_t t = static_cast<uint32_t>(sc->tx_start);
    chip->wr16(t, IY_XMT_DONE);
    chip->wr16(t + 2, IY_XMT_OK | 1);
    chip->wr16(t + 4, static_cast<uint16_t>(t));
    chip->wr16(t + 6, static_cast<uint16_t>(chip->rd16(t + 6) | IY_XMT_CHAIN));
    const uint32_t before = ifp->if_data.ifi_collisions;
    iy_tx_reclaim(sc);
    EXPECT_LE(ifp->if_data.ifi_collisions - before, uint32_t(sc->tx_size / 16)) << "the loop walked past one round";
    EXPECT_GT(ifp->if_data.ifi_collisions - before, 0u);
}

// Multicast: single addresses loaded by a setup command; 64 groups switch to receive-all
// without one.
TEST_F(iy_test, multicast_setup_and_64_groups) {
    attach_up();
    ethercom* ec = &sc->sc_ethercom;
    nictest::add_group(ec, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});
    {
        spl_guard s(IPL_NET);
        iy_multicast_sync(sc);
    }
    EXPECT_EQ(chip->mc_setups, 1);
    EXPECT_EQ(chip->mc_addrs, (std::vector<uint8_t>{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}));
    EXPECT_EQ(chip->regs[2][IY_RECV_MODE], 0x14);
    nictest::free_groups(ec);
    for (int i = 0; i < 64; ++i) nictest::add_group(ec, {0x01, 0x00, 0x5e, 0x00, 0x01, static_cast<uint8_t>(i)});
    {
        spl_guard s(IPL_NET);
        iy_multicast_sync(sc);
    }
    EXPECT_EQ(chip->mc_setups, 1) << "a setup command for 64 groups";
    EXPECT_EQ(chip->regs[2][IY_RECV_MODE], 0x15);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
    nictest::free_groups(ec);
}

}  // namespace
}  // namespace iytest
