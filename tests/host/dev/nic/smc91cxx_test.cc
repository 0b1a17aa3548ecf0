// The sm driver over the SMC91C9x model: the ISA match, attach with and without MII, the
// transmit path through the chip's MMU (sizes, padding, allocation failure and its
// interrupt), receive out of the receive FIFO (odd lengths, errors, hostile counts, own
// frames in promiscuous mode), the interrupt and the ioctl.
#include "tests/host/dev/nic/sm_fixture.h"

#include "tests/host/net/short_frame_check.h"

namespace smtest {
namespace {

// The match: the 0x33 high byte in two banks, the reported base, a named chip id, a
// configured IRQ.
TEST_F(sm_test, match) {
    EXPECT_EQ(match(), 1);
    chip.base_reg = 0x320 << 3;
    EXPECT_EQ(match(), 0) << "base mismatch";
    chip.base_reg = sm_port << 3;
    chip.revision = 0x3360;
    EXPECT_EQ(match(), 0) << "id 6 has no name";
    chip.revision = 0x3340;
    EXPECT_EQ(match(sm_port, LOC_ANY), 0) << "no IRQ";
    EXPECT_EQ(match(LOC_ANY), 0);
    EXPECT_EQ(match(0x280), 0) << "nothing there";
}

// Attach: the chip line with its buffer size (0xFF units count 256, times the multiplier),
// the address, the media; a 91C94 never uses MII; a 91C100 with MII selected finds its PHY
// through the bit-banged lines.
TEST_F(sm_test, attach_lines_and_media) {
    chip.mem_info = 0x00ff;
    chip.mem_cfg = 2 << 9;
    chip.config = CR_MII_SELECT;
    attach();
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("sm0 at isa0 port 0x300-0x30f irq 10\n"
                          "sm0: SMC91C94/91C96, revision 0, buffer size: 128 KB\n"
                          "sm0: MAC address 52:54:00:12:34:56, default media UTP\n"));
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_10_T);
    EXPECT_EQ(nictest::isa_intr_on(10).fun, smc91cxx_intr);
    {
        spl_guard s(IPL_NET);
        EXPECT_EQ(smc91cxx_set_media(sc, IFM_ETHER | IFM_100_TX), EINVAL);
        EXPECT_EQ(smc91cxx_set_media(sc, IFM_ETHER | IFM_10_5), 0);
    }
    EXPECT_TRUE(chip.config & CR_AUI_SELECT);
    next_case();

    chip.revision = 0x3371;                // 91C100, revision 1
    chip.config = CR_MII_SELECT;
    phys.add(0, 0, 0, 0x7809).set_link(true);
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("sm0: SMC91C100, revision 1, "));
    EXPECT_THAT(hosted::console_text(), HasSubstr("default media MII\nukphy0 at sm0 phy 0"));
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    EXPECT_TRUE(sc->sc_flags & SMC_FLAGS_HAS_MII);
    up();
    sc->sc_mii.mii_media_active = IFM_ETHER | IFM_100_TX | IFM_FDX;
    smc91cxx_mii_statchg(&sc->sc_dev);
    EXPECT_TRUE(chip.tcr & TCR_SWFDUP);
    EXPECT_EQ(chip.bank(), 2);
    next_case();

    chip.revision = 0x1234;
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("sm0: invalid BSR 0x1234\nsm0: unknown chip id 3, revision 4, "));
}

// Transmit: 1514 bytes sent, 1515 dropped with its line; short frames padded to 60, odd
// ones to even; the byte count is the padded length + 6; status and control words 0.
TEST_F(sm_test, transmit_sizes_and_padding) {
    attach();
    up();
    struct {
        std::vector<int> lens;
        int wire;                          // bytes in the packet, padding included; 0: dropped
    } cases[] = {
        {{1514}, 1514}, {{1515}, 0}, {{59}, 60}, {{61}, 62}, {{14, 1, 30}, 60}, {{101, 3, 97}, 202}, {{1, 1, 1, 1000}, 1004},
    };
    uint32_t oerrors = 0, opackets = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.wire);
        const size_t before = chip.sent.size();
        hosted::console_clear();
        auto bytes = send_bytes(packet(c.lens, 9));
        if (c.wire == 0) {
            EXPECT_EQ(chip.sent.size(), before);
            EXPECT_EQ(hosted::console_text(), "sm0: large packet discarded\n");
            EXPECT_EQ(ifp->if_data.ifi_oerrors, ++oerrors);
            continue;
        }
        ASSERT_EQ(chip.sent.size(), before + 1);
        const auto& f = chip.sent.back();
        EXPECT_EQ(f.count, c.wire + 6);
        bytes.resize(static_cast<size_t>(c.wire), 0);
        EXPECT_EQ(f.bytes, bytes);
        EXPECT_EQ(f.status_word, 0);
        EXPECT_EQ(f.control_word, 0);
        EXPECT_EQ(ifp->if_data.ifi_opackets, ++opackets);
        EXPECT_EQ(ifp->if_timer, 5);
    }
    EXPECT_EQ(chip.live_packets(), 0) << "packets left allocated";
}

// The chip's packet memory keeps what an earlier frame left: the short frame goes into the
// packet the full one used (released by the chip when it was sent) with its zero padding.
TEST_F(sm_test, a_short_frame_after_a_full_one_is_zero_padded_on_the_wire) {
    attach();
    up();
    uint16_t count = 0;
    nettest::expect_short_frame_zero_padded([&](const std::vector<uint8_t>& f) { send(packet_of(f)); },
                                            [&] {
                                                std::vector<uint8_t> w;
                                                if (!chip.sent.empty()) {
                                                    w = chip.sent.back().bytes;
                                                    count = chip.sent.back().count;
                                                }
                                                return w;
                                            });
    EXPECT_EQ(count, 60 + 6);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
    EXPECT_EQ(chip.live_packets(), 0) << "packets left allocated";
}

// No memory for a frame: the output waits with the allocation interrupt unmasked; when the
// chip completes the allocation, the interrupt releases exactly that packet (not the one
// last addressed, which the chip released itself) and the frame goes out on a new one.
TEST_F(sm_test, allocation_failure_then_its_interrupt) {
    attach();
    up();
    send(packet({100}, 1));
    ASSERT_EQ(chip.sent.size(), 1u);
    chip.out_of_memory = true;
    send(packet({200}, 2));
    EXPECT_EQ(chip.sent.size(), 1u);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_TRUE(chip.mask & IM_ALLOC_INT);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    chip.status &= static_cast<uint8_t>(~IM_TX_EMPTY_INT);
    // A frame arrives meanwhile and takes the lowest packet; the allocation gets the next.
    chip.receive(frame(70, 4));
    chip.memory_freed();
    const int pending = chip.alloc_result;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 1u);
    ASSERT_EQ(chip.released.size(), 1u);
    EXPECT_EQ(chip.released[0], pending);
    ASSERT_EQ(chip.sent.size(), 2u);
    EXPECT_EQ(chip.sent[1].count, 200 + 6);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_FALSE(chip.mask & IM_ALLOC_INT);
    EXPECT_EQ(chip.live_packets(), 0);
}

// A failed transmission: counted, a late collision counted too, the transmitter enabled
// again and the failed packet released.
TEST_F(sm_test, transmit_error_interrupt) {
    attach();
    up();
    chip.fail_next = EPHSR_LATCOL;
    send(packet({80}));
    const int n = chip.tx_done.front();
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 1u);
    EXPECT_TRUE(chip.tcr & TCR_ENABLE);
    ASSERT_EQ(chip.released.size(), 1u);
    EXPECT_EQ(chip.released[0], n);
    EXPECT_EQ(chip.live_packets(), 0);
    // The collision counter on transmit FIFO empty.
    chip.counter = 0x23;
    send(packet({80}));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 1u + 3 + 2);
}

// Receive: frames up whole and aligned; the odd-length bit adds the control word's byte;
// errors, counts below a header and frames past 1518 are input errors, each frame released.
TEST_F(sm_test, receive_lengths_and_errors) {
    attach();
    up();
    struct {
        const char* name;
        int len;
        uint16_t status;
        int count;                         // -1: the frame's
        bool up;
    } cases[] = {
        {"60", 60, 0, -1, true},
        {"1514", 1514, 0, -1, true},
        {"odd 59", 59, RS_ODDFRAME, 58 + 6, true},
        {"odd 1517", 1517, RS_ODDFRAME, 1516 + 6, true},
        {"bad CRC", 64, RS_BADCRC, -1, false},
        {"too short", 64, RS_TOOSHORT, -1, false},
        {"count below a header", 64, 0, 6 + 13, false},
        {"count 0", 64, 0, 0, false},
        {"1519", 1519, RS_ODDFRAME, 1518 + 6, false},
        {"count 2047", 64, 0, 2047, false},
    };
    uint32_t ierrors = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = frame(c.len, static_cast<uint8_t>(c.len));
        chip.receive(f, c.status, c.count);
        EXPECT_EQ(intr(), 1);
        if (c.up) {
            ASSERT_EQ(ether().input.size(), 1u);
            expect_frame_up(ether().input[0], f);
        } else {
            EXPECT_TRUE(ether().input.empty());
            EXPECT_EQ(ifp->if_data.ifi_ierrors, ++ierrors);
        }
        EXPECT_TRUE(chip.rx_fifo.empty());
        EXPECT_EQ(chip.live_packets(), 0);
        free_input();
    }
}

// Promiscuous mode: frames from our own address are dropped; others go up.
TEST_F(sm_test, own_frames_when_promiscuous) {
    attach();
    if_flags_set(ifp, IFF_PROMISC);
    up();
    EXPECT_TRUE(chip.rcr & RCR_PROMISC);
    auto own = frame(80);
    memcpy(own.data() + 6, board_address, 6);
    chip.receive(own);
    chip.receive(frame(80, 1));
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    expect_frame_up(ether().input[0], frame(80, 1));
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 2u);
    // Not promiscuous: our own source goes up like any other.
    free_input();
    if_flags_clear(ifp, IFF_PROMISC);
    ASSERT_EQ(init(), 0);
    chip.receive(own);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 1u);
}

// A receive interrupt on an empty FIFO: its line, and the other events wait for the next
// interrupt; a FIFO that never empties and an MMU that stays busy end in bounded time.
TEST_F(sm_test, empty_fifo_and_bounded_waits) {
    attach();
    up();
    chip.fail_next = EPHSR_LATCOL;
    send(packet({80}));
    chip.rcv_stuck = true;
    hosted::console_clear();
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(hosted::console_text(), "sm0: receive interrupt on empty fifo\n");
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 0u) << "the transmit error served";
    EXPECT_EQ(chip.mask & (IM_TX_INT | IM_RCV_INT), IM_TX_INT | IM_RCV_INT) << "the mask not restored";
    chip.rcv_stuck = false;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    next_case();

    attach();
    up();
    chip.rx_never_empty = true;
    chip.receive(frame(60));
    EXPECT_EQ(intr(), 1);
    EXPECT_GT(ether().input.size(), 0u);
    EXPECT_LE(ether().input.size(), size_t(SMC_RX_FRAMES));
    chip.rx_never_empty = false;
    free_input();
    chip.rx_fifo.clear();
    chip.used.clear();
    chip.status = 0;

    chip.mmu_stuck = true;
    hosted::console_clear();
    ASSERT_EQ(init(), 0);
    EXPECT_THAT(hosted::console_text(), HasSubstr("sm0: timed out waiting for the MMU\n"));
    chip.mmu_stuck = false;
}

// The ioctl: up and running always resets; multicast changes need an enabled chip; other
// commands are refused.
TEST_F(sm_test, ioctl) {
    attach();
    up();
    const int resets = chip.mmu_resets;
    ifreq ifr{};
    EXPECT_EQ(smc91cxx_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_EQ(chip.mmu_resets, resets + 1);
    if_flags_clear(ifp, IFF_UP);
    EXPECT_EQ(smc91cxx_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(chip.rcr, 0);
    EXPECT_EQ(smc91cxx_ioctl(ifp, SIOCGIFMTU, &ifr), EINVAL);
    ifp->if_watchdog(ifp);
    EXPECT_THAT(hosted::console_text(), HasSubstr("sm0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
}

}  // namespace
}  // namespace smtest
