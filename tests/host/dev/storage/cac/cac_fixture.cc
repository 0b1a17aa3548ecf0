// The attached cac of cac_fixture.h.
#include "tests/host/dev/storage/cac/cac_fixture.h"

#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/disk.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "vm/uvm_km.h"

// Stands in for the kernel around the cac driver: it supplies the configuration tables, replaces
// BAR mapping and delays, and builds a fresh system for each test. SetUp() clears the global state
// and connects the board model, attach() describes a PCI function and hands it to
// autoconfiguration, and TearDown() quiets the controller before its requests are freed. The
// tables and bar_state are globals that outlive a fixture, so SetUp() has to restore what an
// earlier test changed.
cfdriver cac_cd = {nullptr, "cac", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_board[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const unit_locnames[] = {"unit", nullptr};
constexpr const char* const no_names[] = {nullptr};
cactest::bar_calls bar_state;
}  // namespace

// The parent lists hold indexes into this table and end at -1: at_board names entry 0, so the
// disks attach below the controller. The null entry ends the table.
cfdata config_table[] = {
    {&cac_pci_ca, &cac_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {&ld_cac_ca, &ld_cd, 0, FSTATE_STAR, any_loc, 0, at_board, unit_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args*, int reg, int type, int,
                                                                     bus_space_tag* tagp, bus_space_handle* handlep,
                                                                     bus_addr_t* basep, bus_size_t* sizep) {
    // Recorded before the failure check, so refused attempts are visible to tests too.
    bar_state.calls.emplace_back(reg, type);
    if (type == PCI_MAPREG_TYPE_MEM ? bar_state.mem_fails : bar_state.io_fails) return 1;
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    if (handlep) *handlep = cactest::cac_model::base;
    if (basep) *basep = cactest::cac_model::base;
    if (sizep) *sizep = cactest::cac_model::span;
    return 0;
}
// Waits take no time.
extern "C" void __wrap__Z5delayj(uint32_t) {}

namespace cactest {

bar_calls& bars() { return bar_state; }

void cac_fixture::SetUp() {
    // The kernel map is made once and kept for the whole process.
    if (kmem_map == nullptr) kmem_map_init();
    hosted::pit_fast_attach();
    hosted::console_clear();
    hosted::intr_reset(0);
    hosted::clock_start();
    disk_init();
    device_list.init();
    interrupt_config_queue.init();
    config_pending = 0;
    pci_mode = 1;
    cold = 0;
    bar_state = bar_calls{};
    dma.split_pages = true;
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    for (cfdriver* cd : {&cac_cd, &ld_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    model.attach();
}

void cac_fixture::TearDown() {
    // The sweep callout lives inside the softc and must be stopped before the requests it could
    // look at are cleared.
    if (sc != nullptr) {
        spl_guard s(IPL_BIO);
        callout_stop(&sc->sc_sweep);
    }
    if (sc != nullptr && sc->sc_ih != nullptr) pci_intr_disestablish(nullptr, sc->sc_ih);
    reqs.clear();
    hosted::intr_reset(0xffffffffu);
    cold = 1;
}

std::string cac_fixture::attach(uint32_t subsys, uint32_t id, uint32_t bar10, uint32_t bar14) {
    fake_function& f = pci.add(0, 6, 0, id, 0x01040000u);
    // The interrupt pin is in the second byte and the line in the lowest: pin 1 with IRQ 11 gives
    // 0x010b.
    f.regs[PCI_INTERRUPT_REG / 4] = 0x0100u | static_cast<uint32_t>(model.irq);
    f.regs[PCI_SUBSYS_ID_REG / 4] = subsys;
    f.regs[0x10 / 4] = bar10;
    f.regs[0x14 / 4] = bar14;
    // Decided before autoconfiguration runs, because the attach already uses the registers: 0x4050
    // and 0x4048 select the PCI layout, 0x4030 the older one.
    model.pci_family = subsys != SMART2P && (subsys >> 16) >= 0x4040;
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED;
    pa.pa_device = 6;
    pa.pa_tag = pci_mode1_tag(0, 6, 0);
    pa.pa_id = id;
    pa.pa_class = 0x01040000u;
    pa.pa_intrpin = 1;
    pa.pa_intrline = model.irq;
    pa.pa_rawintrpin = 1;
    size_t start = mark();
    device* d = config_root_found("cac", &pa);
    sc = reinterpret_cast<cac_softc*>(d);
    return console_since(start);
}

ld_cac_softc* cac_fixture::disk(int n) const {
    for (int i = 0; i < ld_cd.cd_ndevs; ++i) {
        auto* d = reinterpret_cast<ld_cac_softc*>(ld_cd.cd_devs[i]);
        // Compares the drive number on the controller, which need not equal the ld unit number.
        if (d != nullptr && d->sc_hwunit == n) return d;
    }
    return nullptr;
}


}  // namespace cactest
