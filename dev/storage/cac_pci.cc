// The Compaq array controllers on PCI: board identification by subsystem word, the register
// window, the interrupt, and the register linkage of the later boards. See cacvar.h.
#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "dev/storage/cacvar.h"

// Recognises a Compaq array board on PCI and prepares it for the core: it maps the registers,
// enables bus mastering, establishes the interrupt and calls cac_init. The board's table entry
// decides which register linkage the core uses and whether the firmware has to be started first.
// The linkage defined here serves the later boards, whose FIFO and mask registers read and write
// differently from those behind cac_l0.
constinit const cfattach cac_pci_ca = {
    .ca_devsize = sizeof(cac_softc),
    .ca_match = cac_pci_match,
    .ca_attach = cac_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
cac_ccb* cac_pci_l0_completed(cac_softc* sc);
int cac_pci_l0_fifo_full(cac_softc* sc);
void cac_pci_l0_intr_enable(cac_softc* sc, int on);
int cac_pci_l0_intr_pending(cac_softc* sc);
void cac_pci_l0_submit(cac_softc* sc, cac_ccb* ccb);
}  // namespace

constinit const cac_linkage cac_pci_l0 = {
    .cl_completed = cac_pci_l0_completed,
    .cl_fifo_full = cac_pci_l0_fifo_full,
    .cl_intr_enable = cac_pci_l0_intr_enable,
    .cl_intr_pending = cac_pci_l0_intr_pending,
    .cl_submit = cac_pci_l0_submit,
};

namespace {
struct pci_ident {
    uint16_t vendor, product;
};
constexpr pci_ident cac_pci_ids[] = {{0x0e11, 0xae10}, {0x1011, 0x0046}, {0x1000, 0x0010}};

// The subsystem word is compared whole: for the first entry, 0x4030 in the upper half and 0x0e11
// in the lower. Bit 0 of the second field becomes cac_init's startfw.
constinit const cac_pci_type cac_pci_types[] = {
    {0x40300e11, 0, &cac_l0, "SMART-2/P"},
    {0x40310e11, 0, &cac_l0, "SMART-2SL"},
    {0x40320e11, 0, &cac_l0, "Smart Array 3200"},
    {0x40330e11, 0, &cac_l0, "Smart Array 3100ES"},
    {0x40340e11, 0, &cac_l0, "Smart Array 221"},
    {0x40400e11, 1, &cac_pci_l0, "Integrated Array"},
    {0x40480e11, 1, &cac_pci_l0, "RAID LC2"},
    {0x40500e11, 0, &cac_pci_l0, "Smart Array 4200"},
    {0x40510e11, 0, &cac_pci_l0, "Smart Array 4200ES"},
    {0x40580e11, 0, &cac_pci_l0, "Smart Array 431"},
};
constexpr int REJECT_MAX = 2 * CAC_MAX_CCBS;

uint32_t inl(cac_softc* sc, int reg) { return bus_space_read_4(sc->sc_iot, sc->sc_ioh, reg); }
void outl(cac_softc* sc, int reg, uint32_t v) { bus_space_write_4(sc->sc_iot, sc->sc_ioh, reg, v); }

void ccb_sync(cac_softc* sc, cac_ccb* ccb, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, ccb->ccb_paddr - sc->sc_ccbs_paddr, CAC_CCB_SIZE, ops);
}

void cac_pci_l0_submit(cac_softc* sc, cac_ccb* ccb) {
    // Synchronised before the address is written, because that write gives the block to the
    // controller. PREREAD is included as the controller writes its result into the same block.
    ccb_sync(sc, ccb, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    outl(sc, CAC_42XX_CMD_FIFO, ccb->ccb_paddr);
}

cac_ccb* cac_pci_l0_completed(cac_softc* sc) {
    for (int n = 0; n < REJECT_MAX; ++n) {
        uint32_t v = inl(sc, CAC_42XX_DONE_FIFO);
        if (v == CAC_42XX_DONE_EMPTY) return nullptr;
        // Written after each value taken, before the value is checked, so refused values get it as
        // well. An empty read returns first and gets no write.
        outl(sc, CAC_42XX_DONE_FIFO, 0);
        if (v & CAC_FAILED_BITS)
            printf("%s: failed command list returned: %lx\n", sc->sc_dv.dev_name, static_cast<unsigned long>(v));
        // The core checks the value names a block it posted, and synchronises that block.
        if (cac_ccb* ccb = cac_ccb_lookup(sc, v & ~CAC_FAILED_BITS)) return ccb;
    }
    return nullptr;
}

int cac_pci_l0_intr_pending(cac_softc* sc) { return (inl(sc, CAC_42XX_STATUS) & CAC_42XX_INTR_PENDING) != 0; }

// This register is a mask: writing the bit blocks the interrupt and 0 lets it through, the reverse
// of cac_l0_intr_enable.
void cac_pci_l0_intr_enable(cac_softc* sc, int on) { outl(sc, CAC_42XX_MASK, on ? 0 : CAC_42XX_INTR_PENDING); }

// Non-zero means no room here, whereas cac_l0_fifo_full treats 0 as full.
int cac_pci_l0_fifo_full(cac_softc* sc) { return inl(sc, CAC_42XX_CMD_FIFO) != 0 ? 1 : 0; }
}  // namespace

// Needs both a listed vendor and product and a listed subsystem word, because several boards share
// few chip IDs. An unlisted board gives nullptr, so match scores 0; attach calls this again for
// the linkage and flags.
const cac_pci_type* cac_pci_lookup(const pci_attach_args* pa) {
    bool known = false;
    for (const pci_ident& id : cac_pci_ids)
        if (pci_vendor(pa->pa_id) == id.vendor && pci_product(pa->pa_id) == id.product) known = true;
    if (!known) return nullptr;
    uint32_t subsys = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_SUBSYS_ID_REG);
    for (const cac_pci_type& t : cac_pci_types)
        if (t.ct_subsysid == subsys) return &t;
    return nullptr;
}

int cac_pci_match(device*, cfdata*, void* aux) {
    return cac_pci_lookup(static_cast<pci_attach_args*>(aux)) != nullptr ? 1 : 0;
}

// Autoconfiguration context. A failure leaves the device without a working core; a core
// that fails gives its interrupt back, so a shared line is not claimed by a dead board.
void cac_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<cac_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = sc->sc_dv.dev_name;
    sc->sc_ready = false;
    sc->sc_ih = nullptr;
    const cac_pci_type* ct = cac_pci_lookup(pa);
    if (ct == nullptr) return;

    int ioreg = -1, memreg = -1;
    // Bit 0 of a base register marks I/O space. With the type bits masked off, 0 means that no
    // address was assigned and the register is passed over; 0xe001 gives 0xe000, a usable I/O
    // window. The first of each kind wins.
    for (int reg : {0x10, 0x14}) {
        uint32_t bar = pci_conf_read(pc, pa->pa_tag, reg);
        if (bar & 1) {
            if (ioreg < 0 && (bar & ~0x3u) != 0) ioreg = reg;
        } else if (memreg < 0 && (bar & ~0xfu) != 0) {
            memreg = reg;
        }
    }
    bool mapped = false;
    if (memreg >= 0) {
        if (pci_bar_map(pa, memreg, PCI_MAPREG_TYPE_MEM, 0, &sc->sc_iot, &sc->sc_ioh, nullptr, nullptr) == 0) {
            mapped = true;
            // Memory space is preferred; clearing ioreg keeps the I/O mapping below from
            // overwriting the tag and handle. If the memory mapping fails, I/O is still tried.
            ioreg = -1;
        }
    }
    if (ioreg >= 0 && pci_bar_map(pa, ioreg, PCI_MAPREG_TYPE_IO, 0, &sc->sc_iot, &sc->sc_ioh, nullptr, nullptr) == 0)
        mapped = true;
    if (!mapped) {
        printf("%s: can't map i/o or memory space\n", name);
        return;
    }
    sc->sc_dmat = pa->pa_dmat;
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("can't map interrupt\n");
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    // From here cac_intr can be called for another device on the line; the false sc_ready set
    // above makes it return 0 before it uses sc_cl.
    sc->sc_ih = pci_intr_establish(pc, ih, IPL_BIO, cac_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("can't establish interrupt");
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    printf(": Compaq %s\n", ct->ct_typestr);
    // Has to precede cac_init, which already issues commands through sc_cl.
    sc->sc_cl = *ct->ct_linkage;
    if (cac_init(sc, intrstr, ct->ct_flags & 1) != 0) {
        pci_intr_disestablish(pc, sc->sc_ih);
        sc->sc_ih = nullptr;
    }
}
