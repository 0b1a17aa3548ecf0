// The sf driver's PCI front end; see if_sf_pci.h.
//
// Rules:
// - Attach runs during autoconfiguration. Memory space is preferred, I/O space (the indirect
//   window) the fallback. A failure after the registers are mapped unmaps them, and one after
//   the interrupt is established (the core's attach included) disestablishes it.
#include "dev/nic/if_sf_pci.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/util.h"
#include "dev/nic/nic_pci.h"

constinit const cfattach sf_pci_ca = {
    .ca_devsize = sizeof(sf_softc),
    .ca_match = sf_pci_match,
    .ca_attach = sf_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr uint32_t PCI_VENDOR_ADP = 0x9004;
constinit const sf_pci_product sf_subsys_aic6915[] = {
    {PCI_VENDOR_ADP, 0x0008, "ANA-62011 (rev 0) 10/100 Ethernet", nullptr},
    {PCI_VENDOR_ADP, 0x0009, "ANA-62011 (rev 1) 10/100 Ethernet", nullptr},
    {PCI_VENDOR_ADP, 0x0010, "ANA-62022 10/100 Ethernet", nullptr},
    {PCI_VENDOR_ADP, 0x0018, "ANA-62044 (rev 0) 10/100 Ethernet", nullptr},
    {PCI_VENDOR_ADP, 0x0019, "ANA-62044 (rev 1) 10/100 Ethernet", nullptr},
    {PCI_VENDOR_ADP, 0x0020, "ANA-62020 100baseFX Ethernet", nullptr},
    {PCI_VENDOR_ADP, 0x0028, "ANA-69011 10/100 Ethernet", nullptr},
    {0, 0, nullptr, nullptr},
};
constexpr int SF_PCI_MEMBA = 0x10;
}  // namespace

constinit const sf_pci_product sf_pci_products[] = {
    {PCI_VENDOR_ADP, 0x6915, "AIC-6915 10/100 Ethernet", sf_subsys_aic6915},
    {0, 0, nullptr, nullptr},
};

const sf_pci_product* sf_pci_lookup(const pci_attach_args* pa) {
    for (const sf_pci_product* spp = sf_pci_products; spp->spp_name != nullptr; ++spp) {
        if (pci_vendor(pa->pa_id) != spp->spp_vendor || pci_product(pa->pa_id) != spp->spp_product) continue;
        uint32_t subsys = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_SUBSYS_ID_REG);
        for (const sf_pci_product* s = spp->spp_subsys; s != nullptr && s->spp_name != nullptr; ++s)
            if (pci_vendor(subsys) == s->spp_vendor && pci_product(subsys) == s->spp_product) return s;
        return spp;
    }
    return nullptr;
}

int sf_pci_match(device*, cfdata*, void* aux) { return sf_pci_lookup(static_cast<pci_attach_args*>(aux)) != nullptr; }

void sf_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<sf_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    const sf_pci_product* spp = sf_pci_lookup(pa);
    if (spp == nullptr) {
        printf("\n");
        panic("sf_pci_attach: impossible");
    }
    printf(": %s, rev. %d\n", spp->spp_name, static_cast<int>(pci_conf_read(pc, pa->pa_tag, PCI_CLASS_REG) & 0xff));

    int pmreg;
    if (pci_capability_search(pc, pa->pa_tag, PCI_CAP_PWRMGMT, &pmreg, nullptr) != 0) {
        uint32_t reg = pci_conf_read(pc, pa->pa_tag, pmreg + PCI_PMCSR);
        uint32_t state = reg & PCI_PMCSR_STATE_MASK;
        if (state == 1 || state == 2) {
            printf("%s: waking up from power state D%d\n", name, static_cast<int>(state));
            pci_conf_write(pc, pa->pa_tag, pmreg + PCI_PMCSR, reg & ~PCI_PMCSR_STATE_MASK);
        } else if (state == 3) {
            printf("%s: unable to wake up from power state D3\n", name);
            pci_conf_write(pc, pa->pa_tag, pmreg + PCI_PMCSR, reg & ~PCI_PMCSR_STATE_MASK);
            return;
        }
    }

    // Memory space when the first BAR is memory and maps; the I/O BAR follows it.
    int memtype = pci_bar_type(pc, pa->pa_tag, SF_PCI_MEMBA);
    bool mem64 = memtype == (PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_64BIT);
    bool mem = memtype == (PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT) || mem64;
    int ioreg = mem64 ? 0x18 : 0x14;
    bus_size_t size = 0;
    if (mem && pci_bar_map(pa, SF_PCI_MEMBA, memtype, 0, &sc->sc_st, &sc->sc_sh, nullptr, &size) == 0) {
        sc->sc_iomapped = 0;
    } else if (pci_bar_map(pa, ioreg, PCI_MAPREG_TYPE_IO, 0, &sc->sc_st, &sc->sc_sh, nullptr, &size) == 0) {
        sc->sc_iomapped = 1;
    } else {
        printf("%s: unable to map device registers\n", name);
        return;
    }
    undo unmap_regs([&] { i386_memio_unmap(sc->sc_st, sc->sc_sh, size); });
    sc->sc_dmat = pa->pa_dmat;
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    if ((sc->sc_ih = nic_pci_intr_establish(pa, name, sf_intr, sc)) == nullptr) return;

    sf_attach(sc);
    if (!sc->sc_attached) {
        // The core could not set up its rings: nothing may reach it.
        pci_intr_disestablish(pc, sc->sc_ih);
        sc->sc_ih = nullptr;
        return;
    }
    unmap_regs.keep();
}
