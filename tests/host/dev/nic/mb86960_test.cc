// The MB86960 core with its ate and fmv front ends over the board model: the ISA match and
// attach of both boards (patterns, jumpers, the ate EEPROM and its IRQ tables, the fmv
// registers), the two transmit halves, the receive buffer with hostile entries, the
// deferred multicast filter, the 16-collision skip, the watchdog and the bounded loops.
#include "tests/host/dev/nic/mb86960_fixture.h"

#include "tests/host/net/short_frame_check.h"

namespace mbtest {
namespace {

// The ate match: the register patterns, the jumper's I/O base against the row's port, the
// EEPROM (read serially) whose byte 0 must copy the jumper register, the IRQ from the table
// byte 31 selects, the address checks; then the attach lines and the chip set up as type 1.
TEST_F(mb_test, ate_probe_attach_eeprom_and_irq_tables) {
    struct irq_case {
        uint8_t sel, option;
        int index, irq;
    } irqs[] = {{0x35, 0, 2, 14}, {0x30, 0, 0, 10}, {0x10, 0, 1, 11}, {0x50, 0, 3, 15}, {0x40, 0x04, 2, 12},
                {0x60, 0x00, 2, 5}, {0x00, 0, 3, 9}, {0x70, 0x04, 0, 3}};
    for (const irq_case& c : irqs) {
        SCOPED_TRACE(testing::Message() << "byte 31 " << std::hex << int(c.sel) << " index " << c.index);
        make_ate(c.index, c.sel).eeprom[25] = c.option;
        int irq = 0;
        EXPECT_EQ(match(board_kind::ate, port, LOC_ANY, &irq), 1);
        EXPECT_EQ(irq, c.irq);
        EXPECT_EQ(board->ee_ctrl_idle(), true);
        next_case();
    }
    struct refuse_case {
        const char* name;
        void (*spoil)(mb86960_board&);
        int at, irq;
    } refused[] = {
        {"EEPROM byte 0 differs from the jumper", [](mb86960_board& b) { b.eeprom[0] ^= 0x01; }, port, LOC_ANY},
        {"address with the local bit (0x02)", [](mb86960_board& b) { b.eeprom[8] = 0x02; }, port, LOC_ANY},
        {"address with the group bit", [](mb86960_board& b) { b.eeprom[8] = 0x01; }, port, LOC_ANY},
        {"address 00:00:00", [](mb86960_board& b) { b.eeprom[10] = 0; }, port, LOC_ANY},
        {"jumpered to 0x280",
         [](mb86960_board& b) { b.jumper = b.eeprom[0] = static_cast<uint8_t>((b.jumper & 0xf8) | 1); }, port, LOC_ANY},
        {"port not in the table", [](mb86960_board&) {}, 0x2b0, LOC_ANY},
        {"wildcard port", [](mb86960_board&) {}, LOC_ANY, LOC_ANY},
        {"pattern: DLCR5 bit 7", [](mb86960_board& b) { b.dlcr[5] = 0x80; }, port, LOC_ANY},
        {"pattern: DLCR2 bits 4-6", [](mb86960_board& b) { b.dlcr[2] = 0x10; }, port, LOC_ANY},
        {"nothing there", [](mb86960_board& b) { b.all_ones = true; }, port, LOC_ANY},
    };
    for (const refuse_case& c : refused) {
        SCOPED_TRACE(c.name);
        c.spoil(make_ate());
        EXPECT_EQ(match(board_kind::ate, c.at, c.irq), 0);
        next_case();
    }
    // A configured IRQ that is not the board's.
    make_ate();
    EXPECT_EQ(match(board_kind::ate, port, 10), 0);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ate_match: irq mismatch; kernel configured 10 != board configured 14\n"));
    next_case();

    // The names by EEPROM byte 30.
    const char* names[] = {"AT-1700T", "AT-1700BT", "AT-1700FT", "AT-1700AT", "unknown (RE-2000?)"};
    for (uint8_t type = 0; type < 5; ++type) {
        make_ate(2, 0x35, type);
        ASSERT_NE(attach(board_kind::ate), nullptr);
        EXPECT_THAT(hosted::console_text(),
                    HasSubstr(std::string("ate0 at isa0 port 0x2a0-0x2bf irq 14\nate0: ") + names[type] +
                              " Ethernet\nate0: Ethernet address 00:00:f4:12:34:56\n"));
        EXPECT_EQ(sc->type, MB86960_TYPE_86965);
        EXPECT_EQ(board->dlcr[7], 0x00) << "chip type 1 prototype";
        EXPECT_EQ(sc->txb_size, 4096);
        EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, IFM_ETHER | IFM_MANUAL);
        const nictest::isa_intr in = nictest::isa_intr_on(14);
        EXPECT_EQ(in.fun, mb86960_intr);
        EXPECT_EQ(in.type, IST_EDGE);
        next_case();
    }
    // After attach the chip's address reaches the chip at init.
    attach_up();
    EXPECT_EQ(memcmp(board->node, ate_addr, 6), 0);
    expect_chip_sane();
}

// The fmv match: its eight patterns, the configuration register's I/O base and IRQ, the
// board type; the attach quiets the board's interrupt around the chip's set-up (chip type 0).
TEST_F(mb_test, fmv_probe_attach_registers_and_order) {
    int irq = 0;
    for (auto [index, want] : {std::pair{0, 3}, {1, 7}, {2, 10}, {3, 15}}) {
        make_fmv(5, 4, index);
        EXPECT_EQ(match(board_kind::fmv, port, LOC_ANY, &irq), 1);
        EXPECT_EQ(irq, want);
        next_case();
    }
    // Jumpered to index 1 (0x240), configured at 0x300.
    make_fmv(5, 1);
    EXPECT_EQ(match(board_kind::fmv, 0x300), 0);
    EXPECT_EQ(match(board_kind::fmv, 0x240), 0) << "the model sits at 0x2a0 only";
    next_case();
    struct {
        const char* name;
        void (*spoil)(mb86960_board&);
    } refused[] = {
        {"type 4", [](mb86960_board& b) { b.fmv_regs[0] = 0x54; }},
        {"register 0x10 bits 3-6", [](mb86960_board& b) { b.fmv_regs[0] = 0x45; }},
        {"register 0x11", [](mb86960_board& b) { b.fmv_regs[1] = 0x01; }},
        {"register 0x13", [](mb86960_board& b) { b.fmv_regs[3] = 0x01; }},
        {"address not 00:00:0e", [](mb86960_board& b) { b.fmv_regs[6] = 0x0f; }},
    };
    for (auto& c : refused) {
        SCOPED_TRACE(c.name);
        c.spoil(make_fmv());
        EXPECT_EQ(match(board_kind::fmv), 0);
        next_case();
    }
    make_fmv();
    EXPECT_EQ(match(board_kind::fmv, port, 7), 0);
    EXPECT_THAT(hosted::console_text(), HasSubstr("fmv_match: irq mismatch; kernel configured 7 != board configured 10\n"));
    next_case();

    for (auto [type, name] : {std::pair{uint8_t(5), "FMV-181"}, {uint8_t(3), "FMV-182"}}) {
        make_fmv(type);
        ASSERT_NE(attach(board_kind::fmv), nullptr);
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string("fmv0 at isa0 port 0x2a0-0x2bf irq 10\nfmv0: ") + name +
                                                      " Ethernet\nfmv0: Ethernet address 00:00:0e:12:34:56\n"));
        EXPECT_EQ(sc->type, MB86960_TYPE_86960);
        EXPECT_EQ(sc->proto_dlcr7, 0xc0);
        EXPECT_EQ(board->dlcr[7], 0xc0) << "the stop leaves the prototype";
        // 0x13 = 0 and 0x1a = 0 before the chip is touched, 0x13 = 0x80 after its attach.
        ASSERT_GE(board->board_writes.size(), 3u);
        EXPECT_EQ(board->board_writes[0], (std::pair<uint8_t, uint8_t>{0x13, 0x00}));
        EXPECT_EQ(board->board_writes[1], (std::pair<uint8_t, uint8_t>{0x1a, 0x00}));
        EXPECT_EQ(board->board_writes[2], (std::pair<uint8_t, uint8_t>{0x13, 0x80}));
        ASSERT_FALSE(board->chip_writes.empty());
        EXPECT_EQ(board->chip_writes[0], (std::pair<uint8_t, uint8_t>{6, 0xda})) << "the chip was touched first";
        EXPECT_EQ(nictest::isa_intr_on(10).fun, mb86960_intr);
        next_case();
    }
}

// A board that answered the match and is gone at attach: "where did the card go?!", no
// panic, nothing attached, no interrupt handler, the ports given back.
TEST_F(mb_test, board_gone_at_attach_stays_unattached_without_panic) {
    for (board_kind k : {board_kind::ate, board_kind::fmv}) {
        const char* name = k == board_kind::ate ? "ate0" : "fmv0";
        SCOPED_TRACE(name);
        if (k == board_kind::ate) make_ate();
        else make_fmv();
        cfdriver* cd = k == board_kind::ate ? &ate_cd : &fmv_cd;
        *cd = {nullptr, cd->cd_name, DV_IFNET, 0};
        static constexpr int16_t none[] = {-1};
        static constexpr const char* const names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
        row = {ca_of(k), cd, 0, FSTATE_NOTFOUND, locs_, 0, none, names};
        nictest::isa_args a(&row);
        ASSERT_EQ(ca_of(k)->ca_match(nictest::isa_bus(), &row, &a.ia), 1);
        board->all_ones = true;            // pulled
        device* d = config_attach(nictest::isa_bus(), &row, &a.ia, isa_print);
        ASSERT_NE(d, nullptr);
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string(name) + ": where did the card go?!\n"));
        EXPECT_THAT(hosted::console_text(), ::testing::Not(HasSubstr("panic")));
        EXPECT_EQ(reinterpret_cast<mb86960_softc*>(d)->sc_stat & MB86960_STAT_ATTACHED, 0);
        EXPECT_EQ(ifunit(name), nullptr);
        for (int irq = 0; irq < 16; ++irq) EXPECT_EQ(nictest::isa_intr_on(irq).handlers, 0);
        bus_space_handle h;
        EXPECT_EQ(i386_memio_map(I386_BUS_SPACE_IO, port, MB86960_ISA_IOSIZE, 0, &h), 0) << "ports kept";
        i386_memio_unmap(I386_BUS_SPACE_IO, h, MB86960_ISA_IOSIZE);
        next_case();
    }
}

// The row's flags with bit 0x80 give the DLCR6 prototype and so the halves; a size field
// of 0 becomes two 2 KB halves.
TEST_F(mb_test, config_flags_choose_the_transmit_halves) {
    struct {
        int flags;
        uint8_t dlcr6;
        int half;
    } cases[] = {{0, 0x5a, 4096}, {0x80 | 0x5e, 0x5e, 8192}, {0x80 | 0x56, 0x56, 2048}, {0x80 | 0x52, 0x56, 2048},
                 {0x5e, 0x5a, 4096}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.flags);
        make_ate();
        ASSERT_NE(attach(board_kind::ate, LOC_ANY, c.flags), nullptr);
        EXPECT_EQ(sc->proto_dlcr6, c.dlcr6);
        EXPECT_EQ(sc->txb_size, c.half);
        up();
        EXPECT_EQ(board->half_size(), uint32_t(c.half));
        EXPECT_EQ(board->dlcr[6], c.dlcr6) << "controller not running with the prototype";
        next_case();
    }
}

// 4096-byte halves: 1514-byte frames go one into the first half (sent at once), two into
// the other (free 4096 -> 2580 -> 1064), the fourth waits with output-active set; the
// completion sends the filled half and takes the waiting frame; the bytes arrive intact.
TEST_F(mb_test, transmit_two_4096_byte_halves_and_full) {
    attach_up();
    board->hold_tx = true;
    std::vector<std::vector<uint8_t>> want;
    for (int i = 0; i < 4; ++i) want.push_back(send_bytes(packet({1000, 514}, static_cast<uint8_t>(i))));
    EXPECT_EQ(board->going.size(), 1u);
    EXPECT_EQ(sc->txb_sched, 1);
    EXPECT_EQ(sc->txb_count, 2);
    EXPECT_EQ(sc->txb_free, 1064);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_EQ(ifp->if_timer, 2);
    board->transmit();
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(board->going.size(), 2u) << "the filled half not started";
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(sc->txb_count, 1);
    board->transmit();
    EXPECT_EQ(intr(), 1);
    board->transmit();
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(board->sent.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(board->sent[i].length, 1514);
        EXPECT_EQ(board->sent[i].bytes, want[i]) << i;
    }
    EXPECT_EQ(ifp->if_data.ifi_opackets, 4u);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_EQ(board->flushes, 0);
    expect_chip_sane();
}

// Entry sizes: 14 bytes go as a 60-byte entry padded with zeros; odd mbuf lengths join
// across mbufs low byte first; 13 ("partial") and 1515 ("big") bytes are refused with an
// output error and start nothing; collisions of a sent frame are counted (at least 1).
TEST_F(mb_test, transmit_sizes_14_and_13_bytes_and_odd_chains) {
    attach_up();
    struct {
        std::vector<int> lens;
        uint16_t length;
    } ok[] = {{{14}, 60}, {{59}, 60}, {{7, 8, 1, 45}, 61}, {{1, 1, 1, 100, 3}, 106}, {{1514}, 1514}};
    for (auto& c : ok) {
        const auto b = send_bytes(packet(c.lens, 7));
        ASSERT_FALSE(board->sent.empty());
        const auto& e = board->sent.back();
        EXPECT_EQ(e.length, c.length);
        std::vector<uint8_t> padded = b;
        padded.resize(std::max<size_t>(60, (b.size() + 1) & ~size_t(1)), 0);
        EXPECT_EQ(e.bytes, padded) << b.size();
        EXPECT_EQ(intr(), 1);
    }
    const size_t sent = board->sent.size();
    for (auto [len, word] : {std::pair{13, "partial"}, {1515, "big"}}) {
        send(packet({len}));
        EXPECT_THAT(hosted::console_text(),
                    HasSubstr("ate0: got a " + std::string(word) + " packet (" + std::to_string(len) + " bytes) to send\n"));
    }
    EXPECT_EQ(board->sent.size(), sent);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 2u);
    EXPECT_EQ(ifp->if_timer, 0) << "an empty half was started";
    EXPECT_EQ(sc->txb_free, sc->txb_size);
    // Collisions from DLCR4: 3 counted as 3, 16 (field 0) as 1.
    for (auto [coll, want] : {std::pair{3, 3u}, {16, 1u}}) {
        const uint32_t before = ifp->if_data.ifi_collisions;
        board->collide = coll;
        send(packet({100}));
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ifp->if_data.ifi_collisions - before, want);
        EXPECT_FALSE(board->dlcr[0] & MB86960_D0_COLLID) << "collision bit left set";
    }
    expect_chip_sane();
}

// A short frame after a full one: its entry's length word says 60 and the 18 bytes after
// its own 42 are zero words the driver wrote.
TEST_F(mb_test, a_short_frame_after_a_full_one_is_zero_padded_on_the_wire) {
    attach_up();
    uint16_t length = 0;
    nettest::expect_short_frame_zero_padded([&](const std::vector<uint8_t>& f) { send(packet_of(f)); },
                                            [&] {
                                                std::vector<uint8_t> w;
                                                if (!board->sent.empty()) {
                                                    w = board->sent.back().bytes;
                                                    length = board->sent.back().length;
                                                }
                                                EXPECT_EQ(intr(), 1);
                                                return w;
                                            });
    EXPECT_EQ(length, 60);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
    expect_chip_sane();
}

// Sixteen collisions: the chip stops on a frame, BMPR10 tells the frames left (the failed
// one among them); the driver counts the frames before as sent, skips the failed one and
// the rest go out. A hostile count (0, or more than were given) never drives the frame
// counts below 0 or past what the half held.
TEST_F(mb_test, sixteen_collisions_and_frame_counts_never_below_0) {
    attach_up();
    board->hold_tx = true;
    send(packet({100}, 1));                // half A: one frame, going
    send(packet({100}, 2));
    send(packet({100}, 3));
    send(packet({100}, 4));                // half B: three frames
    board->transmit();
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(board->going.size(), 3u);
    board->hold_tx = false;
    board->fail16_at = 2;                  // the second frame of half B
    board->transmit();
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(board->sent.size(), 3u) << "the frames after the failed one not sent";
    EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 16u);
    EXPECT_EQ(sc->txb_sched, 0);
    EXPECT_EQ(board->bmpr[3], MB86960_B11_SKIP);

    struct {
        const char* name;
        int bmpr10;
    } hostile[] = {{"count 0", 0}, {"count 0x7f", 0x7f}, {"all ones", 0xff}};
    for (auto& c : hostile) {
        SCOPED_TRACE(c.name);
        board->hold_tx = true;
        send(packet({100}, 5));
        board->fail16_at = int(board->sent.size());
        board->bmpr10_read = c.bmpr10;
        const uint32_t out = ifp->if_data.ifi_opackets;
        board->transmit();
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(sc->txb_sched, 0) << "frame count wrapped";
        EXPECT_LE(ifp->if_data.ifi_opackets - out, 1u);
        EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
        board->bmpr10_read = -1;
        board->hold_tx = false;
        board->transmit();
        (void)intr();
        // The transmitter goes on.
        const size_t n = board->sent.size();
        send(packet({80}, 6));
        EXPECT_EQ(board->sent.size(), n + 1);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(sc->txb_sched, 0);
    }
    expect_chip_sane();
}

// Receive: good frames up whole in one buffer, the IP header aligned (a header mbuf to 214
// bytes, a cluster above); a bad status is skipped with an input error except in
// promiscuous mode; lengths below 14 or above 1514 (also beyond the buffer) are skipped;
// the chip's error bits count; an mbuf shortage loses that frame and leaves the rest.
TEST_F(mb_test, receive_good_short_oversize_bad_status) {
    attach_up();
    for (int len : {60, 61, 214, 215, 1514}) {
        const auto f = frame(len, static_cast<uint8_t>(len));
        board->receive(f);
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u) << len;
        expect_frame_up(ether().input[0], f);
        free_input();
    }
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 5u);
    struct {
        const char* name;
        uint16_t status;
        int length;
    } bad[] = {{"status 0x40", 0x40, -1}, {"status 0x00", 0x00, -1}, {"length 13", 0x20, 13},
               {"length 1515", 0x20, 1515}, {"length 0", 0x20, 0}, {"length 0xffff", 0x20, 0xffff}};
    uint32_t ierrors = 0;
    for (auto& c : bad) {
        SCOPED_TRACE(c.name);
        board->receive(frame(100), c.status, c.length);
        const auto good = frame(70, 9);
        board->receive(good);
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u) << "the frame behind lost";
        expect_frame_up(ether().input[0], good);
        free_input();
        EXPECT_EQ(ifp->if_data.ifi_ierrors, ++ierrors);
        EXPECT_TRUE(board->rx.empty());
    }
    // Promiscuous: a bad status is still taken (and counted).
    if_flags_set(ifp, IFF_PROMISC);
    const auto f = frame(90, 4);
    board->receive(f, 0x40);
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    expect_frame_up(ether().input[0], f);
    free_input();
    if_flags_clear(ifp, IFF_PROMISC);
    ++ierrors;
    // The chip's error bits: one input error per interrupt round that shows them.
    board->dlcr[1] |= MB86960_D1_CRCERR | MB86960_D1_ALGERR;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, ++ierrors);
    // No mbufs: the first frame lost, the second waits for the next interrupt.
    board->receive(frame(100, 1));
    board->receive(frame(100, 2));
    nettest::fail_nowait(1);
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(nettest::failure_injected());
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(board->rx.size(), 1u);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, ++ierrors);
    board->dlcr[1] |= MB86960_D1_PKTRDY;
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(nettest::chain_bytes(ether().input[0]), frame(100, 2));
    free_input();
    expect_chip_sane();
}

// The loops on chip state are bounded: a receive buffer that never empties is given up at
// init with "cannot empty receive buffer" and drained at most 960 frames per interrupt; a
// board that reads all ones is served a bounded number of rounds per interrupt.
TEST_F(mb_test, receive_buffer_that_never_empties_and_all_ones_card_are_bounded) {
    make_ate();
    ASSERT_NE(attach(board_kind::ate), nullptr);
    board->rx_never_empty = true;
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ate0: cannot empty receive buffer\n"));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    board->dlcr[1] |= MB86960_D1_PKTRDY;
    const uint32_t ierrors = ifp->if_data.ifi_ierrors;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_ierrors - ierrors, uint32_t(MB86960_RX_FRAMES)) << "every bad entry counted once";
    board->rx_never_empty = false;
    board->all_ones = true;
    board->status_reads = 0;
    EXPECT_EQ(intr(), 1);
    EXPECT_LE(board->status_reads, 2 * MB86960_INTR_ROUNDS) << "an all-ones status served on and on";
    board->all_ones = false;
    EXPECT_EQ(sc->txb_sched, 0) << "a count read as all ones was trusted";
    // Not ours while the core is disabled.
    sc->sc_stat &= ~MB86960_STAT_ENABLED;
    board->dlcr[1] |= MB86960_D1_PKTRDY;
    EXPECT_EQ(intr(), 0);
    sc->sc_stat |= MB86960_STAT_ENABLED;
}

// The multicast filter: a group's hash bit (CRC-32 little-endian, top 3 bits the byte, next
// 3 the bit) as the chip would use it; a change while frames are in either half waits,
// output-active, until the interrupt finds both halves idle, and no frame is flushed; a
// range and promiscuous mode take everything.
TEST_F(mb_test, multicast_filter_deferred_while_frames_in_flight) {
    attach_up();
    const uint8_t g1[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, other[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
    ifreq r1 = group(g1);
    ASSERT_EQ(ioctl(SIOCADDMULTI, &r1), 0);
    EXPECT_TRUE(board->filter_takes(g1));
    EXPECT_FALSE(board->filter_takes(other)) << "hash of another group set";
    EXPECT_EQ(board->dlcr[5] & 3, MB86960_D5_AFM_FILTER);
    EXPECT_TRUE(board->running());

    board->hold_tx = true;
    send(packet({200}, 1));
    send(packet({200}, 2));                // one going, one in the other half
    ifreq r2 = group(other);
    ASSERT_EQ(ioctl(SIOCADDMULTI, &r2), 0);
    EXPECT_EQ(sc->filter_change, 1);
    EXPECT_FALSE(board->filter_takes(other)) << "loaded with frames in the halves";
    send(packet({200}, 3));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1) << "a frame taken while the filter waits";
    board->transmit();
    EXPECT_EQ(intr(), 1);                  // the second half starts
    EXPECT_FALSE(board->filter_takes(other));
    board->transmit();
    EXPECT_EQ(intr(), 1);                  // both idle: the filter, then the waiting frame
    EXPECT_TRUE(board->filter_takes(other));
    EXPECT_TRUE(board->filter_takes(g1));
    EXPECT_EQ(sc->filter_change, 0);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    board->transmit();
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(board->sent.size(), 3u);
    EXPECT_EQ(board->flushes, 0) << "frames lost to the filter load";

    // A range: all ones, IFF_ALLMULTI.
    ifreq range{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&range.ifru_addr);
    sin->sin_len = sizeof(sockaddr_in);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = INADDR_ANY;
    board->hold_tx = false;
    ASSERT_EQ(ioctl(SIOCADDMULTI, &range), 0);
    for (uint8_t b : board->mar) EXPECT_EQ(b, 0xff);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
    // Promiscuous: the chip takes everything.
    if_flags_set(ifp, IFF_PROMISC);
    ifreq none{};
    ASSERT_EQ(ioctl(SIOCSIFFLAGS, &none), 0);
    EXPECT_EQ(board->dlcr[5] & 3, MB86960_D5_AFM_ALL);
    const uint8_t stranger[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
    EXPECT_TRUE(board->filter_takes(stranger));
    expect_chip_sane();
}

// The watchdog: "device timeout", every buffered frame counted as an output error, the
// chip stopped and initialised again, and the transmitter works after it. The ioctl takes
// the interface down and up; IFF_DEBUG dumps the registers.
TEST_F(mb_test, watchdog_reset_and_ioctl) {
    attach_up();
    board->hold_tx = true;
    send(packet({300}, 1));
    send(packet({300}, 2));
    send(packet({300}, 3));
    EXPECT_EQ(ifp->if_timer, 2);
    ifp->if_watchdog(ifp);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ate0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 3u);
    EXPECT_EQ(sc->txb_sched, 0);
    EXPECT_EQ(sc->txb_count, 0);
    EXPECT_EQ(sc->txb_free, sc->txb_size);
    EXPECT_TRUE(board->running());
    EXPECT_EQ(board->dlcr[2], MB86960_TMASK);
    EXPECT_EQ(board->dlcr[3], MB86960_RMASK);
    EXPECT_EQ(board->bank(), 2);
    board->going.clear();                  // the flushed buffer
    board->sending = false;
    board->hold_tx = false;
    const auto b = send_bytes(packet({120}, 4));
    ASSERT_FALSE(board->sent.empty());
    EXPECT_EQ(board->sent.back().bytes, b);
    EXPECT_EQ(intr(), 1);

    ifreq r{};
    if_flags_clear(ifp, IFF_UP);
    ASSERT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_FALSE(board->running());
    EXPECT_EQ(board->dlcr[2] | board->dlcr[3], 0);
    if_flags_set(ifp, IFF_UP | IFF_DEBUG);
    hosted::console_clear();
    ASSERT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    EXPECT_TRUE(board->running());
    const std::string out = hosted::console_text();
    EXPECT_THAT(out, HasSubstr("ate0: SIOCSIFFLAGS(DEBUG)\n\tDLCR = "));
    EXPECT_THAT(out, HasSubstr("\t       00 00 f4 12 34 56 "));
    EXPECT_THAT(out, HasSubstr("\tBMPR = xx xx 00 01 00 00 01 00 00 00 xx 82\n"));
    EXPECT_EQ(board->bank(), 2) << "the dump did not restore the bank";
    if_flags_clear(ifp, IFF_DEBUG);
    EXPECT_EQ(ioctl(0x12345678, &r), EINVAL);
    // Without the enabled bit: multicast changes refused with 5, media status none; the
    // activate hook refuses activation and deactivates on request.
    sc->sc_stat &= ~MB86960_STAT_ENABLED;
    const uint8_t g[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07};
    ifreq gr = group(g);
    EXPECT_EQ(ioctl(SIOCADDMULTI, &gr), EIO);
    ifmediareq req{};
    req.ifm_status = IFM_ACTIVE;
    mb86960_mediastatus(ifp, &req);
    EXPECT_EQ(uint32_t(req.ifm_active), IFM_ETHER | IFM_NONE);
    EXPECT_EQ(req.ifm_status, 0);
    sc->sc_stat |= MB86960_STAT_ENABLED;
    EXPECT_EQ(mb86960_activate(&sc->sc_dev, DVACT_ACTIVATE), EOPNOTSUPP);
    EXPECT_EQ(mb86960_activate(&sc->sc_dev, DVACT_DEACTIVATE), 0);
    expect_chip_sane();
}

}  // namespace
}  // namespace mbtest
