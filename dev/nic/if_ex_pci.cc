// The ex driver's PCI front end; see if_ex_pci.h.
//
// Rules:
// - Attach runs during autoconfiguration. A failure after the registers are mapped unmaps
//   them (and the function status window); one after the interrupt is established, the
//   core's attach included, disestablishes it.
#include "dev/nic/if_ex_pci.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/util.h"
#include "dev/nic/nic_pci.h"

// Finds the card in a product table, maps its I/O registers and, on boards flagged for it, a
// second memory window used to acknowledge interrupts, then hands over to the ex core. Two scope
// guards own the mappings until ex_config reports success through EX_FLAGS_ATTACHED. The handler
// is established only after both mappings exist and the chip is awake.
constinit const cfattach ex_pci_ca = {
    .ca_devsize = sizeof(ex_pci_softc),
    .ca_match = ex_pci_match,
    .ca_attach = ex_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const ex_pci_product ex_pci_products[] = {
    {0x9000, 0x000, "3c900-TPO Ethernet"},
    {0x9001, 0x000, "3c900-COMBO Ethernet"},
    {0x9050, 0x001, "3c905-TX 10/100 Ethernet"},
    {0x9051, 0x001, "3c905-T4 10/100 Ethernet"},
    {0x9004, 0x004, "3c900B-TPO Ethernet"},
    {0x9005, 0x004, "3c900B-COMBO Ethernet"},
    {0x9006, 0x004, "3c900B-TPC Ethernet"},
    {0x9055, 0x007, "3c905B-TX 10/100 Ethernet"},
    {0x9056, 0x005, "3c905B-T4 10/100 Ethernet"},
    {0x9058, 0x004, "3c905B-COMBO 10/100 Ethernet"},
    {0x905a, 0x004, "3c905B-FX 10/100 Ethernet"},
    {0x9800, 0x004, "3c980 Server Adapter 10/100 Ethernet"},
    {0x9805, 0x005, "3c980C-TXM 10/100 Ethernet"},
    {0x9200, 0x005, "3c905C-TX 10/100 Ethernet with mngmt"},
    {0x4500, 0x004, "3c450-TX 10/100 Ethernet"},
    {0x7646, 0x004, "3cSOHO100-TX 10/100 Ethernet"},
    {0x5055, 0x0c5, "3c555 MiniPCI 10/100 Ethernet"},
    {0x6055, 0x3f5, "3c556 MiniPCI 10/100 Ethernet"},
    {0x6056, 0x375, "3c556B MiniPCI 10/100 Ethernet"},
    {0, 0, nullptr},
};

namespace {
constexpr uint16_t PCI_VENDOR_3COM = 0x10b7;
constexpr int PCI_CBIO = 0x10;             // the I/O base address register
constexpr int PCI_FUNCMEM = 0x18;          // the function status window
constexpr uint32_t ELINK_FUNC_INTR_ACK = 4;  // its register that acknowledges the interrupt
constexpr uint32_t FUNC_INTR_ACK = 0x8000;
}  // namespace

const ex_pci_product* ex_pci_find_product(const pci_attach_args* pa) {
    if (pci_vendor(pa->pa_id) != PCI_VENDOR_3COM) return nullptr;
    for (const ex_pci_product* p = ex_pci_products; p->epp_name != nullptr; ++p)
        if (pci_product(pa->pa_id) == p->epp_prodid) return p;
    return nullptr;
}

// Autoconfiguration takes the driver with the highest answer. Products 0x9000, 0x9001, 0x9050 and
// 0x9051 are also in ep's table, where the match returns 1, so the 2 here wins them.
int ex_pci_match(device*, cfdata*, void* aux) {
    return ex_pci_find_product(static_cast<pci_attach_args*>(aux)) != nullptr ? 2 : 0;
}

// The cast from the core's record works only while sc_ex is the first member of ex_pci_softc. The
// window must be mapped, so attach installs this hook only on boards with EX_CONF_FUNCREG.
void ex_pci_intr_ack(ex_softc* sc) {
    auto* psc = reinterpret_cast<ex_pci_softc*>(sc);
    bus_space_write_4(psc->sc_funct, psc->sc_funch, ELINK_FUNC_INTR_ACK, FUNC_INTR_ACK);
}

void ex_pci_attach(device*, device* self, void* aux) {
    auto* psc = reinterpret_cast<ex_pci_softc*>(self);
    ex_softc* sc = &psc->sc_ex;
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    bus_size_t iosize = 0;
    if (pci_bar_map(pa, PCI_CBIO, PCI_MAPREG_TYPE_IO, 0, &sc->sc_iot, &sc->sc_ioh, nullptr, &iosize) != 0) {
        printf(": can't map i/o space\n");
        return;
    }
    // From here a plain return is enough to release the I/O registers; the size comes from
    // pci_bar_map through iosize.
    undo unmap_regs([&] { i386_memio_unmap(sc->sc_iot, sc->sc_ioh, iosize); });
    const ex_pci_product* epp = ex_pci_find_product(pa);
    if (epp == nullptr) {
        printf("\n");
        panic("ex_pci_attach: impossible");
    }
    printf(": 3Com %s (rev. 0x%x)\n", epp->epp_name, static_cast<unsigned>(pci_conf_read(pc, pa->pa_tag, PCI_CLASS_REG) & 0xff));

    sc->enable = nullptr;
    sc->disable = nullptr;
    sc->enabled = 1;
    sc->sc_dmat = pa->pa_dmat;
    sc->ex_conf = epp->epp_flags;
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    bus_size_t funcsize = 0;
    bool funcmapped = false;
    // This guard is declared outside the if below so that it lasts to the end of attach.
    // funcmapped keeps it from unmapping a window that was never mapped, either because the board
    // has none or because its mapping failed. It runs before unmap_regs, as guards unwind in
    // reverse order.
    undo unmap_func([&] {
        if (funcmapped) i386_memio_unmap(psc->sc_funct, psc->sc_funch, funcsize);
    });
    if (sc->ex_conf & EX_CONF_FUNCREG) {
        if (pci_bar_map(pa, PCI_FUNCMEM, PCI_MAPREG_TYPE_MEM, 0, &psc->sc_funct, &psc->sc_funch, nullptr, &funcsize) != 0) {
            printf("%s: unable to map function status window\n", name);
            return;
        }
        funcmapped = true;
        // The hook is set before the interrupt is established, so the first call of ex_intr
        // already finds it.
        sc->intr_ack = ex_pci_intr_ack;
    }

    // A chip that cannot be woken ends the attach here, before a handler exists, and both guards
    // release their mappings.
    if (!nic_pci_wake(pa, name)) return;

    if ((sc->sc_ih = nic_pci_intr_establish(pa, name, ex_intr, sc, "couldn't")) == nullptr) return;

    ex_config(sc);
    // ex_config's result is not returned but left in ex_flags, so this bit is the one sign of
    // success that attach has.
    if ((sc->ex_flags & EX_FLAGS_ATTACHED) == 0) {
        // The core could not set up its lists: nothing may reach it.
        pci_intr_disestablish(pc, sc->sc_ih);
        sc->sc_ih = nullptr;
        return;
    }
    // Acknowledges once by hand, with the same write as ex_pci_intr_ack, to clear an interrupt
    // raised while the core was setting up.
    if (sc->ex_conf & EX_CONF_FUNCREG) bus_space_write_4(psc->sc_funct, psc->sc_funch, ELINK_FUNC_INTR_ACK, FUNC_INTR_ACK);
    // The mappings now belong to the attached driver; without these two calls the guards would
    // unmap registers that ex_intr still uses.
    unmap_regs.keep();
    unmap_func.keep();
}
