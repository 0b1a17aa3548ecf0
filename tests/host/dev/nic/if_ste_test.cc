// The ste driver over the ST-201 register model: attach, the EEPROM, the receive filter and
// station address, the transmit list as it is linked and restarted, transmit status and the
// threshold, receive with its length checks, ring wrap, and down and up.
#include "tests/host/dev/nic/ste_fixture.h"

#include "arch/i386/intr.h"
#include "core/lib/libkern.h"

namespace stetest {
namespace {

using ::testing::HasSubstr;
using nettest::chain_bytes;
using ste_attach = ste_fixture;

// Exercises the ste driver from attach to shutdown by comparing its softc, its descriptors and the
// modelled chip's registers after each step. Tests on ste_attach call attach() themselves and look
// at probing, cleanup, waits and the receive filter; tests on ste_data begin with a running
// interface and move packets. Transmit descriptors form a linked list that the modelled engine
// follows until a zero link, so several tests check when the driver extends the list and when it
// restarts the engine. As on real hardware, results reach the driver when intr() is called after
// the model has worked.
TEST_F(ste_attach, boards_attach_with_their_names_address_and_phy) {
    struct {
        uint16_t vendor, product;
        const char* line;
    } cases[] = {
        {0x13f0, 0x0201, "ste0 (root): Sundance ST-201 10/100 Ethernet\n"},
        {0x1186, 0x1002, "ste0 (root): D-Link DL-1002 10/100 Ethernet\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        ste_board b;
        b.vendor = c.vendor;
        b.product = c.product;
        attach(b);
        EXPECT_THAT(hosted::console_text(),
                    HasSubstr(std::string(c.line) +
                              "ste0: interrupting at irq 11\nste0: Ethernet address 52:54:00:12:34:56\n"
                              "ukphy0 at ste0 phy 1: Generic IEEE 802.3u media interface\n"));
        EXPECT_EQ(chip.resets, 1);
        // The threshold is held in bytes here and starts at 1504; underruns raise it later.
        EXPECT_EQ(sc->sc_txthresh, 1504u);
        EXPECT_EQ(sc->sc_DmaCtrl, 0u);
        EXPECT_EQ(sc->sc_ethercom.ec_capabilities, ETHERCAP_VLAN_MTU);
        // One map for the control data and one for each transmit and receive descriptor, all made
        // at attach, before there are any buffers.
        EXPECT_EQ(dma.maps_live, 1 + STE_NTXDESC + STE_NRXDESC);
        EXPECT_EQ(nettest::live_count(), 0u);
        next_case();
    }
}

TEST_F(ste_attach, bus_without_write_and_invalidate_sets_the_dma_shadow) {
    ste_board b;
    // Only I/O access is enabled in the flags passed to attach, so write-and-invalidate is not
    // offered. The driver notes this in its copy of the DMA control bits, which was 0 for the
    // default boards.
    b.pa_flags = PCI_FLAGS_IO_ENABLED;
    attach(b);
    EXPECT_EQ(sc->sc_DmaCtrl, STE_DMACTL_MWI_DISABLE);
}

TEST_F(ste_attach, each_failed_step_leaves_nothing_behind) {
    // The number is the call that fails. Creation 1 is the control data map, so creation 9 is
    // transmit map 7, counting from 0, and the last row fails at receive map 127, after every
    // other map exists.
    const nictest::dma_failure cases[] = {
        {"control data", &nictest::dma_model::fail_alloc, 1, "ste0: unable to allocate control data, error = 12\n"},
        {"control map", &nictest::dma_model::fail_map, 1, "ste0: unable to map control data, error = 12\n"},
        {"control create", &nictest::dma_model::fail_create, 1,
         "ste0: unable to create control data DMA map, error = 12\n"},
        {"control load", &nictest::dma_model::fail_load, 1, "ste0: unable to load control data DMA map, error = 12\n"},
        {"tx map 7", &nictest::dma_model::fail_create, 9, "ste0: unable to create tx DMA map 7, error = 12\n"},
        {"rx map 127", &nictest::dma_model::fail_create, 1 + STE_NTXDESC + STE_NRXDESC,
         "ste0: unable to create rx DMA map 127, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        dma.*c.counter = c.n;
        attach();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        expect_attach_undone("ste0");
        // The softc went with the failed attach, so the fixture must not keep a pointer to it.
        sc = nullptr;
        next_case();
    }
    // A board in D3 is refused before a handler or a map is set up, so both are checked to be
    // absent.
    ste_board d3;
    d3.pm_state = 3;
    attach(d3);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ste0: unable to wake up from power state D3\n"));
    EXPECT_EQ(line_handlers[board_irq], nullptr);
    EXPECT_EQ(dma.maps_live, 0);
    sc = nullptr;
}

TEST_F(ste_attach, waits_on_the_chip_end_with_a_message) {
    attach();
    // One wait at a time is made endless, and each is released before the next is tried. The
    // EEPROM read gives two messages because it waits twice: for the device to be ready and for
    // the read to finish.
    chip.eeprom_busy = true;
    uint16_t w;
    miitest::delay_reset();
    ste_read_eeprom(sc, 16, &w);
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("ste0: EEPROM failed to come ready\nste0: EEPROM read timed out\n"));
    chip.eeprom_busy = false;
    // -1 keeps the halt pending for good, so the test getting past the call at all shows that the
    // wait is bounded.
    chip.halt_busy_reads = -1;
    ste_dmahalt_wait(sc);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ste0: DMA halt timed out\n"));
    chip.halt_busy_reads = 0;
    chip.reset_sticks = true;
    ste_reset(sc);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ste0: reset failed to complete\n"));
}

// ---- Filter and station address.

TEST_F(ste_attach, station_address_goes_to_one_byte_register_per_byte) {
    attach_running();
    // Read back one byte at a time, which proves the values; the write count below also proves
    // that the bytes went to separate offsets.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(chip.reg(STE_PAR0 + i, 1), board_address[i]) << i;
    EXPECT_EQ(chip.writes_to(0x55), 1) << "every byte written to one offset";
}

TEST_F(ste_attach, receive_modes_and_hash) {
    attach_running();
    ethercom* ec = &sc->sc_ethercom;
    // Clears the write log first, so that hash_writes() counts what this one call did.
    auto program = [&] {
        chip.writes.clear();
        spl_guard s(IPL_NET);
        ste_set_filter(sc);
    };
    auto hash_writes = [&] {
        int n = 0;
        // The hash table is four 16-bit registers over eight bytes.
        for (uint32_t r = STE_MAR0; r < STE_MAR0 + 8; r += 2) n += chip.writes_to(r);
        return n;
    };

    program();                             // no groups: unicast and broadcast, zero hash words
    // Bits build up through the test: 0x05 is unicast and broadcast, 0x10 adds the hash, and 0x02
    // takes all multicast in its place. Promiscuous mode adds 0x08.
    EXPECT_EQ(chip.reg(STE_RX_MODE, 1), 0x05u);
    // The zero words are written even with no groups, or the bits of an earlier list would stay in
    // the chip.
    EXPECT_EQ(hash_writes(), 4);
    for (uint32_t r = STE_MAR0; r < STE_MAR0 + 8; r += 2) EXPECT_EQ(chip.reg(r, 2), 0u);

    const uint8_t g[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
    nictest::add_group(ec, {g[0], g[1], g[2], g[3], g[4], g[5]});
    program();
    uint32_t crc = ether_crc32_be(g, 6);
    EXPECT_EQ(chip.reg(STE_RX_MODE, 1), 0x15u);
    // Here the index comes from the low six bits of the CRC: bits 4 and 5 pick the word and bits 0
    // to 3 the bit. For low bits 0x2b that is word 2, bit 11, so 0x0800.
    for (uint32_t w = 0; w < 4; ++w)
        EXPECT_EQ(chip.reg(STE_MAR0 + 2 * w, 2), w == ((crc >> 4) & 3) ? 1u << (crc & 0xf) : 0u) << w;

    nictest::add_group(ec, {0x01, 0, 0x5e, 0, 0, 0}, {0x01, 0, 0x5e, 0x7f, 0xff, 0xff});
    program();
    EXPECT_EQ(chip.reg(STE_RX_MODE, 1), 0x07u);
    // With all multicast taken the hash is not consulted, so its registers are left alone.
    EXPECT_EQ(hash_writes(), 0);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);

    // The flags are not restored between rows, so the row that clears IFF_BROADCAST has to come
    // last. The two modes differ by 0x04, the broadcast bit.
    struct {
        bool broadcast;
        uint32_t mode;
    } promisc[] = {{true, 0x0f}, {false, 0x0b}};
    for (auto& c : promisc) {
        SCOPED_TRACE(c.mode);
        if_flags_set(ifp, IFF_PROMISC);
        if (!c.broadcast) if_flags_clear(ifp, IFF_BROADCAST);
        program();
        EXPECT_EQ(chip.reg(STE_RX_MODE, 1), c.mode);
        EXPECT_EQ(hash_writes(), 0) << "hash registers touched";
    }
}

// ---- The data path.

class ste_data : public ste_fixture {
protected:
    void SetUp() override {
        ste_fixture::SetUp();
        attach_running();
    }
    // Queues all packets before a single start pass, so that they are linked into the list as one
    // batch.
    void queue_and_start(std::initializer_list<mbuf*> ms) {
        {
            spl_guard s(IPL_NET);
            for (mbuf* m : ms) IF_ENQUEUE(&ifp->if_snd, m);
        }
        start();
    }
    // Picks out the writes that control the transmit engine, in the order they were made, so a
    // test can tell a restart from a plain list extension.
    std::vector<std::pair<uint32_t, uint32_t>> dma_writes() const {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (auto& w : chip.writes)
            if (w.first == STE_DMACTL || w.first == STE_TX_DMALIST_PTR) v.push_back(w);
        return v;
    }
};

TEST_F(ste_data, a_batch_is_linked_to_itself_in_order_and_to_the_list_once_written) {
    mbuf* a = packet({60});
    mbuf* b = packet({14, 100}, 3);
    mbuf* c = packet({200}, 5);
    std::vector<std::vector<uint8_t>> want = {chain_bytes(a), chain_bytes(b), chain_bytes(c)};
    chip.writes.clear();
    queue_and_start({a, b, c});
    // The batch is chained internally and ends in 0, where the engine stops. A stale link in the
    // last descriptor would send old descriptors again.
    EXPECT_EQ(txd(0)->tfd_next, txd_addr(1));
    EXPECT_EQ(txd(1)->tfd_next, txd_addr(2));
    EXPECT_EQ(txd(2)->tfd_next, 0u);
    EXPECT_EQ(txd(255)->tfd_next, txd_addr(0)) << "the previous last leads to the batch";
    // The control word carries the descriptor's index from bit 2 up and the packet length modulo 4
    // below it. For 14 + 100 = 114 bytes in descriptor 1 that is 4 | 2 = 6. The completion
    // interrupt is asked for on the batch's last packet alone.
    EXPECT_EQ(txd(1)->tfd_ctl, 1u << 2 | (114 & 3));
    EXPECT_EQ(txd(2)->tfd_ctl, STE_TXCTL_DMAINTR | 2u << 2 | (200 & 3));
    EXPECT_EQ(txd(1)->tfd_frags[1].frag_len, STE_FRAG_LAST | 100);
    // The engine had no list: halted, pointed at the batch, started.
    std::vector<std::pair<uint32_t, uint32_t>> restart = {
        {STE_DMACTL, STE_DMACTL_TXDMA_STALL}, {STE_TX_DMALIST_PTR, txd_addr(0)}, {STE_DMACTL, STE_DMACTL_TXDMA_UNSTALL}};
    EXPECT_EQ(dma_writes(), restart);
    EXPECT_EQ(ifp->if_timer, 5);

    EXPECT_EQ(chip.transmit(), 3) << "each descriptor sent once";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(chip.sent[i].bytes, want[i]) << i;
    // The engine ran off the zero link and is idle, which is what makes the next batch need a
    // restart.
    EXPECT_EQ(chip.txptr, 0u);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->sc_txpending, 0);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_EQ(dma.loads_live, 1 + STE_NRXDESC);
}

// A chip still working on the list reaches the next batch through the link: no restart.
TEST_F(ste_data, a_running_engine_follows_the_link_into_the_next_batch) {
    send(packet({60}));
    chip.writes.clear();
    // The first packet has not been transmitted yet, so the engine is still on the list. Linking
    // the new descriptor behind the old one is enough, and touching the engine's registers would
    // be needless.
    send(packet({61}));
    EXPECT_TRUE(dma_writes().empty());
    EXPECT_EQ(chip.transmit(), 2);
    EXPECT_EQ(chip.sent[1].bytes.size(), 61u);
    intr();
    // Now the engine is idle: the next batch restarts it.
    chip.writes.clear();
    send(packet({62}));
    EXPECT_EQ(dma_writes().size(), 3u);
    // The restart points at the third descriptor, the first one the engine has not seen; pointing
    // at the start would send the earlier frames twice.
    EXPECT_EQ(chip.txptr, txd_addr(2));
    EXPECT_EQ(chip.transmit(), 1);
}

TEST_F(ste_data, all_256_descriptors_may_be_pending_and_the_last_sets_output_active) {
    // Pending descriptors are counted, not worked out from two indexes, so a full list cannot be
    // mistaken for an empty one and no slot has to stay unused. Descriptor 256 sets IFF_OACTIVE
    // and packet 257 waits on the queue.
    for (int i = 0; i < 255; ++i) send(packet({60}));
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    send(packet({60}));
    EXPECT_EQ(sc->sc_txpending, 256);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    send(packet({60}));
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_EQ(chip.transmit(), 256);
    intr();
    // The interrupt that reclaims the 256 also starts the waiting packet, which is the one still
    // pending.
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(sc->sc_txpending, 1);
}

TEST_F(ste_data, transmit_list_wraps) {
    for (int round = 0; round < 5; ++round) {
        std::vector<std::vector<uint8_t>> want;
        // A packet takes one descriptor whatever its number of pieces, so the five rounds use 500.
        // The last index is 499 - 256 = 243.
        for (int i = 0; i < 100; ++i) want.push_back(send_bytes(packet({30, 30}, uint8_t(i + round))));
        size_t before = chip.sent.size();
        chip.transmit();
        intr();
        ASSERT_EQ(chip.sent.size(), before + 100) << round;
        for (int i = 0; i < 100; ++i) ASSERT_EQ(chip.sent[before + i].bytes, want[i]);
    }
    EXPECT_EQ(sc->sc_txlast, (500 - 1) % 256);
    EXPECT_EQ(sc->sc_txpending, 0);
}

TEST_F(ste_data, a_packet_of_too_many_pieces_is_sent_copied) {
    // Twenty pieces do not fit the descriptor's fragment list, so the data is copied into one
    // buffer: a single fragment of 20 * 20 = 400 bytes, marked as the last.
    mbuf* m = packet(std::vector<int>(20, 20));
    std::vector<uint8_t> want = chain_bytes(m);
    send(m);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    EXPECT_EQ(txd(0)->tfd_frags[0].frag_len, STE_FRAG_LAST | 400);
}

TEST_F(ste_data, transmit_status_raises_the_threshold_and_reinitialises) {
    // An underrun raises the threshold by 32 bytes, up to a ceiling of 8188: 1504 gives 1536,
    // while 8160 + 32 = 8192 is cut to 8188. The other two errors leave it alone, but all of them
    // reinitialise the chip.
    struct {
        uint32_t before, after;
        uint8_t status;
        const char* line;
    } cases[] = {
        {1504, 1536, STE_TXSTATUS_VALID | STE_TXSTATUS_UNDERRUN, "ste0: transmit underrun, new threshold: 1536 bytes\n"},
        {8160, 8188, STE_TXSTATUS_VALID | STE_TXSTATUS_UNDERRUN, "ste0: transmit underrun, new threshold: 8188 bytes\n"},
        {8188, 8188, STE_TXSTATUS_VALID | STE_TXSTATUS_UNDERRUN, "ste0: transmit underrun, new threshold: 8188 bytes\n"},
        {1504, 1504, STE_TXSTATUS_VALID | STE_TXSTATUS_EXCESSCOLLS, "ste0: excessive collisions\n"},
        {1504, 1504, STE_TXSTATUS_VALID | STE_TXSTATUS_RECLAIMERR, "ste0: Tx FIFO release error\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        sc->sc_txthresh = c.before;
        // The model keeps transmit status as a queue, and the handler has to remove the entry as
        // well as read it; an entry left behind would be reported again.
        chip.tx_status = {c.status};
        chip.raise(STE_INT_TX_DONE);
        int resets = chip.resets;
        EXPECT_EQ(intr(), 1);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        EXPECT_EQ(sc->sc_txthresh, c.after);
        EXPECT_EQ(chip.reg(STE_TX_STARTTHRESH, 2), c.after) << "the threshold survives init";
        EXPECT_EQ(chip.resets, resets + 1);
        EXPECT_TRUE(chip.tx_status.empty()) << "the entry was removed";
        next_case();
    }
    // A completion without an error leaves the interface running as it is.
    chip.tx_status = {STE_TXSTATUS_VALID};
    chip.raise(STE_INT_TX_DONE);
    int resets = chip.resets;
    intr();
    EXPECT_EQ(chip.resets, resets);
    EXPECT_TRUE(chip.tx_status.empty());
}

TEST_F(ste_data, host_error_reinitialises_and_a_foreign_interrupt_is_not_claimed) {
    // Nothing has been raised, so the handler must return 0 and leave a shared line to its other
    // users.
    EXPECT_EQ(intr(), 0);
    chip.raise(STE_INT_HOSTERR);
    int resets = chip.resets;
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ste0: Host interface error\n"));
    EXPECT_EQ(chip.resets, resets + 1);
    // The interrupt mask has to be back at its full set after the reset, or the interface would go
    // deaf.
    EXPECT_EQ(chip.reg(STE_IMR, 2), STE_INTRS);
}

TEST_F(ste_data, frames_go_up_aligned_and_the_ring_wraps) {
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> f = frame(60 + (i % 1400), uint8_t(i));
        ASSERT_TRUE(chip.receive(f)) << i;
        intr();
        ASSERT_EQ(ether().input.size(), 1u) << i;
        expect_frame_up(ether().input[0], f);
        free_input();
    }
    // With 128 descriptors, 300 frames leave the index at 300 - 256 = 44.
    EXPECT_EQ(sc->sc_rxptr, 300 % STE_NRXDESC);
}

TEST_F(ste_data, receive_errors_and_lengths_beyond_the_buffer) {
    // Frame errors are not counted in software because the chip's own statistics include them and
    // the count would double. Lengths are different: 2047 is one byte more than the buffer takes,
    // 0x1fff is far beyond it, and 13 is one short of an Ethernet header.
    struct {
        const char* name;
        uint32_t status;
        int lie_len;
        uint64_t ierrors;
    } cases[] = {
        {"frame error: counted by the chip", STE_RXSTAT_FRAME_ERR, -1, 0},
        {"longer than the buffer", 0, 2047, 1},
        {"the largest length field", 0, 0x1fff, 1},
        {"shorter than a header", 0, 13, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        mbuf* old = sc->sc_rxsoft[0].ds_mbuf;
        ASSERT_TRUE(chip.receive(frame(100), {.status = c.status, .lie_len = c.lie_len}));
        intr();
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, c.ierrors);
        EXPECT_EQ(sc->sc_rxsoft[0].ds_mbuf, old);
        // A zero status returns the descriptor to the chip, with the same buffer as before.
        EXPECT_EQ(rxd(0)->rfd_status, 0u) << "handed back";
        // The largest frame that fits, 2046 bytes, follows to show that the limit is not set one
        // too low and that the ring goes on after a drop.
        std::vector<uint8_t> next = frame(2046, 1);
        ASSERT_TRUE(chip.receive(next));
        intr();
        ASSERT_EQ(ether().input.size(), 1u);
        expect_frame_up(ether().input[0], next);
        next_case();
    }
}

TEST_F(ste_data, no_buffer_drops_the_frame_and_counts_it) {
    ASSERT_TRUE(chip.receive(frame(100)));
    // The allocation made to fail is the replacement buffer. The frame is given up so that the
    // descriptor keeps a buffer, and the next frame passes.
    nettest::fail_nowait(1);
    intr();
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    ASSERT_TRUE(chip.receive(frame(100)));
    intr();
    EXPECT_EQ(ether().input.size(), 1u);
}

TEST_F(ste_data, the_tick_reads_the_statistics_into_the_counters) {
    // Several registers feed one counter: collisions are 1 + 2 + 3 = 6 and output errors 1 + 1 =
    // 2. Reading clears a register in the model, so a value still standing at the end is one the
    // driver skipped.
    chip.stats = {{0x70, 3}, {0x72, 4}, {0x75, 1}, {0x76, 2}, {0x77, 3}, {0x79, 5}, {0x7a, 1}, {0x7b, 1}};
    ste_tick(sc);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 4u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 6u);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 5u);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 2u);
    for (auto& [r, v] : chip.stats) EXPECT_EQ(v, 0) << "counter " << r << " not read";
}

TEST_F(ste_data, down_and_up) {
    // Not transmitted, so stop has to free a packet that is still on the chip's list as well as
    // the receive buffers.
    send(packet({60}));
    stop(1);
    EXPECT_EQ(nettest::live_count(), 0u);
    EXPECT_EQ(chip.reg(STE_IMR, 2), 0u);
    EXPECT_EQ(chip.reg(STE_MACCTL1, 2), STE_MACCTL1_STOP);
    chip.raise(STE_INT_RX_DMADONE);
    // The interrupt is claimed, but the handler must not end by restoring the mask as it does on a
    // running interface.
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(chip.reg(STE_IMR, 2), 0u) << "a stopped chip's interrupts stay off";
    ASSERT_EQ(init(), 0);
    // Init begins again at the first receive descriptor, at offset 0x8800 of the control data.
    EXPECT_EQ(chip.rxptr, sc->sc_cddmamap->dm_segs[0].ds_addr + 0x8800);
    EXPECT_EQ(chip.reg(STE_MACCTL1, 2), STE_MACCTL1_INIT);
    EXPECT_EQ(chip.reg(STE_DMACTL, 4), uint32_t(STE_DMACTL_RXDMA_COMPLETE));
    ASSERT_TRUE(chip.receive(frame(70)));
    intr();
    EXPECT_EQ(ether().input.size(), 1u);
    send(packet({60}));
    EXPECT_EQ(chip.transmit(), 1);
}

TEST_F(ste_data, watchdog_reinitialises) {
    // The model never sends this packet, so it is still pending when the watchdog runs. The reset
    // drops it, frees its map and counts one output error; the maps left are those of the control
    // data and the receive buffers.
    send(packet({60}));
    int resets = chip.resets;
    {
        spl_guard s(IPL_NET);
        ste_watchdog(ifp);
    }
    EXPECT_THAT(hosted::console_text(), HasSubstr("ste0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(chip.resets, resets + 1);
    EXPECT_EQ(sc->sc_txpending, 0);
    EXPECT_EQ(dma.loads_live, 1 + STE_NRXDESC);
}

}  // namespace
}  // namespace stetest
