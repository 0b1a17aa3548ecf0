// The iha core's PCI front end (ihavar.h): Initio INI-9x00 boards, vendor 0x1101, products
// 0x9400 and 0x9500.
//
// Rules:
// - Match and attach run during configuration. A failed step prints its line and undoes
//   what the attach took, so the core never runs on a board it did not attach.
#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "core/util.h"
#include "dev/storage/ihavar.h"

constinit const cfattach iha_pci_ca = {
    .ca_devsize = sizeof(iha_softc), .ca_match = iha_pci_match, .ca_attach = iha_pci_attach, .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr uint16_t PCI_VENDOR_INITIO = 0x1101;
constexpr uint16_t PCI_PRODUCT_INITIO_INIC940 = 0x9400, PCI_PRODUCT_INITIO_INIC950 = 0x9500;
constexpr uint32_t PCI_COMMAND_PARITY_ENABLE = 0x40;   // respond to parity errors
constexpr int IHA_PCI_IOBA = 0x10;
}  // namespace

int iha_pci_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    if ((pa->pa_id & 0xffff) != PCI_VENDOR_INITIO) return 0;
    uint16_t product = static_cast<uint16_t>(pa->pa_id >> 16);
    return product == PCI_PRODUCT_INITIO_INIC940 || product == PCI_PRODUCT_INITIO_INIC950 ? 1 : 0;
}

void iha_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<iha_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    const char* name = self->dev_name;
    char devinfo[256];
    pci_device_info(pa->pa_id, pa->pa_class, 0, devinfo, sizeof devinfo);
    printf(": %s (rev. 0x%02x)\n", devinfo, pa->pa_class & 0xff);
    uint32_t cmd = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG);
    pci_conf_write(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   cmd | PCI_COMMAND_MASTER_ENABLE | PCI_COMMAND_PARITY_ENABLE);
    bus_space_tag iot;
    bus_space_handle ioh;
    bus_size_t iosize;
    if (pci_bar_map(pa, IHA_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, &iosize) != 0) {
        printf("%s: unable to map registers\n", name);
        return;
    }
    undo unmap([&] { i386_memio_unmap(iot, ioh, iosize); });
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    sc->sc_dmat = pa->pa_dmat;
    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pa->pa_pc, ih);
    sc->sc_ih = pci_intr_establish(pa->pa_pc, ih, IPL_BIO, iha_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    undo drop_intr([&] {
        pci_intr_disestablish(pa->pa_pc, sc->sc_ih);
        sc->sc_ih = nullptr;
    });
    printf("%s: interrupting at %s\n", name, intrstr != nullptr ? intrstr : "unknown interrupt");
    if (iha_attach(sc) != 0) return;
    drop_intr.keep();
    unmap.keep();
}
