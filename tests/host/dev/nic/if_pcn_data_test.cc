// The pcn driver's data path over the PCnet-PCI register model: the transmit ring with its
// jobs, one descriptor always free and completions asked for every eighth packet, underruns
// moving the start point, receive into clusters and the counts the chip may lie about, the
// interrupt's error handling and the watchdog.
#include "tests/host/dev/nic/pcn_fixture.h"

#include "arch/i386/intr.h"

namespace pcntest {
namespace {

using ::testing::HasSubstr;
using nettest::chain_bytes;

class pcn_data : public pcn_fixture {
protected:
    void SetUp() override {
        pcn_fixture::SetUp();
        attach_running();
    }
    // Completion without an interrupt, as the watchdog and the interrupt find it.
    void reclaim() {
        spl_guard s(IPL_NET);
        pcn_txintr(sc);
    }
    void watchdog() {
        spl_guard s(IPL_NET);
        pcn_watchdog(ifp);
    }
};

TEST_F(pcn_data, packets_go_out_in_order_and_every_eighth_asks_for_an_interrupt) {
    std::vector<std::vector<uint8_t>> want;
    for (int i = 0; i < 10; ++i) want.push_back(send_bytes(packet(i % 3 == 0 ? std::vector<int>{60} : std::vector<int>{14, 100, 36}, uint8_t(i))));
    EXPECT_EQ(chip.tdmd, 10);
    EXPECT_EQ(sc->sc_txsfree, PCN_TXQUEUELEN - 10);
    EXPECT_EQ(sc->sc_txfree, PCN_NTXDESC - 4 * 1 - 6 * 3);
    EXPECT_EQ(ifp->if_timer, 5);
    // The first descriptor of a packet is handed over with start of packet; the others
    // carry only ownership, the last end of packet.
    EXPECT_EQ(pcn_desc_ctl(txd(1)) & (LE_D1_OWN | LE_D1_STP | LE_D1_ENP), LE_D1_OWN | LE_D1_STP);
    EXPECT_EQ(pcn_desc_ctl(txd(2)) & (LE_D1_OWN | LE_D1_STP | LE_D1_ENP), LE_D1_OWN);
    EXPECT_EQ(pcn_desc_ctl(txd(3)) & (LE_D1_OWN | LE_D1_STP | LE_D1_ENP), LE_D1_OWN | LE_D1_ENP);
    EXPECT_EQ(pcn_desc_ctl(txd(1)) & 0xffff, 0xf000u | le_bcnt(14));

    ASSERT_EQ(chip.transmit(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(chip.sent[i].bytes, want[i]) << i;
        EXPECT_EQ(chip.sent[i].interrupt, i == 0 || i == 8) << i;
    }
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->sc_txsfree, PCN_TXQUEUELEN);
    EXPECT_EQ(sc->sc_txfree, PCN_NTXDESC);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 10u);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_EQ(dma.loads_live, 1 + PCN_NRXDESC) << "a transmit map stayed loaded";
}

// Decision: a transmit interrupt comes for every eighth packet only, also from a chip
// that interrupts for each good frame unless that is turned off; a failed frame still
// interrupts there.
TEST_F(pcn_data, decision_transmit_interrupts_come_for_every_eighth_packet_on_either_kind_of_chip) {
    struct {
        const char* name;
        bool ok_interrupts;                // the chip interrupts for good frames unless told not to
    } cases[] = {
        {"chip that honours the marks", false},
        {"chip that interrupts for each good frame by default", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip.ok_interrupts_unless_disabled = c.ok_interrupts;
        ASSERT_EQ(init(), 0);
        std::vector<int> interrupted;
        for (int i = 0; i < 16; ++i) {
            send(packet({100}, uint8_t(i)));
            chip.csr[LE_CSR0] &= ~LE_C0_TINT;
            ASSERT_EQ(chip.transmit({}, 1), 1);
            if (chip.csr[LE_CSR0] & LE_C0_TINT) interrupted.push_back(i);
        }
        EXPECT_EQ(interrupted, (std::vector<int>{0, 8}));
        reclaim();
        EXPECT_EQ(ifp->if_data.ifi_opackets, 16u);
        if (c.ok_interrupts) {
            send(packet({100}));           // job 16, marked
            send(packet({100}));           // job 17, not
            ASSERT_EQ(chip.transmit({}, 1), 1);
            chip.csr[LE_CSR0] &= ~LE_C0_TINT;
            ASSERT_EQ(chip.transmit({.status = LE_T2_BUFF}, 1), 1);
            EXPECT_TRUE(chip.csr[LE_CSR0] & LE_C0_TINT) << "a failed frame interrupts";
        }
        next_case();
    }
}

// One descriptor always stays free: a packet needing more than the free count less one
// waits on the queue with output-active set.
TEST_F(pcn_data, packet_needing_more_than_free_minus_one_descriptors_stays_queued) {
    for (int i = 0; i < 31; ++i) send(packet(std::vector<int>(16, 20)));
    ASSERT_EQ(sc->sc_txfree, 16);
    struct {
        int segments;
        bool goes;
    } cases[] = {{16, false}, {15, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.segments);
        int queued = ifp->if_snd.ifq_len;
        send(packet(std::vector<int>(c.segments, 20)));
        EXPECT_EQ(ifp->if_snd.ifq_len, queued + (c.goes ? 0 : 1));
        EXPECT_EQ((if_flags_of(ifp) & IFF_OACTIVE) != 0, !c.goes);
        if (!c.goes) {
            EXPECT_EQ(dma.loads_live, 1 + PCN_NRXDESC + 31) << "the waiting packet's map was unloaded";
            // Room made: the queued one goes with the next start.
            chip.transmit();
            intr();
            EXPECT_EQ(ifp->if_snd.ifq_len, queued);
        }
    }
    EXPECT_GE(sc->sc_txfree, 1);
}

TEST_F(pcn_data, packet_of_seventeen_pieces_goes_out_as_one_copy) {
    auto want = send_bytes(packet(std::vector<int>(17, 30)));
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].descs, 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    reclaim();
    EXPECT_EQ(nettest::live_count(), size_t(2 * PCN_NRXDESC)) << "only the receive buffers are held";
}

using pcn_underrun = pcn_fixture;

// Underruns move the transmit start point up, with the chip suspended while CSR80 changes;
// at the last setting they are only reported.
TEST_F(pcn_underrun, underruns_step_the_start_point_up_to_its_last_setting) {
    struct {
        const char* name;
        uint32_t chip_id, bcr25;
        const char* second;                // the text of setting 2, then of setting 3
        const char* third;
    } cases[] = {
        {"Am79c970A", 0x02621003, 0, "128 bytes", "248 bytes"},
        {"Am79c973", 0x02625003, 0, "128 bytes", "248 bytes"},
        {"Am79c973 with SRAM", 0x02625003, 0x17, "128 bytes", "store-and-forward"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcn_board b;
        b.chip_id = c.chip_id;
        b.bcr25 = c.bcr25;
        b.phys = {1};
        attach_running(b);
        std::vector<uint32_t> csr80s;
        for (int i = 0; i < 3; ++i) {
            send(packet({100}));
            chip.csr_writes.clear();
            ASSERT_EQ(chip.transmit({LE_T2_UFLO}), 1);
            {
                spl_guard s(IPL_NET);
                pcn_txintr(sc);            // every packet, with or without its interrupt
            }
            std::vector<uint32_t> csr5;
            for (auto& [r, v] : chip.csr_writes) {
                if (r == LE_CSR80) csr80s.push_back(v);
                if (r == LE_CSR5) csr5.push_back(v);
            }
            EXPECT_EQ(csr5, (i < 2 ? std::vector<uint32_t>{LE_C5_DEFAULT | LE_C5_SPND, LE_C5_DEFAULT} : std::vector<uint32_t>{})) << i;
            EXPECT_FALSE(chip.suspended());
        }
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string("pcn0: transmit underrun; new threshold: ") + c.second +
                                                      "\npcn0: transmit underrun; new threshold: " + c.third +
                                                      "\npcn0: transmit underrun\n"));
        EXPECT_EQ(csr80s, (std::vector<uint32_t>{0x1800, 0x1c00}));
        EXPECT_EQ(sc->sc_xmtsp, LE_C80_XMTSP_MAX);
        EXPECT_EQ(ifp->if_data.ifi_oerrors, 3u);
        // The setting survives init.
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(chip.csr[LE_CSR80], 0x1c00u);
        next_case();
    }
}

// Decision: chip waits are bounded.
TEST_F(pcn_data, decision_chip_that_will_not_suspend_is_warned_about_after_a_bounded_wait) {
    chip.never_suspends = true;
    send(packet({100}));
    chip.transmit({LE_T2_UFLO});
    miitest::delay_reset();
    reclaim();
    EXPECT_THAT(hosted::console_text(), HasSubstr("pcn0: WARNING: chip failed to enter suspended state\n"));
    EXPECT_LT(miitest::delayed_usec(), 1000000u);
    EXPECT_EQ(chip.csr[LE_CSR80], 0x1800u);
}

TEST_F(pcn_data, completion_outcomes_count_errors_and_collisions) {
    struct {
        const char* name;
        tx_result r;
        uint64_t opackets, oerrors, collisions;
        const char* message;
    } cases[] = {
        {"one retry", {0, LE_T1_ONE}, 1, 0, 1, nullptr},
        {"more retries", {0, LE_T1_MORE}, 1, 0, 2, nullptr},
        {"late collision", {LE_T2_LCOL, 0}, 0, 1, 1, nullptr},
        {"retries exhausted", {LE_T2_RTRY, 0}, 0, 1, 16, nullptr},
        {"buffer error", {LE_T2_BUFF, 0}, 0, 1, 0, "pcn0: transmit buffer error\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        send(packet({14, 50}));
        ASSERT_EQ(chip.transmit(c.r), 1);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ifp->if_data.ifi_opackets, c.opackets);
        EXPECT_EQ(ifp->if_data.ifi_oerrors, c.oerrors);
        EXPECT_EQ(ifp->if_data.ifi_collisions, c.collisions);
        if (c.message) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        }
        EXPECT_EQ(sc->sc_txfree, PCN_NTXDESC);
        next_case();
    }
}

TEST_F(pcn_data, watchdog_reclaims_quiet_completions_and_reinitialises_a_stuck_ring) {
    // Jobs 0 and 1: the second completes without an interrupt.
    send(packet({100}));
    chip.transmit();
    intr();
    send(packet({100}));
    chip.transmit();
    EXPECT_EQ(intr(), 0) << "no completion interrupt was asked for";
    watchdog();
    EXPECT_THAT(hosted::console_text(), ::testing::Not(HasSubstr("device timeout")));
    EXPECT_EQ(sc->sc_txfree, PCN_NTXDESC);
    EXPECT_EQ(ifp->if_timer, 0);
    // A packet the chip never sends.
    size_t inits = chip.inits.size();
    send(packet({14, 86}));
    watchdog();
    EXPECT_THAT(hosted::console_text(), HasSubstr("pcn0: device timeout (txfree 510 txsfree 127)\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(chip.inits.size(), inits + 1);
    EXPECT_EQ(dma.loads_live, 1 + PCN_NRXDESC) << "the stuck packet was freed";
}

// ---- Receive.

TEST_F(pcn_data, frame_goes_up_in_its_cluster_and_a_fresh_one_is_armed) {
    pcn_rxsoft* rxs = &sc->sc_rxsoft[0];
    mbuf* cluster = rxs->rxs_mbuf;
    auto f = frame(100, 5);
    ASSERT_TRUE(chip.receive(f));
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(ether().input[0], cluster);
    expect_frame_up(ether().input[0], f);
    EXPECT_NE(rxs->rxs_mbuf, cluster);
    EXPECT_EQ(pcn_desc_ctl(rxd(0)), 0x8000f802u);
    EXPECT_EQ(pcn_desc_addr(sc, rxd(0)), rxs->rxs_dmamap->dm_segs[0].ds_addr + 2);
    EXPECT_EQ(sc->sc_rxptr, 1);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 1u);
    // The copy switch: a short frame goes up in a small mbuf; the cluster stays.
    free_input();
    pcn_copy_small = 1;
    cluster = sc->sc_rxsoft[1].rxs_mbuf;
    auto g = frame(60, 9);
    ASSERT_TRUE(chip.receive(g));
    intr();
    ASSERT_EQ(ether().input.size(), 1u);
    expect_frame_up(ether().input[0], g);
    EXPECT_FALSE(ether().input[0]->m_flags & M_EXT);
    EXPECT_EQ(sc->sc_rxsoft[1].rxs_mbuf, cluster);
    EXPECT_EQ(pcn_desc_ctl(rxd(1)), 0x8000f802u);
}

// Decision: a byte count below 18 (less than a header and a CRC) or above the 2046 bytes
// the buffer holds is an input error, and the descriptor goes back to the chip with its
// buffer.
TEST_F(pcn_data, decision_byte_counts_17_and_2047_are_input_errors) {
    struct {
        int mcnt;
        bool up;
    } cases[] = {{17, false}, {18, true}, {2046, true}, {2047, false}, {0, false}, {4095, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.mcnt);
        mbuf* cluster = sc->sc_rxsoft[0].rxs_mbuf;
        rx_options o;
        o.lie_mcnt = c.mcnt;
        ASSERT_TRUE(chip.receive(frame(60), o));
        intr();
        EXPECT_EQ(ether().input.size(), c.up ? 1u : 0u);
        if (c.up) {
            EXPECT_EQ(ether().input[0]->m_pkthdr.len, c.mcnt - 4);
        } else {
            EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
            EXPECT_EQ(sc->sc_rxsoft[0].rxs_mbuf, cluster);
            EXPECT_EQ(pcn_desc_ctl(rxd(0)), 0x8000f802u) << "the descriptor is the chip's again";
        }
        EXPECT_EQ(sc->sc_rxptr, 1);
        next_case();
    }
}

TEST_F(pcn_data, receive_errors_are_reported_and_the_buffer_reused) {
    struct {
        uint32_t errors;
        const char* messages;
    } cases[] = {
        {LE_R1_FRAM, "pcn0: framing error\n"},
        {LE_R1_CRC, "pcn0: CRC error\n"},
        {LE_R1_BUFF, "pcn0: buffer error\n"},
        {LE_R1_FRAM | LE_R1_CRC, "pcn0: framing error\npcn0: CRC error\n"},
        {LE_R1_OFLO | LE_R1_CRC, "pcn0: overflow error\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.messages);
        rx_options o;
        o.errors = c.errors;
        ASSERT_TRUE(chip.receive(frame(60), o));
        intr();
        EXPECT_EQ(hosted::console_text(), c.messages);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
        EXPECT_EQ(pcn_desc_ctl(rxd(0)), 0x8000f802u);
        next_case();
    }
}

TEST_F(pcn_data, frame_spread_over_two_buffers_reinitialises) {
    rx_options o;
    o.spill = true;
    ASSERT_TRUE(chip.receive(frame(1000), o));
    intr();
    EXPECT_THAT(hosted::console_text(), HasSubstr("pcn0: packet spilled into next buffer\n"));
    EXPECT_EQ(chip.inits.size(), 2u);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(sc->sc_rxptr, 0);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
}

TEST_F(pcn_data, frame_without_a_replacement_buffer_is_dropped) {
    mbuf* cluster = sc->sc_rxsoft[0].rxs_mbuf;
    ASSERT_TRUE(chip.receive(frame(300)));
    nettest::fail_nowait(2);               // the replacement's cluster
    intr();
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_EQ(sc->sc_rxsoft[0].rxs_mbuf, cluster);
    EXPECT_EQ(pcn_desc_ctl(rxd(0)), 0x8000f802u);
}

// A replacement cluster whose map will not load: the frame is dropped and counted, the slot
// keeps its old buffer, loaded again and handed back to the chip, and the next frame comes
// up through it.
TEST_F(pcn_data, frame_whose_replacement_will_not_load_is_dropped_and_the_buffer_kept) {
    mbuf* cluster = sc->sc_rxsoft[0].rxs_mbuf;
    int loads = dma.loads_live;
    ASSERT_TRUE(chip.receive(frame(300)));
    dma.fail_load = 1;
    hosted::console_clear();
    intr();
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_EQ(hosted::console_text(), "pcn0: can't load rx DMA map 0, error = 12\n");
    EXPECT_EQ(sc->sc_rxsoft[0].rxs_mbuf, cluster);
    EXPECT_EQ(dma.loads_live, loads);
    const bus_dmamap_t map = sc->sc_rxsoft[0].rxs_dmamap;
    ASSERT_EQ(map->dm_nsegs, 1);
    EXPECT_EQ(map->dm_segs[0].ds_addr, uint32_t(reinterpret_cast<uintptr_t>(cluster->m_ext.ext_buf)));
    EXPECT_EQ(pcn_desc_addr(sc, rxd(0)), map->dm_segs[0].ds_addr + 2);
    EXPECT_EQ(pcn_desc_ctl(rxd(0)), 0x8000f802u);
    for (int i = 1; i <= PCN_NRXDESC; ++i) {
        ASSERT_TRUE(chip.receive(frame(300, uint8_t(i)))) << i;
        intr();
    }
    EXPECT_EQ(ether().input.size(), size_t(PCN_NRXDESC));
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
}

// ---- The interrupt.

TEST_F(pcn_data, chip_errors_count_and_lost_units_reinitialise) {
    struct {
        const char* name;
        uint32_t set, clear;               // CSR0 bits
        const char* message;
        uint64_t ierrors, oerrors;
        bool reinit;
    } cases[] = {
        {"babble", LE_C0_BABL, 0, nullptr, 0, 1, false},
        {"missed frame beside a receive", LE_C0_MISS | LE_C0_RINT, 0, nullptr, 1, 0, false},
        {"memory error", LE_C0_MERR, 0, "pcn0: memory error\n", 0, 0, true},
        {"receiver off", LE_C0_RINT, LE_C0_RXON, "pcn0: receiver disabled\n", 1, 0, true},
        {"transmitter off", LE_C0_TINT, LE_C0_TXON, "pcn0: transmitter disabled\n", 0, 1, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t inits = chip.inits.size();
        chip.csr[LE_CSR0] = (chip.csr[LE_CSR0] | c.set) & ~c.clear;
        EXPECT_EQ(intr(), 1);
        if (c.message) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        }
        EXPECT_EQ(ifp->if_data.ifi_ierrors, c.ierrors);
        EXPECT_EQ(ifp->if_data.ifi_oerrors, c.oerrors);
        EXPECT_EQ(chip.inits.size(), inits + (c.reinit ? 1 : 0));
        EXPECT_EQ(chip.csr0() & LE_C0_INTR, 0u) << "every cause acknowledged";
        EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
        next_case();
    }
}

// Decision: the interrupt loop is bounded.
TEST_F(pcn_data, decision_interrupt_that_never_clears_is_served_a_bounded_number_of_times) {
    EXPECT_EQ(intr(), 0) << "not interrupting: not ours";
    chip.csr0_stuck = LE_C0_INTR;
    EXPECT_EQ(intr(), 1);
}

}  // namespace
}  // namespace pcntest
