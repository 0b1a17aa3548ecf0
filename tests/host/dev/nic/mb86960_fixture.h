// The mb86960 core's test fixture: the ate and fmv boards over the chip model of
// mb86960_model.h, on the ISA side of isa_fixture.h, with the helpers that attach and bring
// them up.
// One translation unit of a program includes it.
#pragma once

#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/mb86960_model.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "tests/host/support/intr_model.h"

#include "dev/nic/mb86960_isa.h"
#include "dev/mii/mii_deps.h"
#include "netinet/in.h"
#include "net/if.h"
#include "net/if_var.h"

// Two board types share one chip core, and a test class builds either board model, runs the
// driver's match or full attach against it, and takes it down again. The make helpers come first,
// since probing reads the board; attach() then fills sc and ifp, and up() starts the chip.
// attach_up() does all three steps. The model counts misuse as it runs, and expect_chip_sane()
// checks those counts at the end.
cfdriver ate_cd = {nullptr, "ate", DV_IFNET, 0};
cfdriver fmv_cd = {nullptr, "fmv", DV_IFNET, 0};

namespace mbtest {
namespace {

using ::testing::HasSubstr;
using nictest::ether;

// The jumper indexes in make_ate() (2) and make_fmv() (4) encode this address, so changing it
// means changing them too.
constexpr uint16_t port = 0x2a0;
constexpr uint8_t ate_addr[6] = {0x00, 0x00, 0xf4, 0x12, 0x34, 0x56};
constexpr uint8_t fmv_addr[6] = {0x00, 0x00, 0x0e, 0x12, 0x34, 0x56};

// Gives the core's init the shape of a fixture hook; the 0 says nothing about how the start went.
int mb_init_hook(ifnet* ifp) {
    mb86960_init(static_cast<mb86960_softc*>(ifp->if_softc));
    return 0;
}
// The running flag is cleared here, after the core has been stopped.
void mb_stop_hook(ifnet* ifp, int) {
    mb86960_stop(static_cast<mb86960_softc*>(ifp->if_softc));
    if_flags_clear(ifp, IFF_RUNNING);
}

// Builds an ioctl argument with the raw address in sa_data. The array reference lets only six-byte
// arrays compile, so the copy cannot read past the end.
ifreq group(const uint8_t (&a)[6]) {
    ifreq r{};
    r.ifru_addr.sa_family = AF_UNSPEC;
    memcpy(r.ifru_addr.sa_data, a, 6);
    return r;
}

class mb_test : public nictest::nic_fixture {
protected:
    mb_test() : nic_fixture({&ate_ca, &ate_cd, port, 32, mb_init_hook, mb86960_intr, mb86960_start, mb_stop_hook}) {}
    void SetUp() override {
        nic_fixture::SetUp();
        nictest::isa_world_reset();
        sc = nullptr;
    }
    // The core is detached while the board still exists, since detaching may touch its ports, and
    // the queue is flushed while ifp is valid.
    void TearDown() override {
        if (sc != nullptr) {
            spl_guard s(IPL_NET);
            if_qflush(&ifp->if_snd);
        }
        hosted::intr_reset();
        if (sc != nullptr) mb86960_detach(sc);
        nic_fixture::TearDown();
        sc = nullptr;
        ifp = nullptr;
        board.reset();
    }
    // An AT-1700 at 0x2a0 (jumper index 2), its IRQ index and table, type and address.
    mb86960_board& make_ate(int irq_index = 2, uint8_t irq_sel = 0x35, uint8_t type = 1, const uint8_t* ea = ate_addr) {
        // Replaces any earlier board, so references to that one become invalid. Setup comes before
        // attach() so that the first port read finds the contents in place.
        board = std::make_unique<mb86960_board>(port, board_kind::ate);
        board->ate_setup(2, irq_index, irq_sel, type, ea);
        board->attach();
        return *board;
    }
    // An FMV-181 (type 5) or FMV-182 (3) at 0x2a0 (index 4), IRQ index 2 (10).
    mb86960_board& make_fmv(uint8_t type = 5, int io = 4, int irq_index = 2, const uint8_t* ea = fmv_addr) {
        board = std::make_unique<mb86960_board>(port, board_kind::fmv);
        board->fmv_setup(type, io, irq_index, ea);
        board->attach();
        return *board;
    }
    const cfattach* ca_of(board_kind k) { return k == board_kind::ate ? &ate_ca : &fmv_ca; }
    // Runs the match function alone, with no device made. got_irq receives the IRQ left in the
    // arguments, even when the match fails.
    int match(board_kind k, int at = port, int irq = LOC_ANY, int* got_irq = nullptr) {
        nictest::isa_args a(at, LOC_ANY, 0, irq);
        cfdata cf{};
        const int r = ca_of(k)->ca_match(nictest::isa_bus(), &cf, &a.ia);
        if (got_irq != nullptr) *got_irq = a.irq[0].ir_irq;
        return r;
    }
    device* attach(board_kind k, int irq = LOC_ANY, int flags = 0) {
        // The reset below reads cd_name before it assigns, so each driver keeps its own name while
        // its unit list is emptied.
        cfdriver* cd = k == board_kind::ate ? &ate_cd : &fmv_cd;
        *cd = {nullptr, cd->cd_name, DV_IFNET, 0};
        static constexpr int16_t none[] = {-1};
        static constexpr const char* const names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
        // Written on each call, so an IRQ from an earlier case does not carry over.
        locs_[ISACF_IRQ] = irq;
        row = {ca_of(k), cd, 0, FSTATE_NOTFOUND, locs_, flags, none, names};
        nictest::isa_args a(&row);
        device* d = nictest::isa_probe_attach(&row, a);
        // A device may come back without the attached flag. The caller still gets it, but sc stays
        // unset and TearDown() leaves it alone.
        if (d != nullptr && (reinterpret_cast<mb86960_softc*>(d)->sc_stat & MB86960_STAT_ATTACHED)) {
            sc = reinterpret_cast<mb86960_softc*>(d);
            ifp = mb86960_ifp(sc);
            intr_arg = sc;
        }
        return d;
    }
    void up() {
        if_flags_set(ifp, IFF_UP);
        ASSERT_EQ(init(), 0);
        hosted::console_clear();
    }
    void attach_up(board_kind k = board_kind::ate) {
        if (k == board_kind::ate) make_ate();
        else make_fmv();
        ASSERT_NE(attach(k), nullptr);
        // Needed besides the check above, because attach() can return a device and leave sc null.
        // A failed ASSERT ends only this helper, not the calling test.
        ASSERT_NE(sc, nullptr);
        up();
    }
    int ioctl(uint32_t cmd, void* data) { return mb86960_ioctl(ifp, cmd, data); }
    // EXPECT rather than ASSERT, so one run reports all four counts. They belong to the current
    // board and start afresh with the next make call.
    void expect_chip_sane() {
        EXPECT_EQ(board->overflows, 0) << "a half written past its end";
        EXPECT_EQ(board->busy_starts, 0) << "a half started while the other was going";
        EXPECT_EQ(board->unsafe_writes, 0) << "address or filter written while running";
        EXPECT_EQ(board->bad_width, 0);
    }

    std::unique_ptr<mb86960_board> board;
    mb86960_softc* sc = nullptr;
    cfdata row{};
    int locs_[ISACF_NLOCS] = {port, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
};

}  // namespace
}  // namespace mbtest
