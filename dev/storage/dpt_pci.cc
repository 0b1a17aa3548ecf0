// DPT EATA boards on PCI: the register window 16 bytes into the I/O window, the interrupt,
// the configuration read and the core's initialisation. See dptvar.h.
#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "dev/storage/dptvar.h"

constinit const cfattach dpt_pci_ca = {
    .ca_devsize = sizeof(dpt_softc),
    .ca_match = dpt_pci_match,
    .ca_attach = dpt_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr uint32_t PCI_VENDOR_DPT = 0x1044, PCI_PRODUCT_DPT = 0xa400;
constexpr int DPT_PCI_IOBA = 0x10;
}  // namespace

int dpt_pci_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    return pci_vendor(pa->pa_id) == PCI_VENDOR_DPT && pci_product(pa->pa_id) == PCI_PRODUCT_DPT ? 1 : 0;
}

// Autoconfiguration context. A failure gives back what was taken: the window, and the
// interrupt, which must not run against a core that never came up.
void dpt_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<dpt_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = sc->sc_dv.dev_name;
    sc->sc_ready = false;
    sc->sc_ih = nullptr;
    printf(": ");
    bus_space_handle base;
    bus_size_t size;
    if (pci_bar_map(pa, DPT_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &sc->sc_iot, &base, nullptr, &size) != 0) {
        printf("can't map i/o space\n");
        return;
    }
    if (i386_memio_subregion(sc->sc_iot, base, DPT_PCI_EATA_OFFSET, DPT_NREGS, &sc->sc_ioh) != 0) {
        printf("can't map i/o subregion\n");
        i386_memio_unmap(sc->sc_iot, base, size);
        return;
    }
    sc->sc_dmat = pa->pa_dmat;
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("can't map interrupt\n");
        i386_memio_unmap(sc->sc_iot, base, size);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    sc->sc_ih = pci_intr_establish(pc, ih, IPL_BIO, dpt_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("can't establish interrupt");
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        i386_memio_unmap(sc->sc_iot, base, size);
        return;
    }
    if (dpt_readcfg(sc) != 0) {
        printf("%s: readcfg failed - see dpt(4)\n", name);
        pci_intr_disestablish(pc, sc->sc_ih);
        sc->sc_ih = nullptr;
        i386_memio_unmap(sc->sc_iot, base, size);
        return;
    }
    if (dpt_init(sc, intrstr) != 0) {
        // The block area stays: the board may still write into it.
        pci_intr_disestablish(pc, sc->sc_ih);
        sc->sc_ih = nullptr;
    }
}
