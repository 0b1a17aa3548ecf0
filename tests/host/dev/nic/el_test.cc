// The el driver over a model of its single-buffer board: the PROM match, the frame placed at
// the buffer's top and sent with its retries, frames read out of the buffer, the overflow
// restart, and the board back to receiving after every frame, delivered or not.
#include "tests/host/dev/nic/el_fixture.h"

#include "tests/host/net/short_frame_check.h"

namespace eltest {
namespace {

// The match: the PROM's first three bytes, a base in 0x200-0x3f0.
TEST_F(el_test, match_bases_and_prom) {
    for (auto [port, want] : {std::pair{0x300, 1}, {0x3f0, 1}, {0x3f8, 0}, {0x1f0, 0}, {0x200, 1}}) {
        board = std::make_unique<el_board>(static_cast<uint16_t>(port));
        nictest::isa_world_reset();
        board->attach();
        EXPECT_EQ(match(port), want) << std::hex << port;
    }
    nictest::isa_world_reset();
    board = std::make_unique<el_board>(0x300);
    board->prom[2] = 0x8d;
    board->attach();
    EXPECT_EQ(match(0x300), 0);
    EXPECT_EQ(match(0x280), 0) << "nothing there";
}

// Transmit: the frame at the buffer's top (100 bytes at 1948, 20 padded to 60 at 1988);
// collisions retried up to 15 times; sixteen collisions counted once and not retried.
TEST_F(el_test, transmit_offsets_and_collisions) {
    attach_up();
    EXPECT_THAT(std::vector<uint8_t>(board->station, board->station + 6),
                ::testing::ElementsAre(0x02, 0x60, 0x8c, 0x12, 0x34, 0x56));
    const auto b100 = send_bytes(packet({40, 60}, 1));
    ASSERT_EQ(board->sent.size(), 1u);
    EXPECT_EQ(board->sent[0].offset, 1948);
    EXPECT_EQ(board->sent[0].bytes, b100);
    auto b20 = send_bytes(packet({20}, 2));
    ASSERT_EQ(board->sent.size(), 2u);
    EXPECT_EQ(board->sent[1].offset, 1988);
    EXPECT_TRUE(std::equal(b20.begin(), b20.end(), board->sent[1].bytes.begin()));
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
    EXPECT_EQ(board->aux, EL_AC_IRQE | EL_AC_RX) << "not back to receiving";

    board->tx_status = {EL_TXS_COLL, EL_TXS_COLL, EL_TXS_READY};
    send(packet({80}));
    EXPECT_EQ(board->sent.size(), 5u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 2u);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
    board->tx_status = {EL_TXS_COLL16};
    send(packet({80}));
    EXPECT_EQ(board->sent.size(), 6u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 3u);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    board->tx_status = std::deque<uint8_t>(20, EL_TXS_COLL);
    send(packet({80}));
    EXPECT_EQ(board->sent.size(), 6u + 16);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 2u);
    board->tx_status.clear();
    // A transmitter that stays busy: an output error, not a hang.
    board->tx_stuck = true;
    send(packet({80}));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 3u);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
}

// The one buffer holds the full frame's bytes where the short one is placed (its 60 bytes at
// the top): the 18 bytes after the short frame's end are written as zeros.
TEST_F(el_test, a_short_frame_after_a_full_one_is_zero_padded_on_the_wire) {
    attach_up();
    nettest::expect_short_frame_zero_padded([&](const std::vector<uint8_t>& f) { send(packet_of(f)); },
                                            [&] {
                                                std::vector<uint8_t> w;
                                                if (!board->sent.empty()) w = board->sent.back().bytes;
                                                board->sent.clear();
                                                return w;
                                            });
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
}

// Receive: frames out of the buffer; sizes of 14 or less and above 1518 dropped with their
// line; an mbuf shortage loses the frame but clears the receive pointer and returns the
// board to receiving; an overflow restarts the receiver.
TEST_F(el_test, receive_sizes_shortage_and_overflow) {
    attach_up();
    for (int len : {15, 60, 1000, 1518}) {
        const auto f = frame(len, static_cast<uint8_t>(len));
        board->receive(f);
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u) << len;
        EXPECT_EQ(nettest::chain_bytes(ether().input[0]), f);
        free_input();
    }
    for (uint16_t len : {14, 1519, 2047}) {
        hosted::console_clear();
        board->receive(frame(100), len);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(hosted::console_text(), "el0: invalid packet size " + std::to_string(len) + "; dropping\n");
        EXPECT_TRUE(ether().input.empty());
    }
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 3u);
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        const int clears = board->rx_clears;
        board->aux = 0;
        nettest::fail_nowait(n);
        board->receive(frame(1000));
        EXPECT_EQ(intr(), 1);
        EXPECT_TRUE(nettest::failure_injected());
        EXPECT_TRUE(ether().input.empty());
        EXPECT_GT(board->rx_clears, clears) << "the receive pointer left";
        EXPECT_EQ(board->aux, EL_AC_IRQE | EL_AC_RX);
    }
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 5u);
    board->receive(frame(70, 3));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 1u);
    free_input();
    // Overflow.
    const int resets = board->resets;
    board->rx_status = {0x00};
    EXPECT_EQ(intr(), 1);
    EXPECT_GT(board->resets, resets);
    EXPECT_EQ(board->rxc, EL_RXC_NORMAL);
    // A receiver that is busy: nothing taken, not claimed.
    board->rx_busy = true;
    board->receive(frame(70));
    EXPECT_EQ(intr(), 0);
    board->rx_busy = false;
    // A status that always reports a frame: one interrupt takes a bounded number.
    for (int i = 0; i < 100; ++i) board->rx_status.push_back(EL_RXS_NOOVFL);
    board->rx_count = 60;
    EXPECT_EQ(intr(), 1);
    EXPECT_FALSE(board->rx_status.empty());
    free_input();
}

// The ioctl: multicast is refused; promiscuous mode reprograms the receiver; the watchdog.
TEST_F(el_test, ioctl_and_watchdog) {
    attach_up();
    ifreq ifr{};
    EXPECT_EQ(elioctl(ifp, SIOCADDMULTI, &ifr), EINVAL);
    if_flags_set(ifp, IFF_PROMISC);
    EXPECT_EQ(elioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_EQ(board->rxc, EL_RXC_PROMISC);
    if_flags_clear(ifp, IFF_UP);
    EXPECT_EQ(elioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(board->aux, 0);
    ifp->if_watchdog(ifp);
    EXPECT_THAT(hosted::console_text(), HasSubstr("el0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
}

}  // namespace
}  // namespace eltest
