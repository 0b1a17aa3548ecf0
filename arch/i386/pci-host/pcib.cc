// PCI-ISA bridges: attach the ISA bus, deferred until the PCI bus holding the bridge has
// attached all its functions, so that every PCI device is known before ISA probing starts.
//
// Rules:
// - Start-up only.
#include "arch/i386/bus_dma.h"
#include "arch/i386/mainbus.h"
#include "arch/i386/pci-host/pci_bridges.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"

constinit const cfattach pcib_ca = {
    .ca_devsize = sizeof(device),
    .ca_match = pcib_match,
    .ca_attach = pcib_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

int pcib_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    uint32_t vendor = pci_vendor(pa->pa_id), product = pci_product(pa->pa_id);
    // Bridges whose class register does not say what they are.
    if (vendor == 0x1039 && product == 0x0008) return 1;
    if (vendor == 0x8086 && (product == 0x1234 || product == 0x0484 || product == 0x7110)) return 1;
    // Claims to be an ISA bridge but is a power-management function.
    if (vendor == 0x1106 && product == 0x3057) return 0;
    return pci_is_class(pa, PCI_CLASS_BRIDGE, PCI_SUBCLASS_BRIDGE_ISA) ? 1 : 0;
}

void pcib_attach(device*, device* self, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    char devinfo[256];
    printf("\n");
    pci_device_info(pa->pa_id, pa->pa_class, 0, devinfo, sizeof devinfo);
    printf("%s: %s (rev. 0x%02x)\n", self->dev_name, devinfo, pci_revision(pa->pa_class));
    config_defer(self, pcib_callback);
}

void pcib_callback(device* self) {
    isabus_attach_args iba = {};
    iba.iba_busname = "isa";
    iba.iba_iot = I386_BUS_SPACE_IO;
    iba.iba_memt = I386_BUS_SPACE_MEM;
    iba.iba_dmat = &isa_bus_dma_tag;
    iba.iba_ic = nullptr;                  // the ISA attach hook supplies it
    (void)config_found(self, &iba, pcib_print);
}

int pcib_print(void*, const char* parent_name) {
    if (parent_name != nullptr) printf("isa at %s", parent_name);
    return UNCONF;
}
