// The bha core's PCI front end: BusLogic MultiMaster boards. See bhavar.h.
#include "dev/storage/bhavar.h"

#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "core/util.h"

// Recognises a MultiMaster board by its PCI ID, confirms that it answers at its I/O ports, and
// hands it to the bus-independent core. Match maps the ports only for the probe; attach maps them
// again, keeps them, and fills in the tags, handle and interrupt before bha_attach runs. Each
// failure in attach prints a message and returns before bha_attach.
constinit const cfattach bha_pci_ca = {
    .ca_devsize = sizeof(bha_softc),
    .ca_match = bha_pci_match,
    .ca_attach = bha_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr int BHA_PCI_IOBA = 0x10;

bool ours(uint32_t id) {
    return pci_vendor(id) == PCI_VENDOR_BUSLOGIC && (pci_product(id) == PCI_PRODUCT_BUSLOGIC_MULTIMASTER_NC ||
                                                     pci_product(id) == PCI_PRODUCT_BUSLOGIC_MULTIMASTER);
}
}  // namespace

int bha_pci_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    if (!ours(pa->pa_id)) return 0;
    bus_space_tag iot;
    bus_space_handle ioh;
    bus_size_t size;
    // An ID match alone is not enough: a board whose I/O window cannot be mapped scores 0, as does
    // one that bha_find rejects.
    if (pci_bar_map(pa, BHA_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, &size) != 0) return 0;
    int rv = bha_find(iot, ioh);
    // The probe's mapping is dropped whatever bha_find returned, because attach maps the same
    // register again for itself.
    i386_memio_unmap(iot, ioh, size);
    return rv;
}

// Autoconfiguration context. A board that stops answering between match and attach is left
// unattached with its message: the system goes on without it.
void bha_pci_attach(device*, device* self, void* aux) {
    // The cast holds only while sc_dev stays the first member of bha_softc.
    auto* sc = reinterpret_cast<bha_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;
    printf(": %s\n", ours(pa->pa_id) ? "BusLogic 9xxC SCSI" : "unknown model!");

    bus_space_tag iot;
    bus_space_handle ioh;
    bus_size_t size;
    if (pci_bar_map(pa, BHA_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, &size) != 0) {
        printf("%s: unable to map device registers\n", name);
        return;
    }
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    sc->sc_dmat = pa->pa_dmat;
    if (!bha_find(iot, ioh)) {
        printf("bha_pci_attach: bha_find failed\n");
        i386_memio_unmap(iot, ioh, size);
        return;
    }
    sc->sc_dmaflags = 0;
    // Read and written back with two bits added, so the command bits already set survive. Bus
    // mastering lets the board reach CCBs and mailboxes in host memory by itself.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_IO_ENABLE |
                       PCI_COMMAND_MASTER_ENABLE);

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    sc->sc_ih = pci_intr_establish(pc, ih, IPL_BIO, bha_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    printf("%s: interrupting at %s\n", name, intrstr);
    bha_attach(sc);
    bha_disable_isacompat(sc);
}
