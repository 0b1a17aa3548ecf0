// The shared NIC test world of nic_fixture.h.
#include "tests/host/dev/nic/nic_fixture.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/hooks.h"
#include "dev/mii/phy_special.h"
#include "net/if_ether.h"
#include "net/if_var.h"

#include <algorithm>

// ---- Autoconfiguration: the driver under test at the root, the generic PHY below it.
namespace {
constexpr int16_t none[] = {-1};
// Parent lists hold indexes into config_table and end at -1: the PHY row may hang below row 0, the
// driver, while an empty list has no parent row.
constexpr int16_t at_nic[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const phy_locnames[] = {"phy", nullptr};
constexpr const char* const no_names[] = {nullptr};
}  // namespace
cfdata config_table[3];
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace {
// One state shared by all the BAR wrappers below. Tests change it through bar() to script failures
// and read the unmap counts; SetUp resets it.
nictest::bar_mapping bar_state;
void record_input(ifnet*, mbuf* m) { nictest::ether().input.push_back(m); }
}  // namespace

// The linker's wrap option matches the mangled name, which spells out the parameter types. If
// pci_bar_map's signature changes, this symbol must change with it or the calls are no longer
// intercepted.
extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(
    pci_attach_args*, int reg, int, int, bus_space_tag* tagp, bus_space_handle* handlep, bus_addr_t* basep,
    bus_size_t* sizep) {
    // The second BAR is decided first, so fails and fail_first act only on the other registers.
    if (reg == bar_state.second_reg) {
        if (bar_state.second_fails) return 1;
        if (tagp) *tagp = bar_state.second_tag;
        if (handlep) *handlep = bar_state.second_base;
        if (basep) *basep = 0xfebd0000;
        if (sizep) *sizep = bar_state.second_span;
        return 0;
    }
    if (bar_state.fails) return 1;
    // Fails a set number of calls, then succeeds: with fail_first at 2, the first two calls return
    // 1 and the third maps. This lets a test exercise a driver's retry on another register.
    if (bar_state.fail_first > 0) {
        --bar_state.fail_first;
        return 1;
    }
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    if (handlep) *handlep = bar_state.base;
    if (basep) *basep = 0xfebc0000;
    if (sizep) *sizep = bar_state.span;
    return 0;
}
extern "C" int __wrap__Z12pci_bar_typePvji(pci_chipset_tag, pci_tag, int) { return bar_state.type; }
// Memory space is never handed out here: a driver that prefers it falls back to I/O space.
extern "C" int __wrap__Z12pci_bar_infoPvjiiPjS0_Pi(pci_chipset_tag, pci_tag, int, int, bus_addr_t*, bus_size_t*, int*) {
    return 1;
}
extern "C" int __wrap__Z14i386_memio_mapjjjiPj(bus_space_tag t, bus_addr_t a, bus_size_t size, int, bus_space_handle* h) {
    // A test that expects direct mappings installs its own map hook; without one, any call fails
    // the test and the driver gets ENOMEM.
    if (bar_state.map) return bar_state.map(t, a, size, h);
    ADD_FAILURE() << "memory space mapped";
    return ENOMEM;
}
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag t, bus_space_handle h, bus_size_t size) {
    if (bar_state.unmap) {
        bar_state.unmap(t, h, size);
        return;
    }
    // Tag and handle together identify the second mapping, and its unmaps are counted apart, so a
    // test can tell which of the two was released.
    if (bar_state.second_reg >= 0 && t == bar_state.second_tag && h == bar_state.second_base) {
        EXPECT_EQ(size, bar_state.second_span);
        ++bar_state.second_unmaps;
        return;
    }
    EXPECT_EQ(t, I386_BUS_SPACE_IO);
    EXPECT_EQ(h, bar_state.base);
    EXPECT_EQ(size, bar_state.span);
    ++bar_state.unmaps;
}

// ---- The Ethernet layer, recording: the drivers' calls are wrapped at link time, so the
// layer's own routines (or their stand-ins) stay out of the way.
extern "C" void __wrap__Z14ether_ifattachP5ifnetPKh(ifnet* ifp, const uint8_t* lla) {
    ifp->if_data.ifi_type = IFT_ETHER;
    ifp->if_data.ifi_addrlen = ETHER_ADDR_LEN;
    ifp->if_data.ifi_hdrlen = ETHER_HDR_LEN;
    ifp->if_data.ifi_mtu = ETHERMTU;
    // Received frames end up in ether().input instead of the protocol stack. The record then owns
    // the mbufs until free_input releases them.
    ifp->if_input = record_input;
    // The cast relies on the ifnet being the first member of the driver's ethercom. The list must
    // be initialised here, before add_group inserts into it.
    reinterpret_cast<ethercom*>(ifp)->ec_multiaddrs.init();
    if_alloc_sadl(ifp);
    memcpy(LLADDR(ifp->if_sadl), lla, ETHER_ADDR_LEN);
}

extern "C" int __wrap__Z11ether_ioctlP5ifnetjPv(ifnet* ifp, uint32_t cmd, void*) {
    // The command is recorded before the answer is chosen, so refused requests show up in the list
    // too.
    nictest::ether().ioctls.push_back(cmd);
    if (nictest::ether().answer) return nictest::ether().answer(ifp, cmd);
    return nictest::ether().ioctl_result;
}

namespace nictest {

ether_record& ether() {
    static ether_record r;
    return r;
}
bar_mapping& bar() { return bar_state; }

ether_multi* add_group(ethercom* ec, std::initializer_list<uint8_t> lo, std::initializer_list<uint8_t> hi) {
    auto* enm = new ether_multi{};
    std::copy(lo.begin(), lo.end(), enm->enm_addrlo);
    // An empty hi makes a single-address entry, with both ends equal to lo; otherwise the entry
    // covers the range from lo to hi.
    if (hi.size() == 0) std::copy(lo.begin(), lo.end(), enm->enm_addrhi);
    else std::copy(hi.begin(), hi.end(), enm->enm_addrhi);
    enm->enm_ec = ec;
    ec->ec_multiaddrs.insert_head(enm);
    ++ec->ec_multicnt;
    return enm;
}

void free_groups(ethercom* ec) {
    // Rereads the head on each pass, because the entry just handled has been deleted. The entries
    // must come from add_group's new.
    while (ether_multi* e = ec->ec_multiaddrs.first) {
        ether_multi_list::remove(e);
        --ec->ec_multicnt;
        delete e;
    }
}

void nic_fixture::put_user(uint32_t uaddr, const void* p, size_t n) {
    memcpy(hosted::user_memory_ptr(uaddr, static_cast<uint32_t>(n)), p, n);
}

std::vector<uint8_t> nic_fixture::get_user(uint32_t uaddr, size_t n) {
    const uint8_t* p = hosted::user_memory_ptr(uaddr, static_cast<uint32_t>(n));
    return std::vector<uint8_t>(p, p + n);
}

int nic_fixture::ifreq_ioctl(uint32_t cmd, uint32_t uaddr) {
    ifreq ifr{};
    strlcpy(ifr.ifr_name, ifp->if_xname, sizeof ifr.ifr_name);
    // The request carries a user-space address in a pointer field. It is not a host pointer: the
    // bytes behind it are reached through put_user and get_user.
    ifr.ifru_data = reinterpret_cast<void*>(static_cast<uintptr_t>(uaddr));
    return ifp->if_ioctl(ifp, cmd, &ifr);
}

void nic_fixture::SetUp() {
    net_test::SetUp();
    // This drops the recorded mbuf pointers without freeing them, so free_input must have run
    // before, as TearDown does.
    ether() = {};
    bar_state = {};
    bar_state.base = drv_.base;
    bar_state.span = drv_.span;
    device_list.init();
    // Must agree with make_function, which builds its tag with pci_mode1_tag.
    pci_mode = 1;
    miitest::delay_reset();
    hosted::console_clear();
    // A fresh board: the models keep their addresses (port models hold them).
    pci.funcs.clear();
    // Assigned in place rather than reallocated, so the address of dma.tag handed out in pa_dmat
    // stays the same.
    dma = dma_model{};
    phys = miitest::mii_bus_model{};
    use_rows(drv_.ca, drv_.cd);
    ifp = nullptr;
    intr_arg = nullptr;
}

void nic_fixture::TearDown() {
    free_input();
    net_test::TearDown();
}

int nic_fixture::init() {
    // The driver's entry points run at IPL_NET here and in the next four helpers; the guard
    // restores the level on return.
    spl_guard s(IPL_NET);
    return drv_.init(ifp);
}

int nic_fixture::intr() {
    spl_guard s(IPL_NET);
    // Calls the handler directly, without going through the interrupt line. intr_arg is null after
    // SetUp, so the test must set it once the driver is attached.
    return drv_.intr(intr_arg);
}

void nic_fixture::start() {
    spl_guard s(IPL_NET);
    drv_.start(ifp);
}

void nic_fixture::stop(int disable) {
    spl_guard s(IPL_NET);
    drv_.stop(ifp, disable);
}

void nic_fixture::send(mbuf* m) {
    spl_guard s(IPL_NET);
    IF_ENQUEUE(&ifp->if_snd, m);
    drv_.start(ifp);
}

mbuf* nic_fixture::packet_of(const std::vector<uint8_t>& bytes) {
    const int len = static_cast<int>(bytes.size());
    mbuf* m = nettest::make_chain({len}, true);
    m_copyback(m, 0, len, bytes.data());
    return m;
}

std::vector<uint8_t> nic_fixture::send_bytes(mbuf* m) {
    // The bytes are copied first, because the driver owns the chain after send and may already
    // have freed it.
    std::vector<uint8_t> b = nettest::chain_bytes(m);
    send(m);
    return b;
}

void nic_fixture::expect_frame_up(const mbuf* m, const std::vector<uint8_t>& f) const {
    EXPECT_EQ(m->m_pkthdr.len, int(f.size()));
    EXPECT_EQ(m->m_len, int(f.size()));
    EXPECT_EQ(m->m_pkthdr.rcvif, ifp);
    EXPECT_EQ(nettest::chain_bytes(m), f);
    // The Ethernet header is 14 bytes, so the frame has to start 2 bytes past a 4-byte boundary: 2
    // + 14 = 16 puts the IP header on one.
    EXPECT_EQ((reinterpret_cast<uintptr_t>(m->m_data) + ETHER_HDR_LEN) % 4, 0u) << "IP header unaligned";
}

void nic_fixture::expect_attach_undone(const char* ifname) {
    EXPECT_EQ(dma.maps_live, 0);
    EXPECT_EQ(dma.loads_live, 0);
    EXPECT_EQ(dma.mem_live, 0);
    EXPECT_EQ(dma.mem_mapped, 0);
    EXPECT_EQ(line_handlers[board_irq], nullptr) << "the interrupt stays established";
    // Exactly one unmap is wanted: 0 means a leaked mapping, 2 a double release.
    EXPECT_EQ(bar_state.unmaps, 1) << "the registers stay mapped";
    EXPECT_EQ(ifunit(ifname), nullptr) << "a half-made interface was registered";
}

void nic_fixture::make_function(uint16_t product, uint8_t revision, int pm_state, uint32_t pa_flags,
                                uint16_t vendor) {
    // Vendor in the low half, product in the high half: 0x10ec and 0x8029 give 0x802910ec.
    uint32_t id = vendor | uint32_t(product) << 16;
    fake_function& f = pci.add(0, 3, 0, id, 0x02000000u | revision);
    f.regs[PCI_INTERRUPT_REG / 4] = 0x0100u | board_irq;
    // A negative pm_state builds a function with no capability list. Otherwise a single power
    // management capability sits at 0x40, and its control and status word at 0x44 starts in the
    // given state, for example 3 for D3.
    if (pm_state >= 0) {
        f.regs[PCI_COMMAND_STATUS_REG / 4] |= PCI_STATUS_CAPLIST_SUPPORT;
        f.regs[PCI_CAPLISTPTR_REG / 4] = 0x40;
        f.regs[0x40 / 4] = PCI_CAP_PWRMGMT;          // no next capability
        f.regs[0x44 / 4] = static_cast<uint32_t>(pm_state);
    }
    // The attach arguments repeat what the configuration space above holds; change both together,
    // or a driver sees two different devices.
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = pa_flags;
    pa.pa_device = 3;
    pa.pa_tag = pci_mode1_tag(0, 3, 0);
    pa.pa_id = id;
    pa.pa_class = 0x02000000u | revision;
    pa.pa_intrpin = 1;
    pa.pa_intrline = board_irq;
    pa.pa_rawintrpin = 1;
}

void nic_fixture::use_rows(const cfattach* ca, cfdriver* cd) {
    *cd = {nullptr, cd->cd_name, DV_IFNET, 0};
    ukphy_cd = {nullptr, "ukphy", DV_DULL, 0};
    // The driver has to stay in row 0, since config_root_table and at_nic both refer to it by that
    // index. The PHY row is starred, so it can attach more than once.
    config_table[0] = {ca, cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names};
    config_table[1] = {&ukphy_ca, &ukphy_cd, 0, FSTATE_STAR, any_loc, 0, at_nic, phy_locnames};
    config_table[2] = {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
}

void nic_fixture::release(intr_handler* ih, hook_entry* sdhook, ifnet* ifp) {
    if (ih != nullptr) pci_intr_disestablish(nullptr, ih);
    if (sdhook != nullptr) shutdownhook_disestablish(sdhook);
    // An attach that failed early never registered its interface, so it is detached only if the
    // name still leads to this very ifnet.
    if (ifunit(ifp->if_xname) == ifp) if_detach(ifp);
}

std::vector<uint8_t> nic_fixture::frame(int len, uint8_t seed) {
    std::vector<uint8_t> f(len);
    for (int i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seed + i);
    return f;
}

device* nic_fixture::attach_root(const char* driver) {
    // Attachment runs with cold set, as during boot, and cold is cleared again even when no device
    // was attached.
    cold = 1;
    device* d = config_root_found(driver, &pa);
    cold = 0;
    return d;
}

mbuf* nic_fixture::packet(const std::vector<int>& lens, uint8_t seed) {
    mbuf* top = nullptr;
    mbuf** mp = &top;
    int total = 0;
    for (int len : lens) {
        mbuf* m = top == nullptr ? m_gethdr(M_WAIT, MT_DATA) : m_get(M_WAIT, MT_DATA);
        // The first mbuf also holds the packet header, so its limit is MHLEN, smaller than the
        // MLEN of the others; longer pieces get a cluster.
        if (len > (top == nullptr ? MHLEN : MLEN)) MCLGET(m, M_WAIT);
        // The pattern runs on across mbuf boundaries: lengths 1, 1, 1 with seed 0x31 give 0x31,
        // 0x32, 0x33. A zero length leaves an empty mbuf in the chain.
        for (int i = 0; i < len; ++i) m->m_data[i] = static_cast<char>(seed + total + i);
        m->m_len = len;
        total += len;
        *mp = m;
        mp = &m->m_next;
    }
    // Needs at least one length in lens, since top is still null otherwise.
    top->m_pkthdr.len = total;
    top->m_pkthdr.rcvif = nullptr;
    return top;
}

mbuf* nic_fixture::ip_packet(int len, uint32_t csum_flags, uint32_t csum_data, int iphl) {
    mbuf* m = packet({len});
    auto* p = mtod<uint8_t>(m);
    p[12] = 0x08;
    p[13] = 0x00;
    // Version 4 and the header length in 32-bit words: iphl 20 gives 0x45, 24 gives 0x46. The
    // other bytes keep packet's pattern, so this is no complete IP header, and len must be at
    // least 15.
    p[14] = static_cast<uint8_t>(0x40 | (iphl / 4));
    m->m_pkthdr.csum_flags = csum_flags;
    m->m_pkthdr.csum_data = csum_data;
    return m;
}

void nic_fixture::free_input() {
    for (mbuf* m : ether().input) m_freem(m);
    // Clearing the list makes a second call harmless, where stale pointers would be freed twice.
    ether().input.clear();
}

}  // namespace nictest
