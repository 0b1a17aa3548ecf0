// The root bus; see mainbus.h.
//
// Rules:
// - Start-up only, single-threaded, with device interrupts still blocked.
#include "arch/i386/mainbus.h"

#include "arch/i386/bus_dma.h"
#include "arch/i386/machdep.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"

constinit const cfattach mainbus_ca = {
    .ca_devsize = sizeof(device),
    .ca_match = mainbus_match,
    .ca_attach = mainbus_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr uint32_t EISA_ID_PA = 0xfffd9;   // "EISA" in an EISA machine's BIOS

isabus_attach_args mainbus_isa_args = {
    .iba_busname = "isa",
    .iba_iot = I386_BUS_SPACE_IO,
    .iba_memt = I386_BUS_SPACE_MEM,
    .iba_dmat = &isa_bus_dma_tag,
    .iba_ic = nullptr,
};
}  // namespace

int mainbus_match(device*, cfdata*, void*) { return 1; }

// The PCI bus first: a PCI-ISA bridge on it attaches the ISA bus before this offers one.
void mainbus_attach(device*, device* self, void*) {
    printf("\n");

    if (pci_mode_detect() != 0) {
        pci_bus_attach_args pba = {};
        pba.pba_busname = "pci";
        pba.pba_iot = I386_BUS_SPACE_IO;
        pba.pba_memt = I386_BUS_SPACE_MEM;
        pba.pba_dmat = &i386_bus_dma_tag;
        pba.pba_pc = nullptr;
        pba.pba_flags = pci_bus_flags();
        pba.pba_bus = 0;
        pba.pba_bridgetag = nullptr;
        (void)config_found(self, &pba, mainbus_print);
    }

    if (memcmp(reinterpret_cast<const void*>(isa_hole_addr(EISA_ID_PA)), "EISA", 4) == 0) {
        eisabus_attach_args eba = {"eisa", I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM};
        (void)config_found(self, &eba, mainbus_print);
    }
    if (!isa_has_been_seen) (void)config_found(self, &mainbus_isa_args, mainbus_print);
}

int mainbus_print(void* aux, const char* parent_name) {
    auto* mba = static_cast<mainbus_attach_args*>(aux);
    if (parent_name != nullptr) printf("%s at %s", mba->mba_busname, parent_name);
    if (strcmp(mba->mba_busname, "pci") == 0)
        printf(" bus %d", static_cast<pci_bus_attach_args*>(aux)->pba_bus);
    return UNCONF;
}
