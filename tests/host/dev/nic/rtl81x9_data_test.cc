// The rtk core's data path over the RTL8129/8139 register model: the four transmit slots,
// short frames, underruns and aborts, frames copied out of the 64 KB ring (wrapping, still
// being written, impossible lengths), the interrupt and the watchdog.
#include "tests/host/dev/nic/rtk_fixture.h"
#include "tests/host/net/short_frame_check.h"

#include "arch/i386/intr.h"

namespace rtktest {
namespace {

using ::testing::HasSubstr;
using nettest::chain_bytes;

class rtk_data : public rtk_fixture {
protected:
    void SetUp() override {
        rtk_fixture::SetUp();
        attach_running();
    }
    // The chip sends what it was given and says so; the interrupt takes the completions.
    int complete(uint32_t status = RTK_TXSTAT_TX_OK) {
        int n = chip.transmit(status);
        intr();
        return n;
    }
    // The frame the chip writes, and what comes up: the frame and its 4-byte CRC.
    static std::vector<uint8_t> with_crc(std::vector<uint8_t> f) {
        f.insert(f.end(), 4, 0xcc);
        return f;
    }
    void expect_up(size_t i, const std::vector<uint8_t>& f) {
        ASSERT_LT(i, ether().input.size());
        mbuf* m = ether().input[i];
        expect_frame_up(m, with_crc(f));
        EXPECT_TRUE(m->m_flags & M_HASFCS) << "the CRC is marked for the Ethernet layer";
    }
    uint16_t read_position() const { return uint16_t(chip.capr + RTK_CURRXADDR_BIAS); }
};

TEST_F(rtk_data, four_packets_fill_the_slots_and_the_fifth_waits_for_a_completion) {
    std::vector<std::vector<uint8_t>> want;
    for (int i = 0; i < 5; ++i) {
        spl_guard s(IPL_NET);
        mbuf* m = packet({100 + i}, uint8_t(i));
        want.push_back(chain_bytes(m));
        IF_ENQUEUE(&ifp->if_snd, m);
    }
    start();
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(chip.started[i]) << i;
        EXPECT_EQ(chip.txstat[i], uint32_t(100 + i) | 8u << 16) << "length and the 256-byte threshold";
    }
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_EQ(ifp->if_timer, 5);

    EXPECT_EQ(chip.transmit(RTK_TXSTAT_TX_OK, 1), 1);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0) << "the freed slot took the fifth";
    EXPECT_TRUE(chip.started[0]);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    complete();
    ASSERT_EQ(chip.sent.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(chip.sent[i].bytes, want[i]) << i;
        EXPECT_EQ(chip.sent[i].slot, i % 4);
    }
    EXPECT_EQ(ifp->if_data.ifi_opackets, 5u);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_EQ(dma.loads_live, 1) << "a slot map stayed loaded";
    EXPECT_EQ(chip.imr, RTK_IMR_SLOTS_FREE) << "interrupts unmasked again after the routine, but for "
                                               "good completions while a slot is free";
}

// Decision: good completions interrupt only while every slot is in use; with a slot free
// they are taken back by the next start, or by the watchdog, which then finds nothing stuck.
TEST_F(rtk_data, decision_good_completions_interrupt_only_with_every_slot_in_use) {
    ASSERT_EQ(intr(), 1);                  // the routine sets the running mask
    EXPECT_EQ(chip.imr, RTK_IMR_SLOTS_FREE);
    EXPECT_EQ(chip.imr & RTK_ISR_TX_ERR, RTK_ISR_TX_ERR) << "failures always interrupt";
    for (int i = 0; i < 3; ++i) send(packet({100}, uint8_t(i)));
    EXPECT_EQ(chip.imr, RTK_IMR_SLOTS_FREE) << "a slot is free: no interrupt asked for";
    send(packet({100}, 3));
    EXPECT_EQ(chip.imr, RTK_IMR_RUNNING) << "the last slot taken: the next completion interrupts";
    ASSERT_EQ(chip.transmit(RTK_TXSTAT_TX_OK, 2), 2);
    for (int i = 4; i < 6; ++i) send(packet({100}, uint8_t(i)));
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u) << "a start with no slot free took back the finished ones";
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    ASSERT_EQ(chip.transmit(), 4);
    size_t console = hosted::console_text().size();
    {
        spl_guard s(IPL_NET);
        rtk_watchdog(ifp);
    }
    EXPECT_EQ(console_since(console), "") << "finished slots are no timeout";
    EXPECT_EQ(ifp->if_data.ifi_opackets, 6u);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 0u);
    EXPECT_EQ(ifp->if_timer, 0) << "nothing left to watch";
    EXPECT_EQ(sc->rtk_tx_free.count(), size_t(RTK_TX_LIST_CNT));
    ASSERT_EQ(chip.sent.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(chip.sent[i].slot, i % 4) << i;
}

// Decision: with every slot taken, good completions are unmasked only while the oldest slot
// is unfinished, and the completions flagged while they were masked are acknowledged first:
// a chip that has sent everything already is not asked for an interrupt it would raise at
// once, and one still sending interrupts for its next completion, not for an old one.
TEST_F(rtk_data, decision_a_full_set_of_slots_unmasks_completions_only_for_an_unfinished_one) {
    struct {
        const char* name;
        bool send_at_once;
        uint16_t imr;                      // the mask after the start
        bool oactive;
    } cases[] = {
        {"the chip sent each slot as it was started", true, RTK_IMR_SLOTS_FREE, false},
        {"the chip has sent none yet", false, RTK_IMR_RUNNING, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(intr(), 1);
        chip.isr |= RTK_ISR_TX_OK;         // completions from before, flagged but masked
        chip.send_at_once = c.send_at_once;
        {
            spl_guard s(IPL_NET);
            for (int i = 0; i < 4; ++i) IF_ENQUEUE(&ifp->if_snd, packet({100}, uint8_t(i)));
        }
        start();
        EXPECT_EQ(chip.imr, c.imr);
        EXPECT_EQ(bool(if_flags_of(ifp) & IFF_OACTIVE), c.oactive);
        EXPECT_FALSE(chip.line()) << "no interrupt for completions already taken or from before";
        if (!c.send_at_once) {
            ASSERT_EQ(chip.transmit(RTK_TXSTAT_TX_OK, 1), 1);
            EXPECT_TRUE(chip.line()) << "the next completion interrupts";
            EXPECT_EQ(intr(), 1);
            EXPECT_EQ(chip.imr, RTK_IMR_SLOTS_FREE);
        } else {
            EXPECT_GE(ifp->if_data.ifi_opackets, 1u) << "the oldest slot was taken back";
        }
        chip.send_at_once = false;
        ASSERT_EQ(chip.transmit(), int(4 - chip.sent.size()));
        start();                           // takes back the rest on the next full set or watchdog
        ASSERT_EQ(chip.sent.size(), 4u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(chip.sent[i].slot, i) << i;
        next_case();
    }
}

// Decision: a frame shorter than 60 bytes goes out of a copy zeroed after the packet, so
// the chip reads nothing beyond the buffer it was given.
TEST_F(rtk_data, decision_a_42_byte_packet_goes_out_as_60_with_zeros) {
    mbuf* m = packet({42});
    memset(m->m_data + 42, 0xee, 18);      // what lies after the packet in its mbuf
    const char* original = m->m_data;
    auto want = send_bytes(m);
    ASSERT_TRUE(chip.started[0]);
    EXPECT_EQ(chip.txstat[0] & RTK_TXSTAT_LENMASK, 60u);
    EXPECT_NE(chip.txaddr[0], uint32_t(reinterpret_cast<uintptr_t>(original))) << "sent from a copy";
    bus_dmamap_t map = sc->rtk_tx_descs[0].txd_dmamap;
    EXPECT_GE(map->dm_segs[0].ds_len, 60u) << "the chip reads only what is loaded";
    ASSERT_EQ(complete(), 1);
    want.resize(60, 0);
    EXPECT_EQ(chip.sent[0].bytes, want);
}

// A short frame after full ones through each of the four slots: zeros after its end.
TEST_F(rtk_data, a_short_frame_after_full_ones_is_zero_padded_on_the_wire) {
    nettest::expect_short_frame_zero_padded([&](const std::vector<uint8_t>& f) { send(packet_of(f)); },
                                            [&] {
                                                std::vector<uint8_t> w;
                                                if (complete() == 1) w = chip.sent.back().bytes;
                                                return w;
                                            },
                                            4);
}

TEST_F(rtk_data, only_an_aligned_single_buffer_goes_out_without_a_copy) {
    struct {
        const char* name;
        std::vector<int> lens;
        int offset;                        // of the data in its mbuf
        bool copied;
    } cases[] = {
        {"aligned, one buffer", {100}, 0, false},
        {"unaligned", {100}, 2, true},
        {"three pieces", {14, 40, 46}, 0, true},
        {"longer than a header mbuf", {300, 400}, 0, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        mbuf* m = packet(c.lens);
        if (c.offset != 0) {
            memmove(m->m_data + c.offset, m->m_data, static_cast<size_t>(m->m_len));
            m->m_data += c.offset;
        }
        const char* data = m->m_data;
        auto want = send_bytes(m);
        int slot = chip.next_tx;
        EXPECT_EQ(chip.txaddr[slot] != uint32_t(reinterpret_cast<uintptr_t>(data)), c.copied);
        ASSERT_EQ(complete(), 1);
        EXPECT_EQ(chip.sent.back().bytes, want);
    }
    EXPECT_EQ(nettest::live_count(), 0u);
}

// Underruns raise the early-transmit threshold by 64 bytes up to 1536 bytes; later packets
// start with the new one; init sets it back.
TEST_F(rtk_data, underruns_raise_the_threshold_until_48) {
    size_t start = hosted::console_text().size();
    for (int i = 0; i < 21; ++i) {
        send(packet({100}));
        ASSERT_EQ(complete(RTK_TXSTAT_TX_UNDERRUN), 1);
    }
    std::string out = console_since(start);
    EXPECT_THAT(out, HasSubstr("rtk0: transmit underrun; new threshold: 320 bytes\n"
                               "rtk0: transmit underrun; new threshold: 384 bytes\n"));
    EXPECT_THAT(out, HasSubstr("rtk0: transmit underrun; new threshold: 1536 bytes\n"
                               "rtk0: transmit underrun;\n"));
    EXPECT_EQ(sc->sc_txthresh, RTK_TXTH_MAX);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 21u);
    send(packet({100}));
    EXPECT_EQ((chip.txstat[chip.next_tx] >> 16) & 0x3f, 48u);
    complete();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(sc->sc_txthresh, RTK_TXTH_DEFAULT);
}

TEST_F(rtk_data, aborts_restore_the_transmit_configuration_and_collisions_are_counted) {
    struct {
        const char* name;
        uint32_t status;
        uint64_t opackets, oerrors, collisions;
        bool txcfg;
    } cases[] = {
        {"sent after 3 collisions", RTK_TXSTAT_TX_OK | 3u << 24, 1, 0, 3, false},
        {"aborted after 15", RTK_TXSTAT_TXABRT | 15u << 24, 0, 1, 15, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip.txcfg_writes.clear();
        send(packet({100}));
        ASSERT_EQ(complete(c.status), 1);
        EXPECT_EQ(ifp->if_data.ifi_opackets, c.opackets);
        EXPECT_EQ(ifp->if_data.ifi_oerrors, c.oerrors);
        EXPECT_EQ(ifp->if_data.ifi_collisions, c.collisions);
        EXPECT_EQ(chip.txcfg_writes, c.txcfg ? std::vector<uint32_t>{RTK_TXCFG_CONFIG} : std::vector<uint32_t>{});
        EXPECT_EQ(dma.loads_live, 1);
        next_case();
    }
}

// The chip takes its slots strictly in turn and keeps its place across a stop: a
// re-initialisation resets it, so that both start again at the first slot.
TEST_F(rtk_data, after_a_reinit_the_chip_takes_the_slot_the_driver_fills) {
    send(packet({100}));
    ASSERT_EQ(complete(), 1);
    ASSERT_EQ(init(), 0);
    send(packet({100}, 9));
    EXPECT_EQ(complete(), 1) << "the packet waits in a slot the chip is not looking at";
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
}

TEST_F(rtk_data, watchdog_reports_and_starts_over) {
    send(packet({100}));
    {
        spl_guard s(IPL_NET);
        rtk_watchdog(ifp);
    }
    EXPECT_THAT(hosted::console_text(), HasSubstr("rtk0: watchdog timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(dma.loads_live, 1) << "the stuck packet was freed";
    EXPECT_EQ(sc->rtk_tx_free.count(), size_t(RTK_TX_LIST_CNT));
}

// ---- Receive.

// A frame's next header starts at the next 4-byte boundary after header and frame.
TEST_F(rtk_data, frame_of_61_at_0_leaves_the_next_header_at_68) {
    auto f = frame(57, 3);                 // 61 with its CRC
    ASSERT_TRUE(chip.receive(f));
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    expect_up(0, f);
    EXPECT_EQ(read_position(), 68);
    EXPECT_EQ(chip.capr, 68 - 16);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 1u);
    // The next one follows from there.
    auto g = frame(60, 7);
    ASSERT_TRUE(chip.receive(g));
    intr();
    expect_up(1, g);
    EXPECT_EQ(read_position(), 68 + 4 + 64);
}

TEST_F(rtk_data, frame_wrapping_the_ring_end_is_copied_in_two_pieces) {
    chip.park(65536 - 100);
    auto f = frame(196, 1);                // 200 with its CRC
    ASSERT_TRUE(chip.receive(f));
    dma.syncs.clear();
    intr();
    ASSERT_EQ(ether().input.size(), 1u);
    expect_up(0, f);
    EXPECT_EQ(read_position(), 104);
    std::vector<std::pair<uint32_t, uint32_t>> copies;
    for (auto& s : dma.syncs)
        if (s.map == sc->recv_dmamap && s.ops == BUS_DMASYNC_POSTREAD && s.len > 4) copies.emplace_back(s.offset, s.len);
    EXPECT_EQ(copies, (std::vector<std::pair<uint32_t, uint32_t>>{{65440, 96}, {0, 104}}));
}

TEST_F(rtk_data, header_still_being_written_stops_without_moving_the_read_address) {
    int writes = chip.capr_writes;
    chip.scribble(0, uint32_t(RTK_RXSTAT_UNFINISHED) << 16, 100);
    intr();
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(chip.capr_writes, writes);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 0u);
}

// Decision: a length below 18 is as impossible as one above 1518: the chip is started over
// (its ring with it) and nothing goes up.
TEST_F(rtk_data, decision_lengths_outside_the_frame_sizes_reinitialise) {
    struct {
        const char* name;
        uint32_t header;
        bool up;
    } cases[] = {
        {"17", RTK_RXSTAT_RXOK | 17u << 16, false},
        {"18", RTK_RXSTAT_RXOK | 18u << 16, true},
        {"1518", RTK_RXSTAT_RXOK | 1518u << 16, true},
        {"1519", RTK_RXSTAT_RXOK | 1519u << 16, false},
        {"not received OK", 64u << 16, false},
        {"0", RTK_RXSTAT_RXOK, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int resets = chip.resets;
        uint32_t len = c.header >> 16;
        chip.scribble(0, c.header, static_cast<uint16_t>(4 + ((len + 3) & ~3u)));
        intr();
        EXPECT_EQ(ether().input.size(), c.up ? 1u : 0u);
        EXPECT_EQ(ifp->if_data.ifi_ierrors, c.up ? 0u : 1u);
        EXPECT_EQ(chip.resets, resets + (c.up ? 0 : 1));
        EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
        if (!c.up) {
            EXPECT_TRUE(chip.ring_empty()) << "the ring starts over";
        }
        next_case();
    }
}

// A burst of frames longer than 1518 bytes, written by the chip wherever the ring stood,
// starts the chip over; the frames after it must still find room. The reset leaves the
// chip's read address where the last good frame ended, so the re-initialisation has to put
// it back at the ring's start or the chip sees the ring full for good.
TEST_F(rtk_data, an_oversize_burst_reinitialises_and_the_next_frames_arrive) {
    for (uint16_t at : {uint16_t(0x2000), uint16_t(0xfff0 - 1600), uint16_t(4)}) {
        SCOPED_TRACE(at);
        chip.park(at);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(chip.receive(frame(1600, uint8_t(i)))) << i;
        int resets = chip.resets;
        intr();
        EXPECT_EQ(chip.resets, resets + 1);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
        EXPECT_TRUE(chip.ring_empty()) << "the ring is empty for the chip after the re-initialisation";
        // Frames keep arriving, more of them than one ring holds, and all come up.
        for (int i = 0; i < 60; ++i) {
            ASSERT_TRUE(chip.receive(frame(1400, uint8_t(i)))) << i;
            intr();
        }
        ASSERT_EQ(ether().input.size(), 60u);
        expect_up(59, frame(1400, 59));
        EXPECT_EQ(chip.overflows, 0);
        next_case();
    }
}

// Decision: a frame is copied out only once its whole space - header, frame and padding -
// lies before the chip's write address, summed without wrapping: 100 frames whose padding
// adds up past an unfinished last one, and 43 full frames that bring a 16-bit sum near 64 KB.
TEST_F(rtk_data, decision_a_frame_not_yet_wholly_written_stays_in_the_ring) {
    struct {
        const char* name;
        int frames, data;                  // complete frames and their bytes without CRC
        int unfinished_by;                 // the last of them is short of its end by this
        bool hostile_next;                 // a valid header beyond them all, its frame unwritten
    } cases[] = {
        {"padding of 100 odd frames", 100, 57, 8, false},
        {"near 64 KB", 43, 1512, 0, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.frames; ++i) ASSERT_TRUE(chip.receive(frame(c.data, uint8_t(i)))) << i;
        uint16_t end = chip.cbr;
        uint32_t space = 4 + ((uint32_t(c.data) + 4 + 3) & ~3u);
        int complete_frames = c.frames;
        if (c.unfinished_by != 0) {
            chip.cbr = static_cast<uint16_t>(end - c.unfinished_by);
            --complete_frames;
        }
        if (c.hostile_next) chip.scribble(end, RTK_RXSTAT_RXOK | 1516u << 16, static_cast<uint16_t>(end + 100));
        intr();
        EXPECT_EQ(int(ether().input.size()), complete_frames);
        EXPECT_EQ(read_position(), uint16_t(complete_frames * space));
        for (int i = 0; i < complete_frames; i += 7) expect_up(size_t(i), frame(c.data, uint8_t(i)));
        free_input();
        if (c.unfinished_by != 0) {
            // Written to its end: it comes up.
            chip.cbr = end;
            chip.isr |= RTK_ISR_RX_OK;
            intr();
            ASSERT_EQ(ether().input.size(), 1u);
            expect_up(0, frame(c.data, uint8_t(c.frames - 1)));
        }
        EXPECT_EQ(ifp->if_data.ifi_ierrors, 0u);
        next_case();
    }
}

// Decision: a receive pass tells the chip its new read address once, after the last frame
// it takes: register accesses are what the send and receive paths spend their time in on an
// emulated chip. The mask is cleared for the routine and set once at its end, so that a
// cause still pending then raises the line again for an edge-triggered controller.
TEST_F(rtk_data, decision_a_receive_pass_writes_the_read_address_once_and_the_mask_twice) {
    struct {
        const char* name;
        int frames;
        int unfinished_by;                 // the last frame is short of its end by this
    } cases[] = {
        {"one frame", 1, 0},
        {"a burst of frames", 9, 0},
        {"a burst ending in one still being written", 9, 20},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(intr(), 1);              // the running mask set
        uint32_t space = 4 + ((200 + 4 + 3) & ~3u);
        for (int i = 0; i < c.frames; ++i) ASSERT_TRUE(chip.receive(frame(200, uint8_t(i))));
        int complete_frames = c.frames;
        if (c.unfinished_by != 0) {
            chip.cbr = static_cast<uint16_t>(chip.cbr - c.unfinished_by);
            --complete_frames;
        }
        int capr = chip.capr_writes, imr = chip.imr_writes;
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(chip.capr_writes - capr, 1);
        EXPECT_EQ(read_position(), uint16_t(complete_frames * space));
        EXPECT_EQ(chip.imr_writes - imr, 2);
        EXPECT_EQ(chip.imr, RTK_IMR_SLOTS_FREE);
        ASSERT_EQ(int(ether().input.size()), complete_frames);
        for (int i = 0; i < complete_frames; ++i) expect_up(size_t(i), frame(200, uint8_t(i)));
        next_case();
    }
}

TEST_F(rtk_data, frame_without_a_buffer_is_dropped_and_the_ring_moves_on) {
    struct {
        const char* name;
        int data;
        int fail;                          // the failing no-wait allocation
        const char* message;
    } cases[] = {
        {"no header mbuf", 100, 1, "rtk0: unable to allocate Rx mbuf\n"},
        {"no cluster", 400, 2, "rtk0: unable to allocate Rx cluster\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(chip.receive(frame(c.data)));
        ASSERT_TRUE(chip.receive(frame(60, 9)));
        nettest::fail_nowait(c.fail);
        intr();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        ASSERT_EQ(ether().input.size(), 1u);
        expect_up(0, frame(60, 9));
        EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
        EXPECT_TRUE(chip.ring_empty());
        next_case();
    }
}

// ---- The interrupt.

// Decision: the interrupt loop is bounded; a chip whose status never clears is served a
// fixed number of passes.
TEST_F(rtk_data, decision_status_that_never_clears_is_served_a_bounded_number_of_times) {
    chip.isr_stuck = RTK_ISR_TIMEOUT_EXPIRED;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(chip.imr, RTK_IMR_SLOTS_FREE);
}

TEST_F(rtk_data, system_error_resets_and_reinitialises) {
    send(packet({100}));
    int resets = chip.resets;
    chip.isr |= RTK_ISR_SYSTEM_ERR;
    intr();
    EXPECT_GT(chip.resets, resets);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(chip.command, RTK_CMD_TX_ENB | RTK_CMD_RX_ENB);
    EXPECT_EQ(chip.rxaddr, sc->recv_dmamap->dm_segs[0].ds_addr);
    EXPECT_EQ(dma.loads_live, 1);
}

TEST_F(rtk_data, stopped_chip_keeps_its_interrupts_masked) {
    stop(1);
    chip.isr |= RTK_ISR_RX_OK;
    intr();
    EXPECT_EQ(chip.imr, 0);
}

}  // namespace
}  // namespace rtktest
