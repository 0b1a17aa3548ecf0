// The attached mly of mly_fixture.h.
#include "tests/host/dev/storage/mly/mly_fixture.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/sdvar.h"

namespace {
// Links the driver into an autoconfiguration world of its own and points it at the controller
// model. SetUp puts the file's shared state (bar_fails, the cf_fstate values in config_table and
// the drivers' unit lists) back to its start and maps the model's ports. attach() then builds one
// PCI function with matching attach arguments and lets config_root_found() run the driver on it.
// The wrapped pci_bar_map hands out the model's port range whichever window is asked for.
constexpr int16_t none[] = {-1};
// The parent lists hold indexes into config_table and end at -1: at_mly means entry 0, at_scsibus
// entry 1. Reordering the table would break these lists, and also the code that changes entries 0
// and 1 by index.
constexpr int16_t at_mly[] = {0, -1};
constexpr int16_t at_scsibus[] = {1, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr int any2[] = {LOC_ANY, LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const unit_locnames[] = {"target", "lun", nullptr};
constexpr const char* const no_names[] = {nullptr};
bool bar_fails = false;
}  // namespace

cfdata config_table[] = {
    {&mly_ca, &mly_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    // The channels' buses, searched only in the tests that call with_buses().
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_DSTAR, any_loc, 0, at_mly, channel_locnames},
    {&sd_scsibus_ca, &sd_cd, 0, FSTATE_STAR, any2, 0, at_scsibus, unit_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

// Either window is the model's ports.
extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args*, int, int, int,
                                                                     bus_space_tag* tagp, bus_space_handle* handlep,
                                                                     bus_addr_t* basep, bus_size_t* sizep) {
    if (bar_fails) return 1;
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    if (handlep) *handlep = mlytest::mly_model::base;
    if (basep) *basep = mlytest::mly_model::base;
    if (sizep) *sizep = mlytest::mly_model::span;
    return 0;
}
// Busy waits through delay() return at once, so a loop that counts its delays runs to its limit
// without real time passing.
extern "C" void __wrap__Z5delayj(uint32_t) {}

namespace mlytest {

bool& bar_map_fails() { return bar_fails; }

// SetUp puts FSTATE_DSTAR back, so call this after SetUp and again after next_case().
void mly_fixture::with_buses() { config_table[1].cf_fstate = FSTATE_STAR; }

void mly_fixture::SetUp() {
    hosted::intr_reset(0);
    storagetest::adapter_world_fresh();
    pci_mode = 1;
    bar_fails = false;
    dma.split_pages = true;
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    config_table[1].cf_fstate = FSTATE_DSTAR;
    for (cfdriver* cd : {&mly_cd, &scsibus_cd, &sd_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    model.attach();
}

void mly_fixture::TearDown() {
    drop_requests();
    // The handle is null when the driver gave up before it established its interrupt, and sc is
    // null when nothing attached.
    if (sc != nullptr && sc->mly_ih != nullptr) pci_intr_disestablish(nullptr, sc->mly_ih);
    storagetest::adapter_world_drop();
}

std::string mly_fixture::attach(board b, uint32_t class_reg) {
    model.hwif = b.hwif;
    fake_function& f = pci.add(0, 8, 0, b.id, class_reg);
    // The pin goes in the second byte and the line in the lowest: pin 1 on irq 9 gives 0x0109.
    f.regs[PCI_INTERRUPT_REG / 4] = 0x0100u | static_cast<uint32_t>(model.irq);
    f.regs[0x2c / 4] = b.subsys;
    f.regs[0x10 / 4] = mly_model::base | 1;   // an I/O window
    f.regs[1] = 0x7;
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED;
    pa.pa_device = 8;
    pa.pa_tag = pci_mode1_tag(0, 8, 0);
    pa.pa_id = b.id;
    pa.pa_class = class_reg;
    pa.pa_intrpin = 1;
    pa.pa_intrline = model.irq;
    pa.pa_rawintrpin = 1;
    size_t start = mark();
    sc = reinterpret_cast<mly_softc*>(config_root_found("mly", &pa));
    return console_since(start);
}

int mly_fixture::free_ccbs() const {
    int n = 0;
    // The limit of 1000 ends the walk on a list that loops, so a damaged free list fails a count
    // instead of hanging the test.
    for (mly_ccb* c = sc->mly_ccb_free; c != nullptr && n < 1000; c = c->mc_link) ++n;
    return n;
}

}  // namespace mlytest
