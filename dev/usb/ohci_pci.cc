// The ohci driver's PCI front end; see ohci_pci.h.
//
// Rules:
// - Attach runs during autoconfiguration. A failure after the registers are mapped unmaps
//   them, and one after the interrupt is established (ohci_init's included) disestablishes
//   it: nothing is left that could reach a controller without a driver.
#include "dev/usb/ohci_pci.h"

#include "arch/i386/intr.h"
#include "arch/i386/pci-host/pci_machdep.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/util.h"
#include "dev/usb/usbvar.h"

// Binds the ohci driver to a matching PCI function through this table. Attach works in a fixed
// order: registers, bus mastering, interrupt, ohci_init, and last the USB bus as a child device.
// Detach stops the driver first, then gives up the interrupt and after it the registers. The two
// share sc_ih and sc_size, where a null handle or a zero size means that the resource is not held.
constinit const cfattach ohci_pci_ca = {
    .ca_devsize = sizeof(ohci_pci_softc),
    .ca_match = ohci_pci_match,
    .ca_attach = ohci_pci_attach,
    .ca_detach = ohci_pci_detach,
    .ca_activate = ohci_activate,
};

namespace {
constexpr int OHCI_PCI_CBMEM = 0x10;       // the memory base address register
constexpr uint32_t PCI_CLASS_SERIALBUS = 0x0c, PCI_SUBCLASS_SERIALBUS_USB = 0x03, PCI_INTERFACE_OHCI = 0x10;
}  // namespace

// Class and subclass are the same for UHCI and EHCI controllers, so the programming interface has
// to be compared as well.
int ohci_pci_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    return pci_is_class(pa, PCI_CLASS_SERIALBUS, PCI_SUBCLASS_SERIALBUS_USB) &&
                   pci_interface(pa->pa_class) == PCI_INTERFACE_OHCI
               ? 1
               : 0;
}

void ohci_pci_attach(device*, device* self, void* aux) {
    auto* psc = reinterpret_cast<ohci_pci_softc*>(self);
    ohci_softc* sc = &psc->sc;
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    char devinfo[256];
    pci_device_info(pa->pa_id, pa->pa_class, 0, devinfo, sizeof devinfo);
    printf(": %s (rev. 0x%02x)\n", devinfo, pci_revision(pa->pa_class));

    if (pci_bar_map(pa, OHCI_PCI_CBMEM, PCI_MAPREG_TYPE_MEM, 0, &sc->iot, &sc->ioh, nullptr, &sc->sc_size) != 0) {
        printf("%s: can't map mem space\n", name);
        return;
    }
    // Guards run in reverse order of declaration on each early return below: disestablish goes
    // first, so the handler is gone before the registers are unmapped.
    undo unmap_regs([&] {
        i386_memio_unmap(sc->iot, sc->ioh, sc->sc_size);
        sc->sc_size = 0;
    });
    // Quiet until the driver is ready for it.
    ohci_write(sc, OHCI_INTERRUPT_DISABLE, OHCI_ALL_INTRS);
    psc->sc_pc = pc;
    psc->sc_tag = pa->pa_tag;
    sc->sc_bus.dmatag = pa->pa_dmat;
    // The controller fetches descriptors and moves data by DMA, which needs bus mastering. The OR
    // keeps the other command bits as they were read.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    psc->sc_ih = pci_intr_establish(pc, ih, IPL_BIO, ohci_intr, sc);
    if (psc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    undo disestablish([&] {
        pci_intr_disestablish(pc, psc->sc_ih);
        psc->sc_ih = nullptr;
    });
    printf("%s: interrupting at %s\n", name, intrstr);

    // The root hub reports this number as its idVendor and the text below as string 1.
    sc->sc_id_vendor = static_cast<int>(pci_vendor(pa->pa_id));
    if (const char* vendor = pci_vendor_name(pci_vendor(pa->pa_id)); vendor != nullptr)
        strlcpy(sc->sc_vendor, vendor, sizeof sc->sc_vendor);
    else
        snprintf(sc->sc_vendor, sizeof sc->sc_vendor, "vendor 0x%04x", pci_vendor(pa->pa_id));

    usbd_status err = ohci_init(sc);
    if (err != USBD_NORMAL_COMPLETION) {
        printf("%s: init failed, error=%d\n", name, err);
        return;
    }
    // From here on the interrupt and the mapping belong to the softc, and ohci_pci_detach releases
    // them. The child is configured only after this point.
    disestablish.keep();
    unmap_regs.keep();
    sc->sc_child = config_found(self, &sc->sc_bus, usb_controller_print);
}

int ohci_pci_detach(device* self, int flags) {
    auto* psc = reinterpret_cast<ohci_pci_softc*>(self);
    ohci_softc* sc = &psc->sc;
    int rv = ohci_detach(sc, flags);
    // A refused detach returns with the interrupt and registers still held.
    if (rv != 0) return rv;
    if (psc->sc_ih != nullptr) {
        pci_intr_disestablish(psc->sc_pc, psc->sc_ih);
        psc->sc_ih = nullptr;
    }
    if (sc->sc_size != 0) {
        i386_memio_unmap(sc->iot, sc->ioh, sc->sc_size);
        sc->sc_size = 0;
    }
    return 0;
}
