// The attached twe of twe_fixture.h.
#include "tests/host/dev/storage/twe/twe_fixture.h"

#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/disk.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "vm/uvm_km.h"

cfdriver twe_cd = {nullptr, "twe", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_board[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const unit_locnames[] = {"unit", nullptr};
constexpr const char* const no_names[] = {nullptr};
bool bar_fails = false;
}  // namespace

cfdata config_table[] = {
    {&twe_ca, &twe_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {&ld_twe_ca, &ld_cd, 0, FSTATE_STAR, any_loc, 0, at_board, unit_locnames},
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
    EXPECT_EQ(reg, 0x10);
    EXPECT_EQ(type, PCI_MAPREG_TYPE_IO);
    if (bar_fails) return 1;
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    if (handlep) *handlep = twetest::twe_model::base;
    if (basep) *basep = twetest::twe_model::base;
    if (sizep) *sizep = twetest::twe_model::span;
    return 0;
}
// Waits take no time.
extern "C" void __wrap__Z5delayj(uint32_t) {}
// Wired kernel memory (the bounce buffers) can be made to run out.
bool kmem_fails = false;
extern "C" vaddr_t __real__Z16uvm_km_kmemallocP6vm_mapP10uvm_objectji(vm_map*, uvm_object*, vsize_t, int);
extern "C" vaddr_t __wrap__Z16uvm_km_kmemallocP6vm_mapP10uvm_objectji(vm_map* map, uvm_object* obj, vsize_t size,
                                                                       int flags) {
    if (kmem_fails) return 0;
    return __real__Z16uvm_km_kmemallocP6vm_mapP10uvm_objectji(map, obj, size, flags);
}

namespace twetest {

bool& bar_map_fails() { return bar_fails; }
bool& kmem_alloc_fails() { return kmem_fails; }

void twe_fixture::SetUp() {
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
    bar_fails = false;
    kmem_fails = false;
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    for (cfdriver* cd : {&twe_cd, &ld_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    model.attach();
}

void twe_fixture::TearDown() {
    if (sc != nullptr) {
        spl_guard s(IPL_BIO);
        callout_stop(&sc->sc_sweep);
        for (ld_twe_softc* d : sc->sc_units)
            if (d != nullptr) callout_stop(&d->sc_retry);
    }
    if (sc != nullptr && sc->sc_ih != nullptr) pci_intr_disestablish(nullptr, sc->sc_ih);
    reqs.clear();
    hosted::intr_reset(0xffffffffu);
    cold = 1;
}

std::string twe_fixture::attach(uint32_t product) {
    uint32_t id = 0x13c1u | product << 16;
    pci.add(0, 5, 0, id, 0x01040000u).regs[PCI_INTERRUPT_REG / 4] = 0x0100u | static_cast<uint32_t>(model.irq);
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED;
    pa.pa_device = 5;
    pa.pa_tag = pci_mode1_tag(0, 5, 0);
    pa.pa_id = id;
    pa.pa_class = 0x01040000u;
    pa.pa_intrpin = 1;
    pa.pa_intrline = model.irq;
    pa.pa_rawintrpin = 1;
    size_t start = mark();
    device* d = config_root_found("twe", &pa);
    sc = reinterpret_cast<twe_softc*>(d);
    return console_since(start);
}

ld_twe_softc* twe_fixture::disk(int n) const { return sc != nullptr ? sc->sc_units[n] : nullptr; }


int twe_fixture::free_ccbs() const {
    int n = 0;
    for (twe_ccb* c = sc->sc_free; c != nullptr && n < 1000; c = c->ccb_next) ++n;
    return n;
}

}  // namespace twetest
