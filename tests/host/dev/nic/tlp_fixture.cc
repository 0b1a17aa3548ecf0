// The attached tlp ports of tlp_fixture.h.
#include "tests/host/dev/nic/tlp_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/malloc.h"
#include "net/if_var.h"

cfdriver tlp_cd = {nullptr, "tlp", DV_IFNET, 0};

namespace tlptest {

std::vector<uint8_t> mii_21142_rom(const uint8_t (&ea)[6]) {
    // 21142 MII block: PHY number 0, no general-purpose and no reset sequence.
    return isv_rom(ea, {{3, leaf({ext_block(TULIP_ROM_MB_21142_MII, {0, 0, 0})})}});
}

std::vector<uint8_t> plain_rom(size_t size, std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> at) {
    std::vector<uint8_t> rom(size, 0xff);
    for (const auto& [off, b] : at)
        for (size_t i = 0; i < b.size() && off + i < size; ++i) rom[off + i] = b[i];
    return rom;
}

std::vector<uint8_t> address_rom(const uint8_t (&ea)[6]) {
    std::vector<uint8_t> rom(128, 0);
    auto w = [&](int i) { return uint32_t(ea[2 * i]) | uint32_t(ea[2 * i + 1]) << 8; };
    uint32_t s = 2 * w(0);
    if (s > 0xffff) s -= 0xffff;
    s += w(1);
    if (s > 0xffff) s -= 0xffff;
    s *= 2;
    if (s > 0xffff) s -= 0xffff;
    s += w(2);
    if (s >= 0xffff) s -= 0xffff;
    memcpy(&rom[0], ea, 6);
    rom[6] = static_cast<uint8_t>(s);
    rom[7] = static_cast<uint8_t>(s >> 8);
    for (int i = 0; i < 8; ++i) rom[8 + i] = rom[7 - i];
    for (int i = 0; i < 8; ++i) rom[16 + i] = rom[i];
    const uint8_t pattern[8] = {0xff, 0x00, 0x55, 0xaa, 0xff, 0x00, 0x55, 0xaa};
    memcpy(&rom[24], pattern, 8);
    return rom;
}

int select_media(tlp_softc* sc, uint32_t media) {
    ifmedia* ifm = &sc->sc_mii.mii_media;
    ifmedia_entry* e = ifmedia_match(ifm, media, ifm->ifm_mask);
    EXPECT_NE(e, nullptr) << std::hex << media;
    if (e == nullptr) return -1;
    ifm->ifm_cur = e;
    spl_guard s(IPL_NET);
    return tlp_mediachange(tlp_ifp(sc));
}

tlp_fixture::tlp_fixture()
    : nic_fixture({&tlp_pci_ca, &tlp_cd, tlp_model::default_base, tlp_model::span, tlp_init, tlp_intr, tlp_start,
                   tlp_stop}) {}

void tlp_fixture::SetUp() {
    nic_fixture::SetUp();
    tlp_srom_debug = 0;
    chip = tlp_model{};
    chip.srom = rom_words(mii_21142_rom(), 64);
    chip.phys = &phys;
    if (!chip_attached) chip.attach();
    chip_attached = true;
    ports.clear();
    psc = nullptr;
    sc = nullptr;
}

void tlp_fixture::TearDown() {
    for (tlp_pci_softc* p : ports) {
        tlp_softc* s = &p->sc_tulip;
        ifnet* i = tlp_ifp(s);
        if (s->sc_flags & TULIPF_ATTACHED) {
            spl_guard g(IPL_NET);
            if (if_flags_of(i) & IFF_RUNNING) tlp_stop(i, 1);
            tlp_rxdrain(s);
        }
        callout_stop(&s->sc_tick_callout);
        callout_stop(&s->sc_nway_callout);
        if (s->sc_powerhook != nullptr) powerhook_disestablish(s->sc_powerhook);
        release(p->sc_ih, s->sc_sdhook, i);
        tlp_free_media(s);
        if (s->sc_srom != nullptr && (p->sc_flags & TULIP_PCI_SLAVEROM) == 0) free(s->sc_srom, M_DEVBUF);
        s->sc_srom = nullptr;
    }
    nic_fixture::TearDown();
    ports.clear();
    psc = nullptr;
    sc = nullptr;
    ifp = nullptr;
}

tlp_pci_softc* tlp_fixture::attach(const tlp_board& b, tlp_model* m) {
    if (m == nullptr) m = &chip;
    make_function(b.product, b.revision, b.pm_state, b.pa_flags);
    // The shared helper makes an Intel function at device 3: give it this board's vendor
    // and place.
    uint32_t id = b.vendor | uint32_t(b.product) << 16;
    fake_function f = pci.at(0, 3, 0);
    pci.funcs.erase({0, 3, 0});
    f.regs[0] = id;
    f.regs[PCI_BHLC_REG / 4] = b.cacheline;
    // The power-management capability away from 0x40, which these chips use themselves.
    if (b.pm_state >= 0) {
        f.regs[PCI_CAPLISTPTR_REG / 4] = board_pm_cap;
        f.regs[board_pm_cap / 4] = f.regs[0x40 / 4];
        f.regs[board_pm_cap / 4 + 1] = f.regs[0x44 / 4];
        f.regs[0x40 / 4] = f.regs[0x44 / 4] = 0;
    }
    for (const auto& [reg, v] : b.config) f.regs[reg / 4] = v;
    pci.funcs[{0, b.devno, 0}] = f;
    pa.pa_intrline = b.intrline;
    pa.pa_id = id;
    pa.pa_device = b.devno;
    pa.pa_tag = pci_mode1_tag(0, b.devno, 0);
    if (b.phy_addr >= 0 && phys.phys.count(b.phy_addr) == 0) phys.add(b.phy_addr, 0x0141, 0x0c20, 0x7869).set_link(true);
    nictest::bar().base = m->base;
    // Every port of a board attaches from the same wildcard row.
    config_table[0].cf_fstate = FSTATE_STAR;
    device* d = attach_root("tlp");
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return nullptr;
    auto* p = reinterpret_cast<tlp_pci_softc*>(d);
    ports.push_back(p);
    if (psc == nullptr) {
        psc = p;
        sc = &p->sc_tulip;
        ifp = tlp_ifp(sc);
        intr_arg = sc;
    }
    return p;
}

tlp_board tlp_fixture::preset(kind k, tlp_model* m) {
    if (m == nullptr) m = &chip;
    tlp_board b;
    const std::vector<uint8_t> ea = bytes_of(board_address);
    switch (k) {
    case kind::dec21142: break;
    case kind::dec21143_sia:
        // SIA 10baseT and 10baseT-FDX, SYM 100baseTX: the 21142 engine's "auto" on top.
        b.revision = 0x41;
        b.phy_addr = -1;
        m->srom = rom_words(isv_rom(board_address, {{3, leaf({ext_block(TULIP_ROM_MB_21142_SIA, {0x00, 0, 0, 0, 0}),
                                                               ext_block(TULIP_ROM_MB_21142_SIA, {0x04, 0, 0, 0, 0}),
                                                               ext_block(TULIP_ROM_MB_21143_SYM,
                                                                         {0x03, 0, 0, 0, 0, 0x01, 0x80})})}}),
                            64);
        break;
    case kind::dec21140:
        b.product = 0x0009;
        b.revision = 0x12;
        m->srom = rom_words(isv_rom(board_address, {{3, leaf({ext_block(TULIP_ROM_MB_21140_MII, {0, 0, 0})}, 0x3f)}}), 64);
        break;
    case kind::dec21040:
        b.product = 0x0002;
        b.revision = 0x20;
        b.phy_addr = -1;
        m->rom = tlp_model::addr_rom_21040;
        m->addr_rom = address_rom(board_address);
        break;
    case kind::dm9102:
        b.vendor = 0x1282;
        b.product = 0x9102;
        b.revision = 0x10;
        m->srom = rom_words(plain_rom(128, {{20, ea}}), 64);
        break;
    case kind::winbond:
        b.vendor = 0x1050;
        b.product = 0x0840;
        m->shift = 2;
        m->srom = rom_words(plain_rom(128, {{0, ea}}), 64);
        break;
    case kind::al981:
        b.vendor = 0x1317;
        b.product = 0x0981;
        b.phy_addr = 0;
        m->admtek = true;
        m->srom = rom_words(plain_rom(128, {{8, ea}}), 64);
        break;
    case kind::pnic:
        b.vendor = 0x11ad;
        b.product = 0x0002;
        b.phy_addr = -1;
        m->rom = tlp_model::pnic_rom;
        // The ROM answers a word with its two bytes swapped.
        m->srom = {uint16_t(ea[0] << 8 | ea[1]), uint16_t(ea[2] << 8 | ea[3]), uint16_t(ea[4] << 8 | ea[5]), 0xffff};
        break;
    case kind::pmac:
        b.vendor = 0x10d9;
        b.product = 0x0531;
        b.revision = 0x20;                 // an MX98715A
        b.phy_addr = -1;
        m->srom = rom_words(plain_rom(128, {{0x70, {0x40}}, {0x40, ea}, {0x77, {0x0b}}}), 64);
        break;
    }
    return b;
}

void tlp_fixture::bring_up() {
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    ASSERT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    // The setup frame went out with the poll: its completion frees the ring.
    intr();
    ASSERT_EQ(sc->sc_flags & (TULIPF_DOING_SETUP | TULIPF_WANT_SETUP), 0u);
}

void tlp_fixture::deliver(const std::vector<uint8_t>& frame, const rx_options& o) {
    EXPECT_TRUE(chip.receive(frame, o));
    intr();
}

}  // namespace tlptest
