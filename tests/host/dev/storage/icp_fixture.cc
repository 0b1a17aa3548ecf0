// The attached icp of icp_fixture.h.
#include "tests/host/dev/storage/icp_fixture.h"

#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/disk.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/sdvar.h"
#include "vm/uvm_km.h"

// Puts a modelled controller behind a fake PCI function and lets autoconfiguration attach the real
// drivers to it. SetUp() resets the driver lists, table states and mapping record before it
// connects the model's ports; attach() then adds the function, runs the match and keeps the softc
// that free_ccbs() and TearDown() work on. The wrapped BAR mapping hands the driver the model's
// port window and shares its record with the tests through bars().
cfdriver icp_cd = {nullptr, "icp", DV_DULL, 0};
cfdriver icpsp_cd = {nullptr, "icpsp", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
// Parent lists hold config_table indices ended by -1: 0 is the icp row, 2 icpsp, 3 scsibus. Moving
// a row means changing these and the subscripts used in with_buses() and SetUp().
constexpr int16_t at_icp[] = {0, -1};
constexpr int16_t at_icpsp[] = {2, -1};
constexpr int16_t at_scsibus[] = {3, -1};
constexpr int any2[] = {LOC_ANY, LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const target_locnames[] = {"target", "lun", nullptr};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const unit_locnames[] = {"unit", nullptr};
constexpr const char* const no_names[] = {nullptr};
icptest::bar_world the_bars;
// Where the class-4 windows other than DPMEM land: ports nobody answers.
constexpr uint16_t OTHER_WINDOW = 0x7000;
}  // namespace

cfdata config_table[] = {
    {&icp_pci_ca, &icp_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {&ld_icp_ca, &ld_cd, 0, FSTATE_STAR, any_loc, 0, at_icp, unit_locnames},
    {&icpsp_ca, &icpsp_cd, 0, FSTATE_STAR, any_loc, 0, at_icp, unit_locnames},
    // The raw channels' buses, searched only in the tests that call with_buses().
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_DSTAR, any_loc, 0, at_icpsp, channel_locnames},
    {&sd_scsibus_ca, &sd_cd, 0, FSTATE_STAR, any2, 0, at_scsibus, target_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

// The DPMEM window is the model's ports (every access goes through the tag it hands out).
extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args* pa, int reg, int type, int,
                                                                     bus_space_tag* tagp, bus_space_handle* handlep,
                                                                     bus_addr_t* basep, bus_size_t* sizep) {
    // Recorded before the scripted failures are checked, so a refused attempt shows up too.
    the_bars.calls.push_back({reg, type});
    for (const icptest::bar_call& f : the_bars.fails)
        if (f.reg == reg && f.type == type) return 1;
    // Products 0x02 to 0xff have DPMEM in BAR 0x18, others in 0x10. The default id 0x02001119 has
    // product 0x0200, so its window is BAR 0x10.
    bool pcinew = pci_product(pa->pa_id) <= 0x00ff && pci_product(pa->pa_id) > 1;
    bool dpmem = reg == (pcinew ? 0x18 : 0x10);
    uint16_t b = dpmem ? icptest::icp_model::base : OTHER_WINDOW;
    // The I/O tag is returned even for a memory BAR, which is what sends the driver's accesses to
    // the port model.
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    if (handlep) *handlep = b;
    if (basep) *basep = dpmem ? 0xfe000000u : b;
    if (sizep) *sizep = icptest::icp_model::span;
    return 0;
}
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag, bus_space_handle, bus_size_t) { ++the_bars.unmaps; }
// Waits take no time.
extern "C" void __wrap__Z5delayj(uint32_t) {}

namespace icptest {

bar_world& bars() { return the_bars; }

// Call between SetUp(), which puts the row back to FSTATE_DSTAR, and attach().
void icp_fixture::with_buses() { config_table[3].cf_fstate = FSTATE_STAR; }

void icp_fixture::SetUp() {
    hosted::intr_reset(0);
    storagetest::adapter_world_fresh();
    disk_init();
    pci_mode = 1;
    the_bars = {};
    dma.split_pages = true;
    // Attaching marks a non-star row as found; without this reset the next test's icp would not
    // match.
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    config_table[3].cf_fstate = FSTATE_DSTAR;
    for (cfdriver* cd : {&icp_cd, &ld_cd, &icpsp_cd, &scsibus_cd, &sd_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    model.attach();
}

void icp_fixture::TearDown() {
    drop_requests();
    // A watchdog left pending would fire on a later test's clock ticks with this test's softc.
    if (sc != nullptr) {
        spl_guard s(IPL_BIO);
        callout_stop(&sc->icp_wdog_callout);
    }
    if (sc != nullptr && sc->icp_ih != nullptr) pci_intr_disestablish(nullptr, sc->icp_ih);
    reqs.clear();
    storagetest::adapter_world_drop();
}

std::string icp_fixture::attach(uint32_t id, uint32_t class_reg) {
    // Interrupt pin 1 in the second byte and the line in the lowest: irq 11 gives 0x010b.
    pci.add(0, 6, 0, id, class_reg).regs[PCI_INTERRUPT_REG / 4] = 0x0100u | static_cast<uint32_t>(model.irq);
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED;
    pa.pa_device = 6;
    pa.pa_tag = pci_mode1_tag(0, 6, 0);
    pa.pa_id = id;
    pa.pa_class = class_reg;
    pa.pa_intrpin = 1;
    pa.pa_intrline = model.irq;
    pa.pa_rawintrpin = 1;
    size_t start = mark();
    device* d = config_root_found("icp", &pa);
    // Stays null when nothing matched, which TearDown() allows for.
    sc = reinterpret_cast<icp_softc*>(d);
    return console_since(start);
}

// Looks up by the controller's drive number, which can differ from the ld unit number.
ld_icp_softc* icp_fixture::disk(int unit) const {
    for (int i = 0; i < ld_cd.cd_ndevs; ++i) {
        auto* l = reinterpret_cast<ld_icp_softc*>(ld_cd.cd_devs[i]);
        if (l != nullptr && l->sc_hwunit == unit) return l;
    }
    return nullptr;
}

icpsp_softc* icp_fixture::channel(int bus) const {
    for (int i = 0; i < icpsp_cd.cd_ndevs; ++i) {
        auto* c = reinterpret_cast<icpsp_softc*>(icpsp_cd.cd_devs[i]);
        if (c != nullptr && c->sc_busno == bus) return c;
    }
    return nullptr;
}

int icp_fixture::channels() const {
    int n = 0;
    for (int i = 0; i < icpsp_cd.cd_ndevs; ++i) n += icpsp_cd.cd_devs[i] != nullptr;
    return n;
}

void icp_fixture::use_channel(int bus) { chan = &channel(bus)->sc_channel; }

int icp_fixture::free_ccbs() const {
    int n = 0;
    // The bound ends the walk if the list has become a cycle, so a block freed twice gives a wrong
    // count and not a hang.
    for (icp_ccb* c = sc->icp_free; c != nullptr && n < 1000; c = c->ic_next) ++n;
    return n;
}

}  // namespace icptest
