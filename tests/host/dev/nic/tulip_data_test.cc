// The tlp core's data path over the 21x4x register model: the transmit ring and its batches,
// reclaiming and accounting, the receive ring and its checks, the interrupt's causes, the
// threshold walk, idling the processes and the watchdog.
#include "tests/host/dev/nic/tlp_fixture.h"

#include "arch/i386/intr.h"

namespace tlptest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tlp_data = tlp_fixture;

// What a chip reading the ring at any moment would see first: watched at every DMA
// operation while the driver builds a batch.
struct ring_watch {
    tlp_model* chip;
    int seen_at_first_own = -1;            // complete frames visible when the first became owned
    // Runs on every DMA operation through the dma.on_op hook, so it samples the ring at the
    // moments the driver syncs memory, between building the descriptors and telling the chip about
    // them.
    static void op(void* arg) {
        auto* w = static_cast<ring_watch*>(arg);
        // Latched on the first sighting: later operations would see a finished batch and hide an
        // early hand-over.
        if (w->seen_at_first_own >= 0) return;
        uint32_t at = w->chip->tx_at;
        // While the descriptor the chip would fetch next is not owned, the batch is invisible to
        // it, so there is nothing to record yet.
        if ((nictest::dma_model::at<tlp_desc>(at)->td_status & TDSTAT_OWN) == 0) return;
        int frames = 0;
        // The walk goes up by address and stops at the first descriptor not owned, with 64 as its
        // bound. It does not follow the ring's end, which is enough here because the batch lies in
        // descriptors 1 to 5.
        for (int i = 0; i < 64; ++i, at += sizeof(tlp_desc)) {
            const tlp_desc* d = nictest::dma_model::at<tlp_desc>(at);
            if ((d->td_status & TDSTAT_OWN) == 0) break;
            // A frame counts when its last segment is reached through owned descriptors alone, so
            // a frame of three with one unowned piece is not counted.
            if (d->td_ctl & TDCTL_Tx_LS) ++frames;
        }
        w->seen_at_first_own = frames;
    }
};

// Queues three frames and starts output once, so they form one batch, then checks from the chip's
// side that the first descriptor was handed over after all the others.
TEST_F(tlp_data, a_batch_becomes_the_chips_with_its_first_owned_bit_last) {
    attach();
    bring_up();
    // The model keeps the frames unsent, so the descriptors can be examined as the driver left
    // them before transmit() is called.
    chip.hold_tx = true;
    ring_watch w{&chip};
    dma.on_op = ring_watch::op;
    dma.on_op_arg = &w;
    std::vector<std::vector<uint8_t>> want;
    {
        spl_guard s(IPL_NET);
        // One, three and one segments make five descriptors; the fill value is the frame's index,
        // so frames swapped in the ring would not compare equal.
        for (auto lens : {std::vector<int>{60}, std::vector<int>{14, 100, 300}, std::vector<int>{1514}}) {
            mbuf* m = packet(lens, static_cast<uint8_t>(want.size()));
            want.push_back(nettest::chain_bytes(m));
            IF_ENQUEUE(&ifp->if_snd, m);
        }
        tlp_start(ifp);
    }
    // The hook points at a local object and is taken out before the completions cause further DMA
    // operations.
    dma.on_op = nullptr;
    // Three means the whole batch was visible at once; 1 would mean the first frame was handed
    // over early, and -1 that no operation saw an owned descriptor.
    EXPECT_EQ(w.seen_at_first_own, 3) << "the chip saw the batch before it was complete";
    // Five descriptors; only the batch's last interrupts.
    const tlp_desc* d = &sc->sc_control_data->tcd_txdescs[1];
    for (int i = 0; i < 5; ++i) EXPECT_EQ((d[i].td_ctl & TDCTL_Tx_IC) != 0, i == 4) << i;
    // Here d[1] to d[3] are the three-segment frame: d[1] carries only the first-segment bit and
    // d[3] only the last-segment bit.
    EXPECT_EQ(d[1].td_ctl & (TDCTL_Tx_FS | TDCTL_Tx_LS), TDCTL_Tx_FS);
    EXPECT_EQ(d[3].td_ctl & (TDCTL_Tx_FS | TDCTL_Tx_LS), TDCTL_Tx_LS);
    EXPECT_EQ(ifp->if_timer, 5);
    ASSERT_EQ(chip.transmit(), 3);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(chip.sent[i].bytes, want[i]) << i;
    EXPECT_EQ(chip.sent[1].descs, 3);
    intr();
    EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
    EXPECT_EQ(sc->sc_txfree, TULIP_NTXDESC);
    // With no transmission outstanding the watchdog must be disarmed, or it would later reset an
    // idle chip.
    EXPECT_EQ(ifp->if_timer, 0);
}

// The last frame takes descriptors N-2, N-1 and 0, with N for TULIP_NTXDESC, so both its
// descriptor chain and its sync cross the end of the ring.
TEST_F(tlp_data, the_ring_wraps_at_its_end_bit_and_syncs_in_two_pieces) {
    attach();
    bring_up();
    // One-segment frames up to the ring's next-to-last descriptor, then one of three.
    for (int i = 0; i < 2 * TULIP_NTXDESC && sc->sc_txnext != TULIP_NTXDESC - 2; ++i) {
        // Each frame is completed before the next is sent, so the index moves on by one while the
        // ring stays empty. The loop's limit of two rounds ends the test if the wanted index is
        // never reached.
        send(packet({60}));
        intr();
    }
    ASSERT_EQ(sc->sc_txnext, TULIP_NTXDESC - 2);
    // Leaves only the syncs of the wrapping frame to be checked below.
    dma.syncs.clear();
    mbuf* m = packet({20, 30, 40}, 0x55);
    std::vector<uint8_t> want = nettest::chain_bytes(m);
    send(m);
    EXPECT_TRUE(sc->sc_control_data->tcd_txdescs[TULIP_NTXDESC - 1].td_ctl & TDCTL_ER);
    for (const auto& s : dma.syncs)
        if (s.map == sc->sc_cddmamap && s.offset < TULIP_CDRXOFF(0)) {
            // Offsets below the first receive descriptor belong to the transmit side. A wrapping
            // range synced as one piece would start at N-2 and run on into the receive
            // descriptors.
            EXPECT_LE(s.offset + s.len, TULIP_CDRXOFF(0)) << "a sync ran past the transmit ring";
        }
    ASSERT_FALSE(chip.sent.empty());
    EXPECT_EQ(chip.sent.back().bytes, want);
    intr();
    EXPECT_EQ(sc->sc_txfree, TULIP_NTXDESC);
}

TEST_F(tlp_data, nway_with_the_link_down_holds_nine_packets_and_sends_the_tenth) {
    attach(preset(kind::dec21143_sia));
    // The holding of packets belongs to this chip's negotiation, so the test first makes sure that
    // the matching tick routine was chosen.
    ASSERT_EQ(sc->sc_tick, tlp_2114x_nway_tick);
    chip.gpp_value = SIASTAT_LS10 | SIASTAT_LS100;   // no link
    bring_up();
    // Nine packets stay on the interface queue because the link may still come up; nothing reaches
    // the ring.
    for (int i = 0; i < 9; ++i) send(packet({60}, static_cast<uint8_t>(i)));
    EXPECT_EQ(chip.sent.size(), 0u);
    EXPECT_EQ(ifp->if_snd.ifq_len, 9);
    send(packet({60}, 9));
    // The tenth releases the whole queue, not just itself: 9 held + 1 = 10 sent.
    EXPECT_EQ(chip.sent.size(), 10u);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);

    // Held packets go out when the link comes up at the next tick.
    intr();
    for (int i = 0; i < 3; ++i) send(packet({60}, static_cast<uint8_t>(i)));
    EXPECT_EQ(chip.sent.size(), 10u);
    // Negotiation done with a partner that does not negotiate, 10 Mb/s link only.
    chip.gpp_value = SIASTAT_LS100 | SIASTAT_ANS_DONE << 12;
    // The tick is called directly instead of waiting for its timer. The status word now lacks
    // SIASTAT_LS10, which stands for a 10 Mb/s link, and the tick must also restart output: 10 + 3
    // = 13 frames.
    tlp_2114x_nway_tick(sc);
    EXPECT_TRUE(sc->sc_flags & TULIPF_LINK_UP);
    EXPECT_EQ(chip.sent.size(), 13u);
}

TEST_F(tlp_data, completions_account_collisions_and_errors) {
    // The collision count sits in the status word from bit 3 up. 3u << 3 adds 3; excessive
    // collisions add 16 whatever the field says (5 here); a late collision adds one to the field,
    // 2 + 1 = 3. Underrun and jabber are output errors instead.
    struct {
        uint32_t status;
        uint64_t collisions, oerrors;
    } cases[] = {
        {0, 0, 0},
        {3u << 3, 3, 0},
        {TDSTAT_Tx_EC | 5u << 3, 16, 0},
        {TDSTAT_Tx_LC | 2u << 3, 3, 0},
        {TDSTAT_Tx_UF, 0, 1},
        {TDSTAT_Tx_JT, 0, 1},
    };
    attach();
    bring_up();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The counters run on through all the cases, so each case compares differences.
        uint64_t col = ifp->if_data.ifi_collisions, oerr = ifp->if_data.ifi_oerrors, opk = ifp->if_data.ifi_opackets;
        // The status must be queued before the send, because the model completes the frame at once
        // when transmission is not held.
        chip.tx_status.push_back(c.status);
        send(packet({60}));
        intr();
        EXPECT_EQ(ifp->if_data.ifi_collisions - col, c.collisions);
        EXPECT_EQ(ifp->if_data.ifi_oerrors - oerr, c.oerrors);
        // A completed frame counts as an output packet even when it ended in an error.
        EXPECT_EQ(ifp->if_data.ifi_opackets - opk, 1u);
    }
}

// With one segment per frame, a chain or a misaligned payload has to be copied into a single
// buffer; the descriptor counts and the bytes on the wire show that it was.
TEST_F(tlp_data, one_segment_chips_get_copies_of_misaligned_and_chained_packets) {
    attach(preset(kind::dm9102));
    ASSERT_EQ(sc->sc_ntxsegs, 1);
    bring_up();
    // Taken after bring-up, so it includes the buffers the receive ring holds for good; only what
    // transmission leaks can change it.
    size_t ring = nettest::live_count();
    mbuf* chain = packet({14, 100, 200});
    mbuf* odd = packet({62});
    odd->m_data += 2;                      // the payload 2 bytes into the buffer
    // 62 bytes were made so that 60 remain after the shift; the mbuf's own length and the packet
    // header's must agree.
    odd->m_len = odd->m_pkthdr.len = 60;
    // The expected bytes are taken now, as the driver frees the originals once they are copied or
    // sent.
    std::vector<uint8_t> want_chain = nettest::chain_bytes(chain), want_odd = nettest::chain_bytes(odd);
    send(chain);
    send(odd);
    ASSERT_EQ(chip.sent.size(), 2u);
    EXPECT_EQ(chip.sent[0].bytes, want_chain);
    EXPECT_EQ(chip.sent[0].descs, 1);
    EXPECT_EQ(chip.sent[1].bytes, want_odd);
    EXPECT_EQ(chip.sent[1].descs, 1);
    intr();
    EXPECT_EQ(nettest::live_count(), ring) << "the originals and copies were freed";
}

// Two shortages with the same rule: a packet that cannot be placed stays on the interface queue
// for a later start, neither dropped nor sent twice.
TEST_F(tlp_data, out_of_jobs_or_memory_the_packets_stay_queued) {
    attach();
    bring_up();
    chip.hold_tx = true;
    {
        spl_guard s(IPL_NET);
        for (int i = 0; i < TULIP_TXQUEUELEN + 6; ++i) IF_ENQUEUE(&ifp->if_snd, packet({60}));
        tlp_start(ifp);
    }
    EXPECT_EQ(ifp->if_snd.ifq_len, 6);
    // Output is marked busy while no job is free; the completions must clear the mark and start
    // output again, or the six left over would wait forever.
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    chip.transmit();
    intr();                                // completions make room; the rest goes out
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    // Transmission is still held, so the six frames placed by the interrupt need a second release.
    chip.transmit();
    intr();
    EXPECT_EQ(chip.sent.size(), size_t(TULIP_TXQUEUELEN + 6));

    // A chain the one-segment copy needs memory for: none, so it waits.
    next_case();
    attach(preset(kind::dm9102));
    bring_up();
    // Makes one allocation fail, the one for the copy; the later start() finds memory again and
    // sends the same packet.
    nettest::fail_nowait(1);
    send(packet({14, 100}));
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: unable to allocate Tx mbuf\n"));
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    start();
    EXPECT_EQ(chip.sent.size(), 1u);
}

// ---- Receive.

TEST_F(tlp_data, frames_go_up_whole_with_their_checksum_and_a_new_cluster) {
    attach();
    bring_up();
    std::vector<uint8_t> f = frame(100);
    // Addressed to the board itself, so the frame is an ordinary unicast one for this interface.
    memcpy(f.data(), board_address, 6);
    mbuf* old = sc->sc_rxsoft[0].rxs_mbuf;
    deliver(f);
    ASSERT_EQ(ether().input.size(), 1u);
    mbuf* m = ether().input[0];
    EXPECT_EQ(m, old) << "the cluster itself goes up";
    // The slot must already have another cluster, since the old one now belongs to the layer above
    // and the chip must not write into it.
    EXPECT_NE(sc->sc_rxsoft[0].rxs_mbuf, old);
    EXPECT_TRUE(m->m_flags & M_HASFCS);
    EXPECT_EQ(m->m_pkthdr.rcvif, ifp);
    // 100 bytes of frame plus the 4-byte checksum, which stays at the end and is announced by
    // M_HASFCS.
    EXPECT_EQ(m->m_pkthdr.len, 104);
    std::vector<uint8_t> got = nettest::chain_bytes(m);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 100), f);
    // The whole word is compared, so no status bit of the received frame may remain in the rearmed
    // descriptor.
    EXPECT_EQ(sc->sc_control_data->tcd_rxdescs[0].td_status, TDSTAT_OWN | TDSTAT_Rx_FS | TDSTAT_Rx_LS);
    EXPECT_EQ(sc->sc_rxptr, 1);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 1u);
}

// 18 is the smallest length accepted, a 14-byte header and a 4-byte checksum, and 2044 the
// largest; 17 and 2045 check the limits from outside.
TEST_F(tlp_data, lengths_the_buffer_cannot_hold_are_input_errors_and_the_slot_is_rearmed) {
    struct {
        int length;
        bool up;
    } cases[] = {{17, false}, {18, true}, {2044, true}, {2045, false}, {0x3fff, false}, {0, false}};
    attach();
    bring_up();
    std::vector<uint8_t> f = frame(60);
    memcpy(f.data(), board_address, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        int slot = sc->sc_rxptr;
        mbuf* old = sc->sc_rxsoft[slot].rxs_mbuf;
        uint64_t ierr = ifp->if_data.ifi_ierrors;
        rx_options o;
        // The frame delivered has 60 bytes in every case; only the length reported in the
        // descriptor changes, which is what the driver has to check before using it.
        o.length = c.length;
        deliver(f, o);
        EXPECT_EQ(ether().input.size(), c.up ? 1u : 0u);
        EXPECT_EQ(ifp->if_data.ifi_ierrors - ierr, c.up ? 0u : 1u);
        if (c.up) {
            EXPECT_EQ(ether().input[0]->m_pkthdr.len, c.length);
        } else {
            EXPECT_EQ(sc->sc_rxsoft[slot].rxs_mbuf, old) << "the buffer was kept";
        }
        EXPECT_TRUE(sc->sc_control_data->tcd_rxdescs[slot].td_status & TDSTAT_OWN) << "the slot went back";
        // Empties the input list so that the next case again expects one frame or none.
        free_input();
    }
}

// Permitting VLAN frames excuses the too-long bit only when it is the sole error: with a CRC error
// beside it the frame is dropped, and both lines are printed.
TEST_F(tlp_data, receive_errors_are_reported_unless_vlan_frames_are_allowed) {
    struct {
        uint32_t bits;
        bool vlan;
        bool up;
        const char* lines;
    } cases[] = {
        {TDSTAT_ES | TDSTAT_Rx_CE, false, false, "tlp0: receive error: CRC error\n"},
        {TDSTAT_ES | TDSTAT_Rx_DE | TDSTAT_Rx_RF | TDSTAT_Rx_DB, false, false,
         "tlp0: receive error: descriptor error\ntlp0: receive error: runt frame\ntlp0: receive error: dribbling bit\n"},
        {TDSTAT_ES | TDSTAT_Rx_TL, false, false, "tlp0: receive error: frame too long\n"},
        {TDSTAT_ES | TDSTAT_Rx_TL, true, true, nullptr},
        {TDSTAT_ES | TDSTAT_Rx_TL | TDSTAT_Rx_CE, true, false, "tlp0: receive error: frame too long\ntlp0: receive error: CRC error\n"},
        {TDSTAT_ES | TDSTAT_Rx_RE, false, false, "tlp0: receive error: MII error\n"},
    };
    attach();
    bring_up();
    std::vector<uint8_t> f = frame(60);
    memcpy(f.data(), board_address, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        sc->sc_ethercom.ec_capenable = c.vlan ? uint32_t(ETHERCAP_VLAN_MTU) : 0u;
        size_t mark = hosted::console_text().size();
        rx_options o;
        o.status = c.bits;
        deliver(f, o);
        EXPECT_EQ(ether().input.size(), c.up ? 1u : 0u);
        // A null line in the table stands for silence on the console.
        EXPECT_EQ(console_since(mark), c.lines ? c.lines : "");
        free_input();
    }
}

TEST_F(tlp_data, no_cluster_for_a_replacement_drops_the_frame_and_keeps_the_buffer) {
    attach();
    bring_up();
    mbuf* old = sc->sc_rxsoft[0].rxs_mbuf;
    // One failed allocation is enough: the replacement is obtained before the old cluster is given
    // up, so on failure the slot still has its buffer.
    nettest::fail_nowait(1);
    deliver(frame(60));
    EXPECT_EQ(ether().input.size(), 0u);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_EQ(sc->sc_rxsoft[0].rxs_mbuf, old);
    EXPECT_TRUE(sc->sc_control_data->tcd_rxdescs[0].td_status & TDSTAT_OWN);
}

// A replacement cluster whose map will not load: the frame is dropped and counted, the slot
// keeps its old buffer, loaded again and handed back to the chip, and the next frame comes
// up through it.
TEST_F(tlp_data, a_replacement_that_will_not_load_drops_the_frame_and_keeps_the_buffer) {
    attach();
    bring_up();
    mbuf* old = sc->sc_rxsoft[0].rxs_mbuf;
    // Counts the maps loaded at present; it must be the same after the failure, which shows that
    // the old buffer was loaded again and no load was leaked.
    int loads = dma.loads_live;
    dma.fail_load = 1;
    hosted::console_clear();
    deliver(frame(60));
    EXPECT_EQ(ether().input.size(), 0u);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_EQ(hosted::console_text(), "tlp0: can't load rx DMA map 0, error = 12\n");
    EXPECT_EQ(sc->sc_rxsoft[0].rxs_mbuf, old);
    EXPECT_EQ(dma.loads_live, loads);
    const bus_dmamap_t map = sc->sc_rxsoft[0].rxs_dmamap;
    ASSERT_EQ(map->dm_nsegs, 1);
    EXPECT_EQ(map->dm_segs[0].ds_addr, uint32_t(reinterpret_cast<uintptr_t>(old->m_ext.ext_buf)));
    // The descriptor must hold the address of the reloaded map, or the chip would write the next
    // frame to memory the slot does not own.
    EXPECT_EQ(sc->sc_control_data->tcd_rxdescs[0].td_bufaddr1, map->dm_segs[0].ds_addr);
    EXPECT_TRUE(sc->sc_control_data->tcd_rxdescs[0].td_status & TDSTAT_OWN);
    // The ring goes round and the slot serves again.
    for (int i = 1; i <= TULIP_NRXDESC; ++i) deliver(frame(60 + i % 7, uint8_t(i)));
    // The dropped frame used slot 0, so these start at slot 1 and the last of them lands in slot
    // 0, through the buffer that was kept.
    EXPECT_EQ(ether().input.size(), size_t(TULIP_NRXDESC));
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
}

TEST_F(tlp_data, a_frame_spread_over_buffers_resets_the_chip) {
    attach();
    bring_up();
    int resets = chip.resets;
    rx_options o;
    // The descriptor comes back without the first and last marks together. One buffer holds any
    // frame accepted here, so this means that driver and chip disagree, and the answer is a reset
    // rather than joining the pieces.
    o.first_last = false;
    deliver(frame(60), o);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: incoming packet spilled, resetting\n"));
    EXPECT_GT(chip.resets, resets);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    // The reset rebuilds the ring, so reception starts again at slot 0.
    EXPECT_EQ(sc->sc_rxptr, 0);
}

// ---- The interrupt.

TEST_F(tlp_data, underruns_walk_the_threshold_table_up_to_its_last_row) {
    struct {
        kind k;
        std::vector<const char*> names;
        uint32_t last;
    } cases[] = {
        {kind::dec21142, {"96/256 bytes", "128/512 bytes", "160/1024 bytes", "store and forward mode"}, OPMODE_SF},
        {kind::dec21040, {"96 bytes", "128 bytes", "160 bytes"}, 0xc000},
        {kind::dm9102, {}, OPMODE_SF},     // starts in store-and-forward mode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.k));
        attach(preset(c.k));
        bring_up();
        size_t mark = hosted::console_text().size();
        // Two underruns more than there are rows: the extra ones must print nothing and must not
        // step past the table. The 21142 gets six, four of which change the threshold.
        for (size_t i = 0; i < c.names.size() + 2; ++i) {
            chip.status |= STATUS_UNF;
            intr();
        }
        std::string want;
        for (const char* n : c.names) want += std::string("tlp0: transmit underrun; new threshold: ") + n + "\n";
        EXPECT_EQ(console_since(mark), want);
        EXPECT_EQ(sc->sc_opmode & (OPMODE_TR | OPMODE_SF), c.last);
        // The driver's copy and the chip's register are checked separately, as a new threshold
        // kept only in memory would change nothing.
        EXPECT_EQ(chip.opmode & (OPMODE_TR | OPMODE_SF), c.last);
        EXPECT_TRUE(chip.opmode & OPMODE_ST) << "transmission restarted";
        next_case();
    }
}

TEST_F(tlp_data, a_ring_overrun_still_serves_the_completions_of_its_status) {
    struct {
        kind k;
        bool restarts_at_next;             // chained rings restart at the next descriptor
    } cases[] = {{kind::dec21142, false}, {kind::dm9102, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.k));
        attach(preset(c.k));
        bring_up();
        // Uses up receive slot 0, so the restart address expected below is that of descriptor 1
        // and not the start of the ring.
        deliver(frame(60));
        free_input();
        chip.hold_tx = true;
        send(packet({60}));
        chip.transmit();                   // TI now pending with the overrun
        chip.status |= STATUS_RU;
        // Bring-up has written this register too; only writes beyond this count come from the
        // overrun.
        size_t rxlists = chip.writes_to(TLP_CSR_RXLIST).size();
        intr();
        EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: receive ring overrun\n"));
        EXPECT_TRUE(sc->sc_txdirtyq.empty()) << "the completion was lost";
        EXPECT_EQ(ifp->if_timer, 0);
        EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
        std::vector<uint32_t> rx = chip.writes_to(TLP_CSR_RXLIST);
        if (c.restarts_at_next) {
            ASSERT_EQ(rx.size(), rxlists + 1);
            EXPECT_EQ(rx.back(), TULIP_CDRXADDR(sc, 1));
        } else {
            EXPECT_EQ(rx.size(), rxlists);
        }
        // Reception is enabled again on both chips; only the chained ring also needs its list
        // address written.
        EXPECT_TRUE(chip.opmode & OPMODE_SR);
        next_case();
    }
}

TEST_F(tlp_data, stopped_processes_and_bus_errors_reinitialise) {
    // The bus error's cause is a number from bit 23 up: 0, 1 and 2 have names, and 5 tests a value
    // without one. When both processes stop, both lines appear.
    struct {
        uint32_t status;
        const char* line;
    } cases[] = {
        {STATUS_TPS, "tlp0: transmit process stopped\n"},
        {STATUS_RPS, "tlp0: receive process stopped\n"},
        {STATUS_TPS | STATUS_RPS, "tlp0: transmit process stopped\ntlp0: receive process stopped\n"},
        {STATUS_FBE | 0u << 23, "tlp0: fatal system error: parity error\n"},
        {STATUS_FBE | 1u << 23, "tlp0: fatal system error: master abort\n"},
        {STATUS_FBE | 2u << 23, "tlp0: fatal system error: target abort\n"},
        {STATUS_FBE | 5u << 23, "tlp0: fatal system error: unknown error\n"},
    };
    attach();
    bring_up();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        int resets = chip.resets;
        size_t mark = hosted::console_text().size();
        chip.status |= c.status;
        EXPECT_EQ(intr(), 1);
        EXPECT_THAT(console_since(mark), HasSubstr(c.line));
        // Asks for more resets than before and not for an exact number, as reinitialising may
        // reset the chip more than once.
        EXPECT_GT(chip.resets, resets);
        intr();                            // the new setup frame
        EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    }
}

TEST_F(tlp_data, the_interrupt_loop_ends_on_a_status_that_never_clears) {
    attach();
    EXPECT_EQ(intr(), 0) << "not running: nothing claimed";
    bring_up();
    // Clearing the status has no effect from here on, so a handler looping until it reads zero
    // would not return.
    chip.status_sticky = true;
    chip.status |= STATUS_TI;
    EXPECT_EQ(intr(), 1);
    chip.status_sticky = false;
    chip.status = 0;
    EXPECT_EQ(intr(), 0);
}

TEST_F(tlp_data, davicom_interrupts_are_masked_while_the_handler_runs) {
    attach(preset(kind::dm9102));
    bring_up();
    // Ignores the interrupt-enable writes of bring-up; what follows must be exactly two, a zero on
    // entry and the normal mask on leaving.
    size_t mark = chip.writes.size();
    deliver(frame(60));
    std::vector<uint32_t> inten;
    for (size_t i = mark; i < chip.writes.size(); ++i)
        if (chip.writes[i].reg == TLP_CSR_INTEN) inten.push_back(chip.writes[i].value);
    EXPECT_EQ(inten, (std::vector<uint32_t>{0, sc->sc_inten}));
}

TEST_F(tlp_data, a_process_that_will_not_stop_is_named_by_its_state) {
    struct {
        kind k;
        bool tx;
        const char* line;                  // null: no line
    } cases[] = {
        {kind::dec21142, true, "tlp0: transmit process failed to idle: state RUNNING - READING\n"},
        {kind::dec21142, false, "tlp0: receive process failed to idle: state RUNNING - WAIT\n"},
        {kind::dm9102, true, "tlp0: transmit process failed to idle: state RUNNING - READING\n"},
        {kind::dm9102, false, "tlp0: receive process failed to idle: state RUNNING - QUEUE\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        attach(preset(c.k));
        bring_up();
        (c.tx ? chip.tx_stuck : chip.rx_stuck) = true;
        size_t mark = hosted::console_text().size();
        // The delays are counted by the test support, so the polling time is checked as a
        // difference: 1000 * 10 us = 10000 us.
        uint64_t waited = miitest::delayed_usec();
        {
            spl_guard s(IPL_NET);
            tlp_idle(sc, c.tx ? OPMODE_ST : OPMODE_SR);
        }
        // The stuck receive process reads WAIT on the 21142 and QUEUE on the DM9102, so the
        // state's wording depends on the chip.
        EXPECT_EQ(console_since(mark), c.line);
        EXPECT_EQ(miitest::delayed_usec() - waited, 10000u) << "1000 polls, 10 us apart";
        next_case();
    }
    // The AN983/AN985 receive process is not reported.
    chip.admtek = true;
    chip.rx_stuck = true;
    chip.srom = rom_words(plain_rom(128, {{8, bytes_of(board_address)}}), 64);
    tlp_board b;
    b.vendor = 0x1317;
    b.product = 0x0985;
    attach(b);
    // The silence expected below means something only if the board was really recognised as this
    // chip.
    ASSERT_EQ(sc->sc_chip, TULIP_CHIP_AN985);
    size_t mark = hosted::console_text().size();
    {
        spl_guard s(IPL_NET);
        tlp_idle(sc, OPMODE_SR);
    }
    EXPECT_EQ(console_since(mark), "");
}

// Each case sets up what is outstanding, a frame, a filter setup, both or neither, and calls the
// watchdog directly. Only an outstanding frame counts as an output error.
TEST_F(tlp_data, the_watchdog_says_what_timed_out_and_reinitialises) {
    struct {
        bool dirty, setup;
        const char* line;
        uint64_t oerrors;
    } cases[] = {
        {true, true, "tlp0: filter setup and transmit timeout\n", 1},
        {true, false, "tlp0: transmit timeout\n", 1},
        {false, true, "tlp0: filter setup timeout\n", 0},
        {false, false, "tlp0: spurious watchdog timeout\n", 0},
    };
    attach();
    bring_up();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Keeps the frame incomplete, so that it is still outstanding when the watchdog runs.
        chip.hold_tx = true;
        if (c.dirty) send(packet({60}));
        if (c.setup) sc->sc_flags |= TULIPF_DOING_SETUP;
        uint64_t oerr = ifp->if_data.ifi_oerrors;
        int resets = chip.resets;
        size_t mark = hosted::console_text().size();
        tlp_watchdog(ifp);
        EXPECT_EQ(console_since(mark), c.line);
        EXPECT_EQ(ifp->if_data.ifi_oerrors - oerr, c.oerrors);
        EXPECT_GT(chip.resets, resets);
        chip.hold_tx = false;
        // Reinitialising sends a new setup frame. It must complete here, or the next case would
        // begin with a filter setup pending and print another line.
        chip.transmit();
        intr();
        EXPECT_TRUE(sc->sc_txdirtyq.empty());
    }
}

}  // namespace
}  // namespace tlptest
