// The we driver: board identification, the ISA match and attach, the ASIC programming and
// the shared-memory hooks, over the WD/SMC board model.
#include "tests/host/dev/nic/dp8390_fixture.h"

#include "dev/mii/mii_deps.h"
#include "net/if.h"

namespace dp8390test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using we_test = dp8390_fixture;

// The board's name, memory and bus width by card ID and slot: an 8-bit slot demotes a
// 16-bit board to 8 KB, the 8216 class takes its size from RAR (in the alternate bank),
// and the row's flags force the width (0x02 wins over 0x04).
TEST_F(we_test, boards_by_card_id_slot_and_flags) {
    struct {
        const char* name;
        uint8_t id;
        bool slot16;
        int memsize, flags;
        const char* line;
        int txb;
        uint8_t dcr;
    } cases[] = {
        {"0x27 in a 16-bit slot", 0x27, true, 16384, 0, "we0: WD8013EP Ethernet (16-bit)\n", 2, 0x49},
        {"0x27 in an 8-bit slot", 0x27, false, 16384, 0, "we0: WD8003EP Ethernet (8-bit)\n", 1, 0x48},
        {"8216, code 0x30, 16-bit slot", 0x2b, true, 65536, 0, "we0: SMC8216/SMC8216C Ethernet (16-bit)\n", 3, 0x49},
        {"8216, code 0x30, 8-bit slot", 0x2b, false, 65536, 0, "we0: SMC8216/SMC8216C Ethernet (8-bit)\n", 1, 0x48},
        {"8216T, code 0x00", 0x2a, true, 8192, 0, "we0: SMC8416T Ethernet (16-bit)\n", 1, 0x49},
        {"flags 0x06: 8-bit", 0x2c, true, 16384, 0x06, "we0: WD8013EBP Ethernet (8-bit)\n", 2, 0x48},
        {"flags 0x04: 16-bit", 0x03, false, 8192, 0x04, "we0: WD8003E Ethernet (16-bit)\n", 1, 0x49},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        we = std::make_unique<we_board>(c.id, c.slot16, c.memsize);
        we->gcr = 0x04;                    // 8216 class: IRQ 9
        we->attach();
        ASSERT_NE(attach_isa(&we_isa_ca, &we_cd, 0, {0x280, 0, 0xd0000, 0, 9}, c.flags), nullptr);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        EXPECT_THAT(hosted::console_text(), HasSubstr("we0: Ethernet address 52:54:00:12:34:56\n"));
        ASSERT_EQ(sc->sc_flags & DP8390_ATTACHED, DP8390_ATTACHED);
        EXPECT_EQ(sc->txb_cnt, c.txb);
        EXPECT_EQ(sc->dcr_reg, c.dcr);
        EXPECT_EQ(sc->sc_flags & ~DP8390_ATTACHED, c.flags);
        // What the slot leaves is what the match reported and the memory mapped.
        EXPECT_EQ(sc->mem_size, c.slot16 ? c.memsize : 8192);
        EXPECT_EQ(sc->is790, c.id == 0x2a || c.id == 0x2b);
        EXPECT_EQ(we->window->shown(), -1) << "memory off after attach";
        // A frame through the whole memory, in and out.
        up();
        fill_to_end(2);
        free_input();
        const auto f = test_frame(1514, 0x21);
        EXPECT_EQ(rx(f), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        expect_frame_up(ether().input[0], f);
        const auto bytes = send_bytes(packet({13, 51}, 9));
        ASSERT_FALSE(chip->sent.empty());
        EXPECT_EQ(chip->sent.back().bytes, bytes);
        EXPECT_EQ(we->window->shown(), -1);
        EXPECT_EQ(we->window->stray_writes(), 0);
        next_case();
    }
}

// The shared memory is on only inside the hooks: after attach, a receive, a transmit, a
// reset and the watchdog, the window is off, nothing was written into it while it was off,
// and every access ran with 16-bit access on (16-bit boards).
TEST_F(we_test, memory_on_only_inside_hooks) {
    for (board b : {board::we16, board::we8}) {
        SCOPED_TRACE(board_name(b));
        attach_board(b);
        EXPECT_EQ(we->window->shown(), -1);
        up();
        EXPECT_EQ(we->window->shown(), -1);
        for (int i = 0; i < 4; ++i) {
            const auto f = test_frame(200 + 300 * i, static_cast<uint8_t>(i));
            EXPECT_EQ(rx(f), 1);
            EXPECT_EQ(we->window->shown(), -1);
            EXPECT_EQ(nettest::chain_bytes(ether().input.back()), f);
            const auto bytes = send_bytes(packet({100 + i}, static_cast<uint8_t>(i)));
            EXPECT_EQ(we->window->shown(), -1);
            EXPECT_EQ(chip->sent.back().bytes, bytes);
            chip->complete_tx();
            EXPECT_EQ(intr(), 1);
        }
        ifp->if_watchdog(ifp);
        EXPECT_EQ(we->window->shown(), -1);
        EXPECT_EQ(we->window->stray_writes(), 0);
        EXPECT_EQ(we->on_without_16bit, 0);
        next_case();
    }
}

// Bytes 8-15 of the PROM must add up to 0xff; a WD8003E without a valid checksum is still
// taken when its last byte is 0.
TEST_F(we_test, prom_checksum) {
    struct {
        const char* name;
        uint8_t id;
        uint8_t sum;
        bool last_zero;
        int want;
    } cases[] = {
        {"sum 0xff", 0x25, 0xff, false, 1},
        {"sum 0xfe", 0x25, 0xfe, false, 0},
        {"sum 0xfe, WD8003E, last byte 0", 0x03, 0xfe, true, 1},
        {"sum 0xfe, WD8003E, last byte not 0", 0x03, 0xfe, false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        we = std::make_unique<we_board>(c.id, false, 8192);
        we->set_prom_sum(c.sum);
        if (c.last_zero) we->prom[7] = 0;
        we->attach();
        nictest::isa_args a(0x280, 0xd0000, 0, 9);
        row = {&we_isa_ca, &we_cd, 0, FSTATE_NOTFOUND, locs_, 0, nullptr, nullptr};
        EXPECT_EQ(we_isa_match(nictest::isa_bus(), &row, &a.ia), c.want);
        if (c.want) {
            EXPECT_EQ(we->resets, 1);
            EXPECT_EQ(a.io[0].ir_size, 32);
            EXPECT_EQ(a.iomem[0].ir_size, 8192);
            EXPECT_EQ(a.ia.ia_ndrq, 0);
        }
        next_case();
    }
}

// Software-configurable boards report their IRQ: one that differs from the row's wins, with
// a message; a board that cannot report it and was given none is refused its handler once
// the interface exists.
TEST_F(we_test, irq_from_the_board_and_wildcards) {
    // WD8003EB (software-configurable): ICR bit 2 and IRR bits 5-6 index {9, 3, 5, 7, 10, 11, 15, 4}.
    we = std::make_unique<we_board>(0x25, false, 8192);
    we->icr = 0x04;
    we->irr = 0x00;                        // index 4: IRQ 10
    we->attach();
    ASSERT_NE(attach_isa(&we_isa_ca, &we_cd, 0, {0x280, 0, 0xd0000, 0, 9}), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("we0: overriding configured IRQ 9 to 10\n"
                                                  "we0 at isa0 port 0x280-0x29f iomem 0xd0000-0xd1fff irq 10\n"));
    EXPECT_EQ(nictest::isa_intr_on(10).fun, dp8390_intr);
    EXPECT_EQ(nictest::isa_intr_on(10).type, IST_EDGE);
    EXPECT_EQ(nictest::isa_intr_on(9).handlers, 0);
    EXPECT_TRUE(we->irr & 0x80) << "the board's interrupt enabled";
    next_case();

    // The 8216 class: GCR bit 6 and bits 2-3 index {none, 9, 3, 5, 7, 10, 11, 15}.
    we = std::make_unique<we_board>(0x2a, true, 16384);
    we->gcr = 0x40 | 0x04;                 // index 5: IRQ 10
    we->attach();
    ASSERT_NE(attach_isa(&we_isa_ca, &we_cd, 1, {0x280, 0, 0xd0000, 0, 10}), nullptr);
    EXPECT_THAT(hosted::console_text(), Not(HasSubstr("overriding")));
    EXPECT_EQ(nictest::isa_intr_on(10).fun, dp8390_intr);
    EXPECT_TRUE(we->icr790 & 0x01);
    next_case();

    // A WD8003E cannot say; with a wildcard IRQ the interface stays without a handler.
    we = std::make_unique<we_board>(0x03, false, 8192);
    we->attach();
    ASSERT_NE(attach_isa(&we_isa_ca, &we_cd, 0, {0x280, 0, 0xd0000, 0, LOC_ANY}), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("we0: can't wildcard IRQ on a WD8003E\n"));
    EXPECT_EQ(ifunit("we0"), ifp) << "the interface is attached";
    for (int irq = 0; irq < 16; ++irq) EXPECT_EQ(nictest::isa_intr_on(irq).handlers, 0) << irq;
}

// The 8216 class keeps RAR and GCR in an alternate bank over the PROM: the address is
// programmed into RAR (its size bits kept), the bank is switched back (the station address
// reads right), and the port comes from GCR.
TEST_F(we_test, smc8216_bank_registers) {
    we = std::make_unique<we_board>(0x2b, true, 32768, 0x300, 0xcc000);
    we->gcr = 0x04 | 0x02;                 // IRQ 9; the 10BASE2 port
    we->attach();
    ASSERT_NE(attach_isa(&we_isa_ca, &we_cd, 1, {0x300, 0, 0xcc000, 0, 9}), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("we1: Ethernet address 52:54:00:12:34:56\n"));
    EXPECT_EQ(we->rar, ((0xcc000 >> 13) & 0x0f) | ((0xcc000 >> 11) & 0x40) | 0x20);
    EXPECT_EQ(we->hwr & 0x80, 0) << "the alternate bank switched off";
    EXPECT_EQ(sc->cr_proto, 0);
    EXPECT_EQ(we->laar & 0x80, 0) << "16-bit access off with the memory";
    EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, IFM_ETHER | IFM_10_2);
    // 10BASE5 clears GCR's port bit (with bit 0 written too), 10BASE2 sets it again.
    up();
    ifreq r{};
    r.ifru_metric = static_cast<int32_t>(IFM_ETHER | IFM_10_5);
    EXPECT_EQ(ioctl(SIOCSIFMEDIA, &r), 0);
    EXPECT_EQ(we->gcr & 0x03, 0x01);
    r.ifru_metric = static_cast<int32_t>(IFM_ETHER | IFM_10_2);
    EXPECT_EQ(ioctl(SIOCSIFMEDIA, &r), 0);
    EXPECT_EQ(we->gcr & 0x03, 0x03);
    EXPECT_EQ(we->hwr & 0x80, 0);
    ifmediareq req{};
    dp8390_mediastatus(ifp, &req);
    EXPECT_EQ(uint32_t(req.ifm_active), IFM_ETHER | IFM_10_2);
}

// The other software-configurable boards keep the port in IRR bit 2; the ASIC's address
// prototypes come from the memory address.
TEST_F(we_test, wd80x3_port_and_address_prototypes) {
    we = std::make_unique<we_board>(0x2c, true, 16384, 0x280, 0xd8000);
    we->irr = 0x00;                        // 10BASE5
    we->attach();
    ASSERT_NE(attach_isa(&we_isa_ca, &we_cd, 0, {0x280, 0, 0xd8000, 0, 9}), nullptr);
    auto* wsc = reinterpret_cast<we_softc*>(sc);
    EXPECT_EQ(wsc->sc_msr_proto, (0xd8000 >> 13) & 0x3f);
    EXPECT_EQ(wsc->sc_laar_proto, ((0xd8000 >> 19) & 0x1f) | 0x40);
    EXPECT_EQ(sc->cr_proto, 0x20);
    EXPECT_EQ(we->msr, wsc->sc_msr_proto) << "memory off";
    EXPECT_EQ(we->laar, wsc->sc_laar_proto);
    EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, IFM_ETHER | IFM_10_5);
    up();
    ifreq r{};
    r.ifru_metric = static_cast<int32_t>(IFM_ETHER | IFM_10_2);
    EXPECT_EQ(ioctl(SIOCSIFMEDIA, &r), 0);
    EXPECT_TRUE(we->irr & 0x04);
    EXPECT_TRUE(chip->started());
}

// Rows the match refuses before touching the board: wildcards, a Plug-and-Play identity,
// an unknown card ID.
TEST_F(we_test, match_refusals) {
    we = std::make_unique<we_board>(0x25, false, 8192);
    we->attach();
    struct {
        const char* name;
        int port, iomem;
        bool pnp;
    } cases[] = {{"any port", LOC_ANY, 0xd0000, false}, {"any memory", 0x280, LOC_ANY, false},
                 {"Plug-and-Play", 0x280, 0xd0000, true}};
    row = {&we_isa_ca, &we_cd, 0, FSTATE_NOTFOUND, locs_, 0, nullptr, nullptr};
    for (auto& c : cases) {
        nictest::isa_args a(c.port, c.iomem, 0, 9);
        if (c.pnp) a.ia.ia_pnpname = "X";
        EXPECT_EQ(we_isa_match(nictest::isa_bus(), &row, &a.ia), 0) << c.name;
    }
    EXPECT_EQ(we->resets, 0);
    we->prom[6] = 0x77;                    // not a card of ours
    we->set_prom_sum(0xff);
    nictest::isa_args a(0x280, 0xd0000, 0, 9);
    EXPECT_EQ(we_isa_match(nictest::isa_bus(), &row, &a.ia), 0);
}

}  // namespace
}  // namespace dp8390test
