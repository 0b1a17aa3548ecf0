// The NE2000 back end (detection, the address PROM, remote DMA, the copy hooks) and the ne
// driver's PCI, ISA and Plug-and-Play front ends with the RealTek 8019/8029 media hooks,
// over the NE1000/NE2000 board model.
#include "tests/host/dev/nic/dp8390_fixture.h"

#include "bus/isa/isapnpvar.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/rtl80x9var.h"
#include "net/if.h"

namespace dp8390test {
namespace {

using ::testing::HasSubstr;
using ne_test = dp8390_fixture;

// The board type decides the transfer width, the memory and the PROM's layout: an NE1000
// takes bytes 0-5 of the PROM in byte mode, an NE2000 every other byte in word mode; a
// board whose memory answers in byte mode at 8192 is an NE1000 even when it would also
// answer in word mode. The interrupt is on the row's line, edge-triggered.
TEST_F(ne_test, detection_picks_the_board_type) {
    struct {
        const char* name;
        ne2000_board::kind kind;
        int type;
        const char* line;
        uint8_t dcr;
        int mem;
    } cases[] = {
        {"NE1000", ne2000_board::ne1000, NE2000_TYPE_NE1000, "ne0: NE1000 Ethernet\n", 0x48, 8192},
        {"NE2000", ne2000_board::ne2000, NE2000_TYPE_NE2000, "ne0: NE2000 Ethernet\n", 0x49, 16384},
        {"either: byte mode wins", ne2000_board::both_modes, NE2000_TYPE_NE1000, "ne0: NE1000 Ethernet\n", 0x48, 8192},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ne = std::make_unique<ne2000_board>(c.kind);
        ne->attach();
        ASSERT_NE(attach_isa(&ne_isa_ca, &ne_cd, 0, {0x280, 0, LOC_ANY, 0, 9}), nullptr);
        EXPECT_EQ(hosted::console_text(), std::string("ne0 at isa0 port 0x280-0x29f irq 9\n") + c.line +
                                              "ne0: Ethernet address 52:54:00:12:34:56\n");
        auto* nsc = reinterpret_cast<ne2000_softc*>(sc);
        EXPECT_EQ(nsc->sc_type, c.type);
        EXPECT_EQ(sc->dcr_reg, c.dcr);
        EXPECT_EQ(sc->mem_start, c.mem);
        EXPECT_EQ(sc->mem_size, c.mem);
        EXPECT_EQ(sc->cr_proto, 0x20);
        EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_ea, 6), 0);
        const nictest::isa_intr in = nictest::isa_intr_on(9);
        EXPECT_EQ(in.fun, dp8390_intr);
        EXPECT_EQ(in.arg, sc);
        EXPECT_EQ(in.type, IST_EDGE);
        // The line delivers to the chip: a frame comes up through it.
        up();
        ASSERT_TRUE(chip->receive(test_frame(100)));
        hosted::intr_raise_line(9);
        EXPECT_EQ(ether().input.size(), 1u);
        EXPECT_EQ(chip->width_errors, 0);
        EXPECT_EQ(chip->remote_overruns, 0);
        next_case();
    }
}

// A board that fails both pattern tests is no board: detection answers 0 and leaves its
// interrupt status as the tests left it; the ISA match refuses the row and leaves the
// arguments alone.
TEST_F(ne_test, board_failing_both_memory_tests_is_not_attached) {
    ne = std::make_unique<ne2000_board>(ne2000_board::no_memory);
    ne->attach();
    EXPECT_EQ(ne2000_detect(I386_BUS_SPACE_IO, 0x280, I386_BUS_SPACE_IO, 0x290), 0);
    EXPECT_NE(ne->chip.isr, 0) << "the interrupt status is not cleared";
    nictest::isa_args a(0x280, LOC_ANY, 0, 9);
    EXPECT_EQ(ne_isa_match(nictest::isa_bus(), nullptr, &a.ia), 0);
    EXPECT_EQ(a.io[0].ir_size, 0);
    EXPECT_EQ(a.ia.ia_ndrq, 2);
    // Nothing at the ports at all.
    hosted::ports_reset();
    EXPECT_EQ(ne_isa_match(nictest::isa_bus(), nullptr, &a.ia), 0);
}

// The ISA match wants a fixed port on a 32-port boundary and a fixed IRQ, and no
// Plug-and-Play identity; a match rewrites the arguments to the 32 ports and the IRQ.
TEST_F(ne_test, isa_match_takes_only_fixed_aligned_rows) {
    struct {
        const char* name;
        int port, irq;
        bool pnp;
        int want;
    } cases[] = {
        {"0x280 irq 9", 0x280, 9, false, NE2000_TYPE_NE2000},
        {"0x290: not a multiple of 32", 0x290, 9, false, 0},
        {"any port", LOC_ANY, 9, false, 0},
        {"any irq", 0x280, LOC_ANY, false, 0},
        {"a Plug-and-Play name", 0x280, 9, true, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ne = std::make_unique<ne2000_board>(ne2000_board::ne2000, static_cast<uint16_t>(c.port < 0 ? 0x280 : c.port));
        ne->attach();
        nictest::isa_args a(c.port, 0xd0000, 0x2000, c.irq, 3);
        if (c.pnp) a.ia.ia_pnpname = "PNP80D6";
        EXPECT_EQ(ne_isa_match(nictest::isa_bus(), nullptr, &a.ia), c.want);
        if (c.want != 0) {
            EXPECT_EQ(a.ia.ia_nio, 1);
            EXPECT_EQ(a.io[0].ir_size, 32);
            EXPECT_EQ(a.ia.ia_nirq, 1);
            EXPECT_EQ(a.ia.ia_niomem, 0);
            EXPECT_EQ(a.ia.ia_ndrq, 0);
        }
        // The probe gave its ports back.
        bus_space_handle h;
        EXPECT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x280, 32, 0, &h), 0);
        i386_memio_unmap(I386_BUS_SPACE_IO, h, 32);
        next_case();
    }
}

// The chip moves whole words: an odd remote read in byte mode transfers one byte more than
// asked (the buffer has room for it).
TEST_F(ne_test, odd_byte_mode_read_transfers_one_more) {
    ne = std::make_unique<ne2000_board>(ne2000_board::ne1000);
    ne->attach();
    for (int i = 0; i < 8; ++i) ne->ram[static_cast<size_t>(i)] = static_cast<uint8_t>(0xa0 + i);
    ne->chip.dcr = ED_DCR_FT1 | ED_DCR_LS;
    uint8_t buf[8];
    memset(buf, 0, sizeof buf);
    ne2000_readmem(I386_BUS_SPACE_IO, 0x280, I386_BUS_SPACE_IO, 0x290, 0x2000, buf, 5, 0);
    EXPECT_EQ(buf[4], 0xa4);
    EXPECT_EQ(buf[5], 0xa5) << "the sixth byte moved as well";
    EXPECT_EQ(buf[6], 0);
    EXPECT_EQ(ne->chip.rsar, 0x2006);
    EXPECT_EQ(ne->chip.remote_overruns, 0);
    EXPECT_EQ(ne->chip.width_errors, 0);
}

// Word transfers carry an odd byte into the next mbuf's first: a chain of 1, 1, 1 is two
// words (bytes 1-2, then byte 3 with a zero high byte); any chain arrives as it was.
TEST_F(ne_test, odd_mbufs_are_written_as_words) {
    attach_board(board::ne2000);
    up();
    const size_t from = hosted::port_writes().size();
    send(packet({1, 1, 1}, 0x31));
    std::vector<uint32_t> words;
    for (size_t i = from; i < hosted::port_writes().size(); ++i) {
        const auto& w = hosted::port_writes()[i];
        if (w.port == 0x290) {
            EXPECT_EQ(w.width, 2);
            words.push_back(w.value);
        }
    }
    // The three bytes joined into words, then the zero padding up to 60 bytes.
    std::vector<uint32_t> want{0x3231, 0x0033};
    want.resize(30, 0);
    EXPECT_EQ(words, want);
    ASSERT_EQ(chip->sent.size(), 1u);
    EXPECT_EQ(chip->sent[0].bytes.size(), 60u);
    EXPECT_EQ(std::vector<uint8_t>(chip->sent[0].bytes.begin(), chip->sent[0].bytes.begin() + 3),
              (std::vector<uint8_t>{0x31, 0x32, 0x33}));
    for (const auto& lens : std::vector<std::vector<int>>{{3, 5, 52}, {1, 59}, {13, 0, 1501}, {1514}}) {
        chip->complete_tx();
        ASSERT_EQ(intr(), 1);
        const auto bytes = send_bytes(packet(lens, 0x50));
        EXPECT_EQ(chip->sent.back().bytes, bytes);
    }
    EXPECT_EQ(chip->width_errors, 0);
    EXPECT_EQ(chip->remote_overruns, 0);
}

// Decision: a remote write that never completes drops its frame (output error) and the chip
// is reset once the transmit loop has let go of the buffers; the rest of the queue goes on
// from the fresh state. Buffers in use never pass the count, every other frame leaves
// once, in order, and the queue drains. (As written the reset runs inside the loop and the
// buffers in use pass the count.)
TEST_F(ne_test, decision_remote_write_that_never_completes_drops_its_frame) {
    struct {
        const char* name;
        std::function<bool(int)> fails;
        std::vector<int> want_sent;        // frame numbers
        uint64_t want_oerrors;
    } cases[] = {
        {"the second write", [](int n) { return n == 1; }, {0, 2, 3, 4, 5}, 1},
        {"every write", [](int) { return true; }, {}, 6},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_board(board::ne2000);
        up();
        chip->remote_writes.clear();
        chip->rdc_fails = c.fails;
        for (int i = 0; i < 6; ++i) {
            spl_guard s(IPL_NET);
            IF_ENQUEUE(&ifp->if_snd, packet({100 + i}, static_cast<uint8_t>(0x10 * i)));
        }
        start();
        for (int round = 0; round < 20 && (chip->tx_pending || ifp->if_snd.ifq_len); ++round) {
            EXPECT_LE(sc->txb_inuse, sc->txb_cnt);
            chip->complete_tx();
            EXPECT_EQ(intr(), 1);
        }
        EXPECT_EQ(ifp->if_snd.ifq_len, 0) << "the queue drains";
        EXPECT_LE(sc->txb_inuse, sc->txb_cnt);
        std::vector<int> sent;
        for (const auto& s : chip->sent) sent.push_back(static_cast<int>(s.bytes.size()) - 100);
        EXPECT_EQ(sent, c.want_sent);
        for (const auto& s : chip->sent) EXPECT_EQ(s.bytes[0], 0x10 * (static_cast<int>(s.bytes.size()) - 100));
        EXPECT_EQ(ifp->if_data.ifi_oerrors, c.want_oerrors);
        EXPECT_THAT(hosted::console_text(), HasSubstr("ne0: remote transmit DMA failed to complete\n"));
        EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
        EXPECT_TRUE(chip->started());
        next_case();
    }
}

// Decision: a front end whose ne2000_attach fails establishes no interrupt: the board gone
// when the back end detects it again (ISA), or at its first detection (PCI).
TEST_F(ne_test, decision_failed_ne2000_attach_establishes_no_interrupt) {
    ne = std::make_unique<ne2000_board>(ne2000_board::ne2000);
    ne->vanish_at_reset = 3;               // the match's, the front end's, then the back end's
    ne->attach();
    ASSERT_NE(attach_isa(&ne_isa_ca, &ne_cd, 0, {0x280, 0, LOC_ANY, 0, 9}), nullptr);
    EXPECT_EQ(hosted::console_text(),
              "ne0 at isa0 port 0x280-0x29f irq 9\nne0: NE2000 Ethernet\nne0: where did the card go?\n");
    EXPECT_EQ(nictest::isa_intr_on(9).handlers, 0);
    EXPECT_EQ(ifunit("ne0"), nullptr);
    next_case();

    ne = std::make_unique<ne2000_board>(ne2000_board::ne2000, 0x7200);
    ne->make_rtl(false, 0x40, 0x40);
    ne->vanish_at_reset = 1;
    ASSERT_NE(attach_ne_pci(0x10ec, 0x8029), nullptr);
    EXPECT_EQ(hosted::console_text(), "ne0 (root): RealTek 8029 Ethernet\nne0: where did the card go?\n");
    EXPECT_EQ(line_handlers[nictest::board_irq], nullptr);
    EXPECT_EQ(ifunit("ne0"), nullptr);
}

// A board gone between the match and the attach: the front end's own message.
TEST_F(ne_test, board_gone_before_the_isa_attach) {
    ne = std::make_unique<ne2000_board>(ne2000_board::ne2000);
    ne->vanish_at_reset = 2;
    ne->attach();
    ASSERT_NE(attach_isa(&ne_isa_ca, &ne_cd, 1, {0x280, 0, LOC_ANY, 0, 10}), nullptr);
    EXPECT_EQ(hosted::console_text(), "ne1 at isa0 port 0x280-0x29f irq 10\nne1: where did the card go?!\n");
    EXPECT_EQ(nictest::isa_intr_on(10).handlers, 0);
}

// The PCI table: the RealTek 8029 gets the RTL80x9 media list and prints its configuration
// bytes; a Winbond gets the core's single manual entry; other IDs are not ours.
TEST_F(ne_test, pci_boards_by_product) {
    struct {
        uint16_t vendor, product;
        const char* lines;
        std::vector<uint32_t> media;
        uint32_t current;
    } cases[] = {
        {0x10ec, 0x8029,
         "ne0 (root): RealTek 8029 Ethernet\nne0: Ethernet address 52:54:00:12:34:56\n"
         "ne0: 10base2, 10baseT, 10baseT-FDX, auto, default [0x40 0x40] 10baseT-FDX\n"
         "ne0: interrupting at irq 11\n",
         {IFM_ETHER | IFM_AUTO, IFM_ETHER | IFM_10_T, IFM_ETHER | IFM_10_T | IFM_FDX, IFM_ETHER | IFM_10_2},
         IFM_ETHER | IFM_10_T | IFM_FDX},
        {0x1050, 0x0940,
         "ne0 (root): Winbond 89C940F Ethernet\nne0: Ethernet address 52:54:00:12:34:56\n"
         "ne0: interrupting at irq 11\n",
         {IFM_ETHER | IFM_MANUAL}, IFM_ETHER | IFM_MANUAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.lines);
        ne = std::make_unique<ne2000_board>(ne2000_board::ne2000, 0x7200);
        if (c.vendor == 0x10ec) ne->make_rtl(false, 0x40, 0x40);
        ASSERT_NE(attach_ne_pci(c.vendor, c.product), nullptr);
        EXPECT_EQ(hosted::console_text(), c.lines);
        std::vector<uint32_t> media;
        for (ifmedia_entry* e = sc->sc_media.ifm_list.first; e != nullptr; e = ifmedia_list::next(e))
            media.push_back(e->ifm_media);
        EXPECT_EQ(media, c.media);
        EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, c.current);
        EXPECT_EQ(line_handlers[nictest::board_irq]->ih_fun, dp8390_intr);
        EXPECT_TRUE(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE);
        EXPECT_EQ(sc->sc_enabled, 1);
        next_case();
    }
    make_function(0x8139, 0, -1, PCI_FLAGS_IO_ENABLED, 0x10ec);
    EXPECT_EQ(ne_pci_match(nullptr, nullptr, &pa), 0);
}

// The default medium follows the chip's CONFIG2 port bits and CONFIG3's duplex bit.
TEST_F(ne_test, rtl80x9_default_medium) {
    struct {
        uint8_t config2, config3;
        const char* printed;
        uint32_t media;
    } cases[] = {
        {0x00, 0x40, "[0x00 0x40] auto\n", IFM_ETHER | IFM_AUTO},
        {0x40, 0x00, "[0x40 0x00] 10baseT\n", IFM_ETHER | IFM_10_T},
        {0x40, 0x40, "[0x40 0x40] 10baseT-FDX\n", IFM_ETHER | IFM_10_T | IFM_FDX},
        {0x80, 0x00, "[0x80 0x00] 10base2\n", IFM_ETHER | IFM_10_2},
        {0xc5, 0x00, "[0xc5 0x00] 10base2\n", IFM_ETHER | IFM_10_2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.printed);
        ne = std::make_unique<ne2000_board>(ne2000_board::ne2000, 0x7200);
        ne->make_rtl(false, c.config2, c.config3);
        ASSERT_NE(attach_ne_pci(0x10ec, 0x8029), nullptr);
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string("default ") + c.printed));
        EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, c.media);
        EXPECT_EQ(chip->page(), 0) << "left on page 0";
        next_case();
    }
}

// On an RTL8019 the selection is programmed at every initialisation: 10BASE2 forces the
// port, 10BASE-T and automatic both leave CONFIG2's port bits at automatic; full duplex is
// CONFIG3's bit. CONFIG2 and CONFIG3 are written only while the EEPROM command register
// allows it, and the other CONFIG2 bits are kept.
TEST_F(ne_test, rtl8019_media_selection_programs_config2_and_config3) {
    ne = std::make_unique<ne2000_board>(ne2000_board::ne2000);
    ne->make_rtl(true, 0x4f, 0x00);
    ne->attach();
    ASSERT_NE(attach_isa(&ne_isa_ca, &ne_cd, 0, {0x280, 0, LOC_ANY, 0, 9}), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ne0: NE2000 (RTL8019) Ethernet\n"));
    EXPECT_THAT(hosted::console_text(), HasSubstr("ne0: 10base2, 10baseT, 10baseT-FDX, auto, default [0x4f 0x00] 10baseT\n"));
    up();
    struct {
        const char* name;
        uint32_t media;
        uint8_t config2, config3;
    } cases[] = {
        {"10base2", IFM_ETHER | IFM_10_2, 0xcf, 0x00},
        {"10baseT", IFM_ETHER | IFM_10_T, 0x0f, 0x00},
        {"10baseT-FDX", IFM_ETHER | IFM_10_T | IFM_FDX, 0x0f, 0x40},
        {"auto", IFM_ETHER | IFM_AUTO, 0x0f, 0x00},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ifreq r{};
        r.ifru_metric = static_cast<int32_t>(c.media);
        EXPECT_EQ(ioctl(SIOCSIFMEDIA, &r), 0);
        EXPECT_EQ(chip->config2, c.config2);
        EXPECT_EQ(chip->config3, c.config3);
        EXPECT_EQ(chip->rtl_9346cr, 0);
        EXPECT_EQ(chip->config_writes_refused, 0);
        EXPECT_EQ(chip->page(), 0);
        EXPECT_TRUE(chip->started());
        ifmediareq req{};
        req.ifm_status = 0x55;
        dp8390_mediastatus(ifp, &req);
        EXPECT_EQ(uint32_t(req.ifm_active), IFM_ETHER | IFM_10_T | (c.config3 ? IFM_FDX : 0));
        EXPECT_EQ(req.ifm_status, 0x55) << "the status word is not touched";
    }
    // The coaxial port in use reads as 10BASE2.
    chip->config0 = 0x04;
    ifmediareq req{};
    dp8390_mediastatus(ifp, &req);
    EXPECT_EQ(uint32_t(req.ifm_active), IFM_ETHER | IFM_10_2);
}

// The Plug-and-Play front end: the logical identifier or, failing it, the compatible one;
// the board on the first I/O range and the first IRQ with its resource's trigger type.
TEST_F(ne_test, isapnp_identifiers_and_resources) {
    struct {
        const char* logic;
        const char* compat;
        int want;
    } ids[] = {{"@@@1980", "", 1}, {"XYZ0001", "PNP80D6", 1}, {"XYZ0001", "PNP80D7", 0}};
    for (auto& c : ids) {
        isapnp_attach_args ipa{};
        strcpy(ipa.ipa_devlogic, c.logic);
        strcpy(ipa.ipa_devcompat, c.compat);
        EXPECT_EQ(ne_isapnp_match(nullptr, nullptr, &ipa), c.want) << c.logic << " " << c.compat;
    }
    struct {
        uint8_t flags;
        int type;
    } triggers[] = {{0x01, IST_EDGE}, {0x08, IST_LEVEL}};
    static constexpr int16_t none[] = {-1};
    for (auto& t : triggers) {
        SCOPED_TRACE(t.type);
        ne = std::make_unique<ne2000_board>(ne2000_board::ne2000, 0x300);
        ne->attach();
        isapnp_attach_args ipa{};
        strcpy(ipa.ipa_devlogic, "XYZ0001");
        strcpy(ipa.ipa_devcompat, "PNP80D6");
        ipa.ipa_iot = I386_BUS_SPACE_IO;
        ipa.ipa_memt = I386_BUS_SPACE_MEM;
        ipa.ipa_ic = nictest::isa_ic();
        ipa.ipa_nio = 1;
        ipa.ipa_io[0].minbase = ipa.ipa_io[0].maxbase = 0x300;
        ipa.ipa_io[0].length = 32;
        ipa.ipa_nirq = 1;
        ipa.ipa_irq[0].bits = 1u << 10;
        ipa.ipa_irq[0].flags = t.flags;
        ne_cd = {nullptr, "ne", DV_IFNET, 0};
        row = {&ne_isapnp_ca, &ne_cd, 2, FSTATE_STAR, locs_, 0, none, nullptr};
        chip = &ne->chip;
        device* d = config_attach(nictest::isa_bus(), &row, &ipa, nullptr);
        use(d);
        EXPECT_EQ(hosted::console_text(), "ne2 at isa0\nne2: NE2000 Ethernet\nne2: Ethernet address 52:54:00:12:34:56\n");
        const nictest::isa_intr in = nictest::isa_intr_on(10);
        EXPECT_EQ(in.fun, dp8390_intr);
        EXPECT_EQ(in.type, t.type);
        next_case();
    }
}

}  // namespace
}  // namespace dp8390test
