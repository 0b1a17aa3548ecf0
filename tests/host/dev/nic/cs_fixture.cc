// The attached cs of cs_fixture.h.
#include "tests/host/dev/nic/cs_fixture.h"

#include "tests/host/support/intr_model.h"

#include "core/hooks.h"
#include "net/if_var.h"

// Puts the cs driver on top of the chip model and gives tests short ways to drive it. SetUp resets
// the ISA world and the model. Attaching then goes through the ISA probe or straight to the core,
// and both ways end in use(), which aims sc, isc and ifp at the device and hands the model its DMA
// buffer or memory window. After up(), rx() and event() queue work at the chip and run the
// interrupt handler at once.
cfdriver cs_cd = {nullptr, "cs", DV_IFNET, 0};

namespace cstest {
namespace {
constexpr int16_t no_parents[] = {-1};
constexpr const char* const isa_names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
}  // namespace

cs_fixture::cs_fixture() : nic_fixture({&cs_isa_ca, &cs_cd, cs_port, 16, cs_init, cs_intr, cs_start, cs_stop}) {}

void cs_fixture::SetUp() {
    nic_fixture::SetUp();
    nictest::isa_world_reset();
    dmarec = {};
    dmarec.attach();
    nictest::isa_dma_init(&dma.tag);
    // The chip cannot be assigned, so it is destroyed and rebuilt in place. This returns every
    // field to its default before attach() registers handlers that hold its address.
    chip.~cs_chip();
    new (&chip) cs_chip(cs_port);
    chip.set_address(board_address);
    chip.attach();
    sc = nullptr;
    isc = nullptr;
    core = {};
    row = {};
}

void cs_fixture::TearDown() {
    if (sc != nullptr) {
        spl_guard s(IPL_NET);
        if_qflush(&ifp->if_snd);
        if (if_flags_of(ifp) & IFF_RUNNING) cs_stop(ifp, 0);
    }
    hosted::intr_reset();
    if (sc != nullptr) {
        cs_attach_cleanup(sc);
    }
    nic_fixture::TearDown();
    // Still needs sc, so the pointers are cleared only after this.
    if (sc != nullptr) ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
    sc = nullptr;
    isc = nullptr;
    ifp = nullptr;
}

void cs_fixture::eeprom(uint16_t isa_cfg, uint16_t mem_base, uint16_t adapter, uint16_t xmit) {
    chip.eeprom[EEPROM_ISA_CFG] = isa_cfg;
    chip.eeprom[EEPROM_MEM_BASE] = mem_base;
    chip.eeprom[EEPROM_ADPTR_CFG] = adapter;
    chip.eeprom[EEPROM_XMIT_CTL] = xmit;
}

device* cs_fixture::attach_isa(int port, int iomem, int iosiz, int irq, int drq) {
    cs_cd = {nullptr, "cs", DV_IFNET, 0};
    // The order must match isa_names.
    int l[ISACF_NLOCS] = {port, 0, iomem, iosiz, irq, drq, LOC_ANY};
    memcpy(locs_, l, sizeof l);
    row = {&cs_isa_ca, &cs_cd, 0, FSTATE_NOTFOUND, locs_, 0, no_parents, isa_names};
    nictest::isa_args a(&row);
    device* d = nictest::isa_probe_attach(&row, a);
    use(d);
    return d;
}

void cs_fixture::attach_board() {
    eeprom(0x0000);
    ASSERT_NE(attach_isa(), nullptr);
    // Fails when a device came back without CFGFLG_ATTACHED, since use() then clears sc.
    ASSERT_NE(sc, nullptr);
}

int cs_fixture::attach_core(uint32_t cfgflags) {
    strcpy(core.sc_cs.sc_dev.dev_name, "cs0");
    core.sc_cs.sc_dev.dev_flags = DVF_ACTIVE;
    core.sc_cs.sc_iot = I386_BUS_SPACE_IO;
    core.sc_cs.sc_memt = I386_BUS_SPACE_MEM;
    core.sc_cs.sc_ioh = cs_port;
    core.sc_cs.sc_irq = 10;
    core.sc_cs.sc_cfgflags = cfgflags;
    core.sc_drq = -1;
    const int r = cs_attach(&core.sc_cs, nullptr, nullptr, 0, 0);
    use(&core.sc_cs.sc_dev);
    return r;
}

void cs_fixture::use(device* d) {
    // Valid only while the device is the first member all the way down, as attach_core's
    // &core.sc_cs.sc_dev shows.
    isc = reinterpret_cast<cs_isa_softc*>(d);
    sc = d != nullptr ? &isc->sc_cs : nullptr;
    ifp = sc != nullptr ? cs_ifp(sc) : nullptr;
    intr_arg = sc;
    // TearDown takes a non-null sc to mean there is a device to stop and clean up.
    if (sc != nullptr && (sc->sc_cfgflags & CFGFLG_ATTACHED) == 0) {
        sc = nullptr;
        isc = nullptr;
        ifp = nullptr;
    }
    if (isc != nullptr && (sc->sc_cfgflags & CFGFLG_DMA_MODE)) {
        chip.dma_buf = isc->sc_dmabase;
        chip.dma_size = static_cast<uint32_t>(isc->sc_dmasize);
    }
    if (sc != nullptr && (sc->sc_cfgflags & CFGFLG_MEM_MODE))
        chip.window = nictest::isa_hole(sc->sc_pktpgaddr);
}

void cs_fixture::up() {
    if_flags_set(ifp, IFF_UP);
    // The window is plain memory, so it must be filled before init runs.
    if (chip.window != nullptr) chip.show_window();
    ASSERT_EQ(init(), 0);
    hosted::console_clear();
}

int cs_fixture::rx(const std::vector<uint8_t>& f, uint16_t length) {
    chip.receive(f, length);
    return intr();
}

int cs_fixture::event(uint16_t ev) {
    chip.isq.push_back(ev);
    return intr();
}

}  // namespace cstest
