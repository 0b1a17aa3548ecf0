// The fpa driver's test fixture: the PDQ adapter model of pdq_model.h behind a PCI function,
// with the helpers that attach it, bring it onto the ring and drain its command queue. One
// translation unit of a program includes it.
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/pdq_model.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "dev/nic/pdqvar.h"
#include "net/if.h"
#include "net/if_fddi.h"
#include "net/mbuf.h"

#include <algorithm>

cfdriver fpa_cd = {nullptr, "fpa", DV_IFNET, 0};

namespace pdqtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nictest::ether;

int init_up(ifnet* ifp) {
    if_flags_set(ifp, IFF_UP);
    ifreq ifr{};
    return ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr);
}
void stop_down(ifnet* ifp, int) {
    if_flags_clear(ifp, IFF_UP);
    ifreq ifr{};
    (void)ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr);
}
void record_input(ifnet*, mbuf* m) { ether().input.push_back(m); }

class fpa_test : public nictest::nic_fixture {
protected:
    fpa_test() : nic_fixture({&fpa_ca, &fpa_cd, pdq_model::base, pdq_model::span, init_up, fpa_intr, pdq_ifstart,
                              stop_down}) {}
    void SetUp() override {
        nic_fixture::SetUp();
        chip = pdq_model{};
        if (!chip_attached) chip.attach();
        chip_attached = true;
    }
    void TearDown() override {
        if (sc != nullptr) {
            if (sc->sc_pdq != nullptr) {
                spl_guard s(IPL_NET);
                sc->sc_pdq->pdq_flags &= ~PDQ_RUNNING;
                chip.all_ones = false;
                pdq_stop(sc->sc_pdq);
            }
            nictest::free_groups(&sc->sc_ec);
            release(sc->sc_ih, sc->sc_ats, ifp);
            if (sc->sc_pdq != nullptr) {
                pdq_ifsubr_dma_free(sc);
                pdq_free(sc->sc_pdq);
            }
            ifmedia_delete_instance(&sc->sc_ifmedia, IFM_INST_ANY);
        }
        nic_fixture::TearDown();
        sc = nullptr;
        ifp = nullptr;
    }
    void attach(uint32_t latency = 0x40) {
        make_function(0x000f, 0, -1, PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED, 0x1011);
        pci.at(0, 3, 0).regs[PCI_BHLC_REG / 4] = latency << 8 | 0x10;
        device* d = attach_root("fpa");
        ASSERT_NE(d, nullptr);
        sc = reinterpret_cast<pdq_softc*>(d);
        ifp = pdq_ifp(sc);
        intr_arg = sc;
        if (ifunit("fpa0") == ifp) ifp->if_input = record_input;
    }
    // Attached, up, and the link available: transmission allowed.
    void attach_on_ring() {
        attach();
        ASSERT_NE(sc->sc_pdq, nullptr);
        ASSERT_EQ(init(), 0);
        drain();
        chip.set_state(4);
        intr();
        ASSERT_TRUE(sc->sc_pdq->pdq_flags & PDQ_TXOK);
        hosted::console_clear();
    }
    // Interrupts until the adapter has answered every queued command.
    void drain() {
        for (int i = 0; i < 8 && (sc->sc_pdq->pdq_command_info.ci_command_active ||
                                  sc->sc_pdq->pdq_command_info.ci_pending_commands);
             ++i)
            intr();
    }
    int posted_rx() const { return static_cast<int>((chip.rx_prod - chip.rx_cons) & 0xff); }
    std::vector<uint32_t> codes_since(size_t n) const {
        std::vector<uint32_t> v;
        for (size_t i = n; i < chip.commands.size(); ++i) v.push_back(chip.commands[i].code);
        return v;
    }
    // An LLC frame as the adapter stores it: three header bytes, frame control, addresses.
    static std::vector<uint8_t> fddi_frame(uint8_t fc, size_t n) {
        std::vector<uint8_t> f(n);
        for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(i * 7 + 1);
        f[3] = fc;
        return f;
    }

    pdq_model chip;
    pdq_softc* sc = nullptr;
    bool chip_attached = false;
};

}  // namespace
}  // namespace pdqtest
