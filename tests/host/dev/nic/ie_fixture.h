// The i82586 core's test fixture: the 3C507 (ef) front end over the 82586 and board models,
// on the ISA side of isa_fixture.h, with the helpers that attach, bring up and feed it.
// One translation unit of a program includes it.
#pragma once

#include "tests/host/dev/nic/i82586_model.h"
#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "tests/host/support/intr_model.h"

#include "dev/nic/if_aivar.h"
#include "dev/nic/if_efvar.h"
#include "dev/nic/if_ixvar.h"
#include "net/if.h"
#include "net/if_var.h"

// These are definitions with external linkage, so a second including unit in the same program
// would clash at link time.
cfdriver ef_cd = {nullptr, "ef", DV_IFNET, 0};
cfdriver ai_cd = {nullptr, "ai", DV_IFNET, 0};
cfdriver ix_cd = {nullptr, "ix", DV_IFNET, 0};

namespace ietest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nictest::ether;

constexpr int16_t no_parents[] = {-1};
// In the order of the seven locator values attach() fills in, with a null at the end.
constexpr const char* const isa_names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};

class ie_test : public nictest::nic_fixture {
protected:
    ie_test() : nic_fixture({&ef_ca, &ef_cd, 0x300, 16, i82586_init, i82586_intr, i82586_start, iestop}) {}
    void SetUp() override {
        nic_fixture::SetUp();
        nictest::isa_world_reset();
        // The bus records outlive a detached interface, so they go here, each unlinked before it
        // is freed because the loop reads the list head again.
        while (ef_bus_state* b = ef_buses.first) {
            ef_bus_list::remove(b);
            free(b, M_DEVBUF);
        }
        boards.clear();
        sc = nullptr;
        ef_cd = {nullptr, "ef", DV_IFNET, 0};
        // A global that the counter test lowers to 2, so each test starts from the full count.
        ie_stats_countdown = 1024;
    }
    void TearDown() override {
        if (sc != nullptr) {
            spl_guard s(IPL_NET);
            if_qflush(&ifp->if_snd);
        }
        hosted::intr_reset();
        // A test may have detached the interface itself, so it is detached only if its name still
        // leads to it.
        if (sc != nullptr && ifunit(ifp->if_xname) == ifp) if_detach(ifp);
        nic_fixture::TearDown();
        if (sc != nullptr) {
            ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
            if (sc->mcast_addrs != nullptr) free(sc->mcast_addrs, M_DEVBUF);
        }
        sc = nullptr;
        ifp = nullptr;
    }
    ef_board& board(uint16_t port, uint8_t memctrl, int irq = 9) {
        // Held by pointer, so a reference returned earlier stays valid when a later board makes
        // the vector grow.
        boards.push_back(std::make_unique<ef_board>(port, memctrl, irq));
        boards.back()->attach();
        return *boards.back();
    }
    device* attach(int unit = 0, int port = LOC_ANY) {
        int l[ISACF_NLOCS] = {port, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
        // The row keeps a pointer to its locators, so they are copied into a member that outlives
        // this call.
        memcpy(locs_, l, sizeof l);
        row = {&ef_ca, &ef_cd, static_cast<int16_t>(unit), FSTATE_STAR, locs_, 0, no_parents, isa_names};
        nictest::isa_args a(&row);
        device* d = nictest::isa_probe_attach(&row, a);
        sc = nullptr;
        ifp = nullptr;
        // A board whose chip never answers still yields a device but no interface; sc then stays
        // null, which TearDown() checks before using ifp.
        if (d != nullptr && ifunit(d->dev_name) != nullptr) {
            sc = &reinterpret_cast<ef_softc*>(d)->sc_ie;
            ifp = ie_ifp(sc);
            intr_arg = sc;
        }
        return d;
    }
    void up() {
        if_flags_set(ifp, IFF_UP);
        // A failed assertion here leaves only up(), not the test that called it.
        ASSERT_EQ(init(), 0);
        hosted::console_clear();
    }
    i82586_chip& chip() { return boards.at(0)->chip; }
    // A frame in and the interrupt.
    int rx(const std::vector<uint8_t>& f, uint16_t status = IE_FD_COMPLETE | IE_FD_OK, std::vector<int> counts = {},
           bool last = true) {
        EXPECT_TRUE(chip().receive(f, status, counts, last));
        return intr();
    }
    // The transmit command's completion interrupt.
    int tx_done() {
        // The model has already put the frame in chip().sent by now; this delivers only the
        // completion, on which the driver starts a waiting frame.
        chip().raise(IE_ST_CMD_DONE | IE_ST_CNA);
        return intr();
    }

    std::vector<std::unique_ptr<ef_board>> boards;
    i82586_softc* sc = nullptr;
    cfdata row{};
    int locs_[ISACF_NLOCS] = {};
};

}  // namespace
}  // namespace ietest
