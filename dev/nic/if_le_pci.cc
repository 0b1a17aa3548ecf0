// The PCI front end of the LANCE driver for the AMD PCnet-PCI: match, attach (registers,
// station address, DMA memory, the Am79900 layer, software style, bus mastering, the
// level-triggered interrupt), CSR access through the 16-bit ports, and media changes through
// BCR2 and BCR9. See if_le_pci.h.
//
// Rules:
// - Attach runs during autoconfiguration; a step that fails before the interface exists
//   prints its line and undoes the earlier steps in reverse order. Once the interface is
//   attached it stays, with or without its interrupt.
// - The CSR and BCR routines run at IPL_NET.
#include "dev/nic/if_le_pci.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/util.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/am79900var.h"
#include "dev/nic/lancereg.h"

constinit const cfattach le_pci_ca = {
    .ca_devsize = sizeof(le_pci_softc),
    .ca_match = le_pci_match,
    .ca_attach = le_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const uint32_t le_pci_media[6] = {
    IFM_ETHER | IFM_AUTO, IFM_ETHER | IFM_AUTO | IFM_FDX, IFM_ETHER | IFM_10_T,
    IFM_ETHER | IFM_10_T | IFM_FDX, IFM_ETHER | IFM_10_5, IFM_ETHER | IFM_10_5 | IFM_FDX,
};

namespace {

constexpr uint16_t PCI_VENDOR_AMD = 0x1022, PCI_PRODUCT_AMD_PCNET_PCI = 0x2000;
constexpr int PCI_CBIO = 0x10;             // the I/O base address register

le_pci_softc* le_pci_of(lance_softc* sc) { return reinterpret_cast<le_pci_softc*>(sc); }

uint16_t le_pci_rdbcr(le_pci_softc* lesc, uint16_t port) {
    bus_space_write_2(lesc->sc_iot, lesc->sc_ioh, static_cast<bus_size_t>(lesc->sc_rap), port);
    return bus_space_read_2(lesc->sc_iot, lesc->sc_ioh, PCNET_PCI_BDP);
}

void le_pci_wrbcr(le_pci_softc* lesc, uint16_t port, uint16_t val) {
    bus_space_write_2(lesc->sc_iot, lesc->sc_ioh, static_cast<bus_size_t>(lesc->sc_rap), port);
    bus_space_write_2(lesc->sc_iot, lesc->sc_ioh, PCNET_PCI_BDP, val);
}

}  // namespace

uint16_t le_pci_rdcsr(lance_softc* sc, uint16_t port) {
    le_pci_softc* lesc = le_pci_of(sc);
    bus_space_write_2(lesc->sc_iot, lesc->sc_ioh, static_cast<bus_size_t>(lesc->sc_rap), port);
    return bus_space_read_2(lesc->sc_iot, lesc->sc_ioh, static_cast<bus_size_t>(lesc->sc_rdp));
}

void le_pci_wrcsr(lance_softc* sc, uint16_t port, uint16_t val) {
    le_pci_softc* lesc = le_pci_of(sc);
    bus_space_write_2(lesc->sc_iot, lesc->sc_ioh, static_cast<bus_size_t>(lesc->sc_rap), port);
    bus_space_write_2(lesc->sc_iot, lesc->sc_ioh, static_cast<bus_size_t>(lesc->sc_rdp), val);
}

// A plain match: the pcn driver answers above it for the same chip.
int le_pci_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    return pci_vendor(pa->pa_id) == PCI_VENDOR_AMD && pci_product(pa->pa_id) == PCI_PRODUCT_AMD_PCNET_PCI ? 1 : 0;
}

void le_pci_attach(device*, device* self, void* aux) {
    auto* lesc = reinterpret_cast<le_pci_softc*>(self);
    lance_softc* sc = &lesc->sc_am79900;
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    lesc->sc_rap = PCNET_PCI_RAP;
    lesc->sc_rdp = PCNET_PCI_RDP;
    printf(": %s\n", "PCnet-PCI Ethernet");

    bus_space_tag iot;
    bus_space_handle ioh;
    bus_size_t iosize = 0;
    if (pci_bar_map(pa, PCI_CBIO, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, &iosize) != 0) {
        printf("%s: can't map I/O space\n", name);
        return;
    }
    undo unmap_regs([&] { i386_memio_unmap(iot, ioh, iosize); });

    for (int i = 0; i < ETHER_ADDR_LEN; ++i) sc->sc_enaddr[i] = bus_space_read_1(iot, ioh, static_cast<bus_size_t>(i));
    lesc->sc_iot = iot;
    lesc->sc_ioh = ioh;
    lesc->sc_dmat = pa->pa_dmat;

    bus_dma_segment seg;
    if (lance_dmamem_setup(sc, lesc->sc_dmat, LE_PCI_MEMSIZE, &seg, &lesc->sc_dmam) != 0) return;
    undo free_mem([&] { lance_dmamem_release(sc, lesc->sc_dmat, &seg, &lesc->sc_dmam); });

    sc->sc_conf3 = 0;
    sc->sc_rdcsr = le_pci_rdcsr;
    sc->sc_wrcsr = le_pci_wrcsr;
    sc->sc_hwinit = nullptr;

    sc->sc_supmedia = le_pci_media;
    sc->sc_nsupmedia = 6;
    sc->sc_defaultmedia = le_pci_media[0];
    sc->sc_mediachange = le_pci_mediachange;
    lesc->sc_currentmedia = le_pci_media[0];

    printf("%s", name);
    if (am79900_config(sc) != 0) return;
    free_mem.keep();
    unmap_regs.keep();

    // The 32-bit descriptors and init block the Am79900 layer writes.
    le_pci_wrbcr(lesc, LE_BCR20, LE_B20_SSTYLE_PCNETPCI2);
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    lesc->sc_ih = pci_intr_establish(pc, ih, IPL_NET, am79900_intr, sc);
    if (lesc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    printf("%s: interrupting at %s\n", name, intrstr);
}

// The selected word against the programmed one: a new port re-initializes the chip with the
// init block's port choice; automatic selection and full duplex are BCR bits.
int le_pci_mediachange(lance_softc* sc) {
    le_pci_softc* lesc = le_pci_of(sc);
    uint32_t newmedia = sc->sc_media.ifm_media;
    uint32_t oldmedia = lesc->sc_currentmedia;

    if (ifm_subtype(newmedia) != ifm_subtype(oldmedia)) {
        if (ifm_subtype(newmedia) == IFM_AUTO) {
            le_pci_wrbcr(lesc, LE_BCR2, static_cast<uint16_t>(le_pci_rdbcr(lesc, LE_BCR2) | LE_B2_ASEL));
        } else {
            lance_reset(sc);
            sc->sc_initmodemedia = ifm_subtype(newmedia) == IFM_10_T ? 1 : 0;
            {
                spl_guard s(IPL_NET);
                (void)lance_init(lance_ifp(sc));
            }
            if (ifm_subtype(oldmedia) == IFM_AUTO)
                le_pci_wrbcr(lesc, LE_BCR2, static_cast<uint16_t>(le_pci_rdbcr(lesc, LE_BCR2) & ~LE_B2_ASEL));
        }
    }
    if ((newmedia ^ oldmedia) & IFM_FDX) {
        uint16_t bcr9 = le_pci_rdbcr(lesc, LE_BCR9);
        if (newmedia & IFM_FDX) {
            bcr9 |= LE_B9_FDEN;
            if (ifm_subtype(newmedia) == IFM_10_5) bcr9 |= LE_B9_AUIFD;
            else bcr9 = static_cast<uint16_t>(bcr9 & ~LE_B9_AUIFD);
        } else {
            bcr9 = static_cast<uint16_t>(bcr9 & ~LE_B9_FDEN);
        }
        le_pci_wrbcr(lesc, LE_BCR9, bcr9);
    }
    lesc->sc_currentmedia = newmedia;
    return 0;
}
