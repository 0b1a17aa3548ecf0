// The fxp core's data path over the i8255x register model: the transmit ring with its
// suspend-bit hand-over, the receive chain, the interrupt, the statistics tick, the
// watchdog and the deferred re-initialisation.
#include "tests/host/dev/nic/fxp_fixture.h"

#include <algorithm>

#include "arch/i386/intr.h"

namespace fxptest {
namespace {

using nettest::chain_bytes;

// Exercises the driver's packet handling with the interface already up. SetUp attaches and
// initialises, so a test begins with the set-up blocks run and the receive chain filled. Packets
// sent stay on the ring until the model is told to transmit, and frames stored with chip.receive()
// wait in their areas until intr() is called. Results are judged from three sides: the driver's
// counters and queues in sc and ifp, the blocks and areas in shared memory, and the model's record
// of commands and frames.
class fxp_data : public fxp_fixture {
protected:
    void SetUp() override {
        fxp_fixture::SetUp();
        attach();
        ASSERT_EQ(init(), 0);
        hosted::console_clear();
    }
    // The order matters: the model must first mark the blocks done and raise the cause, or the
    // interrupt would find nothing to reclaim.
    void complete() {
        chip.transmit();
        intr();
    }
    const fxp_cb_tx& block(int i) const { return sc->sc_control_data->fcd_txcbs[i]; }
};

TEST_F(fxp_data, packets_are_appended_to_the_ring_and_the_unit_resumed) {
    std::vector<std::vector<uint8_t>> want;
    want.push_back(send_bytes(packet({60})));
    EXPECT_EQ(sc->sc_txpending, 1);
    EXPECT_EQ(sc->sc_txdirty, 0);
    EXPECT_EQ(chip.commands.back(), FXP_SCB_COMMAND_CU_RESUME);
    // The network code counts this down and calls the watchdog at zero, so it must be armed while
    // a block is pending and back at 0 once the ring is empty.
    EXPECT_EQ(ifp->if_timer, 5);
    // The newest block interrupts and suspends; the one before lets the unit on.
    EXPECT_EQ(block(0).cb.cb_command, FXP_CB_COMMAND_XMIT | FXP_CB_COMMAND_SF | FXP_CB_COMMAND_I | FXP_CB_COMMAND_S);
    // Block 255 comes just before block 0 in the ring. Had it kept its suspend bit, the resumed
    // unit would stop again before the new packet.
    EXPECT_EQ(block(255).cb.cb_command & FXP_CB_COMMAND_S, 0);
    want.push_back(send_bytes(packet({14, 300, 200})));
    EXPECT_EQ(block(0).cb.cb_command & FXP_CB_COMMAND_S, 0);
    EXPECT_EQ(block(1).cb.cb_command & (FXP_CB_COMMAND_I | FXP_CB_COMMAND_S), FXP_CB_COMMAND_I | FXP_CB_COMMAND_S);
    // One descriptor for each of the three pieces of 14, 300 and 200 bytes.
    EXPECT_EQ(block(1).tbd_number, 3);
    EXPECT_EQ(block(1).tx_threshold, 64);

    EXPECT_EQ(chip.transmit(), 2);
    EXPECT_EQ(chip.sent[0].bytes, want[0]);
    EXPECT_EQ(chip.sent[1].bytes, want[1]);
    EXPECT_TRUE(chip.cu_suspended());
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->sc_txpending, 0);
    EXPECT_EQ(sc->sc_txdirty, 2);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_EQ(dma.loads_live, 1 + FXP_NRFABUFS) << "a transmit map stayed loaded";

    // Around the ring: every frame in order.
    want.clear();
    chip.sent.clear();
    // Six rounds of 60 make 360 packets after the first two, more than the 256 blocks, so the
    // indices wrap while order and contents must hold.
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 60; ++i) want.push_back(send_bytes(packet({40, 50}, uint8_t(i))));
        complete();
    }
    ASSERT_EQ(chip.sent.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(chip.sent[i].bytes, want[i]) << i;
    EXPECT_EQ(sc->sc_txpending, 0);
}

// Blocks added during one pass of network work (a protocol's burst, each packet started on
// its own) reach the unit with one resume once the pass is over, also when the starts of the
// pass fill the whole ring between them; a resume still due when the interface stops is not
// given.
TEST_F(fxp_data, a_burst_goes_with_one_resume_after_the_pass) {
    auto resumes = [&] {
        return std::count(chip.commands.begin(), chip.commands.end(), uint8_t(FXP_SCB_COMMAND_CU_RESUME));
    };
    // Forgets the commands given during initialisation, so that the counts below cover the burst
    // alone.
    chip.commands.clear();
    std::vector<std::vector<uint8_t>> want;
    {
        // The raised level plays the pass of network work: the resume falls due inside it and is
        // given when the guard's scope ends.
        spl_guard s(IPL_SOFTNET);
        for (int i = 0; i < FXP_NTXCB; ++i) want.push_back(send_bytes(packet({60, 20}, uint8_t(i))));
        EXPECT_EQ(resumes(), 0) << "resumed while the pass still queues";
        // The unit is still suspended and has not reached the new blocks, so there is nothing held
        // to transmit.
        EXPECT_EQ(chip.transmit(), 0);
    }
    EXPECT_EQ(resumes(), 1);
    // One resume carries the unit through the full ring, because each block lost its suspend bit
    // when the next was added.
    EXPECT_EQ(chip.transmit(), FXP_NTXCB);
    ASSERT_EQ(chip.sent.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(chip.sent[i].bytes, want[i]) << i;
    EXPECT_TRUE(chip.cu_suspended()) << "the unit ran on past the newest block";
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->sc_txpending, 0);
    {
        spl_guard s(IPL_SOFTNET);
        send(packet({60}));
        // Still inside the raised level, so the resume owed for this packet has not been given;
        // the count must stay at the 1 from the burst.
        stop(0);
    }
    EXPECT_EQ(resumes(), 1) << "a stopped unit was resumed";
}

TEST_F(fxp_data, packet_of_seventeen_pieces_goes_out_as_one_copy) {
    // 17 pieces of 30 bytes make 510, which fits one cluster and needs one descriptor; the later
    // 17 of 200 make 3400, which does not fit.
    std::vector<int> pieces(17, 30);
    auto want = send_bytes(packet(pieces));
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].tbds, 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    // Longer than a cluster: dropped, not copied past its end.
    send(packet(std::vector<int>(17, 200)));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    // Takes the completion of the first packet, still outstanding from transmit().
    intr();
}

TEST_F(fxp_data, whole_ring_at_once_sets_output_active_and_suspends_on_its_last_block) {
    for (int i = 0; i < FXP_NTXCB + 3; ++i) {
        spl_guard s(IPL_NET);
        // Queued directly instead of sent, so that a single fxp_start() meets three packets more
        // than the ring can hold.
        IF_ENQUEUE(&ifp->if_snd, packet({60}));
    }
    {
        spl_guard s(IPL_NET);
        fxp_start(ifp);
    }
    EXPECT_EQ(sc->sc_txpending, FXP_NTXCB);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 3);
    EXPECT_TRUE(block(sc->sc_txlast).cb.cb_command & FXP_CB_COMMAND_S);
    complete();
    // The first round sends the full ring and its interrupt queues the remaining three; the second
    // sends those.
    complete();
    EXPECT_EQ(chip.sent.size(), size_t(FXP_NTXCB + 3));
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
}

TEST_F(fxp_data, frame_goes_up_and_a_fresh_cluster_joins_the_chain) {
    mbuf* head = sc->sc_rxq.ifq_head;
    mbuf* tail = sc->sc_rxq.ifq_tail;
    auto f = frame(100, 5);
    ASSERT_TRUE(chip.receive(f));
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    mbuf* m = ether().input[0];
    // The received cluster itself is handed up, not a copy, since SetUp leaves fxp_rx_copy_short
    // at 0.
    EXPECT_EQ(m, head);
    expect_frame_up(m, f);
    EXPECT_EQ(sc->sc_rxq.ifq_len, FXP_NRFABUFS);
    // The old newest area points at the fresh one and lost its end mark.
    EXPECT_EQ(fxp_rfa_of(tail)->link_addr, fxp_rfa_busaddr(sc->sc_rxq.ifq_tail));
    EXPECT_FALSE(fxp_rfa_of(tail)->rfa_control & FXP_RFA_CONTROL_EL);
    EXPECT_TRUE(fxp_rfa_of(sc->sc_rxq.ifq_tail)->rfa_control & FXP_RFA_CONTROL_EL);
}

TEST_F(fxp_data, short_or_impossible_frames_are_recycled) {
    struct {
        const char* name;
        int len, actual;
        uint64_t ierrors;
    } cases[] = {{"runt of 13 bytes", 13, -1, 0}, {"count past the cluster", 100, 2047, 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t before = ifp->if_data.ifi_ierrors;
        mbuf* head = sc->sc_rxq.ifq_head;
        ASSERT_TRUE(chip.receive(frame(c.len), c.actual));
        intr();
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors - before, c.ierrors);
        EXPECT_EQ(sc->sc_rxq.ifq_tail, head) << "the cluster went back to the chain's end";
        EXPECT_EQ(sc->sc_rxq.ifq_len, FXP_NRFABUFS);
    }
    // A good frame afterwards proves that the recycled areas are still linked where the chip looks
    // for them.
    ASSERT_TRUE(chip.receive(frame(60)));
    intr();
    EXPECT_EQ(ether().input.size(), 1u);
}

TEST_F(fxp_data, short_frames_are_copied_when_asked_and_the_cluster_stays) {
    fxp_rx_copy_short = 1;
    mbuf* head = sc->sc_rxq.ifq_head;
    // Both sides of the limit: MHLEN bytes just fit in a header mbuf and are copied, one more byte
    // travels in its cluster.
    auto small = frame(MHLEN, 2), large = frame(MHLEN + 1, 3);
    ASSERT_TRUE(chip.receive(small));
    ASSERT_TRUE(chip.receive(large));
    intr();
    ASSERT_EQ(ether().input.size(), 2u);
    EXPECT_FALSE(ether().input[0]->m_flags & M_EXT);
    EXPECT_EQ(chain_bytes(ether().input[0]), small);
    EXPECT_TRUE(ether().input[1]->m_flags & M_EXT);
    EXPECT_EQ(chain_bytes(ether().input[1]), large);
    EXPECT_EQ(sc->sc_rxq.ifq_tail->m_nextpkt, nullptr);
    bool kept = false;
    for (mbuf* m = sc->sc_rxq.ifq_head; m != nullptr; m = m->m_nextpkt) kept |= m == head;
    EXPECT_TRUE(kept) << "the copied frame's cluster left the chain";
    EXPECT_EQ(sc->sc_rxq.ifq_len, FXP_NRFABUFS);
    fxp_rx_copy_short = 0;
}

TEST_F(fxp_data, no_fresh_cluster_drops_the_frame_and_recycles_its_own) {
    ASSERT_TRUE(chip.receive(frame(60)));
    // The driver needs a replacement before it can give a cluster away. When there is none it
    // keeps the old one, so the chain stays at full length and just the frame is lost.
    nettest::fail_nowait(1);
    intr();
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_EQ(sc->sc_rxq.ifq_len, FXP_NRFABUFS);
    ASSERT_TRUE(chip.receive(frame(61)));
    intr();
    EXPECT_EQ(ether().input.size(), 1u);
}

TEST_F(fxp_data, receive_unit_out_of_areas_restarts_at_the_head) {
    // No interrupt is taken in between, so the chip uses up every area and stops at the one with
    // the end mark.
    for (int i = 0; i < FXP_NRFABUFS; ++i) ASSERT_TRUE(chip.receive(frame(64, uint8_t(i))));
    EXPECT_FALSE(chip.receive(frame(64))) << "the end mark was not on the last area";
    EXPECT_TRUE(chip.statack & FXP_SCB_STATACK_RNR);
    intr();
    EXPECT_EQ(ether().input.size(), size_t(FXP_NRFABUFS));
    // All the former areas went up with their frames, so the restart must use the head of the
    // renewed chain.
    EXPECT_EQ(chip.ru_next, fxp_rfa_busaddr(sc->sc_rxq.ifq_head));
    EXPECT_EQ(chip.commands.back(), FXP_SCB_COMMAND_RU_START);
    free_input();
    ASSERT_TRUE(chip.receive(frame(70)));
    intr();
    EXPECT_EQ(ether().input.size(), 1u);
}

TEST_F(fxp_data, interrupt_of_a_stopped_interface_is_acknowledged_and_claimed) {
    stop(1);
    // Set by hand, because the stopped model raises no cause by itself.
    chip.statack = FXP_SCB_STATACK_FR | FXP_SCB_STATACK_CNA;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(chip.statack, 0);
    // With no cause pending the interrupt is not claimed, which leaves a shared line to its other
    // users.
    EXPECT_EQ(intr(), 0);
}

TEST_F(fxp_data, tick_gathers_statistics_and_raises_the_threshold_on_underruns) {
    chip.stats[FXP_STAT_TX_GOOD] = 5;
    chip.stats[FXP_STAT_TX_COLLISIONS] = 2;
    chip.stats[FXP_STAT_RX_GOOD] = 3;
    // Four error counters of one each, which add up to the 4 input errors expected below.
    for (int w = FXP_STAT_RX_CRC; w <= FXP_STAT_RX_OVERRUN; ++w) chip.stats[w] = 1;
    chip.stats[FXP_STAT_TX_UNDERRUNS] = 1;
    tick();                                // the first dump is asked for
    // Each tick adds up the dump requested by the tick before it, so the first values appear now.
    tick();
    EXPECT_EQ(ifp->if_data.ifi_opackets, 5u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 2u);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 3u);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 4u);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(fxp_tx_threshold, 128);
    for (int i = 0; i < 3; ++i) {
        chip.stats[FXP_STAT_TX_UNDERRUNS] = 1;
        chip.stats[FXP_STAT_RX_GOOD] = 1;
        tick();
    }
    // Two of the three new underruns have been read back by now. The first raises 128 to 192 and
    // the second leaves it there, so 192 is the ceiling.
    EXPECT_EQ(fxp_tx_threshold, 192);
    // A dump the chip did not take is not counted twice.
    chip.scb_stuck = true;
    CSR_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_BASE);
    uint64_t opackets = ifp->if_data.ifi_opackets;
    // Put straight into the shared dump area as if the chip had delivered it. The first tick adds
    // 7 but cannot request another dump while the command byte is busy; the second must not add
    // the same words again and reach 14.
    sc->sc_control_data->fcd_stats.word[FXP_STAT_TX_GOOD] = 7;
    tick();
    tick();
    EXPECT_EQ(ifp->if_data.ifi_opackets, opackets + 7);
    chip.scb_stuck = false;
}

TEST_F(fxp_data, quiet_receiver_is_reinitialised_after_sixteen_ticks) {
    int resets = chip.port_resets;
    // No frame arrives during these ticks. Fifteen of them change nothing, and the sixteenth
    // resets the chip and starts the idle count again.
    for (int i = 0; i < 15; ++i) tick();
    EXPECT_EQ(chip.port_resets, resets);
    tick();
    EXPECT_EQ(chip.port_resets, resets + 1);
    EXPECT_EQ(sc->sc_rxidle, 0);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
}

TEST_F(fxp_data, filter_change_waits_for_the_ring_to_drain) {
    send(packet({60}));
    // ENETRESET is how the Ethernet layer tells a driver that its multicast filter has to be
    // reloaded. The driver turns it into success for the caller.
    ether().ioctl_result = ENETRESET;
    ifreq ifr{};
    int resets = chip.port_resets;
    EXPECT_EQ(fxp_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    EXPECT_TRUE(sc->sc_flags & FXPF_WANTINIT);
    // A reset now would lose the packet still on the ring, so the flag merely records that one is
    // due.
    EXPECT_EQ(chip.port_resets, resets);
    // Nothing new goes on the ring meanwhile.
    send(packet({61}));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(sc->sc_txpending, 1);
    complete();
    // The interrupt that empties the ring also carries out the postponed initialisation.
    EXPECT_EQ(chip.port_resets, resets + 1);
    EXPECT_FALSE(sc->sc_flags & FXPF_WANTINIT);
    // One configure block from SetUp and one from the initialisation just done.
    EXPECT_EQ(chip.configs.size(), 2u);
    // The waiting packet goes out after the re-initialisation.
    complete();
    EXPECT_EQ(chip.sent.size(), 2u);

    // A stopped interface is not started by a filter change.
    stop(1);
    resets = chip.port_resets;
    EXPECT_EQ(fxp_ioctl(ifp, SIOCDELMULTI, &ifr), 0);
    EXPECT_EQ(chip.port_resets, resets);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
}

TEST_F(fxp_data, watchdog_reinitialises) {
    send(packet({60}));
    {
        spl_guard s(IPL_NET);
        // Called directly in place of waiting for if_timer to run out; the chip still holds the
        // block, so the packet really is overdue.
        fxp_watchdog(ifp);
    }
    EXPECT_EQ(hosted::console_text(), "fxp0: device timeout\n");
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    // The initialisation empties the ring: the stuck packet is given up and counted as the one
    // output error.
    EXPECT_EQ(sc->sc_txpending, 0);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
}

}  // namespace
}  // namespace fxptest
