// The fxp driver's PCI front end; see if_fxp_pci.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failure after the registers are mapped unmaps
//   them, and one after the interrupt is established disestablishes it.
// - The power hooks run at IPL_NET.
#include "dev/nic/if_fxp_pci.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kprintf.h"

// Finds the chip in a product table, maps its registers, works out its revision quirks and hands
// it to the fxp core. Attach also saves five configuration registers, which the enable and power
// hooks write back, because a chip can lose them while powered down. With a power management
// capability, the core gets hooks to switch the chip between D0 and D3, and an attached chip is
// disabled until it is needed.
constinit const cfattach fxp_pci_ca = {
    .ca_devsize = sizeof(fxp_pci_softc),
    .ca_match = fxp_pci_match,
    .ca_attach = fxp_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const fxp_pci_product fxp_pci_products[] = {
    {0x1229, "Intel i82557 Ethernet"},
    {0x1209, "Intel i82559ER Ethernet"},
    {0x1030, "Intel InBusiness Ethernet"},
    {0x2449, "Intel i82562 Ethernet"},
    {0x1031, "Intel PRO/100 VE Network Controller"},
    {0x1032, "Intel PRO/100 VE Network Controller"},
    {0x1039, "Intel PRO/100 VE Network Controller with 82562ET/EZ PHY"},
    {0x103a, "Intel PRO/100 VE Network Controller with 82562ET/EZ (CNR) PHY"},
    {0x103d, "Intel PRO/100 VE (MOB) Network Controller"},
    {0x1033, "Intel PRO/100 VM Network Controller"},
    {0x1034, "Intel PRO/100 VM Network Controller"},
    {0x1038, "Intel PRO/100 VM Network Controller"},
    {0, nullptr},
};

namespace {
constexpr uint32_t PCI_VENDOR_INTEL = 0x8086;
constexpr int FXP_PCI_MMBA = 0x10, FXP_PCI_IOBA = 0x14;
// The configuration registers saved at attach and written back on enable and resume.
constexpr int saved_regs[5] = {PCI_COMMAND_STATUS_REG, PCI_BHLC_REG, 0x10, 0x14, 0x18};

// The revision decides the name from 4 up: 4-7 is an i82558, 8 an i82559, 9-11 an i82559S, and 12
// or more an i82550. Below 4 the table's name is used. Attach calls this for products 0x1229,
// 0x1209 and 0x1030 only.
const char* fxp_chip_name(const fxp_pci_product* fpp, int rev) {
    if (rev < 4) return fpp->fpp_name;
    if (rev < 8) return "i82558 Ethernet";
    if (rev == 8) return "i82559 Ethernet";
    if (rev < 12) return "i82559S Ethernet";
    return "i82550 Ethernet";
}
}  // namespace

const fxp_pci_product* fxp_pci_find_product(const pci_attach_args* pa) {
    if (pci_vendor(pa->pa_id) != PCI_VENDOR_INTEL) return nullptr;
    for (const fxp_pci_product* p = fxp_pci_products; p->fpp_name != nullptr; ++p)
        if (pci_product(pa->pa_id) == p->fpp_prodid) return p;
    return nullptr;
}

int fxp_pci_match(device*, cfdata*, void* aux) {
    return fxp_pci_find_product(static_cast<pci_attach_args*>(aux)) != nullptr ? 1 : 0;
}

void fxp_pci_attach(device*, device* self, void* aux) {
    auto* psc = reinterpret_cast<fxp_pci_softc*>(self);
    fxp_softc* sc = &psc->psc_fxp;
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    // Memory space when the device answers there, else I/O space.
    bus_space_tag iot = 0, memt = 0;
    bus_space_handle ioh = 0, memh = 0;
    bus_size_t iosize = 0, memsize = 0;
    // I/O space is mapped first, as the fallback in case the memory attempt below fails; a failure
    // here is not yet an error.
    bool ioh_valid = pci_bar_map(pa, FXP_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, &iosize) == 0;
    bool memh_valid = false;
    if (pa->pa_flags & PCI_FLAGS_MEM_ENABLED) {
        int memtype = pci_bar_type(pc, pa->pa_tag, FXP_PCI_MMBA);
        bus_addr_t addr;
        int flags;
        // Other memory types are skipped. The prefetchable flag is masked out because device
        // registers need their reads and writes carried out as issued, without merging or reading
        // ahead.
        if ((memtype == PCI_MAPREG_MEM_TYPE_32BIT || memtype == PCI_MAPREG_MEM_TYPE_64BIT) &&
            pci_bar_info(pc, pa->pa_tag, FXP_PCI_MMBA, memtype, &addr, &memsize, &flags) == 0 &&
            i386_memio_map(I386_BUS_SPACE_MEM, addr, memsize, flags & ~BUS_SPACE_MAP_PREFETCHABLE, &memh) == 0) {
            memt = I386_BUS_SPACE_MEM;
            memh_valid = true;
        }
    }
    if (memh_valid) {
        if (ioh_valid) i386_memio_unmap(iot, ioh, iosize);   // the I/O range goes unused
        sc->sc_st = memt;
        sc->sc_sh = memh;
    } else if (ioh_valid) {
        sc->sc_st = iot;
        sc->sc_sh = ioh;
        // The guard below unmaps with memsize, so it must hold the size of the range actually
        // chosen, even if the memory attempt had already set it.
        memsize = iosize;
    } else {
        printf(": unable to map device registers\n");
        return;
    }
    undo unmap_regs([&] { i386_memio_unmap(sc->sc_st, sc->sc_sh, memsize); });
    sc->sc_dmat = pa->pa_dmat;

    const fxp_pci_product* fpp = fxp_pci_find_product(pa);
    if (fpp == nullptr) {
        printf("\n");
        panic("fxp_pci_attach: impossible");
    }
    sc->sc_rev = static_cast<int>(pci_revision(pci_conf_read(pc, pa->pa_tag, PCI_CLASS_REG)));
    switch (fpp->fpp_prodid) {
    case 0x1229:
    case 0x1209:
    case 0x1030:
        // Revisions 4-7 get FXPF_MWI if the bus allows it, and revisions above 7 get the resume
        // flag, so no chip here has both from this code. Revision 5 can have only the first,
        // revision 8 only the second.
        if (sc->sc_rev >= 4 && sc->sc_rev < 8 && (pa->pa_flags & PCI_FLAGS_MWI_OKAY)) sc->sc_flags |= FXPF_MWI;
        if (sc->sc_rev > 7) sc->sc_flags |= FXPF_HAS_RESUME_BUG;
        printf(": %s, rev %d\n", fxp_chip_name(fpp, sc->sc_rev), sc->sc_rev);
        break;
    case 0x1031:
    case 0x1032:
    case 0x1033:
    case 0x1034:
    case 0x1038:
        // The real revision is printed before sc_rev is overwritten with 1. That value also fails
        // the sc_rev > 5 test in fxp_pci_disable, so these chips are never put into D3.
        printf(": %s, rev %d\n", fpp->fpp_name, sc->sc_rev);
        // Configured like the first chips.
        sc->sc_rev = 1;
        sc->sc_flags |= FXPF_HAS_RESUME_BUG;
        break;
    case 0x2449:
        printf(": %s, rev %d\n", fpp->fpp_name, sc->sc_rev);
        sc->sc_flags |= FXPF_HAS_RESUME_BUG;
        break;
    default:
        printf(": %s, rev %d\n", fpp->fpp_name, sc->sc_rev);
        break;
    }

    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    psc->psc_pc = pc;
    psc->psc_tag = pa->pa_tag;
    // The registers are read after bus mastering is turned on, so a restore brings that bit back
    // too, and before the power state is changed below, which could wipe them. The 5 must match
    // the length of saved_regs.
    for (int i = 0; i < 5; ++i) psc->psc_regs[i] = pci_conf_read(pc, pa->pa_tag, saved_regs[i]);

    int pmreg;
    if (pci_capability_search(pc, pa->pa_tag, PCI_CAP_PWRMGMT, &pmreg, nullptr) != 0) {
        sc->sc_enable = fxp_pci_enable;
        sc->sc_disable = fxp_pci_disable;
        psc->psc_pwrmgmt_csr_reg = pmreg + PCI_PMCSR;
        uint32_t csr = pci_conf_read(pc, pa->pa_tag, psc->psc_pwrmgmt_csr_reg);
        // The saved value has the state bits cleared, which means D0. Enable writes it unchanged
        // and disable adds 3 for D3: a csr of 0x0103 is kept as 0x0100.
        psc->psc_pwrmgmt_csr = csr & ~PCI_PMCSR_STATE_MASK;
        if (csr & PCI_PMCSR_STATE_MASK) pci_conf_write(pc, pa->pa_tag, psc->psc_pwrmgmt_csr_reg, psc->psc_pwrmgmt_csr);
    }
    // Needed when the chip was just woken from D3; otherwise it writes back the values already
    // there.
    fxp_pci_restore_config(psc);
    sc->sc_enabled = 1;

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    sc->sc_ih = pci_intr_establish(pc, ih, IPL_NET, fxp_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    printf("%s: interrupting at %s\n", name, intrstr);

    fxp_attach(sc);
    // fxp_attach reports success only through this flag. On failure the handler goes first, and
    // the return then unmaps the registers it would have used.
    if ((sc->sc_flags & FXPF_ATTACHED) == 0) {
        // The core could not set up its rings: nothing may reach it.
        pci_intr_disestablish(pc, sc->sc_ih);
        sc->sc_ih = nullptr;
        return;
    }
    unmap_regs.keep();
    // sc_disable is set above only when the chip has the power management capability.
    if (sc->sc_disable != nullptr) fxp_disable(sc);

    // Comes last, so a failed attach leaves no hook pointing at its softc. A missing hook only
    // warns, but then the configuration is not rewritten on resume.
    psc->psc_powerhook = powerhook_establish(fxp_pci_power, psc);
    if (psc->psc_powerhook == nullptr) printf("%s: WARNING: unable to establish pci power hook\n", name);
}

void fxp_pci_restore_config(fxp_pci_softc* psc) {
    // The low half of this register is the command and the high half the status. Only the command
    // comes from the saved copy: a current 0x02900000 with a saved 0x02900017 is written as
    // 0x02900017. The loop then restores the other four registers, starting at index 1.
    uint32_t status = pci_conf_read(psc->psc_pc, psc->psc_tag, PCI_COMMAND_STATUS_REG) & 0xffff0000u;
    pci_conf_write(psc->psc_pc, psc->psc_tag, PCI_COMMAND_STATUS_REG, status | (psc->psc_regs[0] & 0xffff));
    for (int i = 1; i < 5; ++i) pci_conf_write(psc->psc_pc, psc->psc_tag, saved_regs[i], psc->psc_regs[i]);
}

// Other power events are ignored. Resume rewrites the configuration but leaves the power state
// alone.
void fxp_pci_power(int why, void* arg) {
    auto* psc = static_cast<fxp_pci_softc*>(arg);
    if (why == PWR_RESUME) fxp_pci_restore_config(psc);
}

// The order matters: the chip must be back in D0 before its configuration is rewritten, since the
// change of state can reset those registers. It always returns 0.
int fxp_pci_enable(fxp_softc* sc) {
    auto* psc = reinterpret_cast<fxp_pci_softc*>(sc);
    pci_conf_write(psc->psc_pc, psc->psc_tag, psc->psc_pwrmgmt_csr_reg, psc->psc_pwrmgmt_csr);
    fxp_pci_restore_config(psc);
    return 0;
}

// Revisions up to 5 stay in D0, so for them this does nothing. For a higher one, fxp_pci_enable
// must run before the registers are used again.
void fxp_pci_disable(fxp_softc* sc) {
    auto* psc = reinterpret_cast<fxp_pci_softc*>(sc);
    // The first chips do not wake from D3 reliably.
    if (sc->sc_rev > 5)
        pci_conf_write(psc->psc_pc, psc->psc_tag, psc->psc_pwrmgmt_csr_reg, psc->psc_pwrmgmt_csr | 3);
}
