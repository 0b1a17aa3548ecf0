// The shared PCI attach steps of nic_pci.h.
#include "dev/nic/nic_pci.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"

// Both routines work from the attach arguments, report trouble on the console and leave it to the
// caller to give up the attach. nic_pci_wake finds the power-management capability and reads its
// state: a device without one counts as awake, state 2 prints "D2" and has 0 written back, and
// state 3 is refused. nic_pci_intr_establish first maps the interrupt to a handle, then hooks the
// handler to it.
bool nic_pci_wake(pci_attach_args* pa, const char* name) {
    pci_chipset_tag pc = pa->pa_pc;
    int pmreg;
    if (pci_capability_search(pc, pa->pa_tag, PCI_CAP_PWRMGMT, &pmreg, nullptr) == 0) return true;
    uint32_t state = pci_conf_read(pc, pa->pa_tag, pmreg + PCI_PMCSR) & PCI_PMCSR_STATE_MASK;
    if (state == 3) {
        printf("%s: unable to wake up from power state D3\n", name);
        return false;
    }
    if (state != 0) {
        printf("%s: waking up from power state D%d\n", name, static_cast<int>(state));
        pci_conf_write(pc, pa->pa_tag, pmreg + PCI_PMCSR, 0);
    }
    return true;
}

intr_handler* nic_pci_intr_establish(pci_attach_args* pa, const char* name, int (*fn)(void*), void* arg,
                                     const char* failed) {
    pci_chipset_tag pc = pa->pa_pc;
    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: %s map interrupt\n", name, failed);
        return nullptr;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    intr_handler* h = pci_intr_establish(pc, ih, IPL_NET, fn, arg);
    if (h == nullptr) {
        printf("%s: %s establish interrupt", name, failed);
        // The interrupt's description may be null, so the location is added to the message only
        // when there is one.
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return nullptr;
    }
    printf("%s: interrupting at %s\n", name, intrstr);
    return h;
}
