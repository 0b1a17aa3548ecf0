// The attached an of an_fixture.h.
#include "tests/host/dev/nic/an_fixture.h"

#include "tests/host/support/intr_model.h"

#include "bus/isa/isapnpvar.h"
#include "net/if_var.h"

// Attaches the an driver to a simulated card over PCI or ISA Plug-and-Play and takes it down after
// each test. An attach function supplies a card with factory records if the test has not, runs the
// driver's attach and hands the device to use, which sets sc and ifp. A test then calls up and, if
// it needs a link, associate, in that order. Whether sc is null tells TearDown if there is an
// interface to stop.
cfdriver an_cd = {nullptr, "an", DV_IFNET, 0};

namespace antest {
namespace {
constexpr int16_t no_parents[] = {-1};
}  // namespace

bytes key_record(uint16_t index, uint8_t addr0, uint16_t len) {
    rec_data r(AN_LEN_WEPKEY);
    r.u16(AN_KEY_INDEX, index).u16(AN_KEY_LEN, len);
    // Card offsets run two ahead of the data bytes. Only the first address byte is set; the key
    // bytes stay zero whatever the length says.
    r.d.at(AN_KEY_MAC - 2) = addr0;
    return r.record();
}

uint16_t rec16(const bytes& card_rec, int off) {
    // Low byte first. The offset is used as it stands because card_rec is the whole record, not
    // just the data that rec_data indexes.
    return static_cast<uint16_t>(card_rec.at(off) | card_rec.at(off + 1) << 8);
}

an_fixture::an_fixture()
    : nic_fixture({&an_pci_ca, &an_cd, pci_base, AN_IOSIZ, an_init, an_intr, an_start, an_stop}) {}

void an_fixture::SetUp() {
    nic_fixture::SetUp();
    nictest::isa_world_reset();
    hosted::ports_attach(0xcf8, 0xcff, {[this](uint16_t p, int w) { return pci.in(p, w); },
                                        [this](uint16_t p, uint32_t v, int w) { pci.out(p, v, w); }});
    hosted::user_memory_reset(UBASE, 0x4000);
    // Drops the device table left by the previous test.
    an_cd = {nullptr, "an", DV_IFNET, 0};
    card.reset();
    sc = nullptr;
    row = {};
}

void an_fixture::TearDown() {
    if (sc != nullptr) {
        // Blocks network interrupts while the queue, the interface and the statistics timer are
        // stopped; released at the end of this block.
        spl_guard s(IPL_NET);
        if_qflush(&ifp->if_snd);
        an_stop(ifp, 1);
        callout_stop(&sc->sc_stat_ch);
    }
    hosted::intr_reset();
    // A test may already have detached the interface, so it is detached only if its name still
    // leads to it.
    if (sc != nullptr && ifunit(ifp->if_xname) == ifp) if_detach(ifp);
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void an_fixture::factory_records(an_card& c) {
    c.records[AN_RID_GENCONFIG] = rec_data(AN_LEN_GENCONFIG).u16(AN_CFG_OPMODE, 1).u16(AN_CFG_LISTEN, 100).record();
    c.records[AN_RID_CAPABILITIES] = rec_data(AN_LEN_CAPABILITIES)
                                         .put(AN_CAPS_OUI_MAC, bytes(board_address, board_address + 6))
                                         .put(AN_CAPS_RATES, {2, 4, 11, 22, 0, 0, 0, 0})
                                         .record();
    c.records[AN_RID_SSIDLIST] = rec_data(AN_LEN_SSIDLIST).u16(AN_SSID1_LEN, 4).put(AN_SSID1, {'h', 'o', 'm', 'e'}).record();
    c.records[AN_RID_APLIST] = rec_data(AN_LEN_APLIST).record();
    c.records[AN_RID_WEP_TEMP] = key_record(0, 1, 5);
    // The second record is the selector: its address byte names transmit slot 1, and it carries no
    // key, hence length 0.
    c.record_cycle[AN_RID_WEP_PERM] = {key_record(1, 1, 13), key_record(AN_KEY_TXKEY_INDEX, 1, 0)};
    c.records[AN_RID_STATUS] = rec_data(AN_LEN_STATUS).record();
}

device* an_fixture::attach_pci(uint16_t product) {
    // A card the test has already created keeps its records, and attaching it to its ports is then
    // up to the test.
    if (!card) {
        card = std::make_unique<an_card>(pci_base);
        factory_records(*card);
        card->attach();
    }
    make_function(product, 0, -1, PCI_FLAGS_IO_ENABLED, 0x14b9);
    device* d = attach_root("an");
    use(d);
    return d;
}

device* an_fixture::attach_isapnp(int nirq) {
    if (!card) {
        card = std::make_unique<an_card>(pnp_base);
        factory_records(*card);
        card->attach();
    }
    auto ipa = std::make_unique<isapnp_attach_args>();
    strcpy(ipa->ipa_devlogic, "AOL0001");
    strcpy(ipa->ipa_devident, "Aironet 4800");
    strcpy(ipa->ipa_devclass, "Network");
    ipa->ipa_iot = I386_BUS_SPACE_IO;
    ipa->ipa_memt = I386_BUS_SPACE_MEM;
    ipa->ipa_ic = nictest::isa_ic();
    ipa->ipa_nio = 1;
    ipa->ipa_io[0].minbase = ipa->ipa_io[0].maxbase = pnp_base;
    ipa->ipa_io[0].length = 64;
    ipa->ipa_nirq = nirq;
    if (nirq > 0) {
        ipa->ipa_irq[0].bits = 1u << pnp_irq;
        ipa->ipa_irq[0].flags = 0x01;
    }
    // A member rather than a local, because the attached device goes on pointing at its
    // configuration row.
    row = {&an_isapnp_ca, &an_cd, 0, FSTATE_STAR, locs_, 0, no_parents, nullptr};
    device* d = nullptr;
    if (an_isapnp_match(nictest::isa_bus(), &row, ipa.get()) > 0)
        d = config_attach(nictest::isa_bus(), &row, ipa.get(), nullptr);
    use(d);
    return d;
}

void an_fixture::use(device* d) {
    sc = reinterpret_cast<an_softc*>(d);
    ifp = sc != nullptr ? an_ifp(sc) : nullptr;
    // Set before the check below, so it keeps the device even when sc is cleared.
    intr_arg = sc;
    if (sc != nullptr && ifp->if_softc != sc) {
        // The attach failed before the interface existed: nothing to stop.
        sc = nullptr;
        ifp = nullptr;
    }
}

void an_fixture::clear_logs() {
    hosted::console_clear();
    card->commands.clear();
    card->written.clear();
    card->sent.clear();
    card->sent_fids.clear();
    card->freed_fids.clear();
    card->stuck_acks = 0;
}

void an_fixture::up() {
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    // Cleared last, so a test sees only what follows initialisation.
    clear_logs();
}

void an_fixture::associate() {
    card->link(AN_LINKSTAT_ASSOCIATED);
    // The driver learns of the association only when its interrupt routine runs; 1 means it
    // claimed the interrupt.
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(sc->sc_associated, 1);
}

int an_fixture::ioctl(uint32_t cmd, void* data) { return an_ioctl(ifp, cmd, data); }


}  // namespace antest
