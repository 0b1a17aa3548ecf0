// The ne driver's PCI front end: NE2000-compatible PCI boards by vendor and product, the
// RealTek 8029 with its media hooks. See ne2000var.h.
//
// Rules:
// - Attach runs during autoconfiguration. A failed step prints its line and leaves the
//   device without an interface; nothing mapped before it is unmapped. No interrupt is
//   established for a board whose back end did not attach.
#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "dev/nic/ne2000var.h"
#include "dev/nic/rtl80x9var.h"

constinit const cfattach ne_pci_ca = {
    .ca_devsize = sizeof(ne2000_softc),
    .ca_match = ne_pci_match,
    .ca_attach = ne_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

// Searched in this order.
constinit const ne_pci_product ne_pci_products[] = {
    {0x10ec, 0x8029, "RealTek 8029", rtl80x9_mediachange, rtl80x9_mediastatus, rtl80x9_init_card, rtl80x9_media_init},
    {0x1050, 0x0940, "Winbond 89C940F", nullptr, nullptr, nullptr, nullptr},
    {0x1050, 0x5a5a, "Winbond 89C940F", nullptr, nullptr, nullptr, nullptr},
    {0x1106, 0x0926, "VIA Technologies VT86C926", nullptr, nullptr, nullptr, nullptr},
    {0x10bd, 0x0e34, "Surecom NE-34", nullptr, nullptr, nullptr, nullptr},
    {0x4a14, 0x5000, "NetVin 5000", nullptr, nullptr, nullptr, nullptr},
    {0x11f6, 0x1401, "Compex", nullptr, nullptr, nullptr, nullptr},
    {0x8c4a, 0x1980, "ProLAN", nullptr, nullptr, nullptr, nullptr},
    {0x8e2e, 0x3000, "KTI", nullptr, nullptr, nullptr, nullptr},
    {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {
constexpr int NE_PCI_IOBA = 0x10;          // the I/O base address register
}  // namespace

const ne_pci_product* ne_pci_lookup(const pci_attach_args* pa) {
    for (const ne_pci_product* npp = ne_pci_products; npp->name != nullptr; ++npp)
        if (pci_vendor(pa->pa_id) == npp->vendor && pci_product(pa->pa_id) == npp->product) return npp;
    return nullptr;
}

int ne_pci_match(device*, cfdata*, void* aux) {
    return ne_pci_lookup(static_cast<pci_attach_args*>(aux)) != nullptr ? 1 : 0;
}

void ne_pci_attach(device*, device* self, void* aux) {
    auto* nsc = reinterpret_cast<ne2000_softc*>(self);
    dp8390_softc* dsc = &nsc->sc_dp8390;
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    const ne_pci_product* npp = ne_pci_lookup(pa);
    if (npp == nullptr) {
        printf("\n");
        panic("ne_pci_attach: impossible");
    }
    printf(": %s Ethernet\n", npp->name);

    bus_space_tag nict;
    bus_space_handle nich, asich;
    if (pci_bar_map(pa, NE_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &nict, &nich, nullptr, nullptr) != 0) {
        printf("%s: can't map i/o space\n", name);
        return;
    }
    if (i386_memio_subregion(nict, nich, NE2000_ASIC_OFFSET, NE2000_ASIC_NPORTS, &asich) != 0) {
        printf("%s: can't subregion i/o space\n", name);
        return;
    }
    dsc->sc_regt = nict;
    dsc->sc_regh = nich;
    nsc->sc_asict = nict;
    nsc->sc_asich = asich;
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    // The interface is always powered.
    dsc->sc_enabled = 1;
    dsc->mediachange = npp->mediachange;
    dsc->mediastatus = npp->mediastatus;
    dsc->init_card = npp->init_card;
    dsc->media_init = npp->media_init;

    if (ne2000_attach(nsc, nullptr) != 0) return;   // it printed why; nothing may interrupt

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    nsc->sc_ih = pci_intr_establish(pc, ih, IPL_NET, dp8390_intr, dsc);
    if (nsc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    printf("%s: interrupting at %s\n", name, intrstr);
}
