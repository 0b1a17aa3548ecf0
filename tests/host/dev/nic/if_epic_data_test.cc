// The epic driver's data path over the 83C170 register model: batches with one command
// write and one interrupt request, fragment lists with the driver's own zero padding, the
// copy fallback, reclaim, receive with the lengths and errors the chip reports, the receive
// queue restart, the fatal errors, the interrupt bound and the watchdog.
#include "tests/host/dev/nic/epic_fixture.h"
#include "tests/host/net/short_frame_check.h"

#include "arch/i386/intr.h"

namespace epictest {
namespace {

using ::testing::HasSubstr;
using nettest::chain_bytes;

// Pushes packets through the epic driver's transmit and receive rings and checks descriptors,
// counters, console text and DMA loads at each step. A transmit test hands mbuf chains to the
// driver, lets the register model consume the descriptors with chip.transmit, then calls intr so
// that the driver reclaims them; a receive test calls chip.receive first and intr second. The
// set-up clears the command log after bringing the interface up, because the tests compare that
// log exactly and initialisation writes commands of its own. The driver's state is read directly
// through core(), txd and rxd.
class epic_data : public epic_fixture {
protected:
    void SetUp() override {
        epic_fixture::SetUp();
        attach_running();
        chip.commands.clear();
    }
    // Places a packet on the send queue without starting output, so that several can pile up and a
    // single start sees them as one batch. The enqueue runs at IPL_NET because the driver's
    // interrupt side takes packets from the same queue.
    void queue(mbuf* m) {
        spl_guard s(IPL_NET);
        IF_ENQUEUE(&ifp->if_snd, m);
    }
    // Appends the four marker bytes c0 c1 c2 c3, which the receive tests expect after the frame
    // where its CRC would be; nothing is calculated. A 100-byte frame becomes 104 bytes.
    static std::vector<uint8_t> with_crc(std::vector<uint8_t> f) {
        for (int i = 0; i < 4; ++i) f.push_back(uint8_t(0xc0 + i));
        return f;
    }
};

// Three packets are queued before one start, so the driver may write the transmit command once,
// and just the last descriptor asks for an interrupt.
TEST_F(epic_data, a_batch_goes_with_one_command_and_one_interrupt_request) {
    std::vector<std::vector<uint8_t>> want;
    std::vector<mbuf*> ms = {packet({60}, 1), packet({14, 100, 36}, 2), packet({1514}, 3)};
    for (mbuf* m : ms) {
        // The bytes are saved before the chain is queued, since from then on the driver owns it
        // and frees it when reclaiming.
        want.push_back(chain_bytes(m));
        queue(m);
    }
    start();
    EXPECT_EQ(chip.commands, std::vector<uint32_t>{COMMAND_TXQUEUED});
    EXPECT_EQ(core()->sc_txpending, 3);
    EXPECT_EQ(ifp->if_timer, 5);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(txd(i)->et_txstatus, ET_TXSTAT_OWNER);
        EXPECT_EQ(txd(i)->et_control, ET_TXCTL_QUEUED | (i == 2 ? ET_TXCTL_IAF : 0));
    }
    // The second packet is 14 + 100 + 36 = 150 bytes in three mbufs. It is above the 60-byte
    // minimum, so it takes three fragments and none for padding.
    EXPECT_EQ(core()->sc_control_data->ecd_txfrags[1].ef_nfrags, 3u);
    ASSERT_EQ(chip.transmit(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(chip.sent[i].bytes, want[i]) << i;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(core()->sc_txpending, 0);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
    EXPECT_EQ(ifp->if_timer, 0);
    // What remains loaded is the control data, one map, and a buffer for each receive descriptor;
    // a higher count would mean reclaim left a transmit map loaded.
    EXPECT_EQ(dma.loads_live, 1 + EPIC_NRXDESC);
}

// Decision: a frame shorter than 60 bytes goes out with a last fragment of zeros the driver
// owns; the chip never reads past the packet. With every fragment taken, a padded copy.
TEST_F(epic_data, decision_a_42_byte_frame_goes_out_as_60_with_zero_padding) {
    // The fragment counts follow from the padding: 42 bytes in one piece need a second fragment of
    // 18 zeros, and 14 + 28 need a third. Sixteen pieces of 2 bytes make only 32 but fill the
    // list, so the copy goes out as one fragment. At exactly 60 nothing is added.
    struct {
        const char* name;
        std::vector<int> lens;
        int nfrags;
    } cases[] = {
        {"one piece", {42}, 2},
        {"two pieces", {14, 28}, 3},
        {"sixteen pieces", std::vector<int>(16, 2), 1},
        {"exactly 60", {60}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        mbuf* m = packet(c.lens, 5);
        // Fills the unused space behind each mbuf's data with 0xee. A driver that merely
        // lengthened the last fragment would then send 0xee instead of zeros and fail the
        // comparison.
        for (mbuf* n = m; n != nullptr; n = n->m_next) memset(n->m_data + n->m_len, 0xee, size_t(M_TRAILINGSPACE(n)));
        std::vector<uint8_t> want = send_bytes(m);
        want.resize(60, 0);
        // Each frame uses one descriptor, so the number already sent, modulo the ring size, is the
        // index of the one just filled. It has to be read before chip.transmit adds to that list.
        int at = (int(chip.sent.size())) % EPIC_NTXDESC;
        EXPECT_EQ(txd(at)->et_txlength, 60);
        ASSERT_EQ(chip.transmit(), 1);
        EXPECT_EQ(chip.sent.back().bytes, want);
        EXPECT_EQ(chip.sent.back().nfrags, c.nfrags);
        EXPECT_EQ(intr(), 1);
    }
    // The padding is shared by the short frames, so a write into it would show up in later
    // packets.
    for (uint8_t b : core()->sc_control_data->ecd_txpad) EXPECT_EQ(b, 0);
    EXPECT_EQ(dma.loads_live, 1 + EPIC_NRXDESC);
}

// Seventeen pieces of 20 bytes, 340 in all, are one more than a fragment list holds, so they are
// copied into a single fragment. When the copy's allocation fails, the packet stays at the head of
// the send queue for a later start and takes no descriptor.
TEST_F(epic_data, a_chain_of_17_pieces_is_copied_and_a_failed_copy_waits) {
    mbuf* m = packet(std::vector<int>(17, 20));
    std::vector<uint8_t> want = send_bytes(m);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    EXPECT_EQ(chip.sent[0].nfrags, 1);
    EXPECT_EQ(intr(), 1);
    nettest::fail_nowait(1);
    send(packet(std::vector<int>(17, 20)));
    EXPECT_THAT(hosted::console_text(), HasSubstr("epic0: unable to allocate Tx mbuf\n"));
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_EQ(core()->sc_txpending, 0);
}

// One packet more than the ring holds. Output stops with IFF_OACTIVE set and the 129th still
// queued; the interrupt that reclaims the 128 also restarts output, and that packet lands on
// descriptor (127 + 1) % 128 = 0. Its fill value, 128, identifies it on the wire.
TEST_F(epic_data, ring_fills_at_128_and_wraps) {
    for (int i = 0; i < 129; ++i) queue(packet({64}, uint8_t(i)));
    start();
    EXPECT_EQ(core()->sc_txpending, 128);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    ASSERT_EQ(chip.transmit(), 128);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(core()->sc_txpending, 1) << "the last one went at 0 again";
    EXPECT_EQ(core()->sc_txlast, 0);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent.back().bytes, frame(64, uint8_t(128)));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 129u);
}

// The collision count sits in the status from bit 8 up, so 3 << 8 adds 3. A status without
// ET_TXSTAT_PACKETTX is an output error, while lost carrier alone prints a line and still counts
// as sent.
TEST_F(epic_data, reclaim_counts_errors_collisions_and_lost_carrier) {
    struct {
        uint16_t status;
        uint32_t opackets, oerrors, collisions;
        const char* message;
    } cases[] = {
        {ET_TXSTAT_PACKETTX | 3 << 8, 1, 0, 3, ""},
        {0, 0, 1, 0, ""},
        {ET_TXSTAT_PACKETTX | ET_TXSTAT_CARSENSELOST, 1, 0, 0, "epic0: lost carrier\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The interface counters keep running from case to case, so each case compares the
        // difference from this copy.
        auto before = ifp->if_data;
        hosted::console_clear();
        send(packet({100}));
        ASSERT_EQ(chip.transmit(c.status), 1);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ifp->if_data.ifi_opackets - before.ifi_opackets, c.opackets);
        EXPECT_EQ(ifp->if_data.ifi_oerrors - before.ifi_oerrors, c.oerrors);
        EXPECT_EQ(ifp->if_data.ifi_collisions - before.ifi_collisions, c.collisions);
        EXPECT_EQ(hosted::console_text(), c.message);
    }
}

TEST_F(epic_data, an_underrun_restarts_the_transmitter_when_packets_are_left) {
    send(packet({100}));
    send(packet({100}));
    // The second argument stops the model after one of the two queued frames, leaving one pending
    // when the underrun is raised.
    ASSERT_EQ(chip.transmit(ET_TXSTAT_PACKETTX, 1), 1);
    chip.commands.clear();
    chip.intstat |= INTSTAT_TXU;
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("epic0: transmit underrun\n"));
    // The order matters here: first the underrun command, then TXQUEUED for the packet still
    // waiting. With nothing pending the second would have no purpose.
    EXPECT_EQ(chip.commands, (std::vector<uint32_t>{COMMAND_TXUGO, COMMAND_TXQUEUED}));
    EXPECT_EQ(core()->sc_txpending, 1);
}

TEST_F(epic_data, frames_reach_the_input_hook_with_their_crc_aligned_or_copied) {
    for (int copy_small : {0, 1}) {
        SCOPED_TRACE(copy_small);
        epic_copy_small = copy_small;
        // The index and its mbuf are noted before the interrupt, which moves sc_rxptr on.
        int at = core()->sc_rxptr;
        mbuf* slot = core()->sc_rxsoft[at].ds_mbuf;
        std::vector<uint8_t> f = frame(100, 4);
        ASSERT_TRUE(chip.receive(f));
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        expect_frame_up(ether().input[0], with_crc(f));
        EXPECT_TRUE(ether().input[0]->m_flags & M_HASFCS);
        // With copying off, the ring's own mbuf goes up and a new one takes its slot; with copying
        // on, the data goes up in another mbuf and the slot keeps its buffer. Either way the
        // descriptor returns to the chip.
        EXPECT_EQ(core()->sc_rxsoft[at].ds_mbuf == slot, copy_small == 1);
        EXPECT_EQ(rxd(at)->er_rxstatus, ER_RXSTAT_OWNER);
        free_input();
    }
}

// Decision: a length above the 2046-byte buffer, or below a header and its CRC, is an input
// error and the buffer goes back to the chip.
TEST_F(epic_data, decision_lengths_beyond_the_buffer_or_below_18_are_input_errors) {
    // 18 is a 14-byte header plus 4 bytes of CRC, and both limits are tried exactly and one byte
    // past. The model receives an ordinary 100-byte frame throughout; lie_len changes only the
    // length it reports.
    struct {
        int len;
        bool up;
    } cases[] = {{2047, false}, {0xffff, false}, {17, false}, {0, false}, {2046, true}, {18, true}};
    uint32_t ierrors = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.len);
        int at = core()->sc_rxptr;
        mbuf* slot = core()->sc_rxsoft[at].ds_mbuf;
        epic_rx_options o;
        o.lie_len = c.len;
        ASSERT_TRUE(chip.receive(frame(100), o));
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ether().input.size(), c.up ? 1u : 0u);
        if (!c.up) {
            ++ierrors;
            EXPECT_EQ(core()->sc_rxsoft[at].ds_mbuf, slot);
        }
        EXPECT_EQ(rxd(at)->er_rxstatus, ER_RXSTAT_OWNER);
        EXPECT_EQ(ifp->if_data.ifi_ierrors, ierrors);
        free_input();
    }
}

TEST_F(epic_data, receive_errors_print_and_rearm) {
    struct {
        uint16_t status;
        const char* message;
    } cases[] = {
        {ER_RXSTAT_CRCERROR, "epic0: CRC error\n"},
        {ER_RXSTAT_ALIGNERROR, "epic0: alignment error\n"},
        {ER_RXSTAT_CRCERROR | ER_RXSTAT_ALIGNERROR, "epic0: CRC error\nepic0: alignment error\n"},
    };
    for (auto& c : cases) {
        hosted::console_clear();
        epic_rx_options o;
        o.status = c.status;
        ASSERT_TRUE(chip.receive(frame(100), o));
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(hosted::console_text(), c.message);
        EXPECT_TRUE(ether().input.empty());
    }
    // Three frames give three errors: the frame with both faults prints two lines but is counted
    // once.
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 3u);
}

TEST_F(epic_data, buffer_shortage_keeps_the_ring_whole_and_an_empty_queue_restarts) {
    int at = core()->sc_rxptr;
    mbuf* slot = core()->sc_rxsoft[at].ds_mbuf;
    ASSERT_TRUE(chip.receive(frame(300)));
    // The driver cannot get a new mbuf, so it drops the frame and rearms the descriptor with the
    // old buffer. No slot is ever left without one.
    nettest::fail_nowait(1);
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(core()->sc_rxsoft[at].ds_mbuf, slot);
    EXPECT_EQ(rxd(at)->er_rxstatus, ER_RXSTAT_OWNER);
    // The ring wraps; a full ring leaves the chip with an empty queue, restarted at the
    // next descriptor.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(chip.receive(frame(64, uint8_t(i))));
    EXPECT_FALSE(chip.receive(frame(64)));
    // A junk value in the descriptor address register shows that the restart really writes it,
    // rather than relying on what was there.
    chip.prcdar = 0xdead0000;
    chip.commands.clear();
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("epic0: receiver queue empty\n"));
    EXPECT_EQ(ether().input.size(), 64u);
    EXPECT_EQ(chain_bytes(ether().input[63]), with_crc(frame(64, 63)));
    EXPECT_EQ(chip.prcdar, EPIC_CDADDR(core(), EPIC_CDRXOFF(core()->sc_rxptr)));
    EXPECT_EQ(chip.commands, std::vector<uint32_t>{COMMAND_START_RX});
}

TEST_F(epic_data, fatal_errors_name_their_cause_and_reinitialise) {
    struct {
        uint32_t cause;
        const char* message;
    } cases[] = {
        {INTSTAT_PTA, "epic0: PCI target abort error\n"},
        {INTSTAT_PMA, "epic0: PCI master abort error\n"},
        {INTSTAT_APE, "epic0: PCI address parity error\n"},
        {INTSTAT_DPE, "epic0: PCI data parity error\n"},
        {0, "epic0: unknown fatal error\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        hosted::console_clear();
        // This GENCTL value serves as the mark of one initialisation. The log also holds earlier
        // ones, so the check is for exactly one more.
        int inits = std::count(chip.genctl_writes.begin(), chip.genctl_writes.end(), GENCTL_RUN | GENCTL_RESET_PHY);
        chip.intstat = INTSTAT_FATAL_INT | c.cause;
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(hosted::console_text(), c.message);
        EXPECT_EQ(std::count(chip.genctl_writes.begin(), chip.genctl_writes.end(), GENCTL_RUN | GENCTL_RESET_PHY), inits + 1);
        EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
        chip.intstat = 0;
    }
}

// Decision: the interrupt loop is bounded; no pending bit, no claim.
TEST_F(epic_data, decision_interrupt_loop_is_bounded_and_nothing_pending_is_not_claimed) {
    // Returning 0 with nothing pending lets other handlers on a shared interrupt line take their
    // turn.
    EXPECT_EQ(intr(), 0);
    // A stuck bit reappears however often it is acknowledged, so a handler that looped until the
    // status read zero would never return.
    chip.intstat_stuck = INTSTAT_TXC;
    chip.intstat_reads = 0;
    EXPECT_EQ(intr(), 1);
    EXPECT_LE(chip.intstat_reads, 32);
    chip.intstat_stuck = 0;
    chip.intstat = 0;
}

TEST_F(epic_data, watchdog_reports_and_reinitialises) {
    // The model is never told to transmit, so the packet is still pending when the watchdog is
    // called directly. Reinitialising has to drop it and unload its map.
    send(packet({100}));
    {
        spl_guard s(IPL_NET);
        epic_watchdog(ifp);
    }
    EXPECT_THAT(hosted::console_text(), HasSubstr("epic0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(core()->sc_txpending, 0);
    EXPECT_EQ(dma.loads_live, 1 + EPIC_NRXDESC);
}

// A short frame after a full one: zeros after its end on the wire.
TEST_F(epic_data, a_short_frame_after_a_full_one_is_zero_padded_on_the_wire) {
    nettest::expect_short_frame_zero_padded([&](const std::vector<uint8_t>& f) { send(packet_of(f)); },
                                            [&] {
                                                // Stays empty unless exactly one frame went out, so
                                                // a missing frame fails the comparison instead of
                                                // reading the back of an empty list.
                                                std::vector<uint8_t> w;
                                                if (chip.transmit() == 1) w = chip.sent.back().bytes;
                                                EXPECT_EQ(intr(), 1);
                                                return w;
                                            });
}

}  // namespace
}  // namespace epictest
