// The attached wm of wm_fixture.h: autoconfiguration rows, the wrapped register mapping,
// and the recording Ethernet layer.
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

// ---- The register mapping: the memory BAR lands on the model's port range.
namespace {
int unmap_count = 0;
bool bar_fails = false;
int bar_type = PCI_MAPREG_MEM_TYPE_32BIT;
}  // namespace
extern "C" int __wrap__Z12pci_bar_typePvji(pci_chipset_tag, pci_tag, int reg) {
    EXPECT_EQ(reg, 0x10);
    return bar_type;
}
extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(
    pci_attach_args*, int reg, int, int, bus_space_tag* tagp, bus_space_handle* handlep,
    bus_addr_t* basep, bus_size_t* sizep) {
    EXPECT_EQ(reg, 0x10);
    if (bar_fails) return 1;
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    if (handlep) *handlep = wmtest::wm_model::base;
    if (basep) *basep = 0xfebc0000;
    if (sizep) *sizep = wmtest::wm_model::span;
    return 0;
}
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag t, bus_space_handle h, bus_size_t size) {
    EXPECT_EQ(t, I386_BUS_SPACE_IO);
    EXPECT_EQ(h, wmtest::wm_model::base);
    EXPECT_EQ(size, wmtest::wm_model::span);
    ++unmap_count;
}

// ---- The Ethernet layer, recording.
namespace {
void record_input(ifnet*, mbuf* m) { wmtest::ether().input.push_back(m); }
}  // namespace

void ether_ifattach(ifnet* ifp, const uint8_t* lla) {
    ifp->if_data.ifi_type = IFT_ETHER;
    ifp->if_data.ifi_addrlen = ETHER_ADDR_LEN;
    ifp->if_data.ifi_hdrlen = ETHER_HDR_LEN;
    ifp->if_data.ifi_mtu = ETHERMTU;
    ifp->if_input = record_input;
    reinterpret_cast<ethercom*>(ifp)->ec_multiaddrs.init();
    if_alloc_sadl(ifp);
    memcpy(LLADDR(ifp->if_sadl), lla, ETHER_ADDR_LEN);
}

int ether_ioctl(ifnet*, uint32_t cmd, void*) {
    wmtest::ether().ioctls.push_back(cmd);
    return wmtest::ether().ioctl_result;
}

namespace wmtest {

ether_record& ether() {
    static ether_record r;
    return r;
}
int& memio_unmaps() { return unmap_count; }
bool& bar_map_fails() { return bar_fails; }
int& bar_type_answer() { return bar_type; }

void wm_fixture::SetUp() {
    net_test::SetUp();
    ether() = {};
    unmap_count = 0;
    bar_fails = false;
    bar_type = PCI_MAPREG_MEM_TYPE_32BIT;
    wm_cd = {nullptr, "wm", DV_IFNET, 0};
    ukphy_cd = {nullptr, "ukphy", DV_DULL, 0};
    config_table[0] = {&wm_ca, &wm_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names};
    config_table[1] = {&ukphy_ca, &ukphy_cd, 0, FSTATE_STAR, any_loc, 0, at_wm, phy_locnames};
    config_table[2] = {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
    device_list.init();
    pci_mode = 1;
    miitest::delay_reset();
    hosted::console_clear();
    // A fresh board: the models keep their addresses (the port model holds the chip's).
    pci.funcs.clear();
    chip = wm_model{};
    dma = nictest::dma_model{};
    phys = miitest::mii_bus_model{};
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
    free_input();
    net_test::TearDown();
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    sc = nullptr;
    ifp = nullptr;
}

void wm_fixture::attach(const wm_board& b) {
    uint32_t id = 0x8086u | uint32_t(b.product) << 16;
    fake_function& f = pci.add(0, 3, 0, id, 0x02000000u | b.revision);
    f.regs[PCI_INTERRUPT_REG / 4] = 0x0100u | board_irq;
    if (b.pm_state >= 0) {
        f.regs[PCI_COMMAND_STATUS_REG / 4] |= PCI_STATUS_CAPLIST_SUPPORT;
        f.regs[PCI_CAPLISTPTR_REG / 4] = 0x40;
        f.regs[0x40 / 4] = PCI_CAP_PWRMGMT;          // no next capability
        f.regs[0x44 / 4] = static_cast<uint32_t>(b.pm_state);
    }
    chip.reg(WMREG_STATUS) = b.status;
    if (b.phy) {
        miitest::phy_model& p = phys.add(1, 0x0141, 0x0c20, 0x7969);
        p.set_link(true);
    }
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED;
    pa.pa_device = 3;
    pa.pa_tag = pci_mode1_tag(0, 3, 0);
    pa.pa_id = id;
    pa.pa_class = 0x02000000u | b.revision;
    pa.pa_intrpin = 1;
    pa.pa_intrline = board_irq;
    pa.pa_rawintrpin = 1;
    cold = 1;
    device* d = config_root_found("wm", &pa);
    cold = 0;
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

mbuf* wm_fixture::packet(const std::vector<int>& lens, uint8_t seed) {
    mbuf* top = nullptr;
    mbuf** mp = &top;
    int total = 0;
    for (int len : lens) {
        mbuf* m = top == nullptr ? m_gethdr(M_WAIT, MT_DATA) : m_get(M_WAIT, MT_DATA);
        if (len > (top == nullptr ? MHLEN : MLEN)) MCLGET(m, M_WAIT);
        for (int i = 0; i < len; ++i) m->m_data[i] = static_cast<char>(seed + total + i);
        m->m_len = len;
        total += len;
        *mp = m;
        mp = &m->m_next;
    }
    top->m_pkthdr.len = total;
    top->m_pkthdr.rcvif = nullptr;
    return top;
}

mbuf* wm_fixture::ip_packet(int len, uint32_t csum_flags, uint32_t csum_data, int iphl) {
    mbuf* m = packet({len});
    auto* p = mtod<uint8_t>(m);
    p[12] = 0x08;
    p[13] = 0x00;
    p[14] = static_cast<uint8_t>(0x40 | (iphl / 4));
    m->m_pkthdr.csum_flags = csum_flags;
    m->m_pkthdr.csum_data = csum_data;
    return m;
}

void wm_fixture::free_input() {
    for (mbuf* m : ether().input) m_freem(m);
    ether().input.clear();
}

}  // namespace wmtest
