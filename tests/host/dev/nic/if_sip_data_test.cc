// The sip driver's packet path over the SiS 900 register model: transmit batches and their
// descriptors, the free descriptor kept, copies of packets with too many pieces, receive with
// buffer replacement and errors, ring wrap, the interrupt's underrun, pause and bus-error
// handling, the watchdog, and down and up.
#include "tests/host/dev/nic/sip_fixture.h"

#include "arch/i386/intr.h"

namespace siptest {
namespace {

using ::testing::HasSubstr;
using nettest::chain_bytes;

// Runs the sip driver's live interface against a register model and checks both the chip's side
// and the driver's side of an exchange. SetUp() attaches a board and brings the interface up, so a
// test begins with receive buffers loaded and an idle transmit ring. Outgoing packets move from
// if_snd into descriptors, chip.transmit() collects them as frames, and intr() reclaims the
// descriptors. Incoming frames enter through chip.receive() and reach ether().input when intr()
// runs, so the model's step has to come before the interrupt. Table tests call next_case() between
// rows because they expect counters and ring indexes counted from zero.
class sip_data : public sip_fixture {
protected:
    void SetUp() override {
        sip_fixture::SetUp();
        attach_running();
    }
    // Queues packets and runs one start pass over them.
    void queue_and_start(std::initializer_list<mbuf*> ms) {
        {
            // All packets are queued before start() runs, so the driver meets them in one pass;
            // starting after each one would give several doorbells and an interrupt request per
            // packet. The guard's block ends before start() is called.
            spl_guard s(IPL_NET);
            for (mbuf* m : ms) IF_ENQUEUE(&ifp->if_snd, m);
        }
        start();
    }
    // Appends the four bytes f0 f1 f2 f3, the check sequence a received chain is expected to end
    // with. The driver leaves these bytes on the frame, so comparisons with a chain handed up need
    // them.
    std::vector<uint8_t> frame_with_fcs(const std::vector<uint8_t>& f) {
        std::vector<uint8_t> b = f;
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(0xf0 + i));
        return b;
    }
};

// ---- Transmit.

TEST_F(sip_data, a_batch_goes_out_with_one_transmit_enable_and_its_descriptors_marked) {
    mbuf* a = packet({60});
    mbuf* b = packet({14, 200, 300}, 7);
    mbuf* c = packet({1500}, 9);
    // The expected bytes are read out now because the chains belong to the driver once queued and
    // are released after transmission.
    std::vector<std::vector<uint8_t>> want = {chain_bytes(a), chain_bytes(b), chain_bytes(c)};
    int enables = chip.tx_enables;
    queue_and_start({a, b, c});
    EXPECT_EQ(chip.tx_enables, enables + 1) << "one doorbell for the batch";
    // One descriptor per piece: 1 + 3 + 1 = 5.
    EXPECT_EQ(sc->sc_txfree, SIP_NTXDESC - 5);
    EXPECT_EQ(ifp->if_timer, 5);

    ASSERT_EQ(chip.transmit(), 3);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const tx_frame& f = chip.sent[i];
        EXPECT_EQ(f.bytes, want[i]);
        // MORE marks every piece but a packet's last, and INTR is asked for on the final
        // descriptor of the whole batch alone. The low 12 bits hold the piece's length and are
        // masked off here; the middle piece of the second packet is checked for its 200 below.
        for (size_t d = 0; d < f.cmdsts.size(); ++d) {
            bool last = d + 1 == f.cmdsts.size();
            uint32_t flags = CMDSTS_OWN | (last ? 0u : uint32_t(CMDSTS_MORE)) |
                             (last && i == 2 ? uint32_t(CMDSTS_INTR) : 0u);
            EXPECT_EQ(f.cmdsts[d] & ~0xfffu, flags) << d;
        }
    }
    EXPECT_EQ(chip.sent[1].cmdsts.size(), 3u);
    EXPECT_EQ(chip.sent[1].cmdsts[1] & 0xfff, 200u);

    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
    EXPECT_EQ(sc->sc_txfree, SIP_NTXDESC);
    EXPECT_EQ(ifp->if_timer, 0);
    // What remains loaded is the control data map plus one map for each receive buffer.
    EXPECT_EQ(dma.loads_live, 1 + sip_softc::NRXDESC) << "a transmit map stayed loaded";
}

// With as many free descriptors as the next packet has segments it waits: one descriptor
// always stays empty.
TEST_F(sip_data, one_descriptor_always_stays_free) {
    // 127 packets of 16 pieces use 2032 descriptors and leave 16. The next packet would fit
    // exactly, but taking it would leave no empty descriptor, so it stays on if_snd and output is
    // marked active.
    std::vector<int> sixteen(16, 60);
    for (int i = 0; i < 127; ++i) send(packet(sixteen));
    ASSERT_EQ(sc->sc_txfree, 16);
    send(packet(sixteen, 1));
    EXPECT_EQ(sc->sc_txfree, 16);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    // Reclaiming the 127 sent packets frees the ring, and the same interrupt must then start the
    // waiting packet, since nothing else here calls start again.
    complete();                            // the interrupt restarts the queue
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(sc->sc_txfree, SIP_NTXDESC - 16);
    complete();
    EXPECT_EQ(chip.sent.size(), 128u);
}

TEST_F(sip_data, a_packet_of_more_pieces_than_the_map_takes_is_sent_copied) {
    // Twenty pieces of 30 bytes make 600 bytes. The copy puts them into one contiguous buffer,
    // hence a single descriptor carrying the same bytes.
    mbuf* m = packet(std::vector<int>(20, 30));
    std::vector<uint8_t> want = chain_bytes(m);
    send(m);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    EXPECT_EQ(chip.sent[0].cmdsts.size(), 1u);
    intr();
    EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
}

TEST_F(sip_data, transmit_ring_wraps_and_every_frame_arrives_whole) {
    int sent = 0;
    for (int round = 0; round < 12; ++round) {
        std::vector<std::vector<uint8_t>> want;
        // The fill value changes with the round and the index, so a descriptor still pointing at
        // an earlier packet's buffer would show up as a byte mismatch.
        for (int i = 0; i < 200; ++i) want.push_back(send_bytes(packet({40, 20}, uint8_t(round + i))));
        size_t before = chip.sent.size();
        complete();
        ASSERT_EQ(chip.sent.size(), before + 200);
        for (int i = 0; i < 200; ++i) ASSERT_EQ(chip.sent[before + i].bytes, want[i]) << round << " " << i;
        sent += 200;
    }
    EXPECT_EQ(sc->sc_txfree, SIP_NTXDESC);
    // Each packet takes two descriptors, so 12 rounds of 200 packets use 4800. With 2048
    // descriptors the next index is 4800 - 2 * 2048 = 704.
    EXPECT_EQ(sc->sc_txnext, (2 * sent) % SIP_NTXDESC) << "the ring has wrapped";
    EXPECT_EQ(ifp->if_data.ifi_opackets, uint64_t(sent));
}

TEST_F(sip_data, transmit_status_counts_collisions_and_errors) {
    // The collision count sits in the status from bit 16 up, so 3 << 16 is a good transmission
    // after three collisions. Excessive collisions count as 16 collisions and one output error,
    // with no packet counted as sent.
    struct {
        uint32_t status;
        uint64_t opackets, oerrors, collisions;
    } cases[] = {
        {3u << 16, 1, 0, 3},
        {CMDSTS_EXCOLL, 0, 1, 16},
        {CMDSTS_UNDERRUN, 0, 1, 0},
        {CMDSTS_ABORT, 0, 1, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.status);
        chip.tx_status = c.status;
        send(packet({60}));
        complete();
        EXPECT_EQ(ifp->if_data.ifi_opackets, c.opackets);
        EXPECT_EQ(ifp->if_data.ifi_oerrors, c.oerrors);
        EXPECT_EQ(ifp->if_data.ifi_collisions, c.collisions);
        next_case();
    }
}

// ---- Receive.

TEST_F(sip_data, frames_are_handed_up_with_a_fresh_buffer_and_the_ring_wraps) {
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> f = frame(60 + i, uint8_t(i));
        // The driver takes descriptors in ring order, so frame i lands in slot i modulo the ring
        // size. The buffer is noted before the interrupt, because the handler swaps it for a new
        // one.
        mbuf* old = sc->sc_rxsoft[i % sip_softc::NRXDESC].rxs_mbuf;
        ASSERT_TRUE(chip.receive(f));
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u) << i;
        mbuf* m = ether().input[0];
        EXPECT_EQ(m, old) << "the cluster goes up as it is";
        // The length includes the four check bytes, and M_HASFCS tells the layer above that they
        // are still there to be trimmed.
        EXPECT_EQ(m->m_pkthdr.len, int(f.size()) + 4);
        EXPECT_EQ(chain_bytes(m), frame_with_fcs(f));
        EXPECT_TRUE(m->m_flags & M_HASFCS);
        EXPECT_EQ(m->m_pkthdr.rcvif, ifp);
        EXPECT_NE(sc->sc_rxsoft[i % sip_softc::NRXDESC].rxs_mbuf, old);
        free_input();
    }
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 300u);
    // With 128 descriptors, 300 frames leave the index at 300 - 256 = 44.
    EXPECT_EQ(sc->sc_rxptr, 300 % sip_softc::NRXDESC);
}

TEST_F(sip_data, receive_errors_and_hostile_lengths_drop_the_frame_and_keep_the_buffer) {
    // The status rows keep lie_len at -1 and fail through a status bit; the last two have a clean
    // status and a length too small for the 14-byte Ethernet header. Those two print nothing but
    // still count an input error. CMDSTS_EXCOLL, a collision error on transmit, is read as a
    // symbol error on receive.
    struct {
        const char* name;
        uint32_t status;
        int lie_len;
        const char* line;
        uint64_t collisions;
    } cases[] = {
        {"CRC", CMDSTS_RX_CRCE, -1, "sip0: CRC error\n", 0},
        {"runt", CMDSTS_RX_RUNT, -1, "sip0: runt packet\n", 0},
        {"symbol", CMDSTS_EXCOLL, -1, "sip0: invalid symbol error\n", 0},
        {"alignment, with a collision", CMDSTS_RX_FAE | CMDSTS_RX_COL, -1, "sip0: frame alignment error\n", 1},
        {"aborted", CMDSTS_ABORT, -1, "sip0: receive descriptor error\n", 0},
        {"shorter than a header", 0, 10, nullptr, 0},
        {"zero length", 0, 0, nullptr, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        mbuf* old = sc->sc_rxsoft[0].rxs_mbuf;
        rx_options o;
        o.status = c.status;
        o.lie_len = c.lie_len;
        ASSERT_TRUE(chip.receive(frame(100), o));
        intr();
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
        EXPECT_EQ(ifp->if_data.ifi_collisions, c.collisions);
        if (c.line) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        }
        EXPECT_EQ(sc->sc_rxsoft[0].rxs_mbuf, old);
        // The whole word is compared, so the ownership bit and the old error bits must be gone as
        // well. On a receive descriptor a clear CMDSTS_OWN means the chip may fill it.
        EXPECT_EQ(rxd(0)->sipd_cmdsts, CMDSTS_INTR | SIP_RXBUF) << "the buffer is the chip's again";
        // The next frame comes through.
        ASSERT_TRUE(chip.receive(frame(80)));
        intr();
        EXPECT_EQ(ether().input.size(), 1u);
        next_case();
    }
}

TEST_F(sip_data, short_frames_are_copied_when_asked_and_the_cluster_stays) {
    // With the switch on, a small frame is copied into a plain mbuf without external storage, and
    // the cluster stays in its slot with no replacement needed.
    sip_copy_short_frames = 1;
    mbuf* old = sc->sc_rxsoft[0].rxs_mbuf;
    std::vector<uint8_t> f = frame(200, 4);      // 204 with its check sequence
    ASSERT_TRUE(chip.receive(f));
    intr();
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_NE(ether().input[0], old);
    EXPECT_FALSE(ether().input[0]->m_flags & M_EXT);
    EXPECT_EQ(chain_bytes(ether().input[0]), frame_with_fcs(f));
    EXPECT_EQ(sc->sc_rxsoft[0].rxs_mbuf, old);
    // Input is emptied so that the next size check counts the second frame alone.
    free_input();
    mbuf* old1 = sc->sc_rxsoft[1].rxs_mbuf;
    ASSERT_TRUE(chip.receive(frame(300)));      // above the threshold: the cluster goes up
    intr();
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(ether().input[0], old1);
    // The switch is a global shared by the whole program, so it returns to 0 for the tests that
    // follow.
    sip_copy_short_frames = 0;
}

TEST_F(sip_data, no_fresh_buffer_drops_the_frame_and_the_ring_keeps_its_buffer) {
    mbuf* old = sc->sc_rxsoft[0].rxs_mbuf;
    ASSERT_TRUE(chip.receive(frame(100)));
    // Armed right before the interrupt, so that the allocation it hits is the replacement buffer
    // for this frame. Without a replacement the driver gives up the frame, not the ring slot,
    // because an empty slot would leave the chip nowhere to store data.
    nettest::fail_nowait(1);
    intr();
    EXPECT_TRUE(nettest::failure_injected());
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_EQ(sc->sc_rxsoft[0].rxs_mbuf, old);
    // The next frame uses the following slot and gets through, which shows that the ring index
    // moved on past the dropped one.
    ASSERT_TRUE(chip.receive(frame(90)));
    intr();
    ASSERT_EQ(ether().input.size(), 1u);
}

TEST_F(sip_data, a_full_ring_idles_the_receiver_and_the_interrupt_restarts_it) {
    for (int i = 0; i < sip_softc::NRXDESC; ++i) ASSERT_TRUE(chip.receive(frame(64)));
    // With every descriptor filled and none handed back, the model refuses one more frame.
    EXPECT_FALSE(chip.receive(frame(64)));
    int enables = chip.writes_to(SIP_RXDP);
    intr();
    EXPECT_EQ(ether().input.size(), size_t(sip_softc::NRXDESC));
    EXPECT_THAT(hosted::console_text(), HasSubstr("sip0: receive ring overrun\n"));
    // Giving the descriptors back does not wake an idle receiver; it needs its descriptor pointer
    // written again. One interrupt drains the full ring and does this once.
    EXPECT_EQ(chip.writes_to(SIP_RXDP), enables + 1);
    EXPECT_TRUE(chip.receive(frame(64)));
}

// ---- The interrupt.

TEST_F(sip_data, underrun_raises_the_drain_threshold_up_to_its_limit) {
    // The threshold counts units of 32 bytes: 47 becomes 48, and 48 * 32 = 1536. At 63 it cannot
    // rise further, so the message names no new value, yet the chip is reinitialised all the same.
    struct {
        uint32_t drain, want;
        const char* line;
    } cases[] = {
        {47, 48, "sip0: transmit FIFO underrun; increasing Tx drain threshold to 1536 bytes\n"},
        {63, 63, "sip0: transmit FIFO underrun\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.drain);
        sc->sc_tx_drain_thresh = c.drain;
        chip.isr |= ISR_TXURN;
        int resets = chip.resets;
        intr();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        EXPECT_EQ(sc->sc_tx_drain_thresh, c.want);
        EXPECT_EQ(chip.resets, resets + 1) << "re-initialised";
        // Read from the register after the reset, to show that init programs the raised value and
        // does not return to the default.
        EXPECT_EQ(chip.reg(SIP_TXCFG) & 0xff, c.want);
        next_case();
    }
}

TEST_F(sip_data, pause_holds_transmission_and_init_forgets_it) {
    sc->sc_mii.mii_media_active |= 0x00400000;   // flow control negotiated
    sip_sis900_mii_statchg(&sc->sc_dev);
    EXPECT_EQ(chip.reg(SIP_FLOWCTL), 1u);
    EXPECT_EQ(chip.reg(SIP_IMR) & (ISR_PAUSE_ST | ISR_PAUSE_END), ISR_PAUSE_ST | ISR_PAUSE_END);

    chip.isr |= ISR_PAUSE_ST;
    intr();
    EXPECT_TRUE(sc->sc_flags & SIPF_PAUSED);
    send(packet({60}));
    EXPECT_EQ(ifp->if_snd.ifq_len, 1) << "sent while paused";
    chip.isr |= ISR_PAUSE_END;
    intr();
    EXPECT_FALSE(sc->sc_flags & SIPF_PAUSED);
    // The end-of-pause interrupt must itself start the queue; the packet held back has no other
    // event to send it.
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(chip.transmit(), 1);

    chip.isr |= ISR_PAUSE_ST;
    intr();
    ASSERT_TRUE(sc->sc_flags & SIPF_PAUSED);
    // Init has to drop the flag together with the reset. If it stayed set, transmission would wait
    // for an end-of-pause event that belongs to the state before the reset.
    ASSERT_EQ(init(), 0);
    EXPECT_FALSE(sc->sc_flags & SIPF_PAUSED) << "the reset chip is not paused";
    send(packet({60}));
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
}

TEST_F(sip_data, bus_errors_are_named_and_reinitialise) {
    // Two causes arrive in one interrupt. Both are printed, but they share a single reset.
    chip.isr |= ISR_HIBERR | ISR_DPERR | ISR_RMABT;
    int resets = chip.resets;
    intr();
    EXPECT_THAT(hosted::console_text(), HasSubstr("sip0: parity error\nsip0: master abort\n"));
    EXPECT_EQ(chip.resets, resets + 1);
}

TEST_F(sip_data, a_status_register_that_never_clears_does_not_hold_the_interrupt) {
    // The status bit stays set however often it is read, so a handler that loops until the
    // register is zero would never return. Returning at all is the main check; the second call,
    // with nothing pending, shows that an idle interrupt is not claimed.
    chip.isr_stuck = ISR_RXOK;
    EXPECT_EQ(intr(), 1);
    chip.isr_stuck = 0;
    EXPECT_EQ(intr(), 0);
}

TEST_F(sip_data, watchdog_reclaims_first_and_reinitialises_only_a_stuck_chip) {
    // The frame has left the chip but no interrupt has run, so its descriptor is still
    // unreclaimed. The watchdog finds it done, counts no error and does not reset; the debug flag
    // is set beforehand for the recovery message.
    send(packet({60}));
    chip.transmit();
    if_flags_set(ifp, IFF_DEBUG);
    {
        spl_guard s(IPL_NET);
        sip_watchdog(ifp);
    }
    EXPECT_THAT(hosted::console_text(), HasSubstr("sip0: recovered from device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 0u);

    // This time the model does not transmit, so nothing can be reclaimed and the watchdog takes
    // the full path. The pending packet is dropped by the reset and its descriptor returns to the
    // free count.
    send(packet({60}));
    int resets = chip.resets;
    {
        spl_guard s(IPL_NET);
        sip_watchdog(ifp);
    }
    EXPECT_THAT(hosted::console_text(), HasSubstr("sip0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(chip.resets, resets + 1);
    EXPECT_EQ(sc->sc_txfree, SIP_NTXDESC);
}

TEST_F(sip_data, down_frees_the_buffers_and_up_brings_the_data_path_back) {
    // Left untransmitted on purpose: stop must free a packet the chip still owns along with the
    // receive buffers. The one map still loaded afterwards is the control data's.
    send(packet({60}));
    stop(1);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(nettest::live_count(), 0u) << "buffers kept by a stopped interface";
    EXPECT_EQ(dma.loads_live, 1);
    EXPECT_EQ(chip.reg(SIP_CR), CR_TXD | CR_RXD);
    chip.isr |= ISR_RXOK;
    EXPECT_EQ(intr(), 1) << "acknowledged while down";

    ASSERT_EQ(init(), 0);
    // The receive pointer must return to the first receive descriptor, at offset 0x6000 of the
    // control data, since init starts the ring again from index 0.
    EXPECT_EQ(chip.rxdp, sc->sc_cddmamap->dm_segs[0].ds_addr + 0x6000);
    ASSERT_TRUE(chip.receive(frame(70)));
    intr();
    EXPECT_EQ(ether().input.size(), 1u);
    send(packet({60}));
    EXPECT_EQ(chip.transmit(), 1);
}

// The DP83815 of silicon revision 0x302 gets its five tuning writes, in order.
TEST_F(sip_data, dp83815_rev_302_is_tuned_at_init) {
    // Takes down the board from SetUp() and calls the base class's version, which attaches
    // nothing, so that a different chip can be attached. The interface is not brought up yet,
    // because the revision register has to be set before init reads it.
    TearDown();
    sip_fixture::SetUp();
    sip_board b;
    b.chip = sip_chip::dp83815;
    b.product = PCI_PRODUCT_NS_DP83815;
    b.phys = {0};
    attach(b);
    chip.reg(SIP_SRR) = SIP_SRR_REV_302;
    chip.writes.clear();
    ASSERT_EQ(init(), 0);
    // Keeping the writes between 0xcc and 0xfc in log order lets one comparison check values,
    // sequence and the absence of a sixth write in that range.
    std::vector<std::pair<uint32_t, uint32_t>> tuning;
    for (auto& w : chip.writes)
        if (w.first >= 0xcc && w.first <= 0xfc) tuning.push_back(w);
    std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0xcc, 0x0001}, {0xe4, 0x189c}, {0xfc, 0x0000}, {0xf4, 0x5040}, {0xf8, 0x008c}};
    EXPECT_EQ(tuning, want);
}

}  // namespace
}  // namespace siptest
