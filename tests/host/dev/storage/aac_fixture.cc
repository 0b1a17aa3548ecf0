// The attached aac of aac_fixture.h.
#include "tests/host/dev/storage/aac_fixture.h"

#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/disk.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "vm/uvm_km.h"

// Gives a test a small kernel with one controller in it. The tables below let autoconfiguration
// attach an aac at the root and ld children under it, and the wrapped functions put its register
// window on the model's ports. SetUp resets the shared kernel state and must run before attach(),
// which builds the PCI function and probes it; TearDown then stops the timer and handler that
// still point at the softc.
cfdriver aac_cd = {nullptr, "aac", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
// Index 0 is the aac row of config_table, which makes it the parent of the ld row.
constexpr int16_t at_aac[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const unit_locnames[] = {"unit", nullptr};
constexpr const char* const no_names[] = {nullptr};
bool bar_fails = false;
int unmaps = 0;
}  // namespace

cfdata config_table[] = {
    {&aac_pci_ca, &aac_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {&ld_aac_ca, &ld_cd, 0, FSTATE_STAR, any_loc, 0, at_aac, unit_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

// The register window is the model's ports.
extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args*, int reg, int type, int,
                                                                     bus_space_tag* tagp, bus_space_handle* handlep,
                                                                     bus_addr_t* basep, bus_size_t* sizep) {
    EXPECT_EQ(reg, 0x10);
    EXPECT_EQ(type, 0);
    if (bar_fails) return 1;
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    if (handlep) *handlep = aactest::aac_model::base;
    if (basep) *basep = aactest::aac_model::base;
    if (sizep) *sizep = aactest::aac_model::span;
    return 0;
}
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag, bus_space_handle, bus_size_t) { ++unmaps; }
// Waits built on delay() take no real time, so a board that never comes ready fails quickly.
extern "C" void __wrap__Z5delayj(uint32_t) {}

namespace aactest {

bool& bar_map_fails() { return bar_fails; }
int bar_unmaps() { return unmaps; }

void aac_fixture::SetUp() {
    if (kmem_map == nullptr) kmem_map_init();
    hosted::intr_reset(0);
    hosted::pit_fast_attach();
    hosted::console_clear();
    hosted::clock_start();
    disk_init();
    device_list.init();
    interrupt_config_queue.init();
    config_pending = 0;
    pci_mode = 1;
    cold = 0;
    bar_fails = false;
    unmaps = 0;
    dma.split_pages = true;
    // An earlier case may have left this row claimed; resetting it lets the aac attach again as
    // unit 0.
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    for (cfdriver* cd : {&aac_cd, &ld_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    model.attach();
}

void aac_fixture::TearDown() {
    if (sc != nullptr) {
        // The sweep timer must not run while it is being stopped.
        spl_guard s(IPL_BIO);
        callout_stop(&sc->aac_sweep);
    }
    // The handler is null when the attach was refused or bring-up failed.
    if (sc != nullptr && sc->aac_ih != nullptr) pci_intr_disestablish(nullptr, sc->aac_ih);
    reqs.clear();
    hosted::intr_reset(0xffffffffu);
    cold = 1;
}

std::string aac_fixture::attach(board b, uint32_t class_reg, uint32_t command) {
    model.family = b.family;
    fake_function& f = pci.add(0, 7, 0, b.id, class_reg);
    // Pin 1 goes in the second byte and the line in the lowest: irq 10 gives 0x010a.
    f.regs[PCI_INTERRUPT_REG / 4] = 0x0100u | static_cast<uint32_t>(model.irq);
    f.regs[0x2c / 4] = b.subsys;
    f.regs[1] = command & 0x2;
    // Only the command bits the board keeps stick.
    f.after_write = [command](fake_function& fn, int reg) {
        // With command 0x2 the mask clears bit 0x4, so the driver's bus-master write is lost when
        // it reads the register back.
        if (reg == PCI_COMMAND_STATUS_REG) fn.regs[1] &= command | ~0x6u;
    };
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED;
    pa.pa_device = 7;
    pa.pa_tag = pci_mode1_tag(0, 7, 0);
    pa.pa_id = b.id;
    pa.pa_class = class_reg;
    pa.pa_intrpin = 1;
    pa.pa_intrline = model.irq;
    pa.pa_rawintrpin = 1;
    size_t start = mark();
    sc = reinterpret_cast<aac_softc*>(config_root_found("aac", &pa));
    return console_since(start);
}

// Searches by container number, not ld number: container 5 may be ld1. Null if no such disk
// attached.
ld_aac_softc* aac_fixture::disk(int unit) const {
    for (int i = 0; i < ld_cd.cd_ndevs; ++i) {
        auto* l = reinterpret_cast<ld_aac_softc*>(ld_cd.cd_devs[i]);
        if (l != nullptr && l->sc_hwunit == unit) return l;
    }
    return nullptr;
}

int aac_fixture::free_ccbs() const {
    int n = 0;
    // The bound ends the walk if a block freed twice has made the list circular.
    for (aac_ccb* c = sc->aac_ccb_free; c != nullptr && n < 1000; c = c->ac_next) ++n;
    return n;
}

}  // namespace aactest
