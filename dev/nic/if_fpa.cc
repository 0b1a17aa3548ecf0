// fpa: the DEFPA PCI FDDI adapter's front end of the PDQ core. See pdqvar.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failed adapter initialisation prints its line,
//   releases the registers and the core's DMA memory, and attaches nothing more.
#include "dev/nic/pdqvar.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/nic/nic_pci.h"

// Recognises the one DEFPA product, maps its registers and starts the PDQ core on it. Attach fills
// the interface record first, then initialises the adapter, attaches the network interface, and
// only then hooks the interrupt and the shutdown routine, since both need the sc_pdq that
// initialisation returns.
constinit const cfattach fpa_ca = {
    .ca_devsize = sizeof(pdq_softc),
    .ca_match = fpa_match,
    .ca_attach = fpa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr int PDQ_PCI_CBMA = 0x10, PDQ_PCI_CBIO = 0x14;
constexpr uint32_t PDQ_PCI_VENDOR_DEC = 0x1011, PDQ_PCI_PRODUCT_DEFPA = 0x000f;
constexpr uint32_t PDQ_PCI_LATENCY = 0x88;
}  // namespace

int fpa_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    return pci_vendor(pa->pa_id) == PDQ_PCI_VENDOR_DEC && pci_product(pa->pa_id) == PDQ_PCI_PRODUCT_DEFPA;
}

// sc_pdq must be set before this is established. The handler reports 1 on each call.
int fpa_intr(void* arg) {
    auto* sc = static_cast<pdq_softc*>(arg);
    pdq_interrupt(sc->sc_pdq);
    return 1;
}

void fpa_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<pdq_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    ifnet* ifp = pdq_ifp(sc);
    const char* name = self->dev_name;

    // The latency timer is bits 8-15 of this register. It is only ever raised: 0x00002008 holds
    // 0x20, below 0x88, and becomes 0x00008808, while a timer of 0xf8 stays.
    uint32_t bhlc = pci_conf_read(pc, pa->pa_tag, PCI_BHLC_REG);
    if (((bhlc >> 8) & 0xff) < PDQ_PCI_LATENCY)
        pci_conf_write(pc, pa->pa_tag, PCI_BHLC_REG, (bhlc & ~0xff00u) | PDQ_PCI_LATENCY << 8);

    // The name must be in place before pdq_initialize, which is given if_xname.
    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_flags = 0;
    ifp->if_softc = sc;

    // Memory space is preferred and I/O space is the fallback. Both fill the same three fields, so
    // the failure path below unmaps either one.
    if (pci_bar_map(pa, PDQ_PCI_CBMA, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->sc_csrtag,
                    &sc->sc_csrhandle, nullptr, &sc->sc_csrsize) != 0 &&
        pci_bar_map(pa, PDQ_PCI_CBIO, PCI_MAPREG_TYPE_IO, 0, &sc->sc_csrtag, &sc->sc_csrhandle, nullptr,
                    &sc->sc_csrsize) != 0) {
        printf(": unable to map device registers\n");
        return;
    }
    // The DMA tag and bus mastering come before pdq_initialize, because the core's DMA memory is
    // already in play there, as the release on failure shows.
    sc->sc_dmatag = pa->pa_dmat;
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    sc->sc_pdq = pdq_initialize(sc->sc_csrtag, sc->sc_csrhandle, ifp->if_xname, 0, sc, PDQ_DEFPA);
    if (sc->sc_pdq == nullptr) {
        printf("%s: initialization failed\n", name);
        pdq_ifsubr_dma_free(sc);
        i386_memio_unmap(sc->sc_csrtag, sc->sc_csrhandle, sc->sc_csrsize);
        return;
    }
    pdq_ifattach(sc);

    sc->sc_ih = nic_pci_intr_establish(pa, name, fpa_intr, sc, "couldn't");
    if (sc->sc_ih == nullptr) return;
    // The hook's argument is the core's handle, not the softc. Failing to get a hook only warns,
    // and the adapter stays in use.
    sc->sc_ats = shutdownhook_establish(pdq_shutdown, sc->sc_pdq);
    if (sc->sc_ats == nullptr) printf("%s: warning: couldn't establish shutdown hook\n", name);
}
