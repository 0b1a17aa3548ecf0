// The ec driver: the 3C503's jumper check, attach with the station-address PROM and the bus
// width, the board's buffer geometry, the IRQ selection and the bank switching around
// transmit, over the 3C503 board model.
#include "tests/host/dev/nic/dp8390_fixture.h"

#include "dev/mii/mii_deps.h"
#include "net/if.h"
#include "sys/errno.h"

namespace dp8390test {
namespace {

using ::testing::HasSubstr;
using ec_test = dp8390_fixture;

// The row's port and memory must be what the jumper registers say, each by exactly one bit
// (PCFR bits 0-3 select no memory); a match claims 16 ports and the 8 KB window.
TEST_F(ec_test, jumper_registers_must_agree_with_the_row) {
    struct {
        const char* name;
        int port, iomem;
        uint8_t bcfr, pcfr;
        int want;
    } cases[] = {
        {"0x2e0 with BCFR 0x01", 0x2e0, 0xd8000, 0x01, 0x40, 1},
        {"0x2e0 with BCFR 0x02", 0x2e0, 0xd8000, 0x02, 0x40, 0},
        {"0x300 with BCFR 0x80", 0x300, 0xd8000, 0x80, 0x40, 1},
        {"0x300 with two bits", 0x300, 0xd8000, 0x81, 0x40, 0},
        {"0xc8000 with PCFR 0x10", 0x250, 0xc8000, 0x08, 0x10, 1},
        {"0xc8000 with PCFR 0x01", 0x250, 0xc8000, 0x08, 0x01, 0},
        {"a port no jumper gives", 0x240, 0xd8000, 0x08, 0x40, 0},
        {"memory no jumper gives", 0x250, 0xd0000, 0x08, 0x40, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ec = std::make_unique<ec_board>(true, static_cast<uint16_t>(c.port));
        ec->bcfr = c.bcfr;
        ec->pcfr = c.pcfr;
        ec->attach();
        nictest::isa_args a(c.port, c.iomem, 0, 9);
        EXPECT_EQ(ec_match(nictest::isa_bus(), nullptr, &a.ia), c.want);
        if (c.want) {
            EXPECT_EQ(a.io[0].ir_size, 16);
            EXPECT_EQ(a.iomem[0].ir_size, 8192);
            EXPECT_EQ(a.ia.ia_nirq, 1);
            EXPECT_EQ(a.ia.ia_ndrq, 0);
        }
        // The probe gave back all three ranges.
        bus_space_handle h;
        if (c.port != 0x240) {
            EXPECT_EQ(i386_memio_map(I386_BUS_SPACE_IO, static_cast<bus_addr_t>(c.port + 0x400), 16, 0, &h), 0);
            i386_memio_unmap(I386_BUS_SPACE_IO, h, 16);
        }
        next_case();
    }
}

// Attach: the PROM through the chip's registers, the width from page 2's data
// configuration, then the board's own geometry in place of the core's, with the gate
// array's ring registers, the window on bank 1 and the vector pointer set.
TEST_F(ec_test, attach_width_and_geometry) {
    struct {
        const char* name;
        bool bit16;
        int flags;
        const char* line;
        int txb, tx_page, rec_start, ring;
    } cases[] = {
        {"16-bit", true, 0, "ec0: 3Com 3c503 Ethernet (16-bit)\n", 2, 0x00, 0x20, 0},
        {"16-bit, flag 0x08", true, 0x08, "ec0: 3Com 3c503 Ethernet (16-bit)\n", 1, 0x00, 0x20, 0},
        {"8-bit", false, 0, "ec0: 3Com 3c503 Ethernet (8-bit)\n", 1, 0x20, 0x26, 1536},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ec = std::make_unique<ec_board>(c.bit16);
        ec->attach();
        ASSERT_NE(attach_isa(&ec_ca, &ec_cd, 0, {0x250, 0, 0xd8000, 0, 9}, c.flags), nullptr);
        EXPECT_EQ(hosted::console_text(), std::string("ec0 at isa0 port 0x250-0x25f iomem 0xd8000-0xd9fff irq 9\n") +
                                              c.line + "ec0: Ethernet address 52:54:00:12:34:56\n");
        EXPECT_EQ(ec->resets, 1);
        EXPECT_EQ(ec->ga_cr, 0x02) << "PROM hidden again, internal transceiver";
        EXPECT_EQ(sc->txb_cnt, c.txb);
        EXPECT_EQ(sc->tx_page_start, c.tx_page);
        EXPECT_EQ(sc->rec_page_start, c.rec_start);
        EXPECT_EQ(sc->rec_page_stop, 0x40);
        EXPECT_EQ(sc->mem_ring, c.ring);
        EXPECT_EQ(ec->pstr, c.rec_start);
        EXPECT_EQ(ec->pspr, 0x40);
        EXPECT_EQ(ec->gacfr, 0x09);
        EXPECT_EQ(ec->vptr[0], 0xff);
        EXPECT_EQ(ec->vptr[1], 0xff);
        EXPECT_EQ(ec->vptr[2], 0x00);
        EXPECT_EQ(ec->idcfr, 0x10);
        EXPECT_EQ(nictest::isa_intr_on(9).fun, dp8390_intr);
        EXPECT_EQ(sc->dcr_reg, c.bit16 ? 0x49 : 0x48);
        // The first transmit buffer's page on the chip.
        up();
        send(packet({100}));
        ASSERT_EQ(chip->sent.size(), 1u);
        EXPECT_EQ(chip->sent[0].page, c.tx_page);
        next_case();
    }
}

// The interrupt selection: 3, 4, 5 and 9 (a row's 2 reaches the board as 9); anything else
// or a wildcard is refused with its message, after the interface exists, with no handler.
TEST_F(ec_test, irq_selection) {
    struct {
        int irq;                           // as the attach sees it
        uint8_t idcfr;
        const char* message;
    } cases[] = {
        {3, 0x20, nullptr},
        {4, 0x40, nullptr},
        {5, 0x80, nullptr},
        {9, 0x10, nullptr},
        {2, 0, "ec0: invalid IRQ 2, must be 3, 4, 5, or 9\n"},
        {7, 0, "ec0: invalid IRQ 7, must be 3, 4, 5, or 9\n"},
        {LOC_ANY, 0, "ec0: wildcarded IRQ is not allowed\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.irq);
        ec = std::make_unique<ec_board>(true);
        ec->attach();
        ec_cd = {nullptr, "ec", DV_IFNET, 0};
        row = {&ec_ca, &ec_cd, 0, FSTATE_NOTFOUND, locs_, 0, nullptr, nullptr};
        nictest::isa_args a(0x250, 0xd8000, 0, 9);
        ASSERT_EQ(ec_match(nictest::isa_bus(), &row, &a.ia), 1);
        a.irq[0].ir_irq = c.irq;
        chip = &ec->chip;
        use(config_attach(nictest::isa_bus(), &row, &a.ia, nullptr));
        EXPECT_EQ(ifunit("ec0"), ifp) << "attached before the IRQ step";
        if (c.message == nullptr) {
            EXPECT_EQ(ec->idcfr, c.idcfr);
            EXPECT_EQ(nictest::isa_intr_on(c.irq).fun, dp8390_intr);
            EXPECT_EQ(nictest::isa_intr_on(c.irq).type, IST_EDGE);
        } else {
            EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
            EXPECT_EQ(ec->idcfr, 0);
            for (int irq = 0; irq < 16; ++irq) EXPECT_EQ(nictest::isa_intr_on(irq).handlers, 0) << irq;
        }
        next_case();
    }
    // The bus offers a row's IRQ 2 as 9, which the board takes.
    nictest::isa_args a(0x250, 0xd8000, 0, 2);
    EXPECT_EQ(a.irq[0].ir_irq, 9);
}

// On a 16-bit board the transmit buffers are bank 0: the window is switched to it for the
// copy and back to bank 1 (the ring) after; an 8-bit board copies with no switching.
TEST_F(ec_test, bank_switching_around_transmit) {
    for (board b : {board::ec16, board::ec8}) {
        SCOPED_TRACE(board_name(b));
        attach_board(b);
        up();
        ec->gacfr_writes.clear();
        const auto bytes = send_bytes(packet({7, 33, 60}, 0x70));
        ASSERT_EQ(chip->sent.size(), 1u);
        EXPECT_EQ(chip->sent[0].bytes, bytes);
        if (b == board::ec16) EXPECT_EQ(ec->gacfr_writes, (std::vector<uint8_t>{0x08, 0x09}));
        else EXPECT_TRUE(ec->gacfr_writes.empty());
        EXPECT_EQ(ec->window.shown(), 1) << "the ring in the window";
        // A frame received after it reads from bank 1.
        const auto f = test_frame(300, 5);
        EXPECT_EQ(rx(f), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        EXPECT_EQ(nettest::chain_bytes(ether().input[0]), f);
        next_case();
    }
}

// The two ports: 10BASE2 by default (the internal transceiver), 10BASE5 clears it; other
// words are refused.
TEST_F(ec_test, media) {
    attach_board(board::ec16);
    EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, IFM_ETHER | IFM_10_2);
    up();
    EXPECT_EQ(ec->ga_cr, 0x02);
    ifreq r{};
    r.ifru_metric = static_cast<int32_t>(IFM_ETHER | IFM_10_5);
    EXPECT_EQ(ioctl(SIOCSIFMEDIA, &r), 0);
    EXPECT_EQ(ec->ga_cr, 0x00);
    ifmediareq req{};
    dp8390_mediastatus(ifp, &req);
    EXPECT_EQ(uint32_t(req.ifm_active), IFM_ETHER | IFM_10_5);
    // A reset applies the current entry again.
    dp8390_reset(sc);
    EXPECT_EQ(ec->ga_cr, 0x00);
    auto* esc = reinterpret_cast<ec_softc*>(sc);
    EXPECT_EQ(ec_set_media(esc, IFM_TOKEN | IFM_10_2), EINVAL);
    EXPECT_EQ(ec_set_media(esc, IFM_ETHER | IFM_10_T), EINVAL);
    EXPECT_EQ(ec_set_media(esc, IFM_ETHER | IFM_10_2), 0);
    EXPECT_EQ(ec->ga_cr, 0x02);
}

}  // namespace
}  // namespace dp8390test
