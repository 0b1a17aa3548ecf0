// The compatibility-mode interrupts of PCI IDE channels on this machine: ISA lines 14 and 15.
//
// Rules:
// - Called during configuration, by the chip routines through pciide_map_compat_intr.
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

void* pciide_machdep_compat_intr_establish(device* dev, pci_attach_args*, int chan, pciide_intr_fn func,
                                           void* arg) {
    int irq = pciide_compat_irq(chan);
    void* cookie = isa_intr_establish(nullptr, irq, IST_EDGE, IPL_BIO, func, arg);
    if (cookie != nullptr)
        printf("%s: %s channel interrupting at irq %d\n", dev->dev_name, chan == 0 ? "primary" : "secondary", irq);
    return cookie;
}
