// The wi driver's PCI front end: PCMCIA-style cards on a PCI bridge (registers in an I/O
// window, the card's configuration-option register in a memory window) and native Prism 2.5
// chips (registers in memory at twice the usual spacing, reset through register 0x4c). It
// supplies the enable and disable hooks, which establish and remove the interrupt handler,
// and a power hook. See wivar.h.
//
// Rules:
// - Autoconfiguration context for attach; the hooks run at IPL_NET from the core.
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/pci-host/pci_machdep.h"
#include "bus/pci/pcivar.h"
#include "core/hooks.h"
#include "core/kprintf.h"
#include "dev/nic/wivar.h"
#include "include/sys/errno.h"

// Finds a supported card by its PCI IDs, maps its registers and hands it to the wi core. Attach
// stores the mapped tag and handle in the softc, so the core's register calls take the same path
// for a bridged card and a native chip. It quiets the chip, establishes the interrupt handler,
// starts the card and only then calls wi_attach. Later the core comes back through the enable and
// disable hooks, which share sc_ih with attach; the field is null when no handler is in place.
constinit const cfattach wi_pci_ca = {
    .ca_devsize = sizeof(wi_pci_softc),
    .ca_match = wi_pci_match,
    .ca_attach = wi_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
// One supported card; bridged decides which base registers attach maps and how it starts the card.
struct wi_pci_product {
    uint16_t vendor, product;
    const char* name;                      // null: described by the PCI device text
    bool bridged;
};
// The entry with vendor 0 ends the table for wi_pci_lookup, so new cards go before it.
constexpr wi_pci_product wi_pci_products[] = {
    {0x16ab, 0x1101, nullptr, true}, {0x16ab, 0x1102, nullptr, true}, {0x1638, 0x1100, nullptr, true},
    {0x10b7, 0x7770, nullptr, true}, {0x1385, 0x4100, nullptr, true}, {0x1260, 0x3873, "Intersil Prism2.5", false},
    {0, 0, nullptr, false},
};
constexpr int WI_PCI_CBMA = 0x10;          // native: the registers
constexpr int WI_PCI_LOMEM = 0x18;         // bridged: attribute memory
constexpr int WI_PCI_LOIO = 0x1c;          // bridged: the registers
constexpr uint32_t WI_PCI_COR = 0x3e0;     // configuration-option register in attribute memory
constexpr uint8_t WI_COR_VALUE = 0x41;     // function enabled, level-triggered interrupts

const wi_pci_product* wi_pci_lookup(const pci_attach_args* pa) {
    for (const wi_pci_product* p = wi_pci_products; p->vendor != 0; ++p)
        if (pci_vendor(pa->pa_id) == p->vendor && pci_product(pa->pa_id) == p->product) return p;
    return nullptr;
}

// Valid only while psc_wi is the first member of wi_pci_softc, since the cast takes both to start
// at the same address.
wi_pci_softc* psc_of(wi_softc* sc) { return reinterpret_cast<wi_pci_softc*>(sc); }

int wi_pci_enable(wi_softc* sc) {
    wi_pci_softc* psc = psc_of(sc);
    // Uses the handle that attach saved in psc_ih. On failure sc_ih stays null and the chip is not
    // reset.
    sc->sc_ih = pci_intr_establish(psc->psc_pc, psc->psc_ih, IPL_NET, wi_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt\n", sc->sc_dev.dev_name);
        return EIO;
    }
    wi_pci_reset(sc);
    return 0;
}

void wi_pci_disable(wi_softc* sc) {
    // The test and the clearing below let this run twice, or after a failed enable, without
    // removing a handler that is not there.
    if (sc->sc_ih != nullptr) pci_intr_disestablish(psc_of(sc)->psc_pc, sc->sc_ih);
    sc->sc_ih = nullptr;
}

void wi_pci_power(int why, void* arg) { wi_power(static_cast<wi_softc*>(arg), why); }
}  // namespace

int wi_pci_match(device*, cfdata*, void* aux) {
    return wi_pci_lookup(static_cast<const pci_attach_args*>(aux)) != nullptr ? 1 : 0;
}

void wi_pci_reset(wi_softc* sc) {
    // Holds the reset value for 100 ms and then gives the chip 100 ms to recover, so each call
    // busy-waits for at least 0.2 s.
    bus_space_write_2(sc->sc_iot, sc->sc_ioh, WI_PCI_COR_RESET, 0x0080);
    delay(100000);
    bus_space_write_2(sc->sc_iot, sc->sc_ioh, WI_PCI_COR_RESET, 0);
    delay(100000);
}

void wi_pci_attach(device*, device* self, void* aux) {
    auto* psc = reinterpret_cast<wi_pci_softc*>(self);
    wi_softc* sc = &psc->psc_wi;
    auto* pa = static_cast<pci_attach_args*>(aux);
    const char* name = self->dev_name;
    psc->psc_pc = pa->pa_pc;
    const wi_pci_product* pp = wi_pci_lookup(pa);
    // Match uses the same lookup, so a matched device does not get here.
    if (pp == nullptr) {
        printf("\n");
        return;
    }
    bus_space_tag memt = 0, iot = 0;
    bus_space_handle memh = 0, ioh = 0;
    psc->psc_bridged = pp->bridged;
    if (pp->bridged) {
        if (pci_bar_map(pa, WI_PCI_LOMEM, PCI_MAPREG_TYPE_MEM, 0, &memt, &memh, nullptr, nullptr) != 0) {
            printf(": can't map mem space\n");
            return;
        }
        if (pci_bar_map(pa, WI_PCI_LOIO, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, nullptr) != 0) {
            printf(": can't map I/O space\n");
            return;
        }
    } else {
        // These registers are in memory space, yet they fill iot and ioh just as the I/O window
        // does; memt and memh stay 0 and are not used on this path.
        if (pci_bar_map(pa, WI_PCI_CBMA, PCI_MAPREG_TYPE_MEM, 0, &iot, &ioh, nullptr, nullptr) != 0) {
            printf(": can't map mem space\n");
            return;
        }
        sc->sc_pci = 1;
    }
    if (pp->name != nullptr) {
        printf(": %s Wireless Lan\n", pp->name);
    } else {
        char devinfo[256];
        pci_device_info(pa->pa_id, pa->pa_class, 0, devinfo, sizeof devinfo);
        printf(": %s (rev. 0x%02x)\n", devinfo, pci_revision(pa->pa_class));
    }
    sc->sc_enabled = 1;
    sc->sc_enable = wi_pci_enable;
    sc->sc_disable = wi_pci_disable;
    pci_conf_write(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    // The tag and handle must be set before the first wi_write_reg. Events are masked and
    // acknowledged before the handler is established, so that one left pending does not interrupt
    // a half-built softc.
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    wi_write_reg(sc, WI_INT_EN, 0);
    wi_write_reg(sc, WI_EVENT_ACK, 0xffff);

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    // Kept for wi_pci_enable, which runs after pa is gone.
    psc->psc_ih = ih;
    const char* intrstr = pci_intr_string(pa->pa_pc, ih);
    sc->sc_ih = pci_intr_establish(pa->pa_pc, ih, IPL_NET, wi_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    printf("%s: interrupting at %s\n", name, intrstr);
    // This is the one use of the attribute memory window; native chips have none and are started
    // by a reset.
    if (pp->bridged) bus_space_write_1(memt, memh, WI_PCI_COR, WI_COR_VALUE);
    else wi_pci_reset(sc);

    printf("%s:", name);
    sc->sc_ifp = wi_ifp(sc);
    if (wi_attach(sc) != 0) {
        printf("%s: failed to attach controller\n", name);
        // Without this the handler would still be called with a softc whose attach had failed.
        pci_intr_disestablish(pa->pa_pc, sc->sc_ih);
        sc->sc_ih = nullptr;
        return;
    }
    psc->psc_powerhook = powerhook_establish(wi_pci_power, sc);
    if (psc->psc_powerhook == nullptr) printf("%s: WARNING: unable to establish pci power hook\n", name);
}
