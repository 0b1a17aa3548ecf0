// PCI-PCI bridges: attach the "pci" bus behind the bridge, with the bridge's interrupt
// routing context.
//
// Rules:
// - Start-up only.
#include "bus/pci/ppbvar.h"

#include "core/kprintf.h"

constinit const cfattach ppb_ca = {
    .ca_devsize = sizeof(ppb_softc),
    .ca_match = ppb_match,
    .ca_attach = ppb_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

int ppb_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    return pci_is_class(pa, PCI_CLASS_BRIDGE, PCI_SUBCLASS_BRIDGE_PCI) ? 1 : 0;
}

void ppb_attach(device*, device* self, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    auto* sc = reinterpret_cast<ppb_softc*>(self);
    char devinfo[256];
    pci_device_info(pa->pa_id, pa->pa_class, 0, devinfo, sizeof devinfo);
    printf(": %s (rev. 0x%02x)\n", devinfo, pci_revision(pa->pa_class));
    sc->sc_pc = pa->pa_pc;
    sc->sc_tag = pa->pa_tag;

    uint32_t busdata = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_BRIDGE_BUS_REG);
    int secondary = static_cast<int>((busdata >> 8) & 0xff);
    // Bus numbers grow away from the root: a secondary bus at or below the bridge's own would
    // enumerate a bus again, without end.
    if (secondary == 0 || secondary <= pa->pa_bus) {
        printf("%s: not configured by system firmware\n", self->dev_name);
        return;
    }
    pci_bus_attach_args pba = pci_bridge_bus_args(pa, pa->pa_flags & ~PCI_FLAGS_MRM_OKAY, secondary);
    pba.pba_bridgetag = &sc->sc_tag;
    pba.pba_intrswiz = static_cast<int>(pa->pa_intrswiz);
    pba.pba_intrtag = pa->pa_intrtag;
    (void)config_found(self, &pba, ppb_print);
}

int ppb_print(void* aux, const char* parent_name) {
    auto* pba = static_cast<pci_bus_attach_args*>(aux);
    if (parent_name != nullptr) printf("pci at %s", parent_name);
    printf(" bus %d", pba->pba_bus);
    return UNCONF;
}
