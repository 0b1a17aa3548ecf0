// The PCI front end of the I2O IOP: class 0x0e (I2O), subclass 0, interface 1; the register
// window is the first memory BAR.
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "dev/storage/i2o/iopvar.h"

// Recognises an I2O IOP by its PCI class code and prepares it for the bus-independent driver.
// Attaching finds and maps the register window, fills the softc with the bus and DMA tags and the
// private-space allocator, enables bus mastering, hooks iop_intr and only then calls iop_init. A
// step that fails prints a message and returns, so iop_init runs only on a softc whose window and
// interrupt are in place.
constinit const cfattach iop_pci_ca = {
    .ca_devsize = sizeof(iop_softc),
    .ca_match = iop_pci_match,
    .ca_attach = iop_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
// Private space the IOP asks for: memory anywhere, 4096-byte aligned; I/O in the 64 KiB port
// space. Never released.
int iop_pci_alloc_private(iop_softc* sc, bool io, bus_size_t size, bus_addr_t* base) {
    // The mapping handle is dropped; the caller gets just the bus address, through base.
    bus_space_handle h;
    if (io) return i386_memio_alloc(sc->sc_bus_iot, 0, 0xffff, size, 1, 0, 0, base, &h);
    return i386_memio_alloc(sc->sc_bus_memt, 0, 0xffffffffu, size, 4096, 0, 0, base, &h);
}
}  // namespace

int iop_pci_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    return pci_class(pa->pa_class) == 0x0e && pci_subclass(pa->pa_class) == 0x00 &&
                   pci_interface(pa->pa_class) == 0x01
               ? 1
               : 0;
}

void iop_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<iop_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    const char* name = sc->sc_dv.dev_name;
    printf(": ");
    int reg = PCI_MAPREG_START;
    for (; reg < PCI_MAPREG_END; reg += 4)
        if ((pci_conf_read(pa->pa_pc, pa->pa_tag, reg) & PCI_MAPREG_TYPE_IO) == 0) break;
    if (reg == PCI_MAPREG_END) {
        printf("can't find mapping\n");
        return;
    }
    // The low four bits of a memory BAR are flags, not address: 0xfebf0008 gives 0xfebf0000.
    sc->sc_memaddr = pci_conf_read(pa->pa_pc, pa->pa_tag, reg) & ~0xfu;
    if (pci_bar_map(pa, reg, PCI_MAPREG_TYPE_MEM, 0, &sc->sc_iot, &sc->sc_ioh, nullptr, &sc->sc_window) != 0) {
        printf("%s: can't map register window\n", name);
        return;
    }
    sc->sc_pcibus = pa->pa_bus;
    sc->sc_pcidev = pa->pa_device;
    sc->sc_dmat = pa->pa_dmat;
    sc->sc_bus_memt = pa->pa_memt;
    sc->sc_bus_iot = pa->pa_iot;
    sc->sc_alloc_private = iop_pci_alloc_private;
    // The IOP reads and writes host memory itself, which PCI permits only with bus mastering on;
    // the other command bits are kept.
    pci_conf_write(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("can't map interrupt\n");
        return;
    }
    const char* intrstr = pci_intr_string(pa->pa_pc, ih);
    sc->sc_ih = pci_intr_establish(pa->pa_pc, ih, IPL_BIO, iop_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("can't establish interrupt");
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    iop_init(sc, intrstr);
}
