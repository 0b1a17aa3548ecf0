// The tr driver over the Token-Ring adapter model of tr_model.h, attached through its ISA
// front end: reset and configuration, the media list, opening and closing the ring,
// recovery, the interrupt dispatcher, the three frame paths, and the IBM and 3C319 probes.
#include "tests/host/dev/nic/tr_fixture.h"

namespace trtest {
namespace {

// Reset failures and a failed fast-path configuration stop the attach with their line;
// the windows go back and no interrupt is established.
TEST_F(tr_test, reset_and_configuration_failures_attach_nothing) {
    struct {
        const char* name;
        void (*script)(tr_adapter&);
        const char* line;
    } cases[] = {
        {"bring-up code", [](tr_adapter& b) { b.bring_up = 0x21; }, "tr0: Bring Up Code 21\n"},
        {"not initialised", [](tr_adapter& b) { b.init_cmd = 0x03; }, "tr0: initialization incomplete, status: 0x03\n"},
        {"silent", [](tr_adapter& b) { b.reset_silent = true; }, "tr0: no response from adapter after reset\n"},
        {"SRB outside RAM", [](tr_adapter& b) { b.srb0 = 0x3ff0; }, "tr0: bad SRB address 0x3ff0\n"},
        {"fast path silent", [](tr_adapter& b) { b.init_status = 0x20; b.srb_silent = true; }, "tr0: no response for fast path cfg\n"},
        {"fast path refused", [](tr_adapter& b) { b.init_status = 0x20; b.cfg_rc = 0x07; }, "tr0: cfg fast path returned: 0x07\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        board = tr_adapter{};
        make();
        c.script(board);
        ASSERT_NE(attach(), nullptr) << "the probe finds the adapter";
        expect_clean_failure(c.line);
        next_case();
    }
}

// The fast path from the shared-RAM size, its configuration command, the address line.
TEST_F(tr_test, attach_fast_path_sizes_and_address) {
    struct {
        uint32_t size;
        int nbuf, mtu;
    } sizes[] = {{8192, 5, 2002}, {16384, 13, 4464}, {32768, 29, 4464}};
    for (auto& s : sizes) {
        SCOPED_TRACE(s.size);
        board = tr_adapter{};
        make(s.size, 0x21);
        ASSERT_NE(attach(0xa20, static_cast<int>(0xd8000 & ~(s.size - 1))), nullptr);
        ASSERT_NE(sc, nullptr);
        EXPECT_THAT(hosted::console_text(), HasSubstr("tr0: address 10:00:5a:12:34:56 ring speed 16 Mbps\n"));
        EXPECT_EQ(sc->sc_nbuf, s.nbuf);
        EXPECT_EQ(board.fp_count, s.nbuf) << "RAM size = count * 67 + 16";
        EXPECT_EQ(sc->sc_maxmtu, s.mtu);
        EXPECT_EQ(sc->sc_minbuf, (s.mtu + 511) / 512 + 1);
        EXPECT_EQ(ifp->if_start, tr_start);
        EXPECT_EQ(sc->sc_txca, board.txca);
        EXPECT_EQ(nictest::isa_intr_on(3).fun, tr_int) << "switch bits 0-1 = 1 with PROM code 0x0e: interrupt 3";
        next_case();
    }
}

// The media list from the PROM's media and rate codes; the default moves to 16 Mbit/s on
// a 16 Mbit/s ring, and a default the list lacks selects its first word.
TEST_F(tr_test, media_words_from_the_prom) {
    struct {
        uint8_t media, rates, def, status;
        std::vector<uint32_t> words;
        uint32_t selected;
    } cases[] = {
        {0x0e, 0x0d, 0x0e, 0x00, {0x45, 0x43, 0x46, 0x44}, 0x45},
        {0x0e, 0x0e, 0x0e, 0x01, {0x46, 0x44}, 0x46},
        {0x0d, 0x0c, 0x0d, 0x00, {0x45}, 0x45},
        {0x0f, 0x0d, 0x0f, 0x01, {0x43, 0x44}, 0x44},
        {0x0d, 0x0d, 0x0f, 0x00, {0x45, 0x46}, 0x45},   // shielded default on an unshielded list
        {0x0e, 0x0d, 0x00, 0x00, {0x45, 0x43, 0x46, 0x44}, 0x45},   // no default
        {0x01, 0x0d, 0x0e, 0x00, {0x41}, 0x41},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "media " << int(c.media) << " rates " << int(c.rates));
        board = tr_adapter{};
        make(16384, c.status);
        board.window[0x1fb6] = c.media;
        board.window[0x1fa2] = c.rates;
        board.window[0x1fb8] = c.def;
        ASSERT_NE(attach(), nullptr);
        ASSERT_NE(sc, nullptr);
        std::vector<uint32_t> words;
        for (ifmedia_entry* e = sc->sc_media.ifm_list.first; e != nullptr; e = ifmedia_list::next(e)) words.push_back(e->ifm_media);
        EXPECT_EQ(words, c.words);
        EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, c.selected);
        EXPECT_EQ(sc->sc_mediachange, tr_mediachange) << "type 0x0d without front-end hooks";
        next_case();
    }
}

// With 64 KB of shared RAM and PROM byte 0x0b the top 512 bytes are cleared after every
// reset; 32 KB or another PROM byte leave them.
TEST_F(tr_test, top_of_64k_shared_ram_cleared_after_reset) {
    struct {
        uint32_t size;
        uint8_t top;
        bool cleared;
    } cases[] = {{65536, 0x0b, true}, {65536, 0x0c, false}, {32768, 0x0b, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        board = tr_adapter{};
        make(c.size);
        board.window[0x1fa6] = c.top;
        for (uint32_t a = c.size - 512; a < c.size; ++a) board.ram[a] = 0xaa;
        ASSERT_NE(attach(0xa20, 0xd0000), nullptr);
        ASSERT_NE(sc, nullptr);
        int zeros = 0;
        for (uint32_t a = c.size - 512; a < c.size; ++a) zeros += board.ram[a] == 0;
        EXPECT_EQ(zeros, c.cleared ? 512 : 0);
        EXPECT_EQ(board.ram[c.size - 513], 0) << "nothing below";
        next_case();
    }
}

// The open command without fast path, the SAP opened and its station kept; an open error
// leaves the interface down and opens again 30 seconds later.
TEST_F(tr_test, open_sap_open_error_and_reopen) {
    make(16384, 0x01);
    ASSERT_NE(attach(), nullptr);
    ASSERT_NE(sc, nullptr);
    open();
    EXPECT_EQ(board.opens, 1);
    EXPECT_EQ(board.open_options, 0x0100);
    EXPECT_EQ(board.open_dhblen, 4096) << "16 KB: the largest frame";
    EXPECT_EQ(board.open_nrbuf, 8);
    EXPECT_EQ(board.open_ndhb, 1) << "(16384 - 0x8a0) / 4096 - 2";
    EXPECT_EQ(board.open_rblen, 520);
    EXPECT_EQ(board.open_saps, 2);
    EXPECT_EQ(board.open_stations, 4);
    EXPECT_EQ(sc->sc_exsap_station, board.station);
    EXPECT_EQ(sc->sc_srb, board.srb);
    EXPECT_EQ(sc->sc_arb, board.arb);

    // Closed by ifconfig down, then an open that fails.
    auto f = hosted::fiber_spawn(11, [this] {
        if_flags_clear(ifp, IFF_UP);
        ifreq ifr{};
        EXPECT_EQ(tr_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    });
    hosted::fibers_run();
    intr();
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(board.closes, 1);
    EXPECT_EQ(if_flags_of(ifp) & IFF_RUNNING, 0);
    board.open_rcs = {0x07};
    {
        spl_guard s(IPL_NET);
        tr_init(sc);
    }
    intr();
    EXPECT_THAT(hosted::console_text(), HasSubstr("tr0: open error = 0x7\n"));
    EXPECT_EQ(if_flags_of(ifp) & (IFF_UP | IFF_RUNNING), 0);
    ASSERT_TRUE(callout_pending(&sc->sc_reopen_ch));
    EXPECT_EQ(sc->sc_reopen_ch.c_time - hardclock_ticks, uint64_t(30 * hz));
    tr_reopen(sc);
    intr();
    EXPECT_EQ(board.opens, 3);
    EXPECT_EQ(if_flags_of(ifp) & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
}

// Ring status: a counter overflow reads the error log, output held until its answer;
// signal loss drops the queue and resets, configures and opens again 30 seconds later.
TEST_F(tr_test, ring_status_error_log_and_signal_loss) {
    make(16384, 0x00);
    ASSERT_NE(attach(), nullptr);
    ASSERT_NE(sc, nullptr);
    open();
    board.arb_event(0x84, 0x0080);
    {
        spl_guard s(IPL_NET);
        board.srb_silent = true;
        EXPECT_EQ(tr_int(sc), 1);
    }
    EXPECT_EQ(if_flags_of(ifp) & IFF_OACTIVE, IFF_OACTIVE);
    board.srb_silent = false;
    board.log_reads = 0;
    board.isra_writes.clear();
    {
        spl_guard s(IPL_NET);
        board.w8(board.srb, 0x08);
        board.isrp_odd() |= 0x20;
        board.w8(board.srb + 2u, 0);
        tr_int(sc);
    }
    EXPECT_EQ(if_flags_of(ifp) & IFF_OACTIVE, 0) << "the log's answer frees output";

    IF_ENQUEUE(&ifp->if_snd, frame_mbuf(tr_frame(60)));
    const int resets = board.resets;
    board.arb_event(0x84, 0x8000);
    intr();
    EXPECT_THAT(hosted::console_text(), HasSubstr("tr0: signal loss / lobe fault\n"));
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(if_flags_of(ifp) & (IFF_UP | IFF_RUNNING), 0);
    ASSERT_TRUE(callout_pending(&sc->sc_reinit_ch));
    EXPECT_EQ(sc->sc_reinit_ch.c_time - hardclock_ticks, uint64_t(30 * hz));
    callout_stop(&sc->sc_reinit_ch);
    tr_reinit(sc);
    intr();
    EXPECT_EQ(board.resets, resets + 1);
    EXPECT_EQ(if_flags_of(ifp) & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
}

// The watchdog resets the adapter and runs the whole bring-up, so the ring is open again
// and the interface is up and running.
TEST_F(tr_test, watchdog_reinitialises_and_reopens) {
    make(16384, 0x20);
    ASSERT_NE(attach(), nullptr);
    ASSERT_NE(sc, nullptr);
    open();
    const int resets = board.resets, opens = board.opens;
    {
        spl_guard s(IPL_NET);
        tr_watchdog(ifp);
    }
    EXPECT_EQ(board.resets, resets + 1);
    EXPECT_EQ(board.fp_count, 13) << "configured again";
    intr();
    EXPECT_EQ(board.opens, opens + 1);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(if_flags_of(ifp) & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
    EXPECT_EQ(sc->sc_xmit_buffers, 13);
}

// Bits no event stands for are cleared; an adapter check ends the pass; error bits of the
// even byte are reported; a window stuck at all ones is served a bounded number of passes.
TEST_F(tr_test, interrupt_bits_checks_and_a_stuck_window) {
    make(16384, 0x00);
    ASSERT_NE(attach(), nullptr);
    ASSERT_NE(sc, nullptr);
    open();
    board.isrp_odd() = 0x81;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(board.isrp_odd(), 0);
    EXPECT_EQ(intr(), 0);
    board.check(0x1234);
    board.isrp_even() |= 0x04;
    const int rearms = board.rearms;
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tr0: adapter check 0x1234\n"));
    EXPECT_THAT(hosted::console_text(), HasSubstr("tr0: adapter error, ISRP_e = 0x44\n"));
    EXPECT_EQ(board.isrp_even() & 0x1c, 0);
    EXPECT_EQ(board.rearms, rearms + 1);
    // Every status bit set on every read, as a window no adapter decodes.
    board.stuck_isrp_odd = 0xbf;
    hosted::console_clear();
    EXPECT_EQ(intr(), 1);
    EXPECT_LE(std::count(hosted::console_text().begin(), hosted::console_text().end(), '\n'), 64 * 3);
}

// The mailbox path: the adapter asks for each frame; the header length announced counts
// the routing field; an empty queue answers length 0; an error code and a data-holding
// buffer outside shared RAM.
TEST_F(tr_test, mailbox_transmit) {
    make(16384, 0x00);
    ASSERT_NE(attach(), nullptr);
    ASSERT_NE(sc, nullptr);
    open();
    const auto plain = tr_frame(60), routed = tr_frame(80, 0x90, 0x06);
    send_tr(frame_mbuf(plain));
    intr();
    ASSERT_EQ(board.sent.size(), 1u);
    EXPECT_EQ(board.sent[0], plain);
    EXPECT_EQ(board.sent_hdrlen[0], 14);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
    EXPECT_EQ(if_flags_of(ifp) & IFF_OACTIVE, 0);
    send_tr(frame_mbuf(routed));
    intr();
    ASSERT_EQ(board.sent.size(), 2u);
    EXPECT_EQ(board.sent[1], routed);
    EXPECT_EQ(board.sent_hdrlen[1], 20);

    // A transmit request with nothing queued.
    board.arb_event(0x82, 0x1800);
    intr();
    EXPECT_THAT(hosted::console_text(), HasSubstr("tr0: unexpected empty mbuf send queue\n"));
    EXPECT_EQ(board.sent.size(), 2u);
    EXPECT_EQ(board.sent_hdrlen.back(), 0);

    // Frame status with code 0x22.
    board.xmit_rc = 0x22;
    send_tr(frame_mbuf(plain));
    intr();
    EXPECT_THAT(hosted::console_text(), HasSubstr("tr0: xmit return code = 0x22\ntr0: FS = 0xcc\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);

    // A data-holding buffer the frame would run past the RAM's end in.
    board.xmit_rc = 0;
    IF_ENQUEUE(&ifp->if_snd, frame_mbuf(plain));
    board.arb_event(0x82, 0x3ff0);
    intr();
    EXPECT_THAT(hosted::console_text(), HasSubstr("tr0: bad data-holding buffer 0x3ff0, reinitializing\n"));
    EXPECT_EQ(if_flags_of(ifp) & IFF_RUNNING, 0);
    EXPECT_TRUE(callout_pending(&sc->sc_reinit_ch));
    EXPECT_EQ(board.ram[0x3ff0], 0) << "nothing written";
}

// The fast path: a 1000-byte frame takes two buffers (514 and 486) and gives two back;
// frames ending exactly at a buffer's end take only the buffers they fill, so the free list
// and the free count stay in step around the ring.
TEST_F(tr_test, fast_path_transmit_buffers) {
    make(8192, 0x20);
    ASSERT_NE(attach(), nullptr);
    ASSERT_NE(sc, nullptr);
    open();
    ASSERT_EQ(sc->sc_xmit_buffers, 5);
    board.hold_fast = true;
    send_tr(frame_mbuf(tr_frame(1000)));
    EXPECT_EQ(sc->sc_xmit_buffers, 3);
    const uint16_t first = static_cast<uint16_t>(board.fp_base + 16);
    EXPECT_EQ(board.r16(first + 4u), 514);
    EXPECT_EQ(board.r16(board.r16(first) + 4u), 486);
    EXPECT_EQ(board.r8(first - 16u), 0x0a);
    EXPECT_EQ(board.r8(first - 15u), 0) << "the first correlator";
    EXPECT_EQ(if_flags_of(ifp) & IFF_OACTIVE, IFF_OACTIVE);
    board.hold_fast = false;
    board.fast_complete();
    intr();
    EXPECT_EQ(sc->sc_xmit_buffers, 5);
    EXPECT_EQ(if_flags_of(ifp) & IFF_OACTIVE, 0);
    ASSERT_EQ(board.sent.size(), 1u);
    EXPECT_EQ(board.sent[0], tr_frame(1000));
    // Around the ring several times with frames of whole buffers and odd lengths.
    int k = 1;
    for (int len : {514, 1028, 515, 14, 1542, 514, 1000, 1028, 513, 2002}) {
        SCOPED_TRACE(len);
        send_tr(frame_mbuf(tr_frame(len)));
        intr();
        ASSERT_EQ(board.sent.size(), size_t(++k));
        EXPECT_EQ(board.sent.back(), tr_frame(len));
        EXPECT_EQ(sc->sc_xmit_buffers, 5);
        EXPECT_EQ(board.r16(board.txca + 2u), board.r16(board.r16(board.txca + 10u))) << "the free list starts after the last frame";
    }
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 0u);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 11u);
}

// Hostile fast-path structures: a free-list head outside shared RAM, a completion mark that
// never settles, and marks that lead round the ring without end.
TEST_F(tr_test, fast_path_hostile_structures) {
    make(8192, 0x20);
    ASSERT_NE(attach(), nullptr);
    ASSERT_NE(sc, nullptr);
    open();
    board.w16(board.txca + 2u, 0x1ff8);
    send_tr(frame_mbuf(tr_frame(100)));
    EXPECT_THAT(hosted::console_text(), HasSubstr("tr0: bad transmit buffer 0x1ff8, reinitializing\n"));
    EXPECT_TRUE(callout_pending(&sc->sc_reinit_ch));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    callout_stop(&sc->sc_reinit_ch);
    tr_reinit(sc);
    intr();
    ASSERT_EQ(if_flags_of(ifp) & IFF_RUNNING, IFF_RUNNING);
    hosted::console_clear();

    // The mark changes on every read: the completion is left for the next interrupt.
    board.hold_fast = true;
    send_tr(frame_mbuf(tr_frame(100)));
    board.unstable_mark = true;
    board.isrp_odd() |= 0x02;
    intr();
    EXPECT_EQ(sc->sc_xmit_buffers, 4) << "nothing given back on an unsettled mark";
    board.unstable_mark = false;

    // A host mark whose buffer links to itself: the walk stops at the buffer count.
    const uint16_t b = board.r16(board.txca + 4u);
    board.w16(b, b);
    board.w16(b - 16u + 6u, 0);                 // a frame of no buffers
    board.w16(b - 16u + 12u, b);
    board.w16(board.txca + 10u, static_cast<uint16_t>(b + 536));
    board.isrp_odd() |= 0x02;
    intr();
    EXPECT_THAT(hosted::console_text(), HasSubstr("reinitializing\n"));
    EXPECT_TRUE(callout_pending(&sc->sc_reinit_ch));
}

// Receive: 600 bytes over buffers of 520 and 80 come up in one cluster, 400 bytes as 214
// and 186; chains leaving shared RAM, looping, ending early or shorter than a header are
// answered 0x20 and counted.
TEST_F(tr_test, receive_chains) {
    make(16384, 0x00);
    ASSERT_NE(attach(), nullptr);
    ASSERT_NE(sc, nullptr);
    open();
    const auto f600 = tr_frame(600), f400 = tr_frame(400);
    board.receive(f600, {520, 80});
    intr();
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(nettest::chain_lens(ether().input[0]), std::vector<int>{600});
    EXPECT_TRUE(ether().input[0]->m_flags & M_EXT);
    EXPECT_EQ(nettest::chain_bytes(ether().input[0]), f600);
    EXPECT_EQ((reinterpret_cast<uintptr_t>(mtod<char>(ether().input[0])) + 14) % 4, 0u);
    board.receive(f400, {300, 100});
    intr();
    ASSERT_EQ(ether().input.size(), 2u);
    EXPECT_EQ(nettest::chain_lens(ether().input[1]), (std::vector<int>{214, 186}));
    EXPECT_EQ(nettest::chain_bytes(ether().input[1]), f400);
    EXPECT_EQ(board.rx_answers, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 2u);

    struct {
        const char* name;
        void (*script)(tr_adapter&);
    } bad[] = {
        {"link outside RAM", [](tr_adapter& b) { b.receive(tr_frame(600), {520, 80}); b.w16(0x1002, 0x3ffc); }},
        {"looping chain", [](tr_adapter& b) { b.receive(tr_frame(1600), {100}); b.w16(0x1002, 0x1002); }},
        {"ends early", [](tr_adapter& b) { b.receive(tr_frame(100), {60}); b.w16(0x100a, 100); }},
        {"shorter than a header", [](tr_adapter& b) { b.receive(tr_frame(10), {10}); }},
        {"data past the end", [](tr_adapter& b) { b.receive(tr_frame(100), {100}); b.w16(0x1006, 0xf000); }},
    };
    int n = 0;
    const size_t live = nettest::live_count();
    for (auto& c : bad) {
        SCOPED_TRACE(c.name);
        c.script(board);
        if (std::string(c.name) == "ends early") board.w16(board.arb + 10u, 100);
        intr();
        EXPECT_EQ(ether().input.size(), 2u);
        EXPECT_EQ(board.rx_answers.back(), 0x20);
        EXPECT_EQ(ifp->if_data.ifi_ierrors, uint64_t(++n));
    }
    EXPECT_THAT(hosted::console_text(), HasSubstr("tr_bcopy: residual data not copied\n"));
    EXPECT_EQ(nettest::live_count(), live) << "the failed chains are freed";
}

// The IBM probe: the switch byte's window, the shared RAM and interrupt checked against the
// row, the PROM's identification; each refusal leaves nothing mapped.
TEST_F(tr_test, ibm_probe_refusals) {
    struct {
        const char* name;
        void (*script)(tr_adapter&);
        int iomem, irq;
        const char* line;                  // null: refused without a word
    } cases[] = {
        {"window outside the range", [](tr_adapter& b) { b.switches = 0x7c; }, 0xd8000, LOC_ANY, nullptr},
        {"shared RAM elsewhere", [](tr_adapter& b) { b.window[0x1fa0] = 0x0c; b.aca[0] = 0xd0; }, 0xd8000, LOC_ANY,
         "tribm_isa_probe: sram mismatch; kernel configured d8000 != board configured d0000\n"},
        {"no shared RAM configured", [](tr_adapter&) {}, LOC_ANY, LOC_ANY, nullptr},
        {"unknown type", [](tr_adapter& b) { b.window[0x1fa0] = 0x05; }, 0xd8000, LOC_ANY, "tribm_isa_probe: unknown type code 5\n"},
        {"unknown interrupt set", [](tr_adapter& b) { b.window[0x1fba] = 0x05; }, 0xd8000, LOC_ANY,
         "tribm_isa_probe: Unknown IRQ code 5\n"},
        {"interrupt elsewhere", [](tr_adapter&) {}, 0xd8000, 9,
         "tribm_isa_probe: irq mismatch; kernel configured 9 != board configured 3\n"},
        {"unaligned", [](tr_adapter&) {}, 0xd2000, LOC_ANY, "tribm_isa_probe: SRAM unaligned 0xd2000/16384\n"},
        {"not a token-ring PROM", [](tr_adapter& b) { b.set_id(false); }, 0xd8000, LOC_ANY, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        board = tr_adapter{};
        make();
        c.script(board);
        hosted::console_clear();
        EXPECT_EQ(attach(0xa20, c.iomem, c.irq), nullptr);
        if (c.line != nullptr) EXPECT_EQ(hosted::console_text(), c.line);
        else EXPECT_EQ(hosted::console_text(), "");
        EXPECT_EQ(mapped(), 0);
        EXPECT_EQ(board.resets, 0);
        next_case();
    }
    // A type-0x0c adapter gives its own shared-RAM address to a row that leaves it open;
    // shared RAM that cannot be had refuses the row.
    make();
    board.window[0x1fa0] = 0x0c;
    board.aca[0] = 0xd8;
    ASSERT_NE(attach(0xa20, LOC_ANY), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tr0 at isa0 port 0xa20-0xa23 iomem 0xd8000-0xdbfff irq 3"));
    next_case();
    make();
    sram_fails = true;
    EXPECT_EQ(attach(), nullptr);
    EXPECT_EQ(hosted::console_text(), "tr_isa_probe: can't map shared ram\n");
}

// 3C319 cards on the ID port: one scan per bus (one global reset, shared with the other
// 3Com probes), cards matched to rows by I/O base in the order they answered, one in
// Plug-and-Play mode announced and left alone.
TEST_F(tr_test, tokenlink_cards_on_the_id_port) {
    eptest::elink_id_port id;
    id.poly = 0x63;
    id.read_width = 1;
    auto card = [](bool a20, bool pnp_mode, uint16_t sram_w10) {
        eptest::elink_isa_card c;
        c.words[7] = 0x6d50;
        c.words[3] = 0x9031;                   // 0x3190, bytes swapped
        c.words[8] = static_cast<uint16_t>((a20 ? 1 : 0) | 0x08 | 0x180);   // 16 KB, interrupt 9
        c.words[9] = static_cast<uint16_t>(0x20 | (pnp_mode ? 0 : 0x1000));
        c.words[10] = sram_w10;
        return c;
    };
    // Answering order: the card in Plug-and-Play mode (word 9 bit 12 clear wins), the
    // 0xa24 card, the 0xa20 card (word 8 bit 0 set loses).
    id.cards = {card(false, false, 0xa000), card(true, false, 0xb000), card(false, true, 0xa800)};
    id.attach();
    make();
    ASSERT_NE(attach(0xa20, LOC_ANY), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("3COM 3C319 TokenLink Velocity in PnP mode\n"));
    EXPECT_EQ(id.global_resets, 1);
    ASSERT_EQ(trtcm_ncards, 3);
    EXPECT_TRUE(trtcm_cards[0].pnp_mode);
    EXPECT_EQ(trtcm_cards[1].iobase, 0xa24);
    EXPECT_EQ(trtcm_cards[1].sram, 0xd0000u);
    EXPECT_EQ(trtcm_cards[1].sramsize, 16384u);
    EXPECT_EQ(trtcm_cards[1].irq, 9);
    EXPECT_EQ(trtcm_cards[2].iobase, 0xa20);
    EXPECT_EQ(trtcm_cards[2].product, 0x3190);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tr0 at isa0 port 0xa20-0xa23 iomem 0xd8000-0xdbfff irq 9"));
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->sc_mediachange(sc), EINVAL) << "the 3C319's media cannot be changed";
    EXPECT_FALSE(trtcm_cards[2].available);
    // Rows at 0xa24: the card in Plug-and-Play mode is answered first and never attached,
    // then the 0xa24 card is offered (no adapter answers at its window here). The bus is
    // not scanned again.
    cfdata other = row;
    for (int i = 0; i < 2; ++i) {
        nictest::isa_args a(0xa24, LOC_ANY, 0, LOC_ANY);
        a.ia.ia_memt = I386_BUS_SPACE_IO;
        EXPECT_EQ(tr_isa_probe(nictest::isa_bus(), &other, &a.ia), 0);
        EXPECT_FALSE(trtcm_cards[i].available);
    }
    EXPECT_EQ(id.global_resets, 1);
    EXPECT_EQ(trtcm_ncards, 3);
}

// The Plug-and-Play front end: the 3C319 lists its window first, the IBM adapter its
// shared RAM first; a failed reset gives every region back and establishes no interrupt.
TEST_F(tr_test, plug_and_play_attach) {
    auto make_ipa = [](const char* logic, bool window_first) {
        auto* ipa = new isapnp_attach_args{};
        ipa->ipa_iot = I386_BUS_SPACE_IO;
        ipa->ipa_memt = I386_BUS_SPACE_IO;
        ipa->ipa_ic = nictest::isa_ic();
        strlcpy(ipa->ipa_devlogic, logic, sizeof ipa->ipa_devlogic);
        strlcpy(ipa->ipa_devident, "TokenLink", sizeof ipa->ipa_devident);
        strlcpy(ipa->ipa_devclass, "Token Ring", sizeof ipa->ipa_devclass);
        ipa->ipa_nio = 1;
        ipa->ipa_io[0] = {0, 0xa20, 0xa20, 0xa20, 4, 0, 0};
        ipa->ipa_nmem = 2;
        const isapnp_region win = {0, 0xcc000, 0xcc000, 0xcc000, 8192, 0, 0}, ram = {0, 0xd8000, 0xd8000, 0xd8000, 16384, 0, 0};
        ipa->ipa_mem[0] = window_first ? win : ram;
        ipa->ipa_mem[1] = window_first ? ram : win;
        ipa->ipa_nirq = 1;
        ipa->ipa_irq[0].bits = 1u << 5;
        ipa->ipa_irq[0].flags = 0x01;
        return ipa;
    };
    tr_cd = {nullptr, "tr", DV_IFNET, 0};
    static constexpr int16_t none[] = {-1};
    cfdata pnp_row = {&tr_isapnp_ca, &tr_cd, 2, FSTATE_STAR, locs_, 0, none, nullptr};
    for (auto [logic, window_first] : {std::pair{"TCM3190", true}, std::pair{"IBM0000", false}}) {
        SCOPED_TRACE(logic);
        make();
        std::unique_ptr<isapnp_attach_args> ipa(make_ipa(logic, window_first));
        EXPECT_EQ(tr_isapnp_match(nictest::isa_bus(), &pnp_row, ipa.get()), 1);
        device* d = config_attach(nictest::isa_bus(), &pnp_row, ipa.get(), nullptr);
        ASSERT_NE(d, nullptr);
        sc = reinterpret_cast<tr_softc*>(d);
        ifp = tr_ifp(sc);
        EXPECT_THAT(hosted::console_text(), HasSubstr("tr2: TokenLink Token Ring\ntr2: address 10:00:5a:12:34:56"));
        EXPECT_EQ(sc->sc_srambase, 0xd8000u);
        EXPECT_EQ(sc->sc_mmioh, TR_MODEL_MMIO);
        EXPECT_EQ(sc->sc_mediachange, tr_mediachange) << "no front-end hooks: type 0x0d gets the core's";
        EXPECT_EQ(nictest::isa_intr_on(5).fun, tr_int);
        next_case();
    }
    make();
    board.reset_silent = true;
    std::unique_ptr<isapnp_attach_args> ipa(make_ipa("TCM3190", true));
    device* d = config_attach(nictest::isa_bus(), &pnp_row, ipa.get(), nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tr2: no response from adapter after reset\n"));
    EXPECT_EQ(mapped(), 0);
    EXPECT_EQ(nictest::isa_intr_on(5).fun, nullptr);
    strlcpy(ipa->ipa_devlogic, "TCM5090", sizeof ipa->ipa_devlogic);
    EXPECT_EQ(tr_isapnp_match(nictest::isa_bus(), &pnp_row, ipa.get()), 0);
}

}  // namespace
}  // namespace trtest
