// The attached ep of ep_fixture.h.
#include "tests/host/dev/nic/ep_fixture.h"

#include "tests/host/support/intr_model.h"

#include "bus/isa/isapnpvar.h"
#include "core/hooks.h"
#include "dev/nic/elink.h"
#include "net/if_var.h"

cfdriver ep_cd = {nullptr, "ep", DV_IFNET, 0};

namespace eptest {
namespace {
constexpr int16_t no_parents[] = {-1};
constexpr const char* const isa_names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};

// Each entry is unlinked before it is freed, because the loop reads the list head again; an empty
// list is left as it is.
void forget(elink_bus_list* l) {
    while (elink_done_bus* e = l->first) {
        elink_bus_list::remove(e);
        free(e, M_DEVBUF);
    }
}
}  // namespace

ep_fixture::ep_fixture() : nic_fixture({&ep_pci_ca, &ep_cd, pci_base, EP_IOSIZE, ep_init, ep_intr, epstart, ep_stop}) {}

void ep_fixture::SetUp() {
    nic_fixture::SetUp();
    nictest::isa_world_reset();
    hosted::ports_attach(0xcf8, 0xcff, {[this](uint16_t p, int w) { return pci.in(p, w); },
                                        [this](uint16_t p, uint32_t v, int w) { pci.out(p, v, w); }});
    // Both lists and the card count are globals that outlive the fixture object, so entries left
    // by one test would still be there when the next one probes.
    forget(&elink_reset_buses);
    forget(&ep_isa_buses);
    ep_isa_ncards = 0;
    id_port = {};
    cards.clear();
    pnp.reset();
    pci_card.reset();
    sc = nullptr;
    row = {};
}

void ep_fixture::TearDown() {
    if (sc != nullptr) {
        // The driver is stopped at IPL_NET while the interrupt model is still in place; the guard
        // ends with this block, before intr_reset.
        spl_guard s(IPL_NET);
        if_qflush(&ifp->if_snd);
        if (if_flags_of(ifp) & IFF_RUNNING) ep_stop(ifp, 0);
        ep_mbuf_release(sc);
        callout_stop(&sc->sc_mii_callout);
    }
    hosted::intr_reset();
    if (sc != nullptr) {
        if (sc->sd_hook != nullptr) shutdownhook_disestablish(sc->sd_hook);
        // The interface is detached only while its name still resolves to it, so a test that has
        // already detached it does not cause a second detach.
        if (ifunit(ifp->if_xname) == ifp) if_detach(ifp);
    }
    nic_fixture::TearDown();
    // This still reads the softc, so sc and ifp are cleared after it and not before.
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void ep_fixture::isa_cards(std::vector<elink_isa_card> list) {
    id_port.cards = std::move(list);
    cards.clear();
    for (auto& c : id_port.cards) {
        // The loop variable is a reference into id_port.cards, so the address goes into the ID
        // port's words and, by the copy below, into the register model. The even byte is the high
        // half: 0x12, 0x34 becomes 0x1234.
        for (int i = 0; i < 3; ++i) c.words[i] = static_cast<uint16_t>(board_address[2 * i] << 8 | board_address[2 * i + 1]);
        // The low five bits of the address word count 16-port steps above 0x200, so a code of 0x10
        // puts the model at 0x300.
        auto m = std::make_unique<ep_card>(static_cast<uint16_t>(0x200 + 0x10 * (c.words[EEPROM_ADDR_CFG] & 0x1f)));
        for (int i = 0; i < 32; ++i) m->eeprom[i] = c.words[i];
        m->attach();
        cards.push_back(std::move(m));
    }
    id_port.attach();
}

device* ep_fixture::attach_isa(int port, int irq, int unit) {
    ep_cd = {nullptr, "ep", DV_IFNET, 0};
    int l[ISACF_NLOCS] = {port, 0, LOC_ANY, 0, irq, LOC_ANY, LOC_ANY};
    memcpy(locs_, l, sizeof l);
    // The row and its locators are members because an attached device keeps a pointer to its
    // cfdata, which in turn points at locs_.
    row = {&ep_isa_ca, &ep_cd, static_cast<int16_t>(unit), FSTATE_STAR, locs_, 0, no_parents, isa_names};
    nictest::isa_args a(&row);
    device* d = nictest::isa_probe_attach(&row, a);
    use(d);
    return d;
}

void ep_fixture::attach_3c509() {
    isa_cards({elink_3c509(0x300, 10)});
    ASSERT_NE(attach_isa(), nullptr);
    ASSERT_TRUE(sc->sc_state & EP_ATTACHED);
}

device* ep_fixture::attach_isapnp(const char* logical, uint16_t base) {
    pnp = std::make_unique<ep_card>(base, strcmp(logical, "TCM5051") == 0);
    pnp->set_address(board_address);
    pnp->attach();
    // The braces zero the whole structure, so resources not filled in below have a count of zero.
    auto* ipa = new isapnp_attach_args{};
    strcpy(ipa->ipa_devlogic, logical);
    strcpy(ipa->ipa_devident, "3Com 3C509B EtherLink III");
    strcpy(ipa->ipa_devclass, "Ethernet");
    ipa->ipa_iot = I386_BUS_SPACE_IO;
    ipa->ipa_memt = I386_BUS_SPACE_MEM;
    ipa->ipa_ic = nictest::isa_ic();
    ipa->ipa_nio = 1;
    ipa->ipa_io[0].minbase = ipa->ipa_io[0].maxbase = base;
    ipa->ipa_io[0].length = 16;
    ipa->ipa_nirq = 1;
    ipa->ipa_irq[0].bits = 1u << 10;
    ipa->ipa_irq[0].flags = 0x01;
    ep_cd = {nullptr, "ep", DV_IFNET, 0};
    row = {&ep_isapnp_ca, &ep_cd, 0, FSTATE_STAR, locs_, 0, no_parents, nullptr};
    device* d = nullptr;
    // A match of zero or less leaves d null, and use() then clears sc and ifp.
    if (ep_isapnp_match(nictest::isa_bus(), &row, ipa) > 0) d = config_attach(nictest::isa_bus(), &row, ipa, nullptr);
    delete ipa;
    use(d);
    return d;
}

device* ep_fixture::attach_pci(uint16_t product) {
    // A second call keeps the same card model, with its registers and logs as they were.
    if (!pci_card) {
        pci_card = std::make_unique<ep_card>(pci_base);
        pci_card->set_address(board_address);
        pci_card->attach();
    }
    pci_card->mgmt.bus = &phys;
    make_function(product, 0, -1, PCI_FLAGS_IO_ENABLED, 0x10b7);
    device* d = attach_root("ep");
    use(d);
    return d;
}

// A PCI or Plug-and-Play model takes precedence. Among ISA cards the one at the softc's I/O base
// is chosen, and the first card when nothing is attached; at() throws if there are none.
ep_card& ep_fixture::card() {
    if (pci_card) return *pci_card;
    if (pnp) return *pnp;
    for (auto& c : cards)
        if (sc != nullptr && c->base == sc->sc_ioh) return *c;
    return *cards.at(0);
}

void ep_fixture::use(device* d) {
    // The cast relies on the device structure being at the start of the softc.
    sc = reinterpret_cast<ep_softc*>(d);
    ifp = d != nullptr ? ep_ifp(sc) : nullptr;
    intr_arg = sc;
    if (sc != nullptr && (sc->sc_state & EP_ATTACHED) == 0) {
        // Nothing of the interface exists: the teardown has nothing to stop.
        sc = nullptr;
        ifp = nullptr;
    }
}

void ep_fixture::up() {
    if_flags_set(ifp, IFF_UP);
    // A failed assertion returns from here, so the console and the card's logs keep what init left
    // in them.
    ASSERT_EQ(init(), 0);
    hosted::console_clear();
    card().commands.clear();
    card().media_writes.clear();
}

int ep_fixture::ioctl(uint32_t cmd, void* data) { return ep_ioctl(ifp, cmd, data); }

}  // namespace eptest
