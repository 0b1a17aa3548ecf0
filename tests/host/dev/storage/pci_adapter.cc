// The shared pieces of the PCI host adapters' fixtures (pci_adapter.h).
#include "tests/host/dev/storage/pci_adapter.h"

#include "tests/host/support/intr_model.h"
#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/malloc.h"
#include "dev/scsipi/scsiconf.h"

namespace {
// Shared by the two wrapped functions below. pci_adapter_window sets all four values together, so
// a failure switch or unmap count from one test does not reach the next.
uint16_t window_base = 0;
uint32_t window_span = 0;
bool bar_fails = false;
int bar_unmaps = 0;
}  // namespace

// The linker's wrap option works on symbol names, so this carries the mangled name of pci_bar_map
// after the prefix, and extern "C" keeps it from being mangled again.
extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args*, int reg, int type, int,
                                                                     bus_space_tag* tagp, bus_space_handle* handlep,
                                                                     bus_addr_t* basep, bus_size_t* sizep) {
    EXPECT_EQ(reg, 0x10);
    EXPECT_EQ(type, PCI_MAPREG_TYPE_IO);
    // Register and type are checked even for a mapping told to fail; the output parameters are
    // then left untouched.
    if (bar_fails) return 1;
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    // The handle is the port base itself, which is what lets the unmap below recognise it.
    if (handlep) *handlep = window_base;
    if (basep) *basep = window_base;
    if (sizep) *sizep = window_span;
    return 0;
}
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag, bus_space_handle h, bus_size_t) {
    EXPECT_EQ(h, window_base);
    ++bar_unmaps;
}
namespace storagetest {

void pci_adapter_window(uint16_t base, uint32_t span) {
    window_base = base;
    window_span = span;
    bar_fails = false;
    bar_unmaps = 0;
}
bool& pci_bar_map_fails() { return bar_fails; }
int pci_bar_unmaps() { return bar_unmaps; }

fake_function& pci_adapter_board(pci_fixture& pci, pci_attach_args& pa, bus_dma_tag* dmat, int dev, uint32_t id,
                                 uint32_t class_reg, int irq, bool pin) {
    fake_function& f = pci.add(0, dev, 0, id, class_reg);
    // Registers are indexed by 32-bit word, hence the division by 4. The line sits in the low byte
    // and the pin in the next: irq 11 with a pin gives 0x010b.
    f.regs[PCI_INTERRUPT_REG / 4] = (pin ? 0x0100u : 0) | static_cast<uint32_t>(irq);
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = dmat;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED;
    pa.pa_device = dev;
    pa.pa_tag = pci_mode1_tag(0, dev, 0);
    pa.pa_id = id;
    pa.pa_class = class_reg;
    pa.pa_intrpin = pin ? 1 : 0;
    pa.pa_intrline = irq;
    pa.pa_rawintrpin = pa.pa_intrpin;
    return f;
}

void pci_adapter_fixture::reset_world(cfdriver* cd, uint16_t base, uint32_t span) {
    hosted::intr_reset(0);
    adapter_world_fresh();
    pci_mode = 1;
    pci_adapter_window(base, span);
    // The table outlives a test, so state left in its rows by an earlier attach must be undone
    // before the board can be found again.
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    config_table[1].cf_unit = 0;
    for (cfdriver* d : {cd, &scsibus_cd}) {
        d->cd_devs = nullptr;
        d->cd_ndevs = 0;
    }
    dma.split_pages = true;
    // Until attach_board sets it, pci_command() returns 0.
    fn_ = nullptr;
}

// Transfers go first, while the adapter still exists; `ih` may be null when no interrupt was
// established.
void pci_adapter_fixture::drop_world(intr_handler* ih) {
    drop_requests();
    if (ih != nullptr) pci_intr_disestablish(nullptr, ih);
    adapter_world_drop();
}

device* pci_adapter_fixture::attach_board(const char* driver, int dev, uint32_t id, int irq, bool pin,
                                          std::string& text) {
    fn_ = &pci_adapter_board(pci, pa, &dma.tag, dev, id, 0x01000002u, irq, pin);
    // Taken before the attach, so `text` holds just what is printed from here on.
    size_t start = mark();
    cold = 1;                              // the bus's probe waits for interrupts to work
    device* d = config_root_found(driver, &pa);
    cold = 0;
    text = console_since(start);
    return d;
}

}  // namespace storagetest
