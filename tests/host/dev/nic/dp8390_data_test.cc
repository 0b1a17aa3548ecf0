// The DP8390 core's data path: the interrupt, the transmit buffers, the receive-ring walk
// and the watchdog, over the shared-memory board (and, where the back end's copy hooks
// matter, over every board of dp8390_fixture.h).
#include "tests/host/dev/nic/dp8390_fixture.h"
#include "tests/host/net/short_frame_check.h"

#include "net/if.h"

namespace dp8390test {
namespace {

using ::testing::HasSubstr;
using data = dp8390_fixture;

// The receive ring wraps from the page before the stop page to the first receive page: a
// frame across the wrap is copied in two pieces by every back end's copy hook and arrives
// whole, with the header behind the Ethernet header aligned.
TEST_F(data, frame_wrapping_past_the_stop_page_arrives_intact_on_every_board) {
    for (board b : {board::shm, board::ne2000, board::ne1000, board::we16, board::we8, board::ec16, board::ec8}) {
        SCOPED_TRACE(board_name(b));
        attach_board(b);
        up();
        fill_to_end(2);
        free_input();
        const auto f = test_frame(1514, 0x40);
        EXPECT_EQ(rx(f), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        expect_frame_up(ether().input[0], f);
        EXPECT_LT(chip->curr, chip->pstart + 6) << "the frame did wrap";
        EXPECT_EQ(sc->next_packet, chip->curr);
        EXPECT_EQ(chip->unread_pages(), 0);
        EXPECT_EQ(ifp->if_data.ifi_ierrors, 0u);
        next_case();
    }
}

// Clones that repeat the low length byte in the high one: the length comes from the
// next-page pointer, and the frame is read whole.
TEST_F(data, wrong_high_length_byte_is_ignored) {
    attach_board(board::shm);
    up();
    chip->dup_high_byte = true;
    for (int len : {300, 1514, 60}) {
        const auto f = test_frame(len, static_cast<uint8_t>(len));
        EXPECT_EQ(rx(f), 1);
        ASSERT_FALSE(ether().input.empty());
        EXPECT_EQ(nettest::chain_bytes(ether().input.back()), f) << len;
    }
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 3u);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 0u);
}

// Decision: a computed length below a ring header and an Ethernet header is an input error;
// the frame is skipped by its (valid) next-page pointer and the next one is read. (As
// written, length - 4 wraps and a 64 KiB copy runs past the ring.)
TEST_F(data, decision_receive_length_below_18_is_skipped_by_its_next_page) {
    struct {
        uint16_t count;
        bool up;
    } cases[] = {{3, false}, {17, false}, {18, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.count);
        attach_board(board::shm);
        up();
        const uint8_t here = chip->curr;
        chip->scribble(0x01, static_cast<uint8_t>(here + 1), c.count, static_cast<uint8_t>(here + 1));
        const auto f = test_frame(100, 7);
        ASSERT_TRUE(chip->receive(f));
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ifp->if_data.ifi_ierrors, c.up ? 0u : 1u);
        ASSERT_EQ(ether().input.size(), c.up ? 2u : 1u);
        if (c.up) {
            EXPECT_EQ(ether().input[0]->m_pkthdr.len, c.count - 4);
        }
        EXPECT_EQ(nettest::chain_bytes(ether().input.back()), f);
        EXPECT_EQ(sc->next_packet, chip->curr);
        EXPECT_EQ(chip->unread_pages(), 0);
        EXPECT_EQ(hosted::console_text(), "");
        next_case();
    }
}

// A length above 2048, or a next page outside the ring, is corruption: logged with the
// length, an input error, and the chip programmed afresh (the ring's frames are lost).
TEST_F(data, corrupt_ring_header_resets_the_chip) {
    struct {
        const char* name;
        int next_offset;                   // from the current page; -1: the stop page itself
        uint16_t count;
        const char* message;
    } cases[] = {
        {"length 2049", 9, 2049 & 0xff, "dp0: NIC memory corrupt - invalid packet length 2049\n"},
        {"next page at the stop page", -1, 100, "dp0: NIC memory corrupt - invalid packet length "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_board(board::shm);
        up();
        const uint8_t here = chip->curr;
        const uint8_t next = c.next_offset < 0 ? static_cast<uint8_t>(chip->pstop) : static_cast<uint8_t>(here + c.next_offset);
        chip->scribble(0x01, next, c.count, static_cast<uint8_t>(here + 10));
        EXPECT_EQ(intr(), 1);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(chip->curr, sc->rec_page_start + 1) << "programmed afresh";
        EXPECT_EQ(sc->next_packet, sc->rec_page_start + 1);
        EXPECT_TRUE(chip->started());
        next_case();
    }
}

// Decision: the ring walk is bounded: headers that lead all round the ring and back, never
// reaching the chip's current page, end the walk after one ring's worth of frames.
TEST_F(data, decision_ring_walk_is_bounded) {
    attach_board(board::shm);
    up();
    const int first = sc->rec_page_start, pages = sc->rec_page_stop - sc->rec_page_start;
    ASSERT_EQ(pages % 4, 0);
    for (int p = 0; p < pages; p += 4)
        chip->put_header(static_cast<uint8_t>(first + p), 0x01, static_cast<uint8_t>(first + (p + 4) % pages), 828);
    // The walk starts at the ring's first page, on the cycle; the current page is not.
    sc->next_packet = static_cast<uint16_t>(first);
    chip->curr = static_cast<uint8_t>(first + 2);
    chip->isr |= ED_ISR_PRX;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), size_t(pages)) << "one ring's worth";
}

// Decision: an interrupt loop is bounded: a card that reads all ones (gone from the bus) is
// served a bounded number of rounds, and the handler returns.
TEST_F(data, decision_interrupt_on_a_card_reading_all_ones_returns) {
    attach_board(board::shm);
    up();
    hosted::ports_reset();                 // nothing answers: every register reads 0xff
    EXPECT_EQ(intr(), 1);
    EXPECT_GT(ifp->if_data.ifi_ierrors, 0u);
    EXPECT_LE(ifp->if_data.ifi_ierrors, 64u);
}

// A short frame after a full one: every board's buffer still holds the full frame's bytes,
// and the padding the chip sends from it must be zeros.
TEST_F(data, a_short_frame_after_a_full_one_is_zero_padded_on_every_board) {
    for (board b : {board::shm, board::ne2000, board::ne1000, board::we16, board::we8, board::ec16, board::ec8}) {
        SCOPED_TRACE(board_name(b));
        attach_board(b);
        up();
        nettest::expect_short_frame_zero_padded([&](const std::vector<uint8_t>& f) { send(packet_of(f)); },
                                                [&] {
                                                    std::vector<uint8_t> w;
                                                    if (!chip->sent.empty()) w = chip->sent.back().bytes;
                                                    chip->complete_tx();
                                                    EXPECT_EQ(intr(), 1);
                                                    return w;
                                                },
                                                3);
        next_case();
    }
}

// Transmit lengths: a short frame goes out padded to 60, a full one as it is.
TEST_F(data, short_frames_are_sent_as_60_bytes) {
    attach_board(board::shm);
    up();
    for (int len : {42, 60, 1514}) {
        const auto bytes = send_bytes(packet({len}, static_cast<uint8_t>(len)));
        ASSERT_FALSE(chip->sent.empty());
        const auto& s = chip->sent.back();
        EXPECT_EQ(s.bytes.size(), size_t(len < 60 ? 60 : len)) << len;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), s.bytes.begin())) << len;
        chip->complete_tx();
        EXPECT_EQ(intr(), 1);
    }
    EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
    EXPECT_EQ(ifp->if_timer, 0);
}

// With three buffers, three frames wait in adapter memory and the fourth on the send queue
// with IFF_OACTIVE; each transmit interrupt starts the next buffer and lets a waiting frame
// in; they leave in order.
TEST_F(data, fourth_frame_waits_until_a_buffer_is_free) {
    ASSERT_EQ(attach_shm(0, 32768), 0);
    up();
    for (int i = 0; i < 4; ++i) {
        spl_guard s(IPL_NET);
        IF_ENQUEUE(&ifp->if_snd, packet({100 + i}, static_cast<uint8_t>(i)));
    }
    start();
    EXPECT_EQ(sc->txb_inuse, 3);
    EXPECT_EQ(chip->sent.size(), 1u) << "one on the wire";
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_timer, 2);
    for (int i = 1; i < 4; ++i) {
        chip->complete_tx();
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(chip->sent.size(), size_t(i + 1));
        EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    }
    chip->complete_tx();
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(chip->sent.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(chip->sent[i].bytes.size(), size_t(100 + i));
        EXPECT_EQ(chip->sent[i].bytes[0], i) << "in order";
        EXPECT_EQ(chip->sent[i].page, (i % 3) * 6);
    }
    EXPECT_EQ(sc->txb_inuse, 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 4u);
}

// After a reset nothing is in the buffers: a transmit interrupt that arrives then is only
// acknowledged.
TEST_F(data, transmit_interrupt_with_nothing_in_use_is_only_acknowledged) {
    attach_board(board::shm);
    up();
    send(packet({100}));
    dp8390_reset(sc);
    EXPECT_EQ(sc->txb_inuse, 0);
    const size_t sent = chip->sent.size();
    chip->isr |= ED_ISR_PTX;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(chip->isr & ED_ISR_PTX, 0);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 0u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 0u);
    EXPECT_EQ(sc->txb_inuse, 0);
    EXPECT_EQ(chip->sent.size(), sent);
}

// Transmit errors are counted, not retried; an abort after excessive collisions that
// reports none counts 16.
TEST_F(data, transmit_errors_and_collisions) {
    struct {
        const char* name;
        uint8_t tsr;
        uint8_t ncr;
        uint64_t opackets, oerrors, collisions;
    } cases[] = {
        {"sent after 3 collisions", 0x01, 3, 1, 0, 3},
        {"aborted, no count", ED_TSR_ABT, 0, 0, 1, 16},
        {"error with 2 collisions", 0x00, 2, 0, 1, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_board(board::shm);
        up();
        send(packet({100}));
        chip->complete_tx(c.tsr, c.ncr);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ifp->if_data.ifi_opackets, c.opackets);
        EXPECT_EQ(ifp->if_data.ifi_oerrors, c.oerrors);
        EXPECT_EQ(ifp->if_data.ifi_collisions, c.collisions);
        EXPECT_EQ(chip->sent.size(), 1u) << "never retried";
        next_case();
    }
}

// Each frame handed up is counted once; frames that arrived while the handler ran are
// picked up by the same walk; an overwritten ring is reset, not read.
TEST_F(data, receive_counts_batches_and_overwrite) {
    attach_board(board::shm);
    up();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(chip->receive(test_frame(60 + 100 * i, static_cast<uint8_t>(i))));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(lengths_up(), (std::vector<int>{60, 160, 260, 360, 460}));
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 5u);
    EXPECT_EQ(chip->unread_pages(), 0);

    free_input();
    ASSERT_TRUE(chip->receive(test_frame(100)));
    chip->isr |= ED_ISR_OVW;
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_EQ(chip->curr, sc->rec_page_start + 1);
}

// Mbufs short: the frame is dropped as an input error and the ring still moves past it.
TEST_F(data, mbuf_shortage_drops_the_frame_and_moves_on) {
    attach_board(board::shm);
    up();
    for (int n : {1, 2}) {                 // the header mbuf, then the cluster
        SCOPED_TRACE(n);
        nettest::fail_nowait(n);
        EXPECT_EQ(rx(test_frame(1000)), 1);
        EXPECT_TRUE(nettest::failure_injected());
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(chip->unread_pages(), 0);
    }
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 2u);
    EXPECT_EQ(rx(test_frame(300, 3)), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(nettest::chain_lens(ether().input[0]), (std::vector<int>{214, 86})) << "header mbuf, then a plain one";
}

// No transmit interrupt within two seconds: the watchdog logs, counts and resets.
TEST_F(data, watchdog_logs_and_resets) {
    attach_board(board::shm);
    up();
    send(packet({100}));
    EXPECT_EQ(ifp->if_timer, 2);
    ifp->if_watchdog(ifp);
    EXPECT_THAT(hosted::console_text(), HasSubstr("dp0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(sc->txb_inuse, 0);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_TRUE(chip->started());
}

// A disabled record or an inactive device claims nothing.
TEST_F(data, interrupt_is_declined_when_disabled_or_inactive) {
    attach_board(board::shm);
    up();
    ASSERT_TRUE(chip->receive(test_frame(100)));
    sc->sc_enabled = 0;
    EXPECT_EQ(intr(), 0);
    sc->sc_enabled = 1;
    sc->sc_dev.dev_flags &= ~DVF_ACTIVE;
    EXPECT_EQ(intr(), 0);
    EXPECT_TRUE(ether().input.empty());
    sc->sc_dev.dev_flags |= DVF_ACTIVE;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(intr(), 0) << "nothing to report";
}

}  // namespace
}  // namespace dp8390test
