// The attached sip and gsip of sip_fixture.h: their driver records and entry points.
#include "tests/host/dev/nic/sip_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if_var.h"

// Attaches a sip or gsip to the register model and takes it down again, with one template serving
// both builds and G choosing the driver entry points. SetUp renews the model and claims its ports
// once; attach then loads the station address where the chosen chip keeps it, creates the PCI
// function and PHYs, and runs autoconfiguration. TearDown stops, drains and releases what attach
// left in sc and ifp.
cfdriver sip_cd = {nullptr, "sip", DV_IFNET, 0};
cfdriver gsip_cd = {nullptr, "gsip", DV_IFNET, 0};

namespace siptest {

namespace {
// The base class takes the driver record in the constructor's initializer, so the choice by G has
// to be an expression that can be called there.
template <bool G> nictest::nic_driver driver() {
    if constexpr (G)
        return {&gsip_ca, &gsip_cd, sip_model::base, sip_model::span, gsip_init, gsip_intr, gsip_start, gsip_stop};
    else
        return {&sip_ca, &sip_cd, sip_model::base, sip_model::span, sip_init, sip_intr, sip_start, sip_stop};
}
}  // namespace

template <bool G> sip_fixture_t<G>::sip_fixture_t() : nic_fixture(driver<G>()) {}

template <bool G> sip_board sip_fixture_t<G>::default_board() {
    sip_board b;
    if (G) {
        b.chip = sip_chip::dp83820;
        b.product = PCI_PRODUCT_NS_DP83820;
        b.revision = 0;
    }
    return b;
}

template <bool G> void sip_fixture_t<G>::SetUp() {
    nic_fixture::SetUp();
    chip = sip_model{};
    chip.phys = &phys;
    chip.mdio.bus = &phys;
    // The handlers keep pointing at the same chip object after the assignment above, so the range
    // is claimed only once.
    if (!chip_attached) chip.attach();
    chip_attached = true;
}

template <bool G> void sip_fixture_t<G>::TearDown() {
    if (sc != nullptr) {
        if (if_flags_of(ifp) & IFF_RUNNING) stop(1);
        {
            // The drain runs with network interrupts held off, after the stop and before the hooks
            // are released.
            spl_guard s(IPL_NET);
            if constexpr (G) gsip_rxdrain(sc);
            else sip_rxdrain(sc);
        }
        nictest::free_groups(&sc->sc_ethercom);
        release(sc->sc_ih, sc->sc_sdhook, ifp);
    }
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

template <bool G> void sip_fixture_t<G>::attach(const sip_board& b) {
    chip.chip = b.chip;
    // A SiS 900 at revision 0x8f or below answers only at PHY address 0; the default board's 0x90
    // is just past that limit.
    chip.phy0_only = b.chip == sip_chip::sis900 && b.product == PCI_PRODUCT_SIS_900 && b.revision <= 0x8f;
    uint16_t vendor = b.chip == sip_chip::sis900 ? PCI_VENDOR_SIS : PCI_VENDOR_NS;
    // The station address where each chip keeps it: the SiS EEPROM words 8-10 and its NVRAM,
    // the National chips' EEPROM layouts.
    if (b.chip == sip_chip::sis900) {
        // The first byte of each pair is the low half: word 8 is byte 0 | byte 1 << 8.
        for (int i = 0; i < 3; ++i)
            chip.eeprom[8 + i] = static_cast<uint16_t>(board_address[2 * i] | board_address[2 * i + 1] << 8);
        // The reload command copies from here, so both ways of fetching the address agree.
        memcpy(chip.nvram_address, board_address, 6);
    } else if (b.chip == sip_chip::dp83815) {
        chip.eeprom = dp83815_eeprom(board_address);
    } else {
        chip.eeprom = dp83820_eeprom(board_address, 0x1234, b.dp83820_cfg);
    }
    // These changes come after the layout's checksum was computed, so on the National chips
    // changing a summed word leaves the checksum wrong unless the check byte is changed too.
    for (auto [i, v] : b.eeprom_words) chip.eeprom[i] = v;
    make_function(b.product, b.revision, b.pm_state, PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED, vendor);
    for (int a : b.phys) phys.add(a, 0x0141, 0x0c20, 0x7949).set_link(true);
    device* d = attach_root(G ? "gsip" : "sip");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<softc*>(d);
    ifp = &sc->sc_ethercom.ec_if;
    intr_arg = sc;
}

template <bool G> void sip_fixture_t<G>::attach_running(const sip_board& b) {
    attach(b);
    ASSERT_EQ(init(), 0);
    hosted::console_clear();
}

// The header declares these instantiations extern, so the member bodies are generated here for the
// test files to link against.
template class sip_fixture_t<false>;
template class sip_fixture_t<true>;

}  // namespace siptest
