// The ti driver over the Tigon board model: attach, the EEPROM, chip set-up and the slot
// check, the command ring, firmware download through the window and the missing image,
// event 1 finishing init, receive with the firmware's indexes and lengths checked, the jumbo
// pool, the send path of both generations, media and ioctl.
#include "tests/host/dev/nic/ti_fixture.h"

#include "arch/i386/intr.h"
#include "inet/in_var.h"

namespace titest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nettest::chain_bytes;
using ti_attach = ti_fixture;

TEST_F(ti_attach, board_attaches_with_its_address_and_media) {
    attach();
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("ti0 (root): Alteon AceNIC 1000BASE-SX Ethernet (rev. 0x01)\nti0: interrupting at irq 11\n"
                          "ti0: Ethernet address: 52:54:00:12:34:56\n"));
    EXPECT_EQ(sc->sc_hwrev, 2);
    EXPECT_FALSE(sc->sc_copper);
    EXPECT_EQ(sc->sc_ifmedia.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    EXPECT_EQ(sc->sc_ethercom.ec_capabilities, ETHERCAP_VLAN_MTU | ETHERCAP_VLAN_HWTAGGING);
    EXPECT_EQ(ifp->if_capabilities, uint64_t(IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4));
    EXPECT_TRUE(chip.regs[TI_CPU_STATE] & TI_CPUSTATE_HALT) << "the processor stays halted until init";
    // The link counts as down until the firmware reports otherwise through an event.
    EXPECT_EQ(sc->sc_linkstat, TI_EV_CODE_LINK_DOWN);
    EXPECT_EQ(dma.mem_live, 2) << "the shared block and the jumbo pool";
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
}

// The station address read stops at the first byte not acknowledged, and attach fails
// leaving nothing behind.
TEST_F(ti_attach, eeprom_that_stops_acknowledging_fails_the_attach) {
    // From this EEPROM address on, the model stops acknowledging. The station address is read from
    // 0x8e, so the read during attach gets two bytes and fails on the third.
    chip.nack_from = 0x90;
    attach();
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("ti0: failed to send address, status: "));
    EXPECT_THAT(hosted::console_text(), HasSubstr("ti0: failed to read station address\n"));
    expect_attach_undone("ti0");
    // The register mapping is released exactly once on the failure path.
    EXPECT_EQ(nictest::bar().unmaps, 1);
    sc = nullptr;
}

TEST_F(ti_attach, eeprom_read_stops_at_the_missing_acknowledge) {
    attach();
    // Set only after attach, which needs the whole station address to succeed.
    chip.nack_from = 0x91;
    uint8_t buf[6] = {};
    // Bytes 0x8e, 0x8f and 0x90 are read and 0x91 is refused, so the call returns 1 with three
    // bytes stored and the rest of buf as it was.
    EXPECT_EQ(ti_eeprom_read(sc, buf, 0x8e, 6), 1);
    EXPECT_EQ(buf[0], board_address[0]);
    EXPECT_EQ(buf[2], board_address[2]);
    EXPECT_EQ(buf[3], 0) << "read past the part that stopped answering";
}

TEST_F(ti_attach, attach_failures_leave_nothing_behind) {
    struct {
        const char* name;
        ti_board b;
        // Which DMA allocation fails, counted from one: the shared block is the first and the
        // jumbo pool the second. Zero lets them all succeed.
        int fail_alloc;
        bool rom_failed;
        const char* line;
    } cases[] = {
        {"Tigon 1 not mapped linear", {.generation = 1, .linear = false}, 0, false,
         "ti0: memory space not mapped linear\n"},
        {"ROM self-test", {}, 0, true, "ti0: board self-diagnostics failed!\nti0: chip initialization failed\n"},
        {"shared block", {}, 1, false, "ti0: can't allocate ring buffer, error = 12\n"},
        {"jumbo pool", {}, 2, false, "ti0: can't allocate jumbo buffer, error = 12\nti0: jumbo buffer allocation failed\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both failure switches are written for every row, so that one set by the row before does
        // not carry over.
        dma.fail_alloc = c.fail_alloc;
        chip.rom_failed = c.rom_failed;
        attach(c.b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        expect_attach_undone("ti0");
        // Read before sc is cleared: a failed attach must not leave a hook that still refers to
        // this device.
        EXPECT_EQ(sc->sc_sdhook, nullptr);
        sc = nullptr;
        next_case();
    }
}

TEST_F(ti_attach, slot_64_check_on_both_generations) {
    // The board believes in a 64-bit slot while the slot is 32 bits wide. Generation 2 corrects
    // its setting and attaches; generation 1 gives up.
    struct {
        int generation;
        bool attached;
    } cases[] = {{2, true}, {1, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.generation);
        chip.reports_32bit = false;        // the BIOS set the board up for a 64-bit slot
        chip.slot_is_32bit = true;
        ti_board b;
        b.generation = c.generation;
        attach(b);
        if (c.attached) {
            EXPECT_THAT(hosted::console_text(), Not(HasSubstr("64 bit slot")));
            EXPECT_TRUE(chip.regs[TI_PCI_STATE] & TI_PCISTATE_32BIT_BUS) << "corrected to a 32-bit bus";
            EXPECT_NE(ifunit("ti0"), nullptr);
        } else {
            // The first message ends without a newline, so the second follows it directly in the
            // expected text.
            EXPECT_THAT(hosted::console_text(), HasSubstr("ti0: bios thinks we're in a 64 bit slot, but we aren't"
                                                          "ti0: chip initialization failed\n"));
            expect_attach_undone("ti0");
            sc = nullptr;
        }
        next_case();
    }
    // A real 64-bit slot: no aliasing, nothing changed.
    chip.reports_32bit = false;
    chip.slot_is_32bit = false;
    attach();
    EXPECT_FALSE(chip.regs[TI_PCI_STATE] & TI_PCISTATE_32BIT_BUS);
}

TEST_F(ti_attach, command_words_straddle_the_ring_wrap) {
    attach();
    // Starting at slot 62 of 64, the command takes slot 62 and its two arguments slots 63 and 0,
    // which leaves the producer at (62 + 3) % 64 = 1.
    sc->sc_cmd_saved_prodidx = 62;
    chip.writes.clear();
    uint32_t args[2] = {0x0102, 0x03040506};
    ti_command_ext(sc, TI_CMD(TI_CMD_EXT_ADD_MCAST, 0, 0), args, 2);
    EXPECT_EQ(chip.regs[TI_GCR_CMDRING + 4 * 62], TI_CMD(TI_CMD_EXT_ADD_MCAST, 0, 0));
    EXPECT_EQ(chip.regs[TI_GCR_CMDRING + 4 * 63], 0x0102u);
    EXPECT_EQ(chip.regs[TI_GCR_CMDRING + 0], 0x03040506u);
    int prod_writes = 0;
    // Counts the writes to the producer index. Since the firmware acts on that index, an early
    // write could let it read argument slots that are not filled yet.
    for (auto& w : chip.writes) prod_writes += w.first == TI_MB_CMDPROD_IDX;
    EXPECT_EQ(prod_writes, 1) << "the producer is written once, after every word";
    EXPECT_EQ(chip.regs[TI_MB_CMDPROD_IDX], 1u);
    // A plain command takes one slot, so the saved index moves from 1 to 2.
    ti_command(sc, TI_CMD(TI_CMD_HOST_STATE, 1, 0));
    EXPECT_EQ(sc->sc_cmd_saved_prodidx, 2);
}

// A synthetic image whose segments cross 2 KB windows: written in pieces with the window
// moved between them; the zeroed areas cleared; the program counter at the start.
TEST_F(ti_attach, firmware_segments_cross_windows_and_zeroed_areas_are_cleared) {
    attach();
    // 0x900 bytes of text run from 0x4000 to 0x48ff, so the last 0x100 need the window moved to
    // 0x4800.
    synthetic_firmware img(0x900);         // text from 0x4000 across 0x4800
    std::vector<uint8_t> data(10);
    for (int i = 0; i < 10; ++i) data[i] = static_cast<uint8_t>(0xa0 + i);
    img.image.data = {0x57fc, 10, data.data()};   // four bytes before 0x5800, six after
    // The area runs from 0x6ffe to 0x700d: it crosses a window at 0x7000 and neither starts nor
    // ends on a word boundary.
    img.image.bss = {0x6ffe, 0x10, nullptr};
    // The image table is indexed by the chip generation, which is 2 for the default board.
    ti_firmware[2] = &img.image;
    // Filled with a value other than zero, so that the zeros found later must have been written by
    // the download.
    std::fill(chip.mem.begin() + 0x6000, chip.mem.begin() + 0x7100, uint8_t{0xee});
    chip.window_bases.clear();
    EXPECT_EQ(ti_loadfw(sc), 0);
    EXPECT_TRUE(std::equal(img.text.begin(), img.text.end(), chip.mem.begin() + 0x4000));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip.mem.begin() + 0x57fc));
    for (uint32_t a = 0x6ffe; a < 0x6ffe + 0x10; ++a) EXPECT_EQ(chip.mem[a], 0) << std::hex << a;
    // Looks at 0x7010, the first word boundary after the area; 0x700e and 0x700f share the area's
    // last word and are not checked.
    EXPECT_EQ(chip.mem[0x6ffe + 0x10 + 2], 0xee) << "cleared past the area";
    // Tells whether the window was ever set to a given base. The text needs 0x4000 and 0x4800, the
    // data 0x5000 and 0x5800, the zeroed area 0x6800 and 0x7000.
    auto has = [&](uint32_t w) { return std::count(chip.window_bases.begin(), chip.window_bases.end(), w) > 0; };
    EXPECT_TRUE(has(0x4000) && has(0x4800) && has(0x5000) && has(0x5800) && has(0x6800) && has(0x7000));
    EXPECT_EQ(chip.regs[TI_CPU_PROGRAM_COUNTER], TI_FIRMWARE_START);
}

TEST_F(ti_attach, without_an_image_init_fails_cleanly_and_the_processor_stays_halted) {
    attach();
    // Makes sure the table has no image for this generation, since one present here would make the
    // rest of the test meaningless.
    ASSERT_FALSE(ti_firmware_present(ti_firmware[2]));
    ioctl_up();
    EXPECT_THAT(hosted::console_text(), HasSubstr("ti0: no firmware image for this chip; interface not running\n"));
    EXPECT_THAT(hosted::console_text(), Not(HasSubstr("initialization failure")));
    EXPECT_TRUE(chip.regs[TI_CPU_STATE] & TI_CPUSTATE_HALT);
    EXPECT_FALSE(chip.running);
    EXPECT_EQ(chip.regs[TI_MB_HOSTINTR], 1u) << "the chip stays masked";
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    // The handler claims the interrupt, but with no firmware there is no event to finish init, so
    // IFF_RUNNING stays clear.
    EXPECT_EQ(intr(), 1);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
}

// Init has two halves. Bringing the interface up loads the firmware and starts the processor; the
// rest waits for the firmware's first event, and only the interrupt handler that takes this event
// sets IFF_RUNNING.
TEST_F(ti_attach, event_1_finishes_init) {
    ti_firmware[2] = &fw.image;
    attach();
    ioctl_up();
    ASSERT_TRUE(chip.running);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING) << "running before the firmware said so";
    // Drops the commands of the first half, so the list below holds only what the event causes.
    chip.commands.clear();
    intr();
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(chip.regs[TI_GCR_IFMTU], 1518u);
    // The station address is split over two registers: its first two bytes go into TI_GCR_PAR0 and
    // the other four into TI_GCR_PAR1.
    EXPECT_EQ(chip.regs[TI_GCR_PAR0], 0x5254u);
    EXPECT_EQ(chip.regs[TI_GCR_PAR1], 0x00123456u);
    // The vectors are compared whole, so the order of the commands is checked as well as their
    // presence. The 2 in the promiscuous and all-multicast commands switches the mode off.
    std::vector<uint32_t> want = {TI_CMD(TI_CMD_UPDATE_GENCOM, 0, 0), TI_CMD(TI_CMD_SET_MAC_ADDR, 0, 0),
                                  TI_CMD(TI_CMD_SET_PROMISC_MODE, 2, 0), TI_CMD(TI_CMD_SET_ALLMULTI, 2, 0),
                                  TI_CMD(TI_CMD_HOST_STATE, 1, 0), TI_CMD(TI_CMD_LINK_NEGOTIATION, 0, 0)};
    EXPECT_EQ(chip.commands, want);
    // 64 buffers are posted to each ring, and the index names the last one filled, 63.
    EXPECT_EQ(chip.regs[TI_MB_STDRXPROD_IDX], 63u);
    EXPECT_EQ(chip.regs[TI_MB_MINIRXPROD_IDX], 63u);
    EXPECT_EQ(chip.regs[TI_GCR_EVENTCONS_IDX], 1u);
    EXPECT_EQ(chip.regs[TI_GCR_GLINK], TI_GLNK_AUTONEG);
}

// ---- The data path.

class ti_data : public ti_fixture {
protected:
    void SetUp() override {
        ti_fixture::SetUp();
        attach_running();
    }
    // Ring 0 is the standard ring, 1 the mini ring and 2 the jumbo ring. The interrupt handler
    // runs before this returns, so the frame is already in ether().input or dropped.
    void receive(const std::vector<uint8_t>& f, int ring = 0, const rx_options& o = {}) {
        ASSERT_TRUE(chip.receive(f, ring, o));
        intr();
    }
    // Counts the standard slots that hold a buffer. It must be 64 again after each interrupt,
    // because a slot is refilled, or its old buffer put back, as soon as it has been used.
    int posted_std() const {
        int n = 0;
        for (mbuf* m : sc->sc_rx_std_chain) n += m != nullptr;
        return n;
    }
};

TEST_F(ti_data, frames_come_up_aligned_with_fresh_buffers_and_the_return_ring_wraps) {
    for (int i = 0; i < 2100; ++i) {
        std::vector<uint8_t> f = frame(60 + i % 1400, uint8_t(i));
        // Every fifth frame goes through the mini ring, so both kinds of buffer share the one
        // return ring as it wraps.
        receive(f, i % 5 == 0 ? 1 : 0);
        ASSERT_EQ(ether().input.size(), 1u) << i;
        if (i % 5 != 0) {
            expect_frame_up(ether().input[0], f);
        } else {
            // A mini buffer holds 214 bytes, and the model delivers no more than that: at i = 200
            // the frame has 260 bytes and the first 214 are expected.
            EXPECT_EQ(chain_bytes(ether().input[0]), std::vector<uint8_t>(f.begin(), f.begin() + std::min<size_t>(f.size(), 214)));
        }
        free_input();
    }
    EXPECT_EQ(posted_std(), 64);
    // Every frame takes one entry of the return ring, whichever ring its buffer came from.
    EXPECT_EQ(sc->sc_rx_saved_considx, 2100 % TI_RETURN_RING_CNT);
}

TEST_F(ti_data, checksum_flags_only_for_a_whole_ip_header) {
    // Writes just what the driver looks at: the IPv4 type at bytes 12 and 13, version and header
    // length at 14 and the protocol at 23. The length tests keep the writes inside a short frame.
    auto ip_frame = [](int len, int proto) {
        std::vector<uint8_t> f(len, 0);
        f[12] = 0x08;
        f[13] = 0x00;
        if (len > 14) f[14] = 0x45;
        if (len > 23) f[23] = static_cast<uint8_t>(proto);
        return f;
    };
    // The IP sum is good only when the chip reports 0xffff. An Ethernet and an IP header take 14 +
    // 20 = 34 bytes, so a frame of 30 gets no flags even though its sum looks good.
    struct {
        const char* name;
        int len, proto;
        uint16_t ip_cksum;
        uint32_t flags;
    } cases[] = {
        {"TCP, good IP sum", 60, 6, 0xffff, M_CSUM_IPv4 | M_CSUM_TCPv4 | M_CSUM_DATA},
        {"UDP, bad IP sum", 60, 17, 0x1234, M_CSUM_IPv4 | M_CSUM_IPv4_BAD | M_CSUM_UDPv4 | M_CSUM_DATA},
        {"ICMP", 60, 1, 0xffff, M_CSUM_IPv4},
        {"header cut short", 30, 6, 0xffff, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        receive(ip_frame(c.len, c.proto), 0, {.ip_cksum = c.ip_cksum, .tcp_udp_cksum = 0xbeef});
        ASSERT_EQ(ether().input.size(), 1u);
        EXPECT_EQ(ether().input[0]->m_pkthdr.csum_flags, c.flags);
        // csum_data has a meaning only together with M_CSUM_DATA, so the ICMP and short frames are
        // not checked for it.
        if (c.flags & M_CSUM_DATA) {
            EXPECT_EQ(ether().input[0]->m_pkthdr.csum_data, 0xbeefu);
        }
        free_input();
    }
}

// What the firmware reports is checked before anything is touched: an index beyond the
// ring, a slot without a buffer, a length beyond the buffer, an error flag.
TEST_F(ti_data, out_of_range_indexes_and_lengths_are_input_errors) {
    // Each bad index is the first beyond its ring, and each bad length one more than its buffer
    // holds: 2047 against 2046, 215 against 214. Slot 300 lies inside the standard ring, but only
    // the first 64 slots have buffers.
    struct {
        const char* name;
        int ring;
        rx_options o;
    } cases[] = {
        {"standard index beyond the ring", 0, {.lie_idx = 512}},
        {"mini index beyond the ring", 1, {.lie_idx = 1024}},
        {"jumbo index beyond the ring", 2, {.lie_idx = 256}},
        {"a slot holding no buffer", 0, {.lie_idx = 300}},
        {"standard length beyond the buffer", 0, {.lie_len = 2047}},
        {"mini length beyond the buffer", 1, {.lie_len = 215}},
        {"error flag", 0, {.flags = TI_BDFLAG_ERROR}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The jumbo ring is filled only with a jumbo MTU. Setting it starts the board again, so
        // intr() has to take the firmware's event before frames can arrive.
        if (c.ring == 2) {
            ifreq ifr{};
            ifr.ifru_metric = ETHERMTU_JUMBO;
            ASSERT_EQ(ti_ioctl(ifp, SIOCSIFMTU, &ifr), 0);
            intr();
            ASSERT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
        }
        // Counted after a possible restart, so that only the bad frame can change it.
        int maps = dma.maps_live;
        receive(frame(100), c.ring, c.o);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
        EXPECT_EQ(posted_std(), 64) << "the ring lost or gained a buffer";
        EXPECT_EQ(dma.maps_live, maps) << "a receive map leaked";
        // A good frame right afterwards shows that the consumer index moved past the bad entry.
        std::vector<uint8_t> next = frame(80, 3);
        receive(next);
        ASSERT_EQ(ether().input.size(), 1u);
        next_case();
    }
}

TEST_F(ti_data, producer_and_consumer_words_beyond_their_rings_still_end) {
    ASSERT_TRUE(chip.receive(frame(100)));
    // The driver must reduce the word modulo the ring size before its loop. A consumer index that
    // wraps inside the ring would never equal 0x10001, and the loop would not end.
    sc->sc_rdata->ti_return_prodidx = 0x10000 + 1;   // the same slot, modulo the ring
    chip.event(TI_EV_STATS_UPDATED, 0);
    sc->sc_rdata->ti_ev_prodidx = 0x100 + chip.ev_prod;
    send(packet({60}));
    // The same for the send ring: 0x201 stands for slot 1, so one descriptor is reclaimed.
    chip.transmit(0x200 + 1);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(sc->sc_tx_saved_considx, 1);
    EXPECT_EQ(sc->sc_ev_saved_considx, chip.ev_prod % TI_EVENT_RING_CNT);
}

TEST_F(ti_data, a_full_jumbo_pool_drops_the_frame_and_reposts_the_buffer) {
    ifreq ifr{};
    ifr.ifru_metric = ETHERMTU_JUMBO;
    ASSERT_EQ(ti_ioctl(ifp, SIOCSIFMTU, &ifr), 0);
    intr();
    ASSERT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    // A jumbo frame comes up in a pool buffer; freeing it returns the buffer.
    std::vector<uint8_t> big = frame(9000, 1);
    receive(big, 2);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(chain_bytes(ether().input[0]), big);
    // A pool buffer starts at a multiple of TI_JLEN. The 2 bytes in front place the IP header, 14
    // bytes further on, on a 4-byte boundary.
    EXPECT_EQ((mtod<char>(ether().input[0]) - sc->sc_jumbo_buf) % TI_JLEN, 2) << "a pool buffer, 2 bytes in";
    int free_before = 0;
    // Freeing the mbuf must run the pool's own release and put one slot back on the free list; the
    // count before and after shows it.
    for (ti_jumbo_slot* e = sc->sc_jfree; e != nullptr; e = e->next) ++free_before;
    free_input();
    int free_after = 0;
    for (ti_jumbo_slot* e = sc->sc_jfree; e != nullptr; e = e->next) ++free_after;
    EXPECT_EQ(free_after, free_before + 1);

    // Every slot taken: the refill fails, the frame is dropped, the old buffer reposted.
    std::vector<char*> held;
    while (char* b = ti_jumbo_get(sc)) held.push_back(b);
    // The last call above failed as well; clearing the console makes sure the messages matched
    // below come from the received frame.
    hosted::console_clear();
    receive(frame(5000), 2);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("ti0: no free jumbo buffers\nti0: jumbo allocation failed -- packet dropped!\n"));
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    int posted = 0;
    for (mbuf* m : sc->sc_rx_jumbo_chain) posted += m != nullptr;
    // The refused refill must not shrink the ring: the old buffer goes back into its slot.
    EXPECT_EQ(posted, TI_JUMBO_FILL);
    for (char* b : held) {
        spl_guard s(IPL_VM);
        // Gives a slot back by hand. Any entry of the in-use list will do, because its slot number
        // is overwritten with the one worked out from the buffer's address: a buffer 3 * TI_JLEN
        // into the pool is slot 3.
        ti_jumbo_slot* e = sc->sc_jinuse;
        sc->sc_jinuse = e->next;
        e->slot = static_cast<int>((b - sc->sc_jumbo_buf) / TI_JLEN);
        e->next = sc->sc_jfree;
        sc->sc_jfree = e;
    }
}

TEST_F(ti_data, packets_go_out_with_end_and_checksum_flags_and_come_back) {
    std::vector<uint8_t> a = send_bytes(ip_packet(100, M_CSUM_IPv4 | M_CSUM_TCPv4));
    mbuf* m = packet({14, 50, 30});
    std::vector<uint8_t> b = chain_bytes(m);
    send(m);
    // One descriptor for the first packet and three for the second, one per piece.
    EXPECT_EQ(chip.regs[TI_MB_SENDPROD_IDX], 4u);
    EXPECT_EQ(ifp->if_timer, 5);
    ASSERT_EQ(chip.transmit(), 2);
    EXPECT_EQ(chip.sent[0].bytes, a);
    // Checksum requests and the end mark share the flag word. In a packet of several pieces only
    // the last descriptor carries TI_BDFLAG_END.
    EXPECT_EQ(chip.sent[0].flags, (std::vector<uint16_t>{TI_BDFLAG_IP_CKSUM | TI_BDFLAG_TCP_UDP_CKSUM | TI_BDFLAG_END}));
    EXPECT_EQ(chip.sent[1].bytes, b);
    EXPECT_EQ(chip.sent[1].flags, (std::vector<uint16_t>{0, 0, TI_BDFLAG_END}));
    intr();
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
    EXPECT_EQ(sc->sc_tx_cnt, 0);
    // The maps left loaded are those of the shared block and the jumbo pool, 64 standard buffers
    // and 64 mini buffers.
    EXPECT_EQ(dma.loads_live, 2 + 64 + 64) << "a send map stayed loaded";
}

TEST_F(ti_data, fewer_than_16_free_descriptors_hold_the_packet) {
    sc->sc_tx_cnt = TI_TX_RING_CNT - 15;   // 15 free: below the 16 a packet must leave
    send(packet({60}));
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(dma.loads_live, 2 + 64 + 64) << "the map was left loaded";
    EXPECT_EQ(chip.regs[TI_MB_SENDPROD_IDX], 0u);
    // No descriptor is really in use, so no completion will ever clear IFF_OACTIVE; the test
    // undoes both by hand before it starts output again.
    sc->sc_tx_cnt = 0;
    if_flags_clear(ifp, IFF_OACTIVE);
    start();
    EXPECT_EQ(chip.transmit(), 1);
}

TEST_F(ti_data, a_packet_the_map_cannot_take_is_copied_or_dropped_never_left_queued) {
    // 41 pieces of 20 bytes are too many for the map, but their 820 bytes fit one cluster, so the
    // copy goes out as a single descriptor. The 41 pieces of 100 further down make 4100 bytes and
    // do not fit.
    mbuf* m = packet(std::vector<int>(41, 20));
    std::vector<uint8_t> want = chain_bytes(m);
    send(m);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    EXPECT_EQ(chip.sent[0].flags.size(), 1u);
    send(packet(std::vector<int>(41, 100)));   // too large to copy into a cluster
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    std::vector<uint8_t> next = send_bytes(packet({60}));
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[1].bytes, next);
    // No interrupt has run since the two packets went out, so their maps still count on top of the
    // usual 2 + 64 + 64.
    EXPECT_EQ(dma.loads_live, 2 + 64 + 64 + 2) << "the two packets on the ring";
}

TEST_F(ti_data, tigon_1_sends_from_board_memory) {
    // SetUp() has already attached a generation 2 board. It is taken down, and the base class's
    // SetUp() is called in place of this class's own, which would attach the same kind again.
    next_case();
    TearDown();
    ti_fixture::SetUp();
    ti_board b;
    b.generation = 1;
    attach_running(b);
    EXPECT_EQ(chip.regs[TI_MB_MINIRXPROD_IDX], 0u) << "no mini ring";
    // 100 and then 100 more: the second batch crosses the window's 128 descriptors.
    for (int round = 0; round < 2; ++round) {
        // Packets are kept in order with their bytes, since a descriptor written through the wrong
        // window would show up as a wrong or misplaced packet.
        std::vector<std::vector<uint8_t>> want;
        for (int i = 0; i < 100; ++i) want.push_back(send_bytes(packet({60}, uint8_t(i + round))));
        // chip.sent keeps growing over both rounds, so the second is compared from this offset on.
        size_t before = chip.sent.size();
        EXPECT_EQ(chip.transmit(), 100);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(chip.sent[before + i].bytes, want[i]) << round << " " << i;
        intr();
    }
    EXPECT_EQ(ifp->if_data.ifi_opackets, 200u);
    EXPECT_EQ(sc->sc_tx_cnt, 0);
    std::vector<uint8_t> f = frame(100);
    receive(f);
    ASSERT_EQ(ether().input.size(), 1u);
    // On this generation the consumer index of the return ring is reported through this register.
    EXPECT_EQ(chip.regs[TI_GCR_RXRETURNCONS_IDX], 1u);
}

TEST_F(ti_data, link_events_and_media_status) {
    // The link registers are set before the event is raised. The event's code chooses the message,
    // while ti_mediastatus() takes speed and duplex from these registers.
    struct {
        uint32_t code;
        const char* line;
        uint32_t glink_stat, link_stat;
        uint32_t active;
    } cases[] = {
        {TI_EV_CODE_GIG_LINK_UP, "ti0: gigabit link up\n", TI_LNK_FULL_DUPLEX, 0, IFM_ETHER | IFM_1000_SX | IFM_FDX},
        {TI_EV_CODE_LINK_UP, "ti0: 10/100 link up\n", 0, TI_LNK_100MB | TI_LNK_HALF_DUPLEX,
         IFM_ETHER | IFM_100_FX | 0x00200000},
        {TI_EV_CODE_LINK_DOWN, "ti0: link down\n", 0, 0, IFM_ETHER},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        chip.regs[TI_GCR_GLINK_STAT] = c.glink_stat;
        chip.regs[TI_GCR_LINK_STAT] = c.link_stat;
        chip.event(TI_EV_LINK_STAT_CHANGED, c.code);
        intr();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        ifmediareq req{};
        ti_mediastatus(ifp, &req);
        EXPECT_EQ(uint32_t(req.ifm_active), c.active);
        // IFM_AVALID is reported in every case; IFM_ACTIVE is added only while there is a link.
        EXPECT_EQ(uint32_t(req.ifm_status), c.code == TI_EV_CODE_LINK_DOWN ? IFM_AVALID : IFM_AVALID | IFM_ACTIVE);
    }
    // An error event with code 2 and an event number the driver does not know are each logged and
    // passed over in one interrupt, in the order they came.
    chip.event(TI_EV_ERROR, 2);
    chip.event(42, 0);
    intr();
    EXPECT_THAT(hosted::console_text(), HasSubstr("ti0: unknown command\nti0: unknown event: 42\n"));
}

TEST_F(ti_data, forced_media_settings) {
    // A forced speed sets one of the two link registers and leaves the other zero, while automatic
    // selection sets both. The code tells the firmware which to negotiate: 0 for both, 1 for
    // gigabit, 2 for 10/100.
    struct {
        uint32_t media;
        uint32_t glink, link, code;
    } cases[] = {
        {IFM_ETHER | IFM_100_TX | IFM_FDX, 0, 0x400a8000, 2},
        {IFM_ETHER | IFM_10_T, 0, TI_LNK_FORCE | TI_LNK_10MB | TI_LNK_HALF_DUPLEX, 2},
        {IFM_ETHER | IFM_100_TX | IFM_FDX | IFM_LOOP, 0, TI_LNK_FORCE | TI_LNK_100MB | TI_LNK_HALF_DUPLEX, 2},
        {IFM_ETHER | IFM_1000_SX | IFM_FDX, TI_GLNK_FDX, 0, 1},
        {IFM_ETHER | IFM_1000_SX, TI_GLNK_HDX, 0, 1},
        {IFM_ETHER | IFM_AUTO, TI_GLNK_AUTONEG, TI_LNK_AUTONEG, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.media);
        chip.commands.clear();
        // Sets the selected media directly, so ti_mediachange() is tested without the ioctl path
        // in front of it.
        sc->sc_ifmedia.ifm_media = c.media;
        EXPECT_EQ(ti_mediachange(ifp), 0);
        EXPECT_EQ(chip.regs[TI_GCR_GLINK], c.glink);
        EXPECT_EQ(chip.regs[TI_GCR_LINK], c.link);
        EXPECT_EQ(chip.commands, (std::vector<uint32_t>{TI_CMD(TI_CMD_LINK_NEGOTIATION, c.code, 0)}));
    }
    sc->sc_ifmedia.ifm_media = IFM_TOKEN;
    EXPECT_EQ(ti_mediachange(ifp), EINVAL);
}

TEST_F(ti_data, multicast_range_takes_all_and_programs_no_address) {
    // A single group is sent as an add command followed by its address in two words, the first two
    // bytes and then the other four.
    nictest::add_group(&sc->sc_ethercom, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});
    chip.commands.clear();
    ti_mcast_program(sc);
    EXPECT_EQ(chip.commands, (std::vector<uint32_t>{TI_CMD(TI_CMD_SET_ALLMULTI, 2, 0),
                                                     TI_CMD(TI_CMD_EXT_ADD_MCAST, 0, 0), 0x0100, 0x5e000001}));
    // A range cannot be given to the board as one address. The group programmed before is deleted,
    // and then all multicast is switched on, 1 where the earlier command had 2.
    nictest::add_group(&sc->sc_ethercom, {0x01, 0, 0x5e, 0, 0, 0}, {0x01, 0, 0x5e, 0x7f, 0xff, 0xff});
    chip.commands.clear();
    ti_mcast_program(sc);
    EXPECT_EQ(chip.commands, (std::vector<uint32_t>{TI_CMD(TI_CMD_EXT_DEL_MCAST, 0, 0), 0x0100, 0x5e000001,
                                                     TI_CMD(TI_CMD_SET_ALLMULTI, 1, 0)}));
    // The driver's own list of programmed groups must be empty too, or a later pass would delete
    // addresses the board no longer has.
    EXPECT_EQ(sc->sc_mcast, nullptr);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
}

TEST_F(ti_data, get_address_goes_to_the_ethernet_layer_and_leaves_the_interface_down) {
    if_flags_clear(ifp, IFF_UP);
    {
        spl_guard s(IPL_NET);
        ti_stop(sc);
    }
    // Holds the number of register writes so far, of any kind; asking for the address must not add
    // one.
    int resets = static_cast<int>(chip.writes.size());
    ifreq ifr{};
    EXPECT_EQ(ti_ioctl(ifp, SIOCGIFADDR, &ifr), ether().ioctl_result);
    EXPECT_EQ(ether().ioctls, (std::vector<uint32_t>{SIOCGIFADDR}));
    EXPECT_FALSE(if_flags_of(ifp) & IFF_UP);
    EXPECT_EQ(static_cast<int>(chip.writes.size()), resets) << "the board was touched";
    // One byte above the largest MTU is refused.
    ifr.ifru_metric = ETHERMTU_JUMBO + 1;
    EXPECT_EQ(ti_ioctl(ifp, SIOCSIFMTU, &ifr), EINVAL);
}

TEST_F(ti_data, watchdog_resets_and_the_firmware_comes_back) {
    send(packet({60}));
    // The reset loads the firmware afresh, so IFF_RUNNING goes off and returns only when the
    // interrupt below takes the firmware's first event.
    ti_watchdog(ifp);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ti0: watchdog timeout -- resetting\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    intr();
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    send(packet({60}));
    // Just the new packet goes out; the one that timed out was dropped by the reset.
    EXPECT_EQ(chip.transmit(), 1);
}

}  // namespace
}  // namespace titest
