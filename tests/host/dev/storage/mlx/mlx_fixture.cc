// The attached mlx of mlx_fixture.h.
#include "tests/host/dev/storage/mlx/mlx_fixture.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/cred.h"
#include "core/disk.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/time.h"
#include "vm/uvm_km.h"


namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_board[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const unit_locnames[] = {"unit", nullptr};
constexpr const char* const no_names[] = {nullptr};
}  // namespace

// The ld entry's parent list `at_board` holds index 0, the controller's place in this table, so
// moving the controller entry means changing that list as well. The null entry ends the table.
cfdata config_table[] = {
    {&mlx_pci_ca, &mlx_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {&ld_mlx_ca, &ld_cd, 0, FSTATE_STAR, any_loc, 0, at_board, unit_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

// Takes the place of pci_bar_map through the linker's symbol wrapping, so the name must match the
// mangled signature exactly. An I/O request gets the model's own port range, whatever the register
// at that offset holds.
extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args*, int, int type, int,
                                                                     bus_space_tag* tagp, bus_space_handle* handlep,
                                                                     bus_addr_t* basep, bus_size_t* sizep) {
    if (type == PCI_MAPREG_TYPE_MEM) return 1;   // memory windows cannot be modelled here
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    if (handlep) *handlep = mlxtest::mlx_model::base;
    if (basep) *basep = mlxtest::mlx_model::base;
    if (sizep) *sizep = mlxtest::mlx_model::span;
    return 0;
}
// Busy waits return at once; time in these tests moves only when the clock is moved.
extern "C" void __wrap__Z5delayj(uint32_t) {}

namespace mlxtest {

void mlx_fixture::SetUp() {
    if (kmem_map == nullptr) kmem_map_init();
    hosted::pit_fast_attach();
    hosted::console_clear();
    hosted::intr_reset(0);
    hosted::clock_start();
    hosted::fibers_reset();
    disk_init();
    device_list.init();
    interrupt_config_queue.init();
    config_pending = 0;
    pci_mode = 1;
    cold = 0;
    securelevel = 0;
    mono_time = {1000, 0};
    dma.split_pages = true;
    // The table and the driver records are global, so what an earlier case attached would
    // otherwise still be there and shift the unit numbers.
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    for (cfdriver* cd : {&mlx_cd, &ld_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    model.attach();
}

void mlx_fixture::TearDown() {
    // The handler comes off while `sc` is still known; SetUp() clears the pointer for the next
    // case.
    if (sc != nullptr && sc->mlx_ih != nullptr) pci_intr_disestablish(nullptr, sc->mlx_ih);
    hosted::fibers_reset();
    reqs.clear();
    hosted::intr_reset(0xffffffffu);
    cold = 1;
}

std::string mlx_fixture::attach(int version) {
    model.version = version;
    // The vendor is in the low half and the device in the high half: version 3 gives 0x00021069.
    // Version 5 has a different vendor and also sets a subsystem ID below.
    uint32_t id = version == 5 ? 0x10651011u : 0x1069u | (version == 2 ? 0x0001u : version == 3 ? 0x0002u : 0x0010u) << 16;
    fake_function& f = pci.add(0, 8, 0, id, 0x01040000u);
    f.regs[PCI_INTERRUPT_REG / 4] = 0x0100u | static_cast<uint32_t>(model.irq);
    f.regs[PCI_SUBSYS_ID_REG / 4] = version == 5 ? 0x00201069u : 0;
    // The low bit set marks an I/O window at 0x8000; the next register describes a memory window.
    f.regs[0x10 / 4] = 0x00008001u;
    f.regs[0x14 / 4] = 0xfd000000u;
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED;
    pa.pa_device = 8;
    pa.pa_tag = pci_mode1_tag(0, 8, 0);
    pa.pa_id = id;
    pa.pa_class = 0x01040000u;
    pa.pa_intrpin = 1;
    pa.pa_intrline = model.irq;
    pa.pa_rawintrpin = 1;
    size_t start = mark();
    sc = reinterpret_cast<mlx_softc*>(config_root_found("mlx", &pa));
    return console_since(start);
}

ld_mlx_softc* mlx_fixture::disk(int drive) const {
    // The index here is the ld unit, which need not equal the drive number, so the match is on
    // `sc_hwunit`. Slots of detached disks are null.
    for (int i = 0; i < ld_cd.cd_ndevs; ++i) {
        auto* d = reinterpret_cast<ld_mlx_softc*>(ld_cd.cd_devs[i]);
        if (d != nullptr && d->sc_hwunit == drive) return d;
    }
    return nullptr;
}


int mlx_fixture::in_fiber(std::function<int()> fn) {
    int rv = -12345;
    bool finished = false;
    hosted::fiber_spawn(50, [&] {
        rv = fn();
        finished = true;
    });
    // Each round runs the fibers until they block, then delivers an interrupt. The clock advances
    // by one second only when the model has nothing waiting, so timeouts do not overtake answers
    // that are due. After 200 rounds the test fails and -12345 is returned.
    for (int i = 0; i < 200 && !finished; ++i) {
        hosted::fibers_run();
        model.interrupt();
        if (!finished && model.waiting() == 0) hosted::clock_tick(hz);   // a sleep's one-second retry
    }
    EXPECT_TRUE(finished) << "the fiber never finished";
    return rv;
}

}  // namespace mlxtest
