// The adw core's PCI front end: AdvanSys wide boards (vendor 0x10cd) on the ASC-3550,
// ASC-38C0800 and ASC-38C1600 chips. See adwvar.h.
//
// Rules:
// - Match and attach run during configuration. A failed step prints its line and undoes
//   what the attach took, so the core never runs on a board it did not attach.
#include "dev/storage/adwvar.h"

#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "core/util.h"

constinit const cfattach adw_pci_ca = {
    .ca_devsize = sizeof(adw_softc),
    .ca_match = adw_pci_match,
    .ca_attach = adw_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr uint16_t PCI_VENDOR_ADVSYS = 0x10cd;
constexpr int ADW_PCI_IOBA = 0x10;
constexpr uint32_t PCI_COMMAND_PARITY_ENABLE = 0x40;

struct adw_product {
    uint16_t product;
    uint8_t chip_type;
    const char* line;
};
constexpr adw_product adw_products[] = {
    {0x2300, ADW_CHIP_ASC3550, ": AdvanSys ASB-3940UW-00 SCSI adapter\n"},
    {0x2500, ADW_CHIP_ASC38C0800, ": AdvanSys ASB-3940U2W-00 SCSI adapter\n"},
    {0x2700, ADW_CHIP_ASC38C1600, ": AdvanSys ASB-3940U3W-00 SCSI adapter\n"},
};

const adw_product* lookup(uint32_t id) {
    if (pci_vendor(id) != PCI_VENDOR_ADVSYS) return nullptr;
    for (const adw_product& p : adw_products)
        if (pci_product(id) == p.product) return &p;
    return nullptr;
}
}  // namespace

int adw_pci_match(device*, cfdata*, void* aux) {
    return lookup(static_cast<pci_attach_args*>(aux)->pa_id) != nullptr ? 1 : 0;
}

void adw_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<adw_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;
    const adw_product* prod = lookup(pa->pa_id);
    if (prod == nullptr) {
        printf(": unknown model!\n");
        return;
    }
    sc->chip_type = prod->chip_type;
    printf("%s", prod->line);

    uint32_t cmd = pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG);
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   cmd | PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE | PCI_COMMAND_MASTER_ENABLE);
    // Without parity-error response on the bus the microcode must not stop on DMA parity.
    if ((cmd & PCI_COMMAND_PARITY_ENABLE) == 0) sc->control_flag |= ADW_MC_CONTROL_IGN_PERR;
    sc->pci_slot_info = static_cast<uint16_t>(pa->pa_function);

    bus_space_tag iot;
    bus_space_handle ioh;
    bus_size_t size;
    if (pci_bar_map(pa, ADW_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, &size) != 0) {
        printf("%s: unable to map device registers\n", name);
        return;
    }
    undo unmap([&] { i386_memio_unmap(iot, ioh, size); });
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    sc->sc_dmat = pa->pa_dmat;
    if (adw_init(sc) != 0) {
        printf("%s: adw_init failed\n", name);
        return;
    }
    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    sc->sc_ih = pci_intr_establish(pc, ih, IPL_BIO, adw_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    undo drop_intr([&] {
        pci_intr_disestablish(pc, sc->sc_ih);
        sc->sc_ih = nullptr;
    });
    printf("%s: interrupting at %s\n", name, intrstr);
    if (adw_attach(sc) != 0) return;
    drop_intr.keep();
    unmap.keep();
}
