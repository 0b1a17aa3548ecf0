// The sf driver's data path over the AIC-6915 register model: batches with one producer
// write, the driver's own producer index past 127, the copy of a long chain, completions
// with the indexes the chip may get wrong, receive with its lengths, the underrun threshold,
// the DMA error and the watchdog.
#include "tests/host/dev/nic/sf_fixture.h"

#include "arch/i386/intr.h"

namespace sftest {
namespace {

using ::testing::HasSubstr;
using nettest::chain_bytes;

class sf_data : public sf_fixture {
protected:
    void SetUp() override {
        sf_fixture::SetUp();
        attach_running();
        chip.txprod_writes.clear();
    }
    void queue(mbuf* m) {
        spl_guard s(IPL_NET);
        IF_ENQUEUE(&ifp->if_snd, m);
    }
};

TEST_F(sf_data, a_batch_goes_with_one_producer_write_and_one_interrupt_request) {
    std::vector<std::vector<uint8_t>> want;
    for (mbuf* m : {packet({60}, 1), packet({14, 100, 36}, 2), packet({1514}, 3)}) {
        want.push_back(chain_bytes(m));
        queue(m);
    }
    start();
    ASSERT_EQ(chip.txprod_writes, std::vector<uint32_t>{3u << 20});
    EXPECT_EQ(sc->sc_txpending, 3);
    EXPECT_EQ(ifp->if_timer, 5);
    EXPECT_EQ(cd()->scd_txdescs[0].td_word0, TD_W0_ID | 60);
    EXPECT_EQ(cd()->scd_txdescs[1].td_word1, 3u);
    EXPECT_EQ(cd()->scd_txdescs[2].td_word0, TD_W0_ID | TD_W0_INTR | 1514);
    ASSERT_EQ(chip.transmit(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(chip.sent[i].bytes, want[i]) << i;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->sc_txpending, 0);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_EQ(cq_tx(chip.fr(SF_CompletionQueueConsumerIndex)), 3u);
    EXPECT_EQ(dma.loads_live, 1 + SF_NRXDESC) << "a transmit map stayed loaded";
}

TEST_F(sf_data, a_chain_of_16_pieces_is_sent_from_one_copy) {
    for (int pieces : {16, 15}) {
        SCOPED_TRACE(pieces);
        mbuf* m = packet(std::vector<int>(pieces, pieces == 16 ? 20 : 10));
        std::vector<uint8_t> want = send_bytes(m);
        ASSERT_EQ(chip.transmit(), 1);
        EXPECT_EQ(chip.sent.back().bytes, want);
        EXPECT_EQ(chip.sent.back().nfrags, pieces == 16 ? 1 : 15);
        EXPECT_EQ(intr(), 1);
    }
    nettest::fail_nowait(1);
    send(packet(std::vector<int>(16, 20)));
    EXPECT_THAT(hosted::console_text(), HasSubstr("sf0: unable to allocate Tx mbuf\n"));
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
}

// Decision: the producer index is the driver's, 0-255; the register reads back seven bits
// only, so an index read from it would go back to 0 at 128 and overwrite pending
// descriptors. 255 pending sets output-active; the ring's last descriptor is marked.
TEST_F(sf_data, decision_the_producer_runs_past_127_and_255_pending_set_output_active) {
    for (int i = 0; i < 130; ++i) queue(packet({64}, uint8_t(i)));
    start();
    EXPECT_EQ(sc->sc_txprod, 130);
    EXPECT_EQ(chip.txprod_writes.back(), 130u << 20);
    // Two more batches: the driver does not go back to 2 (130 & 0x7f).
    queue(packet({64}, 200));
    start();
    EXPECT_EQ(chip.txprod_writes.back(), 131u << 20);
    EXPECT_EQ(cd()->scd_txdescs[130].td_word0 & 0xffff, 64u);
    EXPECT_EQ(cd()->scd_txdescs[2].td_word0, TD_W0_ID | 64) << "a pending descriptor was overwritten";
    for (int i = 0; i < 200; ++i) queue(packet({64}, uint8_t(i)));
    start();
    EXPECT_EQ(sc->sc_txpending, 255);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 200 - 124);
    ASSERT_EQ(chip.transmit(), 255);
    EXPECT_EQ(chip.sent[130].bytes, frame(64, 200));
    EXPECT_EQ(intr(), 1);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_GT(sc->sc_txpending, 0) << "the queue refilled the ring";
    EXPECT_EQ(cd()->scd_txdescs[255].td_word0 & (TD_W0_END | 0xffff), TD_W0_END | 64) << "the ring's end mark";
    ASSERT_GT(chip.transmit(), 0);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->sc_txpending, 0);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
}

// Decision: a transmit completion for a slot without a packet is skipped and leaves the
// pending count alone; a completion producer beyond the ring is not followed.
TEST_F(sf_data, decision_bad_transmit_completions_leave_the_pending_count_alone) {
    send(packet({100}));
    chip.complete_tx(77 * 128);            // slot 77 holds nothing
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->sc_txpending, 1);
    EXPECT_EQ(sc->sc_txsoft[0].ds_mbuf != nullptr, true);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->sc_txpending, 0);
    // A producer of 1500: nothing consumed, the interrupt still ends.
    send(packet({100}));
    chip.tcd_prod = 1500;
    chip.isr |= IS_TxFrameCompleteInt;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->sc_txpending, 1);
    EXPECT_EQ(cq_tx(chip.fr(SF_CompletionQueueConsumerIndex)), 2u);
}

TEST_F(sf_data, frames_reach_the_input_hook_and_the_buffer_producer_follows) {
    std::vector<uint8_t> f = frame(120, 6);
    ASSERT_TRUE(chip.receive(f));
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(chain_bytes(ether().input[0]), f);
    EXPECT_EQ(ether().input[0]->m_pkthdr.rcvif, ifp);
    EXPECT_EQ(cq_rx(chip.fr(SF_CompletionQueueConsumerIndex)), 1u);
    EXPECT_EQ(chip.fr(SF_RxDescQueue1Ptrs), 0u) << "255 + 1, modulo 256";
    EXPECT_EQ(cd()->scd_rxbufdescs[0], sc->sc_rxsoft[0].ds_dmamap->dm_segs[0].ds_addr | 1) << "a fresh buffer";
    free_input();
    // Round the ring: 300 frames in batches.
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(chip.receive(frame(64, uint8_t(i))));
        EXPECT_EQ(intr(), 1);
    }
    EXPECT_EQ(ether().input.size(), 300u);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 301u);
}

// Decision: a receive completion naming a descriptor of 256 or more is an input error and
// touches no buffer; a length beyond the 2048-byte buffer or below a header, or a frame
// with an error, re-arms its buffer.
TEST_F(sf_data, decision_bad_receive_completions_are_input_errors) {
    struct {
        const char* name;
        sf_rx_options o;
    } cases[] = {
        {"index 256", {true, -1, 256}},
        {"index 2047", {true, -1, 2047}},
        {"length 2049", {true, 2049, -1}},
        {"length 13", {true, 13, -1}},
        {"error", {false, -1, -1}},
    };
    uint32_t ierrors = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int at = chip.rxcons;
        mbuf* slot = sc->sc_rxsoft[at].ds_mbuf;
        ASSERT_TRUE(chip.receive(frame(100), c.o));
        EXPECT_EQ(intr(), 1);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, ++ierrors);
        EXPECT_EQ(sc->sc_rxsoft[at].ds_mbuf, slot);
        EXPECT_EQ(cd()->scd_rxbufdescs[at] & RD_V, RD_V);
    }
    EXPECT_EQ(nettest::live_count(), size_t(2 * SF_NRXDESC));
    // A completion producer beyond the ring is not followed.
    chip.rcd_prod = 1800;
    chip.isr |= IS_RxQ1DoneInt;
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(ether().input.empty());
}

TEST_F(sf_data, a_buffer_shortage_drops_the_frame_and_keeps_the_old_buffer) {
    mbuf* slot = sc->sc_rxsoft[0].ds_mbuf;
    ASSERT_TRUE(chip.receive(frame(200)));
    nettest::fail_nowait(1);
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_EQ(sc->sc_rxsoft[0].ds_mbuf, slot);
    EXPECT_EQ(dma.loads_live, 1 + SF_NRXDESC);
}

TEST_F(sf_data, underruns_raise_the_threshold_up_to_255_and_still_report) {
    struct {
        int from, to;
        const char* message;
    } cases[] = {
        {10, 11, "sf0: transmit FIFO underrun, new threshold: 176 bytes\n"},
        {254, 255, "sf0: transmit FIFO underrun, new threshold: 4080 bytes\n"},
        {255, 255, "sf0: transmit FIFO underrun, new threshold: 4080 bytes\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.from);
        sc->sc_txthresh = c.from;
        chip.fr(SF_TransmitFrameCSR) = chip.fr(SF_TxDescQueueCtrl) = 0;
        hosted::console_clear();
        chip.isr = IS_AbnormalInterrupt | IS_TxDataLowInt;
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(hosted::console_text(), c.message);
        EXPECT_EQ(sc->sc_txthresh, c.to);
        EXPECT_EQ(chip.fr(SF_TransmitFrameCSR), uint32_t(c.to));
        EXPECT_EQ(chip.fr(SF_TxDescQueueCtrl), 0x430u | uint32_t(c.to) << 24);
    }
}

TEST_F(sf_data, dma_error_and_watchdog_reinitialise_and_the_loop_is_bounded) {
    send(packet({100}));
    int resets = chip.resets;
    chip.isr = IS_AbnormalInterrupt | IS_DmaErrInt;
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("sf0: WARNING: DMA error\n"));
    EXPECT_EQ(chip.resets, resets + 1);
    EXPECT_EQ(sc->sc_txpending, 0);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    send(packet({100}));
    {
        spl_guard s(IPL_NET);
        sf_watchdog(ifp);
    }
    EXPECT_THAT(hosted::console_text(), HasSubstr("sf0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(chip.resets, resets + 2);
    // Nothing pending: not claimed. A status that never clears: a bounded number of passes.
    EXPECT_EQ(intr(), 0);
    chip.isr_stuck = IS_RxQ1DoneInt;
    chip.isr_reads = 0;
    EXPECT_EQ(intr(), 1);
    EXPECT_LE(chip.isr_reads, 32);
    chip.isr_stuck = 0;
    // The statistics wrap reads the counters.
    chip.gen[SF_STATS_BASE] = 7;
    chip.isr = IS_AbnormalInterrupt | IS_StatisticWrapInt;
    uint32_t out = ifp->if_data.ifi_opackets;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_opackets, out + 7);
}

}  // namespace
}  // namespace sftest
