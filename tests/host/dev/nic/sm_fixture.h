// The sm driver's test fixture: the SMC91C9x model of sm_model.h behind the ISA front end,
// on the ISA side of isa_fixture.h, with the helpers that attach and bring it up.
// One translation unit of a program includes it.
#pragma once

#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/sm_model.h"

#include "tests/host/support/intr_model.h"

#include "dev/nic/smc91cxxvar.h"
#include "net/if.h"
#include "net/if_var.h"

cfdriver sm_cd = {nullptr, "sm", DV_IFNET, 0};

namespace smtest {
namespace {

using ::testing::HasSubstr;
using nictest::board_address;
using nictest::ether;

constexpr uint16_t sm_port = 0x300;
constexpr int16_t no_parents[] = {-1};
constexpr const char* const isa_names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};

int sm_init_hook(ifnet* ifp) {
    smc91cxx_init(static_cast<smc91cxx_softc*>(ifp->if_softc));
    return 0;
}
void sm_stop_hook(ifnet* ifp, int) {
    smc91cxx_stop(static_cast<smc91cxx_softc*>(ifp->if_softc));
    if_flags_clear(ifp, IFF_RUNNING);
}

class sm_test : public nictest::nic_fixture {
protected:
    sm_test() : nic_fixture({&sm_isa_ca, &sm_cd, sm_port, 16, sm_init_hook, smc91cxx_intr, smc91cxx_start, sm_stop_hook}) {}
    void SetUp() override {
        nic_fixture::SetUp();
        nictest::isa_world_reset();
        chip.~sm_chip();
        new (&chip) sm_chip(sm_port);
        chip.set_address(board_address);
        chip.mgmt.bus = &phys;
        chip.attach();
        sc = nullptr;
    }
    void TearDown() override {
        if (sc != nullptr) {
            spl_guard s(IPL_NET);
            if_qflush(&ifp->if_snd);
            smc91cxx_stop(sc);
            callout_stop(&sc->sc_mii_callout);
        }
        hosted::intr_reset();
        if (sc != nullptr) smc91cxx_detach(&sc->sc_dev, 0);
        nic_fixture::TearDown();
        sc = nullptr;
        ifp = nullptr;
    }
    int match(int port = sm_port, int irq = 10) {
        nictest::isa_args a(port, LOC_ANY, 0, irq);
        cfdata cf{};
        return sm_isa_match(nictest::isa_bus(), &cf, &a.ia);
    }
    void attach() {
        sm_cd = {nullptr, "sm", DV_IFNET, 0};
        // The driver's row is the table's first, the one the PHY rows hang below.
        config_table[0] = {&sm_isa_ca, &sm_cd, 0, FSTATE_NOTFOUND, locs_, 0, no_parents, isa_names};
        nictest::isa_args a(&config_table[0]);
        device* d = nictest::isa_probe_attach(&config_table[0], a);
        ASSERT_NE(d, nullptr);
        sc = &reinterpret_cast<sm_isa_softc*>(d)->sc_smc;
        ifp = smc_ifp(sc);
        intr_arg = sc;
    }
    void up() {
        if_flags_set(ifp, IFF_UP);
        ASSERT_EQ(init(), 0);
        hosted::console_clear();
    }

    sm_chip chip{sm_port};
    smc91cxx_softc* sc = nullptr;
    int locs_[ISACF_NLOCS] = {sm_port, 0, LOC_ANY, 0, 10, LOC_ANY, LOC_ANY};
};

}  // namespace
}  // namespace smtest
