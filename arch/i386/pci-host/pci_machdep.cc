// Configuration mechanism detection, tags, configuration register access and interrupt
// routing; see pci_machdep.h.
//
// Rules:
// - The address/data port pair is used only at IPL_CLOCK, one whole sequence at a time.
#include "arch/i386/pci-host/pci_machdep.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"

// Written only by pci_mode_detect. The tag layout depends on it, so pci_make_tag,
// pci_decompose_tag and the register accessors panic while it is -1 or 0.
int pci_mode = -1;

namespace {
// Host bridges known to answer mechanism 1 at bus 0, device 0, function 0.
struct mode1_bridge {
    pci_tag tag;
    uint32_t id;
};
constexpr mode1_bridge pcim1_known_bridges[] = {
    {PCI_MODE1_ENABLE, 0x10000e11},        // Compaq Triflex
    {PCI_MODE1_ENABLE, 0x20000e11},
    {PCI_MODE1_ENABLE, 0x40000e11},
    {PCI_MODE1_ENABLE, 0x122d8086},        // Intel 82437FX
    {0, 0},
};
// Bit 31 and bits 2-23; the reserved bits 24-30 and the low two bits are left out of the
// comparison.
constexpr uint32_t PCI_MODE1_ADDRESS_MASK = 0x80fffffc;

// Does not look at pci_mode, so detection can use it as a probe; the caller must already be at
// IPL_CLOCK. For tag 0x80003900 and reg 0x10 the address written is 0x80003910.
uint32_t mode1_read(pci_tag tag, int reg) {
    outl(PCI_MODE1_ADDRESS_REG, tag | static_cast<uint32_t>(reg));
    uint32_t v = inl(PCI_MODE1_DATA_REG);
    // Drops the enable bit, so a later access to 0xcfc is not taken as a configuration cycle.
    outl(PCI_MODE1_ADDRESS_REG, 0);
    return v;
}
}  // namespace

pci_tag pci_make_tag(pci_chipset_tag, int bus, int dev, int func) {
    switch (pci_mode) {
    case 1:
        if (bus < 0 || bus >= 256 || dev < 0 || dev >= 32 || func < 0 || func >= 8)
            panic("pci_make_tag: bad request");
        return pci_mode1_tag(static_cast<uint32_t>(bus), static_cast<uint32_t>(dev),
                             static_cast<uint32_t>(func));
    case 2:
        // Mechanism 2 has ports 0xc000-0xcfff with 256 per device, so device 16 would fall
        // outside, at 0xd000.
        if (bus < 0 || bus >= 256 || dev < 0 || dev >= 16 || func < 0 || func >= 8)
            panic("pci_make_tag: bad request");
        return pci_mode2_tag(static_cast<uint32_t>(bus), static_cast<uint32_t>(dev),
                             static_cast<uint32_t>(func));
    default:
        panic("pci_make_tag: mode not configured");
    }
}

void pci_decompose_tag(pci_chipset_tag, pci_tag tag, int* bp, int* dp, int* fp) {
    int b, d, f;
    switch (pci_mode) {
    case 1:
        b = static_cast<int>((tag >> 16) & 0xff);
        d = static_cast<int>((tag >> 11) & 0x1f);
        f = static_cast<int>((tag >> 8) & 0x7);
        break;
    case 2:
        // Tag 0x03fecf00 gives bus 3, device 15 and function 7; the masks drop the fixed 0xc of
        // the port base and 0xf of the enable value.
        b = static_cast<int>((tag >> 24) & 0xff);
        d = static_cast<int>((tag >> 8) & 0xf);
        f = static_cast<int>((tag >> 17) & 0x7);
        break;
    default:
        panic("pci_decompose_tag: mode not configured");
    }
    if (bp != nullptr) *bp = b;
    if (dp != nullptr) *dp = d;
    if (fp != nullptr) *fp = f;
}

uint32_t pci_conf_read(pci_chipset_tag, pci_tag tag, int reg) {
    spl_guard s(IPL_CLOCK);
    uint32_t v;
    switch (pci_mode) {
    case 1:
        v = mode1_read(tag, reg);
        break;
    case 2:
        // For tag 0x03fecf00 and reg 0x10, 0xfe goes to the enable port, 3 to the forward port,
        // and port 0xcf10 is read. reg is ORed in, so it must stay below 256 or it would change
        // the device bits.
        outb(PCI_MODE2_ENABLE_REG, static_cast<uint8_t>(tag >> 16));
        outb(PCI_MODE2_FORWARD_REG, static_cast<uint8_t>(tag >> 24));
        v = inl(static_cast<uint16_t>((tag & 0xffff) | static_cast<uint32_t>(reg)));
        // Closes the window, so that ports from 0xc000 serve ordinary I/O again.
        outb(PCI_MODE2_ENABLE_REG, 0);
        break;
    default:
        panic("pci_conf_read: mode not configured");
    }
    return v;
}

void pci_conf_write(pci_chipset_tag, pci_tag tag, int reg, uint32_t value) {
    spl_guard s(IPL_CLOCK);
    switch (pci_mode) {
    case 1:
        outl(PCI_MODE1_ADDRESS_REG, tag | static_cast<uint32_t>(reg));
        outl(PCI_MODE1_DATA_REG, value);
        outl(PCI_MODE1_ADDRESS_REG, 0);
        break;
    case 2:
        outb(PCI_MODE2_ENABLE_REG, static_cast<uint8_t>(tag >> 16));
        outb(PCI_MODE2_FORWARD_REG, static_cast<uint8_t>(tag >> 24));
        outl(static_cast<uint16_t>((tag & 0xffff) | static_cast<uint32_t>(reg)), value);
        outb(PCI_MODE2_ENABLE_REG, 0);
        break;
    default:
        panic("pci_conf_write: mode not configured");
    }
}

int pci_mode_detect() {
    if (pci_mode != -1) return pci_mode;

    // Mechanism 2's enable register is at the same port, so this value is put back before that
    // mechanism is probed.
    uint32_t saved = inl(PCI_MODE1_ADDRESS_REG);
    // Provisional: the mechanism 1 paths return with it, the later ones overwrite it.
    pci_mode = 1;
    // Some chipsets answer mechanism 1 without passing the address-register test below.
    for (int i = 0; i < 5 && pcim1_known_bridges[i].tag != 0; ++i) {
        spl_guard s(IPL_CLOCK);
        if (mode1_read(pcim1_known_bridges[i].tag, PCI_ID_REG) == pcim1_known_bridges[i].id)
            return pci_mode;
    }

    // Mechanism 1: bit 31 and the address bits of 0xcf8 hold what was written, and the
    // byte and word writes at 0xcfb and 0xcfa do not reach it.
    outl(PCI_MODE1_ADDRESS_REG, PCI_MODE1_ENABLE);
    // If these narrow writes landed in the address register, they would clear bit 31 and the
    // comparison would fail.
    outb(PCI_MODE1_ADDRESS_REG + 3, 0);
    outw(PCI_MODE1_ADDRESS_REG + 2, 0);
    uint32_t v = inl(PCI_MODE1_ADDRESS_REG);
    if ((v & PCI_MODE1_ADDRESS_MASK) == PCI_MODE1_ENABLE) {
        // The register must also follow a write of 0; a port stuck at 0x80000000 would pass the
        // first comparison.
        outl(PCI_MODE1_ADDRESS_REG, 0);
        if ((inl(PCI_MODE1_ADDRESS_REG) & PCI_MODE1_ADDRESS_MASK) == 0) return pci_mode;
    }

    // Mechanism 2: both the enable and the forward register hold a written 0.
    outl(PCI_MODE1_ADDRESS_REG, saved);
    outb(PCI_MODE2_ENABLE_REG, 0);
    outb(PCI_MODE2_FORWARD_REG, 0);
    if (inb(PCI_MODE2_ENABLE_REG) == 0 && inb(PCI_MODE2_FORWARD_REG) == 0) {
        pci_mode = 2;
        return pci_mode;
    }
    // This result is final too: later calls return 0 without probing again.
    pci_mode = 0;
    return pci_mode;
}

int pci_bus_maxdevs(pci_chipset_tag, int) { return pci_mode == 2 ? 16 : 32; }

void pci_attach_hook(device*, device*, pci_bus_attach_args* pba) {
    if (pba->pba_bus == 0) printf(": configuration mode %d", pci_mode);
}

uint32_t pci_bus_flags() {
    int maxdevs = pci_bus_maxdevs(nullptr, 0);
    for (int dev = 0; dev < maxdevs; ++dev) {
        // Needs mechanism 1 or 2 to be settled already, since pci_make_tag panics otherwise.
        uint32_t id = pci_conf_read(nullptr, pci_make_tag(nullptr, 0, dev, 0), PCI_ID_REG);
        if (pci_vendor(id) == 0xffff || pci_vendor(id) == 0) continue;
        if (pci_vendor(id) == 0x1039 && pci_product(id) == 0x0496) {
            printf("Warning: broken PCI-Host bridge detected; disabling memory-mapped access\n");
            return PCI_FLAGS_IO_ENABLED;
        }
    }
    return PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED | PCI_FLAGS_MRL_OKAY | PCI_FLAGS_MRM_OKAY |
           PCI_FLAGS_MWI_OKAY;
}

// The handle is set to -1 before any check, so a failing return leaves one that pci_intr_establish
// refuses with a panic.
int pci_intr_map(pci_attach_args* pa, pci_intr_handle* ihp) {
    int pin = pa->pa_intrpin, line = pa->pa_intrline;
    *ihp = -1;
    if (pin == 0) return 1;                // no interrupt used
    if (pin > 4) {
        printf("pci_intr_map: bad interrupt pin %d\n", pin);
        return 1;
    }
    // 0 and 255 are what firmware leaves in a line it did not route.
    if (line == 0 || line == 255) {
        // '@' + pin turns pin 1 into 'A' and pin 4 into 'D'.
        printf("pci_intr_map: no mapping for pin %c (line=%02x)\n", '@' + pin, line);
        return 1;
    }
    if (line >= 16) {
        printf("pci_intr_map: bad interrupt line %d\n", line);
        return 1;
    }
    if (line == 2) {
        printf("pci_intr_map: changed line 2 to line 9\n");
        line = 9;
    }
    *ihp = line;
    return 0;
}

const char* pci_intr_string(pci_chipset_tag, pci_intr_handle ih) {
    static char irqstr[8];
    // Accepts what pci_intr_map hands out on success; the longest text, "irq 15", takes 7 bytes
    // with its terminator.
    if (ih == 0 || ih >= 16 || ih == 2 || ih < 0)
        panic("pci_intr_string: bogus handle 0x%x\n", ih);
    snprintf(irqstr, sizeof irqstr, "irq %d", ih);
    return irqstr;
}

intr_handler* pci_intr_establish(pci_chipset_tag, pci_intr_handle ih, int level,
                                 int (*fun)(void*), void* arg) {
    if (ih == 0 || ih >= 16 || ih == 2 || ih < 0)
        panic("pci_intr_establish: bogus handle 0x%x\n", ih);
    // PCI interrupts are level-triggered and may be shared between devices, hence IST_LEVEL.
    return isa_intr_establish(nullptr, ih, IST_LEVEL, level, fun, arg);
}

void pci_intr_disestablish(pci_chipset_tag, intr_handler* cookie) {
    intr_disestablish(nullptr, cookie);
}

void* pci_intr_evcnt(pci_chipset_tag, pci_intr_handle) { return nullptr; }
