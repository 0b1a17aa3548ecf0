// The tl driver's lists and data path over the ThunderLAN register model: init and its
// failures, sending with the padding segment and the copy, the ten transmit chains, receive
// with buffers that cannot be replaced, the interrupt types and the restart.
#include "tests/host/dev/nic/tl_fixture.h"
#include "tests/host/net/short_frame_check.h"

#include "arch/i386/intr.h"

namespace tltest {
namespace {

using ::testing::HasSubstr;
using nettest::chain_bytes;

class tl_data : public tl_fixture {
protected:
    void SetUp() override {
        tl_fixture::SetUp();
        attach_running();
    }
    void queue(mbuf* m) {
        spl_guard s(IPL_NET);
        IF_ENQUEUE(&ifp->if_snd, m);
    }
    // Every receive chain holds a loaded cluster and its list is the chip's.
    void expect_rx_ring_whole() {
        int n = 0;
        for (tl_chain* c = sc->active_Rx; c != nullptr && n <= TL_NBUF; c = c->next, ++n) {
            ASSERT_NE(c->m, nullptr) << n;
            EXPECT_EQ(c->map->dm_nsegs, 1) << n;
            EXPECT_EQ(rx_list(c)->stat, TL_CSTAT_READY) << n;
            EXPECT_EQ(rx_list(c)->seg_addr, c->map->dm_segs[0].ds_addr + 2) << n;
            EXPECT_EQ(rx_list(c)->fwd, c->next != nullptr ? c->next->hw_addr : 0u) << n;
        }
        EXPECT_EQ(n, TL_NBUF);
    }
};

TEST_F(tl_data, init_builds_the_lists_and_starts_the_receive_channel) {
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(chip.intreg[TL_INT_NET_CMD] & ~TL_CMD_DUPLEX, TL_NETCMD_INIT);
    EXPECT_EQ(chip.intreg[TL_INT_MAXRX], 8);
    EXPECT_EQ(memcmp(chip.intreg + TL_INT_AREG0, board_address, 6), 0);
    EXPECT_TRUE(chip.rx_on);
    EXPECT_EQ(chip.rx_next, sc->Rx_list[0].hw_addr);
    EXPECT_EQ(sc->Free_Tx, &sc->Tx_list[0]);
    EXPECT_EQ(sc->active_Tx, nullptr);
    expect_rx_ring_whole();
    EXPECT_EQ(rxl(0)->seg_size, 2046u);
    EXPECT_EQ(dma.maps_live, 3 + 2 * TL_NBUF);
    EXPECT_TRUE(callout_pending(&sc->tl_tick_ch));
}

// Decision: a failed init releases what it made, so that a later init neither leaks nor
// finds half-made lists.
TEST_F(tl_data, decision_a_failed_init_releases_what_it_made_and_a_later_one_succeeds) {
    struct {
        const char* name;
        int nictest::dma_model::*counter;
        int n;
        bool mbufs;
        const char* message;
    } cases[] = {
        {"lists' map", &nictest::dma_model::fail_create, 2, false, "tl0: can't allocate DMA maps for lists\n"},
        {"lists' load", &nictest::dma_model::fail_load, 3, false, "tl0: can't DMA map DMA memory for lists\n"},
        {"a buffer map", &nictest::dma_model::fail_create, 3 + 2 * 4 + 1, false, "tl0: can't allocate DMA maps for mbufs\n"},
        {"a receive buffer", nullptr, 7, true, "tl0: out of mbuf for receive list\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop(1);
        if (c.mbufs) nettest::fail_nowait(c.n);
        else dma.*c.counter = c.n;
        EXPECT_EQ(init(), c.mbufs ? ENOMEM : 12);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
        EXPECT_EQ(dma.maps_live, 0);
        EXPECT_EQ(dma.loads_live, 0);
        EXPECT_EQ(nettest::live_count(), 0u);
        EXPECT_EQ(sc->Rx_list, nullptr);
        EXPECT_EQ(sc->Tx_list, nullptr);
        hosted::console_clear();
        ASSERT_EQ(init(), 0);
        EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
        expect_rx_ring_whole();
    }
}

TEST_F(tl_data, a_42_byte_frame_goes_with_an_18_byte_padding_segment) {
    mbuf* m = packet({42}, 3);
    memset(m->m_data + 42, 0xee, size_t(M_TRAILINGSPACE(m)));
    std::vector<uint8_t> want = send_bytes(m);
    want.resize(60, 0);
    EXPECT_EQ(chip.tx_starts, 1);
    EXPECT_EQ(chip.tx_ch, sc->Tx_list[0].hw_addr);
    EXPECT_EQ(txl(0)->size, 60);
    EXPECT_EQ(txl(0)->stat, TL_CSTAT_READY);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    EXPECT_EQ(chip.sent[0].counts, (std::vector<uint32_t>{42, 18 | TL_LAST_SEG}));
    EXPECT_EQ(intr(), 1);                  // end of frame
    EXPECT_EQ(intr(), 1);                  // end of channel
    EXPECT_EQ(sc->active_Tx, nullptr);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_EQ(dma.loads_live, 3 + TL_NBUF);
}

// Ten chains in flight set output-active; a completion frees them and the queue goes on.
// A packet in more than ten pieces goes from a copy.
TEST_F(tl_data, ten_chains_fill_and_are_refilled_and_long_chains_are_copied) {
    std::vector<std::vector<uint8_t>> want;
    for (int i = 0; i < 14; ++i) {
        mbuf* m = i == 3 ? packet(std::vector<int>(11, 10), uint8_t(i)) : packet({64 + i}, uint8_t(i));
        want.push_back(chain_bytes(m));
        queue(m);
    }
    start();
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(sc->Free_Tx, nullptr);
    EXPECT_EQ(ifp->if_snd.ifq_len, 4);
    EXPECT_EQ(chip.tx_starts, 1) << "the others were linked behind the first";
    EXPECT_EQ(sc->oerr_mcopy, 1u);
    ASSERT_EQ(chip.transmit(6), 6);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(chip.acks.back(), TL_INTR_TxEOF | 6 | 0x20000400);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0) << "refilled";
    ASSERT_EQ(chip.transmit(), 8);
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(chip.sent[i].bytes, want[i]) << i;
    EXPECT_EQ(chip.sent[3].counts.size(), 1u);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->active_Tx, nullptr);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 14u);
    EXPECT_EQ(dma.loads_live, 3 + TL_NBUF);
}

// A chain linked after the chip reached the end of its channel is started at the
// end-of-channel interrupt.
TEST_F(tl_data, end_of_channel_restarts_a_chain_the_chip_did_not_reach) {
    send(packet({100}));
    ASSERT_EQ(chip.transmit(), 1);         // the channel ends here
    send(packet({100}, 1));                // linked behind a finished list
    chip.intrs.clear();
    EXPECT_EQ(intr_of(TL_INTR_TxEOC), 1);
    EXPECT_EQ(chip.tx_starts, 2);
    EXPECT_EQ(chip.tx_ch, sc->active_Tx->hw_addr);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[1].bytes, frame(100, 1));
}

TEST_F(tl_data, frames_reach_the_input_hook_round_the_ring) {
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(chip.receive(frame(80, uint8_t(round * 7 + i))));
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(chip.acks.back(), TL_INTR_RxEOF | 7 | 0x20000400);
    }
    ASSERT_EQ(ether().input.size(), 21u);
    for (int i = 0; i < 21; ++i) expect_frame_up(ether().input[size_t(i)], frame(80, uint8_t(i)));
    expect_rx_ring_whole();
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 21u);
}

// Decision: a frame whose buffer cannot be replaced keeps the buffer in its chain, loaded and
// armed again, neither handed up nor freed.
TEST_F(tl_data, decision_a_buffer_shortage_keeps_the_ring_whole) {
    tl_chain* c = sc->active_Rx;
    mbuf* kept = c->m;
    ASSERT_TRUE(chip.receive(frame(300)));
    nettest::fail_nowait(1);
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(sc->ierr_nomem, 1u);
    EXPECT_EQ(c->m, kept);
    EXPECT_EQ(sc->last_Rx, c) << "back at the tail";
    EXPECT_EQ(dma.loads_live, 3 + TL_NBUF);
    expect_rx_ring_whole();
    // The next frames still arrive, the kept buffer too in its turn.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(chip.receive(frame(64, uint8_t(i))));
        EXPECT_EQ(intr(), 1);
    }
    EXPECT_EQ(ether().input.size(), 12u);
    expect_rx_ring_whole();
}

// Decision: a frame size beyond the 2046-byte buffer or below a header is an input error;
// the buffer is armed again.
TEST_F(tl_data, decision_impossible_frame_sizes_are_input_errors) {
    for (int size : {0, 13, 2047, 0xffff}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(chip.receive(frame(100), size));
        EXPECT_EQ(intr(), 1);
        EXPECT_TRUE(ether().input.empty());
    }
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 4u);
    expect_rx_ring_whole();
    ASSERT_TRUE(chip.receive(frame(100), 14));
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(ether().input[0]->m_pkthdr.len, 14);
}

TEST_F(tl_data, an_end_of_channel_restarts_receive_at_the_active_list) {
    for (int i = 0; i < TL_NBUF; ++i) ASSERT_TRUE(chip.receive(frame(64)));
    EXPECT_FALSE(chip.receive(frame(64))) << "every list is full";
    ASSERT_EQ(chip.intrs.front() & TL_INTR_MASK, TL_INTR_RxEOF);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), size_t(TL_NBUF));
    ASSERT_EQ(chip.intrs.front() & TL_INTR_MASK, TL_INTR_RxEOC);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(chip.commands.back(), TL_INTR_RxEOC | 0xa00c0401);
    EXPECT_TRUE(chip.rx_on);
    EXPECT_EQ(chip.rx_next, sc->active_Rx->hw_addr);
    ASSERT_TRUE(chip.receive(frame(64)));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), size_t(TL_NBUF + 1));
}

// An end of frame with nothing to read resets the chip at once and runs init one tick later.
TEST_F(tl_data, an_empty_end_of_frame_restarts_one_tick_later) {
    int resets = chip.resets;
    EXPECT_EQ(intr_of(TL_INTR_RxEOF), 1);
    EXPECT_EQ(hosted::console_text(), "tl0: EOF intr without anything to read !\n");
    EXPECT_EQ(chip.resets, resets + 1);
    EXPECT_TRUE(callout_pending(&sc->tl_restart_ch));
    EXPECT_FALSE(chip.rx_on) << "the reset stopped the chip";
    EXPECT_EQ(sc->tl_restart_ch.c_time - hardclock_ticks, 1u) << "one tick later";
    EXPECT_EQ(sc->tl_restart_ch.c_func, tl_restart);
    // The callout's turn.
    int starts = chip.rx_starts;
    callout_stop(&sc->tl_restart_ch);
    tl_restart(sc);
    EXPECT_EQ(chip.rx_starts, starts + 1) << "init ran";
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    expect_rx_ring_whole();
}

TEST_F(tl_data, adapter_checks_network_status_and_unknown_codes) {
    struct {
        uint32_t v;
        const char* message;
        bool restarts;
    } cases[] = {
        {TL_INTR_Adc | 0x00200000, "tl0: check condition, intvect=0x200000, ch_param=0x", true},
        {TL_INTR_Adc, "tl0: network status, NetSts=a5\n", false},
        {0x00100000, "tl0: unhandled interrupt code 100000!\n", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        hosted::console_clear();
        chip.intreg[TL_INT_NET_STS] = 0xa5;
        callout_stop(&sc->tl_restart_ch);
        EXPECT_EQ(intr_of(c.v), 1);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        EXPECT_EQ(callout_pending(&sc->tl_restart_ch), c.restarts);
        if (c.restarts) {
            callout_stop(&sc->tl_restart_ch);
            tl_restart(sc);
            EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
        }
    }
    EXPECT_EQ(intr(), 0) << "no interrupt pending";
}

TEST_F(tl_data, watchdog_reinitialises_a_running_interface_only) {
    send(packet({100}));
    {
        spl_guard s(IPL_NET);
        tl_watchdog(ifp);
    }
    EXPECT_THAT(hosted::console_text(), HasSubstr("tl0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(sc->active_Tx, nullptr);
    EXPECT_EQ(dma.loads_live, 3 + TL_NBUF);
    stop(1);
    hosted::console_clear();
    {
        spl_guard s(IPL_NET);
        tl_watchdog(ifp);
    }
    EXPECT_EQ(hosted::console_text(), "");
    EXPECT_EQ(dma.maps_live, 0);
}

// A short frame after a full one: zeros after its end on the wire.
TEST_F(tl_data, a_short_frame_after_a_full_one_is_zero_padded_on_the_wire) {
    nettest::expect_short_frame_zero_padded([&](const std::vector<uint8_t>& f) { send(packet_of(f)); },
                                            [&] {
                                                std::vector<uint8_t> w;
                                                if (chip.transmit() == 1) w = chip.sent.back().bytes;
                                                EXPECT_EQ(intr(), 1);
                                                return w;
                                            });
}

}  // namespace
}  // namespace tltest
