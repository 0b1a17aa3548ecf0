// The VGA on the PCI bus: matching display functions whose I/O and memory decoding are on,
// the memory BARs for mapping the display, and the pass-through of the function's
// configuration registers.
//
// Rules:
// - Match and attach run during configuration (process context).
#include "bus/pci/pci_usrreq.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "dev/console/vgavar.h"
#include "dev/pci/pciio.h"

namespace {

constexpr uint32_t PCI_CLASS_PREHISTORIC = 0x00, PCI_SUBCLASS_PREHISTORIC_VGA = 0x01;
constexpr uint32_t PCI_CLASS_DISPLAY = 0x03, PCI_SUBCLASS_DISPLAY_VGA = 0x00;
// The end is exclusive, so the legacy window covers 0xa0000 to 0xfffff, 384 KB.
constexpr bus_addr_t VGA_MMAP_START = 0xa0000, VGA_MMAP_END = 0x100000;

constinit const vga_funcs vga_pci_funcs = {vga_pci_ioctl, vga_pci_mmap};

// The cast needs softc to point at the device that vga_pci_attach received, which sits at the
// start of its vga_pci_softc.
vga_pci_softc* pci_softc_of(void* v) {
    return reinterpret_cast<vga_pci_softc*>(static_cast<vga_config*>(v)->softc);
}

}  // namespace

constinit const cfattach vga_pci_ca = {
    .ca_devsize = sizeof(vga_pci_softc), .ca_match = vga_pci_match, .ca_attach = vga_pci_attach,
    .ca_detach = nullptr, .ca_activate = nullptr,
};

int vga_pci_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    if (!pci_is_class(pa, PCI_CLASS_PREHISTORIC, PCI_SUBCLASS_PREHISTORIC_VGA) &&
        !pci_is_class(pa, PCI_CLASS_DISPLAY, PCI_SUBCLASS_DISPLAY_VGA))
        return 0;
    uint32_t csr = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG);
    constexpr uint32_t decoding = PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE;
    // Both enable bits must be set; a function with just one of them on is refused before its
    // ports or memory are touched by the probe.
    if ((csr & decoding) != decoding) return 0;
    // The probe is skipped when the display is already the console on this I/O tag.
    if (!vga_is_console(pa->pa_iot, WSDISPLAY_TYPE_PCIVGA) && !vga_common_probe(pa->pa_iot, pa->pa_memt))
        return 0;
    return 1;
}

// Process context.
void vga_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<vga_pci_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    sc->sc_pc = pa->pa_pc;
    sc->sc_pcitag = pa->pa_tag;
    char devinfo[256];
    pci_device_info(pa->pa_id, pa->pa_class, 0, devinfo, sizeof devinfo);
    printf(": %s (rev. 0x%02x)\n", devinfo, pci_revision(pa->pa_class));
    for (int bar = 0; bar < 6; ++bar) {
        vga_pci_bar* vb = &sc->sc_bars[bar];
        *vb = {0, 0, 0, 0};
        int reg = PCI_MAPREG_START + bar * 4;
        vb->vb_type = pci_bar_type(sc->sc_pc, sc->sc_pcitag, reg);
        // An I/O BAR keeps size 0 and its type, and vga_pci_mmap passes over it on either ground.
        if (vb->vb_type == PCI_MAPREG_TYPE_IO) continue;
        // Mask 6 keeps bits 1 and 2 of the type, the field that tells 32-bit from 64-bit memory
        // BARs.
        if ((vb->vb_type & 6) == PCI_MAPREG_MEM_TYPE_64BIT) {
            printf("%s: WARNING: ignoring 64-bit BAR @ 0x%02x\n", sc->sc_dev.dev_name, reg);
            // Its upper half is the next register, not a BAR of its own.
            if (bar + 1 < 6) {
                // With a 64-bit BAR at index 0, entry 1 gets the same type and size 0, and the
                // loop goes on at index 2. vb was taken before the increment, so it still names
                // the lower half.
                ++bar;
                sc->sc_bars[bar] = {0, 0, vb->vb_type, 0};
            }
            vb->vb_size = 0;
            continue;
        }
        // An unimplemented BAR reads 0, and one at address 0 cannot be mapped: not looked up.
        if (pci_conf_read(sc->sc_pc, sc->sc_pcitag, reg) == 0) continue;
        if (pci_bar_info(sc->sc_pc, sc->sc_pcitag, reg, vb->vb_type, &vb->vb_base, &vb->vb_size,
                         &vb->vb_flags) != 0)
            vb->vb_size = 0;
    }
    // The tags and the BAR table are filled in first because the functions in vga_pci_funcs read
    // them.
    vga_common_attach(self, pa->pa_iot, pa->pa_memt, WSDISPLAY_TYPE_PCIVGA, &vga_pci_funcs);
}

int vga_pci_cnattach(bus_space_tag iot, bus_space_tag memt) {
    return vga_cnattach(iot, memt, WSDISPLAY_TYPE_PCIVGA, 0);
}

int vga_pci_ioctl(void* v, uint32_t cmd, void* data, int flags, proc* p) {
    vga_pci_softc* sc = pci_softc_of(v);
    if (cmd == PCI_IOC_CFGREAD || cmd == PCI_IOC_CFGWRITE)
        return pci_device_ioctl(sc->sc_pc, sc->sc_pcitag, cmd, data, flags, p);
    // Tells the caller that the command is not one of this front end's.
    return EPASSTHROUGH;
}

int vga_pci_mmap(void* v, off_t off, int prot) {
    vga_pci_softc* sc = pci_softc_of(v);
    bus_space_tag memt = static_cast<vga_config*>(v)->hdl.ph_memt;
    for (const vga_pci_bar& vb : sc->sc_bars) {
        if (vb.vb_type == PCI_MAPREG_TYPE_IO || vb.vb_size == 0) continue;
        // off is a bus address, not an offset into a BAR. For a BAR at 0xe0000000 of size
        // 0x1000000, off 0xe0001000 is mapped as base plus 0x1000.
        if (off >= vb.vb_base && off < static_cast<off_t>(vb.vb_base) + vb.vb_size)
            return i386_memio_mmap(memt, vb.vb_base, off - vb.vb_base, prot, vb.vb_flags);
    }
    // Reached when no memory BAR holds the address. Colour text at 0xb8000 becomes offset 0x18000
    // from the window's start, with no mapping flags.
    if (off >= VGA_MMAP_START && off < VGA_MMAP_END)
        return i386_memio_mmap(memt, VGA_MMAP_START, off - VGA_MMAP_START, prot, 0);
    return -1;
}
