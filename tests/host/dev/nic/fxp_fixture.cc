// The attached fxp of fxp_fixture.h: its autoconfiguration rows and entry points.
#include "tests/host/dev/nic/fxp_fixture.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/hooks.h"
#include "dev/mii/phy_special.h"
#include "net/if_var.h"

// ---- Autoconfiguration: fxp at the root, the generic PHY below it.
cfdriver fxp_cd = {nullptr, "fxp", DV_IFNET, 0};
namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_fxp[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const phy_locnames[] = {"phy", nullptr};
constexpr const char* const no_names[] = {nullptr};
}  // namespace
cfdata config_table[3];
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace fxptest {

void fxp_fixture::SetUp() {
    nictest::bar() = {};
    nictest::bar().base = fxp_model::base;
    nictest::bar().span = fxp_model::span;
    nic_fixture::SetUp();
    fxp_cd = {nullptr, "fxp", DV_IFNET, 0};
    ukphy_cd = {nullptr, "ukphy", DV_DULL, 0};
    config_table[0] = {&fxp_pci_ca, &fxp_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names};
    config_table[1] = {&ukphy_ca, &ukphy_cd, 0, FSTATE_STAR, any_loc, 0, at_fxp, phy_locnames};
    config_table[2] = {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
    fxp_tx_threshold = 64;
    fxp_rx_copy_short = 0;
    fxp_ucodes = fxp_ucode_table;
    chip = fxp_model{};
    chip.eeprom = fxp_eeprom(board_address, 1);
    chip.phys = &phys;
    if (!chip_attached) chip.attach();
    chip_attached = true;
}

void fxp_fixture::TearDown() {
    if (sc != nullptr) {
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        if (sc->sc_flags & FXPF_ATTACHED) {
            spl_guard s(IPL_NET);
            fxp_rx_release_all(sc);
        }
        if (sc->sc_ih != nullptr) pci_intr_disestablish(nullptr, sc->sc_ih);
        if (sc->sc_sdhook != nullptr) shutdownhook_disestablish(sc->sc_sdhook);
        if (sc->sc_powerhook != nullptr) powerhook_disestablish(sc->sc_powerhook);
        if (psc->psc_powerhook != nullptr) powerhook_disestablish(psc->psc_powerhook);
        if (ifunit(ifp->if_xname) == ifp) if_detach(ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    psc = nullptr;
    ifp = nullptr;
}

void fxp_fixture::attach(const fxp_board& b) {
    make_function(b.product, b.revision, b.pm_state, b.pa_flags);
    if (b.phy) phys.add(1, 0x0141, 0x0c20, 0x7869).set_link(true);
    device* d = attach_root("fxp");
    ASSERT_NE(d, nullptr);
    psc = reinterpret_cast<fxp_pci_softc*>(d);
    sc = &psc->psc_fxp;
    ifp = fxp_ifp(sc);
}

int fxp_fixture::init() {
    spl_guard s(IPL_NET);
    return fxp_init(ifp);
}

int fxp_fixture::intr() {
    spl_guard s(IPL_NET);
    return fxp_intr(sc);
}

void fxp_fixture::stop(int disable) {
    spl_guard s(IPL_NET);
    fxp_stop(ifp, disable);
}

void fxp_fixture::tick() { fxp_tick(sc); }

void fxp_fixture::send(mbuf* m) {
    spl_guard s(IPL_NET);
    IF_ENQUEUE(&ifp->if_snd, m);
    fxp_start(ifp);
}

}  // namespace fxptest
