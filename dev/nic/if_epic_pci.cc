// The epic driver's PCI front end; see if_epic_pci.h.
//
// Rules:
// - Attach runs during autoconfiguration. A chip found asleep is woken before its registers
//   are mapped. A failure after the registers are mapped unmaps them, and one after the
//   interrupt is established (the core's attach included) disestablishes it.
#include "dev/nic/if_epic_pci.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/util.h"
#include "dev/nic/nic_pci.h"

// Finds the chip in a product table, brings it to full power, maps its registers and hands it to
// the epic core. The core's record sits first in the softc, so one pointer serves both layers. A
// scope guard owns the register mapping until the core reports success through sc_attached; an
// earlier return releases it.
constinit const cfattach epic_pci_ca = {
    .ca_devsize = sizeof(epic_pci_softc),
    .ca_match = epic_pci_match,
    .ca_attach = epic_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const epic_pci_product epic_pci_products[] = {
    {0x0005, "SMC 83c170 Fast Ethernet"},
    {0x0006, "SMC 83c175 Fast Ethernet"},
    {0, nullptr},
};

constinit const epic_pci_subsys_info epic_pci_subsys_info_table[] = {
    {0xa02410b8, EPIC_HAS_BNC},
    {0xa01610b8, EPIC_HAS_MII_FIBER | EPIC_DUPLEXLED_ON_694},
    {0xffffffff, 0},
};

namespace {
constexpr uint16_t PCI_VENDOR_SMC = 0x10b8;
constexpr int EPIC_PCI_IOBA = 0x10;
constexpr int EPIC_PCI_MEMBA = 0x14;

// The low half of a PCI subsystem ID is the board vendor and the high half the board: 0xa02410b8
// is board 0xa024 of vendor 0x10b8. An ID outside the table gets no flags, and so does one of all
// ones, since the loop stops at that row.
int epic_pci_subsys_flags(uint32_t id) {
    for (const epic_pci_subsys_info* e = epic_pci_subsys_info_table; e->subsysid != 0xffffffff; ++e)
        if (e->subsysid == id) return e->flags;
    return 0;
}
}  // namespace

const epic_pci_product* epic_pci_lookup(const pci_attach_args* pa) {
    if (pci_vendor(pa->pa_id) != PCI_VENDOR_SMC) return nullptr;
    for (const epic_pci_product* p = epic_pci_products; p->ecp_name != nullptr; ++p)
        if (pci_product(pa->pa_id) == p->ecp_prodid) return p;
    return nullptr;
}

int epic_pci_match(device*, cfdata*, void* aux) {
    return epic_pci_lookup(static_cast<pci_attach_args*>(aux)) != nullptr ? 1 : 0;
}

void epic_pci_attach(device*, device* self, void* aux) {
    auto* psc = reinterpret_cast<epic_pci_softc*>(self);
    epic_softc* sc = &psc->sc_epic;
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    int pmreg;
    if (pci_capability_search(pc, pa->pa_tag, PCI_CAP_PWRMGMT, &pmreg, nullptr) != 0) {
        uint32_t reg = pci_conf_read(pc, pa->pa_tag, pmreg + PCI_PMCSR);
        uint32_t state = reg & PCI_PMCSR_STATE_MASK;
        // A device leaving D3 may lose its configuration registers, base addresses included, so
        // attach cannot go on to map them. D1 and D2 keep those registers, which is why the branch
        // below continues.
        if (state == 3) {
            printf(": unable to wake up from power state D3, reboot required.\n");
            pci_conf_write(pc, pa->pa_tag, pmreg + PCI_PMCSR, reg & ~PCI_PMCSR_STATE_MASK);
            return;
        }
        if (state != 0) {
            // The message ends the current attach line, so the device name is printed again after
            // the newline; the product text that follows starts with a colon and continues that
            // new line.
            printf(": waking up from power state D%d\n%s", static_cast<int>(state), name);
            pci_conf_write(pc, pa->pa_tag, pmreg + PCI_PMCSR, reg & ~PCI_PMCSR_STATE_MASK);
        }
    }

    // Memory space when it maps, I/O space otherwise.
    bus_size_t regsize = 0;
    // The I/O mapping is tried only when the memory mapping fails. Both fill the same tag, handle
    // and size, so later code need not know which one succeeded.
    if (pci_bar_map(pa, EPIC_PCI_MEMBA, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->sc_st, &sc->sc_sh,
                    nullptr, &regsize) != 0 &&
        pci_bar_map(pa, EPIC_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &sc->sc_st, &sc->sc_sh, nullptr, &regsize) != 0) {
        printf(": unable to map device registers\n");
        return;
    }
    // The guard captures by reference and reads the tag, handle and size when it runs. It must
    // come after the mapping, or a failed map would be unmapped.
    undo unmap_regs([&] { i386_memio_unmap(sc->sc_st, sc->sc_sh, regsize); });
    sc->sc_dmat = pa->pa_dmat;

    const epic_pci_product* ecp = epic_pci_lookup(pa);
    if (ecp == nullptr) {
        printf("\n");
        panic("epic_pci_attach: impossible");
    }
    printf(": %s, rev. %d\n", ecp->ecp_name, static_cast<int>(pci_conf_read(pc, pa->pa_tag, PCI_CLASS_REG) & 0xff));
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    if ((psc->sc_ih = nic_pci_intr_establish(pa, name, epic_intr, sc)) == nullptr) return;

    // The board flags are stored before epic_attach runs, so the core has them from its first
    // step.
    sc->sc_hwflags = epic_pci_subsys_flags(pci_conf_read(pc, pa->pa_tag, PCI_SUBSYS_ID_REG));
    epic_attach(sc);
    if (!sc->sc_attached) {
        // The core could not set up its rings: nothing may reach it.
        pci_intr_disestablish(pc, psc->sc_ih);
        // The handler is already gone when the return fires the guard, so no interrupt can touch
        // the registers after they are unmapped.
        psc->sc_ih = nullptr;
        return;
    }
    unmap_regs.keep();
}
