// The vr driver's data path over the VIA Rhine register model: batches on the transmit ring
// with one command write and one interrupt request, the copies a one-buffer chip needs,
// reclaim with its error counts, receive with the lengths and causes the chip reports, the
// receiver restart, the interrupt and the watchdog.
#include "tests/host/dev/nic/vr_fixture.h"
#include "tests/host/net/short_frame_check.h"

#include "arch/i386/intr.h"

namespace vrtest {
namespace {

using ::testing::HasSubstr;
using nettest::chain_bytes;

// The tests play both sides by hand: they queue packets or have the chip model store frames, call
// intr() to run the driver's handler, then compare descriptors, counters and bytes. Nothing leaves
// the transmit ring until chip.transmit() runs, and the driver takes finished work back only when
// it is entered again, so the state between those steps can be checked. SetUp leaves the interface
// attached and running, and the helpers raise the interrupt level around direct calls into the
// driver.
class vr_data : public vr_fixture {
protected:
    void SetUp() override {
        vr_fixture::SetUp();
        attach_running();
        // Bringing the interface up may write the command register too; forgetting those writes
        // lets a test count its own from zero.
        chip.command_writes.clear();
    }
    // Packets queued together and handed over by one start.
    std::vector<std::vector<uint8_t>> queue_and_start(const std::vector<mbuf*>& ms) {
        std::vector<std::vector<uint8_t>> bytes;
        spl_guard s(IPL_NET);
        for (mbuf* m : ms) {
            // The bytes are saved before the packet is queued, because from then on the driver
            // owns the mbuf and may replace or free it.
            bytes.push_back(chain_bytes(m));
            IF_ENQUEUE(&ifp->if_snd, m);
        }
        vr_start(ifp);
        return bytes;
    }
    void watchdog() {
        spl_guard s(IPL_NET);
        vr_watchdog(ifp);
    }
    // The frame the chip stores: the bytes and a 4-byte CRC.
    static std::vector<uint8_t> with_crc(std::vector<uint8_t> f) {
        // The four bytes c0 c1 c2 c3 are a fixed pattern, not a computed checksum; they only have
        // to equal what the chip model appends.
        for (int i = 0; i < 4; ++i) f.push_back(uint8_t(0xc0 + i));
        return f;
    }
};

TEST_F(vr_data, a_batch_goes_with_one_command_write_and_one_interrupt_request) {
    std::vector<mbuf*> ms = {packet({60}, 1), packet({200}, 2), packet({1514}, 3)};
    // The data pointers are taken while the test still owns the packets; after the start the mbufs
    // belong to the driver.
    std::vector<const char*> data = {ms[0]->m_data, ms[1]->m_data, ms[2]->m_data};
    auto want = queue_and_start(ms);
    EXPECT_EQ(chip.tx_demands, 1);
    EXPECT_EQ(chip.command_writes.size(), 1u);
    EXPECT_EQ(chip.command_writes[0] & (VR_CMD_TX_ON | VR_CMD_TX_GO), VR_CMD_TX_ON | VR_CMD_TX_GO);
    EXPECT_EQ(sc->vr_txpending, 3);
    EXPECT_EQ(ifp->if_timer, 5);
    const uint32_t lens[] = {60, 200, 1514};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(txd(i)->vr_status, VR_OWN);
        // Only the last of the three descriptors, index 2, asks for an interrupt, so one interrupt
        // reclaims the whole batch.
        EXPECT_EQ(txd(i)->vr_ctl, lens[i] | VR_TXCTL_FIXED | (i == 2 ? VR_TXCTL_FINT : 0u));
        EXPECT_EQ(txd(i)->vr_data, uint32_t(reinterpret_cast<uintptr_t>(data[i]))) << "sent from the packet itself";
    }
    ASSERT_EQ(chip.transmit(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(chip.sent[i].bytes, want[i]) << i;
    EXPECT_EQ(chip.isr, VR_ISR_TX_OK);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->vr_txpending, 0);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
    EXPECT_EQ(ifp->if_timer, 0);
    // With no transmit pending, the live loads are one plus one for each receive descriptor; a
    // higher number means a map was not unloaded.
    EXPECT_EQ(dma.loads_live, 1 + VR_NRXDESC) << "a transmit map stayed loaded";
    EXPECT_EQ(chip.imr, VR_INTRS);
}

// Decision: a frame shorter than 60 bytes goes out from a zeroed copy the driver owns; a
// misaligned or scattered packet is copied into one buffer.
TEST_F(vr_data, decision_short_misaligned_and_scattered_packets_go_from_a_padded_copy) {
    struct {
        const char* name;
        std::vector<int> lens;
        int misalign;
        uint32_t wire_len;
    } cases[] = {
        {"14 bytes", {14}, 0, 60},
        {"59 bytes", {59}, 0, 60},
        {"misaligned", {100}, 1, 100},
        {"misaligned by two", {300}, 2, 300},
        {"three pieces", {14, 100, 36}, 0, 150},
    };
    int sent = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        mbuf* m = packet(c.lens, 7);
        // The bytes are moved up and m_data follows them, so the packet's content is unchanged and
        // only its start address loses its alignment.
        if (c.misalign != 0) {
            memmove(m->m_data + c.misalign, m->m_data, size_t(m->m_len));
            m->m_data += c.misalign;
        }
        // Bytes behind the packet the chip must not send.
        if (m->m_next == nullptr) memset(m->m_data + m->m_len, 0xee, size_t(M_TRAILINGSPACE(m)));
        const char* orig = m->m_data;
        std::vector<uint8_t> want = send_bytes(m);
        // This extends the expected bytes with zeros up to the wire length: 14 bytes gain 46
        // zeros, 59 gain one, and the longer cases stay as they are.
        want.resize(c.wire_len, 0);
        // Each case is sent and reclaimed before the next, and each takes one descriptor, so the
        // count of packets sent so far gives the slot.
        int at = sent % VR_NTXDESC;
        EXPECT_EQ(txd(at)->vr_ctl & VR_TXCTL_BUFLEN, c.wire_len);
        EXPECT_NE(txd(at)->vr_data, uint32_t(reinterpret_cast<uintptr_t>(orig)));
        EXPECT_EQ(txd(at)->vr_data % 4, 0u);
        ASSERT_EQ(chip.transmit(), 1);
        EXPECT_EQ(chip.sent.back().bytes, want);
        ++sent;
        EXPECT_EQ(intr(), 1);
    }
    EXPECT_EQ(ifp->if_data.ifi_opackets, uint32_t(sent));
    EXPECT_EQ(dma.loads_live, 1 + VR_NRXDESC);
}

TEST_F(vr_data, a_copy_that_cannot_be_made_leaves_the_packet_queued) {
    mbuf* m = packet({20});
    // The packet is allocated first, so the single forced failure falls on the copy the driver
    // needs for a 20-byte frame.
    nettest::fail_nowait(1);
    send(m);
    EXPECT_THAT(hosted::console_text(), HasSubstr("vr0: unable to allocate Tx mbuf\n"));
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_EQ(chip.tx_demands, 0);
    EXPECT_EQ(sc->vr_txpending, 0);
    // The failure was used up by the first attempt, so a plain start now sends the packet that
    // stayed at the head of the queue.
    start();
    EXPECT_EQ(chip.tx_demands, 1);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
}

// 64 in use sets output-active; the ring wraps; a batch straddling the end goes with one
// interrupt request on its last descriptor and its first handed over last.
TEST_F(vr_data, ring_fills_at_64_and_wraps) {
    std::vector<mbuf*> ms;
    // One packet more than the ring holds, so the last must wait in the send queue.
    for (int i = 0; i < 65; ++i) ms.push_back(packet({64}, uint8_t(i)));
    queue_and_start(ms);
    EXPECT_EQ(sc->vr_txpending, 64);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    // Sending 60 of 64 stops short of descriptor 63, the one carrying the interrupt request, so no
    // cause is raised yet.
    ASSERT_EQ(chip.transmit(0, 60), 60);
    EXPECT_EQ(intr(), 0) << "the batch's interrupt is on its last descriptor, not yet sent";
    // The cause is set by hand to make the driver reclaim in the middle of a batch.
    chip.isr |= VR_ISR_TX_OK;
    EXPECT_EQ(intr(), 1);
    // 60 reclaimed; the queued one went at 0 behind the four still pending.
    EXPECT_EQ(sc->vr_txpending, 5);
    EXPECT_EQ(sc->vr_txdirty, 60);
    EXPECT_EQ(sc->vr_txlast, 0);
    std::vector<mbuf*> more;
    for (int i = 0; i < 6; ++i) more.push_back(packet({64}, uint8_t(100 + i)));
    queue_and_start(more);
    // The six new packets take slots 1 to 6, behind the one in slot 0.
    EXPECT_EQ(sc->vr_txlast, 6);
    EXPECT_TRUE(txd(6)->vr_ctl & VR_TXCTL_FINT);
    EXPECT_FALSE(txd(5)->vr_ctl & VR_TXCTL_FINT);
    // The 11 are the five already pending, in slots 60 to 63 and 0, and the six new ones.
    ASSERT_EQ(chip.transmit(), 11);
    // The mbuf in slot 6 can still be read here because the driver does not reclaim it until the
    // interrupt that follows.
    EXPECT_EQ(chip.sent.back().bytes, chain_bytes(sc->vr_txsoft[6].ds_mbuf));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->vr_txpending, 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    // 60 from the first reclaim and 11 from the second, which is all 65 packets and the 6 added
    // later.
    EXPECT_EQ(ifp->if_data.ifi_opackets, 71u);
}

TEST_F(vr_data, reclaim_counts_errors_and_collisions) {
    struct {
        uint32_t status;
        uint32_t oerrors, collisions;
    } cases[] = {
        {0, 0, 0},
        {3u << 3, 0, 3},
        {VR_TXSTAT_ERR | VR_TXSTAT_COLLISION | VR_TXSTAT_ABT_COLL | (15u << 3), 1, 17},
        {VR_TXSTAT_COLLISION, 0, 0},       // without the error bit, bit 0 means nothing
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The counters run on across the cases, so each case compares the change, not the total.
        uint32_t oe = ifp->if_data.ifi_oerrors, coll = ifp->if_data.ifi_collisions;
        send(packet({100}));
        ASSERT_EQ(chip.transmit(c.status), 1);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ifp->if_data.ifi_oerrors - oe, c.oerrors);
        EXPECT_EQ(ifp->if_data.ifi_collisions - coll, c.collisions);
    }
}

TEST_F(vr_data, underrun_and_abort_restart_the_transmitter_when_packets_are_left) {
    struct {
        uint16_t isr;
        const char* message;
    } cases[] = {
        {VR_ISR_TX_UNDERRUN, "vr0: transmit underrun\n"},
        {VR_ISR_TX_ABRT, "vr0: transmit aborted\n"},
        {VR_ISR_TX_UNDERRUN | VR_ISR_TX_ABRT, "vr0: transmit underrun\nvr0: transmit aborted\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        send(packet({100}));
        send(packet({100}));
        // Only the first of the two packets is sent, so the driver has one to reclaim and one for
        // which it must restart the transmitter.
        ASSERT_EQ(chip.transmit(0, 1), 1);
        int demands = chip.tx_demands;
        uint32_t oe = ifp->if_data.ifi_oerrors;
        hosted::console_clear();
        // The cause is added to the bits already pending, so the handler sees completion and
        // failure in the same pass.
        chip.isr |= c.isr;
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(hosted::console_text(), c.message);
        // Underrun and abort together still add one output error, though both messages are
        // printed.
        EXPECT_EQ(ifp->if_data.ifi_oerrors - oe, 1u);
        EXPECT_EQ(sc->vr_txpending, 1) << "the sent one reclaimed";
        EXPECT_EQ(chip.tx_demands, demands + 1);
        EXPECT_TRUE(chip.command & VR_CMD_TX_ON);
        // The leftover packet goes out after the restart, which proves the transmitter resumed and
        // empties the ring for the next case.
        ASSERT_EQ(chip.transmit(), 1);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(sc->vr_txpending, 0);
    }
}

TEST_F(vr_data, frames_reach_the_input_hook_with_their_crc_in_clusters_or_small_copies) {
    for (int copy_small : {0, 1}) {
        SCOPED_TRACE(copy_small);
        vr_copy_small = copy_small;
        int at = sc->vr_rxptr;
        mbuf* slot = sc->vr_rxsoft[at].ds_mbuf;
        std::vector<uint8_t> f = frame(100, 9);
        ASSERT_TRUE(chip.receive(f));
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        mbuf* m = ether().input[0];
        EXPECT_EQ(chain_bytes(m), with_crc(f));
        EXPECT_EQ(m->m_pkthdr.rcvif, ifp);
        EXPECT_TRUE(m->m_flags & M_HASFCS);
        // Without copying, the receive cluster itself goes up and the slot needs a new one; with
        // copying, the frame goes up in a plain mbuf and the cluster stays.
        EXPECT_EQ((m->m_flags & M_EXT) != 0, copy_small == 0);
        EXPECT_EQ(sc->vr_rxsoft[at].ds_mbuf == slot, copy_small == 1) << "a copy keeps the slot's buffer";
        EXPECT_EQ(rxd(at)->vr_status, VR_RXSTAT_ARMED);
        EXPECT_EQ(sc->vr_rxptr, at + 1);
        free_input();
    }
    // Above 216 bytes the buffer goes up even when copying is on.
    ASSERT_TRUE(chip.receive(frame(213)));
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_TRUE(ether().input[0]->m_flags & M_EXT);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 3u);
}

TEST_F(vr_data, receive_errors_print_their_cause_and_rearm_the_buffer) {
    struct {
        uint32_t cause;
        const char* text;
    } cases[] = {
        {0x02, "crc error"},          {0x04, "frame alignment error"}, {0x08, "FIFO overflow"},
        {0x10, "received giant packet"}, {0x20, "received runt packet"}, {0x40, "system bus error"},
        {0x80, "rx buffer error"},    {0x06, "unknown rx error"},      {0x00, "unknown rx error"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        int at = sc->vr_rxptr;
        mbuf* slot = sc->vr_rxsoft[at].ds_mbuf;
        hosted::console_clear();
        vr_rx_options o;
        // The error bit is added to every cause, so the last case is an error with no reason
        // given.
        o.error = c.cause | VR_RXSTAT_ERR;
        ASSERT_TRUE(chip.receive(frame(100), o));
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(hosted::console_text(), std::string("vr0: receive error: ") + c.text + "\n");
        EXPECT_TRUE(ether().input.empty());
        // The same mbuf stays in the slot: a bad frame needs no new buffer, so this path cannot
        // fail for lack of one.
        EXPECT_EQ(sc->vr_rxsoft[at].ds_mbuf, slot);
        EXPECT_EQ(rxd(at)->vr_status, VR_RXSTAT_ARMED);
    }
    EXPECT_EQ(ifp->if_data.ifi_ierrors, uint32_t(std::size(cases)));
}

// A length below a header and its CRC is an input error; the buffer is the chip's again.
TEST_F(vr_data, lengths_no_frame_can_have_are_input_errors) {
    // A header of 14 bytes and a CRC of 4 make 18, so 17 is the longest length that must be
    // refused.
    for (int lie : {0, 4, 17}) {
        SCOPED_TRACE(lie);
        int at = sc->vr_rxptr;
        vr_rx_options o;
        o.lie_len = lie;
        ASSERT_TRUE(chip.receive(frame(100), o));
        EXPECT_EQ(intr(), 1);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(rxd(at)->vr_status, VR_RXSTAT_ARMED);
    }
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 3u);
    vr_rx_options o;
    // Exactly 18 is accepted, and the CRC stays counted in the packet length handed up.
    o.lie_len = 18;
    ASSERT_TRUE(chip.receive(frame(100), o));
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(ether().input[0]->m_pkthdr.len, 18);
}

TEST_F(vr_data, buffer_shortage_drops_the_frame_and_keeps_the_ring_whole) {
    int at = sc->vr_rxptr;
    mbuf* slot = sc->vr_rxsoft[at].ds_mbuf;
    ASSERT_TRUE(chip.receive(frame(300)));
    // The failure is armed after the frame is stored, so it strikes when the interrupt handler
    // asks for a replacement buffer. The driver then gives up the frame and keeps the old buffer
    // in the slot.
    nettest::fail_nowait(1);
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_EQ(sc->vr_rxsoft[at].ds_mbuf, slot);
    EXPECT_EQ(rxd(at)->vr_status, VR_RXSTAT_ARMED);
    EXPECT_EQ(dma.loads_live, 1 + VR_NRXDESC);
    ASSERT_TRUE(chip.receive(frame(300)));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 1u);
}

// The receive ring wraps after 64; a chip that found no buffer is restarted at the next
// descriptor the driver will look at.
TEST_F(vr_data, receive_ring_wraps_and_a_receiver_out_of_buffers_restarts) {
    // Rounds of ten stay well below the 64 buffers, so the chip never runs dry while 70 frames
    // carry the index past the end to 6.
    for (int round = 0; round < 7; ++round) {
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(chip.receive(frame(64, uint8_t(round * 10 + i))));
        EXPECT_EQ(intr(), 1);
    }
    ASSERT_EQ(ether().input.size(), 70u);
    EXPECT_EQ(chain_bytes(ether().input[69]), with_crc(frame(64, 69)));
    EXPECT_EQ(sc->vr_rxptr, 70 % 64);
    // The input list is emptied so that the counts below start from zero.
    free_input();

    // The chip fills the whole ring before the driver looks, then misses one.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(chip.receive(frame(64)));
    EXPECT_FALSE(chip.receive(frame(64)));
    EXPECT_EQ(chip.missed, 1);
    // The bogus address makes sure the driver writes the receive address itself and does not rely
    // on where the chip stopped.
    chip.rxaddr = 0xdead0000;              // wherever the stopped receiver points
    int demands = chip.rx_demands;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 64u);
    // A full ring of 64 brings the index back to where it began, and the chip must resume at that
    // same descriptor; anywhere else, chip and driver would wait on different slots.
    EXPECT_EQ(chip.rxaddr, rx_bus(sc->vr_rxptr));
    EXPECT_EQ(chip.rx_demands, demands + 1);
    EXPECT_TRUE(chip.command & VR_CMD_RX_ON);
    ASSERT_TRUE(chip.receive(frame(64)));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 65u);
}

TEST_F(vr_data, interrupt_while_down_stops_the_chip_and_is_not_claimed) {
    send(packet({100}));
    // The causes are set without sending the packet, so it is still on the ring when the handler
    // finds the interface down and must be freed with the receive buffers.
    chip.isr = VR_ISR_TX_OK | VR_ISR_RX_OK;
    if_flags_clear(ifp, IFF_UP);
    EXPECT_EQ(intr(), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(chip.imr, 0);
    EXPECT_TRUE(chip.command & VR_CMD_STOP);
    EXPECT_EQ(nettest::live_count(), 0u) << "the receive buffers and the packet were freed";
}

// Decision: the interrupt loop is bounded; a chip whose status never clears is served a
// bounded number of passes; an interrupt not the chip's is not claimed.
TEST_F(vr_data, decision_interrupt_loop_is_bounded_and_spurious_interrupts_are_unclaimed) {
    EXPECT_EQ(intr(), 0);
    // The interrupt mask must be back in place even when there was nothing to serve, or the chip
    // could raise no further interrupt.
    EXPECT_EQ(chip.imr, VR_INTRS);
    chip.isr_stuck = VR_ISR_TX_OK;
    chip.isr_reads = 0;
    EXPECT_EQ(intr(), 1);
    // 32 is a ceiling for the reads of the status register, not the exact number of passes the
    // driver makes.
    EXPECT_LE(chip.isr_reads, 32);
    EXPECT_EQ(chip.imr, VR_INTRS);
}

TEST_F(vr_data, bus_error_and_watchdog_reinitialise) {
    // A packet is left pending so that the reset has something to drop; the pending count must
    // return to zero.
    send(packet({100}));
    int resets = chip.resets;
    chip.isr = VR_ISR_BUSERR;
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("vr0: PCI bus error\n"));
    EXPECT_EQ(chip.resets, resets + 1);
    EXPECT_EQ(sc->vr_txpending, 0);
    EXPECT_EQ(chip.imr, VR_INTRS);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);

    send(packet({100}));
    // The watchdog is called directly, with the packet unsent, instead of waiting for the timer to
    // run down.
    watchdog();
    EXPECT_THAT(hosted::console_text(), HasSubstr("vr0: device timeout\n"));
    // The total is one after both recoveries, so the timeout counts as an output error and the bus
    // error does not.
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(chip.resets, resets + 2);
    EXPECT_EQ(sc->vr_txpending, 0);
    // After the reset the chip points at descriptor 0 again, in step with a driver whose ring is
    // empty.
    EXPECT_EQ(chip.txaddr, tx_bus(0));
    EXPECT_EQ(dma.loads_live, 1 + VR_NRXDESC);
}

// A short frame after a full one: zeros after its end on the wire.
TEST_F(vr_data, a_short_frame_after_a_full_one_is_zero_padded_on_the_wire) {
    nettest::expect_short_frame_zero_padded([&](const std::vector<uint8_t>& f) { send(packet_of(f)); },
                                            [&] {
                                                std::vector<uint8_t> w;
                                                // If the model does not send exactly one frame, the
                                                // result stays empty.
                                                if (chip.transmit() == 1) w = chip.sent.back().bytes;
                                                // The interrupt reclaims the frame before the next
                                                // one is sent, so each starts on an empty ring.
                                                EXPECT_EQ(intr(), 1);
                                                return w;
                                            });
}

}  // namespace
}  // namespace vrtest
