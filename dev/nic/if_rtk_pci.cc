// The rtk driver's PCI front end; see if_rtk_pci.h.
//
// Rules:
// - Attach runs during autoconfiguration. A chip found asleep is woken before its
//   registers are mapped, with the configuration a power-state change may have lost put
//   back. A failure after the registers are mapped unmaps them, and one after the
//   interrupt is established (the core's attach included) disestablishes it.
#include "dev/nic/if_rtk_pci.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/util.h"

constinit const cfattach rtk_pci_ca = {
    .ca_devsize = sizeof(rtk_softc),
    .ca_match = rtk_pci_match,
    .ca_attach = rtk_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const rtk_pci_product rtk_pci_products[] = {
    {0x10ec, 0x8129, RTK_8129, "RealTek 8129 10/100BaseTX"},
    {0x10ec, 0x8139, RTK_8139, "RealTek 8139 10/100BaseTX"},
    {0x1113, 0x1211, RTK_8139, "Accton MPX 5030/5038 10/100BaseTX"},
    {0x1500, 0x1360, RTK_8139, "Delta Electronics 8139 10/100BaseTX"},
    {0x4033, 0x1360, RTK_8139, "Addtron Technology 8139 10/100BaseTX"},
    {0x11db, 0x1234, RTK_8139, "SEGA Broadband Adapter"},
    {0x1186, 0x1300, RTK_8139, "D-Link Systems DFE 530TX+"},
    {0, 0, 0, nullptr},
};

namespace {
constexpr int RTK_PCI_LOIO = 0x10;         // the I/O base address register
constexpr int RTK_PCI_LOMEM = 0x14;        // the memory one
// What a power-state change may clear and the wake-up writes back: both base address
// registers and the interrupt line register.
constexpr int rtk_wake_saved[] = {RTK_PCI_LOIO, RTK_PCI_LOMEM, PCI_INTERRUPT_REG};
}  // namespace

const rtk_pci_product* rtk_pci_find_product(const pci_attach_args* pa) {
    for (const rtk_pci_product* t = rtk_pci_products; t->rtk_name != nullptr; ++t)
        if (pci_vendor(pa->pa_id) == t->rtk_vid && pci_product(pa->pa_id) == t->rtk_did) return t;
    return nullptr;
}

int rtk_pci_match(device*, cfdata*, void* aux) {
    return rtk_pci_find_product(static_cast<pci_attach_args*>(aux)) != nullptr ? 1 : 0;
}

void rtk_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<rtk_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;
    sc->sc_pc = pc;
    sc->sc_pcitag = pa->pa_tag;

    const rtk_pci_product* t = rtk_pci_find_product(pa);
    if (t == nullptr) {
        printf("\n");
        panic("rtk_pci_attach: impossible");
    }
    printf(": %s\n", t->rtk_name);

    int pmreg;
    if (pci_capability_search(pc, pa->pa_tag, PCI_CAP_PWRMGMT, &pmreg, nullptr) != 0) {
        uint32_t command = pci_conf_read(pc, pa->pa_tag, pmreg + PCI_PMCSR);
        if (command & PCI_PMCSR_STATE_MASK) {
            uint32_t saved[array_count(rtk_wake_saved)];
            for (size_t i = 0; i < array_count(rtk_wake_saved); ++i)
                saved[i] = pci_conf_read(pc, pa->pa_tag, rtk_wake_saved[i]);
            printf("%s: chip is is in D%d power mode -- setting to D0\n", name,
                   static_cast<int>(command & PCI_PMCSR_STATE_MASK));
            pci_conf_write(pc, pa->pa_tag, pmreg + PCI_PMCSR, command & ~PCI_PMCSR_STATE_MASK);
            for (size_t i = 0; i < array_count(rtk_wake_saved); ++i)
                pci_conf_write(pc, pa->pa_tag, rtk_wake_saved[i], saved[i]);
        }
    }

    bus_size_t iosize = 0;
    if (pci_bar_map(pa, RTK_PCI_LOIO, PCI_MAPREG_TYPE_IO, 0, &sc->rtk_btag, &sc->rtk_bhandle, nullptr, &iosize) != 0) {
        printf("%s: can't map i/o space\n", name);
        return;
    }
    undo unmap_regs([&] { i386_memio_unmap(sc->rtk_btag, sc->rtk_bhandle, iosize); });
    // The chip moves every frame itself.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    sc->sc_ih = pci_intr_establish(pc, ih, IPL_NET, rtk_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    sc->rtk_type = t->rtk_type;
    printf("%s: interrupting at %s\n", name, intrstr);
    sc->sc_dmat = pa->pa_dmat;

    rtk_attach(sc);
    if ((sc->sc_flags & RTK_ATTACHED) == 0) {
        // The core could not set up its ring: nothing may reach it.
        pci_intr_disestablish(pc, sc->sc_ih);
        sc->sc_ih = nullptr;
        return;
    }
    unmap_regs.keep();
}
