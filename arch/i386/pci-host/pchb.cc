// Host bridges: print the bridge, apply the chipset fix-ups, offer an "agp" child when the
// bridge has AGP and a further "pci" bus when the chipset has a second root bus.
//
// Rules:
// - Start-up only.
#include "arch/i386/pci-host/pci_bridges.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"

constinit const cfattach pchb_ca = {
    .ca_devsize = sizeof(device),
    .ca_match = pchb_match,
    .ca_attach = pchb_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
// What an "agp" child receives: the bridge's own record behind the bus name.
struct agpbus_attach_args {
    const char* apa_busname;               // "agp"
    pci_attach_args apa_pci_args;
};

constexpr uint32_t VENDOR_SERVERWORKS = 0x1166, VENDOR_INTEL = 0x8086;
}  // namespace

// Goes by class alone, so a host bridge of an unlisted vendor still attaches; vendor and product
// matter only to pchb_attach.
int pchb_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    return pci_is_class(pa, PCI_CLASS_BRIDGE, PCI_SUBCLASS_BRIDGE_HOST) ? 1 : 0;
}

// Besides applying fix-ups, the chipset cases only gather has_agp, doattach, pbnum and flags; the
// children are offered at the end, agp before pci.
void pchb_attach(device*, device* self, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    char devinfo[256];
    printf("\n");
    pci_device_info(pa->pa_id, pa->pa_class, 0, devinfo, sizeof devinfo);
    printf("%s: %s (rev. 0x%02x)\n", self->dev_name, devinfo, pci_revision(pa->pa_class));

    bool doattach = false, has_agp = false;
    int pbnum = 0;
    // A local copy: io_with_mem changes what the second bus receives, while the AGP child gets the
    // flags of pa unchanged.
    uint32_t flags = pa->pa_flags;
    // Chipsets that need memory and I/O both on behind the second bus.
    auto io_with_mem = [&] {
        if ((flags & PCI_FLAGS_MEM_ENABLED) && !(flags & PCI_FLAGS_IO_ENABLED))
            flags |= PCI_FLAGS_IO_ENABLED;
    };
    uint32_t vendor = pci_vendor(pa->pa_id), product = pci_product(pa->pa_id);
    if (vendor == VENDOR_SERVERWORKS) {
        // The low byte holds the second bus number; 0 means there is none, so no child is offered.
        pbnum = static_cast<int>(pci_conf_read(pa->pa_pc, pa->pa_tag, 0x44) & 0xff);
        if (pbnum != 0) doattach = true;
        if (product == 0x0005 || product == 0x0006 || product == 0x0008 || product == 0x0009)
            io_with_mem();
    } else if (vendor == VENDOR_INTEL) {
        switch (product) {
        case 0x7122: case 0x1130: case 0x3575: case 0x7120: case 0x7124:
            has_agp = true;
            break;
        case 0x1225: {
            // Bits 8-15 hold a bus number and the second bus is the next one: 0x02 gives bus 3.
            // 0xff means no second bus.
            uint32_t b = (pci_conf_read(pa->pa_pc, pa->pa_tag, 0x40) >> 8) & 0xff;
            if (b != 0xff) {
                pbnum = static_cast<int>(b) + 1;
                doattach = true;
            }
            break;
        }
        case 0x7191: case 0x7192: {
            uint32_t r = pci_conf_read(pa->pa_pc, pa->pa_tag, 0x76);
            if (((r >> 8) & 3) != 1) {
                printf("%s: fixing Idle/Pipeline DRAM Leadoff Timing\n", self->dev_name);
                pci_conf_write(pa->pa_pc, pa->pa_tag, 0x76, (r & ~0x300u) | 0x100u);
            }
            break;
        }
        case 0x84c4: {
            // Bits 8-9 give the bridge's role and bits 16-23 its bus. For r = 0x00020200 the role
            // is 2 and the bus 2, so bus 2 is attached; role 1 only prints.
            uint32_t r = pci_conf_read(pa->pa_pc, pa->pa_tag, 0x48);
            int bus = static_cast<int>((r >> 16) & 0xff);
            switch ((r >> 8) & 3) {
            case 1:
                printf("%s: Compatibility PB (bus %d)\n", self->dev_name, bus);
                break;
            case 2:
                printf("%s: Auxiliary PB (bus %d)\n", self->dev_name, bus);
                pbnum = bus;
                doattach = true;
                break;
            default:
                printf("%s: bdnum=%x (reserved)\n", self->dev_name, (r >> 8) & 0xff);
                break;
            }
            break;
        }
        case 0x84cb: {
            io_with_mem();
            // The bus numbers are read from device 0x10 on bus 0, not from the bridge itself;
            // pa_device chooses the byte. If 0xd0 reads 0x05030200, device 0x13 gets 2 + 1 = 3 and
            // device 0x14 gets 5.
            pci_tag t = pci_make_tag(pa->pa_pc, 0, 0x10, 0);
            switch (pa->pa_device) {
            case 0x13: pbnum = static_cast<int>((pci_conf_read(pa->pa_pc, t, 0xd0) >> 8) & 0xff) + 1; break;
            case 0x14: pbnum = static_cast<int>(pci_conf_read(pa->pa_pc, t, 0xd0) >> 24); break;
            case 0x15: pbnum = static_cast<int>(pci_conf_read(pa->pa_pc, t, 0xd4) & 0xff) + 1; break;
            default: break;
            }
            if (pbnum != 0) doattach = true;
            break;
        }
        case 0x0483: {
            // Configuration access is 32 bits wide, so byte 0x53 is reached through the word at
            // 0x50: it is byte 3 there, and its bit 1 becomes bit 1 + 24 = 25.
            uint32_t r = pci_conf_read(pa->pa_pc, pa->pa_tag, 0x53 & ~3);
            uint32_t bit = 1u << (1 + 8 * (0x53 & 3));
            if (r & bit) {
                pci_conf_write(pa->pa_pc, pa->pa_tag, 0x53 & ~3, r & ~bit);
                printf("%s: disabled CPU-PCI write posting\n", self->dev_name);
            }
            break;
        }
        default:
            break;
        }
    }

    // has_agp comes first, so the products flagged above get a child without a capability search.
    if (has_agp || pci_capability_search(pa->pa_pc, pa->pa_tag, PCI_CAP_AGP, nullptr, nullptr)) {
        agpbus_attach_args apa = {"agp", *pa};
        (void)config_found(self, &apa, pchb_agp_print);
    }
    if (doattach) {
        pci_bus_attach_args pba = pci_bridge_bus_args(pa, flags, pbnum);
        (void)config_found(self, &pba, pchb_print);
    }
}

// A parent name is given when no driver took the child, and the line then names it in full;
// otherwise only the bus number is added.
int pchb_print(void* aux, const char* parent_name) {
    auto* pba = static_cast<pci_bus_attach_args*>(aux);
    if (parent_name != nullptr) printf("%s at %s", pba->pba_busname, parent_name);
    printf(" bus %d", pba->pba_bus);
    return UNCONF;
}

int pchb_agp_print(void* aux, const char* parent_name) {
    auto* apa = static_cast<agpbus_attach_args*>(aux);
    if (parent_name != nullptr) printf("%s at %s", apa->apa_busname, parent_name);
    return UNCONF;
}
