// The PCI front end of the AAC-family controllers: the product table, the bus-master and
// memory-window checks, the register window, and the register routines of the two board
// families.
#include "arch/i386/pci-host/pci_machdep.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "dev/storage/aacvar.h"

constinit const cfattach aac_pci_ca = {
    .ca_devsize = sizeof(aac_softc),
    .ca_match = aac_pci_match,
    .ca_attach = aac_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr uint32_t PCI_CLASS_I2O = 0x0e;
constexpr int PCI_SUBSYS_REG = 0x2c, BAR_REGS = 0x10;

constexpr aac_ident products[] = {
    {0x1028, 0x0001, 0x1028, 0x0001, 0, 0, "Dell PERC 2/Si"},
    {0x1028, 0x0002, 0x1028, 0x0002, 0, 0, "Dell PERC 3/Di"},
    {0x1028, 0x0002, 0x1028, 0x00d1, 0, 0, "Dell PERC 3/Di"},
    {0x1028, 0x0002, 0x1028, 0x00d9, 0, 0, "Dell PERC 3/Di"},
    {0x1028, 0x0008, 0x1028, 0x00cf, 0, 0, "Dell PERC 3/Di"},
    {0x1028, 0x0003, 0x1028, 0x0003, 0, 0, "Dell PERC 3/Si"},
    {0x1028, 0x0004, 0x1028, 0x00d0, 0, 0, "Dell PERC 3/Si"},
    {0x9005, 0x0282, 0x9005, 0x0282, 0, 0, "Adaptec ADP-2622"},
    {0x9005, 0x0285, 0x9005, 0x0285, 0, 0, "Adaptec ASR-2200S"},
    {0x9005, 0x0285, 0x9005, 0x0286, 0, 0, "Adaptec ASR-2120S"},
    {0x1011, 0x0046, 0x9005, 0x0364, 1, 0, "Adaptec AAC-364"},
    {0x1011, 0x0046, 0x9005, 0x0365, 1, 0, "Adaptec ASR-5400S"},
    {0x1011, 0x0046, 0x9005, 0x1364, 1, AAC_QUIRK_FWVERSION, "Dell PERC 2/QC"},
    {0x1011, 0x0046, 0x9005, 0x1365, 1, 0, "Dell PERC 3/QC"},
    {0x1011, 0x0046, 0x103c, 0x10c2, 1, 0, "HP NetRAID-4M"},
};

uint32_t rd4(aac_softc* sc, int r) { return bus_space_read_4(sc->aac_memt, sc->aac_memh, r); }
uint16_t rd2(aac_softc* sc, int r) { return bus_space_read_2(sc->aac_memt, sc->aac_memh, r); }
void wr4(aac_softc* sc, int r, uint32_t v) { bus_space_write_4(sc->aac_memt, sc->aac_memh, r, v); }
void wr2(aac_softc* sc, int r, uint16_t v) { bus_space_write_2(sc->aac_memt, sc->aac_memh, r, v); }

uint32_t aac_fam0_get_fwstatus(aac_softc* sc) { return rd4(sc, AAC_FAM0_FWSTATUS); }
void aac_fam0_qnotify(aac_softc* sc, uint32_t qbit) { wr4(sc, AAC_FAM0_QNOTIFY, qbit); }
uint32_t aac_fam0_get_istatus(aac_softc* sc) { return rd4(sc, AAC_FAM0_ISTATUS); }
void aac_fam0_clear_istatus(aac_softc* sc, uint32_t mask) { wr4(sc, AAC_FAM0_ISTATUS, mask); }
void aac_fam0_set_mailbox(aac_softc* sc, uint32_t command, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    wr4(sc, AAC_FAM0_MAILBOX, command);
    wr4(sc, AAC_FAM0_MAILBOX + 4, a0);
    wr4(sc, AAC_FAM0_MAILBOX + 8, a1);
    wr4(sc, AAC_FAM0_MAILBOX + 12, a2);
    wr4(sc, AAC_FAM0_MAILBOX + 16, a3);
}
uint32_t aac_fam0_get_mailbox_status(aac_softc* sc) { return rd4(sc, AAC_FAM0_MAILBOX); }
void aac_fam0_set_interrupts(aac_softc* sc, int enable) {
    wr4(sc, AAC_FAM0_IMASK, enable ? AAC_FAM0_INTR_ENABLE : AAC_FAM0_INTR_DISABLE);
}

uint32_t aac_fam1_get_fwstatus(aac_softc* sc) { return rd4(sc, AAC_FAM1_FWSTATUS); }
void aac_fam1_qnotify(aac_softc* sc, uint32_t qbit) { wr2(sc, AAC_FAM1_QNOTIFY, static_cast<uint16_t>(qbit)); }
uint32_t aac_fam1_get_istatus(aac_softc* sc) { return rd2(sc, AAC_FAM1_ISTATUS); }
void aac_fam1_clear_istatus(aac_softc* sc, uint32_t mask) { wr2(sc, AAC_FAM1_ICLEAR, static_cast<uint16_t>(mask)); }
void aac_fam1_set_mailbox(aac_softc* sc, uint32_t command, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    wr4(sc, AAC_FAM1_MAILBOX, command);
    wr4(sc, AAC_FAM1_MAILBOX + 4, a0);
    wr4(sc, AAC_FAM1_MAILBOX + 8, a1);
    wr4(sc, AAC_FAM1_MAILBOX + 12, a2);
    wr4(sc, AAC_FAM1_MAILBOX + 16, a3);
}
uint32_t aac_fam1_get_mailbox_status(aac_softc* sc) { return rd4(sc, AAC_FAM1_MAILBOX); }
void aac_fam1_set_interrupts(aac_softc* sc, int enable) {
    if (enable) wr2(sc, AAC_FAM1_IENABLE, AAC_FAM1_INTR_ENABLE);
    else wr2(sc, AAC_FAM1_IDISABLE, AAC_FAM1_INTR_DISABLE);
}

constexpr aac_interface families[2] = {
    {aac_fam0_get_fwstatus, aac_fam0_qnotify, aac_fam0_get_istatus, aac_fam0_clear_istatus, aac_fam0_set_mailbox,
     aac_fam0_get_mailbox_status, aac_fam0_set_interrupts},
    {aac_fam1_get_fwstatus, aac_fam1_qnotify, aac_fam1_get_istatus, aac_fam1_clear_istatus, aac_fam1_set_mailbox,
     aac_fam1_get_mailbox_status, aac_fam1_set_interrupts},
};
}  // namespace

const aac_ident* aac_pci_lookup(const pci_attach_args* pa) {
    uint32_t subsys = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_SUBSYS_REG);
    for (const aac_ident& m : products)
        if (pci_vendor(pa->pa_id) == m.vendor && pci_product(pa->pa_id) == m.device &&
            (subsys & 0xffff) == m.subvendor && subsys >> 16 == m.subdevice)
            return &m;
    return nullptr;
}

int aac_pci_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    if (pci_class(pa->pa_class) == PCI_CLASS_I2O) return 0;
    return aac_pci_lookup(pa) != nullptr ? 1 : 0;
}

void aac_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<aac_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    printf(": ");
    uint32_t command = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG);
    pci_conf_write(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG, command | PCI_COMMAND_MASTER_ENABLE);
    command = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG);
    if ((command & PCI_COMMAND_MASTER_ENABLE) == 0) {
        printf("can't enable bus-master feature\n");
        return;
    }
    if ((command & PCI_COMMAND_MEM_ENABLE) == 0) {
        printf("memory window not available\n");
        return;
    }
    if (pci_bar_map(pa, BAR_REGS, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->aac_memt, &sc->aac_memh,
                    nullptr, &sc->aac_memsize) != 0) {
        printf("can't find mem space\n");
        return;
    }
    auto release = [&]() {
        if (sc->aac_ih != nullptr) pci_intr_disestablish(pa->pa_pc, sc->aac_ih);
        sc->aac_ih = nullptr;
        i386_memio_unmap(sc->aac_memt, sc->aac_memh, sc->aac_memsize);
    };
    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("couldn't map interrupt\n");
        release();
        return;
    }
    const char* intrstr = pci_intr_string(pa->pa_pc, ih);
    sc->aac_ih = pci_intr_establish(pa->pa_pc, ih, IPL_BIO, aac_intr, sc);
    if (sc->aac_ih == nullptr) {
        printf("couldn't establish interrupt");
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        release();
        return;
    }
    sc->aac_dmat = pa->pa_dmat;
    const aac_ident* m = aac_pci_lookup(pa);
    printf("%s\n", m->name);
    if (intrstr != nullptr) printf("%s: interrupting at %s\n", sc->aac_dv.dev_name, intrstr);
    sc->aac_hwif = m->hwif;
    sc->aac_quirks = m->quirks;
    sc->aac_if = families[m->hwif];
    if (aac_attach(sc) != 0) release();
}
