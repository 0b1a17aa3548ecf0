// The attached wm of wm_fixture.h: its autoconfiguration rows and entry points.
#include "tests/host/dev/nic/wm_fixture.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/hooks.h"
#include "dev/mii/phy_special.h"
#include "net/if_var.h"

// ---- Autoconfiguration: wm at the root, the generic PHY below it.
cfdriver wm_cd = {nullptr, "wm", DV_IFNET, 0};
namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_wm[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const phy_locnames[] = {"phy", nullptr};
constexpr const char* const no_names[] = {nullptr};
}  // namespace
cfdata config_table[3];
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace wmtest {

void wm_fixture::SetUp() {
    nictest::bar() = {};
    nictest::bar().base = wm_model::base;
    nictest::bar().span = wm_model::span;
    nic_fixture::SetUp();
    wm_cd = {nullptr, "wm", DV_IFNET, 0};
    ukphy_cd = {nullptr, "ukphy", DV_DULL, 0};
    config_table[0] = {&wm_ca, &wm_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names};
    config_table[1] = {&ukphy_ca, &ukphy_cd, 0, FSTATE_STAR, any_loc, 0, at_wm, phy_locnames};
    config_table[2] = {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
    chip = wm_model{};
    chip.eeprom = eeprom_with_address(board_address);
    chip.phys = &phys;
    if (!chip_attached) chip.attach();
    chip_attached = true;
}

void wm_fixture::TearDown() {
    if (sc != nullptr) {
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        {
            spl_guard s(IPL_NET);
            wm_rxdrain(sc);
        }
        if (sc->sc_ih != nullptr) pci_intr_disestablish(nullptr, sc->sc_ih);
        if (sc->sc_sdhook != nullptr) shutdownhook_disestablish(sc->sc_sdhook);
        if (ifunit(ifp->if_xname) == ifp) if_detach(ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void wm_fixture::attach(const wm_board& b) {
    make_function(b.product, b.revision, b.pm_state, PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED);
    chip.reg(WMREG_STATUS) = b.status;
    if (b.phy) phys.add(1, 0x0141, 0x0c20, 0x7969).set_link(true);
    device* d = attach_root("wm");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<wm_softc*>(d);
    ifp = wm_ifp(sc);
}

int wm_fixture::init() {
    spl_guard s(IPL_NET);
    return wm_init(ifp);
}

int wm_fixture::intr() {
    spl_guard s(IPL_NET);
    return wm_intr(sc);
}

void wm_fixture::start() {
    spl_guard s(IPL_NET);
    wm_start(ifp);
}

void wm_fixture::stop(int disable) {
    spl_guard s(IPL_NET);
    wm_stop(ifp, disable);
}

void wm_fixture::send(mbuf* m) {
    {
        spl_guard s(IPL_NET);
        IF_ENQUEUE(&ifp->if_snd, m);
    }
    start();
}

}  // namespace wmtest
