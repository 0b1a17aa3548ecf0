// The adv core's PCI front end: the AdvanSys ASC1200A/B and ABP-9xxU(A) boards. See advvar.h.
#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "core/util.h"
#include "dev/storage/advvar.h"

// Hooks the boards into autoconfiguration: the match routine accepts a device by its PCI id, and
// the attach routine then prepares config space, maps the I/O registers, halts the chip and fills
// the softc that the chip library works from. Chip set-up, the interrupt handler and adv_attach
// follow in that order. A failed step undoes the earlier ones in reverse. Detach and activate are
// null, so an attached board has no removal path here.
constinit const cfattach adv_pci_ca = {
    .ca_devsize = sizeof(adv_softc),
    .ca_match = adv_pci_match,
    .ca_attach = adv_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr int ADV_PCI_IOBA = 0x10;

bool ours(uint32_t id) {
    uint16_t p = pci_product(id);
    return pci_vendor(id) == PCI_VENDOR_ADVSYS &&
           (p == PCI_PRODUCT_ADVSYS_1200A || p == PCI_PRODUCT_ADVSYS_1200B || p == PCI_PRODUCT_ADVSYS_ULTRA);
}
}  // namespace

int adv_pci_match(device*, cfdata*, void* aux) { return ours(static_cast<pci_attach_args*>(aux)->pa_id) ? 1 : 0; }

// Autoconfiguration context. Every failure leaves the board unattached with its message and
// nothing of the attach kept: with no microcode every board ends here.
void adv_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<adv_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;
    uint16_t product = pci_product(pa->pa_id);
    int revision = int(pa->pa_class & 0xff);
    switch (product) {
    case PCI_PRODUCT_ADVSYS_1200A: printf(": AdvanSys ASC1200A SCSI adapter\n"); break;
    case PCI_PRODUCT_ADVSYS_1200B: printf(": AdvanSys ASC1200B SCSI adapter\n"); break;
    case PCI_PRODUCT_ADVSYS_ULTRA:
        if (revision == 2)
            printf(": AdvanSys ABP-9xxU SCSI adapter\n");
        else if (revision == 3)
            printf(": AdvanSys ABP-9xxUA SCSI adapter\n");
        else
            printf("\n");                 // no model text: the line still ends
        break;
    // adv_pci_match admits just the three products above, so this case is reached only if the two
    // lists drift apart.
    default:
        printf(": unknown model!\n");
        return;
    }

    uint32_t command = pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG);
    constexpr uint32_t want = PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE | PCI_COMMAND_MASTER_ENABLE;
    if ((command & want) != want) pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG, command | want);
    uint32_t bhlc = pci_conf_read(pc, pa->pa_tag, PCI_BHLC_REG);
    uint32_t latency = (bhlc >> 8) & 0xff;
    // The latency timer is bits 8 to 15. The 1200A and 1200B get 0; the other board gets at least
    // 0x20, so 0x10 is raised to 0x20 while 0x40 stays.
    if (product == PCI_PRODUCT_ADVSYS_1200A || product == PCI_PRODUCT_ADVSYS_1200B)
        latency = 0;
    else if (latency < 0x20)
        latency = 0x20;
    pci_conf_write(pc, pa->pa_tag, PCI_BHLC_REG, (bhlc & ~0xff00u) | latency << 8);

    bus_space_tag iot;
    bus_space_handle ioh;
    bus_size_t size;
    if (pci_bar_map(pa, ADV_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, &size) != 0) {
        printf("%s: unable to map device registers\n", name);
        return;
    }
    // Covers every return below until keep() at the end, so a failing step does no unmapping of
    // its own.
    undo unmap([&] { i386_memio_unmap(iot, ioh, size); });
    bus_space_write_1(iot, ioh, ASC_CONTROL, ASC_CC_HALT);
    bus_space_write_2(iot, ioh, ASC_CMD, 0);
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    sc->sc_dmat = pa->pa_dmat;
    // AscInitDefaults chooses the period table and transfer limit from bus_type and chip_version,
    // so these are filled in before the chip is set up.
    sc->pci_device_id = product;
    sc->bus_type = ASC_IS_PCI;
    sc->chip_version = bus_space_read_1(iot, ioh, ASC_CHIP_VERSION);
    if (adv_init(sc) != 0) {
        printf("adv_pci_attach: adv_init failed\n");
        return;
    }

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    sc->sc_ih = pci_intr_establish(pc, ih, IPL_BIO, adv_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    printf("%s: interrupting at %s\n", name, intrstr);
    if (adv_attach(sc) != 0) {
        // The handler reads chip registers, so it is removed while they are still mapped; the
        // mapping goes when this function returns.
        pci_intr_disestablish(pc, sc->sc_ih);
        sc->sc_ih = nullptr;
        return;
    }
    unmap.keep();
}
