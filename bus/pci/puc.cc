// The multi-port card driver; see pucvar.h.
#include "bus/pci/pucvar.h"

#include "core/kprintf.h"

// Drives cards whose serial and parallel ports sit behind the BARs of one PCI function, as a bus
// with one child per port. Matching and attaching both go through lookup, so both settle on the
// same row of puc_devices. Attach maps the BARs into the softc, then the interrupt, and then walks
// the row's ports, offering each through config_found with puc_submatch as filter and puc_print as
// reporter. The port loop reads the BAR mappings, so they must be filled first.
constinit const cfattach puc_ca = {
    .ca_devsize = sizeof(puc_softc),
    .ca_match = puc_match,
    .ca_attach = puc_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
enum { PUCCF_PORT = 0 };

// The subsystem register is laid out like the ID register, vendor in one half and product in the
// other, so the same two helpers split both.
const puc_device_description* lookup(pci_attach_args* pa) {
    uint32_t subsys = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_SUBSYS_ID_REG);
    return puc_find_description(pci_vendor(pa->pa_id), pci_product(pa->pa_id), pci_vendor(subsys),
                                pci_product(subsys));
}
}  // namespace

// The first matching row wins, so a row for a particular subsystem must stand before a broader one
// for the same chip.
const puc_device_description* puc_find_description(uint32_t vend, uint32_t prod, uint32_t svend,
                                                   uint32_t sprod) {
    const uint32_t v[4] = {vend, prod, svend, sprod};
    for (const puc_device_description* d = puc_devices; d->name != nullptr; ++d) {
        bool ok = true;
        // A mask of 0 with value 0 accepts any number; a value bit outside its mask makes the row
        // unmatchable.
        for (int i = 0; i < 4 && ok; ++i) ok = (v[i] & d->rmask[i]) == d->rval[i];
        if (ok) return d;
    }
    return nullptr;
}

int puc_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    // Other header types, such as bridges, do not have this layout of six BARs and a subsystem ID.
    if (pci_hdrtype_type(pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_BHLC_REG)) != 0) return 0;
    // Outranks the drivers of single serial and parallel functions.
    return lookup(pa) != nullptr ? 10 : 0;
}

const char* puc_port_type_name(int type) {
    switch (type) {
    case PUC_PORT_TYPE_COM: return "com";
    case PUC_PORT_TYPE_LPT: return "lpt";
    default: panic("puc_port_type_name %d", type);
    }
}

void puc_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<puc_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    const char* name = self->dev_name;

    sc->sc_desc = lookup(pa);
    if (sc->sc_desc == nullptr) {
        printf(": unknown PCI communications device\n");
        printf("%s: compile kernel with PUC_PRINT_REGS and larger\n", name);
        printf("%s: mesage buffer (via 'options MSGBUFSIZE=...'),\n", name);
        printf("%s: and report the result with send-pr\n", name);
        return;
    }
    printf(": %s (", sc->sc_desc->name);
    // The index is tested first: a card using all eight entries has no terminator.
    for (int i = 0; i < PUC_MAX_PORTS && sc->sc_desc->ports[i].type != PUC_PORT_TYPE_NONE; ++i)
        printf("%s%s", i == 0 ? "" : ", ", puc_port_type_name(sc->sc_desc->ports[i].type));
    printf(")\n");

    for (int i = 0; i < PUC_NBARS; ++i) {
        puc_bar& b = sc->sc_bar_mappings[i];
        b.mapped = 0;
        int reg = PCI_MAPREG_START + 4 * i;
        uint32_t bar = pci_conf_read(pa->pa_pc, pa->pa_tag, reg);
        if (bar == 0) continue;
        // Bit 0 marks an I/O BAR; for memory, bits 1 and 2 give the address width.
        int type = (bar & 1) ? PCI_MAPREG_TYPE_IO : static_cast<int>(bar & 6);
        b.mapped = pci_bar_map(pa, reg, type, 0, &b.t, &b.h, &b.a, &b.s) == 0;
        if (!b.mapped) printf("%s: couldn't map BAR at offset 0x%lx\n", name, static_cast<unsigned long>(reg));
    }

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }

    for (int i = 0; i < PUC_MAX_PORTS && sc->sc_desc->ports[i].type != PUC_PORT_TYPE_NONE; ++i) {
        const puc_port_desc& p = sc->sc_desc->ports[i];
        // For example, 0x18 gives (0x18 - 0x10) / 4 = 2, the third BAR.
        int barindex = (p.bar - PCI_MAPREG_START) / 4;
        if (p.bar < PCI_MAPREG_START || barindex >= PUC_NBARS || !sc->sc_bar_mappings[barindex].mapped) {
            printf("%s: %s port uses unmapped BAR (0x%x)\n", name, puc_port_type_name(p.type), p.bar);
            continue;
        }
        puc_bar& b = sc->sc_bar_mappings[barindex];
        puc_attach_args paa = {};
        // The port's window runs from its offset to the BAR's end; an offset past the end
        // leaves it no window.
        if (p.offset >= b.s || i386_memio_subregion(b.t, b.h, p.offset, b.s - p.offset, &paa.h) != 0) {
            printf("%s: couldn't get subregion for port %d\n", name, i);
            continue;
        }
        // The number is the table index, so a skipped port does not renumber later ones.
        paa.port = i;
        paa.type = p.type;
        paa.flags = p.flags;
        paa.pc = pa->pa_pc;
        paa.intrhandle = ih;
        paa.a = b.a;
        paa.t = b.t;
        sc->sc_ports[i] = config_found(self, &paa, puc_print, puc_submatch);
    }
}

int puc_print(void* aux, const char* parent_name) {
    auto* paa = static_cast<puc_attach_args*>(aux);
    if (parent_name != nullptr) printf("%s at %s", puc_port_type_name(paa->type), parent_name);
    printf(" port %d", paa->port);
    return UNCONF;
}

// A row wired to port 2 refuses port 0; otherwise the port driver's own match sets the priority.
int puc_submatch(device* parent, cfdata* cf, void* aux) {
    auto* paa = static_cast<puc_attach_args*>(aux);
    if (cf->cf_loc[PUCCF_PORT] != LOC_ANY && cf->cf_loc[PUCCF_PORT] != paa->port) return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}
