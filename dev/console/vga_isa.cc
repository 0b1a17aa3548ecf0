// The VGA on the ISA bus: a configuration row with the VGA's fixed ports and window (or
// none given) whose hardware answers. It outbids the MDA/CGA driver for the same adapter.
//
// Rules:
// - Match and attach run during configuration (process context).
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "dev/console/vgavar.h"

namespace {
constexpr int VGA_ISA_PORT = 0x3b0, VGA_ISA_NPORTS = 0x30;
constexpr int VGA_ISA_MEM = 0xa0000, VGA_ISA_MEMSIZE = 0x20000;
}  // namespace

constinit const cfattach vga_isa_ca = {
    .ca_devsize = sizeof(vga_softc), .ca_match = vga_isa_match, .ca_attach = vga_isa_attach,
    .ca_detach = nullptr, .ca_activate = nullptr,
};

int vga_isa_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    if (ia->ia_nio < 1 || ia->ia_niomem < 1) return 0;
    if (ia->ia_io[0].ir_addr != ISACF_PORT_DEFAULT && ia->ia_io[0].ir_addr != VGA_ISA_PORT) return 0;
    if (ia->ia_iomem[0].ir_addr != -1 && ia->ia_iomem[0].ir_addr != VGA_ISA_MEM) return 0;
    if (ia->ia_iomem[0].ir_size != 0 && ia->ia_iomem[0].ir_size != VGA_ISA_MEMSIZE) return 0;
    if (ia->ia_nirq > 0 && ia->ia_irq[0].ir_irq != ISACF_IRQ_DEFAULT) return 0;
    if (ia->ia_ndrq > 0 && ia->ia_drq[0].ir_drq != ISACF_DRQ_DEFAULT) return 0;
    if (!vga_is_console(ia->ia_iot, WSDISPLAY_TYPE_ISAVGA) && !vga_common_probe(ia->ia_iot, ia->ia_memt))
        return 0;
    ia->ia_nio = 1;
    ia->ia_io[0] = {VGA_ISA_PORT, VGA_ISA_NPORTS};
    ia->ia_niomem = 1;
    ia->ia_iomem[0] = {VGA_ISA_MEM, VGA_ISA_MEMSIZE};
    ia->ia_nirq = 0;
    ia->ia_ndrq = 0;
    return 2;
}

// Process context.
void vga_isa_attach(device*, device* self, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    printf("\n");
    vga_common_attach(self, ia->ia_iot, ia->ia_memt, WSDISPLAY_TYPE_ISAVGA, nullptr);
}

int vga_isa_cnattach(bus_space_tag iot, bus_space_tag memt) {
    return vga_cnattach(iot, memt, WSDISPLAY_TYPE_ISAVGA, 1);
}
