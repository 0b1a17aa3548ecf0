// The ep driver's PCI front end: the 3c59x and 3c90x cards by product, with the chip family
// and flags each carries. The 3c90x driver answers those cards higher; with both configured,
// ep drives only the 3c59x. See elink3var.h.
//
// Rules:
// - Autoconfiguration context. A failed ep_config withdraws the interrupt handler.
#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "dev/nic/elink3var.h"

// Looks a PCI card up in a product table and attaches the shared ep core with the chip family and
// flags of the matching row. Match and attach go through the same lookup, so a card that matched
// finds its row again. Attach maps the I/O registers, fills the softc, turns on bus mastering,
// establishes the interrupt and calls ep_config last.
constinit const cfattach ep_pci_ca = {
    .ca_devsize = sizeof(ep_softc),
    .ca_match = ep_pci_match,
    .ca_attach = ep_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const ep_pci_product ep_pci_products[] = {
    {0x5900, ELINK_CHIPSET_VORTEX, 0, "3c590 Ethernet"},
    {0x5950, ELINK_CHIPSET_VORTEX, 0, "3c595-TX 10/100 Ethernet"},
    {0x5951, ELINK_CHIPSET_VORTEX, 0, "3c595-T4 10/100 Ethernet"},
    {0x5952, ELINK_CHIPSET_VORTEX, 0, "3c595-MII 10/100 Ethernet"},
    {0x9000, ELINK_CHIPSET_BOOMERANG, 0, "3c900-TPO Ethernet"},
    {0x9001, ELINK_CHIPSET_BOOMERANG, 0, "3c900-COMBO Ethernet"},
    {0x9050, ELINK_CHIPSET_BOOMERANG, ELINK_FLAGS_MII, "3c905-TX 10/100 Ethernet"},
    {0x9051, ELINK_CHIPSET_BOOMERANG, ELINK_FLAGS_MII, "3c905-T4 10/100 Ethernet"},
    {0, 0, 0, nullptr},
};

namespace {
constexpr uint32_t PCI_VENDOR_3COM = 0x10b7;
constexpr int PCI_CBIO = 0x10;             // the I/O base address register

// The nameless last row stops the scan before its product 0 is compared, so a 3Com card with
// product 0 gets nullptr. New rows must go above that row, or they are never reached.
const ep_pci_product* ep_pci_lookup(const pci_attach_args* pa) {
    if (pci_vendor(pa->pa_id) != PCI_VENDOR_3COM) return nullptr;
    for (const ep_pci_product* p = ep_pci_products; p->epp_name != nullptr; ++p)
        if (pci_product(pa->pa_id) == p->epp_prodid) return p;
    return nullptr;
}
}  // namespace

int ep_pci_match(device*, cfdata*, void* aux) {
    return ep_pci_lookup(static_cast<pci_attach_args*>(aux)) != nullptr ? 1 : 0;
}

void ep_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<ep_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;
    if (pci_bar_map(pa, PCI_CBIO, PCI_MAPREG_TYPE_IO, 0, &sc->sc_iot, &sc->sc_ioh, nullptr, nullptr) != 0) {
        printf(": can't map i/o space\n");
        return;
    }
    const ep_pci_product* epp = ep_pci_lookup(pa);
    // Match succeeded through this same lookup, so a miss here means the two calls disagree about
    // one card. The newline ends the half-printed attach line before the panic message.
    if (epp == nullptr) {
        printf("\n");
        panic("ep_pci_attach: impossible");
    }
    printf(": 3Com %s\n", epp->epp_name);
    sc->enable = nullptr;
    sc->disable = nullptr;
    sc->enabled = 1;
    sc->bustype = ELINK_BUS_PCI;
    sc->ep_flags = epp->epp_flags;
    // A PCI device may not start its own bus transfers until the master bit is set. Reading first
    // keeps the other command bits as they were.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    // ep_intr may run as soon as it is established, with sc as its argument, so the register tag
    // and handle, the bus type and the flags must already be in the softc.
    sc->sc_ih = pci_intr_establish(pc, ih, IPL_NET, ep_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    printf("%s: interrupting at %s\n", name, intrstr);
    // Clearing sc_ih after the withdrawal leaves no stale handle in the softc, which stays
    // allocated after a failed attach.
    if (ep_config(sc, epp->epp_chipset, nullptr) != 0) {
        pci_intr_disestablish(pc, sc->sc_ih);
        sc->sc_ih = nullptr;
    }
}
