// The uhci driver's PCI front end; see uhci_pci.h.
//
// Rules:
// - Attach runs during autoconfiguration. A failure once the registers are mapped unmaps
//   them, and one once the interrupt is established (a failed uhci_init included)
//   disestablishes it: a controller given up leaves nothing that can reach it.
#include "dev/usb/uhci_pci.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/util.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbvar.h"

// Matches a USB host controller by its PCI class code, brings it up and takes it down again around
// the bus-independent uhci code. Attach maps the I/O registers, silences the controller,
// establishes the interrupt and hands over to uhci_init; the USB bus is attached as a child once
// that succeeds. Detach walks the same resources backwards. Both directions share the softc, where
// a null sc_ih and a zero sc_size mean that the interrupt or the mapping is not held.
constinit const cfattach uhci_pci_ca = {
    .ca_devsize = sizeof(uhci_pci_softc),
    .ca_match = uhci_pci_match,
    .ca_attach = uhci_pci_attach,
    .ca_detach = uhci_pci_detach,
    .ca_activate = uhci_activate,
};

namespace {
constexpr uint32_t PCI_CLASS_SERIALBUS = 0x0c, PCI_SUBCLASS_SERIALBUS_USB = 0x03, PCI_INTERFACE_UHCI = 0x00;
}  // namespace

int uhci_pci_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    return pci_class(pa->pa_class) == PCI_CLASS_SERIALBUS && pci_subclass(pa->pa_class) == PCI_SUBCLASS_SERIALBUS_USB &&
                   pci_interface(pa->pa_class) == PCI_INTERFACE_UHCI
               ? 1
               : 0;
}

// Looks at the low byte alone, so 0x0110 and 0x10 both give USBREV_1_0; a byte not listed, such as
// 0x12, gives USBREV_UNKNOWN.
int uhci_pci_usbrev(uint32_t release) {
    switch (release & 0xff) {
    case 0x00: return USBREV_PRE_1_0;
    case 0x10: return USBREV_1_0;
    case 0x11: return USBREV_1_1;
    default: return USBREV_UNKNOWN;
    }
}

void uhci_pci_attach(device*, device* self, void* aux) {
    // The cast needs the generic device record to stay at the very start of the softc.
    auto* usc = reinterpret_cast<uhci_pci_softc*>(self);
    uhci_softc* sc = &usc->sc;
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    char devinfo[256];
    pci_device_info(pa->pa_id, pa->pa_class, 0, devinfo, sizeof devinfo);
    printf(": %s (rev. 0x%02x)\n", devinfo, pci_revision(pa->pa_class));

    if (pci_bar_map(pa, PCI_UHCI_CBIO, PCI_MAPREG_TYPE_IO, 0, &sc->iot, &sc->ioh, nullptr, &sc->sc_size) != 0) {
        printf("%s: can't map i/o space\n", name);
        return;
    }
    undo unmap_regs([&] {
        i386_memio_unmap(sc->iot, sc->ioh, sc->sc_size);
        sc->sc_size = 0;
    });
    UWRITE2(sc, UHCI_INTR, 0);             // nothing until the schedule is built
    usc->sc_pc = pc;
    usc->sc_tag = pa->pa_tag;
    sc->sc_bus.dmatag = pa->pa_dmat;

    // Reads the register first so that the other command bits survive. Without bus mastering the
    // controller could not fetch its schedule from memory.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    usc->sc_ih = pci_intr_establish(pc, ih, IPL_BIO, uhci_intr, sc);
    if (usc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    // Declared after unmap_regs and so destroyed before it: on a failed init the handler is gone
    // before its registers are.
    undo disestablish([&] {
        pci_intr_disestablish(pc, usc->sc_ih);
        usc->sc_ih = nullptr;
    });
    printf("%s: interrupting at %s\n", name, intrstr);

    pci_conf_write(pc, pa->pa_tag, PCI_UHCI_LEGSUP, PCI_UHCI_LEGSUP_USBPIRQDEN);
    sc->sc_bus.usbrev = uhci_pci_usbrev(pci_conf_read(pc, pa->pa_tag, PCI_UHCI_USBREV));

    const char* vendor = pci_vendor_name(pci_vendor(pa->pa_id));
    sc->sc_id_vendor = static_cast<uint16_t>(pci_vendor(pa->pa_id));
    // The root hub returns this text as string descriptor 1. An id of 0x1234 without a known name
    // becomes "vendor 0x1234".
    if (vendor != nullptr) strlcpy(sc->sc_vendor, vendor, sizeof sc->sc_vendor);
    else snprintf(sc->sc_vendor, sizeof sc->sc_vendor, "vendor 0x%04x", pci_vendor(pa->pa_id));

    usbd_status err = uhci_init(sc);
    if (err != USBD_NORMAL_COMPLETION) {
        printf("%s: init failed, error=%d\n", name, err);
        return;
    }
    // Nothing below can fail the attach, so from here on detach owns both resources.
    disestablish.keep();
    unmap_regs.keep();
    sc->sc_child = config_found(self, &sc->sc_bus, usb_controller_print);
}

int uhci_pci_detach(device* self, int flags) {
    auto* usc = reinterpret_cast<uhci_pci_softc*>(self);
    uhci_softc* sc = &usc->sc;
    // A refusal comes back before anything is released, leaving the controller usable.
    int rv = uhci_detach(sc, flags);
    if (rv != 0) return rv;
    if (usc->sc_ih != nullptr) {
        // Goes before the unmapping, since the handler reads the registers.
        pci_intr_disestablish(usc->sc_pc, usc->sc_ih);
        usc->sc_ih = nullptr;
    }
    if (sc->sc_size != 0) {
        i386_memio_unmap(sc->iot, sc->ioh, sc->sc_size);
        sc->sc_size = 0;
    }
    return 0;
}
