// The attached wi of wi_fixture.h.
#include "tests/host/dev/nic/wi_fixture.h"

#include "tests/host/support/intr_model.h"

#include "core/hooks.h"
#include "net/if_var.h"

// Runs the wi driver against a simulated card. attach() makes a card of the wanted family, fills
// in the records the driver identifies it by, places it behind the base address register and
// configures the driver; use() then takes over the resulting device. A card that already exists is
// kept, so a test can prepare its own before calling attach(). TearDown() stops the driver before
// it takes away the interrupts and the interface.
cfdriver wi_cd = {nullptr, "wi", DV_IFNET, 0};

namespace witest {

wi_fixture::wi_fixture()
    : nic_fixture({&wi_pci_ca, &wi_cd, bridged_base, 0x80, wi_init, wi_intr, wi_start, wi_stop}) {}

void wi_fixture::SetUp() {
    nic_fixture::SetUp();
    hosted::ports_reset();                 // no card of an earlier case answers any more
    // The reset above dropped the PCI configuration ports as well, so they are claimed again
    // before anything probes the bus.
    hosted::ports_attach(0xcf8, 0xcff, {[this](uint16_t p, int w) { return pci.in(p, w); },
                                        [this](uint16_t p, uint32_t v, int w) { pci.out(p, v, w); }});
    hosted::user_memory_reset(UBASE, 0x4000);
    wi_cd = {nullptr, "wi", DV_IFNET, 0};
    card.reset();
    sc = nullptr;
    memset(attr_mem, 0, sizeof attr_mem);
}

void wi_fixture::TearDown() {
    if (sc != nullptr) {
        spl_guard s(IPL_NET);
        // Queued packets go first, so stopping the interface leaves none behind on the send queue.
        if_qflush(&ifp->if_snd);
        wi_stop(ifp, 0);
        auto* psc = reinterpret_cast<wi_pci_softc*>(sc);
        // The hook's argument would outlive the device and be called with a stale record at the
        // next power event.
        if (psc->psc_powerhook != nullptr) powerhook_disestablish(static_cast<powerhook*>(psc->psc_powerhook));
    }
    hosted::intr_reset();
    // A test may have detached the interface already; looking it up by name avoids doing so twice.
    if (sc != nullptr && ifunit(ifp->if_xname) == ifp) if_detach(ifp);
    nic_fixture::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void wi_fixture::card_records(wi_card& c, family f) {
    std::vector<uint16_t> mac;
    // Records hold little-endian words. The address 52:54:00:12:34:56 becomes 0x5452, 0x1200,
    // 0x5634.
    for (int i = 0; i < 3; ++i) mac.push_back(static_cast<uint16_t>(board_address[2 * i] | board_address[2 * i + 1] << 8));
    c.records[WI_RID_MAC_NODE] = ltv(WI_RID_MAC_NODE, mac);
    c.records[WI_RID_OWN_CHNL] = ltv(WI_RID_OWN_CHNL, {3});
    c.records[WI_RID_WEP_AVAIL] = ltv(WI_RID_WEP_AVAIL, {1});
    switch (f) {
    case family::lucent:
        c.records[WI_RID_CARD_ID] = ltv(WI_RID_CARD_ID, {0x0001, 0, 0, 0});
        c.records[WI_RID_STA_IDENTITY] = ltv(WI_RID_STA_IDENTITY, {0, 1, 6, 16});
        break;
    case family::intersil:
        c.records[WI_RID_CARD_ID] = ltv(WI_RID_CARD_ID, {0x8013, 0, 0, 0});
        c.records[WI_RID_PRI_IDENTITY] = ltv(WI_RID_PRI_IDENTITY, {0, 0, 1, 1});
        c.records[WI_RID_STA_IDENTITY] = ltv(WI_RID_STA_IDENTITY, {0, 1, 1, 5});
        break;
    case family::symbol: {
        c.records[WI_RID_CARD_ID] = ltv(WI_RID_CARD_ID, {0x8003, 0, 0, 0});
        c.records[WI_RID_PRI_IDENTITY] = ltv(WI_RID_PRI_IDENTITY, {0, 0, 1, 1});
        c.records[WI_RID_STA_IDENTITY] = ltv(WI_RID_STA_IDENTITY, {0, 2, 1, 1});
        const char s[12] = "V2.90-06";
        std::vector<uint16_t> w;
        // Two characters per word, low byte first: "V2" gives 0x3256. The array is zero-filled
        // past the text, so the last two words are 0 and end the string.
        for (int i = 0; i < 6; ++i) w.push_back(static_cast<uint16_t>(uint8_t(s[2 * i]) | uint8_t(s[2 * i + 1]) << 8));
        c.records[WI_RID_SYMBOL_IDENTITY] = ltv(WI_RID_SYMBOL_IDENTITY, w);
        break;
    }
    }
}

device* wi_fixture::attach(family f, bool native, uint16_t product) {
    const uint16_t base = native ? native_base : bridged_base;
    if (!card) {
        card = std::make_unique<wi_card>(base, native ? 2 : 1);
        card_records(*card, f);
    }
    card->attach();
    nictest::bar() = {};
    nictest::bar().base = base;
    nictest::bar().span = 0x80;
    // The bridged board has a second window, in memory space. Its handle is the host address of
    // attr_mem, so the driver's accesses land in that array.
    if (!native) {
        nictest::bar().second_reg = 0x18;
        nictest::bar().second_tag = I386_BUS_SPACE_MEM;
        nictest::bar().second_base = static_cast<bus_space_handle>(reinterpret_cast<uintptr_t>(attr_mem));
        nictest::bar().second_span = sizeof attr_mem;
    }
    if (product == 0) product = native ? 0x3873 : 0x1102;
    make_function(product, 0x01, -1, PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED, native ? 0x1260 : 0x16ab);
    device* d = attach_root("wi");
    use(d);
    return d;
}

void wi_fixture::use(device* d) {
    sc = reinterpret_cast<wi_softc*>(d);
    ifp = sc != nullptr ? wi_ifp(sc) : nullptr;
    intr_arg = sc;
    // An attach that gave up leaves sc_attached clear. Dropping both pointers makes TearDown()
    // skip the device, while intr_arg keeps the record.
    if (sc != nullptr && !sc->sc_attached) {
        sc = nullptr;
        ifp = nullptr;
    }
}

void wi_fixture::clear_logs() {
    hosted::console_clear();
    card->commands.clear();
    card->written.clear();
    card->sent.clear();
    card->sent_fids.clear();
    card->reset_writes.clear();
}

void wi_fixture::up() {
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    // Empties the logs after init, so a test sees only what its own steps cause.
    clear_logs();
}

int wi_fixture::ioctl(uint32_t cmd, void* data) { return wi_ioctl(ifp, cmd, data); }

// The length is passed on as given and not derived from words, so a test can send one that
// disagrees. The words themselves must fit wi_val, as the copy has no check.
int wi_fixture::generic(uint32_t cmd, uint16_t len, uint16_t type, const std::vector<uint16_t>& words) {
    wi_ltv_gen r{};
    r.wi_len = len;
    r.wi_type = type;
    std::copy(words.begin(), words.end(), r.wi_val);
    put_user(UBASE, &r, sizeof r);
    return ifreq_ioctl(cmd, UBASE);
}

// Reads the same user address generic() fills, so it must be called before the next request
// overwrites the reply.
wi_ltv_gen wi_fixture::user_ltv() {
    wi_ltv_gen r;
    memcpy(&r, hosted::user_memory_ptr(UBASE, sizeof r), sizeof r);
    return r;
}


}  // namespace witest
