// The an driver's PCI front end: the Aironet PCI cards by product, the register window
// behind the third base address register, the interrupt at IPL_NET. See anvar.h.
//
// Rules:
// - Autoconfiguration context. A failed an_attach withdraws the interrupt and unmaps the
//   window.
#include "arch/i386/intr.h"
#include "arch/i386/pci-host/pci_machdep.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "dev/nic/anvar.h"
#include "dev/nic/nic_pci.h"

constinit const cfattach an_pci_ca = {
    .ca_devsize = sizeof(an_softc),
    .ca_match = an_pci_match,
    .ca_attach = an_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
struct an_pci_product {
    uint16_t vendor, product;
};
constexpr an_pci_product an_pci_products[] = {
    {0x14b9, 0x0001}, {0x14b9, 0x4500}, {0x14b9, 0x4800}, {0x14b9, 0x0350}, {0, 0},
};
constexpr int AN_PCI_IOBA = 0x18;
}  // namespace

int an_pci_match(device*, cfdata*, void* aux) {
    const auto* pa = static_cast<const pci_attach_args*>(aux);
    for (const an_pci_product* p = an_pci_products; p->vendor != 0; ++p)
        if (pci_vendor(pa->pa_id) == p->vendor && pci_product(pa->pa_id) == p->product) return 1;
    return 0;
}

void an_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<an_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    const char* name = self->dev_name;
    char devinfo[256];
    pci_device_info(pa->pa_id, pa->pa_class, 0, devinfo, sizeof devinfo);
    printf(": %s\n", devinfo);
    if (pci_bar_map(pa, AN_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &sc->sc_bt, &sc->sc_bh, nullptr, nullptr) != 0) {
        printf("%s: unable to map registers\n", name);
        return;
    }
    pci_conf_write(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    sc->sc_ih = nic_pci_intr_establish(pa, name, an_intr, sc);
    if (sc->sc_ih == nullptr) {
        i386_memio_unmap(sc->sc_bt, sc->sc_bh, AN_IOSIZ);
        return;
    }
    sc->sc_enabled = 1;
    if (an_attach(sc) != 0) {
        printf("%s: failed to attach controller\n", name);
        pci_intr_disestablish(pa->pa_pc, sc->sc_ih);
        sc->sc_ih = nullptr;
        i386_memio_unmap(sc->sc_bt, sc->sc_bh, AN_IOSIZ);
    }
}
