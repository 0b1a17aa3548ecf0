// The LANCE driver's ISA boards over the LANCE model: the NE2100 and BICC Isolan probes and
// attach (the DMA channel in cascade, the edge-triggered interrupt, the DRQ flag), the
// Am7990 formats in host memory below 16 MB, the DEPCA's probe, PROM scan, memory test and
// board memory, and the bounded edge-triggered interrupt service.
#include "tests/host/dev/nic/lance_isa_fixture.h"

#include "arch/i386/intr.h"
#include "bus/isa/isadmavar.h"
#include "dev/nic/if_depcareg.h"

namespace lancetest {
namespace {

using ::testing::HasSubstr;
using nictest::board_address;
using nictest::ether;
using le_isa_boards = le_isa_fixture;
using le_isa_am7990 = le_isa_fixture;
using depca_boards = le_isa_fixture;

// Assembles the value byte by byte, low byte first, so the result does not depend on host byte
// order or on the alignment of p: bytes 00 fa give 0xfa00. The shift promotes to int, hence the
// cast back to 16 bits.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }


// The search resumes one character past the start of the last match, not past its end, so
// overlapping matches count too. Callers pass a full line with its newline, which cannot overlap
// itself.
int count_of(const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// ---- NE2100 and BICC Isolan.

TEST_F(le_isa_boards, nele_and_bicc_probe_attach_and_cascade_their_drq) {
    struct {
        const le_isa_params* p;
        const char* lines;
        // The length of the port range in the expected text: 0x320-0x337 is 24 ports, 0x320-0x32f
        // is 16. The checks below use it to find the first port past the range, 0x338 or 0x330.
        uint32_t ports;
    } cases[] = {
        {&ne2100_params,
         "nele0 at isa0 port 0x320-0x337 irq 9 drq 7\nle0 at nele0: NE2100 Ethernet\n"
         "le0: address 52:54:00:12:34:56\nle0: 8 receive buffers, 2 transmit buffers\n", 24},
        {&bicc_params,
         "bicc0 at isa0 port 0x320-0x32f irq 9 drq 7\nle0 at bicc0: BICC Isolan Ethernet\n"
         "le0: address 52:54:00:12:34:56\nle0: 8 receive buffers, 2 transmit buffers\n", 16},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.p->name);
        nele_board(*c.p);
        ASSERT_NE(probe_and_attach(), nullptr);
        // The whole console is compared, so an extra or missing message fails the row as surely as
        // a wrong one.
        EXPECT_EQ(hosted::console_text(), c.lines);
        // The probe stops the chip, reads the stop bit back and clears CSR3.
        ASSERT_GE(chip.csr_writes.size(), 2u);
        EXPECT_EQ(chip.csr_writes[0], std::make_pair(uint16_t(LE_CSR0), uint16_t(LE_C0_STOP)));
        EXPECT_EQ(chip.csr_writes[1], std::make_pair(uint16_t(LE_CSR3), uint16_t(0)));
        EXPECT_TRUE(cascaded(7));
        // Bit n of the map stands for DRQ n, and 0x80 is 1 << 7, the channel configured here.
        EXPECT_TRUE(isa0.sc_ic->ic_dmastate.ids_drqmap & 0x80);
        // This has to be an ASSERT, because the next lines dereference the handler.
        ASSERT_NE(line_handlers[9], nullptr);
        EXPECT_EQ(line_handlers[9]->ih_fun, le_isa_intredge);
        EXPECT_EQ(line_handlers[9]->ih_arg, sc);
        EXPECT_EQ(line_types[9], IST_EDGE);
        EXPECT_FALSE(ports_free(0x320, c.ports)) << "the le keeps its ports";
        EXPECT_TRUE(ports_free(0x320 + c.ports, 1)) << "and only its ports";
        EXPECT_EQ(sc->sc_addr, isa_dma_arena::bus_base) << "memory below 16 MB";
        EXPECT_EQ(sc->sc_memsize, LE_ISA_MEMSIZE);
        EXPECT_EQ(arena.loads_live, 1);
        next_case();
    }
}

// The BICC's address PROM answers at every second port.
TEST_F(le_isa_boards, bicc_reads_its_address_at_a_stride_of_two) {
    nele_board(bicc_params);
    // Differs from the 52:54:00:12:34:56 expected elsewhere, so a match shows that the bytes came
    // from the PROM contents set here.
    const uint8_t other[6] = {0x00, 0x00, 0xc0, 0x77, 0x88, 0x99};
    memcpy(chip.prom, other, 6);
    ASSERT_NE(probe_and_attach(), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("le0: address 00:00:c0:77:88:99\n"));
}

// Each row spoils one thing in a configuration that otherwise works (port 0x320, irq 9, drq 7,
// chip present, ports free), so a refusal can be put down to that one thing.
TEST_F(le_isa_boards, rows_the_probe_cannot_use_are_not_matched) {
    struct {
        const char* name;
        int port, irq, drq;
        bool no_chip, taken;
    } cases[] = {
        {"wildcard port", LOC_ANY, 9, 7, false, false},
        {"wildcard irq", 0x320, LOC_ANY, 7, false, false},
        {"wildcard drq without the flag", 0x320, 9, LOC_ANY, false, false},
        {"no LANCE at the port", 0x320, 9, 7, true, false},
        {"ports in use", 0x320, 9, 7, false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        nele_board(ne2100_params);
        // The locators are positional: port in slot 0, memory address and size in slots 2 and 3,
        // irq in slot 4, drq in slot 5. These boards have no shared memory, so slots 2 and 3 hold
        // the wildcard and 0.
        locs = {c.port, 0, LOC_ANY, 0, c.irq, c.drq, LOC_ANY};
        // cf_loc is a bare pointer to the elements, so it is taken after the assignment above has
        // put the row's values in place.
        config_table[0].cf_loc = locs.data();
        chip.all_ones = c.no_chip;
        bus_space_handle h = 0;
        if (c.taken) {
            // Takes 0x300-0x33f, which covers the whole 0x320-0x337 range the board would need.
            ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x300, 0x40, 0, &h), 0);
        }
        EXPECT_EQ(probe_and_attach(), nullptr);
        EXPECT_EQ(board_dev, nullptr);
        EXPECT_EQ(hosted::console_text(), "");
        // The test's own mapping must go first, or the check that the ports are free would fail on
        // it and not on something the probe kept.
        if (c.taken) i386_memio_unmap(I386_BUS_SPACE_IO, h, 0x40);
        EXPECT_TRUE(ports_free(0x320, 24)) << "the probe gave its ports back";
        next_case();
    }
    // A Plug-and-Play board is not this driver's.
    nele_board(ne2100_params);
    // The arguments are built by hand with the same port, irq and drq as the rows that attach.
    // What sets them apart is ia_pnpname, so the zero returned at the end is an answer to the
    // Plug-and-Play name.
    isa_io io{0x320, 0};
    isa_irq irq{9};
    isa_drq drq{7};
    isa_attach_args ia{};
    ia.ia_iot = I386_BUS_SPACE_IO;
    ia.ia_pnpname = "PNP80D6";
    ia.ia_io = &io;
    ia.ia_nio = 1;
    ia.ia_irq = &irq;
    ia.ia_nirq = 1;
    ia.ia_drq = &drq;
    ia.ia_ndrq = 1;
    EXPECT_EQ(le_isa_probe(&ia, &ne2100_params, 0), 0);
}

// Flag 0x1 lets the DMA channel be left open: the board is used without one.
TEST_F(le_isa_boards, flag_0x1_with_a_wildcard_drq_attaches_without_a_channel) {
    nele_board(ne2100_params, LOC_ANY, LE_ISA_FLAG_NODRQ);
    // Saved before the attach so that the later comparison shows no bit was added or removed,
    // whatever the map held to begin with.
    uint8_t drqmap = isa0.sc_ic->ic_dmastate.ids_drqmap;
    ASSERT_NE(probe_and_attach(), nullptr);
    // The newline straight after "irq 9" is part of the check: no drq may be printed when the
    // channel is left open.
    EXPECT_THAT(hosted::console_text(), HasSubstr("nele0 at isa0 port 0x320-0x337 irq 9\nle0 at nele0: NE2100 Ethernet\n"));
    EXPECT_EQ(isa0.sc_ic->ic_dmastate.ids_drqmap, drqmap);
    for (int drq = 0; drq < 8; ++drq) EXPECT_FALSE(cascaded(drq)) << drq;
    EXPECT_NE(ifunit("le0"), nullptr);
}

// The match succeeds and the failure comes during attach, so a device is still returned. The
// failure shows in the console text and in what is gone afterwards: the interface, the interrupt
// handler, the DMA memory and map, and the ports.
TEST_F(le_isa_boards, a_drq_that_cannot_cascade_undoes_the_attach) {
    nele_board(ne2100_params);
    ASSERT_EQ(_isa_dmacascade(&isa0.sc_ic->ic_dmastate, 7), 0);   // someone else's
    hosted::console_clear();
    ASSERT_NE(probe_and_attach(), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("le0 at nele0: NE2100 Ethernet\nisa0: DRQ 7 is not free\n"
                                                  "le0: unable to cascade DRQ, error = 35\n"));
    EXPECT_EQ(ifunit("le0"), nullptr);
    EXPECT_EQ(line_handlers[9], nullptr);
    EXPECT_EQ(arena.mem_live, 0);
    EXPECT_EQ(arena.maps_live, 0);
    EXPECT_TRUE(ports_free(0x320, 24));
}

// ---- The Am7990 formats.

TEST_F(le_isa_am7990, the_init_block_and_rings_hold_24_bit_addresses) {
    nele_board(ne2100_params);
    attach_running();
    const lance_init_rec& ib = chip.init();
    EXPECT_EQ(ib.mode, 0);
    EXPECT_EQ(memcmp(ib.padr, board_address, 6), 0);
    // The layout is packed: the receive ring starts at offset 32, its 8 descriptors of 8 bytes end
    // at 96 where the transmit ring starts, and 2 more descriptors end at 112 where the buffers
    // start.
    EXPECT_EQ(ib.rdra, isa_dma_arena::bus_base + 32);
    EXPECT_EQ(ib.tdra, isa_dma_arena::bus_base + 32 + 8 * 8);
    EXPECT_EQ(ib.rlen, 8);
    EXPECT_EQ(ib.tlen, 2);
    for (int i = 0; i < 8; ++i) {
        const uint8_t* d = chip.rxd(i);
        // Buffers are 1536 bytes apart, receive buffers first: receive buffer 1 is at offset 112 +
        // 1536 = 1648, and transmit buffer 0 follows the eight receive buffers at 112 + 8 * 1536 =
        // 12400.
        EXPECT_EQ(chip.addr_of(d), isa_dma_arena::bus_base + 112 + 1536u * uint32_t(i));
        EXPECT_EQ(d[3], LE_FLAG_OWN);
        // The buffer length is stored as a two's complement: 0x10000 - 1536 = 0xfa00. The word
        // after it, the received length, starts at zero.
        EXPECT_EQ(le16(d + 4), 0xfa00);
        EXPECT_EQ(le16(d + 6), 0);
    }
    for (int i = 0; i < 2; ++i) {
        const uint8_t* d = chip.txd(i);
        EXPECT_EQ(chip.addr_of(d), isa_dma_arena::bus_base + 112 + 1536u * uint32_t(8 + i));
        // No OWN bit yet: a transmit descriptor belongs to the host until a frame is queued, while
        // the receive descriptors above are handed to the chip at once.
        EXPECT_EQ(d[3], 0);
        EXPECT_EQ(le16(d + 4), 0xf000);
    }
    // The port choice goes into the mode word.
    sc->sc_initmodemedia = 1;
    // The mode word is part of the init block, so a new port choice reaches the chip through
    // another initialization.
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(chip.init().mode, LE_MODE_PORTSEL_10T);
}

TEST_F(le_isa_am7990, frames_travel_both_ways_and_outcomes_are_read_from_byte_3_and_word_3) {
    nele_board(ne2100_params);
    attach_running();
    std::vector<uint8_t> out = send_bytes(packet({42}, 5));
    // The 42-byte packet is shorter than the Ethernet minimum of 60 bytes without CRC, so 18 zero
    // bytes of padding are expected on the wire.
    out.resize(60, 0);
    // STP and ENP together mark a frame that begins and ends in this one descriptor.
    EXPECT_EQ(chip.txd(0)[3], LE_FLAG_OWN | LE_FLAG_STP | LE_FLAG_ENP);
    ASSERT_EQ(chip.transmit({LE_TFLAG_MORE, 0}), 1);
    EXPECT_EQ(chip.sent[0].bytes, out);
    std::vector<uint8_t> in = frame(300, 11);
    ASSERT_TRUE(chip.receive(in));
    // One service call settles both the finished transmission and the received frame.
    EXPECT_EQ(edge(le_isa_intredge), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(nettest::chain_bytes(ether().input[0]), in);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
    // The MORE flag says that there was more than one retry but not how many, and it is counted as
    // 2 collisions.
    EXPECT_EQ(ifp->if_data.ifi_collisions, 2u);
    send(packet({60}));
    ASSERT_EQ(chip.transmit({0, LE_TERR_LCAR}), 1);
    EXPECT_EQ(edge(le_isa_intredge), 1);
    EXPECT_EQ(hosted::console_text(), "le0: lost carrier\n");
    EXPECT_EQ(edge(le_isa_intredge), 0) << "nothing pending";
}

// Decision: the edge-triggered service calls the handler until the chip is quiet, but a
// chip that reads all ones never is: it is served LE_INTR_ROUNDS times and left.
TEST_F(le_isa_am7990, decision_edge_triggered_service_is_bounded) {
    struct {
        const char* name;
        bool depca;
    } cases[] = {{"NE2100", false}, {"DEPCA", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.depca) {
            depca_rows(DEPCA_MEMSIZE_32K, false);
        } else {
            nele_board(ne2100_params);
        }
        attach_running();
        // Set after the attach, because the probe reads the stop bit back and refuses a chip that
        // answers all ones.
        chip.all_ones = true;
        EXPECT_EQ(edge(c.depca ? depca_intredge : le_isa_intredge), 1);
        // An all-ones status has the memory error bit set, so each round prints this line once and
        // the number of lines gives the number of rounds.
        EXPECT_EQ(count_of(hosted::console_text(), "le0: memory error\n"), LE_INTR_ROUNDS);
        chip.all_ones = false;
        next_case();
    }
}

// ---- DEPCA.

TEST_F(depca_boards, probe_and_attach_by_memory_size) {
    struct {
        uint32_t memsize;
        const char* lines;
        uint32_t nicsr;
    } cases[] = {
        {DEPCA_MEMSIZE_32K,
         "depca0 at isa0 port 0x300-0x30f iomem 0xc8000-0xcffff irq 5\nle0 at depca0\n"
         "le0: address 52:54:00:12:34:56\nle0: 16 receive buffers, 4 transmit buffers\n", DEPCA_NICSR_32K},
        {DEPCA_MEMSIZE_64K,
         "depca0 at isa0 port 0x300-0x30f iomem 0xd0000-0xdffff irq 5\nle0 at depca0\n"
         "le0: address 52:54:00:12:34:56\nle0: 32 receive buffers, 8 transmit buffers\n", DEPCA_NICSR_64K},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.memsize);
        depca_rows(c.memsize, false);
        ASSERT_NE(probe_and_attach(), nullptr);
        EXPECT_EQ(hosted::console_text(), c.lines);
        // The probe: the stop bit read back, CSR3 0x0002, NICSR 0x08 a byte wide; attach: the
        // memory size's NICSR a word wide.
        ASSERT_GE(chip.csr_writes.size(), 2u);
        EXPECT_EQ(chip.csr_writes[1], std::make_pair(uint16_t(LE_CSR3), uint16_t(LE_C3_ACON)));
        ASSERT_EQ(board.nicsr.size(), 2u);
        EXPECT_EQ(board.nicsr[0], std::make_pair(uint32_t(DEPCA_NICSR_PROBE), 1));
        EXPECT_EQ(board.nicsr[1], std::make_pair(c.nicsr, 2));
        ASSERT_NE(line_handlers[5], nullptr);
        EXPECT_EQ(line_handlers[5]->ih_fun, depca_intredge);
        EXPECT_EQ(line_types[5], IST_EDGE);
        // The chip addresses the board's own memory from zero, so the receive ring below is at
        // plain 32, where the boards using host memory have the bus address plus 32.
        EXPECT_EQ(sc->sc_addr, 0u);
        EXPECT_EQ(sc->sc_conf3, LE_C3_ACON);
        if_flags_set(ifp, IFF_UP);
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(chip.csr[LE_CSR3], LE_C3_ACON);
        EXPECT_EQ(chip.init().rdra, 32u) << "board-memory offsets";
        // One receive buffer for each 2048 bytes of board memory: 32768 / 2048 = 16 and 65536 /
        // 2048 = 32, as in the attach lines.
        EXPECT_EQ(chip.init().rlen, int(c.memsize / 2048));
        next_case();
    }
}

TEST_F(depca_boards, rows_the_match_cannot_use_are_not_matched) {
    struct {
        const char* name;
        int port, iomem, iosiz, irq;
        bool no_chip, no_prom;
        // The PROM row alone expects a message; the other refusals are silent.
        const char* text;
    } cases[] = {
        {"port 0x280", 0x280, 0xc8000, 0x8000, 5, false, false, ""},
        {"16 KB of memory", 0x300, 0xc8000, 0x4000, 5, false, false, ""},
        {"wildcard memory", 0x300, LOC_ANY, 0x8000, 5, false, false, ""},
        {"wildcard irq", 0x300, 0xc8000, 0x8000, LOC_ANY, false, false, ""},
        {"no LANCE", 0x300, 0xc8000, 0x8000, 5, true, false, ""},
        {"no PROM signature", 0x300, 0xc8000, 0x8000, 5, false, true, "depca: address not found\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        depca_rows(DEPCA_MEMSIZE_32K, false);
        locs = {c.port, 0, c.iomem, c.iosiz, c.irq, LOC_ANY, LOC_ANY};
        config_table[0].cf_loc = locs.data();
        chip.all_ones = c.no_chip;
        // A uniform fill leaves no signature to find at any position in the PROM.
        if (c.no_prom) memset(board.prom, 0x5a, sizeof board.prom);
        EXPECT_EQ(probe_and_attach(), nullptr);
        EXPECT_EQ(board_dev, nullptr);
        EXPECT_EQ(hosted::console_text(), c.text);
        EXPECT_TRUE(ports_free(0x300, 16));
        next_case();
    }
}

// Some boards answer at the second PROM port: the first one's 32 attempts fail first.
TEST_F(depca_boards, the_prom_is_found_at_0x0d_on_the_second_scan) {
    depca_rows(DEPCA_MEMSIZE_32K, false);
    board.prom_port = 0x0d;
    const uint8_t other[6] = {0x08, 0x00, 0x2b, 0x01, 0x02, 0x03};
    memcpy(board.prom, other, 6);
    ASSERT_NE(probe_and_attach(), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("le0: address 08:00:2b:01:02:03\n"));
}

// A bit of the board memory that does not follow the patterns stops the attach at the
// first differing byte, naming it, the value read and the pattern.
TEST_F(depca_boards, a_stuck_memory_bit_fails_the_memory_test) {
    struct {
        int at;
        // The bits in mask read back as value, whatever is written. Bit 0x04 stuck at 0 turns 0xff
        // into 0xfb; bit 0x01 stuck at 1 turns 0xaa into 0xab; bit 0x80 stuck at 1 passes 0xff and
        // 0xaa and shows up in 0x55 as 0xd5. The first row also fixes an order: 0x55 would catch
        // that bit as well, so 0xff must be tried before it. Offsets 0 and 32767 cover both ends
        // of the 32 KB.
        uint8_t mask, value;
        const char* line;
    } cases[] = {
        {1234, 0x04, 0x00, "le0: failed to clear memory at 1234 (0xfb != 0xff)\n"},
        {77, 0x01, 0x01, "le0: failed to clear memory at 77 (0xab != 0xaa)\n"},
        {32767, 0x80, 0x80, "le0: failed to clear memory at 32767 (0xd5 != 0x55)\n"},
        {0, 0x10, 0x10, "le0: failed to clear memory at 0 (0xba != 0xaa)\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        depca_rows(DEPCA_MEMSIZE_32K, true);
        board.stuck_at = c.at;
        board.stuck_mask = c.mask;
        board.stuck_value = c.value;
        ASSERT_NE(probe_and_attach(), nullptr);
        // The text ends at the failure, with no address or buffer lines, so the memory test must
        // run before those are printed.
        EXPECT_EQ(hosted::console_text(), std::string("depca0 at isa0 port 0x300-0x30f iomem 0x8000-0xffff irq 5\n"
                                                      "le0 at depca0\n") + c.line);
        EXPECT_EQ(ifunit("le0"), nullptr);
        EXPECT_EQ(line_handlers[5], nullptr);
        next_case();
    }
}

TEST_F(depca_boards, frames_travel_through_the_board_memory) {
    depca_rows(DEPCA_MEMSIZE_32K, true);
    attach_running();
    // The pieces of 14 and 100 bytes make 114, above the 60-byte minimum, so the frame is expected
    // unpadded.
    std::vector<uint8_t> out = send_bytes(packet({14, 100}, 3));
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, out);
    // 1514 bytes is the longest untagged Ethernet frame without its CRC.
    std::vector<uint8_t> in = frame(1514, 1);
    ASSERT_TRUE(chip.receive(in));
    EXPECT_EQ(edge(depca_intredge), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(nettest::chain_bytes(ether().input[0]), in);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 1u);
}

// Decision: a board memory that stops keeping what is written reads every descriptor as
// done and never takes one back; each interrupt walks the receive ring once and returns.
TEST_F(depca_boards, decision_a_memory_that_loses_its_writes_is_walked_once_per_interrupt) {
    hosted::clock_start();
    hosted::clock_tick(1);
    depca_rows(DEPCA_MEMSIZE_32K, true);
    attach_running();
    // Set after the attach, whose memory test needs a memory that keeps its patterns.
    board.dead = true;
    chip.raise(LE_C0_RINT);
    EXPECT_EQ(edge(depca_intredge), 1);
    EXPECT_EQ(count_of(hosted::console_text(), "le0: dropping chained buffer\n"), 1) << "reported once a second";
    // One error for each of the 16 receive descriptors of a 32 KB board: the walk stops after a
    // full turn of the ring even though the descriptors still read as done.
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 16u);
    EXPECT_TRUE(ether().input.empty());
}

}  // namespace
}  // namespace lancetest
