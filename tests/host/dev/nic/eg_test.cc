// The eg driver over a model of its board's processor: command blocks both ways through the
// command register with the handshake flags, frames through the data register, receive
// requests kept posted; the board can be absent, answer garbage, stall a transfer or report
// more than its buffer.
#include "tests/host/dev/nic/eg_fixture.h"

#include "tests/host/net/short_frame_check.h"

namespace egtest {
namespace {

// The match: a board-information reply; bases with bits outside 0x7f0 refused; an absent
// board (all ones) refused at once, without the 5-second wait.
TEST_F(eg_test, match_bases_and_absent_board) {
    EXPECT_EQ(match(0x280), 1);
    EXPECT_EQ(match(0x800), 0);
    EXPECT_EQ(match(0x285), 0);
    board->absent = true;
    miitest::delay_reset();
    EXPECT_EQ(match(0x280), 0);
    EXPECT_LT(miitest::delayed_usec(), 10000u) << "waited for a board that is not there";
}

// Attach: the ROM version, memory and address line; garbage for the address ends it.
TEST_F(eg_test, attach_lines_and_garbage) {
    ASSERT_NE(attach(), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("eg0 at isa0 port 0x280-0x287 irq 9\n"
                                                  "eg0: ROM v3.05 64k address 52:54:00:12:34:56\n"));
    ASSERT_NE(sc, nullptr);
    EXPECT_NE(sc->eg_inbuf, nullptr);
    EXPECT_NE(sc->eg_outbuf, nullptr);
    next_case();
    board->garbage_eaddr = true;
    EXPECT_NE(attach(), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("eg0: card responded with garbage (1)\n"));
    EXPECT_EQ(sc, nullptr);
}

// Transmit: a 42-byte packet goes as 60; the send-complete reply counts it and starts the
// next; receive requests stay posted.
TEST_F(eg_test, transmit_and_receive) {
    ASSERT_NE(attach(), nullptr);
    up();
    EXPECT_EQ(board->posted, EG_RECV_POSTED);
    const auto b = send_bytes(packet({42}, 1));
    ASSERT_EQ(board->sent.size(), 1u);
    EXPECT_EQ(board->sent[0].size(), 60u);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), board->sent[0].begin()));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    send(packet({100}, 2));
    EXPECT_EQ(board->sent.size(), 1u) << "two frames handed over at once";
    // The board sends at once: one interrupt sees both completions.
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(board->sent.size(), 2u);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);

    for (int len : {15, 60, 1517, 1518}) {
        const auto f = frame(len, static_cast<uint8_t>(len));
        board->receive(f);
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u) << len;
        EXPECT_EQ(nettest::chain_bytes(ether().input[0]), f);
        free_input();
        EXPECT_EQ(board->posted, EG_RECV_POSTED) << "receive request not posted again";
    }
    hosted::console_clear();
    board->receive(frame(14));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(hosted::console_text(), "eg0: invalid packet size 14; dropping\n");
    EXPECT_TRUE(ether().input.empty());
}

// The outbound buffer holds the full frame when the short one is copied into it: the 18
// bytes after its end go to the board as zeros.
TEST_F(eg_test, a_short_frame_after_a_full_one_is_zero_padded_on_the_wire) {
    ASSERT_NE(attach(), nullptr);
    up();
    nettest::expect_short_frame_zero_padded([&](const std::vector<uint8_t>& f) { send(packet_of(f)); },
                                            [&] {
                                                std::vector<uint8_t> w;
                                                if (!board->sent.empty()) w = board->sent.back();
                                                EXPECT_EQ(intr(), 1);
                                                return w;
                                            });
    EXPECT_EQ(board->sent.back().size(), 60u);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
}

// Hostile replies: a transfer count past the 1648-byte buffer is drained and the frame
// dropped; a frame longer than what came is dropped; a transfer that stalls restarts the
// board; an unknown reply is named.
TEST_F(eg_test, oversize_transfer_and_stalls) {
    ASSERT_NE(attach(), nullptr);
    up();
    board->receive(frame(2000), 2000, 100);
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_TRUE(board->rxdata.empty()) << "the transfer not drained";
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    board->receive(frame(100), 100, 300);
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 2u);
    // The ring goes on.
    board->receive(frame(100, 4));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 1u);
    free_input();
    // A stall.
    const int resets = board->resets;
    board->data_stuck = true;
    board->receive(frame(100));
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("eg0: data transfer timed out, restarting\n"));
    EXPECT_GT(board->resets, resets);
    board->data_stuck = false;
    board->rxdata.clear();
    // An unknown reply.
    hosted::console_clear();
    board->reply({0x77, 0});
    EXPECT_EQ(intr(), 0);
    EXPECT_EQ(hosted::console_text(), "eg0: egintr: Unknown response 77??\n");
}

// The ioctl: multicast and MTU are refused.
TEST_F(eg_test, ioctl) {
    ASSERT_NE(attach(), nullptr);
    up();
    ifreq ifr{};
    EXPECT_EQ(egioctl(ifp, SIOCADDMULTI, &ifr), EINVAL);
    EXPECT_EQ(egioctl(ifp, SIOCSIFMTU, &ifr), EINVAL);
    EXPECT_EQ(egioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    if_flags_clear(ifp, IFF_UP);
    EXPECT_EQ(egioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
}

// A board that keeps replying: one interrupt reads a bounded number of replies and leaves
// the rest for the next.
TEST_F(eg_test, interrupt_takes_a_bounded_number_of_replies) {
    ASSERT_NE(attach(), nullptr);
    up();
    for (int i = 0; i < 100; ++i) board->reply({EG_RSP_GETSTATS, 0});
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(board->replies.size(), size_t(100 - (2 * EG_RECV_POSTED + 4)));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(board->replies.size(), size_t(100 - 2 * (2 * EG_RECV_POSTED + 4)));
}

}  // namespace
}  // namespace egtest
