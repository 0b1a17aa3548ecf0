// The i82586 core through its 3C507 front end (ef) over the 82586 and board models: the
// ID-port probe and attach, initialisation and the cable test, the buffer layout, the two
// transmit buffers, the receive ring with its hostile counts and lengths, the receiver's
// restarts, the error counters and the multicast list.
#include "tests/host/dev/nic/ie_fixture.h"

#include "tests/host/net/short_frame_check.h"

namespace ietest {
namespace {

// The probe finds the boards by their signature, with memory and IRQ from their registers
// (0x0b: 64 KB at 0xc8000, the SCP at board offset 0xfff4); the attach names the model and
// its BCD revision (0x12 is 12); a second location takes the next board without activating
// the ID port again; channel attention is register 0x0b.
TEST_F(ie_test, ef_probe_and_attach) {
    ef_board& a = board(0x300, 0x0b, 9);
    ef_board& b = board(0x330, 0x00, 10);
    b.part[1] = 0x71;
    ASSERT_NE(attach(0), nullptr);
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("ef0 at isa0 port 0x300-0x30f iomem 0xc8000-0xd7fff irq 9 address 52:54:00:12:34:56, type "
                          "3C507, rev. 12\n"));
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->scp, 0xfff4);
    EXPECT_EQ(a.chip.scb, 8);
    EXPECT_GT(a.attentions, 0);
    EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, IFM_ETHER | IFM_10_2) << "register 0x0d bit 7: coax";
    EXPECT_EQ(nictest::isa_intr_on(9).fun, i82586_intr);
    size_t id_writes = 0;
    for (const auto& w : hosted::port_writes()) id_writes += w.port == 0x100;
    // The first interface goes; the boards and the bus record stay.
    if_detach(ifp);
    ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
    sc = nullptr;
    hosted::console_clear();
    const size_t before = hosted::port_writes().size();
    ASSERT_NE(attach(1), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ef1 at isa0 port 0x330-0x33f iomem 0xc0000-0xc3fff irq 10 address "
                                                  "52:54:00:12:34:56, type 3C507-TP, rev. 12\n"));
    EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, IFM_ETHER | IFM_10_T);
    size_t later = 0;
    for (size_t i = before; i < hosted::port_writes().size(); ++i) later += hosted::port_writes()[i].port == 0x100;
    EXPECT_EQ(later, 0u) << "the ID port activated again";
    EXPECT_GT(id_writes, 255u * 3);
    EXPECT_EQ(attach(2), nullptr);
}

// A board whose 82586 never answers is left without a line; a board whose signature is
// marked unusable is not found.
TEST_F(ie_test, ef_board_refused) {
    board(0x300, 0x03).chip.dead = true;
    EXPECT_NE(attach(), nullptr);
    EXPECT_EQ(sc, nullptr);
    EXPECT_THAT(hosted::console_text(), Not(HasSubstr("type 3C507")));
    next_case();
    board(0x300, 0x23);
    EXPECT_EQ(attach(), nullptr);
}

// The buffer area: 3096 + 828 bytes after alignment hold one receive frame with three
// buffers; one byte less holds none, which the front end refuses at attach.
TEST_F(ie_test, buffer_area_sizes) {
    i82586_softc r{};
    for (auto [area, size, want] : {std::tuple{24, 3096 + 828, 1}, {26, 3096 + 828 + 2, 1}, {24, 3096 + 827, 0},
                                    {24, 3096 + 2 * 828, 2}, {24, 100, -3}}) {
        r.buf_area = area;
        r.buf_area_sz = size;
        EXPECT_EQ(i82586_rx_frames_fit(&r), want) << area << " " << size;
    }
    board(0x300, 0x0b);
    ASSERT_NE(attach(), nullptr);
    up();
    EXPECT_EQ(sc->nframes, (65536 - 12 - 24 - 3096) / 828);
    EXPECT_EQ(sc->nrxbuf, 3 * sc->nframes);
    EXPECT_EQ(sc->rbufs + sc->nrxbuf * 256, sc->rbds + sc->nrxbuf * 12 + sc->nrxbuf * 256);
    EXPECT_LE(sc->rbufs + sc->nrxbuf * 256, sc->scp) << "the layout runs into the SCP";
}

// Initialisation: the configure bytes, the station address, the cable test's findings
// (reported, never fatal), no multicast setup for an empty list.
TEST_F(ie_test, init_configure_and_tdr) {
    struct {
        uint16_t tdr;
        const char* line;
    } cases[] = {
        {IE_TDR_SUCCESS, ""},
        {IE_TDR_OPEN | 12, "ef0: TDR detected incorrect termination 12 clocks away\n"},
        {IE_TDR_SHORT | 7, "ef0: TDR detected a short circuit 7 clocks away\n"},
        {IE_TDR_XCVR, "ef0: transceiver problem\n"},
        {0x0001, "ef0: TDR returned unknown status 0x1\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        board(0x300, 0x0b).chip.tdr_result = c.tdr;
        ASSERT_NE(attach(), nullptr);
        hosted::console_clear();
        if_flags_set(ifp, IFF_UP);
        EXPECT_EQ(init(), 0);
        EXPECT_EQ(hosted::console_text(), c.line);
        EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
        EXPECT_EQ(chip().config, (std::vector<uint8_t>{0x0c, 0x08, 0x40, 0x2e, 0x00, 0x60, 0x00, 0xf2, 0x00, 0x00,
                                                       0x40, 0xff}));
        EXPECT_EQ(chip().address, std::vector<uint8_t>(nictest::board_address, nictest::board_address + 6));
        EXPECT_EQ(chip().mcast_setups, 0);
        EXPECT_TRUE(chip().ru_ready);
        next_case();
    }
}

// Transmit: a 60-byte packet goes out as 64; two frames fill both buffers, the second
// started by the first's completion; a third waits with output-active set; a frame above
// 1518 bytes is dropped as an output error and nothing of it is copied.
TEST_F(ie_test, transmit_sizes_and_back_to_back) {
    board(0x300, 0x0b);
    ASSERT_NE(attach(), nullptr);
    up();
    auto b0 = send_bytes(packet({60}, 1));
    ASSERT_EQ(chip().sent.size(), 1u);
    b0.resize(64, 0);
    EXPECT_EQ(chip().sent[0].size(), 64u);
    EXPECT_TRUE(std::equal(b0.begin(), b0.begin() + 60, chip().sent[0].begin()));
    EXPECT_EQ(ifp->if_timer, 5);
    const auto b1 = send_bytes(packet({1000, 514}, 2));
    EXPECT_EQ(chip().sent.size(), 1u) << "the second started before the first completed";
    EXPECT_EQ(sc->xmit_busy, 2);
    send(packet({100}, 3));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    // The chip finishes each frame at once: one interrupt runs the rest of the queue.
    EXPECT_EQ(tx_done(), 1);
    ASSERT_EQ(chip().sent.size(), 3u);
    EXPECT_EQ(chip().sent[1], b1);
    EXPECT_EQ(chip().sent[2].size(), 100u);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
    EXPECT_EQ(sc->xmit_busy, 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);

    // Too long: dropped, the transmit buffers and their neighbours untouched.
    const std::vector<uint8_t> before(chip().mem + sc->xbufs, chip().mem + sc->rframes + 24);
    hosted::console_clear();
    send(packet({1519}, 4));
    EXPECT_EQ(hosted::console_text(), "ef0: tbuf overflow\n");
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(chip().sent.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(chip().mem + sc->xbufs, chip().mem + sc->rframes + 24), before);
    // A failed transmission: counted with its line; sixteen collisions add 16.
    chip().fail_status = IE_XS_EXCMAX;
    send(packet({80}));
    hosted::console_clear();
    EXPECT_EQ(tx_done(), 1);
    EXPECT_EQ(hosted::console_text(), "ef0: too many collisions\n");
    EXPECT_EQ(ifp->if_data.ifi_collisions, 16u);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 2u);
}

// A short frame after full ones through both transmit buffers: it lands in a buffer a full
// frame used and goes out as 64 bytes, every one after its own 42 a zero.
TEST_F(ie_test, a_short_frame_after_full_ones_is_zero_padded_on_the_wire) {
    board(0x300, 0x0b);
    ASSERT_NE(attach(), nullptr);
    up();
    std::vector<uint8_t> last;
    nettest::expect_short_frame_zero_padded([&](const std::vector<uint8_t>& f) { send(packet_of(f)); },
                                            [&] {
                                                std::vector<uint8_t> w;
                                                if (!chip().sent.empty()) w = chip().sent.back();
                                                EXPECT_EQ(tx_done(), 1);
                                                return last = w;
                                            },
                                            IE_NTXBUF);
    ASSERT_EQ(last.size(), 64u);
    EXPECT_EQ(std::vector<uint8_t>(last.begin() + 60, last.end()), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(ifp->if_data.ifi_opackets, uint32_t(IE_NTXBUF + 1));
}

// Receive: 600 bytes in three buffers (256, 256, 88) arrive in a header mbuf with a cluster,
// the payload aligned; frames fill the ring round and round.
TEST_F(ie_test, receive_600_in_three_buffers) {
    board(0x300, 0x0b);
    ASSERT_NE(attach(), nullptr);
    up();
    const auto f = frame(600, 3);
    EXPECT_EQ(rx(f), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    expect_frame_up(ether().input[0], f);
    EXPECT_TRUE(ether().input[0]->m_flags & M_EXT);
    EXPECT_EQ(sc->rbhead, 3);
    free_input();
    for (int i = 0; i < 2 * sc->nframes; ++i) {
        const auto g = frame(60 + (i * 37) % 1400, static_cast<uint8_t>(i));
        ASSERT_EQ(rx(g), 1) << i;
        ASSERT_EQ(ether().input.size(), 1u) << i;
        EXPECT_EQ(nettest::chain_bytes(ether().input[0]), g) << i;
        free_input();
    }
}

// What the chip writes is not trusted: a count beyond its 256-byte buffer is clamped, a
// frame shorter than a header or longer than 1518 bytes is dropped with its buffers freed
// (the ring goes on), a buffer chain without a last bit is walked once round the ring and
// resets the board.
TEST_F(ie_test, receive_hostile_counts_and_lengths) {
    board(0x300, 0x0b);
    ASSERT_NE(attach(), nullptr);
    up();
    struct {
        const char* name;
        int len;
        std::vector<int> counts;
    } drops[] = {
        {"10 bytes", 10, {}},
        {"13 bytes", 13, {}},
        {"1519 bytes", 1519, {}},
        {"counts past the buffers: 6 x 0x3fff clamped to 1536", 1536, {0x3fff, 0x3fff, 0x3fff, 0x3fff, 0x3fff, 0x3fff}},
    };
    uint32_t ierrors = 0;
    for (auto& d : drops) {
        SCOPED_TRACE(d.name);
        const int head = sc->rbhead;
        EXPECT_EQ(rx(frame(d.len), IE_FD_COMPLETE | IE_FD_OK, d.counts), 1);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, ++ierrors);
        EXPECT_NE(sc->rbhead, head) << "buffers not freed";
        // The ring goes on.
        EXPECT_EQ(rx(frame(100, 1)), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        free_input();
    }
    // A count beyond its buffer is taken as the buffer's 256 bytes.
    const auto g = frame(300, 5);
    EXPECT_EQ(rx(g, IE_FD_COMPLETE | IE_FD_OK, {0x3fff, 44}), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(nettest::chain_bytes(ether().input[0]), g);
    free_input();
    // No last bit anywhere: the scan stops after the ring and the board is reset.
    std::vector<int> all(static_cast<size_t>(sc->nrxbuf), 256);
    for (int i = 0; i < sc->nrxbuf; ++i) {
        const int b = IE_RBD_ADDR(sc, i);
        chip().wr16(b + IE_RBD_STATUS, IE_RBD_USED | 256);
    }
    chip().wr16(IE_RFRAME_ADDR(sc, sc->rfhead) + IE_RFRAME_STATUS, IE_FD_COMPLETE | IE_FD_OK);
    chip().raise(IE_ST_RECV);
    hosted::console_clear();
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ef0: reset\n"));
    EXPECT_TRUE(ether().input.empty());
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING) << "not initialised again";
}

// The receiver: a dropped frame that ran out of resources makes the next not-ready
// indication restart the unit without an error; out of resources at the ring's end
// restarts it with one; every 1024 passes over an incomplete head the chip's error
// counters are added and cleared.
TEST_F(ie_test, receiver_restarts_and_counters) {
    board(0x300, 0x0b);
    ASSERT_NE(attach(), nullptr);
    up();
    EXPECT_EQ(rx(frame(64), IE_FD_COMPLETE | IE_FD_RNR), 1);
    EXPECT_EQ(sc->rnr_expect, 1);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    const size_t cmds = chip().commands.size();
    chip().ru_ready = false;
    chip().raise(IE_ST_RNR, IE_RUS_NOSPACE);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->rnr_expect, 0);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u) << "an expected restart counted";
    EXPECT_TRUE(chip().ru_ready);
    EXPECT_GT(chip().commands.size(), cmds);
    // Out of resources, not expected: restarted and counted.
    chip().ru_ready = false;
    chip().raise(IE_ST_RNR, IE_RUS_NOSPACE);
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(chip().ru_ready);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 2u);
    // The counters.
    for (int r = IE_SCB_ERRCRC; r <= IE_SCB_ERROVR; r += 2) chip().wr16(sc->scb + r, 3);
    ie_stats_countdown = 2;
    chip().raise(IE_ST_RECV);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 2u);
    chip().raise(IE_ST_RECV);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 2u + 12);
    EXPECT_EQ(ie_stats_countdown, 1024);
    for (int r = IE_SCB_ERRCRC; r <= IE_SCB_ERROVR; r += 2) EXPECT_EQ(chip().rd16(sc->scb + r), 0);
}

// The multicast list: single addresses are loaded after the next transmission; a range
// makes the interface all-multicast without another configure.
TEST_F(ie_test, multicast_list_and_range) {
    board(0x300, 0x0b);
    ASSERT_NE(attach(), nullptr);
    up();
    ethercom* ec = &sc->sc_ethercom;
    nictest::add_group(ec, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});
    nictest::add_group(ec, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02});
    ether().ioctl_result = ENETRESET;
    ifreq ifr{};
    EXPECT_EQ(i82586_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    EXPECT_EQ(sc->want_mcsetup, 1);
    EXPECT_EQ(sc->mcast_count, 2);
    send(packet({60}));
    EXPECT_EQ(tx_done(), 1);
    EXPECT_EQ(chip().mcast_setups, 1);
    EXPECT_EQ(chip().multicast.size(), 12u);
    EXPECT_EQ(chip().multicast[11], 0x01);
    nictest::add_group(ec, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x10}, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x20});
    const int configures = chip().configures;
    ether().ioctl_result = 0;
    sc->mcast_count = 0;
    i82586_multicast_list(sc);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
    EXPECT_EQ(chip().configures, configures);
    nictest::free_groups(ec);
}

// The watchdog logs, counts and resets the board.
TEST_F(ie_test, watchdog) {
    board(0x300, 0x0b);
    ASSERT_NE(attach(), nullptr);
    up();
    ifp->if_watchdog(ifp);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ef0: device timeout\n"));
    EXPECT_THAT(hosted::console_text(), HasSubstr("ef0: reset\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
}

// A chip that raises a cause again as soon as it is acknowledged is served a bounded
// number of passes per interrupt, never forever, and the next interrupt is served again.
TEST_F(ie_test, interrupt_passes_are_bounded) {
    board(0x300, 0x0b);
    ASSERT_NE(attach(), nullptr);
    up();
    chip().sticky = IE_ST_CNA;
    for (int call = 0; call < 2; ++call) {
        chip().raise(IE_ST_CNA);
        const size_t acks = chip().commands.size();
        EXPECT_EQ(intr(), 1);
        EXPECT_GT(chip().commands.size() - acks, 1u);
        EXPECT_LE(chip().commands.size() - acks, 64u) << "an unending cause served on and on";
    }
    chip().sticky = 0;
    chip().raise(IE_ST_CNA);
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
}

// StarLAN: the type from the configuration byte (0x23: StarLAN Fiber, revision 2; type
// nibbles 0 and above 3 refused), the memory size by the chip probe on trial windows (the
// first that answers, 64 KB first), the row's size respected, and a made-up station address
// said so.
TEST_F(ie_test, ai_type_size_and_address) {
    struct {
        uint8_t config;
        uint32_t size;
        int row_size;
        int want;                          // 0: no match
    } cases[] = {
        {0x23, 0x8000, 0, 0x8000}, {0x21, 0x10000, 0, 0x10000}, {0x12, 0x4000, 0, 0x4000},
        {0x20, 0x8000, 0, 0}, {0x24, 0x8000, 0, 0}, {0x23, 0x8000, 0x4000, 0}, {0x23, 0xc000, 0xc000, 0xc000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.config);
        ai_board b(0x300, 0xd0000, c.size, c.config);
        b.attach();
        nictest::isa_args a(0x300, 0xd0000, c.row_size, 10);
        cfdata cf{};
        EXPECT_EQ(ai_match(nictest::isa_bus(), &cf, &a.ia), c.want ? 1 : 0);
        if (c.want) {
            EXPECT_EQ(a.iomem[0].ir_size, c.want);
            EXPECT_EQ(a.io[0].ir_size, 16);
        }
        next_case();
    }
    ai_board dead(0x300, 0xd0000, 0x8000, 0x23);
    dead.chip.dead = true;
    dead.attach();
    nictest::isa_args a(0x300, 0xd0000, 0, 10);
    cfdata cf{};
    EXPECT_EQ(ai_match(nictest::isa_bus(), &cf, &a.ia), 0);
    next_case();

    ai_board b(0x300, 0xd0000, 0x8000, 0x23);
    b.attach();
    ai_cd = {nullptr, "ai", DV_IFNET, 0};
    int l[ISACF_NLOCS] = {0x300, 0, 0xd0000, 0, 10, LOC_ANY, LOC_ANY};
    memcpy(locs_, l, sizeof l);
    row = {&ai_ca, &ai_cd, 0, FSTATE_NOTFOUND, locs_, 0, no_parents, isa_names};
    nictest::isa_args r(&row);
    device* d = nictest::isa_probe_attach(&row, r);
    ASSERT_NE(d, nullptr);
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("ai0 at isa0 port 0x300-0x30f iomem 0xd0000-0xd7fff irq 10\n"
                          "ai0: no station address on board, using 02:00:00:03:00:00\n"
                          "ai0: address 02:00:00:03:00:00, type StarLAN Fiber, rev. 2\n"));
    sc = &reinterpret_cast<ai_softc*>(d)->sc_ie;
    ifp = ie_ifp(sc);
    intr_arg = sc;
    EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, IFM_ETHER | IFM_MANUAL);
    EXPECT_EQ(sc->scp, 0x8000 - 12);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(sc->nframes, (0x8000 - 36 - 3096) / 828);
    send(packet({100}));
    ASSERT_EQ(b.chip.sent.size(), 1u);
    EXPECT_TRUE(b.chip.receive(frame(80, 2)));
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(nettest::chain_bytes(ether().input[0]), frame(80, 2));
}

// The EtherExpress 16 EEPROM of these tests: IRQ code and connector in word 0, the address
// in words 4, 3, 2, twisted pair in word 5, memory in word 6, the checksum.
void ix_eeprom(ix_board& b, uint16_t w0, uint16_t w5, uint16_t w6) {
    b.eeprom[0] = w0;
    b.eeprom[4] = 0x5254;
    b.eeprom[3] = 0x0012;
    b.eeprom[2] = 0x3456;
    b.eeprom[5] = w5;
    b.eeprom[6] = w6;
    b.checksum();
}

// The match: the auto-identification, the EEPROM's memory configuration (0x30: 32 KB at
// 0xd0000, decode registers 0x30, 0x10, 0xcf, 0xf0), its checksum and IRQ (word 0 0x3000:
// code 1, IRQ 9), the row's requests.
TEST_F(ie_test, ix_match_decode_and_irq) {
    struct {
        const char* name;
        uint16_t w6;
        bool bad_sum;
        int row_mem, row_irq;
        int want_base, want_size;          // 0: no match
    } cases[] = {
        {"0x30", 0x30, false, LOC_ANY, LOC_ANY, 0xd0000, 32768},
        {"0x01", 0x01, false, LOC_ANY, LOC_ANY, 0xc0000, 16384},
        {"0xf0", 0xf0, false, LOC_ANY, 9, 0xd0000, 65536},
        {"0x05: not a run of pages", 0x05, false, LOC_ANY, LOC_ANY, 0, 0},
        {"0: no memory", 0x00, false, LOC_ANY, LOC_ANY, 0, 0},
        {"bad checksum", 0x30, true, LOC_ANY, LOC_ANY, 0, 0},
        {"another base asked", 0x30, false, 0xc8000, LOC_ANY, 0, 0},
        {"another IRQ asked", 0x30, false, LOC_ANY, 10, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ix_board b(0x300, 32768);
        ix_eeprom(b, 0x3000, 0, c.w6);
        if (c.bad_sum) b.eeprom[63] ^= 1;
        b.attach();
        nictest::isa_args a(0x300, c.row_mem, 0, c.row_irq);
        cfdata cf{};
        EXPECT_EQ(ix_match(nictest::isa_bus(), &cf, &a.ia), c.want_size ? 1 : 0);
        if (c.want_size) {
            EXPECT_EQ(a.iomem[0].ir_addr, c.want_base);
            EXPECT_EQ(a.iomem[0].ir_size, c.want_size);
            EXPECT_EQ(a.irq[0].ir_irq, 9);
            EXPECT_EQ(b.writes[IX_IRQ].back(), 1) << "the IRQ code, interrupts off";
        }
        if (c.w6 == 0x30 && c.want_size) {
            EXPECT_EQ(b.writes[IX_MEMDEC], std::vector<uint8_t>{0x30});
            EXPECT_EQ(b.writes[IX_MCTRL], std::vector<uint8_t>{0x10});
            EXPECT_EQ(b.writes[IX_MPCTRL], std::vector<uint8_t>{0xcf});
            EXPECT_EQ(b.writes[IX_MECTRL], std::vector<uint8_t>{0xf0});
        }
        next_case();
    }
    // Not an EtherExpress: nothing answers the identification.
    nictest::isa_args a(0x300, LOC_ANY, 0, LOC_ANY);
    cfdata cf{};
    EXPECT_EQ(ix_match(nictest::isa_bus(), &cf, &a.ia), 0);
}

// A 16 KB board goes by programmed I/O (its size found by the word and byte passes, the
// line saying so); a 32 KB board through the window. Both run frames both ways; word 0
// 0x3000 with word 5 bit 0 clear defaults to 10base2.
TEST_F(ie_test, ix_pio_and_memory_mode) {
    for (uint32_t size : {16384u, 32768u}) {
        SCOPED_TRACE(size);
        ix_board b(0x300, size);
        ix_eeprom(b, 0x3000, 0, size == 16384 ? 0x01 : 0x30);
        b.in_hole = size > 16384;
        b.hole_base = 0xd0000;
        b.attach();
        ix_cd = {nullptr, "ix", DV_IFNET, 0};
        int l[ISACF_NLOCS] = {0x300, 0, LOC_ANY, 0, 9, LOC_ANY, LOC_ANY};
        memcpy(locs_, l, sizeof l);
        row = {&ix_ca, &ix_cd, 0, FSTATE_NOTFOUND, locs_, 0, no_parents, isa_names};
        nictest::isa_args r(&row);
        device* d = nictest::isa_probe_attach(&row, r);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(ifunit("ix0"), nullptr);
        const std::string pio = "ix0: unsupported memory config, using PIO to access 16384 bytes of memory\n";
        if (size == 16384) EXPECT_THAT(hosted::console_text(), HasSubstr(pio));
        else EXPECT_THAT(hosted::console_text(), Not(HasSubstr("PIO")));
        EXPECT_THAT(hosted::console_text(), HasSubstr(" address 52:54:00:12:34:56, type EtherExpress/16\n"));
        sc = &reinterpret_cast<ix_softc*>(d)->sc_ie;
        ifp = ie_ifp(sc);
        intr_arg = sc;
        EXPECT_EQ(reinterpret_cast<ix_softc*>(d)->use_pio, size == 16384 ? 1 : 0);
        EXPECT_EQ(sc->sc_msize, size);
        EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, IFM_ETHER | IFM_10_2);
        EXPECT_EQ(b.writes[IX_IRQ].back(), 1 | IX_IRQ_ENABLE);
        if_flags_set(ifp, IFF_UP);
        ASSERT_EQ(init(), 0);
        const auto bytes = send_bytes(packet({200, 55}, 7));
        ASSERT_EQ(b.chip.sent.size(), 1u);
        EXPECT_EQ(b.chip.sent[0], bytes);
        EXPECT_TRUE(b.chip.receive(frame(700, 8)));
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        EXPECT_EQ(nettest::chain_bytes(ether().input[0]), frame(700, 8));
        next_case();
    }
}

}  // namespace
}  // namespace ietest
